// The mod-loader host's interface, as far as a mod uses it. The host is loaded by the game as
// xinput1_3.dll; mods link against it and share its standard-library build, since standard strings,
// callables and the log file stream cross this boundary.
#pragma once

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#if defined(_WIN32) && !defined(SML_STATIC)
#ifdef SML_BUILDING_HOST
#define SML_API __declspec(dllexport)
#else
#define SML_API __declspec(dllimport)
#endif
#else
#define SML_API
#endif

namespace SML {

// Engine types whose functions the host can hook. The game defines them; mods see them only as
// pointers and values passed to their handlers.
namespace Objects {

struct FKey {
    const char *name;
};

enum InputEvent : int { IE_Pressed = 0, IE_Released = 1, IE_Repeat = 2, IE_DoubleClick = 3, IE_Axis = 4 };

enum ELevelTick : int {
    LEVELTICK_TimeOnly = 0,
    LEVELTICK_ViewportsOnly = 1,
    LEVELTICK_All = 2,
    LEVELTICK_PauseTick = 3
};

class AFGPlayerController {
public:
    void BeginPlay();
};

class PlayerInput {
public:
    bool InputKey(FKey key, InputEvent event, float amountDepressed, bool gamepad);
};

class UWorld {
public:
    void Tick(ELevelTick tickType, float deltaSeconds);
};

} // namespace Objects

namespace Mod {

namespace Functions {

// One record per run of a hooked function, handed to each of its handlers in turn. Clearing
// useOriginalFunction skips the engine's own function; a skipped InputKey answers false to the engine.
struct ModReturns {
    bool useOriginalFunction = true;
};

// The handler, the address of a void() function, runs at every broadcast of that name.
SML_API void registerEvent(std::string name, void *handler);
// Runs every handler registered for the name; a name nobody registered does nothing.
SML_API void broadcastEvent(std::string name);
// True when a mod whose description record carries that name is loaded.
SML_API bool isModLoaded(std::string name);
// Offers a function to other mods under a name; a later offer under the same name replaces it.
SML_API void registerAPIFunction(std::string name, void *function);
// The function offered under that name, or null when no mod offers it.
SML_API void *getAPIFunction(std::string name);

} // namespace Functions

// Base of every mod object. The host creates mods through their ModCreate export, calls setup on
// every mod, then postSetup on every mod, and deletes each one through the virtual destructor at
// shutdown, before any mod library is unloaded.
class SML_API Mod {
public:
    struct Info {
        std::string loaderVersion;
        std::string name;
        std::string version;
        std::string description;
        std::string authors;
        std::vector<std::string> dependencies;
    };

    // The host keeps a copy of the record.
    explicit Mod(const Info &info);
    virtual void setup();
    virtual void postSetup();
    virtual ~Mod();

    const Info &info() const;

private:
    Info info_;
};

} // namespace Mod

// The handler type of a hookable engine member function: the host's ModReturns record, the engine
// object whose function ran, then that function's own arguments; the result is the function's own.
template <typename MemberFunction> struct HookHandler;

template <typename Result, typename Object, typename... Arguments>
struct HookHandler<Result (Object::*)(Arguments...)> {
    using type = std::function<Result(Mod::Functions::ModReturns *, Object *, Arguments...)>;
};

// Hook subscription for one engine function. Every time the engine runs it, the host builds one
// ModReturns record and calls its copy of each handler in subscription order, then the engine's own
// function unless a handler cleared useOriginalFunction. A handler's result is not used. Handlers
// stay until the host shuts down; none runs after its mod is deleted.
template <auto engineFunction> class HookInvoker {
public:
    using Handler = typename HookHandler<decltype(engineFunction)>::type;
    static void subscribe(Handler handler);
};

// The engine functions that the host hooks; subscribing to any other fails to link.
extern template class SML_API HookInvoker<&Objects::AFGPlayerController::BeginPlay>;
extern template class SML_API HookInvoker<&Objects::PlayerInput::InputKey>;
extern template class SML_API HookInvoker<&Objects::UWorld::Tick>;

namespace Utility {

enum LogType : int { Debug = 0, Warning = 1, Error = 2, Info = 3, Success = 4, Fatal = 5 };

// Windows console attribute numbers.
enum ConsoleColor : int {
    Black = 0,
    Gray = 7,
    DarkGray = 8,
    LightBlue = 9,
    LightGreen = 10,
    LightCyan = 11,
    LightRed = 12,
    LightMagenta = 13,
    Yellow = 14,
    White = 15
};

// Begins a log entry for a mod on the console and in the log file.
SML_API void writeHeader(std::string modName, LogType type);
// Called after an entry's text, before its line end.
SML_API void log(LogType type);
// Colour of the console text that follows.
SML_API void setConsoleColor(ConsoleColor color);
// The host's open log file, shared by every mod.
SML_API extern std::ofstream logFile;

} // namespace Utility

} // namespace SML
