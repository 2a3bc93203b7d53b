// An inline hook on an ordinary compiled function: a 5-byte jmp rel32 over its entry leads to the
// detour, and the whole instructions it covers, moved into a trampoline within 2 GB of the function
// and rewritten for their new address, then a jump back to the first instruction not moved, run
// the function's original. The other threads of the process are suspended while the entry changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class InlineHook {
public:
    // The jmp rel32 written at the entry.
    static constexpr size_t jumpLength = 5;

    // Writes the jump over target's entry. *original is set to the trampoline before the jump is
    // written, so that a thread reaching the detour at once finds it. Returns null and sets error,
    // with the function and *original left as they are, when its first instructions can't be moved
    // safely (see planEntryRelocation), no memory for the trampoline is free in reach, or its code
    // can't be read or written.
    static std::unique_ptr<InlineHook> create(void *target, void *detour, void **original, std::string &error);
    // Writes the entry's own bytes back. The trampoline stays: a call the original made from it may
    // not have returned yet.
    ~InlineHook();
    InlineHook(const InlineHook &) = delete;
    InlineHook &operator=(const InlineHook &) = delete;

    // The trampoline: call it with the function's arguments to run the original.
    void *original() const { return original_; }

private:
    InlineHook(uint8_t *target, std::vector<uint8_t> savedBytes, void *original)
        : target_(target), savedBytes_(std::move(savedBytes)), original_(original) {}

    uint8_t *target_;
    // The entry's own bytes: the whole instructions the trampoline took over.
    std::vector<uint8_t> savedBytes_;
    void *original_;
};
