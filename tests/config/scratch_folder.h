// Helpers for the tests that touch real files under Wine: a fresh folder as the current directory
// for each test, and byte-exact reading and writing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "game_session.h"

namespace scratch {

// What the module's defaults look like on disk: text mode turns each line break into CR LF.
inline const std::string moduleDefaultsText = "{\r\n    \"Float\": 1.0\r\n}";

// The module's own configuration file and its backup, relative to the current directory.
inline const std::filesystem::path moduleFile = "config\\Oakhollow.cfg";
inline const std::filesystem::path moduleBackup = "config\\Oakhollow.cfg.bak";

using gameSession::binFolder;
using gameSession::readBytes;

inline std::filesystem::path modLibrary() { return binFolder() / "Oakhollow.dll"; }

inline bool exists(const std::filesystem::path &path) { return std::filesystem::exists(path); }

inline void writeBytes(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << "could not write " << path;
}

// A new, empty folder under the temporary folder, made the current directory for the test's
// length and removed afterwards.
class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = std::filesystem::temp_directory_path() /
                  (std::string("oakhollow-") + test->test_suite_name() + "-" + test->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::filesystem::current_path(folder_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    const std::filesystem::path &folder() const { return folder_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path folder_;
};

} // namespace scratch
