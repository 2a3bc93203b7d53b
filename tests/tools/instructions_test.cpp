#include "instructions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct DecodeCase {
    const char *what;
    std::vector<uint8_t> bytes;
    uint8_t length;
    const char *mnemonic;
    ByteField relative;
    std::optional<uint64_t> target;
    bool isRelativeBranch;
    bool isCall;
    bool endsFlow;
};

constexpr uint64_t at = 0x140001000;

TEST(Instructions, DecodeLengthNameMovingBytesAndTarget) {
    const std::vector<DecodeCase> cases = {
        {"call rel32", {0xE8, 0x10, 0x00, 0x00, 0x00}, 5, "call", {1, 4}, at + 5 + 0x10, true, true, false},
        {"jne rel8 backwards", {0x75, 0xFE}, 2, "jnz", {1, 1}, at, true, false, false},
        {"jne rel32", {0x0F, 0x85, 0x00, 0x01, 0x00, 0x00}, 6, "jnz", {2, 4}, at + 6 + 0x100, true, false, false},
        {"jmp rel32", {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, 5, "jmp", {1, 4}, at, true, false, true},
        {"RIP-relative load",
         {0x48, 0x8B, 0x05, 0x20, 0x00, 0x00, 0x00},
         7,
         "mov",
         {3, 4},
         at + 7 + 0x20,
         false,
         false,
         false},
        {"RIP-relative store with an immediate",
         {0xC7, 0x05, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
         10,
         "mov",
         {2, 4},
         at + 10 + 8,
         false,
         false,
         false},
        {"register move", {0x48, 0x89, 0xC8}, 3, "mov", {0, 0}, std::nullopt, false, false, false},
        {"indirect jump through RIP",
         {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00},
         6,
         "jmp",
         {2, 4},
         at + 6,
         false,
         false,
         true},
        {"ret", {0xC3}, 1, "ret", {0, 0}, std::nullopt, false, false, true},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        auto instruction = decodeInstruction(c.bytes.data(), c.bytes.size(), at);
        ASSERT_TRUE(instruction);
        EXPECT_EQ(instruction->length, c.length);
        EXPECT_EQ(instruction->mnemonic, c.mnemonic);
        EXPECT_EQ(instruction->relative.offset, c.relative.offset);
        EXPECT_EQ(instruction->relative.size, c.relative.size);
        EXPECT_EQ(instruction->target, c.target);
        EXPECT_EQ(instruction->isRelativeBranch, c.isRelativeBranch);
        EXPECT_EQ(instruction->isCall, c.isCall);
        EXPECT_EQ(instruction->endsFlow, c.endsFlow);
        EXPECT_FALSE(instruction->text.empty());
    }
}

TEST(Instructions, RefuseWhatIsNoWholeInstruction) {
    const uint8_t invalidIn64Bit[] = {0x06};
    const uint8_t callCutShort[] = {0xE8, 0x10, 0x00};
    EXPECT_FALSE(decodeInstruction(invalidIn64Bit, sizeof invalidIn64Bit, at));
    EXPECT_FALSE(decodeInstruction(callCutShort, sizeof callCutShort, at));
    EXPECT_FALSE(decodeInstruction(callCutShort, 0, at));
}

TEST(Instructions, WriteTheTargetAsAnAddress) {
    const uint8_t call[] = {0xE8, 0x10, 0x00, 0x00, 0x00};
    EXPECT_EQ(decodeInstruction(call, sizeof call, at)->text, "call 0x0000000140001015");
    EXPECT_EQ(decoderVersion(), "4.0.0");
}

} // namespace
