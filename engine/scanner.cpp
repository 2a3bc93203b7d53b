#include "scanner.h"

#include <cpuid.h>
#include <cstring>

#include "scanner_kernels.h"

namespace {

// How often each byte value occurs in x86-64 machine code, in parts per million, counted over the
// .text sections of the 64-bit PE DLLs that Wine ships. Comparing the rarest fixed bytes of a
// signature first leaves the fewest candidates to confirm; 0x48 (REX.W), which starts all three
// engine signatures, is one of the commonest.
constexpr uint32_t codeByteFrequency[256] = {
    147979, 19838, 8054, 7925,  7574,  11786, 3867,  2579, 9058,  2025,  1445, 1375,  1921,  7010,  1139, 35045,
    7531,   2857,  756,  1062,  1464,  6734,  748,   670,  2505,  604,   520,  521,   804,   866,   455,  10141,
    6822,   560,   679,  442,   31007, 2397,  435,   420,  5579,  1281,  631,  524,   847,   926,   2242, 602,
    5411,   6053,  458,  684,   704,   845,   454,   466,  4219,  2553,  500,  778,   1070,  1086,  460,  501,
    6425,   12878, 1179, 3029,  17765, 4755,  1611,  1018, 65242, 5241,  791,  1237,  21207, 2247,  829,  650,
    3810,   1648,  623,  3132,  4533,  1993,  2712,  2245, 2587,  1635,  659,  3557,  2928,  2231,  3352, 2454,
    2163,   421,   454,  1074,  938,   1287,  10794, 405,  1563,  559,   396,  485,   1595,  420,   926,  899,
    1510,   511,   872,  747,   5977,  4420,  801,   637,  1436,  576,   461,  626,   1681,  505,   848,  675,
    4649,   2492,  710,  15068, 12275, 9874,  836,   773,  2122,  41426, 415,  20383, 1877,  21080, 600,  466,
    19878,  501,   399,  548,   2206,  548,   449,   391,  1003,  403,   360,  339,   841,   383,   356,  386,
    998,    375,   342,  377,   713,   545,   611,   330,  1234,  411,   445,  425,   710,   387,   355,  564,
    1016,   433,   372,  389,   798,   382,   2904,  2294, 3349,  3770,  2600, 648,   1171,  520,   691,  661,
    9082,   3969,  2743, 7309,  4956,  1204,  2529,  4985, 1796,  3093,  1009, 1520,  1232,  740,   1045, 770,
    2313,   1357,  3059, 1257,  598,   972,   1360,  917,  2073,  2395,  1352, 1284,  509,   508,   527,  525,
    2305,   1064,  1179, 586,   769,   584,   544,   574,  11301, 6873,  1402, 3182,  3786,  1138,  631,  1162,
    1990,   2010,  2519, 4935,  634,   638,   4801,  1169, 2910,  1968,  2024, 1215,  1538,  1989,  3912, 43471,
};

uint8_t *withOffset(uint8_t *match, int32_t offset) {
    // Integer arithmetic: the result may lie outside the region, where pointer arithmetic is undefined.
    return reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(match) +
                                       static_cast<uintptr_t>(static_cast<intptr_t>(offset)));
}

// XCR0: which register states the operating system saves on a context switch.
uint64_t savedRegisterStates() {
    uint32_t low = 0;
    uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return static_cast<uint64_t>(high) << 32 | low;
}

bool detect(ScanPath path) {
    if (path == ScanPath::sse2) {
        return true;
    }
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // XGETBV may only run when the operating system has turned it on (OSXSAVE).
    // The AVX2 and AVX-512 walks are also built to use POPCNT.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0 ||
        (ecx & bit_POPCNT) == 0 || __get_cpuid_max(0, nullptr) < 7) {
        return false;
    }
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const uint64_t states = savedRegisterStates();
    const uint64_t xmmAndYmm = 0x6;
    // Opmask registers, the upper halves of ZMM0-15, and ZMM16-31.
    const uint64_t avx512 = 0xE0;
    if ((states & xmmAndYmm) != xmmAndYmm || (ebx & bit_AVX2) == 0) {
        return false;
    }
    // The AVX-512 walk puts its probe bytes in place with VBMI's byte permutes.
    return path == ScanPath::avx2 || ((states & avx512) == avx512 && (ebx & bit_AVX512F) != 0 &&
                                      (ebx & bit_AVX512BW) != 0 && (ecx & bit_AVX512VBMI) != 0);
}

SignatureWalk walkOn(ScanPath path) {
    switch (path) {
    case ScanPath::avx512:
        return walkAvx512;
    case ScanPath::avx2:
        return walkAvx2;
    case ScanPath::sse2:
        break;
    }
    return walkSse2;
}

// Fills filter for a search of the region; false when the signature needs no walk, with *found
// already set to its answer.
bool prepare(uint32_t size, uint8_t *base, const PatternView &signature, uint8_t **found, SignatureFilter &filter) {
    const size_t maskLength = std::strlen(signature.mask);
    if (size <= maskLength) {
        *found = nullptr;
        return false;
    }
    const size_t fixed = rankFixedBytes(signature.pattern, signature.mask, filter.offsets);
    if (fixed == 0) {
        *found = base;
        return false;
    }
    filter.pattern = signature.pattern;
    filter.mask = signature.mask;
    filter.candidates = size - maskLength;
    filter.comparedCount = fixed < maxComparedBytes ? fixed : maxComparedBytes;
    for (size_t j = 0; j < filter.comparedCount; ++j) {
        filter.values[j] = signature.pattern[filter.offsets[j]];
    }
    filter.confirmWithMatchesAt = fixed > maxComparedBytes;
    filter.found = found;
    return true;
}

// How often two bytes occur at their places at once in x86-64 code, taking them as independent.
uint64_t pairFrequency(uint8_t first, uint8_t second) {
    return static_cast<uint64_t>(codeByteFrequency[first]) * codeByteFrequency[second];
}

// Signatures walked together whose first two ranked fixed bytes lie the same distance apart, all
// within a cache line of the start, share the bytes of their second probe byte: on AVX-512 one
// permute per block for all of them instead of one each. So the walk ranks first, for every
// signature, its rarest pair of compared bytes at the one distance that suits them all best, when
// those pairs together occur at most twice as often in x86-64 code as each signature's own two
// rarest: rounds that pass them stay rare on ordinary code. The answers do not depend on the ranking.
void shareOneSpacing(SignatureFilter *filters, size_t count) {
    constexpr size_t distances = 64;
    constexpr uint64_t none = ~uint64_t{0};
    uint64_t own = 0;
    uint64_t total[distances] = {};
    // Per signature and distance, the rarest pair's ranks, and how often it occurs.
    size_t pairs[maxSignaturesPerWalk][distances][2];
    for (size_t n = 0; n < count; ++n) {
        const SignatureFilter &filter = filters[n];
        if (filter.comparedCount < 2) {
            return;
        }
        own += pairFrequency(filter.values[0], filter.values[1]);
        uint64_t rarest[distances];
        for (size_t d = 0; d < distances; ++d) {
            rarest[d] = none;
        }
        for (size_t j = 0; j < filter.comparedCount; ++j) {
            if (filter.offsets[j] >= distances) {
                return;
            }
            for (size_t k = j + 1; k < filter.comparedCount; ++k) {
                const uint32_t a = filter.offsets[j];
                const uint32_t b = filter.offsets[k];
                const size_t d = a < b ? b - a : a - b;
                const uint64_t frequency = pairFrequency(filter.values[j], filter.values[k]);
                if (d < distances && frequency < rarest[d]) {
                    rarest[d] = frequency;
                    pairs[n][d][0] = j;
                    pairs[n][d][1] = k;
                }
            }
        }
        for (size_t d = 0; d < distances; ++d) {
            total[d] = rarest[d] == none || total[d] == none ? none : total[d] + rarest[d];
        }
    }
    size_t best = 0;
    for (size_t d = 1; d < distances; ++d) {
        best = total[d] < total[best] ? d : best;
    }
    if (total[best] == none || total[best] > 2 * own) {
        return;
    }
    for (size_t n = 0; n < count; ++n) {
        SignatureFilter &filter = filters[n];
        // The pair moves to the front in its own order; the other compared bytes keep theirs.
        const size_t j = pairs[n][best][0];
        const size_t k = pairs[n][best][1];
        uint32_t offsets[maxComparedBytes];
        uint8_t values[maxComparedBytes];
        offsets[0] = filter.offsets[j];
        values[0] = filter.values[j];
        offsets[1] = filter.offsets[k];
        values[1] = filter.values[k];
        size_t placed = 2;
        for (size_t from = 0; from < filter.comparedCount; ++from) {
            if (from != j && from != k) {
                offsets[placed] = filter.offsets[from];
                values[placed++] = filter.values[from];
            }
        }
        std::memcpy(filter.offsets, offsets, sizeof(uint32_t) * filter.comparedCount);
        std::memcpy(filter.values, values, filter.comparedCount);
    }
}

} // namespace

size_t rankFixedBytes(const uint8_t *pattern, const char *mask, uint32_t (&offsets)[maxComparedBytes]) {
    size_t fixed = 0;
    size_t ranked = 0;
    for (size_t k = 0; mask[k] != '\0'; ++k) {
        if (mask[k] != 'x') {
            continue;
        }
        ++fixed;
        const uint32_t frequency = codeByteFrequency[pattern[k]];
        // Ties keep the lower position first.
        size_t place = ranked;
        while (place > 0 && frequency < codeByteFrequency[pattern[offsets[place - 1]]]) {
            --place;
        }
        if (place == maxComparedBytes) {
            continue;
        }
        ranked = ranked < maxComparedBytes ? ranked + 1 : ranked;
        for (size_t j = ranked - 1; j > place; --j) {
            offsets[j] = offsets[j - 1];
        }
        offsets[place] = static_cast<uint32_t>(k);
    }
    return fixed;
}

bool cpuSupports(ScanPath path) {
    static const bool supported[3] = {true, detect(ScanPath::avx2), detect(ScanPath::avx512)};
    return supported[static_cast<int>(path)];
}

ScanPath fastestScanPath() {
    if (cpuSupports(ScanPath::avx512)) {
        return ScanPath::avx512;
    }
    return cpuSupports(ScanPath::avx2) ? ScanPath::avx2 : ScanPath::sse2;
}

const char *scanPathName(ScanPath path) {
    switch (path) {
    case ScanPath::avx512:
        return "avx512";
    case ScanPath::avx2:
        return "avx2";
    case ScanPath::sse2:
        break;
    }
    return "sse2";
}

bool matchesAt(const uint8_t *position, const uint8_t *pattern, const char *mask) {
    for (size_t k = 0; mask[k] != '\0'; ++k) {
        if (mask[k] == 'x' && position[k] != pattern[k]) {
            return false;
        }
    }
    return true;
}

void findPatternsOn(ScanPath path, uint8_t *base, uint32_t size, const PatternView *signatures, size_t count,
                    uint8_t **found) {
    const SignatureWalk walk = walkOn(path);
    SignatureFilter filters[maxSignaturesPerWalk];
    size_t pending = 0;
    for (size_t n = 0; n < count; ++n) {
        if (found[n] != nullptr || !prepare(size, base, signatures[n], &found[n], filters[pending])) {
            continue;
        }
        if (++pending == maxSignaturesPerWalk) {
            shareOneSpacing(filters, pending);
            walk(base, filters, pending);
            pending = 0;
        }
    }
    if (pending > 1) {
        shareOneSpacing(filters, pending);
    }
    if (pending > 0) {
        walk(base, filters, pending);
    }
}

uint8_t *findPatternOn(ScanPath path, uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask,
                       int32_t offset) {
    const PatternView signature = {pattern, mask};
    uint8_t *found = nullptr;
    findPatternsOn(path, base, size, &signature, 1, &found);
    return found == nullptr ? nullptr : withOffset(found, offset);
}

uint8_t *findPattern(uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask, int32_t offset) {
    return findPatternOn(fastestScanPath(), base, size, pattern, mask, offset);
}

void findPatterns(uint8_t *base, uint32_t size, const PatternView *signatures, size_t count, uint8_t **found) {
    findPatternsOn(fastestScanPath(), base, size, signatures, count, found);
}
