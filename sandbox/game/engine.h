// The game's engine functions, which its loop calls. The game's build reserves the first bytes of
// each as a patchable entry, as hot-patchable builds do, and exports each by name, as a game's debug
// symbols name them; the game itself knows nothing of what may be written there.
#pragma once

#include "host/sml.h"

// The engine's main loop.
class FEngineLoop {
public:
    // Shuts the engine down: prints how many ticks the world ran. Nothing of the engine is used after it.
    void Exit();
};

// Bytes at the start of each engine function that the game's build fills with NOPs.
constexpr int enginePatchableBytes = 14;
