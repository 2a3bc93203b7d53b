// The release archive as a player gets it: what it holds, the shipped library's sections and exports,
// and a session of the sandbox game with the archive unpacked into its folder. The archive has been
// unpacked into bin\sessions\archive before these cases run; they only read that folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "game_session.h"
#include "mod/mod_info.h"

namespace {

namespace fs = std::filesystem;

fs::path unpacked() { return gameSession::binFolder() / "sessions" / "archive"; }

struct Section {
    std::string name;
    DWORD virtualAddress = 0;
    DWORD rawSize = 0;
    DWORD rawOffset = 0;
};

// The section table and the exported names of a PE image, read from its file without loading it.
struct PeFile {
    std::vector<Section> sections;
    std::vector<std::string> exports;
};

template <typename T> bool readAt(const std::string &bytes, size_t offset, T &value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return true;
}

std::string cString(const std::string &bytes, size_t offset) {
    return offset < bytes.size() ? std::string(bytes.c_str() + offset) : std::string();
}

// The file offset of an RVA, or 0 when no section's file data holds it.
size_t fileOffset(const std::vector<Section> &sections, DWORD rva) {
    for (const Section &section : sections) {
        if (rva >= section.virtualAddress && rva - section.virtualAddress < section.rawSize) {
            return section.rawOffset + (rva - section.virtualAddress);
        }
    }
    return 0;
}

// Long section names ("/4") point into the COFF string table, which follows the symbol table; the
// linker writes them there although image files are not meant to have any. Empty on a malformed file.
PeFile readPeFile(const std::string &bytes) {
    PeFile pe;
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    if (!readAt(bytes, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || !readAt(bytes, dos.e_lfanew, nt) ||
        nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        return pe;
    }
    const IMAGE_FILE_HEADER &file = nt.FileHeader;
    const size_t stringTable = size_t{file.PointerToSymbolTable} + size_t{file.NumberOfSymbols} * 18;
    const size_t table = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + file.SizeOfOptionalHeader;
    for (WORD i = 0; i < file.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER header;
        if (!readAt(bytes, table + i * sizeof header, header)) {
            return {};
        }
        std::string name(reinterpret_cast<const char *>(header.Name),
                         strnlen(reinterpret_cast<const char *>(header.Name), 8));
        if (name.size() > 1 && name[0] == '/' && file.PointerToSymbolTable != 0) {
            name = cString(bytes, stringTable + std::stoul(name.substr(1)));
        }
        pe.sections.push_back({name, header.VirtualAddress, header.SizeOfRawData, header.PointerToRawData});
    }
    const IMAGE_DATA_DIRECTORY &directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    IMAGE_EXPORT_DIRECTORY exports;
    if (directory.Size == 0 || !readAt(bytes, fileOffset(pe.sections, directory.VirtualAddress), exports)) {
        return pe;
    }
    const size_t names = fileOffset(pe.sections, exports.AddressOfNames);
    for (DWORD i = 0; i < exports.NumberOfNames; ++i) {
        DWORD nameRva = 0;
        if (readAt(bytes, names + i * sizeof nameRva, nameRva)) {
            pe.exports.push_back(cString(bytes, fileOffset(pe.sections, nameRva)));
        }
    }
    return pe;
}

const Section *findSection(const PeFile &pe, const std::string &name) {
    for (const Section &section : pe.sections) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

TEST(ReleaseArchive, HoldsTheModLibraryAndItsReadmeAlone) {
    std::set<std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(unpacked())) {
        entries.insert(fs::relative(entry.path(), unpacked()).generic_string());
    }
    EXPECT_EQ(entries, (std::set<std::string>{"Oakhollow-README.txt", "mods", "mods/Oakhollow.dll"}));
}

TEST(ReleaseArchive, ReadmeNamesTheVersionAndEndsEveryLineWithCrLf) {
    const std::string text = gameSession::readBytes(unpacked() / "Oakhollow-README.txt");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.rfind("Oakhollow " OAKHOLLOW_VERSION " by Quorrin7\r\n", 0), 0u) << text.substr(0, 80);
    size_t lines = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1), ++lines) {
        ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "line " << lines + 1 << " ends without CR";
    }
    EXPECT_EQ(text.back(), '\n');
    // Under Proton and Wine the host loads only with this override, so players must get it exactly.
    EXPECT_NE(text.find("\r\n      WINEDLLOVERRIDES=\"xinput1_3=n,b\" %command%\r\n"), std::string::npos);
}

TEST(ReleaseArchive, LibraryHasNoDebugSectionsAndLinksToItsDebugFile) {
    const PeFile pe = readPeFile(gameSession::readBytes(unpacked() / "mods" / "Oakhollow.dll"));
    ASSERT_NE(findSection(pe, ".text"), nullptr) << "not a PE image with a code section";
    for (const Section &section : pe.sections) {
        EXPECT_NE(section.name.rfind(".debug", 0), 0u) << section.name;
        EXPECT_NE(section.name.rfind("/", 0), 0u) << "a long section name without its string table";
    }
    const Section *link = findSection(pe, ".gnu_debuglink");
    ASSERT_NE(link, nullptr);
    const std::string bytes = gameSession::readBytes(unpacked() / "mods" / "Oakhollow.dll");
    EXPECT_EQ(cString(bytes, link->rawOffset), "Oakhollow.dll.debug");
}

TEST(ReleaseArchive, LibraryExportsModCreateAlone) {
    const PeFile pe = readPeFile(gameSession::readBytes(unpacked() / "mods" / "Oakhollow.dll"));
    EXPECT_EQ(pe.exports, std::vector<std::string>{"ModCreate"});
}

// The project's version as the four numbers of a version resource, the missing ones 0.
std::string fourPartVersion(std::string version) {
    for (size_t dots = std::count(version.begin(), version.end(), '.'); dots < 3; ++dots) {
        version += ".0";
    }
    return version;
}

std::string dotted(DWORD mostSignificant, DWORD leastSignificant) {
    return std::to_string(HIWORD(mostSignificant)) + "." + std::to_string(LOWORD(mostSignificant)) + "." +
           std::to_string(HIWORD(leastSignificant)) + "." + std::to_string(LOWORD(leastSignificant));
}

// Read as Explorer and crash reporters read it, through the system's version functions, from the
// library as the archive ships it; its texts are the Info record's.
TEST(ReleaseArchive, LibraryCarriesAVersionResourceWithItsInfoRecordsVersionAndAuthor) {
    const std::wstring library = (unpacked() / "mods" / "Oakhollow.dll").wstring();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(library.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version resource (error " << GetLastError() << ")";
    std::vector<char> resource(size);
    ASSERT_TRUE(GetFileVersionInfoW(library.c_str(), 0, size, resource.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(resource.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    ASSERT_GE(length, sizeof *fixed);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS), fourPartVersion(OAKHOLLOW_VERSION));
    EXPECT_EQ(dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS), fourPartVersion(OAKHOLLOW_VERSION));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    // The texts live in the block of the resource's first language and code page.
    struct Translation {
        WORD language;
        WORD codePage;
    } *translations = nullptr;
    ASSERT_TRUE(VerQueryValueW(resource.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translations),
                               &length));
    ASSERT_GE(length, sizeof *translations);
    wchar_t block[32];
    swprintf(block, 32, L"\\StringFileInfo\\%04x%04x\\", translations[0].language, translations[0].codePage);

    const struct {
        const wchar_t *name;
        std::string expected;
    } texts[] = {
        {L"FileVersion", OAKHOLLOW_VERSION}, {L"ProductVersion", OAKHOLLOW_VERSION},
        {L"ProductName", OAKHOLLOW_NAME},    {L"CompanyName", OAKHOLLOW_AUTHORS},
        {L"InternalName", "Oakhollow.dll"},  {L"OriginalFilename", "Oakhollow.dll"},
    };
    for (const auto &text : texts) {
        SCOPED_TRACE(std::string(text.name, text.name + wcslen(text.name)));
        wchar_t *value = nullptr;
        ASSERT_TRUE(VerQueryValueW(resource.data(), (std::wstring(block) + text.name).c_str(),
                                   reinterpret_cast<void **>(&value), &length));
        EXPECT_EQ(std::string(value, value + wcslen(value)), text.expected);
    }
    wchar_t *description = nullptr;
    ASSERT_TRUE(VerQueryValueW(resource.data(), (std::wstring(block) + L"FileDescription").c_str(),
                               reinterpret_cast<void **>(&description), &length));
    EXPECT_NE(wcslen(description), 0u);
}

// The text of each "[12:00:00] [Oakhollow] [info] text" line, in order.
std::vector<std::string> oakhollowLines(const std::string &output) {
    const std::string marker = "] [Oakhollow] [info] ";
    std::vector<std::string> found;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t at = line.find(marker);
        if (at != std::string::npos) {
            found.push_back(line.substr(at + marker.size()));
        }
    }
    return found;
}

TEST(ReleaseArchive, UnpackedIntoAGameFolderPlaysTheModFromSetupToCleanup) {
    const fs::path folder = gameSession::binFolder() / "sessions" / "archive-game";
    fs::remove_all(folder);
    gameSession::layOut(folder, "game.exe", {});
    // As unzipping does: into the folders that exist already.
    for (const auto &entry : fs::recursive_directory_iterator(unpacked())) {
        const fs::path target = folder / fs::relative(entry.path(), unpacked());
        if (entry.is_directory()) {
            fs::create_directories(target);
        } else {
            fs::copy_file(entry.path(), target);
        }
    }

    const gameSession::Played played = gameSession::play(folder);

    EXPECT_EQ(played.exitCode, 0u);
    const std::vector<std::string> expected = {
        "Finished Oakhollow setup!",   "Oakhollow's post setup has been completed!",
        "Oakhollow adding recipes...", "Got Player",
        "Oakhollow adding recipes...", "Got Player",
        "Oakhollow finished cleanup!",
    };
    const std::string logFile = gameSession::readBytes(folder / "sandbox-host.log");
    EXPECT_EQ(oakhollowLines(played.console), expected);
    EXPECT_EQ(oakhollowLines(logFile), expected);
    EXPECT_NE(logFile.find("loaded mods\\Oakhollow.dll: Oakhollow " OAKHOLLOW_VERSION " by Quorrin7"),
              std::string::npos)
        << logFile;
    EXPECT_TRUE(fs::exists(folder / "config" / "Oakhollow.cfg"));
}

} // namespace
