// oakhollow-anchors on game updates made here: the stand-in game built with a changed engine function
// and with code put before it, and real DLLs that Wine ships, patched with a changed and a repeated
// site. Every site must be named, and repaired to a signature that this file's own walk of the
// file's bytes (its executable sections read from disk, with no loader and no scanner) finds exactly
// once, at the site.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/signatures.h"
#include "game_session.h"
#include "instructions.h"
#include "signature_text.h"

namespace {

using gameSession::binFolder;

std::vector<uint8_t> readFile(const std::filesystem::path &path) {
    const std::string bytes = gameSession::readBytes(path);
    return {bytes.begin(), bytes.end()};
}

void writeFile(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A PE file as it lies on disk.
class PeFile {
public:
    struct Section {
        uint32_t rva;
        uint32_t size;
        uint32_t fileOffset;
        bool executable;
    };

    explicit PeFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        const uint32_t pe = read32(0x3C);
        const size_t count = read16(pe + 6);
        const size_t table = pe + 24 + read16(pe + 20);
        for (size_t s = 0; s < count; ++s) {
            const size_t header = table + 40 * s;
            sections_.push_back({read32(header + 12), std::min(read32(header + 8), read32(header + 16)),
                                 read32(header + 20), (read32(header + 36) & IMAGE_SCN_MEM_EXECUTE) != 0});
        }
        exportDirectory_ = read32(pe + 24 + 112);
    }

    std::vector<uint8_t> &bytes() { return bytes_; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    const std::vector<Section> &sections() const { return sections_; }

    size_t offsetOf(uint32_t rva) const {
        for (const Section &section : sections_) {
            if (rva >= section.rva && rva < section.rva + section.size) {
                return section.fileOffset + (rva - section.rva);
            }
        }
        ADD_FAILURE() << "RVA " << rva << " lies in no section's file bytes";
        return 0;
    }

    // The RVA of a named export, from the file's export directory; 0 when there is none.
    uint32_t exportRva(const std::string &name) const {
        const size_t directory = offsetOf(exportDirectory_);
        const uint32_t names = read32(directory + 24);
        const size_t nameTable = offsetOf(read32(directory + 32));
        const size_t ordinalTable = offsetOf(read32(directory + 36));
        const size_t functionTable = offsetOf(read32(directory + 28));
        for (uint32_t n = 0; n < names; ++n) {
            const char *exported = reinterpret_cast<const char *>(&bytes_[offsetOf(read32(nameTable + 4 * n))]);
            if (name == exported) {
                return read32(functionTable + 4 * read16(ordinalTable + 2 * n));
            }
        }
        return 0;
    }

    // Every RVA in an executable section at which the whole signature lies and matches, lowest first.
    std::vector<uint32_t> walk(const ParsedSignature &signature) const {
        std::vector<uint32_t> matches;
        const size_t length = signature.mask.size();
        for (const Section &section : sections_) {
            if (!section.executable) {
                continue;
            }
            for (size_t i = 0; i + length <= section.size; ++i) {
                bool matchesHere = true;
                for (size_t k = 0; k < length && matchesHere; ++k) {
                    matchesHere =
                        signature.mask[k] != 'x' || bytes_[section.fileOffset + i + k] == signature.pattern[k];
                }
                if (matchesHere) {
                    matches.push_back(section.rva + static_cast<uint32_t>(i));
                }
            }
        }
        return matches;
    }

private:
    uint32_t read32(size_t at) const {
        uint32_t value;
        std::memcpy(&value, &bytes_[at], sizeof value);
        return value;
    }
    uint32_t read16(size_t at) const { return bytes_[at] | bytes_[at + 1] << 8; }

    std::vector<uint8_t> bytes_;
    std::vector<Section> sections_;
    uint32_t exportDirectory_ = 0;
};

struct ToolRun {
    DWORD status = 999;
    std::string out;
    std::string err;
};

std::string withoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Runs oakhollow-anchors from the bin folder with the arguments, each quoted.
ToolRun runTool(const std::vector<std::string> &arguments) {
    std::wstring quoted;
    for (const std::string &argument : arguments) {
        quoted += (quoted.empty() ? L"\"" : L" \"") + std::filesystem::path(argument).wstring() + L"\"";
    }
    const std::filesystem::path folder = binFolder();
    const gameSession::Ran ran = gameSession::run(folder, folder / "oakhollow-anchors.exe", quoted, 120000, false);
    return {ran.exitCode, withoutCarriageReturns(ran.out), withoutCarriageReturns(ran.err)};
}

std::string hexRva(uint32_t rva) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", rva);
    return text;
}

// The one line of the output that starts with the prefix; fails the test when there is not one.
std::string lineStarting(const std::string &output, const std::string &prefix) {
    std::vector<std::string> found;
    size_t begin = 0;
    while (begin < output.size()) {
        const size_t end = output.find('\n', begin);
        const std::string line = output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
        begin = end == std::string::npos ? output.size() : end + 1;
    }
    EXPECT_EQ(found.size(), 1u) << "lines starting with \"" << prefix << "\" in:\n" << output;
    return found.empty() ? "" : found.front();
}

// Checks that the tool repaired the signature to one that the file's own walk finds exactly once,
// at siteRva, and that the tool named that site.
void expectRepairedAt(const std::string &output, const std::string &name, const PeFile &newer, uint32_t siteRva) {
    const std::string line = lineStarting(output, name + ": repaired: ");
    std::smatch parts;
    ASSERT_TRUE(std::regex_search(line, parts, std::regex(": repaired: \"([0-9A-F? ]+)\" at RVA (0x[0-9A-F]{8}),")))
        << line;
    EXPECT_EQ(parts[2].str(), hexRva(siteRva)) << line;
    std::string error;
    const std::optional<ParsedSignature> repaired = parseSignature(parts[1].str(), error);
    ASSERT_TRUE(repaired.has_value()) << error;
    EXPECT_LE(repaired->mask.size(), 64u);
    EXPECT_EQ(newer.walk(*repaired), std::vector<uint32_t>{siteRva}) << parts[1].str();
    // The C++ form holds the same signature.
    const std::string initializer = lineStarting(output, name + ": for engine/signatures.h: ");
    EXPECT_NE(initializer.find("\"" + repaired->mask + "\""), std::string::npos) << initializer;
}

ParsedSignature engineSignature(int n) {
    const Signature &signature = engineSignatures[n];
    const size_t length = std::strlen(signature.mask);
    return {{signature.pattern, signature.pattern + length}, signature.mask};
}

struct StandInUpdate {
    const char *image;
    // Per engine signature: the function whose code it matches, the site's distance from its start,
    // and whether the update changed the site's bytes.
    struct Site {
        const char *function;
        uint32_t offset;
        bool changed;
    } sites[3];
};

TEST(Repair, RepairsTheStandInGameAfterItsEngineChangedAndMoved) {
    const std::vector<StandInUpdate> updates = {
        {"game_with_changed_engine.exe",
         {{"engineWorldIsLoaded", 0, true}, {"engineRegisterObjects", 4, false}, {"engineCheckPlayerSlot", 1, false}}},
        {"game_with_moved_engine.exe",
         {{"engineWorldIsLoaded", 0, true}, {"engineRegisterObjects", 4, false}, {"engineCheckPlayerSlot", 1, false}}},
    };
    const PeFile older(readFile(binFolder() / "game.exe"));
    for (const StandInUpdate &update : updates) {
        SCOPED_TRACE(update.image);
        const PeFile newer(readFile(binFolder() / update.image));
        const ToolRun check = runTool({update.image});
        EXPECT_EQ(check.status, 1u) << check.out;
        const ToolRun repair = runTool({update.image, "--repair", "game.exe"});
        EXPECT_EQ(repair.status, 0u) << repair.out << repair.err;
        for (int n = 0; n < 3; ++n) {
            const StandInUpdate::Site &site = update.sites[n];
            const std::string name = engineSignatures[n].anchorName;
            SCOPED_TRACE(name);
            const uint32_t siteRva = newer.exportRva(site.function) + site.offset;
            ASSERT_NE(siteRva, site.offset) << "no export " << site.function;
            ASSERT_EQ(older.walk(engineSignature(n)),
                      std::vector<uint32_t>{older.exportRva(site.function) + site.offset});
            if (site.changed) {
                EXPECT_EQ(lineStarting(check.out, name + ": nearest "),
                          name + ": nearest at RVA " + hexRva(siteRva) + ", target RVA " +
                              hexRva(newer.exportRva("engineWorld")) +
                              ": 1 of 10 fixed bytes differ: byte 12 is C0, not B0");
                expectRepairedAt(repair.out, name, newer, siteRva);
            } else {
                EXPECT_EQ(newer.walk(engineSignature(n)), std::vector<uint32_t>{siteRva});
                EXPECT_NE(lineStarting(repair.out, name + ": needs no repair: found once at RVA " + hexRva(siteRva)),
                          "");
            }
        }
    }
}

// A modder's signature of engineRegisterObjects' first 16 bytes, copied from a hex view of game.exe,
// after an update in which the function's prologue grew by a push and its calls moved by a byte:
// the byte-by-byte nearest start is the old first instruction, one byte into the function, but the
// repair names the new entry.
TEST(Repair, RepairsAFunctionsEntryAfterItsPrologueGrew) {
    const PeFile older(readFile(binFolder() / "game.exe"));
    const PeFile newer(readFile(binFolder() / "game_with_grown_prologue.exe"));
    const uint32_t oldEntry = older.exportRva("engineRegisterObjects");
    const uint32_t newEntry = newer.exportRva("engineRegisterObjects");
    ASSERT_NE(oldEntry, 0u);
    const uint8_t *at = &older.bytes()[older.offsetOf(oldEntry)];
    const std::string text = signatureText(at, "xxxxxxxxxxxxxxxx");
    ASSERT_EQ(older.walk(ParsedSignature{{at, at + 16}, "xxxxxxxxxxxxxxxx"}), std::vector<uint32_t>{oldEntry});

    const ToolRun check = runTool({"game_with_grown_prologue.exe", text});
    EXPECT_EQ(check.status, 1u) << check.out;
    EXPECT_NE(lineStarting(check.out, text + ": nearest at RVA " + hexRva(newEntry + 1)), "");
    const ToolRun repair = runTool({"game_with_grown_prologue.exe", "--repair", "game.exe", text});
    EXPECT_EQ(repair.status, 0u) << repair.out << repair.err;
    expectRepairedAt(repair.out, text, newer, newEntry);
    EXPECT_NE(lineStarting(repair.out, text + ": it covers push rbx; sub rsp, 0x28"), "");
}

// A site in a real DLL: a RIP-relative load (48 8B 05 disp32) that starts an instruction and the six
// bytes after it, which match only there, from the middle of its first executable section on.
struct RealSite {
    uint32_t rva;
    ParsedSignature signature;
};

// Whether decoding reaches the byte at `at` from every start 24 to 40 bytes before it: instructions
// fall in step within a few, so a byte inside an instruction (the displacement of a jump, say) is
// passed over from most of them.
// Whether decoding from `start` reaches the byte at `at`.
bool startsAnInstructionFrom(const std::vector<uint8_t> &bytes, size_t start, size_t at) {
    size_t offset = start;
    while (offset < at) {
        const auto layout = decodeLayout(&bytes[offset], bytes.size() - offset);
        offset += layout ? layout->length : 1;
    }
    return offset == at;
}

bool startsAnInstruction(const std::vector<uint8_t> &bytes, size_t at) {
    for (size_t start = at - 40; start < at - 24; ++start) {
        if (!startsAnInstructionFrom(bytes, start, at)) {
            return false;
        }
    }
    return true;
}

std::optional<RealSite> pickSite(const PeFile &file) {
    for (const PeFile::Section &section : file.sections()) {
        if (!section.executable) {
            continue;
        }
        const std::vector<uint8_t> &bytes = file.bytes();
        for (uint32_t i = section.size / 2; i + 16 <= section.size; ++i) {
            const uint8_t *at = &bytes[section.fileOffset + i];
            if (at[0] != 0x48 || at[1] != 0x8B || at[2] != 0x05 ||
                !startsAnInstruction(bytes, section.fileOffset + i)) {
                continue;
            }
            ParsedSignature signature{{at, at + 13}, "xxx????xxxxxx"};
            std::fill(signature.pattern.begin() + 3, signature.pattern.begin() + 7, 0);
            if (file.walk(signature) == std::vector<uint32_t>{section.rva + i}) {
                return RealSite{section.rva + i, signature};
            }
        }
        break;
    }
    return std::nullopt;
}

class RealDllUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = binFolder() / scratchName();
        std::filesystem::remove_all(scratch_);
        std::filesystem::create_directories(scratch_);
    }
    void TearDown() override { std::filesystem::remove_all(scratch_); }

    static std::string scratchName() { return "repair_test_dlls." + std::to_string(GetCurrentProcessId()); }
    // A file in the folder as the tool takes it, relative to the bin folder.
    std::string inScratch(const std::string &name) const { return scratchName() + "\\" + name; }
    std::filesystem::path scratch_;
};

const char *const wineDlls = "Z:\\usr\\lib\\x86_64-linux-gnu\\wine\\x86_64-windows\\";

TEST_F(RealDllUpdates, NamesAndRepairsAChangedAndARepeatedSite) {
    for (const char *dll : {"winmm.dll", "comctl32.dll", "ws2_32.dll", "crypt32.dll"}) {
        SCOPED_TRACE(dll);
        const std::string original = std::string(wineDlls) + dll;
        PeFile older(readFile(original));
        const std::optional<RealSite> site = pickSite(older);
        ASSERT_TRUE(site.has_value());
        const std::string text = signatureText(site->signature.pattern.data(), site->signature.mask.c_str());
        const size_t at = older.offsetOf(site->rva);

        // One fixed byte of the site changed: byte 8, in the instruction after the load. Real code has
        // many starts as near as that, listed lowest first, so the check lists up to 100.
        PeFile changed(older.bytes());
        changed.bytes()[at + 8] ^= 0x01;
        writeFile(scratch_ / ("changed_" + std::string(dll)), changed.bytes());
        // The site's first 24 bytes repeated over code a quarter of the section lower.
        PeFile repeated(older.bytes());
        const PeFile::Section &code = *std::find_if(older.sections().begin(), older.sections().end(),
                                                    [](const PeFile::Section &s) { return s.executable; });
        const uint32_t copyRva = code.rva + code.size / 4;
        std::copy_n(older.bytes().begin() + at, 24, repeated.bytes().begin() + older.offsetOf(copyRva));
        writeFile(scratch_ / ("repeated_" + std::string(dll)), repeated.bytes());

        const ToolRun changedCheck = runTool({inScratch("changed_" + std::string(dll)), "--candidates", "100", text});
        EXPECT_EQ(changedCheck.status, 1u);
        EXPECT_EQ(lineStarting(changedCheck.out, text + ": not found"), text + ": not found");
        EXPECT_NE(changedCheck.out.find(text + ": nearest at RVA " + hexRva(site->rva) + ", "), std::string::npos)
            << changedCheck.out;
        const ToolRun changedRepair = runTool({inScratch("changed_" + std::string(dll)), "--repair", original, text});
        EXPECT_EQ(changedRepair.status, 0u) << changedRepair.out;
        expectRepairedAt(changedRepair.out, text, changed, site->rva);

        const ToolRun repeatedCheck = runTool({inScratch("repeated_" + std::string(dll)), text});
        EXPECT_EQ(repeatedCheck.status, 1u);
        EXPECT_EQ(lineStarting(repeatedCheck.out, text + ": ambiguous, 2 matches: at RVA " + hexRva(copyRva)).empty(),
                  false);
        const ToolRun repeatedRepair = runTool({inScratch("repeated_" + std::string(dll)), "--repair", original, text});
        EXPECT_EQ(repeatedRepair.status, 0u) << repeatedRepair.out;
        expectRepairedAt(repeatedRepair.out, text, repeated, site->rva);
    }
}

// The site and 6.5 KiB around it copied 8 KiB lower, over other functions, referring to the same
// data: by the code around it the two starts agree alike, but the unwind table still gives the
// site's function where it was, and the copy lies across the entries of others. The site stays in
// the function matched to its own, and since only the displacements tell it from its copy, the
// proposal keeps them fixed and says so.
TEST_F(RealDllUpdates, KeepsTheSiteInItsFunctionWhenItsCodeIsCopiedOverOtherFunctions) {
    const std::string original = std::string(wineDlls) + "winmm.dll";
    PeFile older(readFile(original));
    const std::optional<RealSite> site = pickSite(older);
    ASSERT_TRUE(site.has_value());
    const std::string text = signatureText(site->signature.pattern.data(), site->signature.mask.c_str());
    PeFile twice(older.bytes());
    const size_t at = older.offsetOf(site->rva);
    twice.bytes()[at + 8] ^= 0x01;
    const uint32_t copyRva = site->rva - 0x2000;
    const size_t copyAt = older.offsetOf(copyRva);
    std::copy_n(twice.bytes().begin() + at - 0x600, 0x1A00, twice.bytes().begin() + copyAt - 0x600);
    // As a linker would copy the code: its RIP-relative operands still refer to the same data (and
    // its texts), 0x2000 further from the copy. Decoded from a start that falls in step at the site.
    size_t from = at - 0x600;
    while (!startsAnInstructionFrom(twice.bytes(), from, at)) {
        ++from;
    }
    for (size_t offset = from; offset < at + 0x1400;) {
        const auto layout = decodeLayout(&twice.bytes()[offset], twice.bytes().size() - offset);
        if (layout && layout->relative.size == 4 && !layout->relativeIsBranch) {
            uint8_t *field = &twice.bytes()[copyAt + (offset - at) + layout->relative.offset];
            int32_t displacement;
            std::memcpy(&displacement, field, sizeof displacement);
            displacement += 0x2000;
            std::memcpy(field, &displacement, sizeof displacement);
        }
        offset += layout ? layout->length : 1;
    }
    writeFile(scratch_ / "twice.dll", twice.bytes());
    const ToolRun repair = runTool({inScratch("twice.dll"), "--repair", original, text});
    EXPECT_EQ(repair.status, 0u) << repair.out;
    const std::string placed = lineStarting(repair.out, text + ": the new site at RVA " + hexRva(site->rva));
    EXPECT_NE(placed.find(" of the older build matched by "), std::string::npos) << repair.out;
    EXPECT_NE(lineStarting(repair.out, text + ": repaired: "), "") << repair.out;
    EXPECT_NE(lineStarting(repair.out, text + ": its call, jump and RIP-relative displacements are fixed"), "")
        << repair.out;
}

} // namespace
