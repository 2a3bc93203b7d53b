// What the tools need to know of one x86-64 instruction: its length, its name, and the bytes of it
// that a rebuild of the program moves. Decoded with Zydis; platform-neutral.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// A run of an instruction's bytes, from its first byte.
struct ByteField {
    uint8_t offset = 0;
    uint8_t size = 0;
};

struct Instruction {
    uint8_t length = 0;
    // Lower case, as disassemblers print it: "call", "jne", "mov".
    std::string mnemonic;
    // The whole instruction in Intel syntax, with a relative target written as its address.
    std::string text;
    // The displacement of a relative branch or call, or of a RIP-relative memory operand: the bytes
    // that change whenever the code or the data it refers to moves. Empty (size 0) when there is none.
    ByteField relative;
    // The displacement of a memory operand based on RSP or RBP: a slot of the stack frame, which a
    // rebuild moves whenever the function's locals change. Empty when there is none.
    ByteField frame;
    // The displacement of a memory operand based on another register: a structure's field, whose
    // offset a rebuild moves whenever the structure changes. Empty when there is none.
    ByteField field;
    // Where a relative branch, call or RIP-relative operand leads, as an address in the same space as
    // the address the instruction was decoded at.
    std::optional<uint64_t> target;
    // A branch or call whose destination is `target` (a RIP-relative operand is not one).
    bool isRelativeBranch = false;
    bool isCall = false;
    // A jump or return after which the next instruction is not reached from this one.
    bool endsFlow = false;
};

// Decodes the instruction at `bytes`, of which `available` can be read, as if it sat at `address`.
// Returns nothing when the bytes are no valid 64-bit instruction or it would run past `available`.
std::optional<Instruction> decodeInstruction(const uint8_t *bytes, size_t available, uint64_t address);

// What walking much code needs of one instruction, without its name or text, which cost far more
// to make than the decoding itself.
struct InstructionLayout {
    uint8_t length = 0;
    ByteField relative;
    // The relative field is a branch's or call's displacement, not a RIP-relative operand's.
    bool relativeIsBranch = false;
    bool endsFlow = false;
};

// Decodes as decodeInstruction does, and as fast as the decoder can.
std::optional<InstructionLayout> decodeLayout(const uint8_t *bytes, size_t available);

// What stays of an instruction when a new compiler allocates registers and stack slots anew: its
// mnemonic, its operands' kinds and widths, its immediates, and the displacements of memory operands
// other than stack slots and RIP-relative ones (a structure's field keeps its offset). Two equal
// shapes do the same kind of thing to the same kind of operand. 0 when the bytes are no instruction.
uint64_t instructionShape(const uint8_t *bytes, size_t available);

// What indexing a whole build keeps of one instruction: its layout, its shape and where a relative
// operand leads, from one decoding.
struct ShapedInstruction {
    InstructionLayout layout;
    // As instructionShape gives it; never 0.
    uint64_t shape = 0;
    // Where the relative field leads, as an address in the space the instruction was decoded at.
    std::optional<uint64_t> target;
    bool isCall = false;
    // int3, or a nop of any length: what compilers put between functions.
    bool isPadding = false;
    // A jump through a register or memory that no RIP-relative operand names: a switch's, to code
    // that a jump table lists.
    bool isComputedJump = false;
};

// Decodes as decodeInstruction does, without the name or text; nothing when the bytes are no
// instruction.
std::optional<ShapedInstruction> decodeShaped(const uint8_t *bytes, size_t available, uint64_t address);

// The decoder library's version, "4.0.0".
std::string decoderVersion();
