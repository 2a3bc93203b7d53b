#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "engine/scanner.h"
#include "engine/scanner_kernels.h"

namespace {

// The scan exactly as described: every start below size - maskLength, lowest first, matchesAt's
// rule written out again.
uintptr_t referenceFind(const uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask, int32_t offset) {
    const int64_t maskLength = static_cast<int64_t>(std::strlen(mask));
    for (int64_t i = 0; i < static_cast<int64_t>(size) - maskLength; ++i) {
        bool matches = true;
        for (int64_t k = 0; k < maskLength && matches; ++k) {
            matches = mask[k] != 'x' || base[i + k] == pattern[k];
        }
        if (matches) {
            return reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(i + offset);
        }
    }
    return 0;
}

struct Scan {
    const char *name;
    // Null for the public findPattern, which picks its own walk.
    PatternWalk walk;
};

// Every way a scan can run on this CPU.
std::vector<Scan> scans() {
    std::vector<Scan> all = {{"findPattern", nullptr}, {"sse2", walkSse2}};
    if (cpuHasAvx2()) {
        all.push_back({"avx2", walkAvx2});
    }
    return all;
}

uintptr_t run(const Scan &scan, uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask,
              int32_t offset) {
    uint8_t *found = scan.walk == nullptr ? findPattern(base, size, pattern, mask, offset)
                                          : findPatternWith(scan.walk, base, size, pattern, mask, offset);
    return reinterpret_cast<uintptr_t>(found);
}

struct EdgeCase {
    const char *what;
    std::vector<uint8_t> memory;
    std::vector<uint8_t> pattern;
    const char *mask;
    int32_t offset;
    // The start expected, or -1 for null.
    int64_t start;
};

TEST(Scanner, GivesTheDescribedAnswerAtEveryEdge) {
    const std::vector<EdgeCase> cases = {
        {"size equal to the mask's length", {1, 2, 3}, {1, 2, 3}, "xxx", 0, -1},
        {"occurrence at the last start examined", {9, 1, 2, 3, 9}, {1, 2, 3}, "xxx", 0, 1},
        {"occurrence only at size - maskLength", {9, 9, 1, 2, 3}, {1, 2, 3}, "xxx", 0, -1},
        {"two occurrences", {1, 2, 9, 1, 2, 9, 9}, {1, 2}, "xx", 0, 0},
        {"two occurrences, plus offset", {9, 1, 2, 9, 1, 2, 9}, {1, 2}, "xx", 4, 5},
        {"empty mask", {7}, {}, "", 3, 3},
        {"empty mask, empty region", {}, {}, "", 0, -1},
        {"only wildcards", {5, 6, 7, 8}, {0, 0, 0}, "???", 0, 0},
        {"only wildcards, no room", {5, 6, 7}, {0, 0, 0}, "???", 0, -1},
        {"upper-case X is a wildcard", {9, 1, 7, 3, 9}, {1, 2, 3}, "xXx", 0, 1},
        {"any other character is a wildcard", {1, 5, 6, 7, 2, 9}, {1, 0, 0, 0, 2}, "x? yx", 0, 0},
        {"bytes 0x80 to 0xFF", {0x7F, 0x80, 0xC3, 0xFF, 0x00}, {0x80, 0xC3, 0xFF}, "xxx", 0, 1},
        {"a high byte does not match its low twin", {0x01, 0x03, 0x80, 0x00}, {0x81, 0x03}, "xx", 0, -1},
        {"negative offset", {9, 9, 9, 1, 2, 9}, {1, 2}, "xx", -3, 0},
        {"region shorter than the mask", {1, 2}, {1, 2, 3, 4, 5}, "xx???", 0, -1},
        {"first fixed byte after wildcards", {9, 9, 4, 9, 9}, {0, 0, 4}, "??x", 0, 0},
        {"trailing wildcards count toward the length", {4, 9, 9}, {4, 0, 0}, "x??", 0, -1},
    };
    for (const Scan &scan : scans()) {
        for (const EdgeCase &c : cases) {
            SCOPED_TRACE(std::string(scan.name) + ": " + c.what);
            std::vector<uint8_t> memory = c.memory;
            uint8_t *base = memory.data();
            const uintptr_t expected =
                c.start < 0 ? 0 : reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(c.start);
            EXPECT_EQ(run(scan, base, static_cast<uint32_t>(memory.size()), c.pattern.data(), c.mask, c.offset),
                      expected);
        }
    }
}

TEST(Scanner, MatchesAtStopsAtTheFirstDifferenceAndSkipsWildcards) {
    const uint8_t memory[] = {0x48, 0x8B, 0x05, 0x11, 0x22, 0x33, 0x03};
    const uint8_t pattern[] = {0x48, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x03};
    EXPECT_TRUE(matchesAt(memory, pattern, "xxx???x"));
    EXPECT_FALSE(matchesAt(memory, pattern, "xxxx??x"));
    EXPECT_TRUE(matchesAt(memory, pattern, ""));
}

// Random signatures over random memory, with copies planted near the edges, compared with the
// reference on every walk.
TEST(Scanner, AgreesWithTheReferenceOnRandomInputs) {
    std::mt19937 random(20240611);
    const auto below = [&random](uint32_t bound) {
        return bound == 0 ? 0u : std::uniform_int_distribution<uint32_t>(0, bound - 1)(random);
    };
    const char maskCharacters[] = {'x', 'x', 'x', '?', '?', 'X', '.'};
    const std::vector<Scan> allScans = scans();
    for (int round = 0; round < 6000; ++round) {
        // A small alphabet makes partial matches common; the full one brings in 0x80 to 0xFF.
        const uint32_t alphabet = below(3) == 0 ? 256 : 2 + below(3);
        // The small alphabets are 0xFE, 0xFF, 0x00 and 0x01: high and low bytes side by side.
        const auto randomByte = [&] {
            return static_cast<uint8_t>(alphabet == 256 ? below(256) : 0xFE + below(alphabet));
        };

        std::string mask(below(20), '?');
        for (char &c : mask) {
            c = maskCharacters[below(sizeof maskCharacters)];
        }
        if (below(4) == 0 && !mask.empty()) {
            mask.front() = '?';
            mask.back() = '?';
        }
        std::vector<uint8_t> pattern(mask.size());
        for (uint8_t &b : pattern) {
            b = randomByte();
        }

        const uint32_t lengthNear = static_cast<uint32_t>(mask.size()) + below(4);
        const uint32_t sizes[] = {lengthNear > 2 ? lengthNear - 2 : 0, lengthNear, below(300), below(5000)};
        const uint32_t size = sizes[below(4)];
        std::vector<uint8_t> memory(size + 1);
        for (uint8_t &b : memory) {
            b = randomByte();
        }
        // Plant copies, often in the last starts (examined or just beyond the bound).
        for (uint32_t copies = below(3); copies > 0 && size >= mask.size(); --copies) {
            const uint32_t room = size - static_cast<uint32_t>(mask.size()) + 1;
            const uint32_t start = below(2) == 0 ? room - 1 - below(std::min<uint32_t>(room, 3)) : below(room);
            for (size_t k = 0; k < mask.size(); ++k) {
                if (mask[k] == 'x') {
                    memory[start + k] = pattern[k];
                }
            }
        }
        const int32_t offset = static_cast<int32_t>(below(41)) - 20;

        const uintptr_t expected = referenceFind(memory.data(), size, pattern.data(), mask.c_str(), offset);
        for (const Scan &scan : allScans) {
            ASSERT_EQ(run(scan, memory.data(), size, pattern.data(), mask.c_str(), offset), expected)
                << scan.name << ", round " << round << ", size " << size << ", mask \"" << mask << "\"";
        }
    }
}

// Pages the test may read, followed by one it may not.
class GuardedPages {
public:
    explicit GuardedPages(size_t readablePages) {
#if defined(_WIN32)
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        pageSize_ = system.dwPageSize;
        total_ = (readablePages + 1) * pageSize_;
        memory_ = static_cast<uint8_t *>(VirtualAlloc(nullptr, total_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD previous;
        guarded_ = memory_ != nullptr &&
                   VirtualProtect(memory_ + readablePages * pageSize_, pageSize_, PAGE_NOACCESS, &previous);
#else
        pageSize_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        total_ = (readablePages + 1) * pageSize_;
        void *mapped = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        memory_ = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t *>(mapped);
        guarded_ = memory_ != nullptr && mprotect(memory_ + readablePages * pageSize_, pageSize_, PROT_NONE) == 0;
#endif
    }
    ~GuardedPages() {
#if defined(_WIN32)
        VirtualFree(memory_, 0, MEM_RELEASE);
#else
        munmap(memory_, total_);
#endif
    }
    bool guarded() const { return guarded_; }
    size_t pageSize() const { return pageSize_; }
    // The first inaccessible byte.
    uint8_t *end() const { return memory_ + total_ - pageSize_; }

private:
    size_t pageSize_ = 0;
    size_t total_ = 0;
    uint8_t *memory_ = nullptr;
    bool guarded_ = false;
};

// Regions that end flush against the inaccessible page, every size up to three pages, with memory
// that keeps the probe bytes matching so that candidates are confirmed right up to the end.
TEST(Scanner, NeverReadsPastTheRegionOrAWildcardPatternByte) {
    GuardedPages memoryPages(3);
    GuardedPages patternPage(1);
    ASSERT_TRUE(memoryPages.guarded());
    ASSERT_TRUE(patternPage.guarded());
    const size_t largest = 3 * memoryPages.pageSize();
    std::mt19937 random(7);
    uint8_t *memoryEnd = memoryPages.end();
    for (size_t i = 0; i < largest; ++i) {
        memoryEnd[-1 - static_cast<ptrdiff_t>(i)] = (random() & 1) ? 0x3B : 0x1D;
    }

    struct Signature {
        const char *mask;
        std::vector<uint8_t> fixedPrefix;
    };
    // The fixed bytes are laid flush against the pattern's guard page: a read of a trailing
    // wildcard pattern byte faults. 0x48 never occurs in the memory, so the scans for signatures
    // holding it walk to the end.
    const Signature signatures[] = {
        {"x?x?x", {0x3B, 0x00, 0x1D, 0x00, 0x48}},
        {"xx??", {0x1D, 0x3B}},
        {"xxx???xxxxxx", {0x48, 0x8B, 0x1D, 0x00, 0x00, 0x00, 0x04, 0x48, 0x85, 0xDB, 0x74, 0x3B}},
        {"x", {0x48}},
        {"", {}},
    };
    const std::vector<Scan> allScans = scans();
    for (const Signature &signature : signatures) {
        SCOPED_TRACE(std::string("mask \"") + signature.mask + "\"");
        uint8_t *pattern = patternPage.end() - signature.fixedPrefix.size();
        std::copy(signature.fixedPrefix.begin(), signature.fixedPrefix.end(), pattern);
        for (size_t size = 0; size <= largest; ++size) {
            uint8_t *base = memoryEnd - size;
            const uintptr_t expected = referenceFind(base, static_cast<uint32_t>(size), pattern, signature.mask, 0);
            for (const Scan &scan : allScans) {
                ASSERT_EQ(run(scan, base, static_cast<uint32_t>(size), pattern, signature.mask, 0), expected)
                    << scan.name << ", size " << size;
            }
        }
    }
}

// A match whose last byte is the region's next-to-last byte, flush against the guard page.
TEST(Scanner, FindsAMatchEndingOneByteBeforeTheGuardPage) {
    GuardedPages memoryPages(2);
    ASSERT_TRUE(memoryPages.guarded());
    const uint8_t pattern[] = {0x48, 0x8D, 0x0D, 0x00, 0x00, 0x00, 0x04, 0xE8};
    const char *mask = "xxx???xx";
    for (const Scan &scan : scans()) {
        for (size_t size : {9u, 40u, 200u, 4096u}) {
            SCOPED_TRACE(std::string(scan.name) + ", size " + std::to_string(size));
            uint8_t *base = memoryPages.end() - size;
            std::fill(base, memoryPages.end(), 0x90);
            std::copy(pattern, pattern + sizeof pattern, memoryPages.end() - 1 - sizeof pattern);
            EXPECT_EQ(run(scan, base, static_cast<uint32_t>(size), pattern, mask, 0),
                      reinterpret_cast<uintptr_t>(memoryPages.end() - 1 - sizeof pattern));
        }
    }
}

} // namespace
