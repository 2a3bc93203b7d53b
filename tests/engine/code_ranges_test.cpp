// The readable code of a mapped image, and searches that stay inside it, on pages whose protection
// the tests set themselves.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <vector>

#include "engine/code_ranges.h"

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

TEST(CodeRanges, AreEmptyForMemoryThatIsNotAnImage) {
    static uint8_t notAnImage[page] = {'M', 'Z'};
    EXPECT_TRUE(readableCodeRanges(notAnImage, sizeof notAnImage).empty());
}

} // namespace
