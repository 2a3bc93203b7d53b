// Plays the sandbox game, in a folder of its own, with one mod, and reads what the session logged.
// The anchor probe mod logs the anchors it resolved beside the game's own variables.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "game_session.h"

namespace {

namespace fs = std::filesystem;

const char *const missingObjectLine = "Engine anchor anchorObjectAddress not found in the game executable; it stays 0";

struct Session {
    DWORD exitCode = 0;
    std::string log;
};

// The game folder: the image, the host and the runtime, and the mods in mods\.
Session play(const std::string &gameImage, const std::vector<gameSession::ModFile> &mods) {
    const fs::path folder =
        fs::temp_directory_path() / ("oakhollow-anchors-" + std::to_string(GetCurrentProcessId()) + "-" +
                                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    gameSession::layOut(folder, gameImage, mods);
    const Session session{gameSession::play(folder, gameImage).exitCode,
                          gameSession::readBytes(folder / "sandbox-host.log")};
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return session;
}

Session play(const std::string &gameImage, const std::string &mod) { return play(gameImage, {{mod, mod}}); }

size_t countOf(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct ProbedValue {
    bool logged = false;
    uint64_t value = 0;
    uint64_t gameValue = 0;
};

ProbedValue probed(const std::string &log, const std::string &anchor) {
    std::smatch found;
    ProbedValue result;
    if (std::regex_search(log, found, std::regex(anchor + " = 0x([0-9a-f]+), game 0x([0-9a-f]+)"))) {
        result.logged = true;
        result.value = std::stoull(found[1].str(), nullptr, 16);
        result.gameValue = std::stoull(found[2].str(), nullptr, 16);
    }
    return result;
}

// The probe resolved each anchor to the game's own value, from the one match of its signature.
void expectEveryAnchorAsTheGameHasIt(const std::string &log) {
    for (const char *anchor : {"anchorLoadedPointer", "anchorObjectAddress", "anchorPointerSlot"}) {
        SCOPED_TRACE(anchor);
        const ProbedValue probe = probed(log, anchor);
        ASSERT_TRUE(probe.logged) << log;
        EXPECT_NE(probe.gameValue, 0u);
        EXPECT_EQ(probe.value, probe.gameValue);
        EXPECT_EQ(countOf(log, std::string(anchor) + " signature occurs 1 time(s)"), 1u) << log;
    }
}

TEST(AnchorSession, ResolvesTheGamesPointerAndAddressesFromItsImage) {
    const Session session = play("game.exe", "anchor_probe.dll");
    ASSERT_EQ(session.exitCode, 0u) << session.log;
    expectEveryAnchorAsTheGameHasIt(session.log);
    EXPECT_EQ(countOf(session.log, "not found"), 0u) << session.log;
}

// After an update that dropped signature 2, in a plain image and in protected ones whose unreadable
// pages a scan must step around: the probe logs what each page's protection was at setup.
TEST(AnchorSession, LeavesOnlyTheMissingAnchorAtZero) {
    const struct {
        const char *gameImage;
        std::vector<std::string> protections;
    } cases[] = {
        {"game_without_object_anchor.exe", {}},
        {"game_with_sealed_sections.exe",
         {"engineLockedCode page protection 0x10", "engineSealedData page protection 0x1"}},
        {"game_with_guarded_code.exe", {"engineGuardedCode page protection 0x120"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gameImage);
        const Session session = play(c.gameImage, "anchor_probe.dll");
        ASSERT_EQ(session.exitCode, 0u) << session.log;
        for (const std::string &protection : c.protections) {
            EXPECT_EQ(countOf(session.log, protection), 1u) << session.log;
        }
        const ProbedValue object = probed(session.log, "anchorObjectAddress");
        ASSERT_TRUE(object.logged) << session.log;
        EXPECT_EQ(object.value, 0u);
        EXPECT_EQ(countOf(session.log, "anchorObjectAddress signature occurs 0 time(s)"), 1u) << session.log;
        for (const char *anchor : {"anchorLoadedPointer", "anchorPointerSlot"}) {
            SCOPED_TRACE(anchor);
            const ProbedValue probe = probed(session.log, anchor);
            ASSERT_TRUE(probe.logged) << session.log;
            EXPECT_NE(probe.gameValue, 0u);
            EXPECT_EQ(probe.value, probe.gameValue);
        }
        EXPECT_EQ(countOf(session.log, missingObjectLine), 1u) << session.log;
    }
}

// The mod itself, as players run it: the session completes either way, and only the images without
// signature 2 get the line.
TEST(AnchorSession, TheModCompletesItsSessionWithOrWithoutSignatureTwo) {
    const struct {
        const char *gameImage;
        size_t missingLines;
    } cases[] = {
        {"game.exe", 0},
        {"game_without_object_anchor.exe", 1},
        {"game_with_sealed_sections.exe", 1},
        {"game_with_guarded_code.exe", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gameImage);
        const Session session = play(c.gameImage, "Oakhollow.dll");
        EXPECT_EQ(session.exitCode, 0u) << session.log;
        EXPECT_EQ(countOf(session.log, missingObjectLine), c.missingLines) << session.log;
        EXPECT_EQ(countOf(session.log, "not found"), c.missingLines) << session.log;
        EXPECT_EQ(countOf(session.log, "Finished Oakhollow setup!"), 1u) << session.log;
        EXPECT_EQ(countOf(session.log, "sandbox host stopped; 1 mod(s) unloaded"), 1u) << session.log;
    }
}

// Protected games rewrite their own headers once the loader has mapped them; a mod loaded ahead of
// the one under test does it here. Whatever the headers then say, the code's pages still say where
// the code is, and all three anchors are found, by the probe and by the mod as players run it.
TEST(AnchorSession, FindsEveryAnchorWhateverTheGameDoesToItsHeaders) {
    for (const char *rewrite : {"zeroHeaders", "unmarkCode", "forgeSectionCount", "forgeSectionSizes",
                                "moveCodeIntoData", "forgeHeaderOffset"}) {
        SCOPED_TRACE(rewrite);
        const gameSession::ModFile antiTamper{std::string("testmods/anti_tamper_") + rewrite + ".dll",
                                              "AntiTamper.dll"};
        const std::string appliedLine = std::string("applied ") + rewrite + " to the game's headers";

        const Session probe = play("game.exe", {antiTamper, {"anchor_probe.dll", "anchor_probe.dll"}});
        ASSERT_EQ(probe.exitCode, 0u) << probe.log;
        ASSERT_EQ(countOf(probe.log, appliedLine), 1u) << probe.log;
        ASSERT_LT(probe.log.find(appliedLine), probe.log.find("code searched")) << probe.log;
        expectEveryAnchorAsTheGameHasIt(probe.log);

        const Session mod = play("game.exe", {antiTamper, {"Oakhollow.dll", "Oakhollow.dll"}});
        EXPECT_EQ(mod.exitCode, 0u) << mod.log;
        EXPECT_EQ(countOf(mod.log, "Engine anchor"), 0u) << mod.log;
        EXPECT_EQ(countOf(mod.log, "Finished Oakhollow setup!"), 1u) << mod.log;
        EXPECT_EQ(countOf(mod.log, "sandbox host stopped; 2 mod(s) unloaded"), 1u) << mod.log;
    }
}

} // namespace
