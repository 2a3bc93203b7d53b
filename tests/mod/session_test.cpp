// Whole sessions of the sandbox game with the real stand-in host: the mods folder is laid out per
// case, game.exe plays its default session or a session file, and the lines of the host's log file
// and of the console are compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "game_session.h"

namespace {

namespace fs = std::filesystem;

// The outcome of one finished run of the game, with both outputs already split by linesOf so that
// tests can compare vectors of lines.
struct Session {
    DWORD exitCode = 0;
    std::vector<std::string> console;
    std::vector<std::string> logFile;
};

std::vector<std::string> linesOf(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    // getline takes off the "\n" and the check below a "\r" before it, so both kinds of line
    // ending compare equal. "a\r\n\nb\n" gives "a", "" and "b": blank lines are kept, and the
    // final line break adds no further line.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// A fresh game folder with the named mod libraries and game image.
fs::path gameFolderWith(const std::string &name, const std::vector<gameSession::ModFile> &mods,
                        const std::string &gameImage = "game.exe") {
    // The name becomes a folder name, so it may hold only characters that Windows allows there,
    // and two cases sharing a name would share a folder. Removing the old folder first also
    // removes the log of an earlier run, which the tests for a missing log file depend on.
    const fs::path folder = gameSession::binFolder() / "sessions" / name;
    fs::remove_all(folder);
    gameSession::layOut(folder, gameImage, mods);
    return folder;
}

// A fresh game folder with Oakhollow and the named further mod libraries.
fs::path gameFolder(const std::string &name, std::vector<gameSession::ModFile> mods) {
    // The list is taken by value, so this insertion leaves the caller's case table as it was. In
    // each pair the first string is the built library and the second its name in the mods folder.
    mods.insert(mods.begin(), {"Oakhollow.dll", "Oakhollow.dll"});
    return gameFolderWith(name, mods);
}

// Plays the game in a prepared folder and then reads the host's log. The image name must be the
// one the folder was laid out with.
Session play(const fs::path &folder, const std::wstring &arguments = L"", const std::string &gameImage = "game.exe") {
    const gameSession::Played played = gameSession::play(folder, gameImage, arguments);
    return {played.exitCode, linesOf(played.console), linesOf(gameSession::readBytes(folder / "sandbox-host.log"))};
}

// "Name: message" for an entry line "[12:00:00] [Name] [type] message", or nothing for another line.
// The engine anchors have tests of their own, so their lines are left out too.
std::optional<std::string> entryOf(const std::string &line, bool withHost) {
    // "[12:00:00] [" is 12 characters long, with the first closing bracket at index 9 and the name
    // starting at 12. The length is tested first so that both index reads stay inside the line.
    if (line.size() < 12 || line[0] != '[' || line[9] != ']') {
        return std::nullopt;
    }
    // In "[12:00:00] [Listener] [type] deleted" nameEnd is 20, typeEnd is 27 and the message
    // starts at 29, giving "Listener: deleted". If no name end is found, nameEnd + 3 wraps to 2,
    // which is still a valid start for the second search; the check after it then rejects the
    // line.
    const size_t nameEnd = line.find("] [", 12);
    const size_t typeEnd = line.find("] ", nameEnd + 3);
    if (nameEnd == std::string::npos || typeEnd == std::string::npos) {
        return std::nullopt;
    }
    const std::string name = line.substr(12, nameEnd - 12);
    const std::string message = line.substr(typeEnd + 2);
    if ((name == "host" && !withHost) || message.rfind("Engine anchor ", 0) == 0) {
        return std::nullopt;
    }
    return name + ": " + message;
}

// Lines that aren't entries vanish here, so an index into the result counts the remaining entries
// and not the lines of the file.
std::vector<std::string> entries(const std::vector<std::string> &lines, bool withHost) {
    std::vector<std::string> found;
    for (const std::string &line : lines) {
        if (std::optional<std::string> entry = entryOf(line, withHost)) {
            found.push_back(*entry);
        }
    }
    return found;
}

bool startsWith(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }

// The game's own lines, without the controller's, which depends on the machine.
std::vector<std::string> gameLines(const std::vector<std::string> &console) {
    std::vector<std::string> found;
    for (const std::string &line : console) {
        if (startsWith(line, "game: ") && !startsWith(line, "game: controller ")) {
            found.push_back(line);
        }
    }
    return found;
}

// The game's own lines and the mods' entries, in the order they were written.
std::vector<std::string> gameAndModLines(const std::vector<std::string> &console) {
    std::vector<std::string> found;
    for (const std::string &line : console) {
        // Mod entries are tried first. The "Listener at unload: " line needs its own branch below,
        // because the library writes it straight to the console while being unloaded, without the
        // header that entryOf looks for.
        if (std::optional<std::string> entry = entryOf(line, false)) {
            found.push_back(*entry);
        } else if ((startsWith(line, "game: ") && !startsWith(line, "game: controller ")) ||
                   startsWith(line, "Listener at unload: ")) {
            found.push_back(line);
        }
    }
    return found;
}

// The default session brings in two players, so the pair of BeginPlay lines appears twice before
// the mod is deleted. It is the common tail of the expected lists below.
const std::vector<std::string> beginPlayAndShutdown = {
    "Oakhollow: Oakhollow adding recipes...", "Oakhollow: Got Player",
    "Oakhollow: Oakhollow adding recipes...", "Oakhollow: Got Player",
    "Oakhollow: Oakhollow finished cleanup!",
};

std::vector<std::string> concat(std::vector<std::string> lines, const std::vector<std::string> &more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

TEST(Session, ShowsTheModsWholeLifeOnTheConsoleAndInTheLogFile) {
    // With RandomMod present, Oakhollow's post-setup broadcasts first: Oakhollow's handler
    // answers, then RandomMod's, then RandomMod hears its own event. RandomMod's post-setup then
    // repeats the first broadcast, giving two more lines. RandomMod can hear Oakhollow's broadcast
    // only because both setups ran before the first post-setup.
    const struct {
        const char *name;
        std::vector<gameSession::ModFile> mods;
        std::vector<std::string> expected;
    } cases[] = {
        {"oakhollow-alone",
         {},
         concat({"Oakhollow: Finished Oakhollow setup!", "Oakhollow: Oakhollow's post setup has been completed!"},
                beginPlayAndShutdown)},
        {"random-mod-without-the-function",
         {{"testmods/silent/RandomMod.dll", "RandomMod.dll"}},
         concat({"Oakhollow: Finished Oakhollow setup!", "Oakhollow: Random mod is loaded!",
                 "Oakhollow: Oakhollow's post setup has been completed!",
                 "RandomMod: heard Oakhollow_PostSetupComplete", "RandomMod: heard RandomMod_SomeEvent",
                 // RandomMod's own post-setup broadcasts Oakhollow's event.
                 "Oakhollow: Oakhollow's post setup has been completed!",
                 "RandomMod: heard Oakhollow_PostSetupComplete"},
                beginPlayAndShutdown)},
        {"random-mod-offering-the-function",
         {{"testmods/offering/RandomMod.dll", "RandomMod.dll"}},
         concat({"Oakhollow: Finished Oakhollow setup!", "Oakhollow: Random mod is loaded!",
                 "RandomMod: NonexistantFunction ran", "Oakhollow: Oakhollow's post setup has been completed!",
                 "RandomMod: heard Oakhollow_PostSetupComplete", "RandomMod: heard RandomMod_SomeEvent",
                 "Oakhollow: Oakhollow's post setup has been completed!",
                 "RandomMod: heard Oakhollow_PostSetupComplete"},
                beginPlayAndShutdown)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session session = play(gameFolder(c.name, c.mods));

        EXPECT_EQ(session.exitCode, 0u);
        // A mod writes its text to the log file and to the console separately, so both are
        // compared with the same list.
        EXPECT_EQ(entries(session.logFile, false), c.expected);
        EXPECT_EQ(entries(session.console, false), c.expected);
    }
}

TEST(Session, SkipsLibrariesThatAreNotModsAndLoadsTheRest) {
    const fs::path folder = gameFolder("not-mods", {{"testmods/NotAMod.dll", "NotAMod.dll"}});
    // This must follow gameFolder, which wipes the folder and lays it out. The temporary stream
    // closes at the end of the statement, so the file is complete before the game starts.
    std::ofstream(folder / "mods" / "Broken.dll") << "not a library";

    Session session = play(folder);

    EXPECT_EQ(session.exitCode, 0u);
    const std::vector<std::string> lines = entries(session.logFile, true);
    // Guards the fixed indexes up to 3 below. The entries follow the order of the file names:
    // Broken, NotAMod, Oakhollow.
    ASSERT_GE(lines.size(), 4u);
    // Only the start is compared, which leaves the error number open; the whole line is printed on
    // failure.
    EXPECT_EQ(lines[1].rfind("host: could not load mods\\Broken.dll (Windows error ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "host: mods\\NotAMod.dll has no ModCreate export; it is skipped");
    EXPECT_EQ(lines[3], "host: loaded mods\\Oakhollow.dll: Oakhollow " OAKHOLLOW_VERSION " by Quorrin7");
    // The count is 1 because neither of the two skipped libraries became a mod.
    EXPECT_EQ(lines.back(), "host: sandbox host stopped; 1 mod(s) unloaded");
}

// Oakhollow's InputKey handler answers false, yet the key lines stay the same: while
// useOriginalFunction is left true, the game's own function still runs.
TEST(Session, TheGamesOwnLinesAreTheSameWithoutModsAndWithOakhollow) {
    const std::vector<std::string> expected = {
        "game: starting",
        "game: player 1 joins",
        "game: a player controller begins play",
        "game: key W pressed",
        "game: key W released",
        "game: key SpaceBar pressed",
        "game: key SpaceBar released",
        "game: player 2 joins",
        "game: a player controller begins play",
        "game: shutting down",
        "game: engine stopped after 6 tick(s)",
    };
    // Both folders are laid out while this table is built, before the first session is played.
    const struct {
        const char *name;
        fs::path folder;
    } cases[] = {{"no mod", gameFolderWith("no-mod", {})}, {"Oakhollow alone", gameFolder("oakhollow-only", {})}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Session session = play(c.folder);
        EXPECT_EQ(session.exitCode, 0u);
        EXPECT_EQ(gameLines(session.console), expected);
    }
}

// The second join comes after the shutdown on purpose: it must print the game's own lines with no
// mod line between them, showing that the hooks are gone.
const char *const shortSession = "tick 2\njoin\npress W\nshutdown\n# the engine has stopped: no hook is left\njoin\n";

TEST(Hooks, RunEveryHandlerInLoadOrderAndTheOriginalUnlessOneClearedUseOriginalFunction) {
    // The prefixes "1-" and "2-" put the canceller ahead of the listener in the load order, so the
    // listener sees the flag already cleared.
    const gameSession::ModFile canceller{"testmods/Canceller.dll", "1-Canceller.dll"};
    const gameSession::ModFile listener{"testmods/Listener.dll", "2-Listener.dll"};
    // A cleared flag skips the original but not the handlers that follow. Both ticks are skipped
    // in the first case, so the engine counts 0 where the listener alone gives 2. The skipped
    // InputKey answers false to the game although both handlers return true. "0 of 4" means the
    // three hooked functions and the engine's exit were already changed when setup ran; "4 of 4"
    // means they were restored before the library was unloaded.
    const struct {
        const char *name;
        std::vector<gameSession::ModFile> mods;
        const char *session;
        std::vector<std::string> expected;
    } cases[] = {
        {"a cancelling mod, then a listening one",
         {canceller, listener},
         shortSession,
         {"game: starting", "Listener: engine entries as in the image at setup: 0 of 4", "Canceller: Tick",
          "Listener: Tick (original skipped)", "Canceller: Tick", "Listener: Tick (original skipped)",
          "game: player 1 joins", "Canceller: BeginPlay", "Listener: BeginPlay (original skipped)",
          "Canceller: InputKey W pressed", "Listener: InputKey W pressed (original skipped)",
          "game: InputKey answered false for W", "game: shutting down", "Canceller: deleted", "Listener: deleted",
          "Listener at unload: engine entries as in the image: 4 of 4", "game: engine stopped after 0 tick(s)",
          "game: player 2 joins", "game: a player controller begins play"}},
        {"a listening mod alone",
         {listener},
         shortSession,
         {"game: starting", "Listener: engine entries as in the image at setup: 0 of 4",
          "Listener: Tick (original runs)", "Listener: Tick (original runs)", "game: player 1 joins",
          "Listener: BeginPlay (original runs)", "game: a player controller begins play",
          "Listener: InputKey W pressed (original runs)", "game: key W pressed", "game: shutting down",
          "Listener: deleted", "Listener at unload: engine entries as in the image: 4 of 4",
          "game: engine stopped after 2 tick(s)", "game: player 2 joins", "game: a player controller begins play"}},
        // The process ends without the engine's exit: the mod is never deleted, and nothing crashes.
        {"a session without shutdown",
         {listener},
         "tick\njoin\n",
         {"game: starting", "Listener: engine entries as in the image at setup: 0 of 4",
          "Listener: Tick (original runs)", "game: player 1 joins", "Listener: BeginPlay (original runs)",
          "game: a player controller begins play"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = gameFolderWith(std::string("hooks-") + c.name, c.mods);
        // Binary mode writes the line ends exactly as the case gives them.
        std::ofstream(folder / "session.txt", std::ios::binary) << c.session;

        const Session session = play(folder, L"session.txt");

        EXPECT_EQ(session.exitCode, 0u);
        EXPECT_EQ(gameAndModLines(session.console), c.expected);
    }
}

TEST(Hooks, AFunctionThatCannotBeHookedRunsAsTheGameBuiltItAndTheLogSaysWhy) {
    // The image name is needed twice, here to lay out the folder and below to start the game.
    const fs::path folder = gameFolderWith("hooks-unhookable-tick", {{"testmods/Listener.dll", "Listener.dll"}},
                                           "game_with_unhookable_tick.exe");
    std::ofstream(folder / "session.txt", std::ios::binary) << shortSession;

    const Session session = play(folder, L"session.txt", "game_with_unhookable_tick.exe");

    EXPECT_EQ(session.exitCode, 0u);
    const std::vector<std::string> hostLines = entries(session.logFile, true);
    // hostLines[1] is read next, so fewer than two entries must end the test here.
    ASSERT_GE(hostLines.size(), 2u);
    // The hook would move bytes 0 to 6 of the function, and the jump's target +0x2 lies among
    // them, so the jump would land in overwritten code. The refusal concerns Tick alone: one of
    // four entries still equals the image at setup, and no Tick line of the listener appears.
    EXPECT_EQ(hostLines[1], "host: could not hook _ZN3SML7Objects6UWorld4TickENS0_10ELevelTickEf: the jb at +0x7 "
                            "branches back to +0x2, into the 7 bytes the hook would move; its handlers will not run");
    // The host starts at the first hooked function that runs, BeginPlay; the ticks still count.
    EXPECT_EQ(
        gameAndModLines(session.console),
        (std::vector<std::string>{
            "game: starting", "game: player 1 joins", "Listener: engine entries as in the image at setup: 1 of 4",
            "Listener: BeginPlay (original runs)", "game: a player controller begins play",
            "Listener: InputKey W pressed (original runs)", "game: key W pressed", "game: shutting down",
            "Listener: deleted", "Listener at unload: engine entries as in the image: 4 of 4",
            "game: engine stopped after 2 tick(s)", "game: player 2 joins", "game: a player controller begins play"}));
}

TEST(Session, ABadSessionFileIsNamedByItsLineAndNoModIsLoaded) {
    const struct {
        const char *name;
        const char *text;
        std::string message;
    } cases[] = {
        {"an unknown step", "tick 2\njump\n", "game: session file session.txt, line 2: unknown step \"jump\""},
        {"a tick count out of range", "# a comment\n\ntick 0\n",
         "game: session file session.txt, line 3: tick takes one count of ticks from 1 to 1000000"},
        {"a key missing", "join\r\npress\r\n", "game: session file session.txt, line 2: press takes one key name"},
        {"no file", nullptr, "game: can't read session file session.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Oakhollow is in the folder, so the log missing at the end can't be put down to an empty
        // mods folder.
        const fs::path folder = gameFolder(std::string("bad-session-") + c.name, {});
        if (c.text != nullptr) {
            // In text mode Windows would turn "\r\n" into "\r\r\n" and change the third case.
            std::ofstream(folder / "session.txt", std::ios::binary) << c.text;
        }

        const Session session = play(folder, L"session.txt");

        EXPECT_EQ(session.exitCode, 2u);
        // One line means that not even "game: starting" was written: the file is checked whole
        // before its first step is played, even when that step is valid, like the "tick 2" of the
        // first case.
        ASSERT_EQ(session.console.size(), 1u);
        // Compared as a prefix, so the game may add details after the message.
        EXPECT_TRUE(startsWith(session.console.front(), c.message)) << session.console.front();
        EXPECT_FALSE(fs::exists(folder / "sandbox-host.log"));
    }
}

} // namespace
