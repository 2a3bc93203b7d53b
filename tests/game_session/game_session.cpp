/*
 * Stages a folder with a game image, its DLLs and mods, runs a program there and captures its exit
 * code and output. Binaries are taken from the directory of the running executable. A session is
 * laid out first, then played, since play expects the game image already in the folder. Output
 * travels through temporary files there, which are read back and then removed.
 */
#include "game_session.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace gameSession {

std::filesystem::path binFolder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path();
}

void layOut(const std::filesystem::path &folder, const std::string &gameImage, const std::vector<ModFile> &mods) {
    const std::filesystem::path bin = binFolder();
    std::filesystem::create_directories(folder / "mods");
    // copy_file without options throws if the target exists, so the folder must not already hold
    // these files.
    for (const std::string &file : {gameImage, std::string("xinput1_3.dll"), std::string("libstdc++-6.dll"),
                                    std::string("libgcc_s_seh-1.dll"), std::string("libwinpthread-1.dll")}) {
        std::filesystem::copy_file(bin / file, folder / file);
    }
    for (const auto &[source, name] : mods) {
        std::filesystem::copy_file(bin / source, folder / "mods" / name);
    }
}

Ran run(const std::filesystem::path &folder, const std::filesystem::path &program, const std::wstring &arguments,
        DWORD timeoutMilliseconds, bool errorsToOut) {
    // The process id keeps apart the files of two test processes sharing a folder.
    const std::string own = std::to_string(GetCurrentProcessId());
    const std::filesystem::path outFile = folder / ("output." + own + ".txt");
    const std::filesystem::path errFile = folder / ("errors." + own + ".txt");
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const auto create = [&inheritable](const std::filesystem::path &path) {
        return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = create(outFile);
    // With errorsToOut both streams share one handle, hence one file position, so their writes
    // interleave instead of overwriting. It must then be closed only once.
    HANDLE err = errorsToOut ? out : create(errFile);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    // CreateProcessW may modify this buffer, so it can't be const. The quotes keep a path with
    // spaces in one piece.
    std::wstring commandLine = L"\"" + program.wstring() + L"\"";
    if (!arguments.empty()) {
        commandLine += L" " + arguments;
    }
    Ran ran;
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &startup,
                       &process)) {
        if (WaitForSingleObject(process.hProcess, timeoutMilliseconds) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process.hProcess, &ran.exitCode);
        } else {
            TerminateProcess(process.hProcess, 998);
            // TerminateProcess returns before the process is gone; waiting ensures its handles to
            // the output files are released.
            WaitForSingleObject(process.hProcess, INFINITE);
            ran.exitCode = 998;
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // The handle doesn't share deletion, so the file can't be removed while it is open.
    CloseHandle(out);
    ran.out = readBytes(outFile);
    std::error_code ignored;
    std::filesystem::remove(outFile, ignored);
    if (!errorsToOut) {
        CloseHandle(err);
        ran.err = readBytes(errFile);
        std::filesystem::remove(errFile, ignored);
    }
    return ran;
}

Played play(const std::filesystem::path &folder, const std::string &gameImage, const std::wstring &arguments) {
    const Ran ran = run(folder, folder / gameImage, arguments, 60000, true);
    return {ran.exitCode, ran.out};
}

std::string readBytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened yields an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace gameSession
