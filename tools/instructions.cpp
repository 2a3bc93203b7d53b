/*
 * Turns raw x86-64 bytes into the records the tools work with, through one shared Zydis decoder
 * and formatter. Each entry point decodes a single instruction and keeps no state between calls,
 * so a caller walks code by adding the returned length to its position. The full decoding, the
 * layout and the shaped form differ in how much they keep; the full and shaped forms get their
 * relative operand from one helper, and shapes come from one hash. Targets are in the address
 * space of the `address` passed in, so decoding at an RVA yields RVAs.
 */
#include "instructions.h"

#include <Zydis/Zydis.h>

namespace {

struct Decoding {
    ZydisDecoder decoder;
    ZydisFormatter formatter;
    Decoding() {
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
        // With this property off and an address given to the formatter, a branch's operand is
        // printed as its destination, not as a distance from the instruction.
        ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_FORCE_RELATIVE_BRANCHES, ZYAN_FALSE);
    }
};

// Built once, at first use; read only after that, so threads may share it.
const Decoding &decoding() {
    // Initialisation of a function-local static is thread-safe, so concurrent first calls still
    // build it once.
    static const Decoding shared;
    return shared;
}

// The instruction's relative operand, a branch's displacement or a RIP-relative memory operand's:
// its bytes, and where it leads when decoded at `address`.
struct RelativeOperand {
    ByteField field;
    bool isBranch = false;
    std::optional<uint64_t> target;
};

// Takes the first visible operand that is relative and stops. For an indirect call through a
// RIP-relative slot, the target is the slot's address, not the function called, and isBranch stays
// false.
RelativeOperand relativeOperandOf(const ZydisDecodedInstruction &decoded, const ZydisDecodedOperand *operands,
                                  uint64_t address) {
    RelativeOperand relative;
    for (uint8_t i = 0; i < decoded.operand_count_visible; ++i) {
        const ZydisDecodedOperand &operand = operands[i];
        const bool relativeImmediate = operand.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && operand.imm.is_relative;
        const bool ripRelative = operand.type == ZYDIS_OPERAND_TYPE_MEMORY && operand.mem.base == ZYDIS_REGISTER_RIP;
        if (!relativeImmediate && !ripRelative)
            continue;
        ZyanU64 target = 0;
        // The displacement counts from the instruction's end: 48 8B 05 10 00 00 00 decoded at
        // 0x2000 is 7 bytes long, so it leads to 0x2007 + 0x10 = 0x2017, and its field is offset
        // 3, size 4.
        if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&decoded, &operand, address, &target)))
            relative.target = target;
        if (relativeImmediate) {
            relative.isBranch = true;
            // Zydis keeps raw immediates in separate slots, so the relative one is looked for by
            // its flag. Raw sizes are in bits, hence the division by 8.
            for (const auto &immediate : decoded.raw.imm)
                if (immediate.is_relative)
                    relative.field = {immediate.offset, static_cast<uint8_t>(immediate.size / 8)};
        } else {
            relative.field = {decoded.raw.disp.offset, static_cast<uint8_t>(decoded.raw.disp.size / 8)};
        }
        break;
    }
    return relative;
}

} // namespace

std::optional<Instruction> decodeInstruction(const uint8_t *bytes, size_t available, uint64_t address) {
    const Decoding &zydis = decoding();
    ZydisDecodedInstruction decoded;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&zydis.decoder, bytes, available, &decoded, operands)))
        return std::nullopt;

    Instruction instruction;
    instruction.length = decoded.length;
    instruction.mnemonic = ZydisMnemonicGetString(decoded.mnemonic);
    // If formatting fails, only the text stays empty; the decoding still succeeds.
    char text[256];
    if (ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&zydis.formatter, &decoded, operands,
                                                     decoded.operand_count_visible, text, sizeof text, address,
                                                     ZYAN_NULL)))
        instruction.text = text;

    for (uint8_t i = 0; i < decoded.operand_count_visible; ++i) {
        const ZydisDecodedOperand &operand = operands[i];
        // An operand such as [rax] encodes no displacement bytes, so there is nothing to record.
        if (operand.type != ZYDIS_OPERAND_TYPE_MEMORY || decoded.raw.disp.size == 0)
            continue;
        const ByteField displacement = {decoded.raw.disp.offset, static_cast<uint8_t>(decoded.raw.disp.size / 8)};
        // In cmp dword ptr [rsp+20h], 5 (83 7C 24 20 05) the frame field is offset 3, size 1: an
        // immediate may follow it, so it need not end the instruction. A displacement without a
        // base register, or with RIP, goes into neither field.
        if (operand.mem.base == ZYDIS_REGISTER_RSP || operand.mem.base == ZYDIS_REGISTER_RBP)
            instruction.frame = displacement;
        else if (operand.mem.base != ZYDIS_REGISTER_RIP && operand.mem.base != ZYDIS_REGISTER_NONE)
            instruction.field = displacement;
    }
    const RelativeOperand relative = relativeOperandOf(decoded, operands, address);
    instruction.relative = relative.field;
    instruction.isRelativeBranch = relative.isBranch;
    instruction.target = relative.target;
    instruction.isCall = decoded.meta.category == ZYDIS_CATEGORY_CALL;
    // Conditional jumps and calls don't count, since execution can go on to the next instruction.
    instruction.endsFlow =
        decoded.meta.category == ZYDIS_CATEGORY_UNCOND_BR || decoded.meta.category == ZYDIS_CATEGORY_RET;
    return instruction;
}

std::optional<InstructionLayout> decodeLayout(const uint8_t *bytes, size_t available) {
    ZydisDecodedInstruction decoded;
    // The null context asks for no operand data, which saves time; what follows may therefore use
    // only the instruction's attributes and raw fields.
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoding().decoder, nullptr, bytes, available, &decoded)))
        return std::nullopt;
    InstructionLayout layout;
    layout.length = decoded.length;
    if ((decoded.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0) {
        // A relative immediate is a branch's displacement; otherwise the memory operand is RIP-relative.
        layout.relative = {decoded.raw.disp.offset, static_cast<uint8_t>(decoded.raw.disp.size / 8)};
        for (const auto &immediate : decoded.raw.imm)
            if (immediate.is_relative) {
                // A relative immediate replaces the displacement assumed above.
                layout.relative = {immediate.offset, static_cast<uint8_t>(immediate.size / 8)};
                layout.relativeIsBranch = true;
            }
    }
    layout.endsFlow = decoded.meta.category == ZYDIS_CATEGORY_UNCOND_BR || decoded.meta.category == ZYDIS_CATEGORY_RET;
    return layout;
}

namespace {

// Hashes the instruction without naming any register, so mov rax, [rcx+10h] and mov rdx, [r8+10h]
// get one shape, while [rcx+18h] gives another. Relative immediates and the displacements of stack
// and RIP-relative operands are left out too, as they change when code, data or locals move.
uint64_t shapeOf(const ZydisDecodedInstruction &decoded, const ZydisDecodedOperand *operands) {
    // A whole value mixed in at a time: a shape is hashed for every instruction of a build.
    uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](uint64_t value) {
        // Each step depends on the hash so far, so the order of the values matters. Multiplication
        // carries only upwards; the shift brings high bits back down.
        hash = (hash ^ value) * 0x9E3779B97F4A7C15ull;
        hash ^= hash >> 29;
    };
    mix(decoded.mnemonic);
    mix(decoded.operand_count_visible);
    for (uint8_t i = 0; i < decoded.operand_count_visible; ++i) {
        const ZydisDecodedOperand &operand = operands[i];
        mix(operand.type);
        mix(operand.size);
        if (operand.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && !operand.imm.is_relative)
            mix(operand.imm.value.u);
        if (operand.type == ZYDIS_OPERAND_TYPE_MEMORY) {
            const bool stack = operand.mem.base == ZYDIS_REGISTER_RSP || operand.mem.base == ZYDIS_REGISTER_RBP;
            const bool ripRelative = operand.mem.base == ZYDIS_REGISTER_RIP;
            // The kind of base is mixed in place of its register: 1 for the stack, 2 for RIP, 3
            // for none, 4 for another register.
            mix(stack ? 1 : ripRelative ? 2 : operand.mem.base == ZYDIS_REGISTER_NONE ? 3 : 4);
            // The scale, 1 to 8, stands for an index being present, so 0 is free to mean none.
            mix(operand.mem.index == ZYDIS_REGISTER_NONE ? 0 : operand.mem.scale);
            if (!stack && !ripRelative)
                mix(static_cast<uint64_t>(operand.mem.disp.value));
        }
    }
    // A valid instruction never shapes to 0.
    return hash | 1;
}

} // namespace

uint64_t instructionShape(const uint8_t *bytes, size_t available) {
    const Decoding &zydis = decoding();
    ZydisDecodedInstruction decoded;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&zydis.decoder, bytes, available, &decoded, operands)))
        return 0;
    return shapeOf(decoded, operands);
}

// The shape comes from the same hash as instructionShape, so values from either can be compared.
// The address affects only the target, never the shape.
std::optional<ShapedInstruction> decodeShaped(const uint8_t *bytes, size_t available, uint64_t address) {
    const Decoding &zydis = decoding();
    ZydisDecodedInstruction decoded;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&zydis.decoder, bytes, available, &decoded, operands)))
        return std::nullopt;
    ShapedInstruction shaped;
    InstructionLayout &layout = shaped.layout;
    layout.length = decoded.length;
    const RelativeOperand relative = relativeOperandOf(decoded, operands, address);
    layout.relative = relative.field;
    layout.relativeIsBranch = relative.isBranch;
    shaped.target = relative.target;
    layout.endsFlow = decoded.meta.category == ZYDIS_CATEGORY_UNCOND_BR || decoded.meta.category == ZYDIS_CATEGORY_RET;
    shaped.isCall = decoded.meta.category == ZYDIS_CATEGORY_CALL;
    shaped.isPadding = decoded.mnemonic == ZYDIS_MNEMONIC_INT3 || decoded.mnemonic == ZYDIS_MNEMONIC_NOP;
    // A jump through a RIP-relative slot has a relative field of nonzero size and is excluded; jmp
    // rax has none and counts.
    shaped.isComputedJump =
        decoded.meta.category == ZYDIS_CATEGORY_UNCOND_BR && !layout.relativeIsBranch && layout.relative.size == 0;
    shaped.shape = shapeOf(decoded, operands);
    return shaped;
}

std::string decoderVersion() {
    // The version is packed into one integer, which the macros take apart.
    ZyanU64 version = ZydisGetVersion();
    return std::to_string(ZYDIS_VERSION_MAJOR(version)) + "." + std::to_string(ZYDIS_VERSION_MINOR(version)) + "." +
           std::to_string(ZYDIS_VERSION_PATCH(version));
}
