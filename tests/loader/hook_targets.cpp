// The functions of hook_targets.h. Each starts on a 16-byte boundary after int3 padding, as a
// linker lays out functions.
#include "hook_targets.h"

asm(R"(
    .intel_syntax noprefix
    .data
    .p2align 2
hookTargetValue:
    .long 40

    .text
    .p2align 4, 0xcc
doubled:
    lea eax, [rcx + rcx]
    ret

    .globl loadsRipRelative
    .p2align 4, 0xcc
loadsRipRelative:
    mov eax, dword ptr [rip + hookTargetValue]
    add eax, ecx
    ret

    .globl comparesRipRelative
    .p2align 4, 0xcc
comparesRipRelative:
    cmp dword ptr [rip + hookTargetValue], 40
    sete al
    movzx eax, al
    add eax, ecx
    ret

    .globl callsFirst
    .p2align 4, 0xcc
callsFirst:
    call doubled
    add eax, 1
    ret

    .globl jumpsAway
    .p2align 4, 0xcc
jumpsAway:
    {disp32} jmp doubled

    .globl branchesEarly
    .p2align 4, 0xcc
branchesEarly:
    test ecx, ecx
    js .LbranchesEarlyNegative
    lea eax, [rcx + 1]
    ret
.LbranchesEarlyNegative:
    mov eax, ecx
    neg eax
    ret

    .globl branchesWithinFirstBytes
    .p2align 4, 0xcc
branchesWithinFirstBytes:
    clc
    jnc .LbranchesWithinOver
    int3
.LbranchesWithinOver:
    lea eax, [rcx + 7]
    ret

    .globl countsFirst
    .p2align 4, 0xcc
countsFirst:
    xor eax, eax
    jecxz .LcountsFirstDone
    lea eax, [rcx + 2]
.LcountsFirstDone:
    ret

    .globl spinsUntilSet
    .p2align 4, 0xcc
spinsUntilSet:
.LspinsUntilSetAgain:
    mov eax, dword ptr [rcx]
    test eax, eax
    jz .LspinsUntilSetAgain
    add eax, 1
    ret

    .globl tooShort
    .p2align 4, 0xcc
tooShort:
    lea eax, [rcx + 1]
    ret

    .globl loopsBackIntoItsFirstBytes
    .p2align 4, 0xcc
loopsBackIntoItsFirstBytes:
    xor eax, eax
.LloopsBackAgain:
    add eax, ecx
    dec edx
    jnz .LloopsBackAgain
    ret

    .globl jumpsBackToItsEntry
    .p2align 4, 0xcc
jumpsBackToItsEntry:
.LjumpsBackAgain:
    test ecx, ecx
    jz .LjumpsBackDone
    dec ecx
    jmp .LjumpsBackAgain
.LjumpsBackDone:
    xor eax, eax
    ret

    .globl startsUndecodable
    .p2align 4, 0xcc
startsUndecodable:
    .byte 0x06, 0xc3
    .p2align 4, 0xcc
    .att_syntax
)");
