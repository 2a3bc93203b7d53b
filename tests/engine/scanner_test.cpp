#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/scanner.h"
#include "engine/scanner_kernels.h"
#include "engine/signatures.h"
#include "guarded_pages.h"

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
    std::string name;
    // Whether the public findPattern and findPatterns run, which pick their own path.
    bool picksItsOwnPath;
    ScanPath path;
};

// Every way a scan can run on this machine: the public functions and each path the CPU supports, so
// that the same tests run on SSE2, AVX2 and AVX-512BW wherever the CPU has them.
std::vector<Scan> scans() {
    std::vector<Scan> all = {{"public", true, fastestScanPath()}};
    for (ScanPath path : {ScanPath::sse2, ScanPath::avx2, ScanPath::avx512}) {
        if (cpuSupports(path)) {
            all.push_back({scanPathName(path), false, path});
        }
    }
    return all;
}

uintptr_t run(const Scan &scan, uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask,
              int32_t offset) {
    uint8_t *found = scan.picksItsOwnPath ? findPattern(base, size, pattern, mask, offset)
                                          : findPatternOn(scan.path, base, size, pattern, mask, offset);
    return reinterpret_cast<uintptr_t>(found);
}

void runList(const Scan &scan, uint8_t *base, uint32_t size, const std::vector<PatternView> &signatures,
             std::vector<uint8_t *> &found) {
    if (scan.picksItsOwnPath) {
        findPatterns(base, size, signatures.data(), signatures.size(), found.data());
    } else {
        findPatternsOn(scan.path, base, size, signatures.data(), signatures.size(), found.data());
    }
}

// The compiler runtime's own check (CPUID and the operating system's saved register states) is
// the oracle for ours. The paths tested here are listed in the test's output.
TEST(Scanner, RunsEveryPathTheMachineSupportsAndPicksTheWidest) {
    __builtin_cpu_init();
    EXPECT_EQ(cpuSupports(ScanPath::avx2), static_cast<bool>(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(cpuSupports(ScanPath::avx512), __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                                 __builtin_cpu_supports("avx512vbmi"));
    EXPECT_TRUE(cpuSupports(ScanPath::sse2));
    const ScanPath widest = cpuSupports(ScanPath::avx512) ? ScanPath::avx512
                            : cpuSupports(ScanPath::avx2) ? ScanPath::avx2
                                                          : ScanPath::sse2;
    EXPECT_EQ(fastestScanPath(), widest);
    std::string tested;
    for (const Scan &scan : scans()) {
        tested += std::string(" ") + scan.name;
    }
    std::printf("Scan paths tested:%s (the public functions use %s)\n", tested.c_str(), scanPathName(widest));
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

        // Now and then a long mask, mostly fixed, with more fixed bytes than the walks compare in vectors;
        // some compare bytes 64 or more past the start, which the AVX-512 rounds take from other lines.
        const bool longMask = below(8) == 0;
        std::string mask(longMask ? 24 + below(56) : below(20), '?');
        for (char &c : mask) {
            c = longMask && below(8) != 0 ? 'x' : maskCharacters[below(sizeof maskCharacters)];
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

// A random byte source for the tests below.
class Bytes {
public:
    explicit Bytes(uint32_t seed) : random_(seed) {}
    uint32_t below(uint32_t bound) {
        return bound == 0 ? 0u : std::uniform_int_distribution<uint32_t>(0, bound - 1)(random_);
    }
    uint8_t any() { return static_cast<uint8_t>(below(256)); }

private:
    std::mt19937 random_;
};

struct RandomSignature {
    std::string mask;
    std::vector<uint8_t> pattern;
};

// Writes the signature's fixed bytes at start.
void plant(std::vector<uint8_t> &memory, size_t start, const RandomSignature &signature) {
    for (size_t k = 0; k < signature.mask.size(); ++k) {
        if (signature.mask[k] == 'x') {
            memory[start + k] = signature.pattern[k];
        }
    }
}

// Lists of up to eleven signatures (more than one walk takes) over random memory split into two
// regions, searched lowest region first, each result compared with the reference for its signature
// alone; some entries are set beforehand and must be kept.
TEST(Scanner, FindsEachSignatureOfAListAsTheReferenceFindsItAlone) {
    Bytes bytes(4401);
    const char maskCharacters[] = {'x', 'x', 'x', '?'};
    const std::vector<Scan> allScans = scans();
    uint8_t keptMarker = 0;
    for (int round = 0; round < 1500; ++round) {
        // Four byte values, so that every signature occurs somewhere now and then.
        const auto randomByte = [&] { return static_cast<uint8_t>(0xFE + bytes.below(4)); };
        std::vector<RandomSignature> signatures(1 + bytes.below(11));
        for (RandomSignature &signature : signatures) {
            signature.mask.resize(bytes.below(4) == 0 ? bytes.below(4) : 4 + bytes.below(12));
            for (char &c : signature.mask) {
                c = maskCharacters[bytes.below(sizeof maskCharacters)];
            }
            signature.pattern.resize(signature.mask.size());
            for (uint8_t &b : signature.pattern) {
                b = randomByte();
            }
        }
        const uint32_t sizes[] = {bytes.below(40), bytes.below(700), bytes.below(6000)};
        const uint32_t size = sizes[bytes.below(3)];
        std::vector<uint8_t> memory(size + 1);
        for (uint8_t &b : memory) {
            b = randomByte();
        }
        for (const RandomSignature &signature : signatures) {
            if (bytes.below(2) == 0 && size >= signature.mask.size()) {
                plant(memory, bytes.below(size - static_cast<uint32_t>(signature.mask.size()) + 1), signature);
            }
        }
        const uint32_t split = bytes.below(size + 1);
        std::vector<PatternView> views;
        for (const RandomSignature &signature : signatures) {
            views.push_back({signature.pattern.data(), signature.mask.c_str()});
        }
        std::vector<uintptr_t> expected;
        std::vector<bool> keep;
        for (const RandomSignature &signature : signatures) {
            const uint8_t *pattern = signature.pattern.data();
            const char *mask = signature.mask.c_str();
            uintptr_t first = referenceFind(memory.data(), split, pattern, mask, 0);
            if (first == 0) {
                first = referenceFind(memory.data() + split, size - split, pattern, mask, 0);
            }
            keep.push_back(bytes.below(6) == 0);
            expected.push_back(keep.back() ? reinterpret_cast<uintptr_t>(&keptMarker) : first);
        }
        for (const Scan &scan : allScans) {
            std::vector<uint8_t *> found(signatures.size(), nullptr);
            for (size_t n = 0; n < signatures.size(); ++n) {
                found[n] = keep[n] ? &keptMarker : nullptr;
            }
            runList(scan, memory.data(), split, views, found);
            runList(scan, memory.data() + split, size - split, views, found);
            for (size_t n = 0; n < signatures.size(); ++n) {
                ASSERT_EQ(reinterpret_cast<uintptr_t>(found[n]), expected[n])
                    << scan.name << ", round " << round << ", size " << size << ", split " << split << ", signature "
                    << n << " of " << signatures.size() << ", mask \"" << signatures[n].mask << "\"";
            }
        }
    }
}

// Inputs made against the probe bytes, long enough for the walks to change them several times:
// each engine signature over memory that holds its own fixed bytes drawn at random, over back-to-back
// copies of it that each differ in one fixed byte, and over random bytes with its two first-ranked
// fixed bytes at their distance at half the starts. One copy of the signature is planted late, or
// none; the three are also searched as one list.
TEST(Scanner, AgreesWithTheReferenceOnInputsMadeAgainstItsProbeBytes) {
    enum Kind { fixedBytesAtRandom, nearMisses, probePairAtHalfTheStarts };
    const size_t size = 1u << 20;
    Bytes bytes(977);
    const std::vector<Scan> allScans = scans();
    for (const Signature &signature : engineSignatures) {
        const size_t maskLength = std::strlen(signature.mask);
        std::vector<size_t> fixed;
        for (size_t k = 0; k < maskLength; ++k) {
            if (signature.mask[k] == 'x') {
                fixed.push_back(k);
            }
        }
        uint32_t ranked[maxComparedBytes];
        rankFixedBytes(signature.pattern, signature.mask, ranked);
        for (Kind kind : {fixedBytesAtRandom, nearMisses, probePairAtHalfTheStarts}) {
            for (size_t plantedAt : {size_t{0}, size / 2 + 12345, size - maskLength - 1}) {
                SCOPED_TRACE(std::string(signature.anchorName) + ", kind " + std::to_string(kind) + ", planted at " +
                             std::to_string(plantedAt));
                std::vector<uint8_t> memory(size);
                if (kind == fixedBytesAtRandom) {
                    for (uint8_t &b : memory) {
                        b = signature.pattern[fixed[bytes.below(static_cast<uint32_t>(fixed.size()))]];
                    }
                } else if (kind == nearMisses) {
                    for (size_t at = 0; at + maskLength <= size; at += maskLength) {
                        for (size_t k = 0; k < maskLength; ++k) {
                            memory[at + k] = signature.mask[k] == 'x' ? signature.pattern[k] : bytes.any();
                        }
                        const size_t changed = fixed[bytes.below(static_cast<uint32_t>(fixed.size()))];
                        memory[at + changed] = static_cast<uint8_t>(memory[at + changed] + 1 + bytes.below(255));
                    }
                } else {
                    for (uint8_t &b : memory) {
                        b = bytes.any();
                    }
                    for (size_t at = 0; at + maskLength <= size; ++at) {
                        if (bytes.below(2) == 0) {
                            memory[at + ranked[0]] = signature.pattern[ranked[0]];
                            memory[at + ranked[1]] = signature.pattern[ranked[1]];
                        }
                    }
                }
                if (plantedAt != 0) {
                    for (size_t k = 0; k < maskLength; ++k) {
                        memory[plantedAt + k] = signature.mask[k] == 'x' ? signature.pattern[k] : bytes.any();
                    }
                }
                uint8_t *base = memory.data();
                const uint32_t size32 = static_cast<uint32_t>(size);
                const uintptr_t expected = referenceFind(base, size32, signature.pattern, signature.mask, 0);
                std::vector<uintptr_t> expectedAll;
                std::vector<PatternView> views;
                for (const Signature &each : engineSignatures) {
                    expectedAll.push_back(referenceFind(base, size32, each.pattern, each.mask, 0));
                    views.push_back({each.pattern, each.mask});
                }
                for (const Scan &scan : allScans) {
                    EXPECT_EQ(run(scan, base, size32, signature.pattern, signature.mask, 0), expected) << scan.name;
                    std::vector<uint8_t *> found(3, nullptr);
                    runList(scan, base, size32, views, found);
                    for (size_t n = 0; n < 3; ++n) {
                        EXPECT_EQ(reinterpret_cast<uintptr_t>(found[n]), expectedAll[n])
                            << scan.name << ", as one of three, " << engineSignatures[n].anchorName;
                    }
                }
            }
        }
    }
}

// Signatures of every shape over back-to-back copies of them, each copy differing in one fixed byte
// drawn at random: long enough for every walk to change its probe bytes several times, up to
// comparing all of a signature's fixed bytes before its branch, and back. Also searched as one list.
TEST(Scanner, AgreesWithTheReferenceWhereItsFilterAdapts) {
    struct Shape {
        const char *what;
        const char *mask;
    };
    const std::vector<Shape> shapes = {
        {"one fixed byte", "?x?"},
        {"three fixed bytes, fewer than a group of four", "x?xx"},
        {"six fixed bytes between wildcards", "?xx??x?x?xx"},
        {"eleven fixed bytes in two runs", "xxxx???xxxxxxx"},
        {"runs of three, two and one fixed bytes", "xxx???xx???xx???xx???x"},
        {"more fixed bytes than the walks compare in vectors", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx?x"},
        {"fixed bytes 64 and more past the start",
         "x?????????????????????????????????????????????????????????????????????xx?x"},
        {"every fixed byte more than a line past the start", "??????????????????????????????????????????????????????"
                                                             "????????????????xx?x"},
        {"more fixed bytes than a lone signature's loops keep in registers, in pairs", "xx?xx?xx?xx?xx?xx?xx"},
    };
    const size_t size = 256u << 10;
    Bytes bytes(5150);
    const std::vector<Scan> allScans = scans();
    std::vector<RandomSignature> signatures;
    for (const Shape &shape : shapes) {
        RandomSignature signature{shape.mask, std::vector<uint8_t>(std::strlen(shape.mask))};
        for (uint8_t &b : signature.pattern) {
            b = bytes.any();
        }
        signatures.push_back(signature);
    }
    for (size_t n = 0; n < shapes.size(); ++n) {
        const RandomSignature &signature = signatures[n];
        const size_t maskLength = signature.mask.size();
        std::vector<size_t> fixed;
        for (size_t k = 0; k < maskLength; ++k) {
            if (signature.mask[k] == 'x') {
                fixed.push_back(k);
            }
        }
        for (size_t plantedAt : {size_t{0}, size - size / 3 + 7, size - maskLength - 1}) {
            SCOPED_TRACE(std::string(shapes[n].what) + ", planted at " + std::to_string(plantedAt));
            std::vector<uint8_t> memory(size);
            for (size_t at = 0; at + maskLength <= size; at += maskLength) {
                for (size_t k = 0; k < maskLength; ++k) {
                    memory[at + k] = signature.mask[k] == 'x' ? signature.pattern[k] : bytes.any();
                }
                const size_t changed = fixed[bytes.below(static_cast<uint32_t>(fixed.size()))];
                memory[at + changed] = static_cast<uint8_t>(memory[at + changed] + 1 + bytes.below(255));
            }
            if (plantedAt != 0) {
                plant(memory, plantedAt, signature);
            }
            uint8_t *base = memory.data();
            const uint32_t size32 = static_cast<uint32_t>(size);
            std::vector<PatternView> views;
            std::vector<uintptr_t> expected;
            for (const RandomSignature &each : signatures) {
                views.push_back({each.pattern.data(), each.mask.c_str()});
                expected.push_back(referenceFind(base, size32, each.pattern.data(), each.mask.c_str(), 0));
            }
            for (const Scan &scan : allScans) {
                EXPECT_EQ(run(scan, base, size32, signature.pattern.data(), signature.mask.c_str(), 0), expected[n])
                    << scan.name;
                std::vector<uint8_t *> found(views.size(), nullptr);
                runList(scan, base, size32, views, found);
                for (size_t m = 0; m < views.size(); ++m) {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(found[m]), expected[m])
                        << scan.name << ", as one of a list, " << shapes[m].what;
                }
            }
        }
    }
}

// Where a walk changes its probe bytes for ones nearer the start, the rounds move the starts they
// test: over copies of a signature that all pass its two rarest fixed bytes, the first change comes
// early, and a match planted at each start around the first few multiples of 8 KiB must be found
// wherever that change falls.
TEST(Scanner, FindsAMatchWhereverTheWalkChangesItsProbeBytes) {
    const uint8_t pattern[] = {0x48, 0x8B, 0x9B, 0xA3};
    const char mask[] = "xxxx";
    const size_t size = 64u << 10;
    Bytes bytes(31337);
    // A line-aligned region, so that the rounds fall at the same starts on every run.
    std::vector<uint8_t> storage(size + 64);
    uint8_t *base = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
    std::vector<uint8_t> copies(size);
    for (size_t at = 0; at + 4 <= size; at += 4) {
        std::copy(std::begin(pattern), std::end(pattern), copies.begin() + static_cast<std::ptrdiff_t>(at));
        const size_t changed = bytes.below(2);
        copies[at + changed] = static_cast<uint8_t>(copies[at + changed] + 1 + bytes.below(255));
    }
    const std::vector<Scan> allScans = scans();
    for (size_t around = 8u << 10; around <= 32u << 10; around += 8u << 10) {
        for (size_t plantedAt = around - 64; plantedAt < around + 192; ++plantedAt) {
            std::copy(copies.begin(), copies.end(), base);
            std::copy(std::begin(pattern), std::end(pattern), base + plantedAt);
            const uint32_t size32 = static_cast<uint32_t>(size);
            const uintptr_t expected = referenceFind(base, size32, pattern, mask, 0);
            for (const Scan &scan : allScans) {
                ASSERT_EQ(run(scan, base, size32, pattern, mask, 0), expected)
                    << scan.name << ", planted at " << plantedAt;
            }
        }
    }
}

// Regions that begin at every byte of a cache line, with the first signature planted at the
// region's first start, just before or at the first start on a line, or further on, and again
// later, and the third planted later still: alone and as one list.
TEST(Scanner, FindsTheLowestMatchWhereverTheRegionBeginsInACacheLine) {
    constexpr size_t line = 64;
    const size_t size = 4096;
    Bytes bytes(6464);
    const std::vector<Scan> allScans = scans();
    std::vector<uint8_t> storage(size + 2 * line);
    uint8_t *const lineAligned = storage.data() + (line - reinterpret_cast<uintptr_t>(storage.data()) % line) % line;
    const Signature &first = engineSignatures[0];
    const Signature &third = engineSignatures[2];
    const auto plantSignature = [](uint8_t *at, const Signature &signature) {
        for (size_t k = 0; signature.mask[k] != '\0'; ++k) {
            if (signature.mask[k] == 'x') {
                at[k] = signature.pattern[k];
            }
        }
    };
    const std::vector<PatternView> views = {{first.pattern, first.mask}, {third.pattern, third.mask}};
    for (size_t misalignment = 0; misalignment < line; ++misalignment) {
        uint8_t *base = lineAligned + misalignment;
        const size_t firstOnALine = (line - misalignment) % line;
        for (size_t plantedAt :
             {size_t{0}, firstOnALine == 0 ? 0 : firstOnALine - 1, firstOnALine, firstOnALine + 1, size_t{777}}) {
            SCOPED_TRACE("misalignment " + std::to_string(misalignment) + ", planted at " + std::to_string(plantedAt));
            for (uint8_t &b : storage) {
                b = bytes.any();
            }
            plantSignature(base + plantedAt, first);
            plantSignature(base + 2000, first);
            plantSignature(base + 3000, third);
            const uint32_t size32 = static_cast<uint32_t>(size);
            const uintptr_t expected[] = {referenceFind(base, size32, first.pattern, first.mask, 0),
                                          referenceFind(base, size32, third.pattern, third.mask, 0)};
            for (const Scan &scan : allScans) {
                EXPECT_EQ(run(scan, base, size32, first.pattern, first.mask, 0), expected[0]) << scan.name;
                std::vector<uint8_t *> found(views.size(), nullptr);
                runList(scan, base, size32, views, found);
                for (size_t m = 0; m < views.size(); ++m) {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(found[m]), expected[m]) << scan.name << ", as one of a list";
                }
            }
        }
    }
}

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
    std::vector<uint8_t> farFixedBytes(73, 0x00);
    farFixedBytes[0] = 0x3B;
    farFixedBytes[71] = 0x1D;
    farFixedBytes[72] = 0x3B;
    const Signature signatures[] = {
        {"x?x?x", {0x3B, 0x00, 0x1D, 0x00, 0x48}},
        {"xx??", {0x1D, 0x3B}},
        {"xxx???xxxxxx", {0x48, 0x8B, 0x1D, 0x00, 0x00, 0x00, 0x04, 0x48, 0x85, 0xDB, 0x74, 0x3B}},
        {"x", {0x48}},
        {"", {}},
        // Fixed bytes more than a cache line past the start.
        {"x??????????????????????????????????????????????????????????????????????xx", farFixedBytes},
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
    // All of them as one list, each pattern flush against its own guard page.
    std::deque<GuardedPages> patternPages;
    std::vector<PatternView> views;
    for (size_t n = 0; n < std::size(signatures); ++n) {
        patternPages.emplace_back(1);
        ASSERT_TRUE(patternPages[n].guarded());
        uint8_t *pattern = patternPages[n].end() - signatures[n].fixedPrefix.size();
        std::copy(signatures[n].fixedPrefix.begin(), signatures[n].fixedPrefix.end(), pattern);
        views.push_back({pattern, signatures[n].mask});
    }
    for (size_t size = 0; size <= largest; ++size) {
        uint8_t *base = memoryEnd - size;
        std::vector<uintptr_t> expected;
        for (const PatternView &view : views) {
            expected.push_back(referenceFind(base, static_cast<uint32_t>(size), view.pattern, view.mask, 0));
        }
        for (const Scan &scan : allScans) {
            std::vector<uint8_t *> found(views.size(), nullptr);
            runList(scan, base, static_cast<uint32_t>(size), views, found);
            for (size_t n = 0; n < views.size(); ++n) {
                ASSERT_EQ(reinterpret_cast<uintptr_t>(found[n]), expected[n])
                    << scan.name << ", size " << size << ", mask \"" << views[n].mask << "\" as one of a list";
            }
        }
    }
}

// Over near misses, where a walk soon compares every fixed byte, the rounds run to the region's
// end: for each engine signature, regions with every length over a few cache lines, each the whole
// of its own allocation, so that the address sanitizer of the native build reports a read past it
// even within the region's last cache line; with no match and with one at the last start.
TEST(Scanner, NeverReadsPastTheRegionWhileComparingEveryFixedByte) {
    const size_t largest = 80u << 10;
    Bytes bytes(4242);
    const std::vector<Scan> allScans = scans();
    for (const Signature &signature : engineSignatures) {
        SCOPED_TRACE(signature.anchorName);
        const size_t maskLength = std::strlen(signature.mask);
        std::vector<size_t> fixed;
        for (size_t k = 0; k < maskLength; ++k) {
            if (signature.mask[k] == 'x') {
                fixed.push_back(k);
            }
        }
        std::vector<uint8_t> copies(largest, 0x90);
        for (size_t at = largest % maskLength; at + maskLength <= largest; at += maskLength) {
            std::copy(signature.pattern, signature.pattern + maskLength,
                      copies.begin() + static_cast<std::ptrdiff_t>(at));
            const size_t changed = fixed[bytes.below(static_cast<uint32_t>(fixed.size()))];
            copies[at + changed] = static_cast<uint8_t>(copies[at + changed] + 1 + bytes.below(255));
        }
        for (bool planted : {false, true}) {
            for (size_t size = largest - 4 * 64; size <= largest; ++size) {
                std::vector<uint8_t> region(copies.end() - static_cast<std::ptrdiff_t>(size), copies.end());
                if (planted) {
                    std::copy(signature.pattern, signature.pattern + maskLength, region.end() - maskLength - 1);
                }
                const uint32_t size32 = static_cast<uint32_t>(size);
                const uintptr_t expected = referenceFind(region.data(), size32, signature.pattern, signature.mask, 0);
                for (const Scan &scan : allScans) {
                    ASSERT_EQ(run(scan, region.data(), size32, signature.pattern, signature.mask, 0), expected)
                        << scan.name << ", size " << size << (planted ? ", planted at the last start" : "");
                }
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
