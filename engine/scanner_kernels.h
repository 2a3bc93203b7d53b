// The scanner's inner walks, one per instruction set, and what they are given. findPattern and
// findPatterns pick the widest walk this machine supports; the tests and the benchmark name one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scanner.h"

enum class ScanPath { sse2, avx2, avx512 };

// True when the CPU has the path's instructions and the operating system saves their registers.
// SSE2 is part of x86-64 and always there.
bool cpuSupports(ScanPath path);

// The widest path cpuSupports; what findPattern and findPatterns use.
ScanPath fastestScanPath();

// "sse2", "avx2" or "avx512".
const char *scanPathName(ScanPath path);

// findPattern and findPatterns on the given path, which must be one cpuSupports.
uint8_t *findPatternOn(ScanPath path, uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask,
                       int32_t offset);
void findPatternsOn(ScanPath path, uint8_t *base, uint32_t size, const PatternView *signatures, size_t count,
                    uint8_t **found);

// How many of a signature's fixed bytes a walk compares in vectors. A signature with more is
// compared on its rarest ones, and what passes is confirmed with matchesAt.
constexpr size_t maxComparedBytes = 24;

// How many signatures one walk takes.
constexpr size_t maxSignaturesPerWalk = 8;

// Fills offsets with the positions of the mask's fixed bytes, the rarest in x86-64 code first and
// at most maxComparedBytes of them; the walks first try them in this order. Returns how many fixed
// bytes the mask has, which may exceed what offsets holds.
size_t rankFixedBytes(const uint8_t *pattern, const char *mask, uint32_t (&offsets)[maxComparedBytes]);

// One signature as a walk takes it: where its fixed bytes are, rarest in x86-64 code first, or for
// signatures walked together a pair they can share first.
struct SignatureFilter {
    const uint8_t *pattern;
    const char *mask;
    // Starts 0 to candidates - 1 may begin a match: the region's size minus the mask's length.
    size_t candidates;
    // At least 1: a signature without fixed bytes is answered without a walk.
    size_t comparedCount;
    uint32_t offsets[maxComparedBytes];
    uint8_t values[maxComparedBytes];
    // The mask has more fixed bytes than offsets holds.
    bool confirmWithMatchesAt;
    // Where the walk stores base + the lowest matching start, or null.
    uint8_t **found;
};

// Walks the region once for count (at most maxSignaturesPerWalk) signatures, storing each one's
// result through its found. Reads nothing at or past base + candidates - 1 + strlen(mask) for any
// signature, and no pattern byte at a wildcard.
using SignatureWalk = void (*)(uint8_t *base, SignatureFilter *filters, size_t count);

// One walk per path.
void walkSse2(uint8_t *base, SignatureFilter *filters, size_t count);
void walkAvx2(uint8_t *base, SignatureFilter *filters, size_t count);
void walkAvx512(uint8_t *base, SignatureFilter *filters, size_t count);

// The most fixed bytes the nearest-match walks count in vectors (one byte lane per start holds the
// count); a signature with more is counted one start at a time.
constexpr size_t maxNearestFixedBytes = 255;

// A signature as the nearest-match walks take it.
struct NearestFilter {
    // Starts 0 to candidates - 1 are tried: at each the whole signature lies in the region.
    size_t candidates;
    // 1 to maxNearestFixedBytes.
    size_t fixedCount;
    const uint32_t *offsets;
    const uint8_t *values;
    // Starts with more fixed bytes different are not reported. The search may lower it at a report.
    size_t maxDifferent;
    // Set by report when no later start can be kept; the walk then returns.
    bool finished;
    // Called for each start that passes; it may lower maxDifferent or set finished. A plain function,
    // so that no code compiled for one instruction set is shared with the rest of the program.
    void (*report)(NearestFilter &filter, uint8_t *start, size_t different);
    // The search that report keeps the starts in.
    void *context;
};

// Reports every start, lowest first, at which at most filter.maxDifferent of the fixed bytes differ,
// re-reading the bound and `finished` after each report. Reads nothing at or past
// base + candidates - 1 + the signature's length.
using NearestWalk = void (*)(uint8_t *base, NearestFilter &filter);

void nearestSse2(uint8_t *base, NearestFilter &filter);
void nearestAvx2(uint8_t *base, NearestFilter &filter);
void nearestAvx512(uint8_t *base, NearestFilter &filter);
