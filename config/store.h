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
// when there is no readable file. A file whose text is not usable as settings is first kept byte for
// byte in a new backup beside it (<path>.bak, then <path>.2.bak, <path>.3.bak, ...; the newest has
// the highest number, and a text the newest already holds is not stored again), and one line in the
// log names the backup. A read-only file is read but never rewritten. Whenever the file can't be
// written, it is left as it was and one log line names it and the reason. Raises nothing but
// std::bad_alloc.
nlohmann::json loadConfig(const std::string &configName, const nlohmann::json &defaults, bool useFolder);

// Replaces the file whole or not at all, through a temporary file flushed to disk before it takes the
// file's place; a read-only file is left alone. A failure leaves the old file as it was and writes
// one log line that names the file and the reason.
void saveConfig(const std::string &configName, const nlohmann::json &document, bool useFolder);
