// The walk on SSE2, which every x86-64 CPU has: 16 starts per block.
#include <emmintrin.h>

#include "scanner_walk.h"

namespace {

struct Sse2 {
    static constexpr size_t width = 16;
    using Vector = __m128i;
    // 0xFF in the byte of each start that passes.
    using Lanes = __m128i;

    static Vector broadcast(uint8_t value) { return _mm_set1_epi8(static_cast<char>(value)); }
    static Lanes equal(const uint8_t *at, Vector value) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)), value);
    }
    static Lanes equalAnd(Lanes lanes, const uint8_t *at, Vector value) {
        return _mm_and_si128(lanes, equal(at, value));
    }
    // Per byte, zero where the memory at `at` holds value; ORed into difference.
    static Vector difference(const uint8_t *at, Vector value) {
        return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)), value);
    }
    static Vector addDifference(Vector difference, const uint8_t *at, Vector value) {
        return _mm_or_si128(difference, Sse2::difference(at, value));
    }
    static Vector lowest(Vector a, Vector b) { return _mm_min_epu8(a, b); }
    static Lanes zeros(Vector difference) { return _mm_cmpeq_epi8(difference, _mm_setzero_si128()); }
    static Lanes nothing() { return _mm_setzero_si128(); }
    static Lanes either(Lanes a, Lanes b) { return _mm_or_si128(a, b); }
    static Lanes both(Lanes a, Lanes b) { return _mm_and_si128(a, b); }
    static bool none(Lanes lanes) { return _mm_movemask_epi8(lanes) == 0; }
    static uint64_t bits(Lanes lanes) { return static_cast<uint32_t>(_mm_movemask_epi8(lanes)); }
};

} // namespace

void walkSse2(uint8_t *base, SignatureFilter *filters, size_t count) { walkSignatures<Sse2>(base, filters, count); }
