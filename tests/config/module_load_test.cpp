/*
 * Loads real DLLs with LoadLibraryW and checks what loading alone does to the disk. The scratch
 * fixture makes a fresh folder the current directory, so the relative config paths point into it;
 * a test may plant a file there, then loads and unloads the mod and compares the bytes left
 * behind. A separate probe DLL shows the order in which globals are built and destroyed. The
 * sandbox tests repeat the checks through a whole run of the game and also read the host's log.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "host/sml.h"
#include "scratch_folder.h"

namespace {

using scratch::binFolder;
using scratch::modLibrary;
using scratch::moduleBackup;
using scratch::moduleDefaultsText;
using scratch::moduleFile;
using scratch::readBytes;
using scratch::writeBytes;

// Loads the mod library in the current directory, as the host would, and unloads it again.
void loadAndUnloadTheMod() {
    HMODULE library = LoadLibraryW(modLibrary().c_str());
    // A failed ASSERT returns from this helper alone, so the calling test carries on and its own
    // file checks fail as well.
    ASSERT_NE(library, nullptr) << "LoadLibrary failed with Windows error " << GetLastError();
    FreeLibrary(library);
}

// Global because the callback given to the probe is a plain function pointer: a lambda converts to
// one only when it captures nothing, so it could not reach a local string.
std::string destroyed;

using ModuleLoad = scratch::Folder;

TEST(InitialisationOrder, HoldsAcrossTranslationUnitsAndReversesAtUnload) {
    HMODULE probe = LoadLibraryW((binFolder() / "init_order_probe.dll").c_str());
    ASSERT_NE(probe, nullptr);
    auto constructionOrder =
        reinterpret_cast<const char *(*)()>(reinterpret_cast<void *>(GetProcAddress(probe, "constructionOrder")));
    auto reportDestructionTo = reinterpret_cast<void (*)(void (*)(char))>(
        reinterpret_cast<void *>(GetProcAddress(probe, "reportDestructionTo")));
    ASSERT_NE(constructionOrder, nullptr);
    ASSERT_NE(reportDestructionTo, nullptr);

    EXPECT_STREQ(constructionOrder(), "FCIX");
    destroyed.clear();
    // The callback must be registered before FreeLibrary, since the letters arrive while the probe
    // unloads. Built as F, C, I, X, the objects report X, I, C, F.
    reportDestructionTo([](char letter) { destroyed += letter; });
    FreeLibrary(probe);
    EXPECT_EQ(destroyed, "XICF");
}

TEST_F(ModuleLoad, WritesTheDefaultsUnderTheConfigFolderBeforeTheModIsCreated) {
    HMODULE library = LoadLibraryW(modLibrary().c_str());
    ASSERT_NE(library, nullptr);

    // Read before ModCreate is called, so the file can only have come from the load itself.
    EXPECT_EQ(readBytes(moduleFile), moduleDefaultsText);
    EXPECT_FALSE(std::filesystem::exists("Oakhollow.cfg"));
    auto create =
        reinterpret_cast<SML::Mod::Mod *(*)()>(reinterpret_cast<void *>(GetProcAddress(library, "ModCreate")));
    ASSERT_NE(create, nullptr);
    SML::Mod::Mod *mod = create();
    EXPECT_EQ(mod->info().name, "Oakhollow");
    // The mod came from the library and its code lives there, so it has to be deleted before the
    // library is freed.
    delete mod;
    FreeLibrary(library);
}

TEST_F(ModuleLoad, ASecondLoadLeavesTheFilesTextUnchanged) {
    loadAndUnloadTheMod();
    const std::string first = readBytes(moduleFile);
    loadAndUnloadTheMod();

    EXPECT_EQ(first, moduleDefaultsText);
    EXPECT_EQ(readBytes(moduleFile), first);
}

// The unknown Speed is dropped, the whole number 3 stays 3 rather than becoming 3.0, and a string
// under Float gives way to the default. All three files are readable objects, so no backup is
// expected even where a value is lost.
TEST_F(ModuleLoad, ReconcilesTheUsersSettings) {
    const struct {
        const char *file;
        std::string rewritten;
    } cases[] = {
        {"{\"Float\": 2.5, \"Speed\": 4}", "{\r\n    \"Float\": 2.5\r\n}"},
        {"{\"Float\": 3}", "{\r\n    \"Float\": 3\r\n}"},
        {"{\"Float\": \"fast\"}", moduleDefaultsText},
    };
    std::filesystem::create_directory("config");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        writeBytes(moduleFile, c.file);
        loadAndUnloadTheMod();
        EXPECT_EQ(readBytes(moduleFile), c.rewritten);
        EXPECT_FALSE(std::filesystem::exists(moduleBackup));
    }
}

// The folder is not emptied between cases, so the backups pile up: the first text goes to .bak,
// the second to .2.bak and the third to .3.bak.
TEST_F(ModuleLoad, KeepsTextThatIsNotSettingsWithoutFailingTheLoad) {
    const struct {
        const char *file;
        std::filesystem::path keptIn;
    } cases[] = {
        {"[1, 2]", moduleBackup},
        {"{\"Float\": 2.5,}", "config\\Oakhollow.cfg.2.bak"},
        {"\"Float\"", "config\\Oakhollow.cfg.3.bak"},
    };
    std::filesystem::create_directory("config");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        writeBytes(moduleFile, c.file);
        loadAndUnloadTheMod();
        EXPECT_EQ(readBytes(moduleFile), moduleDefaultsText);
        EXPECT_EQ(readBytes(c.keptIn), c.file);
    }
}

// The sandbox game folder, laid out afresh inside the test's own folder.
class SandboxGame : public scratch::Folder {
protected:
    void SetUp() override {
        // The base class must run first: it creates the folder that folder() returns and makes it
        // current.
        scratch::Folder::SetUp();
        gameSession::layOut(folder(), "game.exe", {{"Oakhollow.dll", "Oakhollow.dll"}});
    }

    void play() { EXPECT_EQ(gameSession::play(folder()).exitCode, 0u); }
};

TEST_F(SandboxGame, PlayingTwiceLeavesTheFilesTextUnchanged) {
    play();
    const std::string first = readBytes(moduleFile);
    play();

    EXPECT_EQ(first, moduleDefaultsText);
    EXPECT_EQ(readBytes(moduleFile), first);
}

TEST_F(SandboxGame, TellsTheUserInTheHostsLogWhereTheirTextWasKept) {
    std::filesystem::create_directory("config");
    writeBytes(moduleFile, "{\"Float\": 2.5,}");

    play();

    EXPECT_EQ(readBytes(moduleBackup), "{\"Float\": 2.5,}");
    EXPECT_EQ(readBytes(moduleFile), moduleDefaultsText);
    const std::string log = readBytes("sandbox-host.log");
    EXPECT_NE(log.find("[Oakhollow] [info] config\\Oakhollow.cfg could not be read as settings, so the defaults are "
                       "in use and were written to it; its text was kept in config\\Oakhollow.cfg.bak\r\n"),
              std::string::npos)
        << log;
}

} // namespace
