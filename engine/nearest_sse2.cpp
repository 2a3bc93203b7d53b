// The nearest-match walk on SSE2: 16 starts per block.
#include <emmintrin.h>

#include "nearest_walk.h"

namespace {

struct Sse2 {
    static constexpr size_t width = 16;
    using Vector = __m128i;

    static Vector broadcast(uint8_t value) { return _mm_set1_epi8(static_cast<char>(value)); }
    static Vector zero() { return _mm_setzero_si128(); }
    // Adds 1 to the count of each start whose byte at `at` is value: a compare gives -1 there.
    static Vector countEqual(Vector counts, const uint8_t *at, Vector value) {
        return _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)), value));
    }
    // One bit per start whose count is at least least.
    static uint64_t atLeast(Vector counts, Vector least) {
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(counts, least), counts)));
    }
    static void store(uint8_t *out, Vector counts) { _mm_storeu_si128(reinterpret_cast<__m128i *>(out), counts); }
};

} // namespace

void nearestSse2(uint8_t *base, NearestFilter &filter) { nearestWalk<Sse2>(base, filter); }
