// The stand-in game: it owns the engine objects, runs their hooked functions through the host,
// and plays one short scripted session.
#include <iostream>

#include "sandbox/game/engine_code.h"
#include "sandbox/loader/engine_bridge.h"

namespace SML::Objects {

void AFGPlayerController::BeginPlay() { sandbox::relayBeginPlay(this); }

bool PlayerInput::InputKey(FKey key, InputEvent event, float amountDepressed, bool gamepad) {
    if (!sandbox::relayInputKey(this, key, event, amountDepressed, gamepad)) {
        return false;
    }
    std::cout << "game: key " << key.name << (event == IE_Pressed ? " pressed" : " released") << std::endl;
    return true;
}

void UWorld::Tick(ELevelTick tickType, float deltaSeconds) { sandbox::relayTick(this, tickType, deltaSeconds); }

} // namespace SML::Objects

namespace {

using namespace SML::Objects;

void tickWorld(UWorld &world, int ticks) {
    for (int i = 0; i < ticks; ++i) {
        world.Tick(LEVELTICK_All, 1.0f / 60.0f);
    }
}

void pressAndRelease(PlayerInput &input, const char *keyName) {
    input.InputKey(FKey{keyName}, IE_Pressed, 1.0f, false);
    input.InputKey(FKey{keyName}, IE_Released, 0.0f, false);
}

} // namespace

int main() {
    UWorld world;
    AFGPlayerController firstPlayer;
    AFGPlayerController secondPlayer;
    PlayerInput input;

    std::cout << "game: starting" << std::endl;
    engineWorld = &world;
    sandbox::startHost();

    tickWorld(world, 3);
    std::cout << "game: player 1 joins" << std::endl;
    firstPlayer.BeginPlay();
    pressAndRelease(input, "W");
    pressAndRelease(input, "SpaceBar");
    std::cout << "game: player 2 joins" << std::endl;
    secondPlayer.BeginPlay();
    tickWorld(world, 3);

    std::cout << "game: shutting down" << std::endl;
    sandbox::stopHost();
    return 0;
}
