// indexBuild, matchFunctions and placeSite on two builds of one program made here (crafted_builds.h):
// each update names the matcher that must decide where the site went, or the cause of the decline.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "crafted_builds.h"
#include "function_matcher.h"

namespace {

using namespace crafted;

// Functions are numbered 0 to 59, so the first one appended to an unchanged program gets the index
// functionCount.
constexpr int functionCount = 60;
constexpr uint32_t oldData = 0x20000;
// Every build's data lies elsewhere: every RIP-relative displacement changes.
constexpr uint32_t newData = 0x24000;

BuildIndex indexOf(const Build &build) { return indexBuild(build.image(), build.unwindTable(), BaseRelocations{}); }

// The older build's instruction at oldRva placed in a newer build of the updated functions, by the
// two indexes and their matching.
struct Update {
    // Held by pointer because Build can be neither copied nor moved, and the caller still needs it
    // to work out the expected RVA.
    std::unique_ptr<Build> newer;
    SitePlacement placement;
};

// Matching is redone for each update, while the older index is passed in so that a test builds it
// once for all its cases.
Update placedAfter(const BuildIndex &olderIndex, const std::vector<Function> &updated, uint32_t oldRva) {
    Update update{std::make_unique<Build>(updated, newData, true), {}};
    const BuildIndex newerIndex = indexOf(*update.newer);
    update.placement = placeSite(olderIndex, newerIndex, matchFunctions(olderIndex, newerIndex), oldRva);
    return update;
}

TEST(BuildIndex, TakesTheUnwindTablesFunctionsAndSweepsTheLeavesBetweenThem) {
    std::vector<Function> functions = randomProgram(1, 8);
    // A leaf that ends in a jump to another function: a tail call, counted as a call.
    functions[5] = {{{0x48, 0x8B, 0xC1}}, {{0xE9, 0, 0, 0, 0}, 2}};
    // Functions 4 and 5 are left out of both the unwind table and the function starts, so two
    // neighbouring leaves have to be found and told apart by the sweep. Build fills in the jump as
    // it does a call, since E8 and E9 both carry a 32-bit displacement right after a one-byte
    // opcode.
    const Build build(functions, oldData, true, {4, 5});
    const BuildIndex index = indexOf(build);
    ASSERT_EQ(index.functions.size(), functions.size());
    for (size_t f = 0; f < functions.size(); ++f) {
        SCOPED_TRACE(f);
        const IndexedFunction &function = index.functions[f];
        EXPECT_EQ(function.start, build.entryRva(f));
        EXPECT_EQ(function.instructionCount, functions[f].size());
        EXPECT_EQ(function.fromUnwindTable, f != 4 && f != 5);
        EXPECT_EQ(functionAt(index, build.instructionRva(f, 1)), f);
        EXPECT_EQ(instructionAt(index, f, build.instructionRva(f, 1)), 1u);
        // Each first instruction is at least three bytes long, so one byte past its start is
        // always inside it. noFunction serves as the "none" result for instructions as well.
        EXPECT_EQ(instructionAt(index, f, build.instructionRva(f, 0) + 1), noFunction) << "inside its first";
    }
    const IndexedFunction &leaf = index.functions[5];
    ASSERT_EQ(leaf.calleeCount, 1u);
    // Callees of all functions share one flat list, of which a function owns calleeCount entries
    // from firstCallee on.
    EXPECT_EQ(index.callees[leaf.firstCallee], 2u);
    // The padding between functions belongs to none.
    EXPECT_EQ(functionAt(index, index.functions[5].end), noFunction);
    EXPECT_EQ(functionAt(index, 0), noFunction);
}

TEST(BuildIndex, HashesCodeWithItsMovingBytesMaskedAndShapesWithoutRegisters) {
    // The four instructions take 3 + 7 + 5 + 1 = 16 bytes, so copies laid out in a row need no
    // padding.
    const Function function = {{{0x48, 0x8B, 0xC1}}, load(0x10), call(0), {{0xC3}}};
    Function otherRegisters = function;
    otherRegisters[0] = {{0x48, 0x8B, 0xD1}}; // mov rdx, rcx for mov rax, rcx
    const Build older({function, function}, oldData, true);
    // The function compared goes from 0x50 to 0x70 while its callee stays at 0x40, so the call's
    // displacement changes from -0x1F to -0x3F. The load's changes as well, as both the code and
    // the data move.
    const Build moved({otherRegisters, {{{0x90}}}, function, function}, newData, true);
    const BuildIndex a = indexOf(older);
    const BuildIndex b = indexOf(moved);
    EXPECT_EQ(a.functions[1].codeHash, b.functions[3].codeHash) << "calls and loads moved, the code did not";
    EXPECT_NE(a.functions[1].codeHash, b.functions[0].codeHash);
    EXPECT_EQ(a.functions[1].shapeHash, b.functions[0].shapeHash) << "only a register differs";
}

TEST(BuildIndex, IndexedInPartsSideBySideIsTheIndexOfOnePart) {
    // Leaves the sweep must find between the table's functions, and relocated fields to mask.
    const Build build(randomProgram(3, functionCount), oldData, true, {0, 7, 8, 30, functionCount - 1});
    BaseRelocations relocations;
    for (int f = 1; f < functionCount; f += 5) {
        relocations.fields.push_back({build.instructionRva(f, 1) + 1, 4});
    }
    const BuildIndex whole = indexBuildInParts(build.image(), build.unwindTable(), relocations, 1);
    ASSERT_EQ(whole.functions.size(), static_cast<size_t>(functionCount));
    const auto fieldsOf = [](const IndexedFunction &f) {
        return std::vector<uint64_t>{
            f.start,      f.end,       f.fromUnwindTable, f.isFragment,  f.firstInstruction, f.instructionCount,
            f.codeHash,   f.shapeHash, f.textHash,        f.firstCallee, f.calleeCount,      f.firstCaller,
            f.callerCount};
    };
    for (size_t parts : {2, 3, 7, 200}) {
        SCOPED_TRACE(parts);
        const BuildIndex split = indexBuildInParts(build.image(), build.unwindTable(), relocations, parts);
        ASSERT_EQ(split.functions.size(), whole.functions.size());
        for (size_t f = 0; f < whole.functions.size(); ++f) {
            EXPECT_EQ(fieldsOf(split.functions[f]), fieldsOf(whole.functions[f])) << "function " << f;
        }
        ASSERT_EQ(split.instructions.size(), whole.instructions.size());
        for (size_t i = 0; i < whole.instructions.size(); ++i) {
            const IndexedInstruction &a = split.instructions[i], &b = whole.instructions[i];
            EXPECT_TRUE(a.rva == b.rva && a.shape == b.shape && a.callee == b.callee) << "instruction " << i;
        }
        EXPECT_EQ(split.callees, whole.callees);
        EXPECT_EQ(split.callers, whole.callers);
    }
}

struct PlacementCase {
    const char *what;
    // The site: a function, and its instruction (0 for the entry).
    int function;
    size_t instruction;
    // A plain function pointer, so the lambdas cannot capture anything; they use literal indices
    // and the constant functionCount.
    void (*update)(std::vector<Function> &functions);
    // Where the site is in the newer build, and the matcher that must decide it.
    int newFunction;
    // For an entry site this is 0 even when instructions were put in front, as the entry is where
    // callers arrive, not the instruction that used to be first.
    size_t newInstruction;
    Matcher matcher;
};

TEST(FunctionMatcher, PlacesTheSiteInTheFunctionMatchedToItsOwn) {
    const std::vector<PlacementCase> cases = {
        {"all code moved: a function inserted at the start, every call and load changed", 30, 5,
         [](std::vector<Function> &f) {
             // Each call still leads to the function it called, one place on now.
             for (Function &function : f) {
                 for (Instruction &instruction : function) {
                     // Only calls are shifted. Without the test, the -1 of other instructions
                     // would become 0, and Build would take them for calls to function 0 and write
                     // a displacement over their bytes.
                     instruction.callee += instruction.callee >= 0 ? 1 : 0;
                 }
             }
             // Made for index 0, the new function contains no calls, so it has no callee indices
             // to adjust.
             f.insert(f.begin(), functionOfSeed(7, 0));
         },
         31, 5, Matcher::identicalCode},
        {"the prologue grew by a push: the new entry, not the old first instruction", 30, 0,
         [](std::vector<Function> &f) { f[30].insert(f[30].begin(), pushRbp); }, 30, 0, Matcher::likenessAmongCalls},
        {"an instruction inserted just before a site inside a function", 30, 8,
         [](std::vector<Function> &f) {
             // The new instruction takes index 8 and pushes the site to 9.
             f[30].insert(f[30].begin() + 8, {{0x33, 0xC0}});
         },
         30, 9, Matcher::likenessAmongCalls},
        {"a register changed throughout", 30, 3,
         [](std::vector<Function> &f) {
             for (Instruction &instruction : f[30]) {
                 // The case relies on function 30 having at least one such instruction; otherwise
                 // its code would stay identical and another matcher would decide.
                 if (instruction.bytes == std::vector<uint8_t>{0x48, 0x8B, 0xCB}) {
                     instruction.bytes = {0x48, 0x8B, 0xD3}; // mov rdx, rbx for mov rcx, rbx
                 }
             }
         },
         30, 3, Matcher::identicalShapes},
        {"recompiled with other registers and stack slots", 30, 6,
         [](std::vector<Function> &f) { f[30] = recompiled(f[30]); }, 30, 6, Matcher::identicalShapes},
        {"a function nothing calls grew, between neighbours that did not change", 59, 6,
         [](std::vector<Function> &f) {
             // This function has neither callers nor callees, so calls can say nothing about it
             // and its place in the order has to decide. The insertion at 2 moves the site from 6
             // to 7.
             f[59].insert(f[59].begin() + 2, {{0x33, 0xC0}});
         },
         59, 7, Matcher::orderBetweenMatches},
        {"the site's function moved to the end, its callers with it, another rewritten in its place", 30, 0,
         [](std::vector<Function> &f) {
             // The copy lands at index functionCount. It must be taken before function 30 is
             // overwritten below.
             f.push_back(f[30]);
             redirectCalls(f, 30, 1, functionCount);
             f[30] = functionOfSeed(99, 30);
         },
         functionCount, 0, Matcher::identicalCode},
        {"two copies of the site's function, one called where the old one was", 30, 0,
         [](std::vector<Function> &f) {
             // Growing the function first means that neither copy has the old code. The copies
             // become functions 60 and 61 and are identical, so only the calls, redirected to 61,
             // can tell them apart.
             f[30].insert(f[30].begin() + 4, {{0x33, 0xC0}});
             f.push_back(f[30]);
             f.push_back(f[30]);
             redirectCalls(f, 30, 1, functionCount + 1);
             f[30] = functionOfSeed(77, 30);
         },
         functionCount + 1, 0, Matcher::likenessAmongCalls},
    };
    std::vector<Function> functions = randomProgram(1, functionCount);
    // Gives function 30 two certain callers, whatever the random program holds, for the cases that
    // need calls as evidence.
    for (int caller : {40, 50}) {
        functions[caller].insert(functions[caller].begin() + 5, call(30));
    }
    // The last function calls nothing, and nothing calls it.
    Function &last = functions[functionCount - 1];
    last.erase(std::remove_if(last.begin(), last.end(), [](const Instruction &i) { return i.callee >= 0; }),
               last.end());
    // Built after the edits above, so it includes the added callers and the stripped last
    // function. Each case then changes its own copy of the same functions.
    const Build older(functions, oldData, true);
    const BuildIndex olderIndex = indexOf(older);
    for (const PlacementCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> updated = functions;
        c.update(updated);
        const Update update = placedAfter(olderIndex, updated, older.instructionRva(c.function, c.instruction));
        const SitePlacement &placement = update.placement;
        // A failure here ends the whole test, since the checks below mean nothing without a
        // placement; those only report and let the next case run.
        ASSERT_TRUE(placement.placed) << placement.how;
        EXPECT_EQ(placement.newRva, update.newer->instructionRva(c.newFunction, c.newInstruction));
        // Compared as names, so that a failure prints which matcher decided instead of a bare
        // number.
        EXPECT_EQ(matcherName(placement.matcher), std::string(matcherName(c.matcher)));
    }
}

// Two copies of one function that nothing calls, between two functions that did not change: only
// their order tells them apart, and it does, each way.
TEST(FunctionMatcher, PairsLookAlikesBetweenTwoMatchesInTheirOrder) {
    std::vector<Function> functions = randomProgram(4, functionCount);
    const Function twin = functionOfSeed(41, 0); // calls nothing
    functions.insert(functions.end() - 1, {twin, twin});
    const size_t first = functionCount - 1;
    const Build older(functions, oldData, true);
    const BuildIndex olderIndex = indexOf(older);
    const struct {
        const char *what;
        void (*update)(std::vector<Function> &functions, size_t first);
        // Where the copies are in the newer build, and the site's instruction in them.
        size_t newFirst;
        size_t newSecond;
        size_t newInstruction;
    } cases[] = {
        {"both changed alike",
         [](std::vector<Function> &f, size_t at) {
             for (size_t copy : {at, at + 1}) {
                 f[copy].insert(f[copy].begin() + 3, {{0x33, 0xC0}});
             }
         },
         first, first + 1, 6},
        {"unchanged, and a new function put between them",
         [](std::vector<Function> &f, size_t at) {
             f.insert(f.begin() + static_cast<ptrdiff_t>(at) + 1, functionOfSeed(42, 0));
         },
         first, first + 2, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> updated = functions;
        c.update(updated, first);
        for (const auto &[copy, newCopy] : {std::pair{first, c.newFirst}, std::pair{first + 1, c.newSecond}}) {
            SCOPED_TRACE(copy);
            const Update update = placedAfter(olderIndex, updated, older.instructionRva(copy, 5));
            ASSERT_TRUE(update.placement.placed) << update.placement.how;
            EXPECT_EQ(update.placement.newRva, update.newer->instructionRva(newCopy, c.newInstruction));
            EXPECT_EQ(update.placement.matcher, Matcher::orderBetweenMatches);
        }
    }
}

struct DeclineCase {
    const char *what;
    void (*update)(std::vector<Function> &functions);
    // How the decline's cause begins.
    const char *cause;
};

TEST(FunctionMatcher, NamesTheCauseWhenTheSitesFunctionIsLeftUnmatched) {
    const std::vector<DeclineCase> cases = {
        {"the site's code twice, and nothing calls either copy",
         [](std::vector<Function> &f) {
             // The copies become functions 61 and 62, while the callers still lead to 30, which is
             // rewritten. The near copy at 60 differs in one byte, so the expected cause counts 2
             // functions with this code, not 3.
             f.push_back(f[30]);
             f.push_back(f[30]);
             f[30] = functionOfSeed(99, 30);
         },
         "function not matched: its function (RVA 0x00001040, 38 instructions) is not matched: 2 functions of "
         "the newer build have its code"},
        {"the site's function removed", [](std::vector<Function> &f) { f.erase(f.begin() + 30); },
         "function not matched: its function (RVA 0x00001040, 38 instructions) is not matched: no function of the "
         "newer build has its code or its instructions' shapes; between its nearest neighbours matched in order lie "
         "1 function unmatched in the older build and 0 in the newer, so nothing there can be it"},
        {"the site's code moved to the end, but what called it calls another function in its place",
         [](std::vector<Function> &f) {
             // The push makes 62 functions, so f.end() - 2 is the near copy at 60, and the moved
             // function ends up there once it is erased. Its code points to the new place but the
             // callers still point to 30, and the expected cause is a match that was made and then
             // turned down.
             f.push_back(f[30]);
             f[30] = functionOfSeed(99, 30);
             f.erase(f.end() - 2); // the copy the older build has
         },
         "the function matched to its own (RVA 0x"},
        {"the site's function rewritten in place", [](std::vector<Function> &f) { f[30] = functionOfSeed(99, 30); },
         "function not matched: its function (RVA 0x00001040, 38 instructions) is not matched: no function of the "
         "newer build has its code or its instructions' shapes; between its nearest neighbours matched in order lie "
         "1 function unmatched in the older build and 1 in the newer, none alike"},
    };
    // The expected causes quote function 30's RVA 0x1040 and its 38 instructions, which both
    // follow from this seed. Changing the seed, the draws in randomFunction or the layout in Build
    // changes those texts. The calls inserted below lie after function 30, so they do not move it.
    std::vector<Function> functions = randomProgram(2, functionCount);
    // Seven callers, 35, 39 and so on to 59, so there is strong evidence from calls about where
    // function 30 should be.
    for (int caller = 35; caller < 60; caller += 4) {
        functions[static_cast<size_t>(caller)].insert(functions[static_cast<size_t>(caller)].begin() + 5, call(30));
    }
    // A near copy at index 60: it reserves 0x28 bytes of stack where function 30 reserves 0x20,
    // and nothing calls it.
    functions.push_back(functions[30]);
    functions.back()[2] = {{0x48, 0x83, 0xEC, 0x28}};
    const Build older(functions, oldData, true);
    const BuildIndex olderIndex = indexOf(older);
    for (const DeclineCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> updated = functions;
        c.update(updated);
        const SitePlacement placement = placedAfter(olderIndex, updated, older.entryRva(30)).placement;
        EXPECT_FALSE(placement.placed);
        // Only the beginning is compared, as the rest of a cause may hold details that the case
        // does not pin down; the full text is printed on failure.
        EXPECT_EQ(placement.how.substr(0, std::string(c.cause).size()), c.cause) << placement.how;
    }
}

// Two declines inside a matched function: the site's instruction changed where the instructions
// around it don't put it at one place, and a call aligned with the site's that calls another function.
TEST(FunctionMatcher, NamesTheCauseWhenTheSiteIsNotFoundInTheMatchedFunction) {
    std::vector<Function> functions = randomProgram(2, functionCount);
    for (int caller = 35; caller < 60; caller += 4) {
        functions[static_cast<size_t>(caller)].insert(functions[static_cast<size_t>(caller)].begin() + 5, call(30));
    }
    const Function &site = functions[30];
    // The second case needs a call inside function 30, and where the first one lies depends on the
    // seed. The assertion below stops the test if there is none.
    const size_t firstCall = static_cast<size_t>(
        std::find_if(site.begin(), site.end(), [](const Instruction &i) { return i.callee >= 0; }) - site.begin());
    ASSERT_LT(firstCall, site.size());
    const struct {
        const char *what;
        size_t instruction;
        // The index is passed as an argument because a lambda that captured firstCall could not
        // convert to a function pointer.
        void (*update)(std::vector<Function> &functions, size_t instruction);
        const char *cause;
    } cases[] = {
        {"the site's instruction replaced by two others", 8,
         [](std::vector<Function> &f, size_t at) {
             // Replaced before the insertion, while the site is still at this index. Afterwards
             // the test is at 8 and the xor at 9, and neither is the old instruction.
             f[30][at] = {{0x48, 0x31, 0xD2}}; // xor rdx, rdx
             f[30].insert(f[30].begin() + static_cast<long>(at), {{0x48, 0x85, 0xD2}});
         },
         "the site's instruction is not found in the matched function"},
        {"the site's call leads to another function", firstCall,
         [](std::vector<Function> &f, size_t at) { f[30][at].callee = f[30][at].callee == 1 ? 2 : 1; },
         "the instruction aligned with the site in the matched function"},
    };
    const Build older(functions, oldData, true);
    const BuildIndex olderIndex = indexOf(older);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> updated = functions;
        c.update(updated, c.instruction);
        const SitePlacement placement =
            placedAfter(olderIndex, updated, older.instructionRva(30, c.instruction)).placement;
        EXPECT_FALSE(placement.placed);
        EXPECT_EQ(placement.how.substr(0, std::string(c.cause).size()), c.cause) << placement.how;
    }
}

} // namespace
