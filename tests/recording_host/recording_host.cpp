/*
 * Host calls made by a mod, and writes to the console or log file, are turned into lines of text
 * in one shared list, so their relative order can be checked. Handlers, pointers and the base
 * constructor's info go into a second shared object, which a test reads or calls back later. A
 * test calls install() first, which empties both and swaps the two stream buffers, and uninstall()
 * last, which leaves what was recorded readable.
 */
#include "recording_host.h"

#include <iostream>
#include <streambuf>

namespace SML::Utility {
std::ofstream logFile;
}

namespace recording {

namespace {

// Records each write handed to the stream as one event, and each flush.
class RecordingBuffer : public std::streambuf {
public:
    explicit RecordingBuffer(std::string streamName) : streamName_(std::move(streamName)) {}

protected:
    std::streamsize xsputn(const char *text, std::streamsize count) override {
        events().push_back(streamName_ + " write " + std::string(text, static_cast<size_t>(count)));
        return count;
    }
    // No put area is set, so single characters arrive here one at a time, each as its own event.
    // not_eof keeps a call with eof from looking like a failure.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            events().push_back(streamName_ + " write " + std::string(1, traits_type::to_char_type(c)));
        }
        return traits_type::not_eof(c);
    }
    // std::endl therefore records two events, the newline and then the flush. Returning -1 would
    // set badbit on the stream.
    int sync() override {
        events().push_back(streamName_ + " flush");
        return 0;
    }

private:
    std::string streamName_;
};

RecordingBuffer consoleRecorder("cout");
RecordingBuffer logFileRecorder("logFile");
// Non-null also means that the recorders are installed.
std::streambuf *originalConsole = nullptr;
std::streambuf *originalLogFile = nullptr;

} // namespace

std::vector<std::string> &events() {
    static std::vector<std::string> recorded;
    return recorded;
}

Received &received() {
    static Received host;
    return host;
}

void install() {
    events().clear();
    received() = Received{};
    // A second install() must not swap again: it would save the recorder as the original, and
    // uninstall() could not restore the real buffer.
    if (originalConsole == nullptr) {
        originalConsole = std::cout.rdbuf(&consoleRecorder);
        // The qualified call is needed because ofstream's own rdbuf() takes no argument and hides
        // the setter.
        originalLogFile = SML::Utility::logFile.basic_ios::rdbuf(&logFileRecorder);
    }
    std::cout.clear();
    SML::Utility::logFile.clear();
}

void uninstall() {
    if (originalConsole != nullptr) {
        std::cout.rdbuf(originalConsole);
        SML::Utility::logFile.basic_ios::rdbuf(originalLogFile);
        originalConsole = nullptr;
        originalLogFile = nullptr;
    }
}

} // namespace recording

using recording::events;
using recording::received;

namespace SML::Mod {

Mod::Mod(const Info &info) : info_(info) {
    // This is the address of the caller's object, not of info_, so it is valid only while that
    // object lives.
    received().baseInfo = &info;
    events().push_back("base constructor");
}
void Mod::setup() {}
void Mod::postSetup() {}
Mod::~Mod() { events().push_back("base destructor"); }
const Mod::Info &Mod::info() const { return info_; }

namespace Functions {

void registerEvent(std::string name, void *handler) {
    events().push_back("registerEvent " + name);
    // The multimap keeps several handlers under one name, in the order they were registered.
    received().eventHandlers.emplace(name, handler);
}

void broadcastEvent(std::string name) {
    events().push_back("broadcastEvent " + name);
    auto [first, last] = received().eventHandlers.equal_range(name);
    for (auto it = first; it != last; ++it) {
        // The stored pointer must be that of a function taking and returning nothing. A handler
        // registered under the same name during the loop is inserted before last, so it runs too.
        reinterpret_cast<void (*)()>(it->second)();
    }
}

bool isModLoaded(std::string name) {
    events().push_back("isModLoaded " + name);
    for (const std::string &loaded : received().loadedMods) {
        if (loaded == name) {
            return true;
        }
    }
    return false;
}

void registerAPIFunction(std::string name, void *function) {
    events().push_back("registerAPIFunction " + name);
    // Unlike event handlers, a second function under the same name replaces the first.
    received().apiFunctions[name] = function;
}

void *getAPIFunction(std::string name) {
    events().push_back("getAPIFunction " + name);
    auto found = received().apiFunctions.find(name);
    return found == received().apiFunctions.end() ? nullptr : found->second;
}

} // namespace Functions
} // namespace SML::Mod

namespace SML {

namespace {

// Where each hookable function's subscriptions are recorded, and its name in the events.
template <auto engineFunction> struct Subscriptions;
// The primary template has no definition, so a hook on a function without a specialization here
// does not compile.
template <> struct Subscriptions<&Objects::AFGPlayerController::BeginPlay> {
    static constexpr const char *name = "BeginPlay";
    static auto &handlers() { return received().beginPlayHandlers; }
};
template <> struct Subscriptions<&Objects::PlayerInput::InputKey> {
    static constexpr const char *name = "InputKey";
    static auto &handlers() { return received().inputKeyHandlers; }
};
template <> struct Subscriptions<&Objects::UWorld::Tick> {
    static constexpr const char *name = "Tick";
    static auto &handlers() { return received().tickHandlers; }
};

} // namespace

template <auto engineFunction> void HookInvoker<engineFunction>::subscribe(Handler handler) {
    events().push_back(std::string("subscribe ") + Subscriptions<engineFunction>::name);
    Subscriptions<engineFunction>::handlers().push_back(std::move(handler));
}

template class HookInvoker<&Objects::AFGPlayerController::BeginPlay>;
template class HookInvoker<&Objects::PlayerInput::InputKey>;
template class HookInvoker<&Objects::UWorld::Tick>;

} // namespace SML

namespace SML::Utility {

void writeHeader(std::string modName, LogType type) {
    events().push_back("writeHeader " + modName + " " + std::to_string(static_cast<int>(type)));
}

void log(LogType type) { events().push_back("log " + std::to_string(static_cast<int>(type))); }

void setConsoleColor(ConsoleColor color) {
    events().push_back("setConsoleColor " + std::to_string(static_cast<int>(color)));
}

} // namespace SML::Utility
