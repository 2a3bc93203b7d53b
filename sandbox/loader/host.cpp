// The stand-in mod-loader host. It loads the mods, drives their life cycle, relays hooked engine
// functions to their handlers, and owns the console colours and the shared log file.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "engine_bridge.h"

namespace SML::Utility {
std::ofstream logFile;
}

namespace {

const char *const logFileName = "sandbox-host.log";
const char *const hostName = "host";

struct LoadedMod {
    std::string fileName;
    HMODULE library;
    SML::Mod::Mod *mod;
};

std::vector<LoadedMod> loadedMods;
std::multimap<std::string, void *> eventHandlers;
std::map<std::string, void *> apiFunctions;
std::vector<SML::HookInvoker<&SML::Objects::AFGPlayerController::BeginPlay>::Handler> beginPlayHandlers;
std::vector<SML::HookInvoker<&SML::Objects::PlayerInput::InputKey>::Handler> inputKeyHandlers;
std::vector<SML::HookInvoker<&SML::Objects::UWorld::Tick>::Handler> tickHandlers;

// The console's handle, or null when standard output is a pipe or a file: those get no colours.
// Wine turns console attributes into the terminal's own colour sequences.
HANDLE colorConsole() {
    static const HANDLE console = [] {
        HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode;
        return GetConsoleMode(output, &mode) ? output : nullptr;
    }();
    return console;
}

const char *logTypeName(int type) {
    switch (type) {
    case 0:
        return "debug";
    case 1:
        return "warning";
    case 2:
        return "error";
    case 3:
        return "info";
    case 4:
        return "success";
    case 5:
        return "fatal";
    default:
        return "log";
    }
}

// One line of the host's own, through the same header as the mods' entries.
void hostLine(const std::string &text, SML::Utility::LogType type = SML::Utility::Info) {
    SML::Utility::writeHeader(hostName, type);
    std::cout << text << std::endl;
    SML::Utility::logFile << text << std::endl;
}

std::string narrow(const std::wstring &wide) {
    std::string text;
    for (wchar_t c : wide) {
        text += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return text;
}

std::vector<std::wstring> modFileNames() {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"mods\\*.dll", &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            names.push_back(found.cFileName);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

void loadMod(const std::wstring &fileName) {
    const std::wstring path = L"mods\\" + fileName;
    const std::string shownPath = narrow(path);
    HMODULE library = LoadLibraryW(path.c_str());
    if (library == nullptr) {
        hostLine("could not load " + shownPath + " (Windows error " + std::to_string(GetLastError()) +
                     "); it is skipped",
                 SML::Utility::Error);
        return;
    }
    auto create =
        reinterpret_cast<SML::Mod::Mod *(*)()>(reinterpret_cast<void *>(GetProcAddress(library, "ModCreate")));
    if (create == nullptr) {
        hostLine(shownPath + " has no ModCreate export; it is skipped", SML::Utility::Error);
        FreeLibrary(library);
        return;
    }
    SML::Mod::Mod *mod = create();
    const SML::Mod::Mod::Info &info = mod->info();
    hostLine("loaded " + shownPath + ": " + info.name + " " + info.version + " by " + info.authors);
    loadedMods.push_back({shownPath, library, mod});
}

} // namespace

namespace SML::Mod {

Mod::Mod(const Info &info) : info_(info) {}
void Mod::setup() {}
void Mod::postSetup() {}
Mod::~Mod() = default;
const Mod::Info &Mod::info() const { return info_; }

namespace Functions {

void registerEvent(std::string name, void *handler) { eventHandlers.emplace(std::move(name), handler); }

void broadcastEvent(std::string name) {
    // A handler may register further handlers; run the ones registered when the broadcast began.
    std::vector<void *> handlers;
    auto [first, last] = eventHandlers.equal_range(name);
    for (auto it = first; it != last; ++it) {
        handlers.push_back(it->second);
    }
    for (void *handler : handlers) {
        reinterpret_cast<void (*)()>(handler)();
    }
}

bool isModLoaded(std::string name) {
    return std::any_of(loadedMods.begin(), loadedMods.end(),
                       [&](const LoadedMod &loaded) { return loaded.mod->info().name == name; });
}

void registerAPIFunction(std::string name, void *function) { apiFunctions[std::move(name)] = function; }

void *getAPIFunction(std::string name) {
    auto found = apiFunctions.find(name);
    return found == apiFunctions.end() ? nullptr : found->second;
}

} // namespace Functions
} // namespace SML::Mod

namespace SML {

void HookInvoker<&Objects::AFGPlayerController::BeginPlay>::subscribe(Handler handler) {
    beginPlayHandlers.push_back(std::move(handler));
}
void HookInvoker<&Objects::PlayerInput::InputKey>::subscribe(Handler handler) {
    inputKeyHandlers.push_back(std::move(handler));
}
void HookInvoker<&Objects::UWorld::Tick>::subscribe(Handler handler) { tickHandlers.push_back(std::move(handler)); }

} // namespace SML

namespace SML::Utility {

void writeHeader(std::string modName, LogType type) {
    char time[16];
    std::time_t now = std::time(nullptr);
    std::strftime(time, sizeof time, "%H:%M:%S", std::localtime(&now));
    const std::string header = std::string("[") + time + "] [" + modName + "] [" + logTypeName(type) + "] ";
    setConsoleColor(DarkGray);
    std::cout << header;
    logFile << header;
}

// Entries need nothing after their text here; the console colour is put back by the next header.
void log(LogType) {}

void setConsoleColor(ConsoleColor color) {
    if (HANDLE console = colorConsole()) {
        // Text already written keeps the colour it was written in.
        std::cout.flush();
        SetConsoleTextAttribute(console, static_cast<WORD>(color));
    }
}

} // namespace SML::Utility

namespace sandbox {

void startHost() {
    // Appended to, so that earlier sessions stay readable.
    SML::Utility::logFile.open(logFileName, std::ios::out | std::ios::app);
    hostLine("sandbox host started; log file " + std::string(logFileName));
    for (const std::wstring &fileName : modFileNames()) {
        loadMod(fileName);
    }
    for (LoadedMod &loaded : loadedMods) {
        loaded.mod->setup();
    }
    for (LoadedMod &loaded : loadedMods) {
        loaded.mod->postSetup();
    }
}

void stopHost() {
    for (LoadedMod &loaded : loadedMods) {
        delete loaded.mod;
    }
    // Handlers may hold deleted mod objects: none may run from here on.
    beginPlayHandlers.clear();
    inputKeyHandlers.clear();
    tickHandlers.clear();
    eventHandlers.clear();
    apiFunctions.clear();
    for (LoadedMod &loaded : loadedMods) {
        FreeLibrary(loaded.library);
    }
    const size_t modCount = loadedMods.size();
    loadedMods.clear();
    hostLine("sandbox host stopped; " + std::to_string(modCount) + " mod(s) unloaded");
    SML::Utility::setConsoleColor(SML::Utility::Gray);
    SML::Utility::logFile.close();
}

bool relayBeginPlay(SML::Objects::AFGPlayerController *playerController) {
    SML::Mod::Functions::ModReturns returns;
    for (auto &handler : beginPlayHandlers) {
        handler(&returns, playerController);
    }
    return returns.useOriginalFunction;
}

// A handler's own result has no meaning to this host: the engine's InputKey decides what it returns.
bool relayInputKey(SML::Objects::PlayerInput *playerInput, SML::Objects::FKey key, SML::Objects::InputEvent event,
                   float amountDepressed, bool gamepad) {
    SML::Mod::Functions::ModReturns returns;
    for (auto &handler : inputKeyHandlers) {
        handler(&returns, playerInput, key, event, amountDepressed, gamepad);
    }
    return returns.useOriginalFunction;
}

bool relayTick(SML::Objects::UWorld *world, SML::Objects::ELevelTick tickType, float deltaSeconds) {
    SML::Mod::Functions::ModReturns returns;
    for (auto &handler : tickHandlers) {
        handler(&returns, world, tickType, deltaSeconds);
    }
    return returns.useOriginalFunction;
}

} // namespace sandbox
