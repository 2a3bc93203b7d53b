// A mod for the anchor session tests that does to the game's image what protected games do at run
// time: it rewrites the image's headers in memory after the loader has mapped it and set each page's
// protection. Loaded before the mod under test (its file name sorts first), its setup runs first.
// Built once per rewrite; ANTI_TAMPER_REWRITE names the function below that the build applies.
#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <cstring>

#include "host/log.h"
#include "host/sml.h"

namespace {

const SML::Mod::Mod::Info antiTamperInfo{"1.0.0-pr7", "AntiTamper", "1.0.0", "Rewrites the game's headers", "Oakhollow",
                                         {}};

IMAGE_NT_HEADERS64 *ntHeaders(uint8_t *image) {
    return reinterpret_cast<IMAGE_NT_HEADERS64 *>(image + reinterpret_cast<IMAGE_DOS_HEADER *>(image)->e_lfanew);
}

// The DOS and NT headers and the section table: all gone.
[[maybe_unused]] void zeroHeaders(uint8_t *image) { std::memset(image, 0, 4096); }

// The section table no longer marks any section executable; the pages keep their protection.
[[maybe_unused]] void unmarkCode(uint8_t *image) {
    IMAGE_NT_HEADERS64 *nt = ntHeaders(image);
    IMAGE_SECTION_HEADER *sections = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        sections[i].Characteristics &= ~static_cast<DWORD>(IMAGE_SCN_MEM_EXECUTE);
    }
}

// The section table runs off the header page, through the code and data that follow it.
[[maybe_unused]] void forgeSectionCount(uint8_t *image) { ntHeaders(image)->FileHeader.NumberOfSections = 0xFFFF; }

// Every executable section claims to run far past the end of the image.
[[maybe_unused]] void forgeSectionSizes(uint8_t *image) {
    IMAGE_NT_HEADERS64 *nt = ntHeaders(image);
    IMAGE_SECTION_HEADER *sections = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        if ((sections[i].Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0) {
            sections[i].Misc.VirtualSize = 0xFFFFFFF0;
            sections[i].SizeOfRawData = 0xFFFFFFF0;
        }
    }
}

// Every executable section is said to lie where the first other section, the game's data, lies.
[[maybe_unused]] void moveCodeIntoData(uint8_t *image) {
    IMAGE_NT_HEADERS64 *nt = ntHeaders(image);
    IMAGE_SECTION_HEADER *sections = IMAGE_FIRST_SECTION(nt);
    DWORD dataAddress = 0;
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections && dataAddress == 0; ++i) {
        if ((sections[i].Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0) {
            dataAddress = sections[i].VirtualAddress;
        }
    }
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        if ((sections[i].Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0) {
            sections[i].VirtualAddress = dataAddress;
        }
    }
}

// The NT headers are said to start in the image's last bytes, so they run past its end.
[[maybe_unused]] void forgeHeaderOffset(uint8_t *image) {
    MODULEINFO moduleInfo{};
    K32GetModuleInformation(GetCurrentProcess(), reinterpret_cast<HMODULE>(image), &moduleInfo, sizeof moduleInfo);
    reinterpret_cast<IMAGE_DOS_HEADER *>(image)->e_lfanew = static_cast<LONG>(moduleInfo.SizeOfImage - 16);
}

#define ANTI_TAMPER_TEXT(name) #name
#define ANTI_TAMPER_NAME_OF(name) ANTI_TAMPER_TEXT(name)

class AntiTamper : public SML::Mod::Mod {
public:
    AntiTamper() : SML::Mod::Mod(antiTamperInfo) {}

    void setup() override {
        auto *image = reinterpret_cast<uint8_t *>(GetModuleHandleW(nullptr));
        DWORD protection;
        if (!VirtualProtect(image, 4096, PAGE_READWRITE, &protection)) {
            logInfo("AntiTamper", "could not make the game's header page writable");
            return;
        }
        ANTI_TAMPER_REWRITE(image);
        VirtualProtect(image, 4096, protection, &protection);
        logInfo("AntiTamper", "applied " ANTI_TAMPER_NAME_OF(ANTI_TAMPER_REWRITE) " to the game's headers");
    }
};

} // namespace

extern "C" __declspec(dllexport) SML::Mod::Mod *ModCreate() { return new AntiTamper(); }
