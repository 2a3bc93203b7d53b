// The other threads of the process, held still while a hook writes code that one of them might be
// running.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Every other thread of this process that runs when the object is made, suspended until it is
// destroyed. A thread that starts after that is not among them. While the object lives, the thread
// that made it must not allocate memory: a suspended thread may hold the heap's lock.
class SuspendedThreads {
public:
    SuspendedThreads();
    // Resumes them.
    ~SuspendedThreads();
    SuspendedThreads(const SuspendedThreads &) = delete;
    SuspendedThreads &operator=(const SuspendedThreads &) = delete;

    size_t count() const { return threads_.size(); }
    // Where the thread stopped: 0 when it could not be suspended or its context could not be read.
    uint64_t instructionPointer(size_t thread) const { return instructionPointers_[thread]; }
    // Makes the thread go on at address when it is resumed. False when its context can't be written.
    bool setInstructionPointer(size_t thread, uint64_t address);

private:
    // Null for a thread that ended before it could be suspended.
    std::vector<HANDLE> threads_;
    std::vector<uint64_t> instructionPointers_;
};
