// repairSignature on builds made in memory, for what the updates of repair_test don't reach: where
// growing the signature to its cap does not make it match once, and where --follow places a call's
// target rather than the call.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crafted_builds.h"
#include "signature_maker.h"
#include "signature_repair.h"
#include "signature_text.h"
#include "site_record.h"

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
std::string repair(const Build &older, const Build &newer, const NamedSignature &signature, bool &repaired,
                   bool followTargets = false) {
    const BaseRelocations none;
    const CodeImage olderImage = older.image();
    const CodeImage newerImage = newer.image();
    const BuildIndex olderIndex = indexBuild(olderImage, {}, none);
    const BuildIndex newerIndex = indexBuild(newerImage, {}, none);
    return repairSignature({olderImage, none, olderIndex}, {newerImage, none, newerIndex},
                           matchFunctions(olderIndex, newerIndex), signature, {3, followTargets}, repaired);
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

void writeCall(const Build &build, size_t at, size_t target) {
    const int32_t displacement = static_cast<int32_t>(target - (at + 5));
    build.at(at)[0] = 0xE8;
    std::memcpy(build.at(at) + 1, &displacement, sizeof displacement);
}

// A signature made at a call stands for the function called. The update rewrote the code around the
// call, so the call itself is not found again; the function it calls kept its code and moved. With
// --follow, the repair finds that function and signs the call that leads there now.
TEST(SignatureRepair, FollowsASignatureAtACallToTheFunctionItCalls) {
    constexpr size_t oldCall = 0x1000;
    constexpr size_t newCall = 0x1800;
    constexpr size_t oldFunction = 0x4400;
    constexpr size_t newFunction = 0x5400;
    Build older(1);
    Build newer(2);
    // The code around the function, the same in both builds, 1 KiB lower in the older.
    std::copy(older.at(oldFunction - 0x400), older.at(oldFunction + 0x400), newer.at(newFunction - 0x400));
    writeCall(older, oldCall, oldFunction);
    // The new call in a function of its own, after padding, so that decoding falls in step with it.
    const std::vector<uint8_t> head = {0xCC, 0xCC, 0xCC, 0xCC, 0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0xCB};
    const std::vector<uint8_t> tail = {0xB9, 0x5A, 0x17, 0x00, 0x00, 0x48, 0x83, 0xC4, 0x28, 0xC3};
    std::copy(head.begin(), head.end(), newer.at(newCall - head.size()));
    writeCall(newer, newCall, newFunction);
    std::copy(tail.begin(), tail.end(), newer.at(newCall + 5));
    NamedSignature atCall = {"call", {0xE8, 0, 0, 0, 0}, "x????"};
    for (size_t k = 5; k < 11; ++k) {
        atCall.pattern.push_back(older.at(oldCall)[k]);
        atCall.mask += 'x';
    }
    for (const bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "followed to its target" : "the call itself");
        bool repaired = !follow;
        const std::string lines = repair(older, newer, atCall, repaired, follow);
        EXPECT_EQ(repaired, follow) << lines;
        if (!follow) {
            EXPECT_NE(lines.find("call: not repaired: "), std::string::npos) << lines;
            continue;
        }
        // Random bytes have no unwind table: the target is found by the code around it, and the line says so.
        EXPECT_NE(lines.find("its target, at RVA 0x00004400 in the older build, is found at RVA 0x00005400 in the new "
                             "build, no function of the older build holds the site, so it was found by the code around "
                             "it, the least sure way: it is followed there"),
                  std::string::npos)
            << lines;
        EXPECT_NE(lines.find("call: repaired at a reference: \"E8 ?? ?? ?? ??"), std::string::npos) << lines;
        EXPECT_NE(lines.find("at RVA 0x00001800, target RVA 0x00005400: follow it to the target of the call"),
                  std::string::npos)
            << lines;
    }
}

// A signature at a call inside a part of a function that the compiler moved away from its start (a
// chained unwind entry, which no matcher matches) stands, with --follow, for the function called:
// that function is placed by the matching, more surely than the call by the code around it.
TEST(SignatureRepair, FollowsACallInAPartOfAFunctionToItsTargetAsTheMatchingPlacesIt) {
    using crafted::call;
    using crafted::Function;
    constexpr int count = 40, part = 20, target = 5;
    std::vector<Function> functions = crafted::randomProgram(4, count);
    functions[part].insert(functions[part].begin() + 3, call(target));
    // Everything moved: a function put first, every call still leading to the function it called.
    std::vector<Function> updated = functions;
    for (Function &function : updated) {
        for (crafted::Instruction &instruction : function) {
            instruction.callee += instruction.callee >= 0 ? 1 : 0;
        }
    }
    updated.insert(updated.begin(), crafted::functionOfSeed(7, 0));
    const crafted::Build older(functions, 0x20000, true);
    const crafted::Build newer(updated, 0x24000, true);
    const auto withPartChained = [](const crafted::Build &build, uint32_t partStart) {
        std::vector<UnwindEntry> table = build.unwindTable();
        for (UnwindEntry &entry : table) {
            entry.chained = entry.begin == partStart;
        }
        return table;
    };
    const BaseRelocations none;
    const BuildIndex olderIndex = indexBuild(older.image(), withPartChained(older, older.entryRva(part)), none);
    const BuildIndex newerIndex = indexBuild(newer.image(), withPartChained(newer, newer.entryRva(part + 1)), none);
    NamedSignature atCall = {"call", {0xE8, 0, 0, 0, 0}, "x????"};
    const uint8_t *oldCall = older.instruction(part, 3);
    for (size_t k = 5; k < 16; ++k) {
        atCall.pattern.push_back(oldCall[k]);
        atCall.mask += 'x';
    }
    bool repaired = false;
    const std::string lines = repairSignature({older.image(), none, olderIndex}, {newer.image(), none, newerIndex},
                                              matchFunctions(olderIndex, newerIndex), atCall, {3, true}, repaired);
    EXPECT_TRUE(repaired) << lines;
    char found[160];
    std::snprintf(found, sizeof found, "is found at RVA 0x%08X in the new build, its function's entry, the function",
                  newer.entryRva(target + 1));
    EXPECT_NE(lines.find(found), std::string::npos) << lines;
    EXPECT_EQ(lines.find("the least sure way"), std::string::npos) << lines;
}

} // namespace

// From a record, a proposal made at the new site that differs from the old site's code where the
// record can't tell that it matches the older build nowhere: made again with the bytes that differ as
// wildcards where that matches the new build once, else taken at the entry of a function whose own
// key tells it in both whole builds.
TEST(SignatureRepair, FromARecordRepairsAProposalThatDiffersFromTheOldSite) {
    const struct {
        const char *what;
        void (*update)(std::vector<crafted::Function> &functions);
        // Where the old site's function 20 is in the newer build, and what the lines must hold.
        int newFunction;
        std::vector<const char *> said;
    } cases[] = {
        {"the frame grew, in the prologue every function shares: that byte made a wildcard matches the old site",
         [](std::vector<crafted::Function> &f) {
             for (crafted::Function &function : f) {
                 for (crafted::Instruction &instruction : function) {
                     instruction.callee += instruction.callee >= 0 ? 1 : 0;
                 }
             }
             f.insert(f.begin(), crafted::functionOfSeed(7, 0));
             f[21][2].bytes = {0x48, 0x83, 0xEC, 0x28}; // sub rsp, 0x28 for 0x20
         },
         21,
         {"the bytes that differ are wildcards instead", "48 83 EC ??"}},
        {"compiled anew, and a new function begins as the old site did: its own shapes tell it",
         [](std::vector<crafted::Function> &f) {
             // The old site's bytes, the differing ones as wildcards, match the new function too.
             crafted::Function beginsAlike = f[20];
             beginsAlike.insert(beginsAlike.end() - 4, 2, crafted::Instruction{{0x33, 0xC0}});
             f[20] = crafted::recompiled(f[20]);
             f.push_back(beginsAlike);
         },
         20,
         {"but the site is the entry of a function matched by identical shapes"}},
    };
    const std::vector<crafted::Function> functions = crafted::randomProgram(5, 40);
    const crafted::Build older(functions, 0x20000, true);
    const BaseRelocations none;
    const BuildIndex olderIndex = indexBuild(older.image(), older.unwindTable(), none);
    NamedSignature plain = {"plain", {}, ""};
    for (size_t k = 0; k < 24; ++k) {
        plain.pattern.push_back(older.entry(20)[k]);
        plain.mask += 'x';
    }
    const std::vector<uint8_t *> match =
        findEveryInRanges(older.image().code, plain.pattern.data(), plain.mask.c_str());
    ASSERT_EQ(match.size(), 1u);
    const SiteRecord record =
        recordSites(olderIndex, true, older.image().size, {siteToRecord(older.image(), none, plain, match.front())});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<crafted::Function> updated = functions;
        c.update(updated);
        const crafted::Build newer(updated, 0x24000, true);
        const BuildIndex newerIndex = indexBuild(newer.image(), newer.unwindTable(), none);
        const CodeImage newerImage = newer.image();
        const FunctionMatching matching = matchFunctions(record.index, record.part, newerIndex);
        bool repaired = false;
        const std::string lines =
            repairSignatureFromRecord(record, {newerImage, none, newerIndex}, matching, plain, {3, false}, repaired);
        EXPECT_TRUE(repaired) << lines;
        for (const char *said : c.said) {
            EXPECT_NE(lines.find(said), std::string::npos) << said << "\n" << lines;
        }
        char at[64];
        std::snprintf(at, sizeof at, "\" at RVA 0x%08X", newer.entryRva(static_cast<size_t>(c.newFunction)));
        EXPECT_NE(lines.find(at), std::string::npos) << lines;
    }
}
