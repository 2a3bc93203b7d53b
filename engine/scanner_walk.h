// The walk behind walkSse2, walkAvx2 and walkAvx512, written once over an instruction set's vector
// operations. Included only by scanner_sse2.cpp, scanner_avx2.cpp and scanner_avx512.cpp, each
// compiled for its own instruction set and each supplying the Isa type that the templates take.
// Everything here has internal linkage, so no code built for one instruction set can be reached on
// a CPU that lacks it through a shared copy.
//
// A walk goes up the region in rounds of blocksPerRound blocks of Isa::width starts. For every
// signature, a round first compares the probe bytes, the first two (or four) of its ranked fixed
// bytes, at every start and branches once; on ordinary code nearly every round ends there. Where a
// start passes, the block's starts are compared on the signature's remaining fixed bytes, four at a
// time, until no start is left or all have been compared, so a surviving start is a match and is
// never confirmed byte by byte.
//
// The walk adapts to the region. Once a few rounds have passed the probe bytes without a match, it
// counts, on one block of every eighth round, how often each fixed byte occurs at its place. When
// too many rounds pass the probe bytes without a match, it re-ranks the fixed bytes by those counts,
// the least frequent first, so that other probe bytes are compared; and when even the two least
// frequent would let a round through often (memory full of the signature's own bytes), it compares
// four probe bytes before its branch. Once the counts say two are enough again, it goes back to two.
// On ordinary code none of this runs: rounds that pass the probe bytes are rare.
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

constexpr size_t paddedMaxCompared = (maxComparedBytes + 3) / 4 * 4;

#define WALK_INLINE inline __attribute__((always_inline))

template <typename Isa> struct WalkState {
    SignatureFilter *filter;
    // The compared bytes in the order the walk tries them, padded to a multiple of four with copies
    // of the last one: comparing a byte twice changes nothing.
    uint32_t offsets[paddedMaxCompared];
    uint8_t values[paddedMaxCompared];
    typename Isa::Vector broadcasts[paddedMaxCompared];
    size_t paddedCount;
    // 2 or 4: how many of the compared bytes a round tests before its branch.
    size_t probeCount;
    // Per compared byte, how many sampled starts had it at its place since the last review.
    uint32_t occurrences[maxComparedBytes];
    size_t samples;
    bool sampling;
    size_t falseAlarms;
};

template <typename Isa> void pad(WalkState<Isa> &state) {
    const size_t count = state.filter->comparedCount;
    state.paddedCount = (count + 3) / 4 * 4;
    for (size_t j = count; j < state.paddedCount; ++j) {
        state.offsets[j] = state.offsets[count - 1];
        state.values[j] = state.values[count - 1];
    }
    for (size_t j = 0; j < state.paddedCount; ++j) {
        state.broadcasts[j] = Isa::broadcast(state.values[j]);
    }
}

template <typename Isa> void forgetCounts(WalkState<Isa> &state) {
    for (size_t j = 0; j < maxComparedBytes; ++j) {
        state.occurrences[j] = 0;
    }
    state.samples = 0;
    // Four probe bytes are only kept while the counts say they are needed.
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

template <typename Isa> void review(WalkState<Isa> &state) {
    if ((state.falseAlarms > falseAlarmsBeforeReranking || state.probeCount > 2) &&
        state.samples >= samplesBeforeReranking) {
        rerank(state);
        // Of the sampledStarts starts counted, occurrences[j] had compared byte j at its place. With
        // the two rarest as probes, about roundWidth * p0 * p1 rounds in one pass them by chance
        // (p = occurrences / sampledStarts); above one in eight, four probes make the branch rare again.
        const uint64_t sampledStarts = state.samples * Isa::width;
        constexpr uint64_t roundWidth = blocksPerRound * Isa::width;
        const uint64_t chance = roundWidth * state.occurrences[0] * state.occurrences[1];
        state.probeCount = 8 * chance > sampledStarts * sampledStarts ? 4 : 2;
    }
    forgetCounts(state);
}

template <typename Isa> void sample(WalkState<Isa> &state, const uint8_t *block) {
    for (size_t j = 0; j < state.filter->comparedCount; ++j) {
        const uint64_t bits = Isa::bits(Isa::equal(block + state.offsets[j], state.broadcasts[j]));
        state.occurrences[j] += static_cast<uint32_t>(__builtin_popcountll(bits));
    }
}

// Of the block's starts in lanes, those at which the compared bytes from number `from` on match too.
template <typename Isa>
WALK_INLINE typename Isa::Lanes narrow(const WalkState<Isa> &state, const uint8_t *block, typename Isa::Lanes lanes,
                                       size_t from) {
    size_t j = from;
    for (; j % 4 != 0; ++j) {
        lanes = Isa::equalAnd(lanes, block + state.offsets[j], state.broadcasts[j]);
    }
    // One test per four bytes: the first four leave no start on nearly every input, and a test whose
    // outcome rarely changes costs little.
    while (j < state.paddedCount && !Isa::none(lanes)) {
        lanes = Isa::equalAnd(lanes, block + state.offsets[j], state.broadcasts[j]);
        lanes = Isa::equalAnd(lanes, block + state.offsets[j + 1], state.broadcasts[j + 1]);
        lanes = Isa::equalAnd(lanes, block + state.offsets[j + 2], state.broadcasts[j + 2]);
        lanes = Isa::equalAnd(lanes, block + state.offsets[j + 3], state.broadcasts[j + 3]);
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

template <typename Isa, size_t probeCount>
WALK_INLINE typename Isa::Lanes probeLanes(const WalkState<Isa> &state, const uint8_t *block) {
    typename Isa::Lanes lanes = Isa::equal(block + state.offsets[0], state.broadcasts[0]);
    for (size_t j = 1; j < probeCount; ++j) {
        lanes = Isa::equalAnd(lanes, block + state.offsets[j], state.broadcasts[j]);
    }
    return lanes;
}

// The lowest match in a round that some start passed the probe bytes in, or null. Kept out of
// line, so that the loop over rounds holds nothing but the probe compares.
template <typename Isa, size_t probeCount>
__attribute__((noinline)) uint8_t *confirmRound(WalkState<Isa> &state, uint8_t *round) {
    for (size_t b = 0; b < blocksPerRound; ++b) {
        uint8_t *block = round + b * Isa::width;
        const typename Isa::Lanes left = narrow(state, block, probeLanes<Isa, probeCount>(state, block), probeCount);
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

// The lowest match among the round's starts, or null. Every start of the round is a candidate.
template <typename Isa, size_t probeCount>
WALK_INLINE uint8_t *walkRound(WalkState<Isa> &state, uint8_t *round, size_t roundNumber) {
    typename Isa::Lanes any = probeLanes<Isa, probeCount>(state, round);
    for (size_t b = 1; b < blocksPerRound; ++b) {
        any = Isa::either(any, probeLanes<Isa, probeCount>(state, round + b * Isa::width));
    }
    // Sampled whether or not the probe bytes pass, so that the counts describe the region itself.
    if (state.sampling && roundNumber % roundsPerSample == 0) {
        sample(state, round);
        ++state.samples;
    }
    return Isa::none(any) ? nullptr : confirmRound<Isa, probeCount>(state, round);
}

// The lowest match at or above start `from`, block by block and then one start at a time.
template <typename Isa> uint8_t *walkRest(WalkState<Isa> &state, uint8_t *base, size_t from) {
    const SignatureFilter &filter = *state.filter;
    size_t i = from;
    for (; i + Isa::width <= filter.candidates; i += Isa::width) {
        uint8_t *block = base + i;
        const typename Isa::Lanes left =
            narrow(state, block, Isa::equal(block + state.offsets[0], state.broadcasts[0]), 1);
        if (!Isa::none(left)) {
            if (uint8_t *match = firstMatch(state, block, left)) {
                return match;
            }
        }
    }
    for (; i < filter.candidates; ++i) {
        if (base[i + state.offsets[0]] == state.values[0] && matchesAt(base + i, filter.pattern, filter.mask)) {
            return base + i;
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

// True when no signature passes its probe bytes anywhere in the round and none is counting fixed
// bytes: the round then needs nothing more. All signatures are tested before the one branch, which
// on ordinary code almost always goes the same way.
template <typename Isa> WALK_INLINE bool quietRound(WalkState<Isa> *const *active, size_t activeCount, uint8_t *round) {
    typename Isa::Lanes any = Isa::nothing();
    for (size_t a = 0; a < activeCount; ++a) {
        const WalkState<Isa> &state = *active[a];
        if (state.probeCount != 2 || state.sampling) {
            return false;
        }
        for (size_t b = 0; b < blocksPerRound; ++b) {
            any = Isa::either(any, probeLanes<Isa, 2>(state, round + b * Isa::width));
        }
    }
    return Isa::none(any);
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
    size_t i = 0;
    size_t roundNumber = 0;
    // Rounds run while every start in them is a candidate of every signature still sought; a found
    // signature drops out and may let the rounds go further.
    size_t end = activeCount == 0 ? 0 : sharedCandidates(active, activeCount);
    while (activeCount > 0 && i + roundWidth <= end) {
        if (quietRound(active, activeCount, base + i)) {
            i += roundWidth;
            if (++roundNumber % roundsPerReview == 0) {
                for (size_t a = 0; a < activeCount; ++a) {
                    review(*active[a]);
                }
            }
            continue;
        }
        for (size_t a = 0; a < activeCount;) {
            WalkState<Isa> &state = *active[a];
            uint8_t *match = state.probeCount == 2 ? walkRound<Isa, 2>(state, base + i, roundNumber)
                                                   : walkRound<Isa, 4>(state, base + i, roundNumber);
            if (match != nullptr) {
                *active[a]->filter->found = match;
                active[a] = active[--activeCount];
                end = activeCount == 0 ? 0 : sharedCandidates(active, activeCount);
            } else {
                ++a;
            }
        }
        i += roundWidth;
        if (++roundNumber % roundsPerReview == 0) {
            for (size_t a = 0; a < activeCount; ++a) {
                review(*active[a]);
            }
        }
    }
    for (size_t a = 0; a < activeCount; ++a) {
        *active[a]->filter->found = walkRest(*active[a], base, i);
    }
}

#undef WALK_INLINE

} // namespace
