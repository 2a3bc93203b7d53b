// The nearest-match walk on AVX-512BW: 64 starts per block, a compare into a mask register and an
// add under that mask per fixed byte. Compiled with -mavx512f -mavx512bw and only called when
// cpuSupports says so.
#include <immintrin.h>

#include "nearest_walk.h"

namespace {

struct Avx512 {
    static constexpr size_t width = 64;
    using Vector = __m512i;

    static Vector broadcast(uint8_t value) { return _mm512_set1_epi8(static_cast<char>(value)); }
    static Vector zero() { return _mm512_setzero_si512(); }
    // Adds 1 to the count of each start whose byte at `at` is value.
    static Vector countEqual(Vector counts, const uint8_t *at, Vector value) {
        const __mmask64 equal = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(at), value);
        return _mm512_mask_sub_epi8(counts, equal, counts, _mm512_set1_epi8(-1));
    }
    // One bit per start whose count is at least least.
    static uint64_t atLeast(Vector counts, Vector least) { return _mm512_cmpge_epu8_mask(counts, least); }
    static void store(uint8_t *out, Vector counts) { _mm512_storeu_si512(out, counts); }
};

} // namespace

void nearestAvx512(uint8_t *base, NearestFilter &filter) { nearestWalk<Avx512>(base, filter); }
