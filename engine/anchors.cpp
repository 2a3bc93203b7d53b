#include "anchors.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

#include <psapi.h>

#include "code_ranges.h"
#include "host/log.h"
#include "signatures.h"

uint64_t anchorLoadedPointer = 0;
uint64_t anchorObjectAddress = 0;
uint64_t anchorPointerSlot = 0;

namespace {

void reportStaysZero(const Signature &signature, const char *reason) {
    const std::string line = std::string("Engine anchor ") + signature.anchorName + " " + reason + "; it stays 0";
    logInfo("Oakhollow", line.c_str());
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
    // Only the image's code is searched: a code signature that matches data would be a wrong answer,
    // and a protected executable's image holds pages that fault when read. The base and size come
    // from the loader's records, which a game that rewrites its own headers leaves as they were.
    const std::vector<MemoryRange> code = runningCodeRanges(base, moduleInfo.SizeOfImage);
    constexpr size_t anchorCount = std::size(engineSignatures);
    PatternView signatures[anchorCount];
    for (size_t i = 0; i < anchorCount; ++i) {
        signatures[i] = {engineSignatures[i].pattern, engineSignatures[i].mask};
    }
    uint8_t *matches[anchorCount];
    findInRanges(code, signatures, anchorCount, matches);

    // Signature 1's anchor is the pointer stored at its target; the other two are the targets themselves.
    uint64_t *anchors[anchorCount] = {&anchorLoadedPointer, &anchorObjectAddress, &anchorPointerSlot};
    for (size_t i = 0; i < anchorCount; ++i) {
        const Signature &signature = engineSignatures[i];
        if (matches[i] == nullptr) {
            reportStaysZero(signature, "not found in the game executable");
            continue;
        }
        uint8_t *target = ripTarget(matches[i]);
        if (i != 0) {
            *anchors[i] = reinterpret_cast<uint64_t>(target);
            continue;
        }
        if (target < base || target > base + moduleInfo.SizeOfImage - sizeof(uint64_t)) {
            reportStaysZero(signature, "refers outside the game executable");
        } else if (!isReadable(target, sizeof(uint64_t))) {
            reportStaysZero(signature, "refers to game memory that can't be read");
        } else {
            std::memcpy(anchors[i], target, sizeof(uint64_t));
        }
    }
}
