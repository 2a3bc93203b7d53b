// Reads the export table of the built Oakhollow.dll as the Windows loader maps it, without running it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

namespace {

// Mapping as an image resource lays the sections out at their virtual addresses without running
// DllMain, so each RVA in the headers can be added straight to the image's base. A failed mapping
// fails the test and gives an empty list.
std::vector<std::string> exportedNames(const wchar_t *path) {
    HMODULE mapped = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (mapped == nullptr) {
        ADD_FAILURE() << "could not map the library, Windows error " << GetLastError();
        return {};
    }
    // The loader tags image-resource handles in their low bits.
    auto *image = reinterpret_cast<const BYTE *>(reinterpret_cast<ULONG_PTR>(mapped) & ~ULONG_PTR{3});
    auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image);
    auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(image + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::vector<std::string> names;
    // A library that exports nothing has an empty directory entry, and there is no table to read.
    if (directory.Size != 0) {
        auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(image + directory.VirtualAddress);
        auto *nameRvas = reinterpret_cast<const DWORD *>(image + exports->AddressOfNames);
        for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
            names.emplace_back(reinterpret_cast<const char *>(image + nameRvas[i]));
        }
        // A function exported by ordinal alone adds to the functions but not to the names.
        EXPECT_EQ(exports->NumberOfFunctions, exports->NumberOfNames) << "an export without a name";
    }
    // The names are copied into strings before this, as the mapped table goes away here.
    FreeLibrary(mapped);
    return names;
}

TEST(ModLibrary, ExportsModCreateAloneUnderItsPlainName) {
    EXPECT_EQ(exportedNames(L"Oakhollow.dll"), std::vector<std::string>{"ModCreate"});
}

} // namespace
