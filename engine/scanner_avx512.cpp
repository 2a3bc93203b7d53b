// The walk on AVX-512BW: 64 starts per block, their results in a mask register, where a compare
// under a mask gives the AND with the bytes compared before at no cost. Compiled with -mavx512f
// -mavx512bw and only called when cpuSupports says so.
#include <immintrin.h>

#include "scanner_walk.h"

namespace {

struct Avx512 {
    static constexpr size_t width = 64;
    using Vector = __m512i;
    // One bit per start that passes.
    using Lanes = __mmask64;

    static Vector broadcast(uint8_t value) { return _mm512_set1_epi8(static_cast<char>(value)); }
    static Lanes equal(const uint8_t *at, Vector value) {
        return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(at), value);
    }
    static Lanes equalAnd(Lanes lanes, const uint8_t *at, Vector value) {
        return _mm512_mask_cmpeq_epi8_mask(lanes, _mm512_loadu_si512(at), value);
    }
    // Per byte, zero where the memory at `at` holds value; ORed into difference.
    static Vector difference(const uint8_t *at, Vector value) {
        return _mm512_xor_si512(_mm512_loadu_si512(at), value);
    }
    // difference | (memory ^ value) in one instruction, on either vector port.
    static Vector addDifference(Vector difference, const uint8_t *at, Vector value) {
        return _mm512_ternarylogic_epi32(difference, value, _mm512_loadu_si512(at), 0xF6);
    }
    static Vector lowest(Vector a, Vector b) { return _mm512_min_epu8(a, b); }
    static Lanes zeros(Vector difference) { return _mm512_testn_epi8_mask(difference, difference); }
    static Lanes nothing() { return 0; }
    static Lanes either(Lanes a, Lanes b) { return a | b; }
    static Lanes both(Lanes a, Lanes b) { return a & b; }
    static bool none(Lanes lanes) { return lanes == 0; }
    static uint64_t bits(Lanes lanes) { return lanes; }
};

} // namespace

void walkAvx512(uint8_t *base, SignatureFilter *filters, size_t count) { walkSignatures<Avx512>(base, filters, count); }
