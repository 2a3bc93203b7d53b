// Whether relocated code means what the moved instructions meant, judged by decoding both: each
// copy has its original's name, and reads, writes, branches and calls where the original did (a
// branch among the moved bytes goes to its target's copy); a widened loop or jrcxz branches over a
// short jmp to a jmp to the target; the code ends in a jmp to the first instruction not moved.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "instructions.h"
#include "sandbox/loader/entry_relocation.h"

// The first difference found, or an empty text when there is none.
inline std::string differenceInMeaning(const EntryRelocation &plan, const std::vector<uint8_t> &code,
                                       uint64_t address) {
    const auto decodedCopy = [&](size_t offset) {
        return offset < code.size() ? decodeInstruction(code.data() + offset, code.size() - offset, address + offset)
                                    : std::nullopt;
    };
    for (const MovedInstruction &moved : plan.instructions) {
        const std::string where = "the instruction at +" + std::to_string(moved.offset) + ": ";
        const auto original =
            decodeInstruction(plan.movedBytes.data() + moved.offset, moved.length, plan.entry + moved.offset);
        const auto copy = decodedCopy(moved.newOffset);
        if (!original || !copy) {
            return where + "does not decode";
        }
        if (copy->mnemonic != original->mnemonic) {
            return where + "became " + copy->text + ", was " + original->text;
        }
        if (!original->target) {
            if (copy->length != moved.length ||
                std::memcmp(code.data() + moved.newOffset, plan.movedBytes.data() + moved.offset, moved.length) != 0) {
                return where + "was not copied as it is";
            }
            continue;
        }
        const std::optional<size_t> targetCopy =
            relocatedOffset(plan, static_cast<size_t>(*original->target - plan.entry));
        const bool toMovedCopy = original->isRelativeBranch && targetCopy && *original->target >= plan.entry &&
                                 !(original->isCall && *original->target == plan.entry);
        const uint64_t expected = toMovedCopy ? address + *targetCopy : *original->target;
        uint64_t reached = copy->target.value_or(0);
        if (moved.rewrite == Rewrite::ShortCounted) {
            const uint64_t end = address + moved.newOffset + moved.newLength;
            const auto over = decodedCopy(moved.newOffset + copy->length);
            const auto far = over ? decodedCopy(moved.newOffset + copy->length + over->length) : std::nullopt;
            if (copy->target != end - 5 || !over || over->mnemonic != "jmp" || over->target != end || !far ||
                far->mnemonic != "jmp") {
                return where + "is not widened to branch over a jmp to a jmp";
            }
            reached = far->target.value_or(0);
        } else if (copy->length != moved.newLength) {
            return where + "is " + std::to_string(copy->length) + " bytes long, not " + std::to_string(moved.newLength);
        }
        if (reached != expected) {
            return where + copy->text + " leads elsewhere than " + original->text;
        }
    }
    const size_t back = plan.codeSize - 5;
    const auto jumpBack = decodedCopy(back);
    if (!jumpBack || jumpBack->mnemonic != "jmp" || jumpBack->target != plan.entry + plan.movedBytes.size()) {
        return "the code does not end in a jmp back to the first instruction not moved";
    }
    return "";
}
