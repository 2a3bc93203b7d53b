// A session of the game: the steps its loop plays, read from a text of one step a line.
#pragma once

#include <string>
#include <vector>

enum class StepKind { Tick, Join, Press, Release, Shutdown };

struct SessionStep {
    StepKind kind = StepKind::Tick;
    // How many frames the world ticks, for Tick.
    int ticks = 1;
    // The key's name, for Press and Release.
    std::string key;
};

struct ParsedSession {
    std::vector<SessionStep> steps;
    // 0 when every line was good; otherwise the number of the first bad line, from 1, and what is wrong.
    int errorLine = 0;
    std::string error;
};

// Reads "tick [count]", "join", "press <key>", "release <key>" and "shutdown", one a line; blank lines
// and lines starting with # are skipped. The first bad line stops the reading.
ParsedSession parseSession(const std::string &text);

// The session that the game plays when it is given no session file.
extern const char *const defaultSession;
