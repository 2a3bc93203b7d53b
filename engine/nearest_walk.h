// The nearest-match walk behind nearestSse2, nearestAvx2 and nearestAvx512, written once over an
// instruction set's vector operations, as scanner_walk.h is for the exact walks. Included only by
// nearest_sse2.cpp, nearest_avx2.cpp and nearest_avx512.cpp, each compiled for its own instruction
// set; everything here has internal linkage.
//
// Every start gets one byte lane, which counts how many of the signature's fixed bytes are at their
// place: one compare and one add per fixed byte and block of starts, whatever the bytes are, so the
// walk reads the region once at an even pace. A block whose lanes all count fewer than
// fixedCount - maxDifferent costs one further compare and no other branch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scanner_kernels.h"

namespace {

constexpr size_t nearestBlocksPerRound = 4;

inline uint8_t leastEqual(const NearestFilter &filter) {
    return static_cast<uint8_t>(filter.maxDifferent >= filter.fixedCount ? 0 : filter.fixedCount - filter.maxDifferent);
}

// Reports the block's starts in bits whose counts still pass the bound, lowest first.
template <typename Isa>
__attribute__((noinline)) void reportLanes(NearestFilter &filter, uint8_t *block, typename Isa::Vector counts,
                                           uint64_t bits) {
    uint8_t equal[Isa::width];
    Isa::store(equal, counts);
    for (; bits != 0 && !filter.finished; bits &= bits - 1) {
        const unsigned lane = static_cast<unsigned>(__builtin_ctzll(bits));
        const size_t different = filter.fixedCount - equal[lane];
        if (different <= filter.maxDifferent) {
            filter.report(filter, block + lane, different);
        }
    }
}

template <typename Isa> void nearestWalk(uint8_t *base, NearestFilter &filter) {
    using Vector = typename Isa::Vector;
    Vector broadcasts[maxNearestFixedBytes];
    for (size_t j = 0; j < filter.fixedCount; ++j) {
        broadcasts[j] = Isa::broadcast(filter.values[j]);
    }
    constexpr size_t roundWidth = nearestBlocksPerRound * Isa::width;
    Vector least = Isa::broadcast(leastEqual(filter));
    size_t i = 0;
    // Rounds of four blocks keep four counts in flight, then single blocks.
    for (; i + roundWidth <= filter.candidates && !filter.finished; i += roundWidth) {
        Vector counts[nearestBlocksPerRound];
#pragma GCC unroll 4
        for (size_t b = 0; b < nearestBlocksPerRound; ++b) {
            counts[b] = Isa::zero();
        }
        for (size_t j = 0; j < filter.fixedCount; ++j) {
            const uint8_t *at = base + i + filter.offsets[j];
#pragma GCC unroll 4
            for (size_t b = 0; b < nearestBlocksPerRound; ++b) {
                counts[b] = Isa::countEqual(counts[b], at + b * Isa::width, broadcasts[j]);
            }
        }
        uint64_t passing[nearestBlocksPerRound];
        uint64_t any = 0;
#pragma GCC unroll 4
        for (size_t b = 0; b < nearestBlocksPerRound; ++b) {
            passing[b] = Isa::atLeast(counts[b], least);
            any |= passing[b];
        }
        if (any != 0) {
            for (size_t b = 0; b < nearestBlocksPerRound; ++b) {
                if (passing[b] != 0) {
                    reportLanes<Isa>(filter, base + i + b * Isa::width, counts[b], passing[b]);
                }
            }
            least = Isa::broadcast(leastEqual(filter));
        }
    }
    for (; i + Isa::width <= filter.candidates && !filter.finished; i += Isa::width) {
        Vector counts = Isa::zero();
        for (size_t j = 0; j < filter.fixedCount; ++j) {
            counts = Isa::countEqual(counts, base + i + filter.offsets[j], broadcasts[j]);
        }
        if (const uint64_t passing = Isa::atLeast(counts, least)) {
            reportLanes<Isa>(filter, base + i, counts, passing);
            least = Isa::broadcast(leastEqual(filter));
        }
    }
    // The last starts, fewer than a block, one at a time.
    for (; i < filter.candidates && !filter.finished; ++i) {
        size_t different = 0;
        for (size_t j = 0; j < filter.fixedCount && different <= filter.maxDifferent; ++j) {
            different += base[i + filter.offsets[j]] != filter.values[j] ? 1 : 0;
        }
        if (different <= filter.maxDifferent) {
            filter.report(filter, base + i, different);
        }
    }
}

} // namespace
