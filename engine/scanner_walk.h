// The walk behind walkSse2Sparse, walkAvx2Sparse, walkAvx512 and the other forms, written once over
// an instruction set's vector operations. Included only by the scanner_sse2*, scanner_avx2* and
// scanner_avx512 sources, each compiled for its own instruction set and each supplying the Isa type
// that the templates take, with its read-ahead form (Isa::readAhead).
// Everything here has internal linkage, so no code built for one instruction set can be reached on
// a CPU that lacks it through a shared copy.
//
// A walk goes up the region in rounds of blocksPerRound blocks of Isa::width starts. For every
// signature, a round first compares the probe bytes, the first two (or four, or all) of its ranked
// fixed bytes, at every start, and all signatures share one branch; on ordinary code nearly every
// round ends there. The loop over such rounds is compiled once per number of signatures, so that
// every signature's probe bytes and their positions stay in registers, and it asks for the bytes
// ahead as the read-ahead form it was compiled for says (RoundPrefetch). Where a start passes, the
// block's starts are compared on the signature's remaining fixed bytes, four at a time, until no
// start is left or all have been compared, so a surviving start is a match and is never confirmed
// byte by byte.
//
// When a signature's fixed bytes all lie within a cache line of the start, a round tests its starts
// a shift before the bytes it reads, the lowest offset among the probe bytes: that probe byte is then
// read in place from the round's own aligned lines, and only the others are moved to their starts
// (on AVX-512, one permute fewer per block). The rounds begin a line into the region so that the
// starts they test lie in it; a review that lowers a shift compares the starts it would skip one by one.
//
// The walk adapts to the region. Once a few rounds have passed the probe bytes without a match, it
// counts, on one block of every eighth round (32nd while a lone signature compares more than two
// probe bytes), how often each fixed byte occurs at its place and how often the block passes
// the first two and the first four. When too many rounds pass the probe
// bytes without a match, it re-ranks the fixed bytes by those counts, the least frequent first, so
// that other probe bytes are compared; and it takes as probes the fewest of two, four or all fixed
// bytes that no sampled block passed. With all of them, a round that passes holds a match: however
// the region is made, no round costs more than one compare per fixed byte and no branch goes the
// unexpected way more than once per match. Once the counts say two are enough again, it goes back to
// two. On ordinary code none of this runs: rounds that pass the probe bytes are rare.
//
// On AVX-512, a lone signature whose fixed bytes are all near and all probes has its runs of three
// and two adjacent fixed bytes compared together in the text's own places and then moved to the
// starts with one permute per run, not one per byte (unitRounds).
#pragma once

#include <cstddef>
#include <cstdint>

#include "scanner.h"
#include "scanner_kernels.h"

namespace {

constexpr size_t blocksPerRound = 4;
// Every 128 rounds the walk looks back, and re-ranks a signature's fixed bytes when more than 16 of
// those rounds passed its probe bytes without a match and at least 4 blocks were counted.
constexpr size_t roundsPerReview = 128;
constexpr size_t falseAlarmsBeforeReranking = 16;
constexpr size_t samplesBeforeReranking = 4;
// From the fourth such round on, one block of every eighth round is counted.
constexpr size_t falseAlarmsBeforeSampling = 4;
constexpr size_t roundsPerSample = 8;
// While a lone signature compares more than two probe bytes, one block of every 32nd round: counting
// costs a few percent of such a walk. Going back to fewer probe bytes waits for 8 counted blocks,
// over two reviews if need be, enough to tell whether two or four would do.
constexpr size_t roundsPerSampleWithMoreProbes = 32;
constexpr size_t samplesBeforeFewerProbes = 8;
constexpr size_t cacheLineSize = 64;
constexpr size_t pageSize = 4096;

constexpr size_t paddedMaxCompared = (maxComparedBytes + 3) / 4 * 4;
// The most units of three and of two adjacent compared bytes that unitRounds keeps in registers.
constexpr size_t maxTriples = 5;
constexpr size_t maxPairs = 5;
// Of the 32 vector registers, what the triples and pairs may take (see keepsUnits), leaving the rest
// for the lines, their shifted bytes and the round's differences: beyond it the loops spill.
constexpr size_t unitRegisters = 26;
// Whether unitRounds takes this many triples (the first at the shift) and pairs, with any number of
// single bytes. Per block it moves one vector per unit but the first triple, one per single byte and
// three for the shifted bytes, against one per compared byte but the first: fewer only when
// 2 * triples + pairs > 3. A triple takes five registers (its three values, its permute and its
// carried differences), a pair four, and the first triple, which needs no permute, is counted at
// three: with that count none of the loops spills.
constexpr bool keepsUnits(size_t triples, size_t pairs) {
    return triples >= 1 && triples <= maxTriples && pairs <= maxPairs && 2 * triples + pairs > 3 &&
           3 + 5 * (triples - 1) + 4 * pairs <= unitRegisters;
}

#define WALK_INLINE inline __attribute__((always_inline))

template <typename Isa> struct WalkState {
    SignatureFilter *filter;
    // The compared bytes in the order the walk tries them, padded with copies of the last one:
    // comparing a byte twice changes nothing. paddedCount is the first multiple of four.
    uint32_t offsets[paddedMaxCompared];
    uint8_t values[paddedMaxCompared];
    // The same bytes as the rounds compare them; probes[j].value holds values[j] in every byte.
    typename Isa::Probe probes[paddedMaxCompared];
    size_t paddedCount;
    // 2, 4 or allFixedBytes: how many of the compared bytes a round tests before its branch.
    size_t probeCount;
    // Per compared byte, how many sampled starts had it at its place since the last review.
    uint32_t occurrences[maxComparedBytes];
    // How many sampled blocks had a start with the first two, and with the first four, compared
    // bytes at their places.
    uint32_t passingTwo;
    uint32_t passingFour;
    size_t samples;
    bool sampling;
    size_t falseAlarms;
    // Every compared byte lies less than a cache line past the start.
    bool near;
    // The probe bytes as the loops over rounds compare them, set by placeRoundProbes. Those loops
    // test the starts `shift` bytes before the bytes they read.
    typename Isa::Probe roundProbes[paddedMaxCompared];
    size_t shift;
    // How far the second round probe lies past the first.
    size_t spacing;
    // With every compared byte near and a probe, on an instruction set that compares units, the
    // compared bytes as unitRounds takes them, at their offsets past the shift: triples, then pairs
    // of adjacent ones (the first triple at the shift itself), then single ones. inUnits is false
    // when the rounds compare the bytes one by one.
    bool inUnits;
    size_t triples;
    size_t pairs;
    uint32_t unitOffsets[maxTriples + maxPairs];
    uint8_t unitValues[maxTriples + maxPairs][3];
    size_t singles;
    typename Isa::Probe singleProbes[maxComparedBytes];
};

template <typename Isa> void pad(WalkState<Isa> &state) {
    const size_t count = state.filter->comparedCount;
    state.paddedCount = (count + 3) / 4 * 4;
    for (size_t j = count; j < paddedMaxCompared; ++j) {
        state.offsets[j] = state.offsets[count - 1];
        state.values[j] = state.values[count - 1];
    }
    for (size_t j = 0; j < paddedMaxCompared; ++j) {
        state.probes[j] = Isa::probe(state.offsets[j], state.values[j]);
    }
}

// Splits the compared bytes, all near and all probes, into runs of three adjacent places from the
// lowest on, then two, then one, and keeps them when unitRounds takes them (keepsUnits).
template <typename Isa>
void placeUnits(WalkState<Isa> &state, const uint32_t (&offsets)[paddedMaxCompared],
                const uint8_t (&values)[paddedMaxCompared]) {
    const size_t count = state.filter->comparedCount;
    uint64_t places = 0;
    uint8_t valueAt[cacheLineSize];
    for (size_t j = 0; j < count; ++j) {
        const uint32_t offset = offsets[j] - static_cast<uint32_t>(state.shift);
        places |= uint64_t{1} << offset;
        valueAt[offset] = values[j];
    }
    uint32_t pairOffsets[maxComparedBytes];
    state.triples = 0;
    state.pairs = 0;
    state.singles = 0;
    while (places != 0) {
        const uint32_t offset = static_cast<uint32_t>(__builtin_ctzll(places));
        const uint64_t run = places >> offset;
        if ((run & 7) == 7 && state.triples < maxTriples) {
            state.unitOffsets[state.triples++] = offset;
            places &= ~(uint64_t{7} << offset);
        } else if ((run & 3) == 3) {
            pairOffsets[state.pairs++] = offset;
            places &= ~(uint64_t{3} << offset);
        } else {
            state.singleProbes[state.singles++] = Isa::probe(offset, valueAt[offset]);
            places &= ~(uint64_t{1} << offset);
        }
    }
    state.inUnits = state.triples > 0 && state.unitOffsets[0] == 0 && keepsUnits(state.triples, state.pairs);
    if (!state.inUnits) {
        return;
    }
    // (Bounded by the arrays too, which the compiler cannot tell from inUnits.)
    const size_t units =
        state.triples + state.pairs < maxTriples + maxPairs ? state.triples + state.pairs : maxTriples + maxPairs;
    for (size_t k = state.triples; k < units; ++k) {
        state.unitOffsets[k] = pairOffsets[k - state.triples];
    }
    for (size_t k = 0; k < units; ++k) {
        const uint32_t length = k < state.triples ? 3 : 2;
        for (uint32_t place = 0; place < 3; ++place) {
            state.unitValues[k][place] = place < length ? valueAt[state.unitOffsets[k] + place] : 0;
        }
    }
}

// The first probeCount compared bytes, or with all of them the signature's own ranking, padded with
// copies of the last: when every compared byte is a probe, the order does not change what passes,
// and in scan_bench's near-miss cases that order ran faster than re-ranked ones or ascending offsets.
// When every compared byte is near, the lowest of the probe bytes' offsets becomes the shift and that
// probe byte comes first: the rounds then compare it where it lies in their own lines, with an
// aligned load and on AVX-512 without a permute, and the others at their distance from it.
template <typename Isa> void placeRoundProbes(WalkState<Isa> &state) {
    const SignatureFilter &filter = *state.filter;
    const bool everyByte = state.probeCount >= filter.comparedCount;
    uint32_t offsets[paddedMaxCompared];
    uint8_t values[paddedMaxCompared];
    for (size_t j = 0; j < paddedMaxCompared; ++j) {
        const size_t probe = j < state.probeCount ? j : state.probeCount - 1;
        const size_t ranked = probe < filter.comparedCount ? probe : filter.comparedCount - 1;
        offsets[j] = everyByte ? filter.offsets[ranked] : state.offsets[probe];
        values[j] = everyByte ? filter.values[ranked] : state.values[probe];
    }
    size_t lowest = 0;
    for (size_t j = 1; state.near && j < state.probeCount; ++j) {
        lowest = offsets[j] < offsets[lowest] ? j : lowest;
    }
    const uint32_t lowestOffset = offsets[lowest];
    const uint8_t lowestValue = values[lowest];
    offsets[lowest] = offsets[0];
    values[lowest] = values[0];
    offsets[0] = lowestOffset;
    values[0] = lowestValue;
    state.shift = state.near ? lowestOffset : 0;
    state.spacing = state.near ? offsets[1] - lowestOffset : 0;
    for (size_t j = 0; j < paddedMaxCompared; ++j) {
        state.roundProbes[j] = Isa::probe(offsets[j] - static_cast<uint32_t>(state.shift), values[j]);
    }
    state.inUnits = false;
    if constexpr (Isa::comparesUnits) {
        if (everyByte && state.near) {
            placeUnits(state, offsets, values);
        }
    }
}

template <typename Isa> void forgetCounts(WalkState<Isa> &state) {
    for (size_t j = 0; j < maxComparedBytes; ++j) {
        state.occurrences[j] = 0;
    }
    state.passingTwo = 0;
    state.passingFour = 0;
    state.samples = 0;
    // More than two probe bytes are only kept while the counts say they are needed.
    state.sampling = state.probeCount > 2;
    state.falseAlarms = 0;
}

template <typename Isa> void begin(WalkState<Isa> &state, SignatureFilter &filter) {
    state.filter = &filter;
    for (size_t j = 0; j < filter.comparedCount; ++j) {
        state.offsets[j] = filter.offsets[j];
        state.values[j] = filter.values[j];
    }
    pad(state);
    state.probeCount = 2;
    state.near = true;
    for (size_t j = 0; j < filter.comparedCount; ++j) {
        state.near = state.near && filter.offsets[j] < cacheLineSize;
    }
    placeRoundProbes(state);
    forgetCounts(state);
}

// Orders the compared bytes by how often they occurred, fewest first; ties keep their order.
template <typename Isa> void rerank(WalkState<Isa> &state) {
    for (size_t j = 1; j < state.filter->comparedCount; ++j) {
        for (size_t k = j; k > 0 && state.occurrences[k] < state.occurrences[k - 1]; --k) {
            const uint32_t offset = state.offsets[k];
            const uint8_t value = state.values[k];
            const uint32_t occurrences = state.occurrences[k];
            state.offsets[k] = state.offsets[k - 1];
            state.values[k] = state.values[k - 1];
            state.occurrences[k] = state.occurrences[k - 1];
            state.offsets[k - 1] = offset;
            state.values[k - 1] = value;
            state.occurrences[k - 1] = occurrences;
        }
    }
    pad(state);
}

// All the compared bytes as probes, and at least four, as the padding has.
template <typename Isa> size_t allFixedBytes(const WalkState<Isa> &state) {
    return state.filter->comparedCount > 4 ? state.filter->comparedCount : 4;
}

template <typename Isa> void review(WalkState<Isa> &state) {
    // Too many false alarms call for other probe bytes as soon as a few blocks were counted; going
    // back to fewer probe bytes waits for more counted blocks, over more than one review if need be.
    const bool tooManyFalseAlarms =
        state.falseAlarms > falseAlarmsBeforeReranking && state.samples >= samplesBeforeReranking;
    if (!tooManyFalseAlarms && state.probeCount > 2 && state.samples < samplesBeforeFewerProbes) {
        return;
    }
    if (tooManyFalseAlarms || state.probeCount > 2) {
        // The probe bytes are chosen on what the sampled blocks passed before the re-ranking; the
        // ranking changes little from one review to the next once the region's kind is known. A
        // decision rests on at least 8 counted blocks; one of them passing suggests that about one
        // block in 8 to 16, and so one round in two to four, would pass: false alarms cost far more
        // than comparing more probe bytes.
        const bool twoAreEnough = state.passingTwo == 0;
        const bool fourAreEnough = state.passingFour == 0;
        rerank(state);
        state.probeCount = twoAreEnough ? 2 : fourAreEnough ? 4 : allFixedBytes(state);
        placeRoundProbes(state);
    }
    forgetCounts(state);
}

template <typename Isa> WALK_INLINE void sample(WalkState<Isa> &state, const uint8_t *block) {
    // The first four are compared even when the signature has fewer: the padding repeats its last
    // compared byte, and what is counted past comparedCount is never read.
    typename Isa::Lanes first[4];
#pragma GCC unroll 4
    for (size_t j = 0; j < 4; ++j) {
        first[j] = Isa::equal(block + state.offsets[j], state.probes[j].value);
        state.occurrences[j] += static_cast<uint32_t>(__builtin_popcountll(Isa::bits(first[j])));
    }
    for (size_t j = 4; j < state.filter->comparedCount; ++j) {
        const typename Isa::Lanes lanes = Isa::equal(block + state.offsets[j], state.probes[j].value);
        state.occurrences[j] += static_cast<uint32_t>(__builtin_popcountll(Isa::bits(lanes)));
    }
    const typename Isa::Lanes firstTwo = Isa::both(first[0], first[1]);
    const typename Isa::Lanes firstFour = Isa::both(firstTwo, Isa::both(first[2], first[3]));
    state.passingTwo += Isa::none(firstTwo) ? 0 : 1;
    state.passingFour += Isa::none(firstFour) ? 0 : 1;
    ++state.samples;
}

// Of the block's starts in lanes, those at which the compared bytes from number `from` on match too.
template <typename Isa>
WALK_INLINE typename Isa::Lanes narrow(const WalkState<Isa> &state, const uint8_t *block, typename Isa::Lanes lanes,
                                       size_t from) {
    size_t j = from;
    for (; j % 4 != 0; ++j) {
        lanes = Isa::equalAnd(lanes, block + state.offsets[j], state.probes[j].value);
    }
    // One test per four bytes: the first four leave no start on nearly every input, and a test whose
    // outcome rarely changes costs little.
    while (j < state.paddedCount && !Isa::none(lanes)) {
        lanes = Isa::equalAnd(lanes, block + state.offsets[j], state.probes[j].value);
        lanes = Isa::equalAnd(lanes, block + state.offsets[j + 1], state.probes[j + 1].value);
        lanes = Isa::equalAnd(lanes, block + state.offsets[j + 2], state.probes[j + 2].value);
        lanes = Isa::equalAnd(lanes, block + state.offsets[j + 3], state.probes[j + 3].value);
        j += 4;
    }
    return lanes;
}

// The lowest start in lanes that matches, or null; lanes hold the starts that passed every compared byte.
template <typename Isa>
WALK_INLINE uint8_t *firstMatch(const WalkState<Isa> &state, uint8_t *block, typename Isa::Lanes lanes) {
    uint64_t bits = Isa::bits(lanes);
    if (!state.filter->confirmWithMatchesAt) {
        return bits == 0 ? nullptr : block + __builtin_ctzll(bits);
    }
    for (; bits != 0; bits &= bits - 1) {
        uint8_t *start = block + __builtin_ctzll(bits);
        if (matchesAt(start, state.filter->pattern, state.filter->mask)) {
            return start;
        }
    }
    return nullptr;
}

// The block's starts that pass the signature's probe bytes.
template <typename Isa> WALK_INLINE typename Isa::Lanes probeLanes(const WalkState<Isa> &state, const uint8_t *block) {
    typename Isa::Lanes lanes = Isa::equal(block + state.offsets[0], state.probes[0].value);
    for (size_t j = 1; j < state.probeCount; ++j) {
        lanes = Isa::equalAnd(lanes, block + state.offsets[j], state.probes[j].value);
    }
    return lanes;
}

// The lowest match of one signature in a round whose starts are all its candidates, or null.
// Kept out of line, so that the loop over rounds holds nothing but the probe compares.
template <typename Isa> __attribute__((noinline)) uint8_t *walkRound(WalkState<Isa> &state, uint8_t *round) {
    typename Isa::Lanes any = Isa::nothing();
    for (size_t b = 0; b < blocksPerRound; ++b) {
        any = Isa::either(any, probeLanes(state, round + b * Isa::width));
    }
    if (Isa::none(any)) {
        return nullptr;
    }
    for (size_t b = 0; b < blocksPerRound; ++b) {
        uint8_t *block = round + b * Isa::width;
        const typename Isa::Lanes left = narrow(state, block, probeLanes(state, block), state.probeCount);
        if (!Isa::none(left)) {
            if (uint8_t *match = firstMatch(state, block, left)) {
                return match;
            }
        }
    }
    if (++state.falseAlarms == falseAlarmsBeforeSampling) {
        state.sampling = true;
    }
    return nullptr;
}

// Counts the fixed bytes on the first block of a round for every signature that is counting.
template <typename Isa>
__attribute__((noinline)) void sampleRound(WalkState<Isa> *const *active, size_t activeCount, const uint8_t *round) {
    for (size_t a = 0; a < activeCount; ++a) {
        if (active[a]->sampling) {
            sample(*active[a], round);
        }
    }
}

// A probe's bytes for the starts of a block, in their near form when every probe byte of the walk is
// near.
template <typename Isa, bool near>
WALK_INLINE typename Isa::Vector probeBytes(const uint8_t *block, const typename Isa::Probe &probe) {
    if constexpr (near) {
        return Isa::nearBytes(block, probe);
    } else {
        return Isa::bytes(block, probe);
    }
}

// The difference of a signature's first round probe; when every probe byte of the walk is near, that
// probe lies at the start that the rounds test, in the block's own line.
template <typename Isa, bool near>
WALK_INLINE typename Isa::Vector firstProbeDifference(const uint8_t *block, const typename Isa::Probe &probe) {
    if constexpr (near) {
        return Isa::differenceOf(Isa::lineBytes(block), probe);
    } else {
        return Isa::differenceOf(Isa::bytes(block, probe), probe);
    }
}

template <typename Isa, bool near>
WALK_INLINE typename Isa::Vector addProbeDifference(typename Isa::Vector difference, const uint8_t *block,
                                                    const typename Isa::Probe &probe) {
    return Isa::addDifference(difference, probeBytes<Isa, near>(block, probe), probe);
}

// What a walk's rounds ask for ahead of them: a read-ahead form (ReadAhead) in numbers, which each
// path's Isa supplies as Isa::readAhead. A prefetch never faults, so any may reach past the region's
// end.
struct RoundPrefetch {
    // The rounds on two probe bytes (of one signature or several: what real code and the one pass
    // run) ask, at the first round that starts in a page, for the first line of the page this many
    // pages on (0: none). The hardware's prefetchers follow the rounds within a page but wait at its
    // end until the loads reach the next one, and one prefetch per page starts them early.
    size_t pagesAhead;
    // One line in every lightLinesApart of a round's lines for the rounds on two probe bytes, one in
    // every heavyLinesApart for the rounds that compare more probe bytes, whose work is heavier (0:
    // none); lineDistance bytes ahead, with __builtin_prefetch's locality lineLocality (0 is
    // prefetchnta, 3 prefetcht0).
    size_t lightLinesApart;
    size_t heavyLinesApart;
    size_t lineDistance;
    int lineLocality;
};

template <typename Isa> WALK_INLINE void prefetchPage(const uint8_t *round) {
    constexpr size_t pagesAhead = Isa::readAhead.pagesAhead;
    if constexpr (pagesAhead > 0) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(round);
        if (address % pageSize < blocksPerRound * Isa::width) {
            __builtin_prefetch(reinterpret_cast<const uint8_t *>(address - address % pageSize + pagesAhead * pageSize),
                               0, 3);
        }
    }
}

template <typename Isa, size_t linesApart> WALK_INLINE void prefetchLines(const uint8_t *round) {
    if constexpr (linesApart > 0) {
#pragma GCC unroll 4
        for (size_t line = 0; line < blocksPerRound * Isa::width; line += linesApart * cacheLineSize) {
            __builtin_prefetch(round + Isa::readAhead.lineDistance + line, 0, Isa::readAhead.lineLocality);
        }
    }
}

// The lowest of a round's differences, in pairs.
template <typename Isa>
WALK_INLINE typename Isa::Vector lowestOf(const typename Isa::Vector (&difference)[blocksPerRound]) {
    static_assert(blocksPerRound == 4, "the pairs below are written for four blocks");
    return Isa::lowest(Isa::lowest(difference[0], difference[1]), Isa::lowest(difference[2], difference[3]));
}

// The first round from i on, below stop, in which some signature passes its probe bytes; stop when
// there is none. The rounds whose number is a multiple of roundsPerSample are counted first when
// `adapting` (some signature counts or compares more than two probe bytes). Compiled once per
// signature count, so that the two first probe bytes of every signature and their positions are
// registers for the whole loop.
template <typename Isa, size_t count, bool adapting, bool near, bool oneSpacing = false>
size_t quietRounds(WalkState<Isa> *const *active, uint8_t *base, size_t i, size_t stop) {
    constexpr size_t roundWidth = blocksPerRound * Isa::width;
    typename Isa::Probe first[count];
    typename Isa::Probe second[count];
    size_t probeCount[count];
#pragma GCC unroll 8
    for (size_t s = 0; s < count; ++s) {
        first[s] = active[s]->roundProbes[0];
        second[s] = active[s]->roundProbes[1];
        probeCount[s] = active[s]->probeCount;
    }
    for (; i + roundWidth <= stop; i += roundWidth) {
        const uint8_t *round = base + i;
        prefetchPage<Isa>(round);
        prefetchLines<Isa, Isa::readAhead.lightLinesApart>(round);
        if (adapting && i % (roundsPerSample * roundWidth) == 0) {
            sampleRound(active, count, round);
        }
        // Per start, a byte that is zero only where every probe byte is at its place; the lowest over
        // all blocks and signatures is zero somewhere only when some start passes.
        typename Isa::Vector lowest = Isa::broadcast(0xFF);
        // With oneSpacing, every signature's second probe byte lies as far past its first, and all
        // compare the same bytes, put in place once per block.
        typename Isa::Vector secondBytes[blocksPerRound];
#pragma GCC unroll 4
        for (size_t b = 0; oneSpacing && b < blocksPerRound; ++b) {
            secondBytes[b] = probeBytes<Isa, true>(round + b * Isa::width, second[0]);
        }
#pragma GCC unroll 8
        for (size_t s = 0; s < count; ++s) {
            typename Isa::Vector difference[blocksPerRound];
#pragma GCC unroll 4
            for (size_t b = 0; b < blocksPerRound; ++b) {
                const uint8_t *block = round + b * Isa::width;
                difference[b] = firstProbeDifference<Isa, near>(block, first[s]);
                if constexpr (oneSpacing) {
                    difference[b] = Isa::addDifference(difference[b], secondBytes[b], second[s]);
                } else {
                    difference[b] = addProbeDifference<Isa, near>(difference[b], block, second[s]);
                }
            }
            if (adapting) {
                // The further probe bytes one at a time over the round's blocks, so that each one's
                // value and position are read once per round.
                const WalkState<Isa> &state = *active[s];
                for (size_t j = 2; j < probeCount[s]; ++j) {
                    const typename Isa::Probe probe = state.roundProbes[j];
#pragma GCC unroll 4
                    for (size_t b = 0; b < blocksPerRound; ++b) {
                        difference[b] = addProbeDifference<Isa, near>(difference[b], round + b * Isa::width, probe);
                    }
                }
            }
            // The first signature's blocks start the lowest rather than the all-ones it holds, which
            // saves an instruction a round.
            lowest = s == 0 ? lowestOf<Isa>(difference) : Isa::lowest(lowest, lowestOf<Isa>(difference));
        }
        const typename Isa::Lanes any = Isa::zeros(lowest);
        if (!Isa::none(any)) {
            return i;
        }
    }
    return i;
}

// quietRounds for a single signature that compares more than two probe bytes, its first `probes`
// round probes. Every probe byte's value and position stay in registers: this is the loop that runs
// for as long as a region keeps passing two of them. `probes` exceeds the probe count only when all
// compared bytes are probes; the round probes past them repeat the last one.
template <typename Isa, size_t probes, bool near>
__attribute__((noinline)) size_t probeRounds(WalkState<Isa> &state, uint8_t *base, size_t i, size_t stop) {
    constexpr size_t roundWidth = blocksPerRound * Isa::width;
    typename Isa::Probe probe[probes];
#pragma GCC unroll 24
    for (size_t j = 0; j < probes; ++j) {
        probe[j] = state.roundProbes[j];
    }
    constexpr size_t sampleWidth = roundsPerSampleWithMoreProbes * roundWidth;
    while (i + roundWidth <= stop) {
        // Counted here rather than through sampleRound, and outside the loop over the rounds up to
        // the next count, which then holds nothing but the probe compares.
        if (state.sampling && i % sampleWidth == 0) {
            sample(state, base + i);
        }
        const size_t nextSample = (i / sampleWidth + 1) * sampleWidth;
        const size_t until = stop < nextSample ? stop : nextSample;
        for (; i + roundWidth <= until; i += roundWidth) {
            const uint8_t *round = base + i;
            prefetchLines<Isa, Isa::readAhead.heavyLinesApart>(round);
            typename Isa::Vector difference[blocksPerRound];
#pragma GCC unroll 4
            for (size_t b = 0; b < blocksPerRound; ++b) {
                difference[b] = firstProbeDifference<Isa, near>(round + b * Isa::width, probe[0]);
            }
#pragma GCC unroll 24
            for (size_t j = 1; j < probes; ++j) {
#pragma GCC unroll 4
                for (size_t b = 0; b < blocksPerRound; ++b) {
                    difference[b] = addProbeDifference<Isa, near>(difference[b], round + b * Isa::width, probe[j]);
                }
            }
            if (!Isa::none(Isa::zeros(lowestOf<Isa>(difference)))) {
                return i;
            }
        }
    }
    return i;
}

// probeRounds for a signature whose compared bytes are all near and all probes, in units (see
// placeUnits). Per line, each triple's or pair's differences in the line's own places, from its bytes
// and those one and two places on; then per block, one permute per unit that moves them from two
// lines to the block's starts, and the single bytes moved one by one. A round reads the line after
// its last block's next one, so the rounds stop a line before stop; i is left there or at the first
// round in which some start passes.
template <typename Isa, size_t triples, size_t pairs>
__attribute__((noinline)) size_t unitRounds(WalkState<Isa> &state, uint8_t *base, size_t i, size_t stop) {
    constexpr size_t roundWidth = blocksPerRound * Isa::width;
    constexpr size_t units = triples + pairs;
    typename Isa::Unit unit[units];
#pragma GCC unroll 10
    for (size_t k = 0; k < units; ++k) {
        unit[k] = Isa::unit(state.unitOffsets[k], state.unitValues[k]);
    }
    const auto differences = [&](const typename Isa::Views &views, size_t k) {
        return k < triples ? Isa::tripleDifference(views, unit[k]) : Isa::pairDifference(views, unit[k]);
    };
    const size_t singles = state.singles;
    constexpr size_t sampleWidth = roundsPerSampleWithMoreProbes * roundWidth;
    while (i + roundWidth + cacheLineSize <= stop) {
        if (state.sampling && i % sampleWidth == 0) {
            sample(state, base + i);
        }
        const size_t nextSample = (i / sampleWidth + 1) * sampleWidth;
        const size_t until = stop - cacheLineSize < nextSample ? stop - cacheLineSize : nextSample;
        // Each unit's differences in the line before the round's next block, carried over.
        typename Isa::Vector before[units];
        typename Isa::Vector next = Isa::lineBytes(base + i + cacheLineSize);
        {
            const typename Isa::Views views = Isa::views(Isa::lineBytes(base + i), next);
#pragma GCC unroll 10
            for (size_t k = 0; k < units; ++k) {
                before[k] = differences(views, k);
            }
        }
        for (; i + roundWidth <= until; i += roundWidth) {
            const uint8_t *round = base + i;
            prefetchLines<Isa, Isa::readAhead.heavyLinesApart>(round);
            typename Isa::Vector lowest = Isa::broadcast(0xFF);
#pragma GCC unroll 4
            for (size_t b = 0; b < blocksPerRound; ++b) {
                const typename Isa::Vector line = next;
                next = Isa::lineBytes(round + (b + 2) * cacheLineSize);
                const typename Isa::Views views = Isa::views(line, next);
                // The first triple lies at the shift: its differences are in place.
                typename Isa::Vector difference = before[0];
                before[0] = differences(views, 0);
#pragma GCC unroll 10
                for (size_t k = 1; k < units; ++k) {
                    const typename Isa::Vector after = differences(views, k);
                    difference = Isa::addUnitDifference(difference, before[k], after, unit[k]);
                    before[k] = after;
                }
                for (size_t k = 0; k < singles; ++k) {
                    difference =
                        addProbeDifference<Isa, true>(difference, round + b * Isa::width, state.singleProbes[k]);
                }
                lowest = b == 0 ? difference : Isa::lowest(lowest, difference);
            }
            if (!Isa::none(Isa::zeros(lowest))) {
                return i;
            }
        }
    }
    return i;
}

template <typename Isa, size_t triples = maxTriples, size_t pairs = maxPairs>
size_t unitRoundsOf(WalkState<Isa> &state, uint8_t *base, size_t i, size_t stop) {
    if constexpr (triples > 1) {
        if (state.triples < triples) {
            return unitRoundsOf<Isa, triples - 1, maxPairs>(state, base, i, stop);
        }
    }
    if constexpr (pairs > 0) {
        if (state.pairs < pairs) {
            return unitRoundsOf<Isa, triples, pairs - 1>(state, base, i, stop);
        }
    }
    // placeUnits keeps no other counts.
    if constexpr (keepsUnits(triples, pairs)) {
        return unitRounds<Isa, triples, pairs>(state, base, i, stop);
    }
    return i;
}

template <typename Isa, bool near>
size_t quietRoundsOfOne(WalkState<Isa> &state, uint8_t *base, size_t i, size_t stop) {
    if constexpr (near && Isa::comparesUnits) {
        if (state.inUnits) {
            i = unitRoundsOf<Isa>(state, base, i, stop);
            // A round in which some start passes, or the last round before stop, which the units
            // cannot read past.
            if (i + blocksPerRound * Isa::width + cacheLineSize <= stop) {
                return i;
            }
        }
    }
    const size_t probes = state.probeCount;
    return probes <= 4    ? probeRounds<Isa, 4, near>(state, base, i, stop)
           : probes <= 6  ? probeRounds<Isa, 6, near>(state, base, i, stop)
           : probes <= 8  ? probeRounds<Isa, 8, near>(state, base, i, stop)
           : probes <= 10 ? probeRounds<Isa, 10, near>(state, base, i, stop)
           : probes <= 12 ? probeRounds<Isa, 12, near>(state, base, i, stop)
           : probes <= 16 ? probeRounds<Isa, 16, near>(state, base, i, stop)
                          : probeRounds<Isa, paddedMaxCompared, near>(state, base, i, stop);
}

template <typename Isa, size_t count, bool near>
size_t quietRoundsNearOrNot(WalkState<Isa> *const *active, size_t activeCount, uint8_t *base, size_t i, size_t stop) {
    if (activeCount == 1 && active[0]->probeCount > 2) {
        return quietRoundsOfOne<Isa, near>(*active[0], base, i, stop);
    }
    bool adapting = false;
    for (size_t a = 0; a < activeCount; ++a) {
        adapting = adapting || active[a]->sampling || active[a]->probeCount > 2;
    }
    if (adapting) {
        return quietRounds<Isa, count, true, near>(active, base, i, stop);
    }
    if constexpr (near && count > 1) {
        bool oneSpacing = true;
        for (size_t a = 1; a < activeCount; ++a) {
            oneSpacing = oneSpacing && active[a]->spacing == active[0]->spacing;
        }
        if (oneSpacing) {
            return quietRounds<Isa, count, false, true, true>(active, base, i, stop);
        }
    }
    return quietRounds<Isa, count, false, near>(active, base, i, stop);
}

template <typename Isa, size_t count>
size_t quietRoundsOf(WalkState<Isa> *const *active, size_t activeCount, uint8_t *base, size_t i, size_t stop) {
    if constexpr (count > 1) {
        if (activeCount < count) {
            return quietRoundsOf<Isa, count - 1>(active, activeCount, base, i, stop);
        }
    }
    bool near = true;
    for (size_t a = 0; a < activeCount; ++a) {
        near = near && active[a]->near;
    }
    if (near) {
        return quietRoundsNearOrNot<Isa, count, true>(active, activeCount, base, i, stop);
    }
    return quietRoundsNearOrNot<Isa, count, false>(active, activeCount, base, i, stop);
}

// The lowest match among the blocks of starts from i on, up to the first block that reaches
// `until` or the last one before candidates, or null; i is left where the blocks stopped.
template <typename Isa> uint8_t *walkBlocks(WalkState<Isa> &state, uint8_t *base, size_t &i, size_t until) {
    for (; i < until && i + Isa::width <= state.filter->candidates; i += Isa::width) {
        uint8_t *block = base + i;
        const typename Isa::Lanes left =
            narrow(state, block, Isa::equal(block + state.offsets[0], state.probes[0].value), 1);
        if (!Isa::none(left)) {
            if (uint8_t *match = firstMatch(state, block, left)) {
                return match;
            }
        }
    }
    return nullptr;
}

// The lowest match at or above start `from`, block by block and then one start at a time.
template <typename Isa> uint8_t *walkRest(WalkState<Isa> &state, uint8_t *base, size_t from) {
    const SignatureFilter &filter = *state.filter;
    size_t i = from;
    if (uint8_t *match = walkBlocks(state, base, i, filter.candidates)) {
        return match;
    }
    for (; i < filter.candidates; ++i) {
        if (base[i + state.offsets[0]] == state.values[0] && matchesAt(base + i, filter.pattern, filter.mask)) {
            return base + i;
        }
    }
    return nullptr;
}

// The lowest match at a start in [from, to), one start at a time, or null.
template <typename Isa> uint8_t *matchBetween(const WalkState<Isa> &state, uint8_t *from, uint8_t *to) {
    for (uint8_t *start = from; start < to; ++start) {
        if (matchesAt(start, state.filter->pattern, state.filter->mask)) {
            return start;
        }
    }
    return nullptr;
}

template <typename Isa> size_t sharedCandidates(WalkState<Isa> *const *active, size_t activeCount) {
    size_t candidates = active[0]->filter->candidates;
    for (size_t a = 1; a < activeCount; ++a) {
        candidates = active[a]->filter->candidates < candidates ? active[a]->filter->candidates : candidates;
    }
    return candidates;
}

template <typename Isa> void walkSignatures(uint8_t *base, SignatureFilter *filters, size_t count) {
    WalkState<Isa> states[maxSignaturesPerWalk];
    // The signatures not found yet, in no particular order.
    WalkState<Isa> *active[maxSignaturesPerWalk];
    size_t activeCount = 0;
    for (size_t n = 0; n < count; ++n) {
        begin(states[n], filters[n]);
        *filters[n].found = nullptr;
        active[activeCount++] = &states[n];
    }
    constexpr size_t roundWidth = blocksPerRound * Isa::width;
    constexpr size_t reviewWidth = roundsPerReview * roundWidth;
    // The rounds start at a cache line: the AVX-512 walk reads its probe bytes a whole aligned line
    // at a time, and elsewhere a fixed byte at a signature's first position is then read in one line.
    // Where the rounds test starts up to a line before the bytes they read (a shift), they begin a
    // line later, so that those starts lie in the region. The starts before the first round are
    // walked block by block; so is a region with no room for a round.
    const size_t toLine = (cacheLineSize - reinterpret_cast<uintptr_t>(base) % cacheLineSize) % cacheLineSize;
    const size_t firstRound = toLine + cacheLineSize;
    const bool roundsFit =
        activeCount > 0 && sharedCandidates(active, activeCount) >= firstRound + cacheLineSize + roundWidth;
    const size_t head = roundsFit ? firstRound : 0;
    // Where the rounds stop, counted from the first: a line before the first start that some signature
    // still sought cannot take, so that no line a round reads reaches past the region's end. The
    // starts from there on are walked block by block.
    const auto roundsEnd = [&]() -> size_t {
        const size_t candidates = activeCount == 0 || !roundsFit ? 0 : sharedCandidates(active, activeCount);
        return candidates > head + cacheLineSize ? candidates - head - cacheLineSize : 0;
    };
    // Stores a signature's match and drops it from the walk.
    const auto settle = [&](size_t a, uint8_t *match) {
        *active[a]->filter->found = match;
        active[a] = active[--activeCount];
    };
    for (size_t a = 0; a < activeCount;) {
        size_t blocksEnd = 0;
        if (uint8_t *match = walkBlocks(*active[a], base, blocksEnd, head)) {
            settle(a, match);
        } else {
            ++a;
        }
    }
    uint8_t *const rounds = base + head;
    // From here on, i counts from the first round.
    size_t i = 0;
    // Rounds run while every start in them is a candidate of every signature still sought; a found
    // signature drops out and may let the rounds go further.
    size_t end = roundsEnd();
    while (activeCount > 0 && i + roundWidth <= end) {
        // A round's number is i / roundWidth: the reviews come every reviewWidth bytes.
        const size_t nextReview = (i / reviewWidth + 1) * reviewWidth;
        const size_t stop = end < nextReview ? end : nextReview;
        i = quietRoundsOf<Isa, maxSignaturesPerWalk>(active, activeCount, rounds, i, stop);
        if (i + roundWidth <= stop) {
            for (size_t a = 0; a < activeCount;) {
                if (uint8_t *match = walkRound(*active[a], rounds + i - active[a]->shift)) {
                    settle(a, match);
                    end = roundsEnd();
                } else {
                    ++a;
                }
            }
            i += roundWidth;
        }
        if (i % reviewWidth == 0) {
            for (size_t a = 0; a < activeCount;) {
                const size_t shiftBefore = active[a]->shift;
                review(*active[a]);
                // A smaller shift leaves starts that neither the rounds so far nor the next ones test.
                if (uint8_t *match =
                        matchBetween(*active[a], rounds + i - shiftBefore, rounds + i - active[a]->shift)) {
                    settle(a, match);
                    end = roundsEnd();
                } else {
                    ++a;
                }
            }
        }
    }
    for (size_t a = 0; a < activeCount; ++a) {
        // Without rounds, nothing was shifted.
        const size_t from = roundsFit ? head + i - active[a]->shift : 0;
        *active[a]->filter->found = walkRest(*active[a], base, from);
    }
}

#undef WALK_INLINE

} // namespace
