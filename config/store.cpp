#include "store.h"

#include <windows.h>

#include <direct.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "config_text.h"
#include "host/log.h"
#include "init_order.h"
#include "reconcile.h"

const std::string configFolder __attribute__((init_priority(configFolderInitPriority))) = "config\\";

namespace {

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

// The bytes go to a temporary file beside the target, which then takes the target's place in one
// step, so a failed write, a full disk or a kill midway never leaves a truncated file behind.
bool replaceFile(const std::string &path, const std::string &bytes, std::ios::openmode mode) {
    const std::string temporary = path + ".tmp";
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::out | std::ios::trunc | mode);
        if (out.is_open()) {
            out << bytes;
            out.close();
            written = !out.fail();
        }
    }
    if (written && MoveFileExW(widened(temporary).c_str(), widened(path).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    std::remove(temporary.c_str());
    return false;
}

// Serialised before any file is touched: a document that cannot be written leaves the old file.
bool writeConfigFile(const std::string &path, const nlohmann::json &document) {
    try {
        return replaceFile(path, serialiseConfig(document), std::ios::out);
    } catch (...) {
        return false;
    }
}

// The file exactly as it is on disk, without the text mode's translation of line ends.
std::optional<std::string> rawBytes(const std::string &path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        return std::nullopt;
    }
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text mode reader stops at a Ctrl-Z byte; anything after it would vanish without a trace.
bool holdsCtrlZ(const std::optional<std::string> &bytes) { return bytes && bytes->find('\x1a') != std::string::npos; }

void reportUnusableText(const std::string &path, bool kept, bool defaultsWritten) {
    std::string message = path + " could not be read as settings, so the defaults are in use";
    if (defaultsWritten) {
        message += " and were written to it";
    }
    message += kept ? "; its text was kept in " + path + ".bak" : "; the file was left as it was";
    logInfo("Oakhollow", message.c_str());
}

} // namespace

bool configExists(const std::string &configName, bool useFolder) {
    std::ifstream in(configPath(configName, useFolder));
    return in.good();
}

nlohmann::json loadConfig(const std::string &configName, const nlohmann::json &defaults, bool useFolder) {
    if (!configExists(configName, useFolder)) {
        saveConfig(configName, defaults, useFolder);
        return defaults;
    }
    const std::string path = configPath(configName, useFolder);
    std::optional<std::string> bytes;
    std::optional<nlohmann::json> settings;
    try {
        bytes = rawBytes(path);
        std::ifstream in(path);
        const std::string text = readJoinedLines(in);
        if (!holdsCtrlZ(bytes)) {
            settings = settingsFromText(text, defaults);
        }
    } catch (...) {
        settings.reset();
    }
    if (settings) {
        saveConfig(configName, *settings, useFolder);
        return std::move(*settings);
    }

    // The user's text is kept before the defaults go over it; when it cannot be kept, the file
    // stays as it is and only this session runs on the defaults.
    nlohmann::json fallback;
    try {
        fallback = reconcileConfig(nullptr, defaults);
        const bool kept = bytes && replaceFile(path + ".bak", *bytes, std::ios::binary);
        const bool defaultsWritten = kept && writeConfigFile(path, fallback);
        reportUnusableText(path, kept, defaultsWritten);
    } catch (...) {
    }
    return fallback;
}

void saveConfig(const std::string &configName, const nlohmann::json &document, bool useFolder) {
    if (useFolder) {
        _mkdir(configFolder.c_str());
    }
    writeConfigFile(configPath(configName, useFolder), document);
}
