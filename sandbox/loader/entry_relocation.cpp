#include "entry_relocation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <unordered_set>

#include "instructions.h"

namespace {

// How many instructions are followed at most when looking for a way back into the moved bytes: far
// more than one function holds, and a bound however far its jumps lead.
constexpr size_t maxFollowedInstructions = 16384;

constexpr size_t jumpBackLength = 5;

EntryRelocation refused(std::string why) {
    EntryRelocation plan;
    plan.refusal = std::move(why);
    return plan;
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// An address as the log shows it: its distance from the entry, "+0x6" or "-0x10".
std::string fromEntry(uint64_t address, uint64_t entry) {
    return address >= entry ? "+0x" + hex(address - entry) : "-0x" + hex(entry - address);
}

std::string bytesText(const uint8_t *bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += byte;
    }
    return text;
}

// The readable bytes from `address` on: null with none.
const uint8_t *readableAt(const ReadableCode &code, uint64_t address, size_t &available) {
    if (address < code.address || address - code.address >= code.size) {
        available = 0;
        return nullptr;
    }
    available = code.size - (address - code.address);
    return code.bytes + (address - code.address);
}

std::optional<Instruction> decodeAt(const ReadableCode &code, uint64_t address) {
    size_t available;
    const uint8_t *bytes = readableAt(code, address, available);
    return bytes == nullptr ? std::nullopt : decodeInstruction(bytes, available, address);
}

bool isLegacyOrRexPrefix(uint8_t byte) {
    const uint8_t legacy[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};
    return (byte & 0xF0) == 0x40 || std::find(std::begin(legacy), std::end(legacy), byte) != std::end(legacy);
}

// How the instruction can be rewritten for another address; nothing when it can't.
std::optional<Rewrite> rewriteOf(const Instruction &instruction, const uint8_t *bytes) {
    if (instruction.relative.size == 0) {
        return Rewrite::Copied;
    }
    if (!instruction.target) {
        return std::nullopt;
    }
    if (!instruction.isRelativeBranch) {
        return instruction.relative.size == 4 ? std::optional(Rewrite::RipRelative) : std::nullopt;
    }
    if (instruction.relative.size == 4) {
        return Rewrite::NearBranch;
    }
    // A 16-bit displacement would also cut the instruction pointer to 16 bits on some processors.
    if (instruction.relative.size != 1 || instruction.relative.offset == 0) {
        return std::nullopt;
    }
    // The one-byte opcode comes right before the rel8, and nothing but legacy and REX prefixes
    // before it: a VEX-encoded branch (Knights Corner's jkzd) ends in the same bytes as a jcc.
    const size_t opcodeAt = instruction.relative.offset - 1;
    if (!std::all_of(bytes, bytes + opcodeAt, isLegacyOrRexPrefix)) {
        return std::nullopt;
    }
    const uint8_t opcode = bytes[opcodeAt];
    if (opcode == 0xEB) {
        return Rewrite::ShortJump;
    }
    if ((opcode & 0xF0) == 0x70) {
        return Rewrite::ShortConditional;
    }
    if (opcode >= 0xE0 && opcode <= 0xE3) {
        return Rewrite::ShortCounted;
    }
    return std::nullopt;
}

size_t rewrittenLength(Rewrite rewrite, size_t length, size_t fieldOffset) {
    switch (rewrite) {
    case Rewrite::ShortJump: // E9 rel32
        return 5;
    case Rewrite::ShortConditional: // 0F 8x rel32
        return 6;
    case Rewrite::ShortCounted: // prefixes, the opcode, 02, EB 05, E9 rel32
        return fieldOffset + 8;
    default:
        return length;
    }
}

AddressRange clamped(__int128 lowest, __int128 highest) {
    const __int128 top = UINT64_MAX;
    return {static_cast<uint64_t>(std::clamp<__int128>(lowest, 0, top)),
            static_cast<uint64_t>(std::clamp<__int128>(highest, 0, top))};
}

// The starts of the relocated code from which a rel32 field in an instruction ending `end` bytes
// past the start reaches target.
AddressRange startsReaching(uint64_t target, size_t end) {
    const __int128 lowestEnd = static_cast<__int128>(target) - INT32_MAX;
    const __int128 highestEnd = static_cast<__int128>(target) - INT32_MIN;
    return clamped(lowestEnd - end, highestEnd - end);
}

void putRel32(uint8_t *field, uint64_t distance) {
    for (int i = 0; i < 4; ++i) {
        field[i] = static_cast<uint8_t>(distance >> (8 * i));
    }
}

// What a moved instruction is besides its rewrite: what the checks after the move read.
struct MovedFlow {
    std::string mnemonic;
    bool isBranch = false;
    bool isCall = false;
    bool endsFlow = false;
};

// "the jnz at +0x6 branches back to +0x2, into the 6 bytes the hook would move".
std::string intoMovedBytes(const EntryRelocation &plan, const std::string &mnemonic, uint64_t at, const char *how,
                           uint64_t to) {
    return "the " + mnemonic + " at " + fromEntry(at, plan.entry) + " " + how + " " + fromEntry(to, plan.entry) +
           ", into the " + std::to_string(plan.movedBytes.size()) + " bytes the hook would move";
}

bool isMoved(const EntryRelocation &plan, uint64_t address) {
    return address >= plan.entry && address - plan.entry < plan.movedBytes.size();
}

// Decodes whole instructions from the entry until they cover jumpLength bytes, into plan and flows.
// Returns why they can't be moved, or nothing.
std::string moveInstructions(const ReadableCode &code, size_t jumpLength, EntryRelocation &plan,
                             std::vector<MovedFlow> &flows) {
    const uint64_t entry = plan.entry;
    size_t offset = 0;
    size_t newOffset = 0;
    while (offset < jumpLength) {
        const uint64_t address = entry + offset;
        size_t available;
        const uint8_t *bytes = readableAt(code, address, available);
        if (bytes == nullptr) {
            return offset == 0 ? "its entry can't be read" : "its code can't be read past " + fromEntry(address, entry);
        }
        const std::optional<Instruction> instruction = decodeInstruction(bytes, available, address);
        if (!instruction) {
            return "its instruction at " + fromEntry(address, entry) + " can't be decoded (" +
                   bytesText(bytes, std::min<size_t>(available, 8)) + ")";
        }
        const std::optional<Rewrite> rewrite = rewriteOf(*instruction, bytes);
        if (!rewrite) {
            return "its " + instruction->mnemonic + " at " + fromEntry(address, entry) +
                   " has a displacement that can't be rewritten for another address";
        }
        MovedInstruction moved;
        moved.offset = offset;
        moved.length = instruction->length;
        moved.newOffset = newOffset;
        moved.rewrite = *rewrite;
        moved.fieldOffset = instruction->relative.offset;
        moved.target = instruction->target.value_or(0);
        moved.newLength = rewrittenLength(moved.rewrite, moved.length, moved.fieldOffset);
        plan.instructions.push_back(moved);
        flows.push_back(
            {instruction->mnemonic, instruction->isRelativeBranch, instruction->isCall, instruction->endsFlow});
        offset += instruction->length;
        newOffset += moved.newLength;
        if (instruction->endsFlow && offset < jumpLength) {
            return "it ends after " + std::to_string(offset) + " bytes, at its " + instruction->mnemonic + " at " +
                   fromEntry(address, entry) + ", too short for the " + std::to_string(jumpLength) + "-byte jump";
        }
    }
    const uint8_t *first = code.bytes + (entry - code.address);
    plan.movedBytes.assign(first, first + offset);
    plan.codeSize = newOffset + jumpBackLength;
    return "";
}

// Sends the branches among the moved bytes to the copies; a call of the entry stays a call of the
// function, hook and all. Returns why a moved instruction can't go, or nothing.
std::string keepBranchesAmongTheMovedBytes(EntryRelocation &plan, const std::vector<MovedFlow> &flows) {
    for (size_t i = 0; i < plan.instructions.size(); ++i) {
        MovedInstruction &moved = plan.instructions[i];
        const uint64_t at = plan.entry + moved.offset;
        if (moved.rewrite == Rewrite::Copied || !isMoved(plan, moved.target) ||
            (moved.target == plan.entry && flows[i].isCall)) {
            continue;
        }
        if (moved.rewrite == Rewrite::RipRelative) {
            if (moved.target != plan.entry) {
                return intoMovedBytes(plan, flows[i].mnemonic, at, "refers to", moved.target);
            }
            continue;
        }
        if (!relocatedOffset(plan, moved.target - plan.entry)) {
            return "its " + flows[i].mnemonic + " at " + fromEntry(at, plan.entry) + " branches to " +
                   fromEntry(moved.target, plan.entry) + ", into the middle of an instruction";
        }
        moved.branchesWithinMovedBytes = true;
    }
    return "";
}

// Where the relocated code may start so that every displacement of it, and the jump back, reaches.
AddressRange placementOf(const EntryRelocation &plan) {
    AddressRange placement;
    for (const MovedInstruction &moved : plan.instructions) {
        if (moved.rewrite != Rewrite::Copied && !moved.branchesWithinMovedBytes) {
            placement = intersect(placement, startsReaching(moved.target, moved.newOffset + moved.newLength));
        }
    }
    return intersect(placement, startsReaching(plan.entry + plan.movedBytes.size(), plan.codeSize));
}

// Follows the code the moved instructions lead to, through direct jumps and branches, breadth first
// so that the function's own code comes first: a jump through a table or a register is not seen.
// Returns the first way found back into the moved bytes, or nothing.
std::string wayBackIntoMovedBytes(const ReadableCode &code, const EntryRelocation &plan,
                                  const std::vector<MovedFlow> &flows) {
    std::deque<uint64_t> pending;
    for (size_t i = 0; i < plan.instructions.size(); ++i) {
        const uint64_t target = plan.instructions[i].target;
        if (flows[i].isBranch && !flows[i].isCall && !isMoved(plan, target)) {
            pending.push_back(target);
        }
    }
    if (!flows.back().endsFlow) {
        pending.push_back(plan.entry + plan.movedBytes.size());
    }
    std::unordered_set<uint64_t> seen;
    for (size_t followed = 0; !pending.empty() && followed < maxFollowedInstructions;) {
        const uint64_t address = pending.front();
        pending.pop_front();
        if (!seen.insert(address).second) {
            continue;
        }
        const std::optional<Instruction> instruction = decodeAt(code, address);
        if (!instruction) {
            continue;
        }
        ++followed;
        const std::string &mnemonic = instruction->mnemonic;
        const uint64_t next = address + instruction->length;
        if (address < plan.entry && next > plan.entry) {
            return "the " + mnemonic + " at " + fromEntry(address, plan.entry) + " overlaps the " +
                   std::to_string(plan.movedBytes.size()) + " bytes the hook would move";
        }
        if (instruction->target) {
            const uint64_t target = *instruction->target;
            if (instruction->isRelativeBranch && !instruction->isCall) {
                // Even a jump to the entry itself: the hook's detour would run again at each turn
                // of what was a loop, a call deeper each time.
                if (isMoved(plan, target)) {
                    return intoMovedBytes(plan, mnemonic, address, "branches back to", target);
                }
                pending.push_back(target);
            } else if (isMoved(plan, target) && target != plan.entry) {
                return intoMovedBytes(plan, mnemonic, address, instruction->isCall ? "calls" : "refers to", target);
            }
        }
        if (!instruction->endsFlow) {
            if (isMoved(plan, next)) {
                return intoMovedBytes(plan, mnemonic, address, "runs on into", next);
            }
            pending.push_back(next);
        }
    }
    return "";
}

} // namespace

AddressRange intersect(AddressRange a, AddressRange b) {
    return {std::max(a.lowest, b.lowest), std::min(a.highest, b.highest)};
}

AddressRange rel32Reach(uint64_t end) {
    return clamped(static_cast<__int128>(end) + INT32_MIN, static_cast<__int128>(end) + INT32_MAX);
}

EntryRelocation planEntryRelocation(const ReadableCode &code, uint64_t entry, size_t jumpLength) {
    EntryRelocation plan;
    plan.entry = entry;
    std::vector<MovedFlow> flows;
    std::string refusal = moveInstructions(code, jumpLength, plan, flows);
    if (refusal.empty()) {
        refusal = keepBranchesAmongTheMovedBytes(plan, flows);
    }
    if (refusal.empty()) {
        plan.placement = placementOf(plan);
        if (plan.placement.empty()) {
            refusal = "its first instructions refer to places too far apart for one trampoline to reach them all";
        }
    }
    if (refusal.empty()) {
        refusal = wayBackIntoMovedBytes(code, plan, flows);
    }
    return refusal.empty() ? plan : refused(refusal);
}

std::vector<uint8_t> relocatedCode(const EntryRelocation &plan, uint64_t address) {
    std::vector<uint8_t> code(plan.codeSize);
    for (const MovedInstruction &moved : plan.instructions) {
        const uint8_t *from = plan.movedBytes.data() + moved.offset;
        uint8_t *to = code.data() + moved.newOffset;
        const uint64_t end = address + moved.newOffset + moved.newLength;
        const uint64_t destination =
            moved.branchesWithinMovedBytes ? address + *relocatedOffset(plan, moved.target - plan.entry) : moved.target;
        // For the short forms: the prefixes, then the opcode. A short jmp or jcc loses its prefixes,
        // which on it only hint (or, as 66, would cut the instruction pointer to 16 bits on some
        // processors once it is rel32); a loop or jrcxz keeps them, since 67 makes it count in ecx.
        const size_t opcode = moved.fieldOffset - 1;
        switch (moved.rewrite) {
        case Rewrite::Copied:
            std::memcpy(to, from, moved.length);
            break;
        case Rewrite::RipRelative:
        case Rewrite::NearBranch:
            std::memcpy(to, from, moved.length);
            putRel32(to + moved.fieldOffset, destination - end);
            break;
        case Rewrite::ShortJump:
            to[0] = 0xE9;
            putRel32(to + 1, destination - end);
            break;
        case Rewrite::ShortConditional:
            to[0] = 0x0F;
            to[1] = static_cast<uint8_t>(0x80 | (from[opcode] & 0x0F));
            putRel32(to + 2, destination - end);
            break;
        case Rewrite::ShortCounted: {
            const uint8_t overTheLongJump[] = {0x02, 0xEB, 0x05, 0xE9};
            std::memcpy(to, from, opcode + 1);
            std::memcpy(to + opcode + 1, overTheLongJump, sizeof overTheLongJump);
            putRel32(to + opcode + 5, destination - end);
            break;
        }
        }
    }
    uint8_t *jumpBack = code.data() + plan.codeSize - jumpBackLength;
    jumpBack[0] = 0xE9;
    putRel32(jumpBack + 1, plan.entry + plan.movedBytes.size() - (address + plan.codeSize));
    return code;
}

std::optional<size_t> relocatedOffset(const EntryRelocation &plan, size_t offset) {
    for (const MovedInstruction &moved : plan.instructions) {
        if (moved.offset == offset) {
            return moved.newOffset;
        }
    }
    return std::nullopt;
}
