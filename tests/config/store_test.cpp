/*
 * Drives loadConfig, saveConfig and configExists against real files and checks three results
 * together: the settings returned, the bytes and attributes left on disk, and the log lines. The
 * fixture enters a scratch folder and then installs the recording host, whose events supply those
 * log lines. A test plants a file or an obstacle, loads once, and compares. Throughout, a load
 * must return usable settings whatever the disk does, and text that cannot be read as settings
 * must be kept in a backup or left in place, never overwritten unsaved.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "config/store.h"
#include "recording_host.h"
#include "scratch_folder.h"

namespace {

using nlohmann::json;
using scratch::moduleBackup;
using scratch::moduleDefaultsText;
using scratch::moduleFile;
using scratch::readBytes;
using scratch::writeBytes;
using std::filesystem::exists;

const json moduleDefaults = {{"Float", 1.0}};
// The name an older build of the mod wrote its temporary under; today's never use it.
const std::filesystem::path fixedTemporary = "config\\Oakhollow.cfg.tmp";
// What the store writes for a Float of 2.5, whatever the layout of the file it read.
const std::string tuned = "{\r\n    \"Float\": 2.5\r\n}";

// Takes the length from the array, less the closing NUL, so a NUL inside the literal survives;
// building a string from a plain pointer would stop there.
template <std::size_t size> std::string bytes(const char (&text)[size]) { return std::string(text, size - 1); }

// A depth of 2 gives "[[]]", so the result is valid JSON at any depth above zero.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The log lines the store wrote through the recording host.
std::vector<std::string> loggedMessages() {
    std::vector<std::string> messages;
    for (const std::string &event : recording::events()) {
        // The prefix is 11 characters long, which is where substr(11) starts. A write of a lone
        // newline is the end of a log line and not a message, so it is skipped.
        if (event.rfind("cout write ", 0) == 0 && event != "cout write \n") {
            messages.push_back(event.substr(11));
        }
    }
    return messages;
}

// Every *.tmp file in the folder, but the fixed name that an older build used.
std::vector<std::string> temporaries(const std::filesystem::path &folder = "config") {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        // The fixed name is left out because some tests plant it themselves; whatever else is
        // listed was left by the store or planted under a process id.
        if (entry.path().extension() == ".tmp" && entry.path().filename() != fixedTemporary.filename()) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

DWORD attributesOf(const std::filesystem::path &path) { return GetFileAttributesW(path.c_str()); }

void setReadOnly(const std::filesystem::path &path) {
    // The bit is added to the attributes already set, so a hidden file stays hidden.
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributesOf(path) | FILE_ATTRIBUTE_READONLY));
}

// A process that runs, suspended, until the test ends it; its id is that of a live game.
class SuspendedProcess {
public:
    SuspendedProcess() {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // CreateProcessW may write into its command line, so this must be a writable array and not
        // a literal.
        wchar_t commandLine[] = L"cmd.exe /c exit";
        // Created suspended, the command never gets to run and exit, so the id stays in use for as
        // long as the test needs it.
        EXPECT_TRUE(CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                                   &startup, &process_));
    }
    ~SuspendedProcess() { end(); }
    // Still valid after end(), which clears the process handle but not the id.
    DWORD id() const { return process_.dwProcessId; }
    // May be called more than once: clearing the handle makes the destructor's later call do
    // nothing.
    void end() {
        if (process_.hProcess != nullptr) {
            TerminateProcess(process_.hProcess, 0);
            // TerminateProcess only starts the ending, so the wait is needed before the test may
            // count the process as gone.
            WaitForSingleObject(process_.hProcess, INFINITE);
            CloseHandle(process_.hThread);
            CloseHandle(process_.hProcess);
            process_.hProcess = nullptr;
        }
    }

private:
    PROCESS_INFORMATION process_{};
};

class Store : public scratch::Folder {
protected:
    void SetUp() override {
        scratch::Folder::SetUp();
        recording::install();
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the recording host goes first, while the scratch
        // folder is still there.
        recording::uninstall();
        scratch::Folder::TearDown();
    }
    void writeModuleFile(const std::string &text) {
        // Does nothing when the folder already exists, so a test may call this repeatedly.
        std::filesystem::create_directory("config");
        writeBytes(moduleFile, text);
    }
};

TEST(ConfigFolder, IsTheFolderNameWithATrailingBackslash) { EXPECT_EQ(configFolder, "config\\"); }

TEST_F(Store, FirstLoadCreatesTheFolderAndWritesTheDefaults) {
    const json loaded = loadConfig("Oakhollow", moduleDefaults, true);

    EXPECT_EQ(loaded.dump(), moduleDefaults.dump());
    EXPECT_TRUE(std::filesystem::is_directory("config"));
    EXPECT_EQ(readBytes(moduleFile), moduleDefaultsText);
    EXPECT_FALSE(exists(moduleBackup));
    // A missing file is the normal first start, so nothing is logged.
    EXPECT_TRUE(loggedMessages().empty());
}

// Only the file's presence counts: "anything" is not JSON, yet the answer is true. The flag picks
// the place to look, so without it the file in the config folder is not found.
TEST_F(Store, KnowsWhetherAConfigurationCanBeRead) {
    EXPECT_FALSE(configExists("Oakhollow", true));
    writeModuleFile("anything");
    EXPECT_TRUE(configExists("Oakhollow", true));
    EXPECT_FALSE(configExists("Oakhollow", false));
    EXPECT_FALSE(configExists("Other", true));
}

TEST_F(Store, WithoutTheFolderUsesTheCurrentDirectory) {
    loadConfig("Plain", moduleDefaults, false);

    EXPECT_EQ(readBytes("Plain.cfg"), moduleDefaultsText);
    EXPECT_FALSE(exists("config"));
}

// Line breaks are dropped before parsing, even inside a token or a string: 12 and 34 on two lines
// are read as 1234, and "ab", break, "cd" becomes "abcd". A leading byte order mark is dropped
// too. None of this counts as damage, so there is no backup and no message.
TEST_F(Store, RewritesAUsableFileInTheStoresLayout) {
    const json defaults = json::parse(R"({"a": 0, "b": 0, "Name": "x", "Float": 1.0, "Group": {"c": [1]}})");
    const struct {
        std::string file;
        std::string rewritten;
    } cases[] = {
        {moduleDefaultsText, moduleDefaultsText},
        {"{\"Float\": 2.5, \"Other\": 1}", "{\r\n    \"Float\": 2.5\r\n}"},
        {"{\"Float\": 3}", "{\r\n    \"Float\": 3\r\n}"},
        {"{\n\t\"Float\": 12\n34\n}", "{\r\n    \"Float\": 1234\r\n}"},
        {"\xEF\xBB\xBF{\"Float\": 2.5}", "{\r\n    \"Float\": 2.5\r\n}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        writeModuleFile(c.file);
        loadConfig("Oakhollow", moduleDefaults, true);
        EXPECT_EQ(readBytes(moduleFile), c.rewritten);
    }

    writeModuleFile("{\"b\": 2, \"Name\": \"ab\ncd\",\r\n\"a\": 1, \"Group\": {\"c\": [\"\xC3\xA9\"]}}");
    const json loaded = loadConfig("Oakhollow", defaults, true);
    EXPECT_EQ(loaded["Name"], "abcd");
    // Keys come out in byte order, capitals before small letters, whatever their order in the
    // file: Float, Group, Name, a, b.
    EXPECT_EQ(readBytes(moduleFile), "{\r\n    \"Float\": 1.0,\r\n    \"Group\": {\r\n        \"c\": [\r\n"
                                     "            \"\xC3\xA9\"\r\n        ]\r\n    },\r\n    \"Name\": \"abcd\",\r\n"
                                     "    \"a\": 1,\r\n    \"b\": 2\r\n}");
    EXPECT_FALSE(exists(moduleBackup));
    EXPECT_TRUE(loggedMessages().empty());
}

// Beyond plain syntax errors, this covers text that parses but is no settings object. A null
// document is refused here although reconcileConfig accepts it. A NUL or Ctrl-Z with more text
// after it is refused rather than cutting the file short, which would lose the Speed setting. The
// $group case parses, but reconcileConfig throws on it.
TEST_F(Store, KeepsTextThatIsNotUsableAsSettingsBeforeWritingTheDefaults) {
    const json freeForm = json::parse(R"({"$group": {"a": 1}, "Float": 1.0})");
    const struct {
        std::string file;
        const json &defaults;
    } cases[] = {
        {"", moduleDefaults},
        {"{\"Float\": 2.5,}", moduleDefaults},
        {"{\"Float\": 2.5} // tuned", moduleDefaults},
        {"{\"Float\": 2.5} {}", moduleDefaults},
        {"\xEF{\"Float\": 2.5}", moduleDefaults},
        {"[{\"Float\": 2.5}]", moduleDefaults},
        {"\"Float\"", moduleDefaults},
        {"2.5", moduleDefaults},
        {"null", moduleDefaults},
        {bytes("{\"Float\": 2.5}\0{\"Speed\": 4}"), moduleDefaults},
        {"{\"Float\": 2.5}\x1a{\"Speed\": 4}", moduleDefaults},
        {"{\"Float\": 2.5, \"$group\": 5}", freeForm},
        {"{\"Float\": " + nestedArrays(512) + "}", moduleDefaults},
        {nestedArrays(100000), moduleDefaults},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file.substr(0, 40));
        // The recording starts afresh and the folder is removed for each case, so the log holds
        // one message and the backup gets the plain .bak name instead of a numbered one.
        recording::install();
        std::filesystem::remove_all("config");
        writeModuleFile(c.file);

        const json loaded = loadConfig("Oakhollow", c.defaults, true);

        EXPECT_EQ(loaded, c.defaults);
        EXPECT_EQ(readBytes(moduleBackup), c.file);
        EXPECT_EQ(json::parse(readBytes(moduleFile)), c.defaults);
        EXPECT_EQ(loggedMessages(),
                  std::vector<std::string>{"config\\Oakhollow.cfg could not be read as settings, so the defaults are "
                                           "in use and were written to it; its text was kept in "
                                           "config\\Oakhollow.cfg.bak"});
        EXPECT_TRUE(temporaries().empty());
    }
}

// The loads build on one another, so the folder is kept between them. The third repeats the
// second's text and must name .2.bak again instead of making a new copy; the fourth differs and
// gets .3.bak.
TEST_F(Store, KeepsEachUnusableTextInABackupOfItsOwn) {
    const struct {
        std::string file;
        std::filesystem::path keptIn;
    } loads[] = {
        {"{\"Float\": 2.5,} first mistake", moduleBackup},
        {"{\"Float\": 3.5,} second mistake", "config\\Oakhollow.cfg.2.bak"},
        {"{\"Float\": 3.5,} second mistake", "config\\Oakhollow.cfg.2.bak"},
        {"{\"Float\": 4.5,} third mistake", "config\\Oakhollow.cfg.3.bak"},
    };
    for (const auto &load : loads) {
        SCOPED_TRACE(load.file);
        recording::install();
        // The player edits the defaults that the previous load wrote.
        writeModuleFile(load.file);

        EXPECT_EQ(loadConfig("Oakhollow", moduleDefaults, true), moduleDefaults);

        EXPECT_EQ(readBytes(moduleFile), moduleDefaultsText);
        EXPECT_EQ(loggedMessages(), std::vector<std::string>{"config\\Oakhollow.cfg could not be read as settings, "
                                                             "so the defaults are in use and were written to it; its "
                                                             "text was kept in " +
                                                             load.keptIn.string()});
    }
    EXPECT_EQ(readBytes(moduleBackup), loads[0].file);
    EXPECT_EQ(readBytes("config\\Oakhollow.cfg.2.bak"), loads[1].file);
    EXPECT_EQ(readBytes("config\\Oakhollow.cfg.3.bak"), loads[3].file);
    // Four entries: the settings file and three backups for four loads, with no temporary left
    // over.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("config"), std::filesystem::directory_iterator()), 4);
}

TEST_F(Store, NumbersANewBackupPastTheNewestEvenWhenOlderOnesAreGone) {
    writeModuleFile("broken");
    writeBytes("config\\Oakhollow.cfg.7.bak", "an old backup");
    // A folder takes up a number as well: with 7 a file and 8 a folder, the next backup is 9. The
    // unused .bak name is not filled in, so the highest number stays the newest.
    std::filesystem::create_directory("config\\Oakhollow.cfg.8.bak");

    loadConfig("Oakhollow", moduleDefaults, true);

    EXPECT_EQ(readBytes("config\\Oakhollow.cfg.9.bak"), "broken");
    EXPECT_EQ(readBytes("config\\Oakhollow.cfg.7.bak"), "an old backup");
    EXPECT_FALSE(exists(moduleBackup));
}

TEST_F(Store, LeavesTheFileAloneWhenItsTextCannotBeKept) {
    // The backup's name is one character longer than a file name may be.
    const std::string name(251, 'n');
    // With .cfg the name has 255 characters, the most a file name may have, so the file itself can
    // exist. Adding .bak makes 259, and the backup cannot be created.
    writeBytes(name + ".cfg", "{\"Float\": 2.5,}");

    const json loaded = loadConfig(name, moduleDefaults, false);

    EXPECT_EQ(loaded, moduleDefaults);
    // Without a backup this file is the sole copy of the text, so the defaults must not be written
    // over it.
    EXPECT_EQ(readBytes(name + ".cfg"), "{\"Float\": 2.5,}");
    const std::vector<std::string> messages = loggedMessages();
    ASSERT_EQ(messages.size(), 1u);
    // The error number and the system's wording can vary, so the pattern pins down just the text
    // around them.
    EXPECT_THAT(messages[0], testing::MatchesRegex(name + "\\.cfg could not be read as settings, so the defaults "
                                                          "are in use; its text could not be kept \\(error \\d+.*\\), "
                                                          "so the file was left as it was"));
    EXPECT_TRUE(temporaries(".").empty());
}

// Read-only is taken as the user's wish: the settings are used but the file is not rewritten.
// Unusable text is still copied to a backup, though the original stays. Each case has its own
// message, since the reader needs to know which of the two happened.
TEST_F(Store, LeavesAReadOnlyFileExactlyAsItIs) {
    const struct {
        std::string file;
        json settings;
        std::string message;
    } cases[] = {
        {"{\"Float\": 2.5, \"Speed\": 4}",
         {{"Float", 2.5}},
         "config\\Oakhollow.cfg is read-only, so it was not rewritten; its settings are in use, reconciled with the "
         "defaults"},
        {"{\"Float\": 2.5,}", moduleDefaults,
         "config\\Oakhollow.cfg could not be read as settings, so the defaults are in use; its text was kept in "
         "config\\Oakhollow.cfg.bak, and the file was left as it was: it is read-only"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        recording::install();
        std::filesystem::remove_all("config");
        writeModuleFile(c.file);
        ASSERT_TRUE(SetFileAttributesW(moduleFile.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

        EXPECT_EQ(loadConfig("Oakhollow", moduleDefaults, true), c.settings);

        EXPECT_EQ(readBytes(moduleFile), c.file);
        // The mask leaves out bits such as the archive flag, which the file system may set by
        // itself.
        EXPECT_EQ(attributesOf(moduleFile) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
                  static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
        EXPECT_EQ(loggedMessages(), std::vector<std::string>{c.message});
        EXPECT_TRUE(temporaries().empty());
        // Clears the read-only bit so that the next case and the teardown can remove the file.
        SetFileAttributesW(moduleFile.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    // The folder was removed before the second case, so this backup can only be from that one.
    EXPECT_EQ(readBytes(moduleBackup), "{\"Float\": 2.5,}");
}

TEST_F(Store, SaysSoWhenAnotherProgramHoldsTheFileOpen) {
    const std::string file = "{\"Float\": 2.5, \"Speed\": 4}";
    writeModuleFile(file);
    // As an editor or a sync tool holds it: others may read and write, but not delete or rename.
    HANDLE held = CreateFileW(moduleFile.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const json loaded = loadConfig("Oakhollow", moduleDefaults, true);
    // Closed before the checks, so that a failed ASSERT cannot leave the file held when the folder
    // is removed.
    CloseHandle(held);

    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(loaded, (json{{"Float", 2.5}}));
    EXPECT_EQ(readBytes(moduleFile), file);
    const std::vector<std::string> messages = loggedMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0],
                testing::MatchesRegex("config\\\\Oakhollow\\.cfg could not be rewritten \\(error \\d+.*\\), so "
                                      "it was left as it was; its settings are in use, reconciled with "
                                      "the defaults"));
    EXPECT_TRUE(temporaries().empty());
}

// The byte FF never occurs in UTF-8, so the document cannot be turned into text. The old file must
// survive that whole, neither emptied nor half written.
TEST_F(Store, LeavesTheOldFileWhenTheDocumentCannotBeWritten) {
    writeModuleFile(moduleDefaultsText);

    saveConfig("Oakhollow", json{{"Name", "\xFF"}}, true);

    EXPECT_EQ(readBytes(moduleFile), moduleDefaultsText);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(loggedMessages(), std::vector<std::string>{"config\\Oakhollow.cfg could not be written (a setting "
                                                         "holds text that is not valid UTF-8)"});
}

TEST_F(Store, RemovesTheTemporaryFileWhenTheMoveFails) {
    // A folder standing where the file belongs can neither be read as a file nor replaced by one,
    // so the write fails at its last step.
    std::filesystem::create_directories(moduleFile);

    const json loaded = loadConfig("Oakhollow", moduleDefaults, true);

    EXPECT_EQ(loaded, moduleDefaults);
    EXPECT_TRUE(std::filesystem::is_directory(moduleFile));
    EXPECT_TRUE(temporaries().empty());
    const std::vector<std::string> messages = loggedMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], testing::MatchesRegex("config\\\\Oakhollow\\.cfg could not be written \\(error \\d+.*\\); "
                                                   "the defaults are in use"));
}

// Both leftovers would block a store that wrote its temporary under the fixed name: one cannot be
// overwritten, the other cannot be opened as a file. The load must succeed beside them without a
// message.
TEST_F(Store, IsNotHeldUpByWhatAnEarlierCrashLeftBehind) {
    const struct {
        const char *leftover;
        bool folder;
    } cases[] = {
        {"a read-only temporary under the fixed name", false},
        {"a folder under the fixed name", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.leftover);
        recording::install();
        std::filesystem::remove_all("config");
        writeModuleFile("{\"Float\": 2.5, \"Speed\": 4}");
        // Hidden beforehand to show that the rewritten file takes over the old one's attributes.
        ASSERT_TRUE(SetFileAttributesW(moduleFile.c_str(), FILE_ATTRIBUTE_HIDDEN));
        if (c.folder) {
            std::filesystem::create_directory(fixedTemporary);
        } else {
            writeBytes(fixedTemporary, "left by a session that was killed");
            setReadOnly(fixedTemporary);
        }

        loadConfig("Oakhollow", moduleDefaults, true);

        EXPECT_EQ(readBytes(moduleFile), tuned);
        EXPECT_EQ(attributesOf(moduleFile) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY),
                  static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
        EXPECT_TRUE(loggedMessages().empty());
        EXPECT_TRUE(temporaries().empty());
        // The leftover may be read-only, which could stop the next case or the teardown from
        // removing it.
        SetFileAttributesW(fixedTemporary.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST_F(Store, RemovesOnlyTheTemporariesOfGamesThatNoLongerRun) {
    SuspendedProcess running;
    // Started while the first is still alive, so the two ids are sure to differ.
    SuspendedProcess ended;
    ended.end();
    // The owner's process id is part of the name: for id 4321 it is Oakhollow.cfg.4321-1.tmp. The
    // store can thus tell a file still being written from one whose game is gone.
    const std::string ofRunning = "Oakhollow.cfg." + std::to_string(running.id()) + "-1.tmp";
    const std::string ofEnded = "Oakhollow.cfg." + std::to_string(ended.id()) + "-1.tmp";
    writeModuleFile("{\"Float\": 2.5}");
    writeBytes("config\\" + ofRunning, "being written by a running game");
    writeBytes("config\\" + ofEnded, "left by a game that was killed");

    loadConfig("Oakhollow", moduleDefaults, true);

    EXPECT_EQ(readBytes(moduleFile), tuned);
    EXPECT_EQ(temporaries(), std::vector<std::string>{ofRunning});
}

// Ctrl-Z is accepted when nothing but a line break follows it, since no text is lost. With more
// text after it the whole file is unusable, as the backup test above shows.
TEST_F(Store, ReadsACtrlZAtTheEndAsTheEndOfTheFile) {
    for (const std::string file : {"{\"Float\": 2.5}\x1a", "{\"Float\": 2.5}\x1a\r\n"}) {
        SCOPED_TRACE(file);
        writeModuleFile(file);

        EXPECT_EQ(loadConfig("Oakhollow", moduleDefaults, true), (json{{"Float", 2.5}}));

        EXPECT_EQ(readBytes(moduleFile), tuned);
        EXPECT_FALSE(exists(moduleBackup));
    }
}

TEST_F(Store, StillLoadsWhenTheFolderCannotBeCreated) {
    // A plain file under the folder's name blocks both creating the folder and opening anything in
    // it.
    writeBytes("config", "a file where the folder should be");

    const json loaded = loadConfig("Oakhollow", moduleDefaults, true);

    EXPECT_EQ(loaded, moduleDefaults);
    EXPECT_EQ(readBytes("config"), "a file where the folder should be");
    const std::vector<std::string> messages = loggedMessages();
    // Just the failed write is reported; the missing settings file is not a fault of its own.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], testing::MatchesRegex("config\\\\Oakhollow\\.cfg could not be written \\(error \\d+.*\\); "
                                                   "the defaults are in use"));
}

TEST_F(Store, LogsEvenWithoutAnOpenLogFile) {
    // With the recording host gone there are no log lines to compare, so the test checks that the
    // load still finishes and keeps the text. TearDown calls uninstall() again, so it has to bear
    // a second call.
    recording::uninstall();
    writeModuleFile("not settings");

    EXPECT_EQ(loadConfig("Oakhollow", moduleDefaults, true), moduleDefaults);
    EXPECT_EQ(readBytes(moduleBackup), "not settings");
}

} // namespace
