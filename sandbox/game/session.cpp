/*
 * Turns session text into a list of steps, one line at a time. parseSession splits each line into
 * words, skips blanks and comments, and has readStep fill a fresh SessionStep; an empty string
 * from readStep means success, and other text is the error to report. The first error ends the
 * parse.
 */
#include "session.h"

#include <sstream>

const char *const defaultSession = R"(# The game's own session: the world ticks, two players join, keys are pressed.
tick 3
join
press W
release W
press SpaceBar
release SpaceBar
join
tick 3
shutdown
)";

namespace {

constexpr int mostTicks = 1000000;

// Splitting at whitespace also drops the carriage return of a CRLF line, which a file read in
// binary mode keeps.
std::vector<std::string> wordsOf(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// The tick count, or 0 when the word is not a whole number from 1 to mostTicks.
int tickCount(const std::string &word) {
    // Seven digits are enough for mostTicks and keep std::stoi within int: the largest word let
    // through, 9999999, converts and is then turned down by the comparison below.
    if (word.empty() || word.size() > 7 || word.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const int count = std::stoi(word);
    return count <= mostTicks ? count : 0;
}

// The step of one line's words, or the reason they are not one.
std::string readStep(const std::vector<std::string> &words, SessionStep &step) {
    const std::string &name = words[0];
    if (name == "tick") {
        step.kind = StepKind::Tick;
        // A bare "tick" keeps the default of 1 from SessionStep; "tick 3" stores 3 here, while
        // "tick 0" stores 0 and is refused.
        if (words.size() > 2 || (words.size() == 2 && (step.ticks = tickCount(words[1])) == 0)) {
            return "tick takes one count of ticks from 1 to " + std::to_string(mostTicks) + ", as in \"tick 3\"";
        }
        return "";
    }
    if (name == "press" || name == "release") {
        step.kind = name == "press" ? StepKind::Press : StepKind::Release;
        if (words.size() != 2) {
            return name + " takes one key name, as in \"" + name + " W\"";
        }
        step.key = words[1];
        return "";
    }
    if (name == "join" || name == "shutdown") {
        step.kind = name == "join" ? StepKind::Join : StepKind::Shutdown;
        return words.size() == 1 ? "" : name + " takes nothing after it";
    }
    return "unknown step \"" + name + "\"; a step is tick [count], join, press <key>, release <key> or shutdown";
}

} // namespace

ParsedSession parseSession(const std::string &text) {
    ParsedSession session;
    std::istringstream in(text);
    int lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        const std::vector<std::string> words = wordsOf(line);
        if (words.empty() || words[0][0] == '#') {
            continue;
        }
        SessionStep step;
        const std::string error = readStep(words, step);
        if (!error.empty()) {
            // Steps read before the bad line stay in the result, so callers must check errorLine
            // before playing any.
            session.errorLine = lineNumber;
            session.error = error;
            return session;
        }
        session.steps.push_back(step);
    }
    return session;
}
