// The three instruction signatures that locate the engine anchors in the game executable's image.
#pragma once

#include <cstdint>
#include <cstring>

struct Signature {
    // The name of the module-wide value it sets, as log lines and tools show it.
    const char *anchorName;
    // One character per pattern byte: lower-case 'x' compares, anything else is a wildcard.
    const char *mask;
    // Wildcard positions hold 00. Room for a signature that oakhollow-anchors --repair proposes, which
    // grows to at most 64 bytes.
    uint8_t pattern[64];
};

// Signature 1: MOV RAX, [RIP + disp32]; TEST RAX, RAX; JNE rel32 (low byte B0).
// Signature 2: LEA RCX, [RIP + disp32]; three CALL rel32.
// Signature 3: MOV RBX, [RIP + disp32]; TEST RBX, RBX; JE +3B.
// In each, bytes 3 to 6 hold the first instruction's displacement; its target is match + 7 + disp32.
inline constexpr Signature engineSignatures[3] = {
    {"anchorLoadedPointer",
     "xxx???xxxxxxx",
     {0x48, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x03, 0x48, 0x85, 0xC0, 0x0F, 0x85, 0xB0}},
    {"anchorObjectAddress", "xxx???xx???xx???xx???x", {0x48, 0x8D, 0x0D, 0x00, 0x00, 0x00, 0x04, 0xE8,
                                                       0x00, 0x00, 0x00, 0x00, 0xE8, 0x00, 0x00, 0x00,
                                                       0x00, 0xE8, 0x00, 0x00, 0x00, 0x01}},
    {"anchorPointerSlot", "xxx???xxxxxx", {0x48, 0x8B, 0x1D, 0x00, 0x00, 0x00, 0x04, 0x48, 0x85, 0xDB, 0x74, 0x3B}},
};

// The address that a seven-byte RIP-relative instruction refers to, from its displacement at bytes 3 to 6.
inline uint8_t *ripTarget(uint8_t *instruction) {
    int32_t displacement;
    std::memcpy(&displacement, instruction + 3, sizeof displacement);
    return instruction + 7 + displacement;
}
