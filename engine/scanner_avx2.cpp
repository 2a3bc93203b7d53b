// The walk on AVX2: 32 starts per block. Compiled with -mavx2 and only called when cpuSupports says so.
#include <immintrin.h>

#include "scanner_walk.h"

namespace {

struct Avx2 {
    static constexpr size_t width = 32;
    using Vector = __m256i;
    // 0xFF in the byte of each start that passes.
    using Lanes = __m256i;

    static Vector broadcast(uint8_t value) { return _mm256_set1_epi8(static_cast<char>(value)); }
    static Lanes equal(const uint8_t *at, Vector value) {
        return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)), value);
    }
    static Lanes equalAnd(Lanes lanes, const uint8_t *at, Vector value) {
        return _mm256_and_si256(lanes, equal(at, value));
    }
    // Per byte, zero where the memory at `at` holds value; ORed into difference.
    static Vector difference(const uint8_t *at, Vector value) {
        return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)), value);
    }
    static Vector addDifference(Vector difference, const uint8_t *at, Vector value) {
        return _mm256_or_si256(difference, Avx2::difference(at, value));
    }
    static Vector lowest(Vector a, Vector b) { return _mm256_min_epu8(a, b); }
    static Lanes zeros(Vector difference) { return _mm256_cmpeq_epi8(difference, _mm256_setzero_si256()); }
    static Lanes nothing() { return _mm256_setzero_si256(); }
    static Lanes either(Lanes a, Lanes b) { return _mm256_or_si256(a, b); }
    static Lanes both(Lanes a, Lanes b) { return _mm256_and_si256(a, b); }
    static bool none(Lanes lanes) { return _mm256_testz_si256(lanes, lanes) != 0; }
    static uint64_t bits(Lanes lanes) { return static_cast<uint32_t>(_mm256_movemask_epi8(lanes)); }
};

} // namespace

void walkAvx2(uint8_t *base, SignatureFilter *filters, size_t count) { walkSignatures<Avx2>(base, filters, count); }
