// The scanner's inner walks, one per instruction set. findPattern picks one at run time; they are
// declared here so that the tests can run every walk this CPU supports, not only the one it picks.
#pragma once

#include <cstddef>
#include <cstdint>

// Which pattern bytes a walk compares in bulk before it confirms a candidate with matchesAt. Both
// are positions of lower-case 'x' in the mask (the same one when the mask has only one).
struct ProbeBytes {
    size_t first;
    size_t second;
};

// The lowest start i below candidates at which the signature matches, as base + i, or null. Reads
// nothing at or past base + candidates - 1 + strlen(mask), and no pattern byte at a wildcard.
using PatternWalk = uint8_t *(*)(uint8_t *base, size_t candidates, const uint8_t *pattern, const char *mask,
                                 ProbeBytes probe);

uint8_t *walkSse2(uint8_t *base, size_t candidates, const uint8_t *pattern, const char *mask, ProbeBytes probe);
// Only to be called when cpuHasAvx2() is true.
uint8_t *walkAvx2(uint8_t *base, size_t candidates, const uint8_t *pattern, const char *mask, ProbeBytes probe);

// True when the CPU has AVX2 and the operating system saves its registers.
bool cpuHasAvx2();

// The two fixed positions whose byte values are rarest in x86-64 code; false when the mask has no
// lower-case 'x' at all.
bool pickProbeBytes(const uint8_t *pattern, const char *mask, ProbeBytes &probe);

// findPattern with the given walk in place of the one it picks for this CPU.
uint8_t *findPatternWith(PatternWalk walk, uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask,
                         int32_t offset);
