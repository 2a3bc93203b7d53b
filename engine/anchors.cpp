#include "anchors.h"

#include <cstring>
#include <string>

#include <windows.h>

#include <psapi.h>

#include "host/log.h"
#include "scanner.h"

uint64_t anchorLoadedPointer = 0;
uint64_t anchorObjectAddress = 0;
uint64_t anchorPointerSlot = 0;

namespace {

struct Signature {
    const char *anchorName;
    uint64_t *anchor;
    // Signature 1's anchor is the pointer stored at the target; the others are the target itself.
    bool readsTarget;
    const char *mask;
    uint8_t pattern[22];
};

const Signature signatures[] = {
    {"anchorLoadedPointer",
     &anchorLoadedPointer,
     true,
     "xxx???xxxxxxx",
     {0x48, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x03, 0x48, 0x85, 0xC0, 0x0F, 0x85, 0xB0}},
    {"anchorObjectAddress", &anchorObjectAddress, false, "xxx???xx???xx???xx???x", {0x48, 0x8D, 0x0D, 0x00, 0x00, 0x00,
                                                                                    0x04, 0xE8, 0x00, 0x00, 0x00, 0x00,
                                                                                    0xE8, 0x00, 0x00, 0x00, 0x00, 0xE8,
                                                                                    0x00, 0x00, 0x00, 0x01}},
    {"anchorPointerSlot",
     &anchorPointerSlot,
     false,
     "xxx???xxxxxx",
     {0x48, 0x8B, 0x1D, 0x00, 0x00, 0x00, 0x04, 0x48, 0x85, 0xDB, 0x74, 0x3B}},
};

// The address a RIP-relative instruction of seven bytes refers to, from its displacement at bytes 3 to 6.
uint8_t *ripTarget(uint8_t *instruction) {
    int32_t displacement;
    std::memcpy(&displacement, instruction + 3, sizeof displacement);
    return instruction + 7 + displacement;
}

} // namespace

void resolveEngineAnchors() {
    HMODULE game = GetModuleHandleW(nullptr);
    MODULEINFO moduleInfo{};
    if (game == nullptr || !K32GetModuleInformation(GetCurrentProcess(), game, &moduleInfo, sizeof moduleInfo)) {
        logInfo("Oakhollow", "Could not read the game executable's module information; no engine anchor was resolved");
        return;
    }
    auto *base = reinterpret_cast<uint8_t *>(game);
    for (const Signature &signature : signatures) {
        uint8_t *match = findPattern(base, moduleInfo.SizeOfImage, signature.pattern, signature.mask, 0);
        if (match == nullptr) {
            std::string line =
                std::string("Engine anchor ") + signature.anchorName + " not found in the game executable; it stays 0";
            logInfo("Oakhollow", line.c_str());
            continue;
        }
        uint8_t *target = ripTarget(match);
        if (signature.readsTarget) {
            std::memcpy(signature.anchor, target, sizeof(uint64_t));
        } else {
            *signature.anchor = reinterpret_cast<uint64_t>(target);
        }
    }
}
