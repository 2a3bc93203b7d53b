// The SSE2 instructions as the walk takes them (see scanner_walk.h): 16 starts per block.
// Included only by the SSE2 walk's two read-ahead forms, scanner_sse2.cpp and
// scanner_sse2_every_line.cpp: one translation unit each, so that the compiler builds each form as it
// would if it were the only one.
#pragma once

#include <emmintrin.h>

#include "scanner_walk.h"

namespace {

struct Sse2 {
    static constexpr size_t width = 16;
    // The compared bytes one by one: units need byte permutes across the vector.
    static constexpr bool comparesUnits = false;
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
    // A probe byte as the rounds compare it: its value in every byte and its place in the signature.
    struct Probe {
        Vector value;
        uint32_t offset;
    };
    static Probe probe(uint32_t offset, uint8_t value) { return {broadcast(value), offset}; }
    // The probe's bytes for the starts of the block at line: one unaligned load.
    static Vector bytes(const uint8_t *line, const Probe &probe) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + probe.offset));
    }
    // The same for a probe byte less than a cache line past the start: nothing to gain here.
    static Vector nearBytes(const uint8_t *line, const Probe &probe) { return bytes(line, probe); }
    // The block's own bytes, for a probe byte at the start itself: an aligned load, which never spans
    // two cache lines.
    static Vector lineBytes(const uint8_t *line) { return _mm_load_si128(reinterpret_cast<const __m128i *>(line)); }
    // Per start, zero where the probe byte is in place; ORed into difference.
    static Vector differenceOf(Vector bytes, const Probe &probe) { return _mm_xor_si128(bytes, probe.value); }
    static Vector addDifference(Vector difference, Vector bytes, const Probe &probe) {
        return _mm_or_si128(difference, differenceOf(bytes, probe));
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
