// The stand-in mod-loader host, which the game loads as xinput1_3.dll for controller input. In the
// game's process (its image exports the engine functions) the host hooks the engine functions while
// it is being loaded, starts at the first run of one of them (loads the mods, then setup on all and
// postSetup on all) and stops when the engine exits. Elsewhere it only forwards the controller
// functions. It also owns the console colours and the shared log file.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/sml.h"
#include "sandbox/game/engine.h"
#include "sandbox/loader/inline_hook.h"

namespace SML::Utility {
std::ofstream logFile;
}

namespace {

namespace Objects = SML::Objects;

const char *const logFileName = "sandbox-host.log";
const char *const hostName = "host";

struct LoadedMod {
    std::string fileName;
    HMODULE library;
    SML::Mod::Mod *mod;
    // Copied at load: isModLoaded may be asked while the mods are being deleted.
    std::string name;
};

enum class HostState { NotStarted, Running, Stopped };

struct Host {
    HostState state = HostState::NotStarted;
    std::vector<LoadedMod> loadedMods;
    std::multimap<std::string, void *> eventHandlers;
    std::map<std::string, void *> apiFunctions;
    std::vector<std::unique_ptr<InlineHook>> hooks;
    // What went wrong while hooking, written to the log when the host starts.
    std::vector<std::string> hookProblems;
};

// Never destroyed: when the process ends without the engine's exit, the mod libraries have been
// detached before the host, and nothing of theirs may run then.
Host &host() {
    static Host *const state = new Host;
    return *state;
}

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
    host().loadedMods.push_back({shownPath, library, mod, info.name});
}

// Runs once, at the first run of a hooked engine function: on the game's thread, outside the
// loader lock, before that function's handlers and original.
void startHost() {
    Host &state = host();
    if (state.state != HostState::NotStarted) {
        return;
    }
    state.state = HostState::Running;
    // Appended to, so that earlier sessions stay readable.
    SML::Utility::logFile.open(logFileName, std::ios::out | std::ios::app);
    hostLine("sandbox host started; log file " + std::string(logFileName));
    for (const std::string &problem : state.hookProblems) {
        hostLine(problem, SML::Utility::Error);
    }
    for (const std::wstring &fileName : modFileNames()) {
        loadMod(fileName);
    }
    // By index, and only while running: a mod's setup may run the engine's exit.
    for (size_t i = 0; i < state.loadedMods.size() && state.state == HostState::Running; ++i) {
        state.loadedMods[i].mod->setup();
    }
    for (size_t i = 0; i < state.loadedMods.size() && state.state == HostState::Running; ++i) {
        state.loadedMods[i].mod->postSetup();
    }
}

// Deletes every mod, puts the engine functions' entries back, and only then unloads the libraries.
// The hook handlers' copies are kept, never destroyed: one of them may be running further up the
// stack, and their destructors' code leaves with the libraries.
void stopHost() {
    Host &state = host();
    if (state.state != HostState::Running) {
        return;
    }
    // From here on no handler runs, not even from a mod's destructor.
    state.state = HostState::Stopped;
    state.eventHandlers.clear();
    state.apiFunctions.clear();
    for (LoadedMod &loaded : state.loadedMods) {
        delete loaded.mod;
        loaded.mod = nullptr;
    }
    state.hooks.clear();
    for (LoadedMod &loaded : state.loadedMods) {
        FreeLibrary(loaded.library);
    }
    const size_t modCount = state.loadedMods.size();
    state.loadedMods.clear();
    hostLine("sandbox host stopped; " + std::to_string(modCount) + " mod(s) unloaded");
    SML::Utility::setConsoleColor(SML::Utility::Gray);
    SML::Utility::logFile.close();
}

// The hook of one engine member function: its subscribed handlers and the way on to its original.
template <auto engineFunction, typename = decltype(engineFunction)> struct EngineHook;

template <auto engineFunction, typename Result, typename Object, typename... Arguments>
struct EngineHook<engineFunction, Result (Object::*)(Arguments...)> {
    using Handler = typename SML::HookInvoker<engineFunction>::Handler;

    // A deque: a handler that subscribes another while it runs is not moved.
    static std::deque<Handler> &handlers() {
        static auto *const list = new std::deque<Handler>;
        return *list;
    }

    // The hook's trampoline: the function's first instructions, moved, then the rest of its own code.
    static inline void *original = nullptr;

    // Called by the game through the jump over the function's entry. On x64 Windows a member
    // function receives its object where a free function receives its first argument, and none of
    // the hooked functions returns a record, so this free function takes the member's place.
    static Result detour(Object *object, Arguments... arguments) {
        startHost();
        SML::Mod::Functions::ModReturns returns;
        std::deque<Handler> &list = handlers();
        // Handlers subscribed during this run first run at the next one.
        const size_t count = list.size();
        for (size_t i = 0; i < count && host().state == HostState::Running; ++i) {
            list[i](&returns, object, arguments...);
        }
        if (!returns.useOriginalFunction) {
            return Result();
        }
        return reinterpret_cast<Result (*)(Object *, Arguments...)>(original)(object, arguments...);
    }
};

void *engineExitOriginal = nullptr;

// The engine shuts down: the host stops first, while the engine is still whole, then the engine's
// own exit runs.
void engineExitDetour(FEngineLoop *engineLoop) {
    startHost();
    stopHost();
    reinterpret_cast<void (*)(FEngineLoop *)>(engineExitOriginal)(engineLoop);
}

struct HookedFunction {
    // The function's name among the game's exports, which stand for its debug symbols.
    const char *symbol;
    void *detour;
    void **original;
};

template <auto engineFunction> HookedFunction hookOf(const char *symbol) {
    return {symbol, reinterpret_cast<void *>(&EngineHook<engineFunction>::detour),
            &EngineHook<engineFunction>::original};
}

} // namespace

namespace SML {

template <auto engineFunction> void HookInvoker<engineFunction>::subscribe(Handler handler) {
    EngineHook<engineFunction>::handlers().push_back(std::move(handler));
}

// One line per hookable engine function here, beside its entry in hookTable, and its extern
// template line in sml.h.
template class HookInvoker<&Objects::AFGPlayerController::BeginPlay>;
template class HookInvoker<&Objects::PlayerInput::InputKey>;
template class HookInvoker<&Objects::UWorld::Tick>;

} // namespace SML

namespace {

const HookedFunction hookTable[] = {
    hookOf<&Objects::AFGPlayerController::BeginPlay>(beginPlaySymbol),
    hookOf<&Objects::PlayerInput::InputKey>(inputKeySymbol),
    hookOf<&Objects::UWorld::Tick>(tickSymbol),
    {engineExitSymbol, reinterpret_cast<void *>(&engineExitDetour), &engineExitOriginal},
};

// Hooks every engine function of hookTable that the process's image exports. Runs inside DllMain, so
// it only reads the image's exports and code, and writes code: nothing is loaded and nothing of a
// mod runs. An image that exports none of them is not the game, and is left alone. A function whose
// hook is refused runs as the game built it, and the log says why when the host starts.
void hookTheGame() {
    HMODULE game = GetModuleHandleW(nullptr);
    std::vector<std::string> missing;
    bool isTheGame = false;
    for (const HookedFunction &function : hookTable) {
        void *target = reinterpret_cast<void *>(GetProcAddress(game, function.symbol));
        if (target == nullptr) {
            missing.push_back(function.symbol);
            continue;
        }
        isTheGame = true;
        std::string error;
        std::unique_ptr<InlineHook> hook = InlineHook::create(target, function.detour, function.original, error);
        if (hook == nullptr) {
            host().hookProblems.push_back(std::string("could not hook ") + function.symbol + ": " + error +
                                          "; its handlers will not run");
            continue;
        }
        host().hooks.push_back(std::move(hook));
    }
    if (isTheGame) {
        for (const std::string &symbol : missing) {
            host().hookProblems.push_back("the game exports no " + symbol + "; its handlers will not run");
        }
    }
}

} // namespace

namespace SML::Mod {

Mod::Mod(const Info &info) : info_(info) {}
void Mod::setup() {}
void Mod::postSetup() {}
Mod::~Mod() = default;
const Mod::Info &Mod::info() const { return info_; }

namespace Functions {

void registerEvent(std::string name, void *handler) { host().eventHandlers.emplace(std::move(name), handler); }

void broadcastEvent(std::string name) {
    // A handler may register further handlers; run the ones registered when the broadcast began.
    std::vector<void *> handlers;
    auto [first, last] = host().eventHandlers.equal_range(name);
    for (auto it = first; it != last; ++it) {
        handlers.push_back(it->second);
    }
    for (void *handler : handlers) {
        reinterpret_cast<void (*)()>(handler)();
    }
}

bool isModLoaded(std::string name) {
    const std::vector<LoadedMod> &loadedMods = host().loadedMods;
    return std::any_of(loadedMods.begin(), loadedMods.end(),
                       [&](const LoadedMod &loaded) { return loaded.name == name; });
}

void registerAPIFunction(std::string name, void *function) { host().apiFunctions[std::move(name)] = function; }

void *getAPIFunction(std::string name) {
    const std::map<std::string, void *> &apiFunctions = host().apiFunctions;
    auto found = apiFunctions.find(name);
    return found == apiFunctions.end() ? nullptr : found->second;
}

} // namespace Functions
} // namespace SML::Mod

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

// The host's own image, as the linker places it.
extern "C" IMAGE_DOS_HEADER __ImageBase;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // DllMain is one of the exports the host keeps from the system's DLL, so a mod library with no
    // DllMain of its own links to this one and its start-up calls it with its own instance: the
    // game must not be hooked a second time then, over the host's own jumps.
    if (instance != reinterpret_cast<HINSTANCE>(&__ImageBase)) {
        return TRUE;
    }
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        hookTheGame();
    }
    return TRUE;
}
