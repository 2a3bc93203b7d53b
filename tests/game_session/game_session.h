// Plays the sandbox game in a folder of a test's own: the folder is laid out like a game's install
// folder from the build's bin folder, and game.exe (or another image) runs there as a new process.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace gameSession {

// The build's bin folder, where the test runs from: the game images, the host, the mods, the runtime.
std::filesystem::path binFolder();

// A mod library to put into mods\: its path under the bin folder, and its file name there.
using ModFile = std::pair<std::filesystem::path, std::string>;

// Copies the game image, the host and the runtime into folder, and the mods into folder\mods.
// The folder may exist already; files of the same names must not.
void layOut(const std::filesystem::path &folder, const std::string &gameImage, const std::vector<ModFile> &mods);

struct Ran {
    // 999 when the program could not be started, 998 when it ran past the time allowed and was ended.
    DWORD exitCode = 999;
    // What it wrote to standard output, and to standard error as well when errors go there.
    std::string out;
    // What it wrote to standard error when that was kept apart.
    std::string err;
};

// Runs the program with folder as its current directory and the arguments after its name on the
// command line, and waits for it, ending it past timeoutMilliseconds. With errorsToOut its standard
// error goes to out, in the order written; else to err. Its output is caught in files in the folder
// named after this process, so that tests running side by side can share a folder, and removed.
Ran run(const std::filesystem::path &folder, const std::filesystem::path &program, const std::wstring &arguments,
        DWORD timeoutMilliseconds, bool errorsToOut);

struct Played {
    // 999 when the game could not be started, 998 when it ran past a minute and was ended.
    DWORD exitCode = 999;
    // What the game and its mods wrote to standard output and standard error.
    std::string console;
};

// Runs the game image with folder as its current directory, the arguments after its name on the
// command line, and waits for it.
Played play(const std::filesystem::path &folder, const std::string &gameImage = "game.exe",
            const std::wstring &arguments = L"");

// The file's bytes, with no line-end translation; empty when it can't be read.
std::string readBytes(const std::filesystem::path &path);

} // namespace gameSession
