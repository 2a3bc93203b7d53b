// The walk behind walkSse2, walkAvx2 and walkAvx512, written once over the few vector operations
// that differ per instruction set. Included only by scanner_sse2.cpp, scanner_avx2.cpp and
// scanner_avx512.cpp, each compiled for its own instruction set and each supplying the Isa type the
// templates take. Everything here has internal linkage, so no code built for one instruction set can
// be reached on a CPU that lacks it through a shared copy.
//
// A walk goes up the region in rounds of blocksPerRound blocks of Isa::width starts. For every
// signature still sought, a round compares its probe bytes (the first two, four or all of its ranked
// fixed bytes) at every start, and all signatures share one branch: on ordinary code nearly every
// round ends there. Where a start passes, the round's starts are compared on the remaining fixed
// bytes, so a start that survives is a match.
//
// A round tests its starts `shift` bytes before the bytes it reads, the lowest probe offset within a
// line, so that the first probe byte lies in the round's own aligned lines (on AVX-512 it needs no
// permute) and the others at their distance from it. The rounds begin a line into the region, so
// that the starts they test lie in it.
//
// The walk adapts to the region. Once a few rounds have passed the probe bytes without a match, it
// counts, on one block every few rounds, how often each fixed byte occurs at its place and how often
// the block passes the first two and the first four. When too many rounds pass without a match, it
// re-ranks the fixed bytes by those counts, the least frequent first, and takes as probes the fewest
// of two, four or all fixed bytes that no counted block passed. With all of them a round that passes
// holds a match, so however the region is made no branch goes the unexpected way more than once per
// match. Once the counts say two are enough again, it goes back to two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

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
// over two reviews if need be.
constexpr size_t roundsPerSampleWithMoreProbes = 32;
constexpr size_t samplesBeforeFewerProbes = 8;
constexpr size_t cacheLineSize = 64;
constexpr size_t pageSize = 4096;

// What a path's rounds ask for ahead of them (Isa::readAhead). A prefetch never faults, so any may
// reach past the region's end.
struct RoundPrefetch {
    // The rounds on two probe bytes ask, at the first round in a page, for the first line of the page
    // this many pages on (0: none). The hardware's prefetchers follow the rounds within a page but
    // wait at its end until the loads reach the next one.
    size_t pagesAhead;
    // One line in every lightLinesApart of a round's lines for the rounds on two probe bytes, one in
    // every heavyLinesApart for the heavier rounds that compare more (0: none), lineDistance bytes
    // ahead, with prefetchnta.
    size_t lightLinesApart;
    size_t heavyLinesApart;
    size_t lineDistance;
};

template <typename Isa> struct WalkState {
    SignatureFilter *filter;
    // The compared bytes in the order the walk tries them.
    uint32_t offsets[maxComparedBytes];
    uint8_t values[maxComparedBytes];
    typename Isa::Vector broadcasts[maxComparedBytes];
    // 2, 4 or comparedCount (never more): how many a round compares before its branch.
    size_t probeCount;
    // The probe bytes as the rounds read them, at their offsets past the shift, the lowest first.
    typename Isa::Probe probes[maxComparedBytes];
    size_t shift;
    // Per compared byte, how many counted starts had it at its place since the last review; how many
    // counted blocks had a start with the first two, and with the first four, at their places.
    uint32_t occurrences[maxComparedBytes];
    uint32_t passingTwo;
    uint32_t passingFour;
    size_t samples;
    bool sampling;
    size_t falseAlarms;
};

template <typename Isa> size_t probeCountFor(const WalkState<Isa> &state, size_t wanted) {
    return wanted < state.filter->comparedCount ? wanted : state.filter->comparedCount;
}

template <typename Isa> void placeProbes(WalkState<Isa> &state) {
    size_t lowest = 0;
    for (size_t j = 1; j < state.probeCount; ++j) {
        lowest = state.offsets[j] < state.offsets[lowest] ? j : lowest;
    }
    state.shift = state.offsets[lowest] % cacheLineSize;
    for (size_t j = 0; j < state.probeCount; ++j) {
        // The lowest goes first, in place of the first, which takes its place.
        const size_t from = j == 0 ? lowest : j == lowest ? 0 : j;
        state.probes[j] = Isa::probe(state.offsets[from] - static_cast<uint32_t>(state.shift), state.values[from]);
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
        state.broadcasts[j] = Isa::broadcast(filter.values[j]);
    }
    state.probeCount = probeCountFor(state, 2);
    placeProbes(state);
    forgetCounts(state);
}

// Orders the compared bytes by how often they occurred, fewest first; ties keep their order.
template <typename Isa> void rerank(WalkState<Isa> &state) {
    for (size_t j = 1; j < state.filter->comparedCount; ++j) {
        for (size_t k = j; k > 0 && state.occurrences[k] < state.occurrences[k - 1]; --k) {
            std::swap(state.offsets[k], state.offsets[k - 1]);
            std::swap(state.values[k], state.values[k - 1]);
            std::swap(state.occurrences[k], state.occurrences[k - 1]);
        }
    }
    for (size_t j = 0; j < state.filter->comparedCount; ++j) {
        state.broadcasts[j] = Isa::broadcast(state.values[j]);
    }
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
        // One counted block in 8 passing suggests that about one round in two to four would: false
        // alarms cost far more than comparing more probe bytes.
        const bool twoAreEnough = state.passingTwo == 0;
        const bool fourAreEnough = state.passingFour == 0;
        rerank(state);
        state.probeCount = probeCountFor(state, twoAreEnough ? 2 : fourAreEnough ? 4 : maxComparedBytes);
        placeProbes(state);
    }
    forgetCounts(state);
}

// The starts of the block at which the compared bytes from number `from` up to `to` are at their
// places too, of those in lanes.
template <typename Isa>
typename Isa::Lanes narrow(const WalkState<Isa> &state, const uint8_t *block, typename Isa::Lanes lanes, size_t from,
                           size_t to) {
    for (size_t j = from; j < to && !Isa::none(lanes); ++j) {
        lanes = Isa::equalAnd(lanes, block + state.offsets[j], state.broadcasts[j]);
    }
    return lanes;
}

template <typename Isa> typename Isa::Lanes firstLanes(const WalkState<Isa> &state, const uint8_t *block) {
    return Isa::equal(block + state.offsets[0], state.broadcasts[0]);
}

// Counts the compared bytes at the block's starts.
template <typename Isa> void sample(WalkState<Isa> &state, const uint8_t *block) {
    const size_t count = state.filter->comparedCount;
    typename Isa::Lanes passing = Isa::all();
    for (size_t j = 0; j < count; ++j) {
        const typename Isa::Lanes lanes = Isa::equal(block + state.offsets[j], state.broadcasts[j]);
        state.occurrences[j] += static_cast<uint32_t>(__builtin_popcountll(Isa::bits(lanes)));
        passing = Isa::both(passing, lanes);
        if (j == 1 || (j < 4 && j + 1 == count)) {
            state.passingTwo += Isa::none(passing) ? 0 : 1;
        }
        if (j == 3 || (j < 4 && j + 1 == count)) {
            state.passingFour += Isa::none(passing) ? 0 : 1;
        }
    }
    ++state.samples;
}

// The lowest start in lanes that matches, or null; lanes hold the starts that passed every compared byte.
template <typename Isa> uint8_t *firstMatch(const WalkState<Isa> &state, uint8_t *block, typename Isa::Lanes lanes) {
    for (uint64_t bits = Isa::bits(lanes); bits != 0; bits &= bits - 1) {
        uint8_t *start = block + __builtin_ctzll(bits);
        if (!state.filter->confirmWithMatchesAt || matchesAt(start, state.filter->pattern, state.filter->mask)) {
            return start;
        }
    }
    return nullptr;
}

// The lowest match of one signature in a round whose starts are all its candidates, or null.
// Kept out of line, so that the loop over rounds holds nothing but the probe compares.
template <typename Isa> __attribute__((noinline)) uint8_t *walkRound(WalkState<Isa> &state, uint8_t *round) {
    const size_t count = state.filter->comparedCount;
    for (size_t b = 0; b < blocksPerRound; ++b) {
        uint8_t *block = round + b * Isa::width;
        const typename Isa::Lanes left = narrow(state, block, firstLanes(state, block), 1, count);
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

template <typename Isa>
__attribute__((noinline)) void sampleRound(WalkState<Isa> *const *active, size_t count, const uint8_t *round) {
    for (size_t a = 0; a < count; ++a) {
        if (active[a]->sampling) {
            sample(*active[a], round);
        }
    }
}

// Asks for the first line of the page pagesAhead on at a round that starts a page, and for one of
// every linesApart of the round's lines Isa::readAhead.lineDistance ahead (0: neither). Template
// arguments, because GCC 12 at -O2 dropped every prefetch of a loop whose counts were runtime values.
template <typename Isa, size_t pagesAhead, size_t linesApart> void prefetchAhead(const uint8_t *round) {
    if constexpr (pagesAhead > 0) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(round);
        if (address % pageSize < blocksPerRound * Isa::width) {
            __builtin_prefetch(reinterpret_cast<const uint8_t *>(address - address % pageSize + pagesAhead * pageSize),
                               0, 3);
        }
    }
    if constexpr (linesApart > 0) {
        for (size_t line = 0; line < blocksPerRound * Isa::width; line += linesApart * cacheLineSize) {
            __builtin_prefetch(round + Isa::readAhead.lineDistance + line, 0, 0);
        }
    }
}

// What the rounds on two probe bytes ask for, and the heavier ones.
template <typename Isa> void prefetchLight(const uint8_t *round) {
    prefetchAhead<Isa, Isa::readAhead.pagesAhead, Isa::readAhead.lightLinesApart>(round);
}
template <typename Isa> void prefetchHeavy(const uint8_t *round) {
    prefetchAhead<Isa, 0, Isa::readAhead.heavyLinesApart>(round);
}

template <typename Isa> size_t sampleMask(WalkState<Isa> *const *active, size_t count) {
    const bool heavy = count == 1 && active[0]->probeCount > 2;
    return (heavy ? roundsPerSampleWithMoreProbes : roundsPerSample) * blocksPerRound * Isa::width - 1;
}

// Whether the first probe byte lies at the shift and the others less than a line past it.
template <typename Isa> bool nearProbes(const WalkState<Isa> &state) {
    bool near = state.probes[0].offset == 0;
    for (size_t j = 1; j < state.probeCount; ++j) {
        near = near && state.probes[j].offset < cacheLineSize;
    }
    return near;
}

// Whether every signature compares two probe bytes, the second less than a line past the first:
// what ordinary code runs, in twoProbeRounds.
template <typename Isa> bool twoNearProbes(WalkState<Isa> *const *active, size_t count) {
    bool two = true;
    for (size_t s = 0; s < count; ++s) {
        two = two && active[s]->probeCount == 2 && nearProbes(*active[s]);
    }
    return two;
}

template <typename Isa> typename Isa::Vector lowestOfBlocks(const typename Isa::Vector (&difference)[blocksPerRound]) {
    static_assert(blocksPerRound == 4, "the pairs below are written for four blocks");
    return Isa::lowest(Isa::lowest(difference[0], difference[1]), Isa::lowest(difference[2], difference[3]));
}

// The first round from i on, below stop, in which some signature passes its two probe bytes; stop
// when there is none: what ordinary code runs. Each round's few instructions are what keeps it at the
// memory's speed, so the first probe byte is read in place and the loop holds nothing else. With
// sharedSecond, every signature's second probe lies as far past its first, as findPatterns arranges
// where it can, and its bytes are put in place once per block for all of them.
template <typename Isa, bool sharedSecond>
__attribute__((noinline)) size_t twoProbeRounds(WalkState<Isa> *const *active, size_t count, uint8_t *base, size_t i,
                                                size_t stop) {
    using Vector = typename Isa::Vector;
    constexpr size_t roundWidth = blocksPerRound * Isa::width;
    bool sampling = false;
    // The signatures' probe bytes side by side.
    typename Isa::Probe firsts[maxSignaturesPerWalk];
    typename Isa::Probe nexts[maxSignaturesPerWalk];
    for (size_t s = 0; s < count; ++s) {
        sampling = sampling || active[s]->sampling;
        firsts[s] = active[s]->probes[0];
        nexts[s] = active[s]->probes[1];
    }
    const size_t sampleAt = sampleMask(active, count);
    for (; i + roundWidth <= stop; i += roundWidth) {
        const uint8_t *round = base + i;
        prefetchLight<Isa>(round);
        if (sampling && (i & sampleAt) == 0) {
            sampleRound(active, count, round);
        }
        const typename Isa::Lines lines = Isa::lines(round);
        Vector second[blocksPerRound];
        for (size_t b = 0; sharedSecond && b < blocksPerRound; ++b) {
            second[b] = Isa::nearBytes(lines, b, nexts[0]);
        }
        // Per start, a byte that is zero only where every probe byte is at its place; the lowest over
        // all blocks and signatures is zero somewhere only when some start passes.
        const auto lowestOf = [&](size_t s) {
            Vector difference[blocksPerRound];
            for (size_t b = 0; b < blocksPerRound; ++b) {
                difference[b] =
                    Isa::addDifference(Isa::differenceOf(Isa::lineBytes(lines, b), firsts[s]),
                                       sharedSecond ? second[b] : Isa::nearBytes(lines, b, nexts[s]), nexts[s]);
            }
            return lowestOfBlocks<Isa>(difference);
        };
        Vector lowest = lowestOf(0);
        for (size_t s = 1; s < count; ++s) {
            lowest = Isa::lowest(lowest, lowestOf(s));
        }
        if (!Isa::none(Isa::zeros(lowest))) {
            return i;
        }
    }
    return i;
}

// The same for any probe bytes: more than two, or farther apart.
template <typename Isa>
__attribute__((noinline)) size_t anyProbeRounds(WalkState<Isa> *const *active, size_t count, uint8_t *base, size_t i,
                                                size_t stop) {
    using Vector = typename Isa::Vector;
    constexpr size_t roundWidth = blocksPerRound * Isa::width;
    bool heavy = false;
    bool adapting = false;
    for (size_t s = 0; s < count; ++s) {
        heavy = heavy || active[s]->probeCount > 2;
        adapting = adapting || active[s]->sampling || active[s]->probeCount > 2;
    }
    const size_t sampleAt = sampleMask(active, count);
    for (; i + roundWidth <= stop; i += roundWidth) {
        const uint8_t *round = base + i;
        if (heavy) {
            prefetchHeavy<Isa>(round);
        } else {
            prefetchLight<Isa>(round);
        }
        if (adapting && (i & sampleAt) == 0) {
            sampleRound(active, count, round);
        }
        const typename Isa::Lines lines = Isa::lines(round);
        Vector lowest = Isa::broadcast(0xFF);
        for (size_t s = 0; s < count; ++s) {
            const WalkState<Isa> &state = *active[s];
            Vector difference[blocksPerRound];
            for (size_t b = 0; b < blocksPerRound; ++b) {
                difference[b] = Isa::differenceOf(Isa::bytes(lines, b, state.probes[0]), state.probes[0]);
            }
            for (size_t j = 1; j < state.probeCount; ++j) {
                const typename Isa::Probe &probe = state.probes[j];
                for (size_t b = 0; b < blocksPerRound; ++b) {
                    difference[b] = Isa::addDifference(difference[b], Isa::bytes(lines, b, probe), probe);
                }
            }
            lowest = Isa::lowest(lowest, lowestOfBlocks<Isa>(difference));
        }
        if (!Isa::none(Isa::zeros(lowest))) {
            return i;
        }
    }
    return i;
}

// anyProbeRounds for a lone signature that compares more than two probe bytes, all less than a line
// past the shift, its first `probes` (the last repeated when it has fewer, which changes nothing). Compiled for a few
// probe counts, so that every probe's value and place stay in registers: on sse2, whose rounds their own instructions
// limit, a loop over the probes instead took up to 1.6 times as long over near misses.
template <typename Isa, size_t probes>
__attribute__((noinline)) size_t loneProbeRounds(WalkState<Isa> &state, uint8_t *base, size_t i, size_t stop) {
    using Vector = typename Isa::Vector;
    constexpr size_t roundWidth = blocksPerRound * Isa::width;
    typename Isa::Probe probe[probes];
    for (size_t j = 0; j < probes; ++j) {
        probe[j] = state.probes[j < state.probeCount ? j : state.probeCount - 1];
    }
    constexpr size_t sampleWidth = roundsPerSampleWithMoreProbes * roundWidth;
    while (i + roundWidth <= stop) {
        // Counted here, outside the loop over the rounds up to the next count, which then holds
        // nothing but the probe compares.
        if (state.sampling && i % sampleWidth == 0) {
            sample(state, base + i);
        }
        const size_t nextSample = (i / sampleWidth + 1) * sampleWidth;
        const size_t until = stop < nextSample ? stop : nextSample;
        for (; i + roundWidth <= until; i += roundWidth) {
            const uint8_t *round = base + i;
            prefetchHeavy<Isa>(round);
            const typename Isa::Lines lines = Isa::lines(round);
            Vector difference[blocksPerRound];
            for (size_t b = 0; b < blocksPerRound; ++b) {
                difference[b] = Isa::differenceOf(Isa::lineBytes(lines, b), probe[0]);
            }
#pragma GCC unroll 24
            for (size_t j = 1; j < probes; ++j) {
                for (size_t b = 0; b < blocksPerRound; ++b) {
                    difference[b] = Isa::addDifference(difference[b], Isa::nearBytes(lines, b, probe[j]), probe[j]);
                }
            }
            const Vector lowest = lowestOfBlocks<Isa>(difference);
            if (!Isa::none(Isa::zeros(lowest))) {
                return i;
            }
        }
    }
    return i;
}

// Four probes, the review's step after two, or every fixed byte of a signature of up to ten, as the
// engine's three are (9 and 10); more take anyProbeRounds.
constexpr size_t loneProbeCounts[] = {4, 10};

template <typename Isa> size_t loneProbeRoundsOf(WalkState<Isa> &state, uint8_t *base, size_t i, size_t stop) {
    return state.probeCount <= loneProbeCounts[0] ? loneProbeRounds<Isa, loneProbeCounts[0]>(state, base, i, stop)
                                                  : loneProbeRounds<Isa, loneProbeCounts[1]>(state, base, i, stop);
}

template <typename Isa>
size_t quietRounds(WalkState<Isa> *const *active, size_t count, uint8_t *base, size_t i, size_t stop) {
    if (count == 1 && active[0]->probeCount > 2 && active[0]->probeCount <= loneProbeCounts[1] &&
        nearProbes(*active[0])) {
        return loneProbeRoundsOf(*active[0], base, i, stop);
    }
    if (!twoNearProbes(active, count)) {
        return anyProbeRounds(active, count, base, i, stop);
    }
    bool sharedSecond = count > 1;
    for (size_t s = 1; s < count; ++s) {
        sharedSecond = sharedSecond && active[s]->probes[1].offset == active[0]->probes[1].offset;
    }
    return sharedSecond ? twoProbeRounds<Isa, true>(active, count, base, i, stop)
                        : twoProbeRounds<Isa, false>(active, count, base, i, stop);
}

// The lowest match among the blocks of starts from i on, up to the first block that reaches
// `until` or the last one before candidates, or null; i is left where the blocks stopped.
template <typename Isa> uint8_t *walkBlocks(WalkState<Isa> &state, uint8_t *base, size_t &i, size_t until) {
    const size_t count = state.filter->comparedCount;
    for (; i < until && i + Isa::width <= state.filter->candidates; i += Isa::width) {
        uint8_t *block = base + i;
        const typename Isa::Lanes left = narrow(state, block, firstLanes(state, block), 1, count);
        if (!Isa::none(left)) {
            if (uint8_t *match = firstMatch(state, block, left)) {
                return match;
            }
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

// The lowest match at or above start `from`, block by block and then one start at a time.
template <typename Isa> uint8_t *walkRest(WalkState<Isa> &state, uint8_t *base, size_t from) {
    const SignatureFilter &filter = *state.filter;
    size_t i = from;
    if (uint8_t *match = walkBlocks(state, base, i, filter.candidates)) {
        return match;
    }
    return matchBetween(state, base + i, base + filter.candidates);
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
    // The rounds start a line after the region's first line boundary, so that the starts a shift
    // before them lie in the region; the starts before are walked block by block, and so is a region
    // with no room for a round.
    const size_t toLine = (cacheLineSize - reinterpret_cast<uintptr_t>(base) % cacheLineSize) % cacheLineSize;
    const size_t firstRound = toLine + cacheLineSize;
    const bool roundsFit =
        activeCount > 0 && sharedCandidates(active, activeCount) >= firstRound + cacheLineSize + roundWidth;
    const size_t head = roundsFit ? firstRound : 0;
    // Where the rounds stop, counted from the first: a line before the first start that some signature
    // still sought cannot take, so that no aligned line a round reads reaches past the region's end.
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
    size_t end = roundsEnd();
    while (activeCount > 0 && i + roundWidth <= end) {
        const size_t nextReview = (i / reviewWidth + 1) * reviewWidth;
        const size_t stop = end < nextReview ? end : nextReview;
        i = quietRounds(active, activeCount, rounds, i, stop);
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

} // namespace
