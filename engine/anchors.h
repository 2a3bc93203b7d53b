// Three engine addresses found through instruction signatures in the game executable's image.
#pragma once

#include <cstdint>

// The pointer held by the variable that signature 1's load reads, as it was at resolution.
extern uint64_t anchorLoadedPointer;
// The address of the object that signature 2's LEA takes.
extern uint64_t anchorObjectAddress;
// The address of the variable that signature 3's load reads.
extern uint64_t anchorPointerSlot;

// Searches the game executable's code (its executable pages, and its headers' executable sections,
// wherever they can be read) for the three signatures, lowest address first, and sets the values
// above. A value whose signature is not found, or whose signature 1 target can't be read, stays 0
// and gets one log line; without the module information nothing is scanned.
void resolveEngineAnchors();
