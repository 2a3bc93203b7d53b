// Moving the first whole instructions of a function into a trampoline, so that a jump can take
// their place at the function's entry: which instructions move, how each is rewritten for its new
// address, and what makes the move unsafe. Platform-neutral: it reads bytes and returns bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Code that may be read: bytes[0] lies at address.
struct ReadableCode {
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    uint64_t address = 0;
};

// Addresses from lowest to highest, both included; empty when lowest > highest.
struct AddressRange {
    uint64_t lowest = 0;
    uint64_t highest = UINT64_MAX;
    bool empty() const { return lowest > highest; }
};

AddressRange intersect(AddressRange a, AddressRange b);
// The addresses that a jmp or call rel32 ending at `end` reaches.
AddressRange rel32Reach(uint64_t end);

// How one moved instruction is rewritten.
enum class Rewrite {
    // No field depends on where it lies: copied as it is.
    Copied,
    // Its RIP-relative displacement is set so that it reads and writes where it did.
    RipRelative,
    // A branch with a 32-bit displacement: only the displacement changes.
    NearBranch,
    // jmp rel8, widened to jmp rel32, without prefixes.
    ShortJump,
    // jcc rel8, widened to jcc rel32, without prefixes.
    ShortConditional,
    // loop, loope, loopne, jrcxz or jecxz, which have only a rel8 form: the instruction branches over
    // a short jmp to a jmp rel32 that reaches the target.
    ShortCounted,
};

struct MovedInstruction {
    // From the function's entry.
    size_t offset = 0;
    size_t length = 0;
    // From the start of the relocated code.
    size_t newOffset = 0;
    size_t newLength = 0;
    Rewrite rewrite = Rewrite::Copied;
    // Where its displacement field starts within the instruction, for every rewrite but Copied.
    size_t fieldOffset = 0;
    // Where it branches to or what it refers to, for every rewrite but Copied.
    uint64_t target = 0;
    // A branch to another moved instruction: it goes to that instruction's copy.
    bool branchesWithinMovedBytes = false;
};

struct EntryRelocation {
    // Why the entry can't be moved, for a log line ("its jnz at +0x6 leads back to ..."); empty when
    // it can, and then every other member is set.
    std::string refusal;
    uint64_t entry = 0;
    // The function's own first bytes, which the trampoline takes over: whole instructions, at least
    // the jump's length.
    std::vector<uint8_t> movedBytes;
    std::vector<MovedInstruction> instructions;
    // The relocated instructions and the jmp rel32 back to the first instruction not moved.
    size_t codeSize = 0;
    // Where the relocated code may start so that each of its 32-bit displacements reaches.
    AddressRange placement;
};

// Plans moving the instructions at `entry` that the first `jumpLength` bytes cover. `code` must hold
// the entry; only its bytes are read. Refused, with the reason: an instruction that can't be decoded
// or rewritten; a function whose flow ends before jumpLength bytes; a branch among the moved bytes
// into the middle of one of them; and, among the code reachable from them by direct branches (as
// far as `code` goes), a jump, a fall-through or a reference into the moved bytes, or a call into
// them past the entry. Calls are not followed into the functions they call.
EntryRelocation planEntryRelocation(const ReadableCode &code, uint64_t entry, size_t jumpLength);

// The relocated code of an accepted plan, for placing at `address` within plan.placement.
std::vector<uint8_t> relocatedCode(const EntryRelocation &plan, uint64_t address);

// Where an instruction pointer at entry + offset goes on in the relocated code: nothing when no
// moved instruction starts there.
std::optional<size_t> relocatedOffset(const EntryRelocation &plan, size_t offset);
