// The mod object and its setup, post-setup and handlers, driven through the recording host.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mod/oakhollow.h"
#include "recording_host.h"

namespace {

namespace Objects = SML::Objects;
using SML::Mod::Functions::ModReturns;

// Each test runs between one install and one uninstall of the recording host and reads back what
// the mod did through recording::events() and recording::received(). A mod held in a local
// variable is destroyed when the test body ends, before TearDown, so its destructor still talks to
// an installed host.
class ModObject : public ::testing::Test {
protected:
    void SetUp() override { recording::install(); }
    void TearDown() override { recording::uninstall(); }

    // ModCreate hands out a raw owning pointer. Wrapping it at once lets mod.reset() or the end of
    // the scope delete the mod through its base class.
    static std::unique_ptr<SML::Mod::Mod> create() { return std::unique_ptr<SML::Mod::Mod>(ModCreate()); }
};

// Only the host calls of the mod, without the stream writes and colours of its log entries.
std::vector<std::string> hostCalls() {
    std::vector<std::string> calls;
    for (const std::string &event : recording::events()) {
        // rfind with position 0 tests for a prefix. The "writeHeader" events pass this filter, so
        // a log entry still shows up in the result as one "writeHeader Oakhollow 3", in its place
        // between the other calls.
        if (event.rfind("cout ", 0) != 0 && event.rfind("logFile ", 0) != 0 && event.rfind("setConsoleColor", 0) != 0 &&
            event.rfind("log ", 0) != 0) {
            calls.push_back(event);
        }
    }
    return calls;
}

// The messages the mod wrote, in order.
std::vector<std::string> loggedMessages() {
    std::vector<std::string> messages;
    const auto &events = recording::events();
    // The bound is written as i + 2 < size() because size() - 2 would wrap round to a huge number
    // when fewer than two events were recorded.
    for (size_t i = 0; i + 2 < events.size(); ++i) {
        // The text of an entry stands two events after its header. With the header at index 4,
        // event 6 might be "cout write Got Player"; cutting the 11 characters of "cout write "
        // leaves "Got Player".
        if (events[i] == "writeHeader Oakhollow 3") {
            messages.push_back(events[i + 2].substr(std::string("cout write ").size()));
        }
    }
    return messages;
}

TEST_F(ModObject, HandsTheDescriptionRecordToItsBase) {
    auto mod = create();

    const SML::Mod::Mod::Info *info = recording::received().baseInfo;
    ASSERT_NE(info, nullptr);
    // Comparing addresses shows that the base received modInfo itself and not an equal copy.
    EXPECT_EQ(info, &modInfo);
    EXPECT_EQ(info->loaderVersion, "1.0.0-pr7");
    EXPECT_EQ(info->name, "Oakhollow");
    EXPECT_EQ(info->version, OAKHOLLOW_VERSION);
    EXPECT_EQ(info->description, "Oakhollow Solutions");
    EXPECT_EQ(info->authors, "Quorrin7");
    EXPECT_TRUE(info->dependencies.empty());
    EXPECT_EQ(mod->info().name, "Oakhollow");
}

TEST_F(ModObject, TwoCreationsGiveTwoObjectsFromTheSameRecord) {
    auto first = create();
    // The pointer is saved before the second creation, so the later read of baseInfo has something
    // to be compared with.
    const SML::Mod::Mod::Info *firstInfo = recording::received().baseInfo;
    auto second = create();

    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(firstInfo, recording::received().baseInfo);
    EXPECT_NE(dynamic_cast<Oakhollow *>(second.get()), nullptr);
}

TEST_F(ModObject, DeletionWritesTheCleanupLineOnceBeforeTheBaseIsDestroyed) {
    auto mod = create();
    // Dropping what the creation recorded leaves just the events of the deletion to compare.
    recording::events().clear();

    mod.reset();

    EXPECT_EQ(loggedMessages(), std::vector<std::string>{"Oakhollow finished cleanup!"});
    const auto &events = recording::events();
    ASSERT_FALSE(events.empty());
    // A derived destructor's body runs before its base's destructor, so the cleanup line has to
    // come earlier and nothing may follow this event. The count below also rules out a second
    // destruction.
    EXPECT_EQ(events.back(), "base destructor");
    EXPECT_EQ(std::count(events.begin(), events.end(), "base destructor"), 1);
}

TEST_F(ModObject, SetupSubscribesAndRegistersBeforeItsClosingLine) {
    auto mod = create();
    recording::events().clear();

    mod->setup();

    const std::vector<std::string> expected = {"subscribe BeginPlay", "subscribe InputKey", "subscribe Tick",
                                               "registerEvent Oakhollow_PostSetupComplete", "writeHeader Oakhollow 3"};
    std::vector<std::string> calls = hostCalls();
    // Calls made before the first subscription are ignored, but from there on the list must match
    // to its end, so an additional call fails the test. If the subscription is missing, find
    // returns end() and the empty range simply compares unequal.
    std::vector<std::string> fromSubscriptions(std::find(calls.begin(), calls.end(), "subscribe BeginPlay"),
                                               calls.end());
    EXPECT_EQ(fromSubscriptions, expected);
    // back() needs a non-empty vector, hence the assertion first.
    ASSERT_FALSE(loggedMessages().empty());
    EXPECT_EQ(loggedMessages().back(), "Finished Oakhollow setup!");
}

TEST_F(ModObject, PostSetupAsksForRandomModAndBroadcastsInEveryCase) {
    // The function offered to the mod must be a plain function pointer, so its lambda can capture
    // nothing; it reaches the counter because the counter is static. A static keeps its value
    // between repeated runs, so it is set back to zero here.
    static int calledFunction = 0;
    calledFunction = 0;
    // Logs nothing itself; it records its call among the host's events.
    static auto offeredFunction = +[] {
        ++calledFunction;
        recording::events().push_back("NonexistantFunction called");
    };
    // The header right after the first broadcast comes from the mod's own handler, which runs
    // inside that broadcast. When RandomMod is loaded there is one more header, for "Random mod is
    // loaded!", before the function is looked up; the lookup happens even if it finds nothing.
    const struct {
        const char *name;
        bool randomModLoaded;
        bool offersFunction;
        std::vector<std::string> calls;
    } cases[] = {
        {"not loaded",
         false,
         false,
         {"isModLoaded RandomMod", "broadcastEvent Oakhollow_PostSetupComplete", "writeHeader Oakhollow 3",
          "broadcastEvent RandomMod_SomeEvent"}},
        {"loaded without the function",
         true,
         false,
         {"isModLoaded RandomMod", "writeHeader Oakhollow 3", "getAPIFunction NonexistantFunction",
          "broadcastEvent Oakhollow_PostSetupComplete", "writeHeader Oakhollow 3",
          "broadcastEvent RandomMod_SomeEvent"}},
        {"loaded and offering it",
         true,
         true,
         {"isModLoaded RandomMod", "writeHeader Oakhollow 3", "getAPIFunction NonexistantFunction",
          "NonexistantFunction called", "broadcastEvent Oakhollow_PostSetupComplete", "writeHeader Oakhollow 3",
          "broadcastEvent RandomMod_SomeEvent"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The host is installed anew for each case before the mod is created. The mod belongs to
        // the loop body, so it is gone before the next install.
        recording::install();
        auto mod = create();
        // Setup has to come first: it registers the handler that answers the broadcast made by
        // postSetup. Its own events are cleared below.
        mod->setup();
        if (c.randomModLoaded) {
            recording::received().loadedMods.push_back("RandomMod");
        }
        if (c.offersFunction) {
            recording::received().apiFunctions["NonexistantFunction"] = reinterpret_cast<void *>(offeredFunction);
        }
        recording::events().clear();
        calledFunction = 0;

        mod->postSetup();

        EXPECT_EQ(hostCalls(), c.calls);
        EXPECT_EQ(calledFunction, c.offersFunction ? 1 : 0);
        std::vector<std::string> expectedLines;
        if (c.randomModLoaded) {
            expectedLines.push_back("Random mod is loaded!");
        }
        expectedLines.push_back("Oakhollow's post setup has been completed!");
        EXPECT_EQ(loggedMessages(), expectedLines);
    }
}

TEST_F(ModObject, EveryBroadcastOfItsEventWritesTheLine) {
    auto mod = create();
    mod->setup();
    recording::events().clear();

    // As another mod would: the host runs every handler registered for the name.
    SML::Mod::Functions::broadcastEvent("Oakhollow_PostSetupComplete");
    SML::Mod::Functions::broadcastEvent("Oakhollow_PostSetupComplete");

    // Two broadcasts give two equal lines, which shows that the handler stays registered after its
    // first run.
    EXPECT_EQ(loggedMessages(), std::vector<std::string>(2, "Oakhollow's post setup has been completed!"));
}

TEST_F(ModObject, BeginPlayWritesTwoLinesAndRecordsTheLatestController) {
    auto mod = create();
    mod->setup();
    // front() on an empty vector is undefined, so the test stops here if the subscription didn't
    // arrive.
    ASSERT_EQ(recording::received().beginPlayHandlers.size(), 1u);
    auto &beginPlay = recording::received().beginPlayHandlers.front();
    Objects::AFGPlayerController first;
    Objects::AFGPlayerController second;
    ModReturns returns;

    // Two different controllers are needed: after the second run currentPlayer must point to the
    // second one, which a handler that kept its first value would fail.
    for (Objects::AFGPlayerController *controller : {&first, &second}) {
        recording::events().clear();
        beginPlay(&returns, controller);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(loggedMessages(), (std::vector<std::string>{"Oakhollow adding recipes...", "Got Player"}));
        EXPECT_EQ(currentPlayer, controller);
    }
    EXPECT_TRUE(returns.useOriginalFunction);
}

TEST_F(ModObject, InputKeyAnswersFalseAndTickDoesNothing) {
    auto mod = create();
    mod->setup();
    ASSERT_EQ(recording::received().inputKeyHandlers.size(), 1u);
    ASSERT_EQ(recording::received().tickHandlers.size(), 1u);
    auto &inputKey = recording::received().inputKeyHandlers.front();
    Objects::PlayerInput input;
    Objects::UWorld world;
    // Besides ordinary presses the table has an empty key name, a negative amount and a very large
    // one; the answer must not depend on them.
    const struct {
        const char *key;
        Objects::InputEvent event;
        float amount;
        bool gamepad;
    } cases[] = {{"W", Objects::IE_Pressed, 1.0f, false},
                 {"SpaceBar", Objects::IE_Released, 0.0f, true},
                 {"", Objects::IE_Axis, -1.0f, false},
                 {"Gamepad_FaceButton_Bottom", Objects::IE_DoubleClick, 1e30f, true}};
    // Cleared once and checked once at the end, so a single event from any of the four key calls
    // or from the tick fails the test.
    recording::events().clear();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // A fresh record per call, so that a flag cleared in one case can't show up in another.
        ModReturns returns;
        EXPECT_FALSE(inputKey(&returns, &input, Objects::FKey{c.key}, c.event, c.amount, c.gamepad));
        EXPECT_TRUE(returns.useOriginalFunction);
    }
    ModReturns returns;
    recording::received().tickHandlers.front()(&returns, &world, Objects::LEVELTICK_All, 0.016f);
    EXPECT_TRUE(returns.useOriginalFunction);
    EXPECT_TRUE(recording::events().empty());
}

} // namespace
