// The host as a player's controller sees it: loaded beside the system's own XInput DLLs, each by its
// full path, in a process that is not the game, so the host only forwards. It exports what the
// system's xinput1_3.dll does, and answers as the system's xinput1_4.dll, which it forwards to.
#include <gtest/gtest.h>

#include <windows.h>

#include <psapi.h>

#include <xinput.h>

#include <cstring>
#include <string>
#include <vector>

#include "game_session.h"

namespace {

// The full path matters because several DLLs here share a base name, and a bare name could lead to
// one that is already loaded. The result is null on failure; each success adds a reference that
// one FreeLibrary gives back.
HMODULE systemLibrary(const wchar_t *name) {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    return LoadLibraryW((std::wstring(folder, length) + L"\\" + name).c_str());
}

HMODULE hostXInput() { return LoadLibraryW((gameSession::binFolder() / "xinput1_3.dll").c_str()); }

// One exported function. The name stays empty for a function that can be reached by its ordinal
// alone.
struct Export {
    WORD ordinal;
    std::string name;
};

// Every function the loaded library exports: its ordinal, and its name when it has one.
std::vector<Export> exportsOf(HMODULE library) {
    // A module handle is the address where the image is mapped, so the relative addresses in its
    // headers can be added to it directly. The header type used below fits 64-bit images only.
    auto *image = reinterpret_cast<const BYTE *>(library);
    auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(
        image + reinterpret_cast<const IMAGE_DOS_HEADER *>(image)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(image + directory.VirtualAddress);
    // The functions are indexed by ordinal minus Base. The other two arrays run in parallel: entry
    // n of nameOrdinals holds the function index, without Base, that name n belongs to.
    auto *functions = reinterpret_cast<const DWORD *>(image + exports->AddressOfFunctions);
    auto *names = reinterpret_cast<const DWORD *>(image + exports->AddressOfNames);
    auto *nameOrdinals = reinterpret_cast<const WORD *>(image + exports->AddressOfNameOrdinals);
    std::vector<Export> found;
    for (DWORD i = 0; i < exports->NumberOfFunctions; ++i) {
        // A zero address marks a gap in the ordinals, not a function.
        if (functions[i] == 0) {
            continue;
        }
        // With a Base of 2, index 3 is ordinal 5, while its name is found where nameOrdinals holds
        // 3. If several names lead to one function, the last is kept.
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

// Holds three libraries at once: the system DLL whose exports are the model, the one whose answers
// are the model, and the host under test.
class XInputProxy : public ::testing::Test {
protected:
    void SetUp() override {
        system = systemLibrary(L"xinput1_3.dll");
        forwardedTo = systemLibrary(L"xinput1_4.dll");
        host = hostXInput();
        // A failed assertion here skips the test body, but TearDown still runs, which is why it
        // checks for null before freeing.
        ASSERT_NE(system, nullptr);
        ASSERT_NE(forwardedTo, nullptr);
        ASSERT_NE(host, nullptr);
        // The host and the system DLL share a file name. If both loads gave the same module, the
        // export test would compare a library with itself.
        ASSERT_NE(system, host);
    }
    void TearDown() override {
        for (HMODULE library : {host, forwardedTo, system}) {
            if (library != nullptr) {
                FreeLibrary(library);
            }
        }
    }

    // Function is a function type such as decltype(XInputGetState), so the header supplies just
    // the signature and the call goes to the library passed in. The result is null for a missing
    // export, so it must be checked before it is called.
    template <typename Function> static Function *function(HMODULE library, const char *name) {
        return reinterpret_cast<Function *>(reinterpret_cast<void *>(GetProcAddress(library, name)));
    }

    HMODULE system = nullptr;
    HMODULE forwardedTo = nullptr;
    HMODULE host = nullptr;
};

TEST_F(XInputProxy, ExportsEveryFunctionOfTheSystemDllUnderItsOrdinalAndName) {
    const std::vector<Export> systemExports = exportsOf(system);
    ASSERT_FALSE(systemExports.empty());
    // The check goes one way: the host may export more than the system DLL, but nothing less.
    for (const Export &entry : systemExports) {
        SCOPED_TRACE("ordinal " + std::to_string(entry.ordinal) + " " + entry.name);
        // The macro packs the ordinal into the name parameter, which makes GetProcAddress search
        // by number.
        FARPROC byOrdinal = GetProcAddress(host, MAKEINTRESOURCEA(entry.ordinal));
        EXPECT_NE(byOrdinal, nullptr);
        if (!entry.name.empty()) {
            // Name and ordinal must lead to the same address, so that programs importing either
            // way reach one function.
            EXPECT_EQ(GetProcAddress(host, entry.name.c_str()), byOrdinal);
        }
    }
}

TEST_F(XInputProxy, AnswersGetStateAndGetCapabilitiesAsTheSystemDllDoes) {
    auto *systemGetState = function<decltype(XInputGetState)>(forwardedTo, "XInputGetState");
    auto *hostGetState = function<decltype(XInputGetState)>(host, "XInputGetState");
    auto *systemGetCapabilities = function<decltype(XInputGetCapabilities)>(forwardedTo, "XInputGetCapabilities");
    auto *hostGetCapabilities = function<decltype(XInputGetCapabilities)>(host, "XInputGetCapabilities");
    // The pointers are called without further checks below.
    ASSERT_TRUE(systemGetState && hostGetState && systemGetCapabilities && hostGetCapabilities);

    // Four controllers and one index past them; both records start as the same garbage.
    for (DWORD userIndex = 0; userIndex <= XUSER_MAX_COUNT; ++userIndex) {
        SCOPED_TRACE("controller " + std::to_string(userIndex));
        XINPUT_STATE systemState, hostState;
        std::memset(&systemState, 0xA5, sizeof systemState);
        std::memset(&hostState, 0xA5, sizeof hostState);
        EXPECT_EQ(hostGetState(userIndex, &hostState), systemGetState(userIndex, &systemState));
        // The whole record is compared, including bytes that neither call wrote; they match only
        // because both records were filled alike.
        EXPECT_EQ(std::memcmp(&hostState, &systemState, sizeof hostState), 0);

        // Both values are spelled as DWORD because the braced list needs a single type. Together
        // with the five indexes this makes ten comparisons.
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

// A mod imports the host's functions from "xinput1_3.dll": once the host forwards, that name must
// still lead to the host alone, not to a system DLL of the same name.
TEST(XInputProxyForwarding, LeavesTheHostTheOnlyModuleOfItsName) {
    HMODULE host = hostXInput();
    ASSERT_NE(host, nullptr);
    auto *getState =
        reinterpret_cast<decltype(XInputGetState) *>(reinterpret_cast<void *>(GetProcAddress(host, "XInputGetState")));
    ASSERT_NE(getState, nullptr);
    XINPUT_STATE state;
    // The answer is ignored: the call is made for its effect, which is to have the host forward.
    getState(0, &state);

    std::vector<HMODULE> modules(1024);
    DWORD bytes = 0;
    ASSERT_TRUE(
        EnumProcessModules(GetCurrentProcess(), modules.data(), DWORD(modules.size() * sizeof(HMODULE)), &bytes));
    // EnumProcessModules reports its result in bytes; with 8-byte handles, 320 bytes become 40
    // modules.
    modules.resize(bytes / sizeof(HMODULE));
    std::vector<HMODULE> named;
    for (HMODULE module : modules) {
        wchar_t name[MAX_PATH];
        // A length of zero means the name couldn't be read, and that module is passed over. The
        // comparison ignores case, as Windows file names do.
        if (GetModuleBaseNameW(GetCurrentProcess(), module, name, MAX_PATH) != 0 &&
            _wcsicmp(name, L"xinput1_3.dll") == 0) {
            named.push_back(module);
        }
    }
    // This also depends on the fixture having freed the system DLL of the same name, if its tests
    // ran earlier in the process.
    EXPECT_EQ(named, std::vector<HMODULE>{host});
    // Looks the module up by its bare name without adding a reference, so the single FreeLibrary
    // below balances the load at the top.
    EXPECT_EQ(GetModuleHandleW(L"xinput1_3.dll"), host);
    FreeLibrary(host);
}

} // namespace
