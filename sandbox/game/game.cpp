// The stand-in game: an ordinary program that plays one session, its default one or one read from
// the file named on its command line. Each frame polls the controller, then plays one step through
// the engine functions. It loads xinput1_3.dll for controller input and nothing else of anyone's.
#include <windows.h>

#include <xinput.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "sandbox/game/engine.h"
#include "sandbox/game/engine_code.h"
#include "sandbox/game/session.h"

namespace {

using namespace SML::Objects;

// The path for messages; characters outside ASCII are shown as '?'.
std::string shown(const std::filesystem::path &path) {
    std::string text;
    for (wchar_t c : path.wstring()) {
        text += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return text;
}

void reportController() {
    XINPUT_CAPABILITIES capabilities;
    const bool connected = XInputGetCapabilities(0, XINPUT_FLAG_GAMEPAD, &capabilities) == ERROR_SUCCESS;
    std::cout << "game: controller 1 " << (connected ? "connected" : "not connected") << std::endl;
}

// A frame begins by reading the controller, as a game's input system does every frame.
void pollController() {
    XINPUT_STATE state;
    XInputGetState(0, &state);
}

struct Game {
    UWorld world;
    PlayerInput input;
    FEngineLoop engineLoop;
    // A deque: the engine and the mods keep the addresses of controllers that joined.
    std::deque<AFGPlayerController> players;
};

void play(Game &game, const SessionStep &step) {
    switch (step.kind) {
    case StepKind::Tick:
        for (int i = 0; i < step.ticks; ++i) {
            pollController();
            game.world.Tick(LEVELTICK_All, 1.0f / 60.0f);
        }
        return;
    case StepKind::Join:
        pollController();
        game.players.emplace_back();
        std::cout << "game: player " << game.players.size() << " joins" << std::endl;
        game.players.back().BeginPlay();
        return;
    case StepKind::Press:
    case StepKind::Release: {
        pollController();
        const bool pressed = step.kind == StepKind::Press;
        if (!game.input.InputKey(FKey{step.key.c_str()}, pressed ? IE_Pressed : IE_Released, pressed ? 1.0f : 0.0f,
                                 false)) {
            std::cout << "game: InputKey answered false for " << step.key << std::endl;
        }
        return;
    }
    case StepKind::Shutdown:
        pollController();
        std::cout << "game: shutting down" << std::endl;
        game.engineLoop.Exit();
        return;
    }
}

} // namespace

int wmain(int argumentCount, wchar_t **arguments) {
    if (argumentCount > 2) {
        std::cerr << "usage: game [session file]" << std::endl;
        return 2;
    }
    std::string text = defaultSession;
    std::string sessionName = "the default session";
    if (argumentCount == 2) {
        const std::filesystem::path path(arguments[1]);
        sessionName = "session file " + shown(path);
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::cerr << "game: can't read " << sessionName << std::endl;
            return 2;
        }
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // The whole session is checked before its first step runs.
    const ParsedSession session = parseSession(text);
    if (session.errorLine != 0) {
        std::cerr << "game: " << sessionName << ", line " << session.errorLine << ": " << session.error << std::endl;
        return 2;
    }

    Game game;
    std::cout << "game: starting" << std::endl;
    engineWorld = &game.world;
    reportController();
    for (const SessionStep &step : session.steps) {
        play(game, step);
    }
    return 0;
}
