// Finds a signature, a byte pattern with a mask of one character per byte, in a region of memory.
#pragma once

#include <cstdint>

// True when the memory from position onward matches the signature. Only mask positions holding a
// lower-case 'x' are compared; at every other position neither byte is read.
bool matchesAt(const uint8_t *position, const uint8_t *pattern, const char *mask);

// The lowest start i with i < size - strlen(mask) at which the signature matches, as base + i + offset;
// null when none does. Never reads outside [base, base + size), nor the region's last byte, nor a
// pattern byte at a wildcard. Compares 32 starts at a time with AVX2 when the CPU has it, 16 with
// SSE2 otherwise; keeps nothing between calls and may run on several threads at once.
uint8_t *findPattern(uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask, int32_t offset);
