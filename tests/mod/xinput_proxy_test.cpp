// The host as a player's controller sees it: loaded beside the system's own xinput1_3.dll, each by
// its full path, in a process that is not the game, so the host only forwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <xinput.h>

#include <cstring>
#include <string>
#include <vector>

#include "game_session.h"

namespace {

HMODULE systemXInput() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    return LoadLibraryW((std::wstring(folder, length) + L"\\xinput1_3.dll").c_str());
}

HMODULE hostXInput() { return LoadLibraryW((gameSession::binFolder() / "xinput1_3.dll").c_str()); }

struct Export {
    WORD ordinal;
    std::string name;
};

// Every function the loaded library exports: its ordinal, and its name when it has one.
std::vector<Export> exportsOf(HMODULE library) {
    auto *image = reinterpret_cast<const BYTE *>(library);
    auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(
        image + reinterpret_cast<const IMAGE_DOS_HEADER *>(image)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(image + directory.VirtualAddress);
    auto *functions = reinterpret_cast<const DWORD *>(image + exports->AddressOfFunctions);
    auto *names = reinterpret_cast<const DWORD *>(image + exports->AddressOfNames);
    auto *nameOrdinals = reinterpret_cast<const WORD *>(image + exports->AddressOfNameOrdinals);
    std::vector<Export> found;
    for (DWORD i = 0; i < exports->NumberOfFunctions; ++i) {
        if (functions[i] == 0) {
            continue;
        }
        Export entry{static_cast<WORD>(exports->Base + i), ""};
        for (DWORD n = 0; n < exports->NumberOfNames; ++n) {
            if (nameOrdinals[n] == i) {
                entry.name = reinterpret_cast<const char *>(image + names[n]);
            }
        }
        found.push_back(entry);
    }
    return found;
}

class XInputProxy : public ::testing::Test {
protected:
    void SetUp() override {
        system = systemXInput();
        host = hostXInput();
        ASSERT_NE(system, nullptr);
        ASSERT_NE(host, nullptr);
        ASSERT_NE(system, host);
    }
    void TearDown() override {
        if (host != nullptr) {
            FreeLibrary(host);
        }
        if (system != nullptr) {
            FreeLibrary(system);
        }
    }

    template <typename Function> static Function *function(HMODULE library, const char *name) {
        return reinterpret_cast<Function *>(reinterpret_cast<void *>(GetProcAddress(library, name)));
    }

    HMODULE system = nullptr;
    HMODULE host = nullptr;
};

TEST_F(XInputProxy, ExportsEveryFunctionOfTheSystemDllUnderItsOrdinalAndName) {
    const std::vector<Export> systemExports = exportsOf(system);
    ASSERT_FALSE(systemExports.empty());
    for (const Export &entry : systemExports) {
        SCOPED_TRACE("ordinal " + std::to_string(entry.ordinal) + " " + entry.name);
        FARPROC byOrdinal = GetProcAddress(host, MAKEINTRESOURCEA(entry.ordinal));
        EXPECT_NE(byOrdinal, nullptr);
        if (!entry.name.empty()) {
            EXPECT_EQ(GetProcAddress(host, entry.name.c_str()), byOrdinal);
        }
    }
}

TEST_F(XInputProxy, AnswersGetStateAndGetCapabilitiesAsTheSystemDllDoes) {
    auto *systemGetState = function<decltype(XInputGetState)>(system, "XInputGetState");
    auto *hostGetState = function<decltype(XInputGetState)>(host, "XInputGetState");
    auto *systemGetCapabilities = function<decltype(XInputGetCapabilities)>(system, "XInputGetCapabilities");
    auto *hostGetCapabilities = function<decltype(XInputGetCapabilities)>(host, "XInputGetCapabilities");
    ASSERT_TRUE(systemGetState && hostGetState && systemGetCapabilities && hostGetCapabilities);

    // Four controllers and one index past them; both records start as the same garbage.
    for (DWORD userIndex = 0; userIndex <= XUSER_MAX_COUNT; ++userIndex) {
        SCOPED_TRACE("controller " + std::to_string(userIndex));
        XINPUT_STATE systemState, hostState;
        std::memset(&systemState, 0xA5, sizeof systemState);
        std::memset(&hostState, 0xA5, sizeof hostState);
        EXPECT_EQ(hostGetState(userIndex, &hostState), systemGetState(userIndex, &systemState));
        EXPECT_EQ(std::memcmp(&hostState, &systemState, sizeof hostState), 0);

        for (DWORD flags : {DWORD{0}, DWORD{XINPUT_FLAG_GAMEPAD}}) {
            XINPUT_CAPABILITIES systemCapabilities, hostCapabilities;
            std::memset(&systemCapabilities, 0xA5, sizeof systemCapabilities);
            std::memset(&hostCapabilities, 0xA5, sizeof hostCapabilities);
            EXPECT_EQ(hostGetCapabilities(userIndex, flags, &hostCapabilities),
                      systemGetCapabilities(userIndex, flags, &systemCapabilities));
            EXPECT_EQ(std::memcmp(&hostCapabilities, &systemCapabilities, sizeof hostCapabilities), 0);
        }
    }
}

} // namespace
