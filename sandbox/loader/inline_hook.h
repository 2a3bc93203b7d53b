// An inline hook on a function whose build reserved a patchable entry: a run of NOPs at its start.
// The hook writes an absolute jump to its detour over those bytes; the function's original code is
// then the code right after them, which runs unchanged, so no instruction has to be moved.
// The bytes are written one by one: create and destroy hooks only while no other thread can be
// running the function.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class InlineHook {
public:
    // FF 25 00000000 (JMP [RIP+0]) and the detour's 8-byte address.
    static constexpr size_t jumpSize = 14;

    // Writes the jump over target's entry. Returns null and sets error, with nothing written, when the
    // entry is not jumpSize NOPs or its page protection can't be changed.
    static std::unique_ptr<InlineHook> create(void *target, void *detour, std::string &error);
    // Writes the entry's own bytes back.
    ~InlineHook();
    InlineHook(const InlineHook &) = delete;
    InlineHook &operator=(const InlineHook &) = delete;

    // Where the function's own code goes on: call it with the function's arguments to run the original.
    void *original() const { return target_ + jumpSize; }

private:
    explicit InlineHook(uint8_t *target) : target_(target) {}

    uint8_t *target_;
    uint8_t savedBytes_[jumpSize];
};
