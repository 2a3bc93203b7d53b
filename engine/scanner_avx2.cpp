// The walk on AVX2: 32 starts per block. Compiled with -mavx2 and only called when cpuSupports says
// so.
#include <immintrin.h>

#include "scanner_walk.h"

namespace {

struct Avx2 {
    static constexpr size_t width = 32;
    // Every line 4 KiB ahead past the caches' second level, and in the rounds on two probe bytes the
    // next page's first line besides. On Zen 3 real code took 1.05-1.13 times memchr's time with it
    // against 1.31-1.48 with the page after next alone; on Zen 5 the two were level.
    static constexpr RoundPrefetch readAhead = {1, 1, 1, 4096};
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
    static Lanes all() { return _mm256_set1_epi8(-1); }
    static Lanes both(Lanes a, Lanes b) { return _mm256_and_si256(a, b); }
    static bool none(Lanes lanes) { return _mm256_testz_si256(lanes, lanes) != 0; }
    static uint64_t bits(Lanes lanes) { return static_cast<uint32_t>(_mm256_movemask_epi8(lanes)); }

    // A probe byte as the rounds compare it: its value in every byte and its offset past the shift.
    struct Probe {
        Vector value;
        uint32_t offset;
    };
    static Probe probe(uint32_t offset, uint8_t value) { return {broadcast(value), offset}; }
    struct Lines {
        const uint8_t *round;
    };
    static Lines lines(const uint8_t *round) { return {round}; }
    // The probe's bytes for the starts of block b: one load.
    static Vector bytes(const Lines &lines, size_t b, const Probe &probe) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lines.round + b * width + probe.offset));
    }
    static Vector nearBytes(const Lines &lines, size_t b, const Probe &probe) { return bytes(lines, b, probe); }
    // The block's own bytes, for a probe byte at the shift: an aligned load, never across two lines.
    static Vector lineBytes(const Lines &lines, size_t b) {
        return _mm256_load_si256(reinterpret_cast<const __m256i *>(lines.round + b * width));
    }
    // Per start, zero where the probe byte is in place.
    static Vector differenceOf(Vector bytes, const Probe &probe) { return _mm256_xor_si256(bytes, probe.value); }
    static Vector addDifference(Vector difference, Vector bytes, const Probe &probe) {
        return _mm256_or_si256(difference, differenceOf(bytes, probe));
    }
    static Vector lowest(Vector a, Vector b) { return _mm256_min_epu8(a, b); }
    static Lanes zeros(Vector difference) { return _mm256_cmpeq_epi8(difference, _mm256_setzero_si256()); }
};

} // namespace

void walkAvx2(uint8_t *base, SignatureFilter *filters, size_t count) { walkSignatures<Avx2>(base, filters, count); }
