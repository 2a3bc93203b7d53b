#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_folder.h"

namespace {

using scratch::modLibrary;
using scratch::moduleBackup;
using scratch::moduleDefaultsText;
using scratch::moduleFile;
using scratch::readBytes;
using scratch::writeBytes;

// Judged from the suite's own verdict, not from our parser: y_ files are valid JSON and n_ files
// are not; an i_ file may go either way, so only one that plainly starts an object may be kept
// without a backup.
bool mayBeReadAsAnObject(const std::string &name, const std::string &bytes) {
    std::string text = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes;
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const bool startsAnObject = first != std::string::npos && text[first] == '{';
    return startsAnObject && name.rfind("n_", 0) != 0;
}

using JsonTestSuite = scratch::Folder;

TEST_F(JsonTestSuite, EveryFileOfThePublicParserSuiteLoadsWithoutLosingItsText) {
    const std::filesystem::path suite = OAKHOLLOW_JSON_TEST_SUITE;
    if (!std::filesystem::is_directory(suite)) {
        // A clone of the project alone has no suite beside it; CI always has, so there it must run.
        const char *ci = std::getenv("CI");
        const std::string missing = "The JSON test suite is missing: expected its test_parsing folder at " +
                                    suite.string() + " (../shared/json-test-suite beside the repository).";
        if (ci != nullptr && *ci != '\0') {
            FAIL() << missing << " CI is set, so the suite must be there.";
        }
        GTEST_SKIP() << missing;
    }
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(suite)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 318u);

    std::filesystem::create_directory("config");
    int kept = 0;
    for (const std::filesystem::path &file : files) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        const std::string bytes = readBytes(file);
        writeBytes(moduleFile, bytes);
        std::filesystem::remove(moduleBackup);

        HMODULE library = LoadLibraryW(modLibrary().c_str());
        ASSERT_NE(library, nullptr) << "LoadLibrary failed with Windows error " << GetLastError();
        FreeLibrary(library);

        EXPECT_EQ(readBytes(moduleFile), moduleDefaultsText);
        const bool backedUp = std::filesystem::exists(moduleBackup);
        if (backedUp) {
            ++kept;
            EXPECT_EQ(readBytes(moduleBackup), bytes);
        }
        if (name.rfind("y_", 0) == 0) {
            EXPECT_EQ(backedUp, !mayBeReadAsAnObject(name, bytes));
        } else if (!mayBeReadAsAnObject(name, bytes)) {
            EXPECT_TRUE(backedUp);
        }
    }
    std::cout << kept << " of " << files.size() << " files were kept in " << moduleBackup << std::endl;
}

} // namespace
