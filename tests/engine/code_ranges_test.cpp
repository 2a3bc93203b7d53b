// The readable code of a mapped image, and searches that stay inside it, on pages whose protection
// the tests set themselves.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "engine/code_ranges.h"
#include "hand_made_image.h"

namespace {

constexpr size_t page = 4096;

// Pages of fresh memory, each given its own protection, freed at the end of the test.
class ReadableMemory : public ::testing::Test {
protected:
    uint8_t *allocate(const std::vector<DWORD> &protections) {
        base_ = static_cast<uint8_t *>(
            VirtualAlloc(nullptr, protections.size() * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        EXPECT_NE(base_, nullptr);
        std::memset(base_, 0xCC, protections.size() * page);
        for (size_t i = 0; i < protections.size(); ++i) {
            DWORD previous;
            EXPECT_TRUE(VirtualProtect(base_ + i * page, page, protections[i], &previous));
        }
        return base_;
    }
    void TearDown() override {
        if (base_ != nullptr) {
            VirtualFree(base_, 0, MEM_RELEASE);
        }
    }

private:
    uint8_t *base_ = nullptr;
};

const uint8_t signature[] = {0x48, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x03, 0x48};
const char mask[] = "xxx???xx";

// The lowest match of the one signature above over the ranges.
uint8_t *lowestMatch(const std::vector<MemoryRange> &ranges) {
    const PatternView view{signature, mask};
    uint8_t *found = nullptr;
    findInRanges(ranges, &view, 1, &found);
    return found;
}

TEST_F(ReadableMemory, KeepsOnlyReadablePagesAndJoinsTheOnesThatTouch) {
    uint8_t *base = allocate({PAGE_EXECUTE_READ, PAGE_READWRITE, PAGE_NOACCESS, PAGE_EXECUTE,
                              PAGE_EXECUTE_READ | PAGE_GUARD, PAGE_READONLY});
    const std::vector<MemoryRange> runs = readableRuns(base, 6 * page);

    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].begin, base);
    EXPECT_EQ(runs[0].size, 2 * page);
    EXPECT_EQ(runs[1].begin, base + 5 * page);
    EXPECT_EQ(runs[1].size, page);
    // Looking does not set off the guard page.
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(base + 4 * page, &region, sizeof region);
    EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ | PAGE_GUARD));
}

TEST_F(ReadableMemory, TellsWhetherEveryByteCanBeRead) {
    uint8_t *base = allocate({PAGE_READONLY, PAGE_EXECUTE_READ, PAGE_NOACCESS});
    EXPECT_TRUE(isReadable(base + page - 4, 8));
    EXPECT_TRUE(isReadable(base + 2 * page - 8, 8));
    EXPECT_FALSE(isReadable(base + 2 * page - 4, 8));
    EXPECT_FALSE(isReadable(base + 2 * page, 1));
}

TEST_F(ReadableMemory, FindsASignatureThatCrossesFromOneReadableRunIntoTheNext) {
    uint8_t *base = allocate({PAGE_READWRITE, PAGE_READWRITE});
    std::memcpy(base + page - 4, signature, sizeof signature);
    DWORD previous;
    VirtualProtect(base + page, page, PAGE_EXECUTE_READ, &previous);

    EXPECT_EQ(lowestMatch(readableRuns(base, 2 * page)), base + page - 4);
}

TEST_F(ReadableMemory, FindsASignatureThatEndsTheRangeAndNothingPastIt) {
    uint8_t *base = allocate({PAGE_READWRITE, PAGE_NOACCESS});
    uint8_t *end = base + page;
    std::memcpy(end - sizeof signature, signature, sizeof signature);

    EXPECT_EQ(findInRange({base, page}, signature, mask), end - sizeof signature);
    EXPECT_EQ(findInRange({base, page - 1}, signature, mask), nullptr);
    // The lower of two matches in two ranges, whichever of them holds more.
    std::memcpy(base + 16, signature, sizeof signature);
    EXPECT_EQ(lowestMatch({{base, 64}, {base + 64, page - 64}}), base + 16);
    EXPECT_EQ(findEveryInRanges({{base, 64}, {base + 64, page - 64}}, signature, mask),
              (std::vector<uint8_t *>{base + 16, end - sizeof signature}));
}

TEST_F(ReadableMemory, FindsEachOfSeveralSignaturesInTheLowestRangeThatHoldsIt) {
    uint8_t *base = allocate({PAGE_READWRITE, PAGE_NOACCESS, PAGE_READWRITE});
    const uint8_t other[] = {0x48, 0x8B, 0x1D, 0x00, 0x00, 0x00, 0x04, 0x48, 0x85, 0xDB};
    const char otherMask[] = "xxx???xxxx";
    const uint8_t absent[] = {0xE8, 0x00, 0x00, 0x00, 0x01};
    const char absentMask[] = "x???x";
    // The first signature in both ranges; the second only in the upper one, twice.
    std::memcpy(base + 100, signature, sizeof signature);
    std::memcpy(base + 2 * page + 8, signature, sizeof signature);
    std::memcpy(base + 2 * page + 40, other, sizeof other);
    std::memcpy(base + 2 * page + 80, other, sizeof other);
    const PatternView views[] = {{signature, mask}, {other, otherMask}, {absent, absentMask}};
    uint8_t *found[3] = {base, base, base};

    findInRanges({{base, page}, {base + 2 * page, page}}, views, 3, found);

    EXPECT_EQ(found[0], base + 100);
    EXPECT_EQ(found[1], base + 2 * page + 40);
    EXPECT_EQ(found[2], nullptr);
}

// A small image laid out by hand in fresh pages, as the loader would map it: the header page, a page
// without access, two pages of code, a page of data and an execute-only page; one more page past
// its end is reserved and never committed. Each case rewrites the headers (or a page's protection)
// the way a protected game may at run time.
constexpr size_t imagePages = 6;
constexpr uint32_t imageSize = imagePages * page;
constexpr DWORD codeRva = 2 * page, dataRva = 4 * page, lockedRva = 5 * page;

struct Headers {
    IMAGE_DOS_HEADER *dos;
    IMAGE_NT_HEADERS64 *nt;
    IMAGE_SECTION_HEADER *sections;
};

class HandMadeImage : public ::testing::Test {
public:
    void SetUp() override {
        base_ = static_cast<uint8_t *>(VirtualAlloc(nullptr, imageSize + page, MEM_RESERVE, PAGE_NOACCESS));
        ASSERT_NE(base_, nullptr);
        ASSERT_NE(VirtualAlloc(base_, imageSize, MEM_COMMIT, PAGE_READWRITE), nullptr);
        const DWORD code = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
        writeImageHeaders(base_, 0x400, imageSize,
                          {sectionHeader(".text", codeRva, page + page / 2, code),
                           sectionHeader(".data", dataRva, page, IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE),
                           sectionHeader(".locked", lockedRva, page, IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE)});
        const DWORD protections[imagePages] = {PAGE_READONLY,     PAGE_NOACCESS,  PAGE_EXECUTE_READ,
                                               PAGE_EXECUTE_READ, PAGE_READWRITE, PAGE_EXECUTE};
        for (size_t i = 0; i < imagePages; ++i) {
            protect(i * page, protections[i]);
        }
    }
    void TearDown() override {
        if (base_ != nullptr) {
            VirtualFree(base_, 0, MEM_RELEASE);
        }
    }

    void protect(size_t offset, DWORD protection) {
        DWORD previous;
        ASSERT_TRUE(VirtualProtect(base_ + offset, page, protection, &previous));
    }
    // Runs the rewrite with the header page writable, then gives it back its protection.
    void rewriteHeaders(const std::function<void(const Headers &)> &rewrite) {
        protect(0, PAGE_READWRITE);
        auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base_);
        auto *nt = reinterpret_cast<IMAGE_NT_HEADERS64 *>(base_ + dos->e_lfanew);
        rewrite({dos, nt, IMAGE_FIRST_SECTION(nt)});
        protect(0, PAGE_READONLY);
    }
    // The ranges as offsets from the image's base.
    std::vector<std::pair<size_t, size_t>> offsets(const std::vector<MemoryRange> &ranges) const {
        std::vector<std::pair<size_t, size_t>> result;
        for (const MemoryRange &range : ranges) {
            result.push_back({static_cast<size_t>(range.begin - base_), range.size});
        }
        return result;
    }

    uint8_t *base_ = nullptr;
};

using Offsets = std::vector<std::pair<size_t, size_t>>;

TEST_F(HandMadeImage, SearchesTheCodePagesWhateverTheHeadersSay) {
    const struct {
        const char *rewrite;
        std::function<void(HandMadeImage &)> apply;
        Offsets byTheHeaders;
        Offsets searched;
    } cases[] = {
        // The pages' share is whole pages: the code section's last page, past its end, too.
        {"none", [](HandMadeImage &) {}, {{codeRva, page + page / 2}}, {{codeRva, 2 * page}}},
        {"headers zeroed",
         [](HandMadeImage &image) { image.rewriteHeaders([](const Headers &h) { std::memset(h.dos, 0, page); }); },
         {},
         {{codeRva, 2 * page}}},
        {"execute flags cleared",
         [](HandMadeImage &image) {
             image.rewriteHeaders([](const Headers &h) {
                 for (int i = 0; i < 3; ++i) {
                     h.sections[i].Characteristics &= ~static_cast<DWORD>(IMAGE_SCN_MEM_EXECUTE);
                 }
             });
         },
         {},
         {{codeRva, 2 * page}}},
        {"a 32-bit optional header",
         [](HandMadeImage &image) {
             image.rewriteHeaders([](const Headers &h) { h.nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC; });
         },
         {},
         {{codeRva, 2 * page}}},
        {"a section count that runs the table past the headers",
         [](HandMadeImage &image) {
             image.rewriteHeaders([](const Headers &h) { h.nt->FileHeader.NumberOfSections = 0xFFFF; });
         },
         {},
         {{codeRva, 2 * page}}},
        {"a section table that runs into a page without access",
         [](HandMadeImage &image) {
             image.rewriteHeaders([](const Headers &h) {
                 h.nt->FileHeader.NumberOfSections = 0x70;
                 h.nt->OptionalHeader.SizeOfHeaders = 2 * page;
             });
         },
         {},
         {{codeRva, 2 * page}}},
        {"NT headers that run past the image",
         [](HandMadeImage &image) { image.rewriteHeaders([](const Headers &h) { h.dos->e_lfanew = imageSize - 16; }); },
         {},
         {{codeRva, 2 * page}}},
        // Cut at the image's end, and at the pages that can't be read.
        {"a code section size past the image",
         [](HandMadeImage &image) {
             image.rewriteHeaders([](const Headers &h) { h.sections[0].Misc.VirtualSize = 0xFFFFFFF0; });
         },
         {{codeRva, 3 * page}},
         {{codeRva, 3 * page}}},
        {"code said to lie in the data",
         [](HandMadeImage &image) {
             image.rewriteHeaders([](const Headers &h) { h.sections[0].VirtualAddress = dataRva; });
         },
         {{dataRva, page}},
         {{codeRva, 3 * page}}},
        {"a guard page in the code",
         [](HandMadeImage &image) { image.protect(codeRva + page, PAGE_EXECUTE_READ | PAGE_GUARD); },
         {{codeRva, page}},
         {{codeRva, page}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rewrite);
        TearDown();
        SetUp();
        c.apply(*this);

        EXPECT_EQ(offsets(readableCodeRanges(base_, imageSize)), c.byTheHeaders);
        const std::vector<MemoryRange> searched = runningCodeRanges(base_, imageSize);
        EXPECT_EQ(offsets(searched), c.searched);
        // Nothing outside the image, nothing that can't be read.
        for (const MemoryRange &range : searched) {
            EXPECT_TRUE(isReadable(range.begin, range.size));
            EXPECT_LE(range.begin + range.size, base_ + imageSize);
        }
    }
}

// A variable of this program's data and one of its functions.
int dataVariable = 1;
void codeFunction() {}

TEST(CodeRanges, CoverTheProgramsCodeButNotItsData) {
    HMODULE program = GetModuleHandleW(nullptr);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(program);
    const auto *nt =
        reinterpret_cast<const IMAGE_NT_HEADERS64 *>(reinterpret_cast<const uint8_t *>(program) + dos->e_lfanew);
    const std::vector<MemoryRange> code =
        readableCodeRanges(reinterpret_cast<uint8_t *>(program), nt->OptionalHeader.SizeOfImage);
    ASSERT_FALSE(code.empty());

    auto covers = [&code](const void *address) {
        for (const MemoryRange &range : code) {
            if (address >= range.begin && address < range.begin + range.size) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(covers(reinterpret_cast<const void *>(&codeFunction)));
    EXPECT_FALSE(covers(&dataVariable));
    EXPECT_FALSE(covers(program));
    for (size_t i = 1; i < code.size(); ++i) {
        EXPECT_GT(code[i].begin, code[i - 1].begin + code[i - 1].size);
    }
}

// The test program is untouched: the headers' code and the pages' code are the same sections.
TEST(CodeRanges, OfTheRunningProgramHoldTheCodeTheHeadersGive) {
    HMODULE program = GetModuleHandleW(nullptr);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(program);
    const auto *nt =
        reinterpret_cast<const IMAGE_NT_HEADERS64 *>(reinterpret_cast<const uint8_t *>(program) + dos->e_lfanew);
    auto *base = reinterpret_cast<uint8_t *>(program);
    const std::vector<MemoryRange> byTheHeaders = readableCodeRanges(base, nt->OptionalHeader.SizeOfImage);
    const std::vector<MemoryRange> searched = runningCodeRanges(base, nt->OptionalHeader.SizeOfImage);
    ASSERT_EQ(searched.size(), byTheHeaders.size());
    for (size_t i = 0; i < searched.size(); ++i) {
        EXPECT_EQ(searched[i].begin, byTheHeaders[i].begin);
        // The last page of a section is searched to its end.
        const uintptr_t headersEnd = reinterpret_cast<uintptr_t>(byTheHeaders[i].begin) + byTheHeaders[i].size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(searched[i].begin) + searched[i].size,
                  (headersEnd + page - 1) & ~(page - 1));
    }
}

TEST(CodeRanges, AreEmptyForMemoryThatIsNotAnImage) {
    static uint8_t notAnImage[page] = {'M', 'Z'};
    EXPECT_TRUE(readableCodeRanges(notAnImage, sizeof notAnImage).empty());
}

} // namespace
