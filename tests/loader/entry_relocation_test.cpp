// Planning the move of a function's first instructions, and the relocated code, on real instruction
// bytes. The relocated code is judged by decoding it (same_meaning.h).
#include "sandbox/loader/entry_relocation.h"

#include <gtest/gtest.h>

#include <vector>

#include "same_meaning.h"

namespace {

constexpr uint64_t entry = 0x140001000;
constexpr size_t jumpLength = 5;

// The function's bytes at the entry, followed by int3 padding as a linker leaves it.
struct Function {
    std::vector<uint8_t> bytes;
    explicit Function(std::vector<uint8_t> code) : bytes(std::move(code)) { bytes.resize(bytes.size() + 16, 0xCC); }
    ReadableCode code() const { return {bytes.data(), bytes.size(), entry}; }
    EntryRelocation plan() const { return planEntryRelocation(code(), entry, jumpLength); }
};

struct MovedCase {
    const char *what;
    std::vector<uint8_t> bytes;
    size_t movedLength;
    std::vector<Rewrite> rewrites;
};

TEST(EntryRelocation, MovesWholeInstructionsAndRewritesEachToMeanWhatItMeant) {
    using R = Rewrite;
    const std::vector<MovedCase> cases = {
        {"a prologue", {0x56, 0x53, 0x48, 0x83, 0xEC, 0x28, 0xC3}, 6, {R::Copied, R::Copied, R::Copied}},
        {"a RIP-relative load", {0x48, 0x8B, 0x05, 0x40, 0x00, 0x00, 0x00, 0xC3}, 7, {R::RipRelative}},
        {"a RIP-relative add with an immediate after the displacement",
         {0x83, 0x05, 0x29, 0x82, 0x00, 0x00, 0x01, 0xC3},
         7,
         {R::RipRelative}},
        {"a call rel32", {0xE8, 0x00, 0x01, 0x00, 0x00, 0xC3}, 5, {R::NearBranch}},
        {"a jmp rel32 to another function", {0xE9, 0x00, 0xF0, 0xFF, 0xFF}, 5, {R::NearBranch}},
        {"a jcc rel32", {0x85, 0xC9, 0x0F, 0x84, 0x20, 0x00, 0x00, 0x00, 0xC3}, 8, {R::Copied, R::NearBranch}},
        {"a short jcc past the moved bytes",
         {0x85, 0xC9, 0x78, 0x04, 0x8D, 0x41, 0x01, 0xC3, 0x89, 0xC8, 0xC3},
         7,
         {R::Copied, R::ShortConditional, R::Copied}},
        {"a short jcc with a branch hint",
         {0x85, 0xC9, 0x3E, 0x74, 0x01, 0xC3, 0xC3},
         5,
         {R::Copied, R::ShortConditional}},
        {"a short jmp last", {0x31, 0xC0, 0x85, 0xC9, 0xEB, 0x01, 0xCC, 0xC3}, 6, {R::Copied, R::Copied, R::ShortJump}},
        {"a jecxz", {0x31, 0xC0, 0x67, 0xE3, 0x03, 0x8D, 0x41, 0x02, 0xC3}, 5, {R::Copied, R::ShortCounted}},
        {"a jcc to another moved instruction",
         {0xF8, 0x73, 0x01, 0xCC, 0x8D, 0x41, 0x07, 0xC3},
         7,
         {R::Copied, R::ShortConditional, R::Copied, R::Copied}},
        {"a loop back to the entry, among the moved bytes",
         {0x31, 0xC0, 0xE2, 0xFC, 0x90, 0xC3},
         5,
         {R::Copied, R::ShortCounted, R::Copied}},
        // Only a jump back is refused: a call of the entry is a call of the function, hook and all.
        {"a recursive call further on",
         {0x48, 0x83, 0xEC, 0x28, 0x85, 0xC9, 0x74, 0x05, 0xE8, 0xF3, 0xFF, 0xFF, 0xFF, 0x48, 0x83, 0xC4, 0x28, 0xC3},
         6,
         {R::Copied, R::Copied}},
    };
    for (const MovedCase &c : cases) {
        SCOPED_TRACE(c.what);
        const Function function(c.bytes);
        const EntryRelocation plan = function.plan();
        ASSERT_EQ(plan.refusal, "");
        EXPECT_EQ(plan.movedBytes, std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + c.movedLength));
        std::vector<Rewrite> rewrites;
        for (const MovedInstruction &moved : plan.instructions) {
            rewrites.push_back(moved.rewrite);
        }
        EXPECT_EQ(rewrites, c.rewrites);
        // A trampoline 1 GB below the function, and one 1 GB above.
        for (const uint64_t address : {entry - 0x40000000, entry + 0x40000000}) {
            ASSERT_GE(address, plan.placement.lowest);
            ASSERT_LE(address, plan.placement.highest);
            EXPECT_EQ(differenceInMeaning(plan, relocatedCode(plan, address), address), "") << std::hex << address;
        }
    }
}

TEST(EntryRelocation, PlacesTheCodeExactlyWhereEveryDisplacementReaches) {
    // mov rax, [rip + 0x7FFFFF00]: the data lies almost 2 GB above the function.
    const Function function({0x48, 0x8B, 0x05, 0x00, 0xFF, 0xFF, 0x7F, 0xC3});
    const EntryRelocation plan = function.plan();
    ASSERT_EQ(plan.refusal, "");
    const uint64_t data = entry + 7 + 0x7FFFFF00;
    // The load's displacement reaches down to the data's address less 2^31 - 1 from the load's end;
    // the jump back, at the end of the code, reaches up to the entry's 7th byte plus 2^31.
    EXPECT_EQ(plan.placement.lowest, data - 0x7FFFFFFF - 7);
    EXPECT_EQ(plan.placement.highest, entry + 7 + 0x80000000 - plan.codeSize);
    for (const uint64_t address : {plan.placement.lowest, plan.placement.highest}) {
        EXPECT_EQ(differenceInMeaning(plan, relocatedCode(plan, address), address), "") << std::hex << address;
    }
    const uint64_t tooLow = plan.placement.lowest - 1;
    const std::vector<uint8_t> code = relocatedCode(plan, tooLow);
    EXPECT_NE(decodeInstruction(code.data(), code.size(), tooLow)->target, data);
}

TEST(EntryRelocation, RefusesWhatCannotBeMovedSafelyAndSaysWhy) {
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *refusal;
    } cases[] = {
        {"an instruction that can't be decoded",
         {0x31, 0xC0, 0x06, 0xC3},
         "its instruction at +0x2 can't be decoded (06 C3 CC CC CC CC CC CC)"},
        {"a function shorter than the jump",
         {0x8D, 0x41, 0x01, 0xC3},
         "it ends after 4 bytes, at its ret at +0x3, too short for the 5-byte jump"},
        {"a jump away before the jump fits", {0xEB, 0x10}, "it ends after 2 bytes, at its jmp at +0x0"},
        {"a loop back into the moved bytes",
         {0x31, 0xC0, 0x01, 0xC8, 0xFF, 0xCA, 0x75, 0xFA, 0xC3},
         "the jnz at +0x6 branches back to +0x2, into the 6 bytes the hook would move"},
        // The detour would run again at each turn, a call deeper each time.
        {"a jump back to the entry",
         {0x85, 0xC9, 0x74, 0x04, 0xFF, 0xC9, 0xEB, 0xF8, 0x31, 0xC0, 0xC3},
         "the jmp at +0x6 branches back to +0x0, into the 6 bytes the hook would move"},
        {"a jump back found past a jcc and a jmp",
         {0x85, 0xC9, 0x74, 0x03, 0x31, 0xC0, 0xC3, 0xEB, 0x02, 0xCC, 0xCC, 0x75, 0xF7, 0xC3},
         "the jnz at +0xb branches back to +0x4, into the 6 bytes the hook would move"},
        {"a call into the moved bytes past the entry",
         {0x48, 0x83, 0xEC, 0x28, 0x31, 0xC0, 0xE8, 0xF7, 0xFF, 0xFF, 0xFF, 0xC3},
         "the call at +0x6 calls +0x2, into the 6 bytes the hook would move"},
        {"a moved instruction that reads the moved bytes",
         {0x48, 0x8B, 0x05, 0xFB, 0xFF, 0xFF, 0xFF, 0xC3},
         "the mov at +0x0 refers to +0x2, into the 7 bytes the hook would move"},
        {"a VEX-encoded branch that ends as a short jcc does",
         {0xC4, 0x40, 0x74, 0x74, 0xA7, 0xC3},
         "its jkzd at +0x0 has a displacement that can't be rewritten for another address"},
        {"a branch into the middle of a moved instruction",
         {0x85, 0xC9, 0x74, 0x01, 0x8D, 0x41, 0x01, 0xC3},
         "its jz at +0x2 branches to +0x5, into the middle of an instruction"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const EntryRelocation plan = Function(c.bytes).plan();
        EXPECT_EQ(plan.refusal.rfind(c.refusal, 0), 0u) << plan.refusal;
        EXPECT_TRUE(plan.instructions.empty());
        EXPECT_TRUE(plan.movedBytes.empty());
    }
}

TEST(EntryRelocation, RefusesCodeBeforeTheEntryThatRunsOnIntoIt) {
    // The function's jcc leads to two nops just before it, which run on into the entry.
    std::vector<uint8_t> bytes = {0x90, 0x90, 0x85, 0xC9, 0x75, 0xFA, 0x31, 0xC0, 0xC3};
    bytes.resize(bytes.size() + 16, 0xCC);
    const EntryRelocation plan = planEntryRelocation({bytes.data(), bytes.size(), entry - 2}, entry, jumpLength);
    EXPECT_EQ(plan.refusal, "the nop at -0x1 runs on into +0x0, into the 6 bytes the hook would move");
}

TEST(EntryRelocation, ReadsNothingPastTheCodeItIsGiven) {
    // Cut short inside the call, and nothing at all: the decoder must not read on.
    const uint8_t call[] = {0x48, 0x83, 0xEC, 0x28, 0xE8, 0x00};
    std::vector<uint8_t> cut(call, call + sizeof call);
    const EntryRelocation plan = planEntryRelocation({cut.data(), cut.size(), entry}, entry, jumpLength);
    EXPECT_EQ(plan.refusal, "its instruction at +0x4 can't be decoded (E8 00)");
    EXPECT_EQ(planEntryRelocation({cut.data(), 0, entry}, entry, jumpLength).refusal, "its entry can't be read");
}

} // namespace
