// The game's engine data that the mod finds through instruction signatures. The variables are laid
// out by engine_code.cpp, tens of MiB past the engine code that refers to them, as in a real game's
// image; the game exports them by name so that tests and tools can find their addresses.
#pragma once

#include "host/sml.h"

// The engine's table of live objects.
struct EngineObjectTable {
    void *objects[32];
};

extern "C" {
// The world the game plays in; the game sets it before the host starts. Read by the code that
// signature 1 matches.
extern SML::Objects::UWorld *engineWorld;
// Its address is taken by the code that signature 2 matches (absent from the image built with
// GAME_WITHOUT_OBJECT_ANCHOR).
extern EngineObjectTable engineObjectTable;
// A pointer slot, read by the code that signature 3 matches.
extern void *enginePlayerSlot;
}
