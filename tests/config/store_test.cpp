#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
const std::filesystem::path moduleTemporary = "config\\Oakhollow.cfg.tmp";

template <std::size_t size> std::string bytes(const char (&text)[size]) { return std::string(text, size - 1); }

std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The log lines the store wrote through the recording host.
std::vector<std::string> loggedMessages() {
    std::vector<std::string> messages;
    for (const std::string &event : recording::events()) {
        if (event.rfind("cout write ", 0) == 0 && event != "cout write \n") {
            messages.push_back(event.substr(11));
        }
    }
    return messages;
}

class Store : public scratch::Folder {
protected:
    void SetUp() override {
        scratch::Folder::SetUp();
        recording::install();
    }
    void TearDown() override {
        recording::uninstall();
        scratch::Folder::TearDown();
    }
    void writeModuleFile(const std::string &text) {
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
    EXPECT_TRUE(loggedMessages().empty());
}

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
    EXPECT_EQ(readBytes(moduleFile), "{\r\n    \"Float\": 1.0,\r\n    \"Group\": {\r\n        \"c\": [\r\n"
                                     "            \"\xC3\xA9\"\r\n        ]\r\n    },\r\n    \"Name\": \"abcd\",\r\n"
                                     "    \"a\": 1,\r\n    \"b\": 2\r\n}");
    EXPECT_FALSE(exists(moduleBackup));
    EXPECT_TRUE(loggedMessages().empty());
}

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
        recording::install();
        writeModuleFile(c.file);

        const json loaded = loadConfig("Oakhollow", c.defaults, true);

        EXPECT_EQ(loaded, c.defaults);
        EXPECT_EQ(readBytes(moduleBackup), c.file);
        EXPECT_EQ(json::parse(readBytes(moduleFile)), c.defaults);
        EXPECT_EQ(loggedMessages(),
                  std::vector<std::string>{"config\\Oakhollow.cfg could not be read as settings, so the defaults are "
                                           "in use and were written to it; its text was kept in "
                                           "config\\Oakhollow.cfg.bak"});
        EXPECT_FALSE(exists(moduleTemporary));
    }
}

TEST_F(Store, ReplacesAnOlderBackupWithTheNewerText) {
    writeModuleFile("first, broken");
    loadConfig("Oakhollow", moduleDefaults, true);
    writeModuleFile("second, broken too");
    loadConfig("Oakhollow", moduleDefaults, true);

    EXPECT_EQ(readBytes(moduleBackup), "second, broken too");
}

TEST_F(Store, LeavesTheFileAloneWhenItsTextCannotBeKept) {
    writeModuleFile("{\"Float\": 2.5,}");
    std::filesystem::create_directory(moduleBackup);

    const json loaded = loadConfig("Oakhollow", moduleDefaults, true);

    EXPECT_EQ(loaded, moduleDefaults);
    EXPECT_EQ(readBytes(moduleFile), "{\"Float\": 2.5,}");
    EXPECT_EQ(loggedMessages(), std::vector<std::string>{"config\\Oakhollow.cfg could not be read as settings, so "
                                                         "the defaults are in use; the file was left as it was"});
}

TEST_F(Store, LeavesTheOldFileWhenTheDocumentCannotBeWritten) {
    writeModuleFile(moduleDefaultsText);

    saveConfig("Oakhollow", json{{"Name", "\xFF"}}, true);

    EXPECT_EQ(readBytes(moduleFile), moduleDefaultsText);
    EXPECT_FALSE(exists(moduleTemporary));
}

TEST_F(Store, RemovesTheTemporaryFileWhenTheMoveFails) {
    std::filesystem::create_directories(moduleFile);

    const json loaded = loadConfig("Oakhollow", moduleDefaults, true);

    EXPECT_EQ(loaded, moduleDefaults);
    EXPECT_TRUE(std::filesystem::is_directory(moduleFile));
    EXPECT_FALSE(exists(moduleTemporary));
    EXPECT_TRUE(loggedMessages().empty());
}

TEST_F(Store, WritesOverALeftoverTemporaryFile) {
    writeModuleFile("{\"Float\": 2.5}");
    writeBytes(moduleTemporary, "left by a session that was killed");

    loadConfig("Oakhollow", moduleDefaults, true);

    EXPECT_EQ(readBytes(moduleFile), "{\r\n    \"Float\": 2.5\r\n}");
    EXPECT_FALSE(exists(moduleTemporary));
}

TEST_F(Store, StillLoadsWhenTheFolderCannotBeCreated) {
    writeBytes("config", "a file where the folder should be");

    const json loaded = loadConfig("Oakhollow", moduleDefaults, true);

    EXPECT_EQ(loaded, moduleDefaults);
    EXPECT_EQ(readBytes("config"), "a file where the folder should be");
    EXPECT_TRUE(loggedMessages().empty());
}

TEST_F(Store, LogsEvenWithoutAnOpenLogFile) {
    recording::uninstall();
    writeModuleFile("not settings");

    EXPECT_EQ(loadConfig("Oakhollow", moduleDefaults, true), moduleDefaults);
    EXPECT_EQ(readBytes(moduleBackup), "not settings");
}

} // namespace
