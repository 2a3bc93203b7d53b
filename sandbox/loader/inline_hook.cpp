#include "inline_hook.h"

#include <windows.h>

#include <cstring>

namespace {

// Writes the bytes over code: the page is made writable for the write, its protection is put back,
// and the processor is told that the code changed.
bool writeCode(uint8_t *target, const uint8_t *bytes, size_t size) {
    DWORD oldProtection;
    if (!VirtualProtect(target, size, PAGE_EXECUTE_READWRITE, &oldProtection)) {
        return false;
    }
    std::memcpy(target, bytes, size);
    DWORD unused;
    VirtualProtect(target, size, oldProtection, &unused);
    FlushInstructionCache(GetCurrentProcess(), target, size);
    return true;
}

} // namespace

std::unique_ptr<InlineHook> InlineHook::create(void *target, void *detour, std::string &error) {
    auto *entry = static_cast<uint8_t *>(target);
    for (size_t i = 0; i < jumpSize; ++i) {
        if (entry[i] != 0x90) {
            error = "its entry is not " + std::to_string(jumpSize) + " reserved NOP bytes";
            return nullptr;
        }
    }
    uint8_t jump[jumpSize] = {0xFF, 0x25, 0, 0, 0, 0};
    const auto address = reinterpret_cast<uintptr_t>(detour);
    std::memcpy(jump + 6, &address, sizeof address);

    uint8_t saved[jumpSize];
    std::memcpy(saved, entry, jumpSize);
    if (!writeCode(entry, jump, jumpSize)) {
        error = "its page protection could not be changed (Windows error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    std::unique_ptr<InlineHook> hook(new InlineHook(entry));
    std::memcpy(hook->savedBytes_, saved, jumpSize);
    return hook;
}

InlineHook::~InlineHook() { writeCode(target_, savedBytes_, jumpSize); }
