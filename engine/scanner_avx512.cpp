// The walk on AVX-512BW and VBMI: 64 starts per block, their results in a mask register. Compiled
// with -mavx512f -mavx512bw -mavx512vbmi and only called when cpuSupports says so.
//
// A probe byte's bytes for a block's 64 starts come from the two aligned cache lines that hold them,
// put in place with one byte permute, rather than from one 64-byte load across two lines: on Zen 5
// such loads keep up with the memory at only 0.6 to 0.7 times the speed of aligned ones. A round
// loads its five lines once, each by an instruction of its own, for all its probe bytes and
// signatures: left to itself, GCC 12 loads a line again for each compare that reads it, and from
// memory a scratch loop of the rounds on Zen 5 read 28.5-32.5 GB/s that way against 36.4-41.0 GB/s
// with one load per line.
#include <immintrin.h>

#include "scanner_walk.h"

namespace {

struct Avx512 {
    static constexpr size_t width = 64;
    // The rounds on two probe bytes ask for the first line of the page after next and nothing else,
    // the heavier rounds for one line in two 4 KiB ahead past the caches' second level.
    static constexpr RoundPrefetch readAhead = {2, 0, 2, 4096};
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
    static Lanes all() { return ~Lanes{0}; }
    static Lanes both(Lanes a, Lanes b) { return a & b; }
    static bool none(Lanes lanes) { return lanes == 0; }
    static uint64_t bits(Lanes lanes) { return lanes; }

    // A probe byte as the rounds compare it: its value in every byte, its offset past the shift, and
    // each start's byte in the two aligned lines that hold the probe's bytes for a block.
    struct Probe {
        Vector value;
        Vector places;
        uint32_t offset;
    };
    static Probe probe(uint32_t offset, uint8_t value) {
        const Vector starts =
            _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                            40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
                            17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        return {broadcast(value), _mm512_add_epi8(starts, _mm512_set1_epi8(static_cast<char>(offset % 64))), offset};
    }
    // The round's five lines: its four blocks' and the next.
    struct Lines {
        Vector line[blocksPerRound + 1];
        const uint8_t *round;
    };
    static Vector load(const uint8_t *line) {
        Vector bytes;
        asm("vmovdqa64 %1, %0" : "=v"(bytes) : "m"(*reinterpret_cast<const Vector *>(line)));
        return bytes;
    }
    static Lines lines(const uint8_t *round) {
        Lines lines;
        for (size_t k = 0; k <= blocksPerRound; ++k) {
            lines.line[k] = load(round + k * width);
        }
        lines.round = round;
        return lines;
    }
    static Vector lineBytes(const Lines &lines, size_t b) { return lines.line[b]; }
    // For a probe less than a line past the shift: from the block's line and the next.
    static Vector nearBytes(const Lines &lines, size_t b, const Probe &probe) {
        return _mm512_permutex2var_epi8(lines.line[b], probe.places, lines.line[b + 1]);
    }
    static Vector bytes(const Lines &lines, size_t b, const Probe &probe) {
        const bool inPlace = probe.offset % width == 0;
        if (probe.offset < width) {
            return inPlace ? lines.line[b] : nearBytes(lines, b, probe);
        }
        const uint8_t *first = lines.round + b * width + probe.offset / width * width;
        return inPlace ? load(first) : _mm512_permutex2var_epi8(load(first), probe.places, load(first + width));
    }
    // Per start, zero where the probe byte is in place.
    static Vector differenceOf(Vector bytes, const Probe &probe) { return _mm512_xor_si512(bytes, probe.value); }
    // ORed into difference, in one instruction.
    static Vector addDifference(Vector difference, Vector bytes, const Probe &probe) {
        return _mm512_ternarylogic_epi32(difference, probe.value, bytes, 0xF6);
    }
    static Vector lowest(Vector a, Vector b) { return _mm512_min_epu8(a, b); }
    static Lanes zeros(Vector difference) { return _mm512_testn_epi8_mask(difference, difference); }
};

} // namespace

void walkAvx512(uint8_t *base, SignatureFilter *filters, size_t count) { walkSignatures<Avx512>(base, filters, count); }
