// The engine functions' own work. Built with a patchable entry of enginePatchableBytes NOPs on each
// function (see the CMake file) and exported by name.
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

__declspec(dllexport) void UWorld::Tick(ELevelTick, float) { ++worldTicks; }

} // namespace SML::Objects

__declspec(dllexport) void FEngineLoop::Exit() {
    std::cout << "game: engine stopped after " << worldTicks << " tick(s)" << std::endl;
}
