// A mod for the anchor session tests: its setup resolves the engine anchors with the mod's own
// code, in the game's process, and logs each value beside the one the game's exported variables
// give, how often each signature occurs in the image's readable code, and the protection of the
// pages that a protected game image keeps from being read.
#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/anchors.h"
#include "engine/code_ranges.h"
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
        const std::vector<MemoryRange> code =
            readableCodeRanges(reinterpret_cast<uint8_t *>(game), moduleInfo.SizeOfImage);
        for (const Signature &signature : engineSignatures) {
            const size_t count = findEveryInRanges(code, signature.pattern, signature.mask).size();
            logInfo("AnchorProbe",
                    (std::string(signature.anchorName) + " signature occurs " + std::to_string(count) + " time(s)")
                        .c_str());
        }
        for (const char *name : {"engineLockedCode", "engineSealedData", "engineGuardedCode"}) {
            MEMORY_BASIC_INFORMATION region{};
            if (const uint64_t address = gameExport(name);
                address != 0 && VirtualQuery(reinterpret_cast<void *>(address), &region, sizeof region) != 0) {
                logInfo("AnchorProbe", (std::string(name) + " page protection " + hex(region.Protect)).c_str());
            }
        }
    }
};

} // namespace

extern "C" __declspec(dllexport) SML::Mod::Mod *ModCreate() { return new AnchorProbe(); }
