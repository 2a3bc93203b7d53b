// The AVX2 instructions as the walk takes them (see scanner_walk.h): 32 starts per block.
// Included only by the AVX2 walk's two read-ahead forms, scanner_avx2.cpp and
// scanner_avx2_every_line.cpp: one translation unit each, so that the compiler builds each form as it
// would if it were the only one.
#pragma once

#include <immintrin.h>

#include "scanner_walk.h"

namespace {

struct Avx2 {
    static constexpr size_t width = 32;
    // The compared bytes one by one: units need byte permutes across the vector.
    static constexpr bool comparesUnits = false;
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
    // A probe byte as the rounds compare it: its value in every byte and its place in the signature.
    struct Probe {
        Vector value;
        uint32_t offset;
    };
    static Probe probe(uint32_t offset, uint8_t value) { return {broadcast(value), offset}; }
    // The probe's bytes for the starts of the block at line: one unaligned load.
    static Vector bytes(const uint8_t *line, const Probe &probe) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(line + probe.offset));
    }
    // The same for a probe byte less than a cache line past the start: nothing to gain here.
    static Vector nearBytes(const uint8_t *line, const Probe &probe) { return bytes(line, probe); }
    // The block's own bytes, for a probe byte at the start itself: an aligned load, which never spans
    // two cache lines.
    static Vector lineBytes(const uint8_t *line) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(line)); }
    // Per start, zero where the probe byte is in place; ORed into difference.
    static Vector differenceOf(Vector bytes, const Probe &probe) { return _mm256_xor_si256(bytes, probe.value); }
    static Vector addDifference(Vector difference, Vector bytes, const Probe &probe) {
        return _mm256_or_si256(difference, differenceOf(bytes, probe));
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
