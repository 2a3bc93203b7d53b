// A mod for the hook tests. It writes a line for each run of the three hooked engine functions and
// one when it is deleted. Built as "Canceller" (HOOK_MOD_CANCELS) its handlers clear
// useOriginalFunction; built as "Listener" they say whether the original will run, and the library
// compares the engine functions' entries with the game image's own bytes: at setup, and when the
// host unloads it, after the host has removed its hooks.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "host/sml.h"
#include "sandbox/game/engine.h"

namespace {

namespace Objects = SML::Objects;
using SML::HookInvoker;
using SML::Mod::Functions::ModReturns;

#ifdef HOOK_MOD_CANCELS
const char *const modName = "Canceller";
#else
const char *const modName = "Listener";
#endif

void writeLine(const std::string &text) {
    SML::Utility::writeHeader(modName, SML::Utility::Info);
    std::cout << text << std::endl;
    SML::Utility::logFile << text << std::endl;
}

// What the handler saw, and, for the canceller, the original skipped.
std::string seen(ModReturns *returns, const std::string &what) {
#ifdef HOOK_MOD_CANCELS
    returns->useOriginalFunction = false;
    return what;
#else
    return what + (returns->useOriginalFunction ? " (original runs)" : " (original skipped)");
#endif
}

// The game's engine functions by their exported names, and the first bytes of each as the game's
// image holds them on disk.
const char *const engineSymbols[] = {beginPlaySymbol, inputKeySymbol, tickSymbol, engineExitSymbol};
constexpr int symbolCount = sizeof engineSymbols / sizeof engineSymbols[0];
constexpr size_t comparedBytes = 16;
unsigned char imageBytes[symbolCount][comparedBytes];
bool imageBytesRead = false;

// How many engine functions' entries in memory equal the image's bytes.
int entriesAsInTheImage() {
    HMODULE game = GetModuleHandleW(nullptr);
    int same = 0;
    for (int i = 0; i < symbolCount; ++i) {
        const void *entry = reinterpret_cast<const void *>(GetProcAddress(game, engineSymbols[i]));
        same += entry != nullptr && std::memcmp(entry, imageBytes[i], comparedBytes) == 0;
    }
    return same;
}

// Reads each function's first bytes from the game's file on disk, through its section table. (The
// loader may hand back the running image itself for a second mapping of a loaded file.)
[[maybe_unused]] void readImageBytes() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::ifstream in(path, std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto *loaded = reinterpret_cast<const unsigned char *>(GetModuleHandleW(nullptr));
    auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(
        loaded + reinterpret_cast<const IMAGE_DOS_HEADER *>(loaded)->e_lfanew);
    const IMAGE_SECTION_HEADER *sections = IMAGE_FIRST_SECTION(nt);
    for (int i = 0; i < symbolCount; ++i) {
        auto *entry =
            reinterpret_cast<const unsigned char *>(GetProcAddress(GetModuleHandleW(nullptr), engineSymbols[i]));
        const DWORD rva = static_cast<DWORD>(entry - loaded);
        for (WORD n = 0; entry != nullptr && n < nt->FileHeader.NumberOfSections; ++n) {
            const IMAGE_SECTION_HEADER &section = sections[n];
            const size_t offset = rva - section.VirtualAddress + section.PointerToRawData;
            if (rva >= section.VirtualAddress && rva - section.VirtualAddress < section.SizeOfRawData &&
                offset + comparedBytes <= file.size()) {
                std::memcpy(imageBytes[i], file.data() + offset, comparedBytes);
            }
        }
    }
    imageBytesRead = true;
}

const SML::Mod::Mod::Info hookModInfo{"1.0.0-pr7", modName, "0.1.0", "A mod for the hook tests", "Oakhollow tests", {}};

class HookMod : public SML::Mod::Mod {
public:
    HookMod() : SML::Mod::Mod(hookModInfo) {}
    ~HookMod() override { writeLine("deleted"); }

    void setup() override {
        HookInvoker<&Objects::AFGPlayerController::BeginPlay>::subscribe(
            [](ModReturns *returns, Objects::AFGPlayerController *) { writeLine(seen(returns, "BeginPlay")); });
        HookInvoker<&Objects::PlayerInput::InputKey>::subscribe(
            [](ModReturns *returns, Objects::PlayerInput *, Objects::FKey key, Objects::InputEvent event, float, bool) {
                writeLine(seen(returns, std::string("InputKey ") + key.name +
                                            (event == Objects::IE_Pressed ? " pressed" : " released")));
                return true;
            });
        HookInvoker<&Objects::UWorld::Tick>::subscribe([](ModReturns *returns, Objects::UWorld *, Objects::ELevelTick,
                                                          float) { writeLine(seen(returns, "Tick")); });
#ifndef HOOK_MOD_CANCELS
        readImageBytes();
        writeLine("engine entries as in the image at setup: " + std::to_string(entriesAsInTheImage()) + " of " +
                  std::to_string(symbolCount));
#endif
    }
};

} // namespace

extern "C" __declspec(dllexport) SML::Mod::Mod *ModCreate() { return new HookMod(); }

// Unloaded by the host (not at process exit), the library checks the entries once more. The loader
// lock is held: nothing here loads anything or uses the host.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr && imageBytesRead) {
        char line[96];
        const int length =
            std::snprintf(line, sizeof line, "Listener at unload: engine entries as in the image: %d of %d\r\n",
                          entriesAsInTheImage(), symbolCount);
        DWORD written;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
    }
    return TRUE;
}
