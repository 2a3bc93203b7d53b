// A mod for the anchor session tests: its setup resolves the engine anchors with the mod's own
// code, in the game's process, and logs each value beside the one the game's exported variables
// give, how often each signature occurs in the image's code, the code ranges searched and those the
// headers give, and the protection of the pages that a protected game image keeps from being read.
#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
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

// The ranges as RVAs, "0x1000-0x5000 0x7000-0x8000".
std::string rvaRanges(const std::vector<MemoryRange> &ranges, const uint8_t *base) {
    std::string text;
    for (const MemoryRange &range : ranges) {
        text += (text.empty() ? "" : " ") + hex(range.begin - base) + "-" + hex(range.begin + range.size - base);
    }
    return text.empty() ? "none" : text;
}

void report(const char *anchor, uint64_t value, uint64_t gameValue) {
    logInfo("AnchorProbe", (std::string(anchor) + " = " + hex(value) + ", game " + hex(gameValue)).c_str());
}

// The game's exported variables, looked up when the host creates the mod: before any mod's setup,
// so before a mod ahead of this one can rewrite the headers that the lookup reads.
class AnchorProbe : public SML::Mod::Mod {
public:
    AnchorProbe()
        : SML::Mod::Mod(probeInfo), worldVariable(gameExport("engineWorld")),
          objectTable(gameExport("engineObjectTable")), playerSlot(gameExport("enginePlayerSlot")) {
        for (size_t i = 0; i < std::size(protectedNames); ++i) {
            protectedAddresses[i] = gameExport(protectedNames[i]);
        }
    }

    void setup() override {
        resolveEngineAnchors();
        report("anchorLoadedPointer", anchorLoadedPointer,
               worldVariable == 0 ? 0 : *reinterpret_cast<const uint64_t *>(worldVariable));
        report("anchorObjectAddress", anchorObjectAddress, objectTable);
        report("anchorPointerSlot", anchorPointerSlot, playerSlot);

        HMODULE game = GetModuleHandleW(nullptr);
        MODULEINFO moduleInfo{};
        K32GetModuleInformation(GetCurrentProcess(), game, &moduleInfo, sizeof moduleInfo);
        const std::vector<MemoryRange> code =
            runningCodeRanges(reinterpret_cast<uint8_t *>(game), moduleInfo.SizeOfImage);
        auto *base = reinterpret_cast<uint8_t *>(game);
        logInfo("AnchorProbe", ("code searched: " + rvaRanges(code, base)).c_str());
        logInfo("AnchorProbe",
                ("code by the headers: " + rvaRanges(readableCodeRanges(base, moduleInfo.SizeOfImage), base)).c_str());
        for (const Signature &signature : engineSignatures) {
            const size_t count = findEveryInRanges(code, signature.pattern, signature.mask).size();
            logInfo("AnchorProbe",
                    (std::string(signature.anchorName) + " signature occurs " + std::to_string(count) + " time(s)")
                        .c_str());
        }
        for (size_t i = 0; i < std::size(protectedNames); ++i) {
            const char *name = protectedNames[i];
            MEMORY_BASIC_INFORMATION region{};
            if (const uint64_t address = protectedAddresses[i];
                address != 0 && VirtualQuery(reinterpret_cast<void *>(address), &region, sizeof region) != 0) {
                logInfo("AnchorProbe", (std::string(name) + " page protection " + hex(region.Protect)).c_str());
            }
        }
    }

private:
    static constexpr const char *protectedNames[] = {"engineLockedCode", "engineSealedData", "engineGuardedCode"};
    uint64_t worldVariable;
    uint64_t objectTable;
    uint64_t playerSlot;
    uint64_t protectedAddresses[std::size(protectedNames)] = {};
};

} // namespace

extern "C" __declspec(dllexport) SML::Mod::Mod *ModCreate() { return new AnchorProbe(); }
