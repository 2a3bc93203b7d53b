// One JSON file per configuration: <configFolder><configName>.cfg, or <configName>.cfg in the
// current directory when useFolder is false. Every load rewrites the file in the store's layout.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// "config\", with its trailing backslash. Built before any configuration is loaded.
extern const std::string configFolder;

// True when the configuration's file can be opened for reading.
bool configExists(const std::string &configName, bool useFolder);

// The file's settings reconciled with the defaults, written back; a copy of the defaults, written,
// when there is no readable file. A file whose text is not usable as settings is first kept byte
// for byte in <path>.bak, and one line in the log says so. Raises nothing but std::bad_alloc.
nlohmann::json loadConfig(const std::string &configName, const nlohmann::json &defaults, bool useFolder);

// Replaces the file whole or not at all: failures leave the old file as it was, and are not reported.
void saveConfig(const std::string &configName, const nlohmann::json &document, bool useFolder);
