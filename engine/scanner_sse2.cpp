// The walk on SSE2, which every x86-64 CPU has: 16 starts per block.
#include <emmintrin.h>

#include "scanner_walk.h"

namespace {

struct Sse2 {
    static constexpr size_t width = 16;
    // Nothing asked for ahead: the rounds' own instructions are the limit, and a prefetch is one
    // more of them. On Zen 5 real code read 0.88-0.93 times the streaming read without a prefetch
    // and 0.77-0.83 with every line asked for 2 KiB ahead.
    static constexpr RoundPrefetch readAhead = {0, 0, 0, 0};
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
    static Lanes all() { return _mm_set1_epi8(-1); }
    static Lanes both(Lanes a, Lanes b) { return _mm_and_si128(a, b); }
    static bool none(Lanes lanes) { return _mm_movemask_epi8(lanes) == 0; }
    static uint64_t bits(Lanes lanes) { return static_cast<uint32_t>(_mm_movemask_epi8(lanes)); }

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
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(lines.round + b * width + probe.offset));
    }
    static Vector nearBytes(const Lines &lines, size_t b, const Probe &probe) { return bytes(lines, b, probe); }
    // The block's own bytes, for a probe byte at the shift: an aligned load, never across two lines.
    static Vector lineBytes(const Lines &lines, size_t b) {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(lines.round + b * width));
    }
    // Per start, zero where the probe byte is in place.
    static Vector differenceOf(Vector bytes, const Probe &probe) { return _mm_xor_si128(bytes, probe.value); }
    static Vector addDifference(Vector difference, Vector bytes, const Probe &probe) {
        return _mm_or_si128(difference, differenceOf(bytes, probe));
    }
    static Vector lowest(Vector a, Vector b) { return _mm_min_epu8(a, b); }
    static Lanes zeros(Vector difference) { return _mm_cmpeq_epi8(difference, _mm_setzero_si128()); }
};

} // namespace

void walkSse2(uint8_t *base, SignatureFilter *filters, size_t count) { walkSignatures<Sse2>(base, filters, count); }
