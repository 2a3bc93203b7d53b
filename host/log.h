// The mod's log writer: one call writes one entry to the console and to the host's log file.
#pragma once

#include <string>

#include "sml.h"

// One entry of log type 3 under the mod's name: the host's header, then the message.
void logInfo(std::string modName, const char *message);

// The coloured message text and the entry's end; no header. Only logInfo calls it.
void logLine(SML::Utility::LogType type, const char *message);
