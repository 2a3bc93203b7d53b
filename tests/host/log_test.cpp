/*
 * Checks which output calls the log writer makes, and in what order. The fixture puts a recording
 * in place around each test; the tests then call logInfo or logLine and compare the recorded
 * events with the expected ones. An entry from logInfo starts with a writeHeader event, which one
 * from logLine does not have, so the same event sits one place later after logInfo.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/log.h"
#include "recording_host.h"

namespace {

class LogWriter : public ::testing::Test {
protected:
    void SetUp() override { recording::install(); }
    void TearDown() override { recording::uninstall(); }
};

std::vector<std::string> entryEvents(const std::string &color, const std::string &text) {
    return {"setConsoleColor " + color,
            "cout write " + text,
            "logFile write " + text,
            "logFile flush",
            "log 3",
            "cout write \n",
            "cout flush",
            "logFile write \n",
            "logFile flush",
            "logFile flush",
            "setConsoleColor 14"};
}

TEST_F(LogWriter, WritesOneEntryInTheHostsOrder) {
    logInfo("Oakhollow", "Got Player");

    std::vector<std::string> expected = {"writeHeader Oakhollow 3"};
    for (const std::string &event : entryEvents("9", "Got Player")) {
        expected.push_back(event);
    }
    EXPECT_EQ(recording::events(), expected);
}

// Types 0 and 3 give colour 9, 1 and 4 give 13, and the rest, out-of-range values such as -1 and
// 42 included, give 11.
TEST_F(LogWriter, PicksTheConsoleColourFromTheLogType) {
    const struct {
        int logType;
        const char *color;
    } cases[] = {{0, "9"}, {3, "9"}, {1, "13"}, {4, "13"}, {2, "11"}, {5, "11"}, {-1, "11"}, {42, "11"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logType);
        // The checks read events by position from the front, so each case needs a recording of its
        // own.
        recording::install();
        logLine(static_cast<SML::Utility::LogType>(c.logType), "text");
        ASSERT_FALSE(recording::events().empty());
        EXPECT_EQ(recording::events().front(), std::string("setConsoleColor ") + c.color);
        EXPECT_EQ(recording::events()[4], "log " + std::to_string(c.logType));
        EXPECT_EQ(recording::events().back(), "setConsoleColor 14");
    }
}

TEST_F(LogWriter, StillEndsTheEntryForAnEmptyMessage) {
    logInfo("Oakhollow", "");

    std::vector<std::string> expected = {"writeHeader Oakhollow 3"};
    for (const std::string &event : entryEvents("9", "")) {
        // An empty text reaches the stream as a write of nothing, or not at all.
        if (event != "cout write " && event != "logFile write ") {
            expected.push_back(event);
        }
    }
    // Both lists drop empty writes, so either behaviour passes while the line ends, flushes and
    // colour reset must still match.
    std::vector<std::string> recorded;
    for (const std::string &event : recording::events()) {
        if (event != "cout write " && event != "logFile write ") {
            recorded.push_back(event);
        }
    }
    EXPECT_EQ(recorded, expected);
}

TEST_F(LogWriter, WritesPercentSignsAndBracesUnchanged) {
    const char *message = "100% {0} %s %n {}";
    logInfo("Oakhollow", message);

    EXPECT_EQ(recording::events()[2], std::string("cout write ") + message);
    EXPECT_EQ(recording::events()[3], std::string("logFile write ") + message);
}

} // namespace
