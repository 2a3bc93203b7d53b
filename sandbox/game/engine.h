// The game's engine functions, which its loop calls: ordinary functions, compiled with the game's
// own flags, each exported by name as a game's debug symbols name them. The game knows nothing of
// hooks.
#pragma once

#include "host/sml.h"

// The engine's main loop.
class FEngineLoop {
public:
    // Shuts the engine down: prints how many ticks the world ran. Nothing of the engine is used after it.
    void Exit();
};

// The names under which the game exports its engine functions (their mangled names), standing for
// the symbols that a loader reads from a game's debug database.
inline constexpr char beginPlaySymbol[] = "_ZN3SML7Objects19AFGPlayerController9BeginPlayEv";
inline constexpr char inputKeySymbol[] = "_ZN3SML7Objects11PlayerInput8InputKeyENS0_4FKeyENS0_10InputEventEfb";
inline constexpr char tickSymbol[] = "_ZN3SML7Objects6UWorld4TickENS0_10ELevelTickEf";
inline constexpr char engineExitSymbol[] = "_ZN11FEngineLoop4ExitEv";
