// Memory for tests that must show a read past the end: readable pages followed by one that faults.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

// Pages the test may read, followed by one it may not.
class GuardedPages {
public:
    explicit GuardedPages(size_t readablePages) {
#if defined(_WIN32)
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        pageSize_ = system.dwPageSize;
        total_ = (readablePages + 1) * pageSize_;
        memory_ = static_cast<uint8_t *>(VirtualAlloc(nullptr, total_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD previous;
        guarded_ = memory_ != nullptr &&
                   VirtualProtect(memory_ + readablePages * pageSize_, pageSize_, PAGE_NOACCESS, &previous);
#else
        pageSize_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        total_ = (readablePages + 1) * pageSize_;
        void *mapped = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        memory_ = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t *>(mapped);
        guarded_ = memory_ != nullptr && mprotect(memory_ + readablePages * pageSize_, pageSize_, PROT_NONE) == 0;
#endif
    }
    GuardedPages(const GuardedPages &) = delete;
    GuardedPages &operator=(const GuardedPages &) = delete;
    ~GuardedPages() {
#if defined(_WIN32)
        VirtualFree(memory_, 0, MEM_RELEASE);
#else
        munmap(memory_, total_);
#endif
    }
    bool guarded() const { return guarded_; }
    size_t pageSize() const { return pageSize_; }
    // The first inaccessible byte.
    uint8_t *end() const { return memory_ + total_ - pageSize_; }

private:
    size_t pageSize_ = 0;
    size_t total_ = 0;
    uint8_t *memory_ = nullptr;
    bool guarded_ = false;
};
