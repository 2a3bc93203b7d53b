#include "game_session.h"

#include <fstream>
#include <iterator>

namespace gameSession {

std::filesystem::path binFolder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path();
}

void layOut(const std::filesystem::path &folder, const std::string &gameImage, const std::vector<ModFile> &mods) {
    const std::filesystem::path bin = binFolder();
    std::filesystem::create_directories(folder / "mods");
    for (const std::string &file : {gameImage, std::string("xinput1_3.dll"), std::string("libstdc++-6.dll"),
                                    std::string("libgcc_s_seh-1.dll"), std::string("libwinpthread-1.dll")}) {
        std::filesystem::copy_file(bin / file, folder / file);
    }
    for (const auto &[source, name] : mods) {
        std::filesystem::copy_file(bin / source, folder / "mods" / name);
    }
}

Played play(const std::filesystem::path &folder, const std::string &gameImage, const std::wstring &arguments) {
    const std::filesystem::path consoleFile = folder / "console.txt";
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE console = CreateFileW(consoleFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = console;
    startup.hStdError = console;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    std::wstring commandLine = L"\"" + (folder / gameImage).wstring() + L"\"";
    if (!arguments.empty()) {
        commandLine += L" " + arguments;
    }
    Played played;
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &startup,
                       &process)) {
        if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process.hProcess, &played.exitCode);
        } else {
            TerminateProcess(process.hProcess, 998);
            WaitForSingleObject(process.hProcess, INFINITE);
            played.exitCode = 998;
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(console);
    played.console = readBytes(consoleFile);
    return played;
}

std::string readBytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace gameSession
