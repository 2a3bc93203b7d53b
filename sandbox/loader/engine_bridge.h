// What the stand-in game asks of the stand-in host: start and stop it, and let it relay every run
// of a hooked engine function to the handlers that mods subscribed.
#pragma once

#include "host/sml.h"

#ifdef SML_BUILDING_HOST
#define SANDBOX_API __declspec(dllexport)
#else
#define SANDBOX_API __declspec(dllimport)
#endif

namespace sandbox {

// Opens the log file and loads every mod in mods\ in file-name order, then calls setup on every
// mod and postSetup on every mod.
SANDBOX_API void startHost();
// Deletes every mod, then unloads their libraries and closes the log file.
SANDBOX_API void stopHost();

// Each runs the subscribed handlers in subscription order and returns false when one of them asked
// the engine to skip its own function.
SANDBOX_API bool relayBeginPlay(SML::Objects::AFGPlayerController *playerController);
SANDBOX_API bool relayInputKey(SML::Objects::PlayerInput *playerInput, SML::Objects::FKey key,
                               SML::Objects::InputEvent event, float amountDepressed, bool gamepad);
SANDBOX_API bool relayTick(SML::Objects::UWorld *world, SML::Objects::ELevelTick tickType, float deltaSeconds);

} // namespace sandbox
