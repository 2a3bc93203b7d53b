#include "scanner.h"

#include <cstring>

bool matchesAt(const uint8_t *position, const uint8_t *pattern, const char *mask) {
    for (size_t k = 0; mask[k] != '\0'; ++k) {
        if (mask[k] == 'x' && position[k] != pattern[k]) {
            return false;
        }
    }
    return true;
}

uint8_t *findPattern(uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask, int32_t offset) {
    const size_t maskLength = std::strlen(mask);
    if (size <= maskLength) {
        return nullptr;
    }
    for (size_t i = 0; i < size - maskLength; ++i) {
        if (matchesAt(base + i, pattern, mask)) {
            return base + i + offset;
        }
    }
    return nullptr;
}
