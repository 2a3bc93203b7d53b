// Engine code as a real game's image holds it: three instruction sequences, each once, referring
// to the variables of engine_code.h through displacements relative to the instruction. The code is
// never run; only its bytes and the addresses it refers to matter.
//
// The variables sit in an uninitialised 96 MiB block (it costs no file size) at fixed offsets:
// engineWorld at 56 MiB, engineObjectTable and enginePlayerSlot at 72 MiB. The code lies less than
// 1 MiB before the block, so the displacements fall where the signatures expect them: 48 to 64 MiB
// for signature 1, 64 to 80 MiB for signatures 2 and 3. The third call of signature 2 goes to the
// engine's late-bound code at 24 MiB, 16 to 32 MiB away.
//
// Built with GAME_WITHOUT_OBJECT_ANCHOR, the image lacks the code of signature 2: the image that a
// game update left without it. Built with GAME_WITH_CHANGED_ENGINE, the function that signature 1
// matches jumps 0xC0 bytes rather than 0xB0, so one of its fixed bytes changed; GAME_WITH_MOVED_ENGINE
// also puts a new function before it, so that every sequence lies at another RVA. Built with
// GAME_WITH_GROWN_PROLOGUE, the function of signature 2 saves RBX first: its prologue grew by a push,
// its code after that moved by a byte, and so did its call to the late-bound code, whose
// displacement changed.

#include "engine_code.h"

// Exported, so that a test or tool finds each variable's address (GetProcAddress) or RVA (the
// export table, as `x86_64-w64-mingw32-objdump -p` prints it), and the start of each sequence.
asm(R"(
    .section .drectve
    .ascii " -export:engineWorld,data -export:engineObjectTable,data -export:enginePlayerSlot,data"
    .ascii " -export:engineWorldIsLoaded -export:engineCheckPlayerSlot"
)");

#ifndef GAME_WITHOUT_OBJECT_ANCHOR
asm(R"(
    .section .drectve
    .ascii " -export:engineRegisterObjects"
)");
#endif

#if defined(GAME_WITH_CHANGED_ENGINE) || defined(GAME_WITH_MOVED_ENGINE)
#define ENGINE_WORLD_JUMP "0xc0"
#else
#define ENGINE_WORLD_JUMP "0xb0"
#endif

#ifdef GAME_WITH_MOVED_ENGINE
// Code a game update added ahead of the engine code: it counts the world's ticks.
asm(R"(
    .intel_syntax noprefix
    .text
    .globl engineCountTicks
    .p2align 4
engineCountTicks:
    push rbx
    mov rbx, rcx
    xor eax, eax
.LcountNext:
    add eax, dword ptr [rbx]
    add rbx, 4
    dec rdx
    jnz .LcountNext
    pop rbx
    ret
    .skip 0x120, 0xcc
    .att_syntax
)");
#endif

asm(R"(
    .intel_syntax noprefix
    .text

    # Signature 1: MOV RAX, [RIP + engineWorld]; TEST RAX, RAX; JNE rel32 with the displacement 0xB0
    # (0xC0 in the updated builds).
    .globl engineWorldIsLoaded
    .p2align 4
engineWorldIsLoaded:
    mov rax, qword ptr [rip + engineWorld]
    test rax, rax
    .byte 0x0f, 0x85
    .long )" ENGINE_WORLD_JUMP R"(
.LworldMissing:
    xor eax, eax
    ret
    .skip )" ENGINE_WORLD_JUMP R"( - (. - .LworldMissing), 0xcc
.LworldLoaded:
    mov eax, 1
    ret

    # Signature 3: MOV RBX, [RIP + enginePlayerSlot]; TEST RBX, RBX; JE +0x3B.
    .globl engineCheckPlayerSlot
    .p2align 4
engineCheckPlayerSlot:
    push rbx
    mov rbx, qword ptr [rip + enginePlayerSlot]
    test rbx, rbx
    .byte 0x74, 0x3b
.LslotTaken:
    mov rax, rbx
    pop rbx
    ret
    .skip 0x3b - (. - .LslotTaken), 0xcc
.LslotEmpty:
    xor eax, eax
    pop rbx
    ret
    .att_syntax
)");

#ifndef GAME_WITHOUT_OBJECT_ANCHOR
asm(R"(
    .intel_syntax noprefix
    .text

    # Signature 2: LEA RCX, [RIP + engineObjectTable]; then three calls, the first two to steps
    # just after it, the third to the late-bound code 16 to 32 MiB away.
    .globl engineRegisterObjects
    .p2align 4
engineRegisterObjects:
)"
#ifdef GAME_WITH_GROWN_PROLOGUE
    R"(
    push rbx
)"
#endif
    R"(
    sub rsp, 40
    lea rcx, [rip + engineObjectTable]
    call .LclearTable
    call .LcountObjects
    call engineLateBoundCode
    add rsp, 40
)"
#ifdef GAME_WITH_GROWN_PROLOGUE
    R"(
    pop rbx
)"
#endif
    R"(
    ret
.LclearTable:
    ret
.LcountObjects:
    ret
    .att_syntax
)");
#endif

asm(R"(
    .bss
    .p2align 12
engineHeap:
    .skip 24 << 20
engineLateBoundCode:
    .skip (56 << 20) - (. - engineHeap)
    .globl engineWorld
engineWorld:
    .skip 8
    .skip (72 << 20) - (. - engineHeap)
    .globl engineObjectTable
engineObjectTable:
    .skip 256
    .globl enginePlayerSlot
enginePlayerSlot:
    .skip 8
    .skip (96 << 20) - (. - engineHeap)
    .text
)");
