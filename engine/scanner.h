// Finds a signature, a byte pattern with a mask of one character per byte, in a region of memory.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the memory from position onward matches the signature. Only mask positions holding a
// lower-case 'x' are compared; at every other position neither byte is read.
bool matchesAt(const uint8_t *position, const uint8_t *pattern, const char *mask);

// The lowest start i with i < size - strlen(mask) at which the signature matches, as base + i + offset;
// null when none does. Never reads outside [base, base + size), nor the region's last byte, nor a
// pattern byte at a wildcard. Compares 64 starts at a time with AVX-512BW and VBMI, 32 with AVX2 or
// 16 with SSE2, whichever is the widest the CPU and operating system support; keeps nothing between
// calls and may run on several threads at once.
uint8_t *findPattern(uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask, int32_t offset);

// A signature as findPatterns takes it. Neither pointer is owned.
struct PatternView {
    const uint8_t *pattern;
    const char *mask;
};

// For every n < count whose found[n] is null on entry, sets found[n] to what
// findPattern(base, size, signatures[n].pattern, signatures[n].mask, 0) gives, reading the region
// once for up to eight signatures at a time. An entry already set on entry is kept and its signature
// not searched for: calls over several regions, lowest first, starting from all-null entries, leave
// each signature's match in the lowest region that has one. Reads as findPattern does.
void findPatterns(uint8_t *base, uint32_t size, const PatternView *signatures, size_t count, uint8_t **found);
