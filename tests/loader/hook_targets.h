// Functions for the hook tests, written instruction by instruction so that their first bytes are
// what each test needs: what the hooks must relocate, and what they must refuse. Every one but
// spinsUntilSet takes and returns int values in the Windows x64 convention.
#pragma once

extern "C" {
// mov eax, [rip + value]; add eax, ecx: the value (40) plus its argument.
int loadsRipRelative(int value);
// cmp dword ptr [rip + value], 40, an immediate after the displacement: its argument plus 1.
int comparesRipRelative(int value);
// call rel32 first: twice its argument, plus 1.
int callsFirst(int value);
// Nothing but a jmp rel32 to the function that doubles its argument.
int jumpsAway(int value);
// A short js past the moved bytes: the argument's absolute value, plus 1 when it is not negative.
int branchesEarly(int value);
// A short jnc to another moved instruction, over an int3: its argument plus 7.
int branchesWithinFirstBytes(int value);
// A jecxz: 0 for 0, else its argument plus 2.
int countsFirst(int value);
// Spins in its first bytes while *flag is 0 (its jz goes back to its entry), then returns *flag + 1.
int spinsUntilSet(volatile int *flag);

// For the refusals. 4 bytes long: its argument plus 1.
int tooShort(int value);
// Adds value times times (at least once): the loop's jnz leads back 2 bytes into the function.
int loopsBackIntoItsFirstBytes(int value, int times);
// Counts value down to 0 by jumping back to its own entry; returns 0.
int jumpsBackToItsEntry(int value);
// Starts with a byte that is no instruction in 64-bit code; never called.
void startsUndecodable();
}
