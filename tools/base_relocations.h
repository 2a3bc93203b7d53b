// The bytes of an image that its base relocations rewrite when it loads elsewhere than its preferred
// base: code that holds them moves with every rebuild, as a relative displacement does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A run of bytes that a base relocation rewrites when the image is loaded elsewhere than its
// preferred base: 8 bytes for an IMAGE_REL_BASED_DIR64 entry, 4 for HIGHLOW, 2 for HIGH, LOW, HIGHADJ.
struct RelocatedField {
    uint32_t rva;
    uint8_t size;
};

struct BaseRelocations {
    // Sorted by RVA.
    std::vector<RelocatedField> fields;
};

// True when any byte of [rva, rva + size) is covered by a relocated field.
bool isRelocated(const BaseRelocations &relocations, uint32_t rva, size_t size);
