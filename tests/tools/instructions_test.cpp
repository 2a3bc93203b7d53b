/*
 * Feeds hand-written x86-64 byte sequences to the decoder and compares the results with values
 * worked out from the encodings. Tables of cases pin what decodeInstruction reports about lengths,
 * displacements, targets and control flow. decodeLayout is then walked over a small function and
 * held to the same answers as decodeInstruction, so its expectations rest on the earlier tests.
 * instructionShape is judged by comparing pairs of instructions, so its values may change as long
 * as equal and unequal pairs stay so. The tests share no state but the constant address they
 * decode at.
 */
#include "instructions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct DecodeCase {
    const char *what;
    std::vector<uint8_t> bytes;
    uint8_t length;
    const char *mnemonic;
    // Offset and size, in bytes, of the displacement within the instruction; {0, 0} stands for
    // none. In the store with an immediate it is {2, 4}: opcode and ModRM come first, and four
    // immediate bytes follow it.
    ByteField relative;
    // For a RIP-relative operand this is the address of the memory operand, so the indirect jump
    // expects its pointer's slot, at + 6, and not where the jump lands.
    std::optional<uint64_t> target;
    bool isRelativeBranch;
    bool isCall;
    // True for jmp and ret, after which execution does not run on into the next bytes; false for a
    // call and a conditional jump.
    bool endsFlow;
};

constexpr uint64_t at = 0x140001000;

TEST(Instructions, DecodeLengthNameMovingBytesAndTarget) {
    // Displacements are signed and count from the end of the whole instruction, immediate
    // included. The two-byte jne holds 0xFE, which is -2, so its target is at + 2 - 2 = at; the
    // store is ten bytes long, so its target is at + 10 + 8.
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
        // The lines below dereference the result, so a refused case must end the test here.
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

TEST(Instructions, TellTheStackFramesSlotsAndStructureFieldsFromOtherDisplacements) {
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        // Displacement from rsp or rbp. A SIB byte pushes it back by one: [rsp+0x20] has it at
        // offset 4, [rcx+0x20] at offset 3.
        ByteField frame;
        // Displacement from another base register, with or without an index. No case expects both
        // this and a frame displacement, and a RIP-relative load expects neither.
        ByteField field;
    } cases[] = {
        {"store to [rsp+0x20]", {0x48, 0x89, 0x4C, 0x24, 0x20}, {4, 1}, {0, 0}},
        {"load from [rbp-0x100]", {0x48, 0x8B, 0x85, 0x00, 0xFF, 0xFF, 0xFF}, {3, 4}, {0, 0}},
        {"lea of [rsp+0x20]", {0x48, 0x8D, 0x54, 0x24, 0x20}, {4, 1}, {0, 0}},
        {"a structure's field, [rcx+0x20]", {0x48, 0x8B, 0x41, 0x20}, {0, 0}, {3, 1}},
        {"a structure's field, [rcx+0x540]", {0x48, 0x8B, 0x81, 0x40, 0x05, 0x00, 0x00}, {0, 0}, {3, 4}},
        {"an array's element, [rax+rdx*8+0x10]", {0x48, 0x8B, 0x44, 0xD0, 0x10}, {0, 0}, {4, 1}},
        {"[rsp] with no displacement", {0x48, 0x8B, 0x04, 0x24}, {0, 0}, {0, 0}},
        {"RIP-relative load", {0x48, 0x8B, 0x05, 0x20, 0x00, 0x00, 0x00}, {0, 0}, {0, 0}},
        {"push", {0x53}, {0, 0}, {0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto instruction = decodeInstruction(c.bytes.data(), c.bytes.size(), at);
        ASSERT_TRUE(instruction);
        EXPECT_EQ(instruction->frame.offset, c.frame.offset);
        EXPECT_EQ(instruction->frame.size, c.frame.size);
        EXPECT_EQ(instruction->field.offset, c.field.offset);
        EXPECT_EQ(instruction->field.size, c.field.size);
    }
}

TEST(Instructions, RefuseWhatIsNoWholeInstruction) {
    const uint8_t invalidIn64Bit[] = {0x06};
    // E8 takes a four-byte displacement, and only two of its bytes are here.
    const uint8_t callCutShort[] = {0xE8, 0x10, 0x00};
    EXPECT_FALSE(decodeInstruction(invalidIn64Bit, sizeof invalidIn64Bit, at));
    EXPECT_FALSE(decodeInstruction(callCutShort, sizeof callCutShort, at));
    EXPECT_FALSE(decodeInstruction(callCutShort, 0, at));
}

TEST(Instructions, WriteTheTargetAsAnAddress) {
    const uint8_t call[] = {0xE8, 0x10, 0x00, 0x00, 0x00};
    // 0x140001000 + 5 + 0x10 = 0x140001015, padded to 16 hex digits.
    EXPECT_EQ(decodeInstruction(call, sizeof call, at)->text, "call 0x0000000140001015");
    EXPECT_EQ(decoderVersion(), "4.0.0");
}

// A function's bytes as a compiler lays them out: a prologue, a RIP-relative load, a store of an
// immediate to a RIP-relative slot, a call, a conditional jump, the epilogue and padding.
TEST(Instructions, LayoutAgreesWithTheFullDecodingInstructionByInstruction) {
    const std::vector<uint8_t> code = {
        0x48, 0x89, 0x5C, 0x24, 0x08,                               // mov [rsp+8], rbx
        0x57,                                                       // push rdi
        0x48, 0x83, 0xEC, 0x20,                                     // sub rsp, 0x20
        0x48, 0x8B, 0x05, 0x10, 0x20, 0x00, 0x00,                   // mov rax, [rip+0x2010]
        0xC7, 0x05, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, // mov dword [rip+8], 1
        0xE8, 0x40, 0x00, 0x00, 0x00,                               // call
        0x85, 0xC0,                                                 // test eax, eax
        0x0F, 0x85, 0x10, 0x00, 0x00, 0x00,                         // jne
        0x48, 0x8B, 0x5C, 0x24, 0x30,                               // mov rbx, [rsp+0x30]
        0x48, 0x83, 0xC4, 0x20,                                     // add rsp, 0x20
        0x5F,                                                       // pop rdi
        0xC3,                                                       // ret
        0xCC, 0xCC,                                                 // int3 padding
    };
    size_t count = 0;
    for (size_t offset = 0; offset < code.size(); ++count) {
        SCOPED_TRACE(offset);
        // The full decoding needs the address to work out targets; the layout takes none, and so
        // has no target to compare.
        const auto full = decodeInstruction(code.data() + offset, code.size() - offset, at + offset);
        const auto layout = decodeLayout(code.data() + offset, code.size() - offset);
        // Besides guarding the dereferences, this ends the walk when decoding fails, as there is
        // then no length to advance by.
        ASSERT_TRUE(full && layout);
        EXPECT_EQ(layout->length, full->length);
        EXPECT_EQ(layout->relative.offset, full->relative.offset);
        EXPECT_EQ(layout->relative.size, full->relative.size);
        EXPECT_EQ(layout->endsFlow, full->endsFlow);
        EXPECT_EQ(layout->relativeIsBranch, full->isRelativeBranch);
        offset += layout->length;
    }
    // Agreement alone would also hold if both decoders split the bytes wrongly in the same way;
    // the count ties them to the 14 instructions listed above.
    EXPECT_EQ(count, 14u);
    const uint8_t callCutShort[] = {0xE8, 0x10, 0x00};
    EXPECT_FALSE(decodeLayout(callCutShort, sizeof callCutShort));
}

struct ShapeCase {
    const char *what;
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    bool sameShape;
};

// A new compiler allocates registers and stack slots anew; what an instruction does to what kind of
// operand, its immediates and its structure offsets stay.
TEST(Instructions, ShapeKeepsWhatARecompileKeeps) {
    const std::vector<ShapeCase> cases = {
        {"other registers", {0x48, 0x8B, 0xCB}, {0x4C, 0x8B, 0xC7}, true}, // mov rcx, rbx; mov r8, rdi
        {"another stack slot", {0x48, 0x89, 0x5C, 0x24, 0x08}, {0x48, 0x89, 0x74, 0x24, 0x10}, true},
        {"another RIP-relative target", {0x48, 0x8B, 0x05, 1, 0, 0, 0}, {0x48, 0x8B, 0x0D, 9, 9, 0, 0}, true},
        {"another call target", {0xE8, 1, 0, 0, 0}, {0xE8, 0, 1, 0, 0}, true},
        {"another structure offset", {0x48, 0x8B, 0x43, 0x10}, {0x48, 0x8B, 0x43, 0x18}, false},
        {"another immediate", {0xB9, 0x01, 0, 0, 0}, {0xB9, 0x02, 0, 0, 0}, false},
        {"another width", {0x8B, 0xCB}, {0x48, 0x8B, 0xCB}, false}, // mov ecx, ebx; mov rcx, rbx
        {"a store for a push", {0x48, 0x89, 0x5C, 0x24, 0x08}, {0x53}, false},
    };
    for (const ShapeCase &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t a = instructionShape(c.a.data(), c.a.size());
        const uint64_t b = instructionShape(c.b.data(), c.b.size());
        // Zero is what a failed decoding gives, so without these two checks a pair that both
        // failed would pass as having the same shape.
        EXPECT_NE(a, 0u);
        EXPECT_NE(b, 0u);
        EXPECT_EQ(a == b, c.sameShape);
    }
    // 0x48 is a REX prefix, which needs an opcode after it to make an instruction.
    const uint8_t prefixAlone = 0x48;
    EXPECT_EQ(instructionShape(&prefixAlone, 1), 0u);
}

} // namespace
