#include "suspended_threads.h"

#include <tlhelp32.h>

#include <cstddef>

SuspendedThreads::SuspendedThreads() {
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return;
    }
    // Every handle is opened, and the lists made, before the first thread is suspended.
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL found = Thread32First(snapshot, &entry); found; found = Thread32Next(snapshot, &entry)) {
        const bool hasOwner =
            entry.dwSize >= offsetof(THREADENTRY32, th32OwnerProcessID) + sizeof entry.th32OwnerProcessID;
        if (hasOwner && entry.th32OwnerProcessID == process && entry.th32ThreadID != self) {
            HANDLE thread =
                OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, entry.th32ThreadID);
            if (thread != nullptr) {
                threads_.push_back(thread);
            }
        }
        entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
    instructionPointers_.assign(threads_.size(), 0);

    for (size_t i = 0; i < threads_.size(); ++i) {
        if (SuspendThread(threads_[i]) == static_cast<DWORD>(-1)) {
            CloseHandle(threads_[i]);
            threads_[i] = nullptr;
            continue;
        }
        // SuspendThread only asks; reading the context waits until the thread has stopped.
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        if (GetThreadContext(threads_[i], &context)) {
            instructionPointers_[i] = context.Rip;
        }
    }
}

SuspendedThreads::~SuspendedThreads() {
    for (HANDLE thread : threads_) {
        if (thread != nullptr) {
            ResumeThread(thread);
            CloseHandle(thread);
        }
    }
}

bool SuspendedThreads::setInstructionPointer(size_t thread, uint64_t address) {
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    if (threads_[thread] == nullptr || !GetThreadContext(threads_[thread], &context)) {
        return false;
    }
    context.Rip = address;
    if (!SetThreadContext(threads_[thread], &context)) {
        return false;
    }
    instructionPointers_[thread] = address;
    return true;
}
