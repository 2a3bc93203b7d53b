#include "store.h"

#include <windows.h>

#include <direct.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <optional>

#include "config_text.h"
#include "host/log.h"
#include "init_order.h"
#include "reconcile.h"

const std::string configFolder __attribute__((init_priority(configFolderInitPriority))) = "config\\";

namespace {

// How a rewrite ended: failure is empty when the file was replaced, and otherwise says why not, as
// a log line shows it; readOnly is set when the file was left alone for its read-only attribute.
struct Rewrite {
    std::string failure;
    bool readOnly = false;
};

// Where a text was kept: the backup's path, or the Windows error that kept it from being written.
struct Backup {
    std::string path;
    DWORD error = 0;
};

// A name taken by another writer between our look and our create; the next one is tried.
bool isTaken(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

std::string configPath(const std::string &configName, bool useFolder) {
    return (useFolder ? configFolder : std::string()) + configName + ".cfg";
}

std::wstring widened(const std::string &path) {
    const int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(length > 0 ? length : 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), length);
    wide.resize(wide.size() - 1);
    return wide;
}

// The folder part of a path, with its trailing backslash; empty for a bare file name.
std::string folderOf(const std::string &path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// "error 32: The process cannot access the file...", as a log line names a Windows error.
std::string windowsError(DWORD code) {
    char *buffer = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char *>(&buffer), 0, nullptr);
    std::string text = length > 0 ? std::string(buffer, length) : std::string();
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return "error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
}

// Text mode's line ends, as the runtime's text-mode writer stores them: every LF becomes CR LF.
std::string withCrLf(const std::string &text) {
    std::string stored;
    stored.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') {
            stored += '\r';
        }
        stored += c;
    }
    return stored;
}

// Creates the file, which must not exist yet, with exactly these bytes and flushes them to the disk
// before it returns 0; a file left half-written is removed again. The Windows error otherwise.
DWORD writeNewFile(const std::wstring &path, const std::string &bytes, DWORD attributes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    DWORD error = 0;
    std::size_t done = 0;
    while (error == 0 && done < bytes.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) {
            error = GetLastError();
        } else if (written == 0) {
            error = ERROR_WRITE_FAULT;
        }
        done += written;
    }
    // The move that follows is written through; the data must reach the disk before it, or a power
    // cut could leave the new name on an empty file.
    if (error == 0 && !FlushFileBuffers(file)) {
        error = GetLastError();
    }
    CloseHandle(file);
    if (error != 0) {
        DeleteFileW(path.c_str());
    }
    return error;
}

// Our temporaries are named <file>.<process id>-<count>.tmp; the process id keeps two running games
// apart and the count two writes of one.
std::wstring temporaryName(const std::string &path, DWORD process, unsigned count) {
    return widened(path) + L"." + std::to_wstring(process) + L"-" + std::to_wstring(count) + L".tmp";
}

bool isRunning(DWORD process) {
    if (process == GetCurrentProcessId()) {
        return false; // this process has no write under way while it looks
    }
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
    if (handle == nullptr) {
        // A process that exists but may not be opened is still running.
        return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    DWORD exitCode = 0;
    const bool running = GetExitCodeProcess(handle, &exitCode) && exitCode == STILL_ACTIVE;
    CloseHandle(handle);
    return running;
}

// The process id of one of our temporaries of this file, or nothing for any other name.
std::optional<DWORD> temporaryOwner(const std::wstring &name, const std::wstring &fileName) {
    const std::wstring suffix = L".tmp";
    if (name.size() <= fileName.size() + 1 + suffix.size() ||
        _wcsnicmp(name.c_str(), fileName.c_str(), fileName.size()) != 0 || name[fileName.size()] != L'.' ||
        _wcsicmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) != 0) {
        return std::nullopt;
    }
    const std::wstring middle = name.substr(fileName.size() + 1, name.size() - fileName.size() - 1 - suffix.size());
    const std::size_t dash = middle.find(L'-');
    if (dash == 0 || dash == std::wstring::npos || dash + 1 == middle.size() ||
        middle.find_first_not_of(L"0123456789-") != std::wstring::npos ||
        middle.find(L'-', dash + 1) != std::wstring::npos) {
        return std::nullopt;
    }
    return static_cast<DWORD>(std::wcstoul(middle.substr(0, dash).c_str(), nullptr, 10));
}

// Removes the temporaries of this file that a game killed mid-write left behind. Those of a game
// that is still running stay: it may be about to move one into place.
void removeLeftoverTemporaries(const std::string &path) {
    const std::string folder = folderOf(path);
    const std::wstring fileName = widened(path.substr(folder.size()));
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((widened(folder) + fileName + L".*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::optional<DWORD> owner = temporaryOwner(found.cFileName, fileName);
        if (owner && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !isRunning(*owner)) {
            DeleteFileW((widened(folder) + found.cFileName).c_str());
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

bool isReadOnlyFile(const std::string &path) {
    const DWORD attributes = GetFileAttributesW(widened(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// The bytes go to a new temporary file beside the target, which then takes the target's place in
// one step, so a failed write, a full disk or a kill midway never leaves a truncated file behind.
// A read-only target is refused here, as Windows refuses it (Wine would rename over it).
Rewrite replaceFile(const std::string &path, const std::string &bytes) {
    static std::atomic<unsigned> writes{0};
    if (isReadOnlyFile(path)) {
        return {"it is read-only", true};
    }
    removeLeftoverTemporaries(path);
    // The new file keeps the target's own attributes, which a move would otherwise replace with the
    // temporary's.
    const DWORD kept =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD current = GetFileAttributesW(widened(path).c_str());
    const DWORD attributes =
        current != INVALID_FILE_ATTRIBUTES && (current & FILE_ATTRIBUTE_DIRECTORY) == 0 && (current & kept) != 0
            ? current & kept
            : FILE_ATTRIBUTE_NORMAL;
    std::wstring temporary;
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && isTaken(error); ++attempt) {
        temporary = temporaryName(path, GetCurrentProcessId(), ++writes);
        error = writeNewFile(temporary, bytes, attributes);
    }
    if (error != 0) {
        return {windowsError(error)};
    }
    if (!MoveFileExW(temporary.c_str(), widened(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = GetLastError();
        DeleteFileW(temporary.c_str());
        return {windowsError(error)};
    }
    return {};
}

// Serialised before any file is touched: a document that cannot be written leaves the old file.
Rewrite writeConfigFile(const std::string &path, const nlohmann::json &document) {
    std::string text;
    try {
        text = withCrLf(serialiseConfig(document));
    } catch (const nlohmann::json::exception &) {
        return {"a setting holds text that is not valid UTF-8"};
    }
    return replaceFile(path, text);
}

// The file exactly as it is on disk, without the text mode's translation of line ends.
std::optional<std::string> rawBytes(const std::string &path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        return std::nullopt;
    }
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// <file>.bak, then <file>.2.bak, <file>.3.bak…: the higher the number, the newer the backup.
std::string backupPath(const std::string &path, unsigned number) {
    return number == 1 ? path + ".bak" : path + "." + std::to_string(number) + ".bak";
}

// The number of the newest backup of the file, 0 when there is none.
unsigned newestBackupNumber(const std::string &path) {
    const std::string folder = folderOf(path);
    const std::wstring fileName = widened(path.substr(folder.size()));
    unsigned newest = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((widened(folder) + fileName + L".*bak").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return newest;
    }
    do {
        const std::wstring name = found.cFileName;
        const std::wstring suffix = L".bak";
        if (name.size() < fileName.size() + suffix.size() ||
            _wcsnicmp(name.c_str(), fileName.c_str(), fileName.size()) != 0 ||
            _wcsicmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) != 0) {
            continue;
        }
        const std::wstring middle = name.substr(fileName.size(), name.size() - fileName.size() - suffix.size());
        if (middle.empty()) {
            newest = std::max(newest, 1u);
        } else if (middle.size() > 1 && middle.size() <= 10 && middle[0] == L'.' && middle[1] != L'0' &&
                   middle.find_first_not_of(L"0123456789", 1) == std::wstring::npos) {
            const unsigned long number = std::wcstoul(middle.c_str() + 1, nullptr, 10);
            newest = std::max<unsigned>(newest, number < 0xFFFFFF00ul ? static_cast<unsigned>(number) : 0);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return newest;
}

// Keeps the text in a new backup beside the file, never over an older one; a text that the newest
// backup already holds byte for byte is not stored again.
Backup keepText(const std::string &path, const std::string &bytes) {
    const unsigned newest = newestBackupNumber(path);
    if (newest > 0 && rawBytes(backupPath(path, newest)) == bytes) {
        return {backupPath(path, newest), 0};
    }
    DWORD error = ERROR_FILE_EXISTS;
    for (unsigned number = newest + 1; number < newest + 100 && isTaken(error); ++number) {
        error = writeNewFile(widened(backupPath(path, number)), bytes, FILE_ATTRIBUTE_NORMAL);
        if (error == 0) {
            return {backupPath(path, number), 0};
        }
    }
    return {"", error};
}

void log(const std::string &message) { logInfo("Oakhollow", message.c_str()); }

void reportUsableTextNotRewritten(const std::string &path, const Rewrite &rewrite) {
    const std::string inUse = "; its settings are in use, reconciled with the defaults";
    if (rewrite.readOnly) {
        log(path + " is read-only, so it was not rewritten" + inUse);
    } else {
        log(path + " could not be rewritten (" + rewrite.failure + "), so it was left as it was" + inUse);
    }
}

void reportUnusableText(const std::string &path, const std::optional<Backup> &backup, const Rewrite &rewrite) {
    std::string message = path + " could not be read as settings, so the defaults are in use";
    if (!backup) {
        message += "; the file was left as it was";
    } else if (backup->path.empty()) {
        message += "; its text could not be kept (" + windowsError(backup->error) + "), so the file was left as it was";
    } else if (rewrite.failure.empty()) {
        message += " and were written to it; its text was kept in " + backup->path;
    } else if (rewrite.readOnly) {
        message += "; its text was kept in " + backup->path + ", and the file was left as it was: it is read-only";
    } else {
        message += "; its text was kept in " + backup->path +
                   ", and the file was left as it was: it could not be rewritten (" + rewrite.failure + ")";
    }
    log(message);
}

// Writes the document as the file, creating the folder first when it lives there.
Rewrite save(const std::string &configName, const nlohmann::json &document, bool useFolder) {
    if (useFolder) {
        _mkdir(configFolder.c_str());
    }
    return writeConfigFile(configPath(configName, useFolder), document);
}

} // namespace

bool configExists(const std::string &configName, bool useFolder) {
    std::ifstream in(configPath(configName, useFolder));
    return in.good();
}

nlohmann::json loadConfig(const std::string &configName, const nlohmann::json &defaults, bool useFolder) {
    const std::string path = configPath(configName, useFolder);
    if (!configExists(configName, useFolder)) {
        const Rewrite written = save(configName, defaults, useFolder);
        if (!written.failure.empty()) {
            log(path + " could not be written (" + written.failure + "); the defaults are in use");
        }
        return defaults;
    }
    std::optional<std::string> bytes;
    std::optional<nlohmann::json> settings;
    try {
        bytes = rawBytes(path);
        std::ifstream in(path);
        const std::string text = readJoinedLines(in);
        if (!(bytes && ctrlZHidesText(*bytes))) {
            settings = settingsFromText(text, defaults);
        }
    } catch (...) {
        settings.reset();
    }
    if (settings) {
        const Rewrite written = save(configName, *settings, useFolder);
        if (!written.failure.empty()) {
            reportUsableTextNotRewritten(path, written);
        }
        return std::move(*settings);
    }

    // The user's text is kept before the defaults go over it; when it cannot be kept, the file
    // stays as it is and only this session runs on the defaults.
    nlohmann::json fallback;
    try {
        fallback = reconcileConfig(nullptr, defaults);
        std::optional<Backup> backup;
        Rewrite written;
        if (bytes) {
            backup = keepText(path, *bytes);
            if (!backup->path.empty()) {
                written = writeConfigFile(path, fallback);
            }
        }
        reportUnusableText(path, backup, written);
    } catch (...) {
    }
    return fallback;
}

void saveConfig(const std::string &configName, const nlohmann::json &document, bool useFolder) {
    const Rewrite written = save(configName, document, useFolder);
    if (!written.failure.empty()) {
        log(configPath(configName, useFolder) + " could not be written (" + written.failure + ")");
    }
}
