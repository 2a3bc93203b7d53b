// Inline hooks on the functions of hook_targets.h, in this process: every original gives what the
// function gives unhooked, the entries are the image's own again after removal, refusals leave
// them alone, and other threads running the functions while they are hooked and unhooked go on
// unharmed.
#include "sandbox/loader/inline_hook.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "hook_targets.h"
#include "sandbox/loader/code_memory.h"

namespace {

using IntFunction = int (*)(int);

// Where the hook under test sets its trampoline, and how often its detour ran.
void *original = nullptr;
// Atomic because the detour also runs on a second thread, in the test that hooks branchesEarly
// while it is being called.
std::atomic<int> detourCalls{0};

// Passes its argument and result through unchanged, so a caller sees a difference only if the
// relocated code behaves differently from the function. The original pointer must be set before a
// call can arrive here.
int countingDetour(int value) {
    ++detourCalls;
    return reinterpret_cast<IntFunction>(original)(value);
}

// Copies the bytes, so that a later patch of the entry doesn't change the copy. 24 bytes cover the
// 5-byte jump and the instructions moved for it; for the shortest functions they run on into the
// padding and what follows it.
std::vector<uint8_t> entryOf(const void *function) {
    const auto *bytes = static_cast<const uint8_t *>(function);
    return {bytes, bytes + 24};
}

void *address(IntFunction function) { return reinterpret_cast<void *>(function); }

// Negative, zero and positive values take both ways through the branching targets: branchesEarly
// gives 5 for -5 and 1 for 0, and countsFirst gives 0 for 0 but 5 for 3.
const int arguments[] = {-5, 0, 3, 1000};

TEST(InlineHook, RunsTheDetourAndAnOriginalThatGivesWhatTheFunctionGivesUnhooked) {
    const struct {
        const char *what;
        IntFunction function;
    } cases[] = {
        {"a RIP-relative load", loadsRipRelative},
        {"a RIP-relative compare with an immediate", comparesRipRelative},
        {"a call rel32 first", callsFirst},
        {"a jmp rel32 and nothing else", jumpsAway},
        {"a short jcc past the moved bytes", branchesEarly},
        {"a short jcc to another moved instruction", branchesWithinFirstBytes},
        {"a jecxz", countsFirst},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The entry bytes and the results must be taken before the hook is created, as they are
        // what the hooked and unhooked function is measured against.
        const std::vector<uint8_t> imageBytes = entryOf(address(c.function));
        std::vector<int> unhooked;
        for (int argument : arguments) {
            unhooked.push_back(c.function(argument));
        }

        std::string error;
        std::unique_ptr<InlineHook> hook =
            InlineHook::create(address(c.function), address(countingDetour), &original, error);
        ASSERT_NE(hook, nullptr) << error;
        EXPECT_EQ(original, hook->original());
        EXPECT_NE(entryOf(address(c.function)), imageBytes);
        // Counting starts afresh for each case, so that the four calls below must give exactly
        // four detour runs.
        detourCalls = 0;
        for (size_t i = 0; i < std::size(arguments); ++i) {
            EXPECT_EQ(c.function(arguments[i]), unhooked[i]) << arguments[i];
        }
        EXPECT_EQ(detourCalls, static_cast<int>(std::size(arguments)));

        // Destroying the hook takes it off: the entry bytes must be back, and the count must stay
        // at four through the next calls, which shows that they no longer pass through the detour.
        hook.reset();
        EXPECT_EQ(entryOf(address(c.function)), imageBytes);
        for (size_t i = 0; i < std::size(arguments); ++i) {
            EXPECT_EQ(c.function(arguments[i]), unhooked[i]) << arguments[i];
        }
        EXPECT_EQ(detourCalls, static_cast<int>(std::size(arguments)));
    }
}

TEST(InlineHook, RefusesWhatItCannotMoveSafelyAndLeavesTheFunctionAsItIs) {
    const struct {
        const char *what;
        void *function;
        const char *error;
    } cases[] = {
        {"a function shorter than the jump", address(tooShort),
         "it ends after 4 bytes, at its ret at +0x3, too short for the 5-byte jump"},
        {"a loop back into the first bytes", reinterpret_cast<void *>(loopsBackIntoItsFirstBytes),
         "the jnz at +0x6 branches back to +0x2, into the 6 bytes the hook would move"},
        {"a jump back to the entry", address(jumpsBackToItsEntry),
         "the jmp at +0x6 branches back to +0x0, into the 6 bytes the hook would move"},
        {"an instruction that can't be decoded", reinterpret_cast<void *>(startsUndecodable),
         "its instruction at +0x0 can't be decoded (06 C3 CC CC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> imageBytes = entryOf(c.function);
        // Cleared first, so that the last check of the case shows that a refused hook left the
        // pointer alone.
        original = nullptr;
        std::string error;
        EXPECT_EQ(InlineHook::create(c.function, address(countingDetour), &original, error), nullptr);
        // Compares only the start of the message, because the text for undecodable bytes goes on
        // with more of the bytes found there.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(entryOf(c.function), imageBytes);
        EXPECT_EQ(original, nullptr);
    }
    // The refused functions still run as written: 3 added 4 times gives 12. startsUndecodable is
    // left out, as its first byte is no instruction.
    EXPECT_EQ(tooShort(1), 2);
    EXPECT_EQ(loopsBackIntoItsFirstBytes(3, 4), 12);
    EXPECT_EQ(jumpsBackToItsEntry(5), 0);
}

// A thread that calls spinsUntilSet(&flag) and keeps what it returned.
struct Spinner {
    // Volatile, so that the waiting loop and the spinning thread read memory again at each turn.
    volatile int flag = 0;
    volatile int started = 0;
    int result = 0;
};

DWORD WINAPI spin(void *parameter) {
    auto *spinner = static_cast<Spinner *>(parameter);
    spinner->started = 1;
    spinner->result = spinsUntilSet(&spinner->flag);
    return 0;
}

void *spinOriginal = nullptr;

int spinDetour(volatile int *flag) { return reinterpret_cast<int (*)(volatile int *)>(spinOriginal)(flag); }

// The thread spins in the function's first bytes: stopped at +2 or +4 it must go on at its
// instruction's copy, and it is still spinning there when the hook is removed, so the trampoline
// must stay.
TEST(InlineHook, MovesAThreadStoppedAmongTheMovedInstructionsAndKeepsTheTrampolineForIt) {
    const std::vector<uint8_t> imageBytes = entryOf(reinterpret_cast<void *>(spinsUntilSet));
    // Which instruction the thread is stopped at is a matter of chance, so the test repeats to
    // meet different ones.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        Spinner spinner;
        HANDLE thread = CreateThread(nullptr, 0, spin, &spinner, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        while (!spinner.started) {
            Sleep(0);
        }
        // The thread sets started just before it calls spinsUntilSet; the pause gives it time to
        // get into the loop.
        Sleep(1);

        std::string error;
        std::unique_ptr<InlineHook> hook = InlineHook::create(
            reinterpret_cast<void *>(spinsUntilSet), reinterpret_cast<void *>(spinDetour), &spinOriginal, error);
        ASSERT_NE(hook, nullptr) << error;
        // The flag is still 0 here, so the thread can't have left the loop. Setting it only after
        // the removal makes the thread finish through code that must outlive the hook, and 41 must
        // come back as 42.
        hook.reset();
        spinner.flag = 41;

        EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CloseHandle(thread);
        EXPECT_EQ(spinner.result, 42);
    }
    EXPECT_EQ(entryOf(reinterpret_cast<void *>(spinsUntilSet)), imageBytes);
}

struct Caller {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};
};

// Calls branchesEarly until told to stop and checks each result against its own sum. The values
// run from -100 to 99, so both sides of the early branch are taken: -5 must give 5, and 5 must
// give 6.
DWORD WINAPI callAllTheWhile(void *parameter) {
    auto *caller = static_cast<Caller *>(parameter);
    for (int i = 0; !caller->stop; ++i) {
        const int value = i % 200 - 100;
        if (branchesEarly(value) != (value < 0 ? -value : value + 1)) {
            ++caller->wrong;
        }
        ++caller->calls;
    }
    return 0;
}

// Each round installs a hook and removes it again when the pointer goes out of scope, so the other
// thread meets the entry being patched 200 times.
TEST(InlineHook, LeavesAnotherThreadCallingTheFunctionUnharmedWhileItIsHookedAndUnhooked) {
    Caller caller;
    HANDLE thread = CreateThread(nullptr, 0, callAllTheWhile, &caller, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    for (int round = 0; round < 100; ++round) {
        std::string error;
        std::unique_ptr<InlineHook> hook =
            InlineHook::create(address(branchesEarly), address(countingDetour), &original, error);
        ASSERT_NE(hook, nullptr) << error;
        Sleep(0);
    }
    caller.stop = true;
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // Without a call made, the zero count of wrong results would prove nothing.
    EXPECT_GT(caller.calls, 0);
    EXPECT_EQ(caller.wrong, 0);
}

// The range limits where the trampoline may start, both ends included. The last case offers only
// addresses that the image itself occupies, so nothing free can be found and null is expected.
TEST(TrampolineMemory, ComesFromFreeMemoryWithinTheRangeAskedForOrNone) {
    const auto image = reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
    const uint64_t gigabyte = 1ull << 30;
    const struct {
        const char *what;
        AddressRange starts;
        bool found;
    } cases[] = {
        {"above the image", {image + gigabyte, image + gigabyte + gigabyte / 4}, true},
        {"below the image", {image - gigabyte - gigabyte / 4, image - gigabyte}, true},
        {"around the image", {image - gigabyte, image + gigabyte}, true},
        {"inside the image's headers", {image, image + 0x800}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t *trampoline = allocateTrampoline(c.starts, image, 64);
        EXPECT_EQ(trampoline != nullptr, c.found);
        if (trampoline == nullptr) {
            continue;
        }
        const auto start = reinterpret_cast<uint64_t>(trampoline);
        EXPECT_GE(start, c.starts.lowest);
        EXPECT_LE(start, c.starts.highest);
        MEMORY_BASIC_INFORMATION region;
        ASSERT_NE(VirtualQuery(trampoline, &region, sizeof region), 0u);
        EXPECT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
        // The memory is executable but not writable, so the byte below has to go in through
        // writeCode.
        EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
        const uint8_t ret = 0xC3;
        ASSERT_TRUE(writeCode(trampoline, &ret, 1));
        // The single ret returns at once, which shows that the byte arrived and that the memory
        // can run.
        reinterpret_cast<void (*)()>(trampoline)();
    }
}

} // namespace
