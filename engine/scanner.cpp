#include "scanner.h"

#include <cstring>
#include <immintrin.h>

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

// Tries the starts [begin, candidates) one at a time, testing the two probe bytes before the rest.
uint8_t *walkOneByOne(uint8_t *base, size_t begin, size_t candidates, const uint8_t *pattern, const char *mask,
                      ProbeBytes probe) {
    const uint8_t first = pattern[probe.first];
    const uint8_t second = pattern[probe.second];
    for (size_t i = begin; i < candidates; ++i) {
        if (base[i + probe.first] == first && base[i + probe.second] == second && matchesAt(base + i, pattern, mask)) {
            return base + i;
        }
    }
    return nullptr;
}

// Confirms, lowest first, the starts base + i whose bits are set in hits.
uint8_t *confirmHits(uint8_t *base, uint32_t hits, const uint8_t *pattern, const char *mask) {
    while (hits != 0) {
        uint8_t *start = base + __builtin_ctz(hits);
        if (matchesAt(start, pattern, mask)) {
            return start;
        }
        hits &= hits - 1;
    }
    return nullptr;
}

} // namespace

bool pickProbeBytes(const uint8_t *pattern, const char *mask, ProbeBytes &probe) {
    bool found = false;
    size_t second = 0;
    for (size_t k = 0; mask[k] != '\0'; ++k) {
        if (mask[k] != 'x') {
            continue;
        }
        const uint32_t frequency = codeByteFrequency[pattern[k]];
        if (!found) {
            probe.first = k;
            second = k;
            found = true;
        } else if (frequency < codeByteFrequency[pattern[probe.first]]) {
            second = probe.first;
            probe.first = k;
        } else if (second == probe.first || frequency < codeByteFrequency[pattern[second]]) {
            second = k;
        }
    }
    probe.second = second;
    return found;
}

uint8_t *walkSse2(uint8_t *base, size_t candidates, const uint8_t *pattern, const char *mask, ProbeBytes probe) {
    const __m128i first = _mm_set1_epi8(static_cast<char>(pattern[probe.first]));
    const __m128i second = _mm_set1_epi8(static_cast<char>(pattern[probe.second]));
    size_t i = 0;
    // A block of 16 starts is taken only when all of them are candidates, so the loads stay below
    // base + candidates - 1 + maskLength.
    for (; i + 16 <= candidates; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + i + probe.first));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + i + probe.second));
        const uint32_t hits = static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
        if (hits != 0) {
            if (uint8_t *match = confirmHits(base + i, hits, pattern, mask)) {
                return match;
            }
        }
    }
    return walkOneByOne(base, i, candidates, pattern, mask, probe);
}

namespace {

__attribute__((target("avx2"))) __m256i probeHits(const uint8_t *start, ProbeBytes probe, __m256i first,
                                                  __m256i second) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(start + probe.first));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(start + probe.second));
    return _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second));
}

__attribute__((target("avx2"))) uint32_t hitBits(__m256i hits) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(hits));
}

} // namespace

__attribute__((target("avx2"))) uint8_t *walkAvx2(uint8_t *base, size_t candidates, const uint8_t *pattern,
                                                  const char *mask, ProbeBytes probe) {
    const __m256i first = _mm256_set1_epi8(static_cast<char>(pattern[probe.first]));
    const __m256i second = _mm256_set1_epi8(static_cast<char>(pattern[probe.second]));
    size_t i = 0;
    // 128 starts per round with a single branch: candidates are rare, so the loop runs at the speed
    // the memory delivers. As in the SSE2 walk, a block is taken only when all its starts are candidates.
    for (; i + 128 <= candidates; i += 128) {
        uint8_t *block = base + i;
        const __m256i hits0 = probeHits(block, probe, first, second);
        const __m256i hits1 = probeHits(block + 32, probe, first, second);
        const __m256i hits2 = probeHits(block + 64, probe, first, second);
        const __m256i hits3 = probeHits(block + 96, probe, first, second);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(hits0, hits1), _mm256_or_si256(hits2, hits3));
        if (_mm256_testz_si256(any, any)) {
            continue;
        }
        const __m256i hits[4] = {hits0, hits1, hits2, hits3};
        for (int part = 0; part < 4; ++part) {
            if (uint8_t *match = confirmHits(block + 32 * part, hitBits(hits[part]), pattern, mask)) {
                return match;
            }
        }
    }
    for (; i + 32 <= candidates; i += 32) {
        if (uint8_t *match = confirmHits(base + i, hitBits(probeHits(base + i, probe, first, second)), pattern, mask)) {
            return match;
        }
    }
    return walkOneByOne(base, i, candidates, pattern, mask, probe);
}

bool cpuHasAvx2() {
    // Also false when the operating system does not save the YMM registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool matchesAt(const uint8_t *position, const uint8_t *pattern, const char *mask) {
    for (size_t k = 0; mask[k] != '\0'; ++k) {
        if (mask[k] == 'x' && position[k] != pattern[k]) {
            return false;
        }
    }
    return true;
}

uint8_t *findPatternWith(PatternWalk walk, uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask,
                         int32_t offset) {
    const size_t maskLength = std::strlen(mask);
    if (size <= maskLength) {
        return nullptr;
    }
    // Starts 0 to size - maskLength - 1: the last maskLength bytes never begin a match.
    const size_t candidates = size - maskLength;
    ProbeBytes probe;
    if (!pickProbeBytes(pattern, mask, probe)) {
        return withOffset(base, offset);
    }
    uint8_t *match = walk(base, candidates, pattern, mask, probe);
    return match == nullptr ? nullptr : withOffset(match, offset);
}

uint8_t *findPattern(uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask, int32_t offset) {
    return findPatternWith(cpuHasAvx2() ? walkAvx2 : walkSse2, base, size, pattern, mask, offset);
}
