// The engine functions' own work, compiled with the game's own flags and exported by name.
//
// Built with GAME_WITH_UNHOOKABLE_TICK, the world's Tick is a loop whose test branches back into its
// first bytes, as a compiler may lay out a loop at a function's entry: no hook can move those bytes,
// and the game must play on without one.
#include "engine.h"

#include <iostream>

namespace {

int worldTicks = 0;

} // namespace

namespace SML::Objects {

__declspec(dllexport) void AFGPlayerController::BeginPlay() {
    std::cout << "game: a player controller begins play" << std::endl;
}

__declspec(dllexport) bool PlayerInput::InputKey(FKey key, InputEvent event, float, bool) {
    std::cout << "game: key " << key.name << (event == IE_Pressed ? " pressed" : " released") << std::endl;
    return true;
}

#ifndef GAME_WITH_UNHOOKABLE_TICK
__declspec(dllexport) void UWorld::Tick(ELevelTick, float) { ++worldTicks; }
#endif

} // namespace SML::Objects

#ifdef GAME_WITH_UNHOOKABLE_TICK
// Where the Tick below goes on, once its loop has run once.
extern "C" void engineCountTick() { ++worldTicks; }

// UWorld::Tick: the loop's jb leads back to .LtickOnce, 2 bytes into the function.
asm(R"(
    .intel_syntax noprefix
    .text
    .globl _ZN3SML7Objects6UWorld4TickENS0_10ELevelTickEf
    .p2align 4
_ZN3SML7Objects6UWorld4TickENS0_10ELevelTickEf:
    xor eax, eax
.LtickOnce:
    inc eax
    cmp eax, 1
    jb .LtickOnce
    jmp engineCountTick
    .att_syntax
    .section .drectve
    .ascii " -export:_ZN3SML7Objects6UWorld4TickENS0_10ELevelTickEf"
    .text
)");
#endif

__declspec(dllexport) void FEngineLoop::Exit() {
    std::cout << "game: engine stopped after " << worldTicks << " tick(s)" << std::endl;
}
