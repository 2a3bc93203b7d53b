#include "anchors.h"

#include <cstring>
#include <string>

#include <windows.h>

#include <psapi.h>

#include "host/log.h"
#include "scanner.h"
#include "signatures.h"

uint64_t anchorLoadedPointer = 0;
uint64_t anchorObjectAddress = 0;
uint64_t anchorPointerSlot = 0;

void resolveEngineAnchors() {
    HMODULE game = GetModuleHandleW(nullptr);
    MODULEINFO moduleInfo{};
    if (game == nullptr || !K32GetModuleInformation(GetCurrentProcess(), game, &moduleInfo, sizeof moduleInfo)) {
        logInfo("Oakhollow", "Could not read the game executable's module information; no engine anchor was resolved");
        return;
    }
    auto *base = reinterpret_cast<uint8_t *>(game);
    // Signature 1's anchor is the pointer stored at its target; the other two are the targets themselves.
    uint64_t *anchors[3] = {&anchorLoadedPointer, &anchorObjectAddress, &anchorPointerSlot};
    for (int i = 0; i < 3; ++i) {
        const Signature &signature = engineSignatures[i];
        uint8_t *match = findPattern(base, moduleInfo.SizeOfImage, signature.pattern, signature.mask, 0);
        if (match == nullptr) {
            const std::string line =
                std::string("Engine anchor ") + signature.anchorName + " not found in the game executable; it stays 0";
            logInfo("Oakhollow", line.c_str());
            continue;
        }
        uint8_t *target = ripTarget(match);
        // A match elsewhere than in the game's code can point anywhere: read only inside the image.
        if (i == 0 && (target < base || target > base + moduleInfo.SizeOfImage - sizeof(uint64_t))) {
            const std::string line = std::string("Engine anchor ") + signature.anchorName +
                                     " refers outside the game executable; it stays 0";
            logInfo("Oakhollow", line.c_str());
            continue;
        }
        if (i == 0) {
            std::memcpy(anchors[i], target, sizeof(uint64_t));
        } else {
            *anchors[i] = reinterpret_cast<uint64_t>(target);
        }
    }
}
