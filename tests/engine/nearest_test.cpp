#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/nearest.h"
#include "guarded_pages.h"

namespace {

struct Region {
    uint8_t *base;
    size_t size;
};

// The search as described: every start of every region at which the whole signature fits, its fixed
// bytes counted one by one; those within the bound sorted by how many differ, then by address.
std::vector<NearMatch> referenceNearest(const std::vector<Region> &regions, const uint8_t *pattern,
                                        const std::string &mask, size_t maxDifferent, size_t limit) {
    std::vector<NearMatch> all;
    for (const Region &region : regions) {
        for (size_t i = 0; i + mask.size() <= region.size; ++i) {
            size_t different = 0;
            for (size_t k = 0; k < mask.size(); ++k) {
                different += mask[k] == 'x' && region.base[i + k] != pattern[k] ? 1 : 0;
            }
            if (different <= maxDifferent) {
                all.push_back({region.base + i, different});
            }
        }
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const NearMatch &a, const NearMatch &b) { return a.different < b.different; });
    all.resize(std::min(all.size(), limit));
    return all;
}

std::vector<ScanPath> paths() {
    std::vector<ScanPath> supported;
    for (ScanPath path : {ScanPath::sse2, ScanPath::avx2, ScanPath::avx512}) {
        if (cpuSupports(path)) {
            supported.push_back(path);
        }
    }
    return supported;
}

std::vector<NearMatch> searchRegions(ScanPath path, const std::vector<Region> &regions, const uint8_t *pattern,
                                     const std::string &mask, size_t maxDifferent, size_t limit) {
    NearestSearch search(pattern, mask.c_str(), maxDifferent, limit);
    for (const Region &region : regions) {
        search.searchOn(path, region.base, region.size);
    }
    return search.nearest();
}

std::string describe(const std::vector<NearMatch> &matches, const uint8_t *base) {
    std::string text;
    for (const NearMatch &match : matches) {
        text += " " + std::to_string(match.start - base) + "/" + std::to_string(match.different);
    }
    return text;
}

struct SmallCase {
    const char *what;
    std::vector<uint8_t> memory;
    std::vector<uint8_t> pattern;
    const char *mask;
    size_t maxDifferent;
    size_t limit;
    // Start and number of fixed bytes different, nearest first.
    std::vector<std::pair<size_t, size_t>> expected;
};

TEST(NearestSearch, KeepsTheNearestStartsWithinTheBoundNearestThenLowestFirst) {
    const std::vector<SmallCase> cases = {
        {"one byte off at the bound is kept", {1, 2, 9, 4}, {1, 2, 3, 4}, "xxxx", 1, 3, {{0, 1}}},
        {"two bytes off is beyond a bound of one", {1, 9, 9, 4}, {1, 2, 3, 4}, "xxxx", 1, 3, {}},
        {"an exact match counts, first", {1, 2, 9, 4, 1, 2, 3, 4}, {1, 2, 3, 4}, "xxxx", 1, 3, {{4, 0}, {0, 1}}},
        {"equally near: the lowest first", {1, 9, 1, 9, 1, 9}, {1, 2}, "xx", 1, 2, {{0, 1}, {2, 1}}},
        {"the limit keeps the nearest, not the lowest", {7, 7, 1, 2, 7}, {1, 2}, "xx", 2, 1, {{2, 0}}},
        {"wildcards are not counted", {5, 6, 7, 8}, {5, 0, 0, 9}, "x??x", 1, 3, {{0, 1}}},
        {"the whole signature must fit", {9, 9, 1, 2}, {1, 2, 3}, "xx?", 2, 5, {{0, 2}, {1, 2}}},
        {"a region shorter than the signature", {1, 2}, {1, 2, 3}, "xxx", 3, 3, {}},
        {"only wildcards: every start matches", {5, 6, 7}, {0, 0}, "??", 0, 5, {{0, 0}, {1, 0}}},
        {"a limit of none", {1, 2}, {1, 2}, "xx", 0, 0, {}},
    };
    for (ScanPath path : paths()) {
        for (const SmallCase &c : cases) {
            SCOPED_TRACE(std::string(scanPathName(path)) + ": " + c.what);
            std::vector<uint8_t> memory = c.memory;
            const std::vector<NearMatch> found = searchRegions(path, {{memory.data(), memory.size()}}, c.pattern.data(),
                                                               c.mask, c.maxDifferent, c.limit);
            std::vector<std::pair<size_t, size_t>> got;
            for (const NearMatch &match : found) {
                got.emplace_back(static_cast<size_t>(match.start - memory.data()), match.different);
            }
            EXPECT_EQ(got, c.expected);
        }
    }
}

// Random signatures over random memory split into regions, with copies planted that differ in a few
// fixed bytes, so that many starts are near and the bound tightens while the walk runs; and now and
// then more fixed bytes than the vector walks count.
TEST(NearestSearch, AgreesWithTheReferenceOnRandomInputs) {
    std::mt19937 random(1812);
    const auto below = [&random](size_t bound) {
        return bound == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, bound - 1)(random);
    };
    for (int round = 0; round < 3000; ++round) {
        const bool manyFixed = round % 500 == 0;
        std::string mask(manyFixed ? 260 + below(20) : 1 + below(24), 'x');
        for (char &c : mask) {
            c = below(4) == 0 ? '?' : 'x';
        }
        const uint8_t lowest = static_cast<uint8_t>(below(2) == 0 ? 0 : 0xFD);
        const size_t alphabet = below(3) == 0 ? 256 : 2 + below(3);
        const auto randomByte = [&] { return static_cast<uint8_t>(lowest + below(alphabet)); };
        std::vector<uint8_t> pattern(mask.size());
        for (uint8_t &b : pattern) {
            b = randomByte();
        }
        const size_t sizes[] = {below(mask.size() + 3), below(400), below(6000)};
        std::vector<uint8_t> memory(sizes[below(3)]);
        for (uint8_t &b : memory) {
            b = randomByte();
        }
        for (size_t copies = below(6); copies > 0 && memory.size() >= mask.size(); --copies) {
            const size_t at = below(memory.size() - mask.size() + 1);
            for (size_t k = 0; k < mask.size(); ++k) {
                memory[at + k] = below(5) == 0 ? randomByte() : pattern[k];
            }
        }
        std::vector<Region> regions;
        size_t split = below(memory.size() + 1);
        regions.push_back({memory.data(), split});
        regions.push_back({memory.data() + split, memory.size() - split});
        const size_t maxDifferent = below(mask.size() / 2 + 2);
        const size_t limit = below(3) == 0 ? 1000 : below(6);
        const std::vector<NearMatch> expected = referenceNearest(regions, pattern.data(), mask, maxDifferent, limit);
        for (ScanPath path : paths()) {
            const std::vector<NearMatch> found =
                searchRegions(path, regions, pattern.data(), mask, maxDifferent, limit);
            ASSERT_EQ(describe(found, memory.data()), describe(expected, memory.data()))
                << scanPathName(path) << ", round " << round << ", size " << memory.size() << ", split " << split
                << ", mask \"" << mask << "\", bound " << maxDifferent << ", limit " << limit;
        }
    }
}

// Regions that end flush against a page that faults, every size up to two pages, with the last
// fixed byte at the signature's last place and bytes that keep most starts within the bound.
TEST(NearestSearch, NeverReadsPastTheRegion) {
    GuardedPages pages(2);
    ASSERT_TRUE(pages.guarded());
    const size_t largest = 2 * pages.pageSize();
    std::mt19937 random(33);
    for (size_t i = 0; i < largest; ++i) {
        pages.end()[-1 - static_cast<ptrdiff_t>(i)] = (random() & 1) ? 0x48 : 0x8B;
    }
    const uint8_t pattern[] = {0x48, 0x8B, 0x00, 0x48, 0x8B, 0x48};
    const std::string mask = "xx?xxx";
    for (ScanPath path : paths()) {
        for (size_t size = 0; size <= largest; size += size < 300 ? 1 : 61) {
            SCOPED_TRACE(std::string(scanPathName(path)) + ", size " + std::to_string(size));
            const std::vector<Region> regions = {{pages.end() - size, size}};
            EXPECT_EQ(describe(searchRegions(path, regions, pattern, mask, 2, 4), regions[0].base),
                      describe(referenceNearest(regions, pattern, mask, 2, 4), regions[0].base));
        }
    }
}

} // namespace
