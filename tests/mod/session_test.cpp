// Whole sessions of the sandbox game with the real stand-in host: the mods folder is laid out per
// case, game.exe plays its scripted session, and the lines of the host's log file and of the console
// are compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "game_session.h"

namespace {

namespace fs = std::filesystem;

struct Session {
    DWORD exitCode = 0;
    std::vector<std::string> console;
    std::vector<std::string> logFile;
};

std::vector<std::string> linesOf(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// A fresh game folder with Oakhollow and the named further mod libraries.
fs::path gameFolder(const std::string &name, std::vector<gameSession::ModFile> mods) {
    const fs::path folder = gameSession::binFolder() / "sessions" / name;
    fs::remove_all(folder);
    mods.insert(mods.begin(), {"Oakhollow.dll", "Oakhollow.dll"});
    gameSession::layOut(folder, "game.exe", mods);
    return folder;
}

Session play(const fs::path &folder) {
    const gameSession::Played played = gameSession::play(folder);
    return {played.exitCode, linesOf(played.console), linesOf(gameSession::readBytes(folder / "sandbox-host.log"))};
}

// "Name: message" for each entry line "[12:00:00] [Name] [type] message"; other lines are left out.
// The engine anchors have tests of their own, so their lines are left out too.
std::vector<std::string> entries(const std::vector<std::string> &lines, bool withHost) {
    std::vector<std::string> found;
    for (const std::string &line : lines) {
        if (line.size() < 12 || line[0] != '[' || line[9] != ']') {
            continue;
        }
        const size_t nameEnd = line.find("] [", 12);
        const size_t typeEnd = line.find("] ", nameEnd + 3);
        if (nameEnd == std::string::npos || typeEnd == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(12, nameEnd - 12);
        const std::string message = line.substr(typeEnd + 2);
        if ((name == "host" && !withHost) || message.rfind("Engine anchor ", 0) == 0) {
            continue;
        }
        found.push_back(name + ": " + message);
    }
    return found;
}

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
        EXPECT_EQ(entries(session.logFile, false), c.expected);
        EXPECT_EQ(entries(session.console, false), c.expected);
    }
}

TEST(Session, SkipsLibrariesThatAreNotModsAndLoadsTheRest) {
    const fs::path folder = gameFolder("not-mods", {{"testmods/NotAMod.dll", "NotAMod.dll"}});
    std::ofstream(folder / "mods" / "Broken.dll") << "not a library";

    Session session = play(folder);

    EXPECT_EQ(session.exitCode, 0u);
    const std::vector<std::string> lines = entries(session.logFile, true);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1].rfind("host: could not load mods\\Broken.dll (Windows error ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "host: mods\\NotAMod.dll has no ModCreate export; it is skipped");
    EXPECT_EQ(lines[3], "host: loaded mods\\Oakhollow.dll: Oakhollow 1.0.3 by Quorrin7");
    EXPECT_EQ(lines.back(), "host: sandbox host stopped; 1 mod(s) unloaded");
}

} // namespace
