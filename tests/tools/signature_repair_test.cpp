// repairSignature on builds made in memory, for what the updates of repair_test don't reach: where
// growing the signature to its cap does not make it match once.
#include <gtest/gtest.h>

#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "signature_repair.h"

namespace {

// A build's code: random bytes in committed pages, one range.
class Build {
public:
    explicit Build(uint32_t seed) {
        memory_ = static_cast<uint8_t *>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        std::mt19937 random(seed);
        for (size_t i = 0; i < size; ++i) {
            memory_[i] = static_cast<uint8_t>(random());
        }
    }
    Build(const Build &) = delete;
    Build &operator=(const Build &) = delete;
    ~Build() { VirtualFree(memory_, 0, MEM_RELEASE); }

    uint8_t *at(size_t offset) const { return memory_ + offset; }
    CodeImage image() const { return {memory_, static_cast<uint32_t>(size), {{memory_, size}}}; }

    static constexpr size_t size = 64 * 1024;

private:
    uint8_t *memory_;
};

const NamedSignature signature = {"site", {0x48, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x00, 0x48, 0x85, 0xC0}, "xxx????xxx"};

void writeSignature(uint8_t *at) {
    for (size_t k = 0; k < signature.mask.size(); ++k) {
        if (signature.mask[k] == 'x') {
            at[k] = signature.pattern[k];
        }
    }
}

// The bytes from the site on, far past the cap, repeated at copy in the newer build: growing can't
// tell them apart, and only the bytes before them (the context) say which one is the site.
TEST(SignatureRepair, SaysSoWhenTheCapComesBeforeTheNewBuildMatchesOnce) {
    Build older(1);
    Build newer(1);
    const size_t site = 0x8000;
    const size_t copy = 0x2000;
    writeSignature(older.at(site));
    writeSignature(newer.at(site));
    newer.at(site)[8] = 0x31;
    std::copy(newer.at(site), newer.at(site) + 100, newer.at(copy));
    bool repaired = true;
    const std::string lines = repairSignature(older.image(), newer.image(), signature, {2, 3}, repaired);
    EXPECT_FALSE(repaired);
    EXPECT_NE(lines.find("site: the new site at RVA 0x00008000"), std::string::npos) << lines;
    EXPECT_NE(lines.find("site: not repaired: at 64 bytes (the most it may grow to) it still matches the new build 2 "
                         "times\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find(": repaired:"), std::string::npos) << lines;
}

// The older build holds the site's bytes twice, the copy differing in byte 8 alone, which the update
// changed at the site: the proposal, with byte 8 a wildcard, matches the newer build once but the
// older twice, however far it grows.
TEST(SignatureRepair, ProposesTheShortestThatMatchesTheNewBuildOnceWhenTheOlderNeedsMore) {
    Build older(2);
    Build newer(2);
    const size_t site = 0x8000;
    const size_t copy = 0x2000;
    writeSignature(older.at(site));
    std::copy(older.at(site), older.at(site) + 100, older.at(copy));
    older.at(copy)[8] = 0x31;
    std::copy(older.at(site), older.at(site) + 100, newer.at(site));
    newer.at(site)[8] = 0x31;
    bool repaired = false;
    const std::string lines = repairSignature(older.image(), newer.image(), signature, {2, 3}, repaired);
    EXPECT_TRUE(repaired) << lines;
    EXPECT_NE(lines.find("site: repaired: \"48 8B 05 ?? ?? ?? ?? 48 ?? C0\" at RVA 0x00008000"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("site: the repaired signature matches the older build 2 times (it reached 64 bytes, the most "
                         "it may grow to, first)\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("site: for engine/signatures.h: {\"site\", \"xxx????x?x\", {0x48, 0x8B, 0x05, 0x00, 0x00, "
                         "0x00, 0x00, 0x48, 0x00, 0xC0}},\n"),
              std::string::npos)
        << lines;
}

} // namespace
