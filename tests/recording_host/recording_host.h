// A stand-in for the mod-loader host that records every call a mod makes of it, and every write
// and flush on the console and the log file, as one ordered list of events.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/sml.h"

#if defined(_WIN32)
#ifdef SML_BUILDING_HOST
#define RECORDING_API __declspec(dllexport)
#else
#define RECORDING_API __declspec(dllimport)
#endif
#else
#define RECORDING_API
#endif

namespace recording {

// Events, in order, such as "writeHeader Oakhollow 3", "setConsoleColor 9", "cout write Hello",
// "logFile flush", "log 3", "base destructor", "broadcastEvent RandomMod_SomeEvent".
RECORDING_API std::vector<std::string> &events();

// What the host was handed, so that tests can play the engine's and the other mods' part.
struct Received {
    const SML::Mod::Mod::Info *baseInfo = nullptr;
    std::vector<SML::HookInvoker<&SML::Objects::AFGPlayerController::BeginPlay>::Handler> beginPlayHandlers;
    std::vector<SML::HookInvoker<&SML::Objects::PlayerInput::InputKey>::Handler> inputKeyHandlers;
    std::vector<SML::HookInvoker<&SML::Objects::UWorld::Tick>::Handler> tickHandlers;
    std::multimap<std::string, void *> eventHandlers;
    // Answers for isModLoaded and getAPIFunction.
    std::vector<std::string> loadedMods;
    std::map<std::string, void *> apiFunctions;
};
RECORDING_API Received &received();

// Clears everything recorded and received, and routes std::cout and the log file through recorders.
RECORDING_API void install();
// Puts std::cout and the log file back as they were.
RECORDING_API void uninstall();

} // namespace recording
