// Linked into the game image as an anti-tamper layer would do it: one page of the game's code becomes
// a guard page before the game's entry point runs, so any read of it raises a guard-page exception.
// A TLS callback runs before the entry point and before any mod can be loaded.

#include <windows.h>

asm(R"(
    .section .drectve
    .ascii " -export:engineGuardedCode"

    .text
    .p2align 12
    .globl engineGuardedCode
engineGuardedCode:
    .fill 4096, 1, 0xcc
)");

extern "C" char engineGuardedCode[];

namespace {

void NTAPI guardTheCode(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DWORD previous;
        VirtualProtect(engineGuardedCode, 4096, PAGE_EXECUTE_READ | PAGE_GUARD, &previous);
    }
}

} // namespace

// The runtime's TLS directory calls every callback placed between .CRT$XLA and .CRT$XLZ.
extern "C" __attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK engineGuardCallback = guardTheCode;
