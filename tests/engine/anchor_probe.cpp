// A mod for the anchor session tests: its setup resolves the engine anchors with the mod's own
// code, in the game's process, and logs each value beside the one the game's exported variables
// give, and how often each signature occurs in the image.
#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/anchors.h"
#include "engine/scanner.h"
#include "engine/signatures.h"
#include "host/log.h"

namespace {

const SML::Mod::Mod::Info probeInfo{"1.0.0-pr7", "AnchorProbe", "1.0.0", "Checks the engine anchors", "Oakhollow", {}};

std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

uint64_t gameExport(const char *name) {
    return reinterpret_cast<uint64_t>(GetProcAddress(GetModuleHandleW(nullptr), name));
}

void report(const char *anchor, uint64_t value, uint64_t gameValue) {
    logInfo("AnchorProbe", (std::string(anchor) + " = " + hex(value) + ", game " + hex(gameValue)).c_str());
}

class AnchorProbe : public SML::Mod::Mod {
public:
    AnchorProbe() : SML::Mod::Mod(probeInfo) {}

    void setup() override {
        resolveEngineAnchors();
        const uint64_t worldVariable = gameExport("engineWorld");
        report("anchorLoadedPointer", anchorLoadedPointer,
               worldVariable == 0 ? 0 : *reinterpret_cast<const uint64_t *>(worldVariable));
        report("anchorObjectAddress", anchorObjectAddress, gameExport("engineObjectTable"));
        report("anchorPointerSlot", anchorPointerSlot, gameExport("enginePlayerSlot"));

        HMODULE game = GetModuleHandleW(nullptr);
        MODULEINFO moduleInfo{};
        K32GetModuleInformation(GetCurrentProcess(), game, &moduleInfo, sizeof moduleInfo);
        uint8_t *base = reinterpret_cast<uint8_t *>(game);
        uint8_t *end = base + moduleInfo.SizeOfImage;
        for (int n = 0; n < 3; ++n) {
            const Signature &signature = engineSignatures[n];
            int count = 0;
            for (uint8_t *from = base; uint8_t *match = findPattern(from, static_cast<uint32_t>(end - from),
                                                                    signature.pattern, signature.mask, 0);
                 from = match + 1) {
                ++count;
            }
            logInfo("AnchorProbe",
                    (std::string(signature.anchorName) + " signature occurs " + std::to_string(count) + " time(s)")
                        .c_str());
        }
    }
};

} // namespace

extern "C" __declspec(dllexport) SML::Mod::Mod *ModCreate() { return new AnchorProbe(); }
