#include "log.h"

#include <iostream>

namespace {

int consoleColorFor(int logType) {
    switch (logType) {
    case 0:
    case 3:
        return 9;
    case 1:
    case 4:
        return 13;
    default:
        return 11;
    }
}

} // namespace

void logInfo(std::string modName, const char *message) {
    SML::Utility::writeHeader(modName, static_cast<SML::Utility::LogType>(3));
    logLine(static_cast<SML::Utility::LogType>(3), message);
}

// The text is in the log file, and flushed, before the host's log step runs; both line ends come
// after it, so whatever the host adds lands on the entry's own line.
void logLine(SML::Utility::LogType type, const char *message) {
    using namespace SML::Utility;
    setConsoleColor(static_cast<ConsoleColor>(consoleColorFor(type)));
    std::cout << message;
    logFile << message;
    logFile.flush();
    log(type);
    std::cout << std::endl;
    logFile << std::endl;
    logFile.flush();
    setConsoleColor(static_cast<ConsoleColor>(14));
}
