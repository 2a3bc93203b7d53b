// The walk on AVX-512BW and VBMI: 64 starts per block, their results in a mask register, where a
// compare under a mask gives the AND with the bytes compared before at no cost. Compiled with
// -mavx512f -mavx512bw -mavx512vbmi and only called when cpuSupports says so.
//
// The rounds' probe bytes are taken from the two aligned cache lines that hold them, put in place
// with one byte permute, rather than with one 64-byte load across two lines: on AMD's Zen 5 such
// loads keep up with the memory at only 0.6 to 0.7 times the speed that aligned ones do.
//
// Each line is loaded once, into a register that the compares read and the last permute overwrites.
// Left to itself, GCC 12 loads a line again for each compare that reads it, or copies it first. From
// memory, with one prefetch per page, a scratch loop of the rounds on Zen 5 read 28.5-32.5 GB/s that
// way and 36.4-41.0 GB/s with one load per line, against 37-42 GB/s for a bare read. So the load and
// the XOR that reads the line are each an instruction that the compiler can neither repeat nor fold
// into another (load and differenceOf).
#include <immintrin.h>

#include "scanner_walk.h"

namespace {

struct Avx512 {
    static constexpr size_t width = 64;
    // The sparse read-ahead, the only form this path has: the rounds on two probe bytes ask for the
    // first line of the page after next and nothing else, the heavier rounds for one line in two 4
    // KiB ahead, past the caches' second level (prefetchnta).
    static constexpr RoundPrefetch readAhead = {2, 0, 2, 4096, 0};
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
    // A probe byte as the rounds compare it: its value in every byte, the aligned lines at the
    // block's start plus firstLine and plus lastLine that hold its bytes for the block's 64 starts (the
    // same line when it lies at a multiple of 64), and each start's byte in the two lines.
    struct Probe {
        Vector value;
        Vector places;
        uint32_t firstLine;
        uint32_t lastLine;
    };
    static Probe probe(uint32_t offset, uint8_t value) {
        const Vector starts =
            _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                            40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
                            17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        return {broadcast(value), _mm512_add_epi8(starts, _mm512_set1_epi8(static_cast<char>(offset % 64))),
                offset / 64 * 64, (offset + 63) / 64 * 64};
    }
    // The probe's bytes for the 64 starts of the block at line (aligned to 64), put in place from the
    // aligned lines that hold them.
    static Vector bytes(const uint8_t *line, const Probe &probe) {
        return permuted(line + probe.firstLine, line + probe.lastLine, probe);
    }
    // The same for a probe byte less than 64 bytes past the start, taken from the block's line and the
    // next whatever its place, so that the compiler loads each line once for all the probes of a round
    // rather than twice for each, which limited the rounds more than the permutes did.
    static Vector nearBytes(const uint8_t *line, const Probe &probe) { return permuted(line, line + 64, probe); }
    // The block's own bytes, for a probe byte at the start itself: no permute.
    static Vector lineBytes(const uint8_t *line) { return load(line); }
    // An aligned line, loaded by an instruction of its own (see the top of this file).
    static Vector load(const uint8_t *line) {
        Vector bytes;
        asm("vmovdqa64 %1, %0" : "=v"(bytes) : "m"(*reinterpret_cast<const Vector *>(line)));
        return bytes;
    }
    // Per start, zero where the probe byte is in place. Into a register of its own, so that the line
    // stays for the permute that follows.
    static Vector differenceOf(Vector bytes, const Probe &probe) {
        Vector difference;
        asm("vpxord %1, %2, %0" : "=v"(difference) : "v"(bytes), "v"(probe.value));
        return difference;
    }
    // ORed into difference, in one instruction.
    static Vector addDifference(Vector difference, Vector bytes, const Probe &probe) {
        return _mm512_ternarylogic_epi32(difference, probe.value, bytes, 0xF6);
    }
    // Units of up to three adjacent compared bytes, compared in the line's own places and then moved
    // to the starts together: one permute per unit instead of one per byte.
    static constexpr bool comparesUnits = true;
    struct Unit {
        Vector values[3];
        // Each start's place among the two lines' differences.
        Vector places;
    };
    static Unit unit(uint32_t offset, const uint8_t (&values)[3]) {
        return {{broadcast(values[0]), broadcast(values[1]), broadcast(values[2])}, probe(offset, values[0]).places};
    }
    // A line's bytes, and those one and two places on, from the line and the next.
    struct Views {
        Vector at;
        Vector one;
        Vector two;
    };
    static Views views(Vector line, Vector next) {
        // Per 16-byte lane, the line's next 16 bytes: what the byte shifts within lanes take in.
        // (The zero-masking form under a full mask: the same instruction, without the undefined
        // source that GCC 12 warns of.)
        const Vector lanesOn = _mm512_maskz_alignr_epi64(0xFF, next, line, 2);
        return {line, _mm512_alignr_epi8(lanesOn, line, 1), _mm512_alignr_epi8(lanesOn, line, 2)};
    }
    // Per place of the line, zero where the unit's three or two compared bytes are in place.
    static Vector tripleDifference(const Views &views, const Unit &unit) {
        return _mm512_ternarylogic_epi32(pairDifference(views, unit), views.two, unit.values[2], 0xF6);
    }
    static Vector pairDifference(const Views &views, const Unit &unit) {
        return _mm512_ternarylogic_epi32(_mm512_xor_si512(views.at, unit.values[0]), views.one, unit.values[1], 0xF6);
    }
    // The unit's differences moved from the line before and after to the block's starts, ORed in.
    static Vector addUnitDifference(Vector difference, Vector before, Vector after, const Unit &unit) {
        return _mm512_or_si512(difference, _mm512_permutex2var_epi8(before, unit.places, after));
    }
    static Vector permuted(const uint8_t *first, const uint8_t *last, const Probe &probe) {
        return _mm512_permutex2var_epi8(load(first), probe.places, load(last));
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
