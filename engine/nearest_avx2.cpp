// The nearest-match walk on AVX2: 32 starts per block. Compiled with -mavx2 and only called when
// cpuSupports says so.
#include <immintrin.h>

#include "nearest_walk.h"

namespace {

struct Avx2 {
    static constexpr size_t width = 32;
    using Vector = __m256i;

    static Vector broadcast(uint8_t value) { return _mm256_set1_epi8(static_cast<char>(value)); }
    static Vector zero() { return _mm256_setzero_si256(); }
    // Adds 1 to the count of each start whose byte at `at` is value: a compare gives -1 there.
    static Vector countEqual(Vector counts, const uint8_t *at, Vector value) {
        return _mm256_sub_epi8(counts,
                               _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)), value));
    }
    // One bit per start whose count is at least least.
    static uint64_t atLeast(Vector counts, Vector least) {
        return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(counts, least), counts)));
    }
    static void store(uint8_t *out, Vector counts) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), counts); }
};

} // namespace

void nearestAvx2(uint8_t *base, NearestFilter &filter) { nearestWalk<Avx2>(base, filter); }
