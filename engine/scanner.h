// Finds a signature, a byte pattern with a mask of one character per byte, in a region of memory.
#pragma once

#include <cstdint>

// True when the memory from position onward matches the signature. Only mask positions holding a
// lower-case 'x' are compared; at every other position neither byte is read.
bool matchesAt(const uint8_t *position, const uint8_t *pattern, const char *mask);

// The lowest start i with i < size - strlen(mask) at which the signature matches, as base + i + offset;
// null when none does. Never reads outside [base, base + size).
uint8_t *findPattern(uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask, int32_t offset);
