// repairSignature on builds made in memory, for what the updates of repair_test don't reach: where
// growing the signature to its cap does not make it match once.
#include <gtest/gtest.h>

#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "signature_maker.h"
#include "signature_repair.h"
#include "signature_text.h"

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

// Random bytes have no base relocations.
std::string repair(const Build &older, const Build &newer, const NamedSignature &signature, bool &repaired) {
    const BaseRelocations none;
    const CodeImage olderImage = older.image();
    const CodeImage newerImage = newer.image();
    return repairSignature({olderImage, none}, {newerImage, none}, signature, {3}, repaired);
}

// Both builds hold the signature at site; in the newer its test is an xor (byte 8), and its 100 bytes
// from the site stand again at copy.
constexpr size_t site = 0x8000;
constexpr size_t copy = 0x2000;

void placeSiteTwiceInNewer(const Build &older, const Build &newer) {
    writeSignature(older.at(site));
    writeSignature(newer.at(site));
    newer.at(site)[8] = 0x31;
    std::copy(newer.at(site), newer.at(site) + 100, newer.at(copy));
}

// The bytes from the site on, far past the cap, repeated at copy in the newer build: growing can't
// tell them apart, and only the bytes before them (the context) say which one is the site.
TEST(SignatureRepair, SaysSoWhenTheCapComesBeforeTheNewBuildMatchesOnce) {
    Build older(1);
    Build newer(1);
    placeSiteTwiceInNewer(older, newer);
    bool repaired = true;
    const std::string lines = repair(older, newer, signature, repaired);
    EXPECT_FALSE(repaired);
    EXPECT_NE(lines.find("site: the new site at RVA 0x00008000"), std::string::npos) << lines;
    EXPECT_NE(
        lines.find("site: not repaired: no signature of whole instructions at the new site matches the new build "
                   "only there: at 36 bytes of whole instructions (the most it may grow to is 64) it still matches "
                   "the code 2 times"),
        std::string::npos)
        << lines;
    EXPECT_NE(lines.find("; nor at an instruction that refers to it, nor with the displacements fixed\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find(": repaired:"), std::string::npos) << lines;
}

// The signature fixes its displacement's top byte, as the mod's own do, and the older build holds
// the site's bytes twice, the copy differing in that byte alone. The update moved the data, so the
// signature is lost. The proposal, its displacement all wildcards, matches the newer build once
// but the older at its site and at the copy, however far it grows.
TEST(SignatureRepair, ProposesTheShortestThatMatchesTheNewBuildOnceWhenTheOlderNeedsMore) {
    Build older(2);
    Build newer(2);
    writeSignature(older.at(site));
    older.at(site)[6] = 0x03;
    std::copy(older.at(site), older.at(site) + 100, older.at(copy));
    older.at(copy)[6] = 0x04;
    std::copy(older.at(site), older.at(site) + 100, newer.at(site));
    newer.at(site)[6] = 0x05;
    NamedSignature fixedTop = signature;
    fixedTop.pattern[6] = 0x03;
    fixedTop.mask = "xxx???xxxx";
    bool repaired = false;
    const std::string lines = repair(older, newer, fixedTop, repaired);
    EXPECT_TRUE(repaired) << lines;
    EXPECT_NE(lines.find("site: repaired: \"48 8B 05 ?? ?? ?? ?? 48 85 C0"), std::string::npos) << lines;
    EXPECT_NE(lines.find("site: the repaired signature matches the older build 2 times, its site among them (within 64 "
                         "bytes it can't be told from the rest there)\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("site: for engine/signatures.h: {\"site\", \"xxx????xxx"), std::string::npos) << lines;
}

// The newer build holds the site's code twice, the copy loading another global: with its
// displacements as wildcards no signature tells the two apart, and the proposal fixes them as the
// newer build has them, saying that the next update breaks it.
TEST(SignatureRepair, FixesTheDisplacementsWhenOnlyTheyTellTheSiteApart) {
    Build older(3);
    Build newer(3);
    placeSiteTwiceInNewer(older, newer);
    newer.at(copy)[3] ^= 0x40;
    bool repaired = false;
    const std::string lines = repair(older, newer, signature, repaired);
    EXPECT_TRUE(repaired) << lines;
    const std::string displacement = signatureText(newer.at(site) + 3, "xxxx");
    EXPECT_NE(lines.find("site: repaired: \"48 8B 05 " + displacement + " 48 31 C0\" at RVA 0x00008000"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("site: its call, jump and RIP-relative displacements are fixed, as this build has them"),
              std::string::npos)
        << lines;
}

} // namespace
