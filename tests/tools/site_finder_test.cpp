// findSite on two builds of one program made here (crafted_builds.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "crafted_builds.h"
#include "site_finder.h"

namespace {

using namespace crafted;

constexpr int functionCount = 60;
constexpr uint32_t oldData = 0x20000;
// Every build's data lies elsewhere: every RIP-relative displacement changes.
constexpr uint32_t newData = 0x24000;

struct UpdateCase {
    const char *what;
    // The site: a function, and its instruction (0 for the entry).
    int function;
    size_t instruction;
    // The update, applied to the functions of the older build.
    void (*update)(std::vector<Function> &functions);
    // Where the site is in the newer build: the function and instruction.
    int newFunction;
    size_t newInstruction;
};

TEST(SiteFinder, FindsTheSameInstructionAfterAnUpdate) {
    const std::vector<UpdateCase> cases = {
        {"all code moved: a function inserted at the start, every call and load changed", 30, 0,
         [](std::vector<Function> &f) { f.insert(f.begin(), functionOfSeed(7, 0)); }, 31, 0},
        {"the prologue grew by a push: the new entry, not the old first instruction", 30, 0,
         [](std::vector<Function> &f) { f[30].insert(f[30].begin(), pushRbp); }, 30, 0},
        {"a call moved within the function", 30, 0,
         [](std::vector<Function> &f) {
             f[30].insert(f[30].begin() + 6, call(3));
             f[30].erase(f[30].begin() + f[30].size() - 6);
         },
         30, 0},
        {"an instruction inserted just before a site inside a function", 30, 8,
         [](std::vector<Function> &f) {
             f[30].insert(f[30].begin() + 8, {{0x33, 0xC0}});
         },
         30, 9},
        {"the site's function grew at its end and its neighbours changed", 30, 0,
         [](std::vector<Function> &f) {
             f[30].insert(f[30].end() - 1, {{0x33, 0xC0}});
             f[29].insert(f[29].begin() + 5, load(0x40));
             f[31][4] = {{0x48, 0x8B, 0x43, 0x77}};
         },
         30, 0},
        {"the site's function rewritten in place between neighbours that did not change", 30, 0,
         [](std::vector<Function> &f) { f[30] = functionOfSeed(99, 30); }, 30, 0},
        {"the site's function moved to the end, another rewritten in its place: its own code decides", 30, 0,
         [](std::vector<Function> &f) {
             f.push_back(f[30]);
             f[30] = functionOfSeed(99, 30);
         },
         functionCount, 0},
    };
    const std::vector<Function> functions = randomProgram(1, functionCount);
    const Build older(functions, oldData);
    for (const UpdateCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> updated = functions;
        c.update(updated);
        const Build newer(updated, newData);
        const SiteFinding finding =
            findSite(older.image(), older.instruction(c.function, c.instruction), newer.image());
        EXPECT_EQ(finding.declined, "");
        EXPECT_EQ(finding.site, newer.instruction(c.newFunction, c.newInstruction));
        EXPECT_EQ(finding.startsFunction, c.instruction == 0);
        ASSERT_FALSE(finding.weighed.empty());
        EXPECT_EQ(finding.weighed.front().start, finding.site);
    }
}

struct DeclineCase {
    const char *what;
    void (*update)(std::vector<Function> &functions);
    const char *declined;
};

TEST(SiteFinder, DeclinesAndListsWhatItWeighedWhenNoStartIsClearlyTheSite) {
    const std::vector<DeclineCase> cases = {
        // The site, its function and its neighbours farther than the widest window, twice over:
        // nothing tells the two apart.
        {"the site's code twice",
         [](std::vector<Function> &f) {
             const std::vector<Function> copy(f.begin() + 20, f.begin() + 130);
             f.insert(f.end(), copy.begin(), copy.end());
         },
         "two agree almost equally"},
        // Its neighbours still agree, and the next function starts alike, but is not the site.
        {"the site's function removed", [](std::vector<Function> &f) { f.erase(f.begin() + 75); },
         "no instruction at the best corresponds to the site's"},
    };
    const std::vector<Function> functions = randomProgram(2, 150);
    const Build older(functions, oldData);
    for (const DeclineCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> updated = functions;
        c.update(updated);
        const Build newer(updated, newData);
        const SiteFinding finding = findSite(older.image(), older.entry(75), newer.image());
        EXPECT_EQ(finding.site, nullptr);
        EXPECT_EQ(finding.declined, c.declined);
        EXPECT_FALSE(finding.weighed.empty());
    }
}

// The site's function moved to the end of the code, twice over, and another took its place: the
// code there can't tell the two copies apart. Two calls into it from code that did not change lead
// to the second.
TEST(SiteFinder, FollowsCallsIntoTheSiteWhenItsFunctionMovedAmongOtherCode) {
    std::vector<Function> functions = randomProgram(4, functionCount);
    for (int caller : {40, 50}) {
        functions[caller].insert(functions[caller].begin() + 5, call(30));
    }
    const Build older(functions, oldData);
    std::vector<Function> updated = functions;
    updated.push_back(functions[30]);
    updated.push_back(functions[30]);
    updated[30] = functionOfSeed(77, 30);
    redirectCalls(updated, 30, 1, functionCount + 1);
    const Build newer(updated, newData);
    const SiteFinding finding = findSite(older.image(), older.entry(30), newer.image());
    EXPECT_EQ(finding.site, newer.entry(functionCount + 1)) << finding.declined;
    EXPECT_EQ(finding.byCalls, 2u);
}

// Two functions alike in every byte, one of them the site: their neighbours tell them apart once the
// window takes them in.
TEST(SiteFinder, WidensTheWindowToTellIdenticalFunctionsApart) {
    std::vector<Function> functions = randomProgram(3, functionCount);
    functions[45] = functions[30];
    const Build older(functions, oldData);
    std::vector<Function> updated = functions;
    updated.insert(updated.begin() + 10, functionOfSeed(5, 3));
    const Build newer(updated, newData);
    const SiteFinding finding = findSite(older.image(), older.entry(30), newer.image());
    EXPECT_EQ(finding.site, newer.entry(31)) << finding.declined;
    ASSERT_GE(finding.weighed.size(), 2u);
    EXPECT_GT(finding.weighed.front().windowBytes, 256u);
}

// The site's function rewritten in place, its neighbours too, a function more between them: its own
// code agrees nowhere, and the rank says nothing. Code that did not change still calls it, and the
// code around puts it at the same start: another function that took its place would not be called
// from there.
TEST(SiteFinder, FindsAFunctionRewrittenInPlaceByTheCallsIntoItAndTheCodeAround) {
    std::vector<Function> functions = randomProgram(6, functionCount);
    const Build older(functions, oldData, true);
    rewriteAroundWithOneMore(functions);
    const Build newer(functions, newData, true);
    const SiteFinding finding = findSite(older.image(), older.entry(30), newer.image());
    EXPECT_EQ(finding.site, newer.entry(30)) << finding.declined;
    EXPECT_GE(finding.byCalls, 2u);
}

// A function of two-byte operations on 32-bit registers (mov, test, add, xor, sub, and), as one
// compiler allocates them or, `recompiled`, as another does: every other byte of its body differs,
// and every instruction's shape agrees.
Function registersOnly(bool recompiled) {
    const std::vector<uint8_t> operations = {0x89, 0x85, 0x01, 0x31, 0x29, 0x21};
    const uint8_t registers = recompiled ? 0xD8 : 0xC0;
    Function function = {
        {{0x48, 0x89, 0x5C, 0x24, 0x08}}, recompiled ? Instruction{{0x56}} : pushRdi, {{0x48, 0x83, 0xEC, 0x20}}};
    for (size_t k = 0; k < 18; ++k) {
        function.push_back({{operations[k % operations.size()], static_cast<uint8_t>(registers + k % 7)}});
    }
    function.push_back({{0x48, 0x83, 0xC4, 0x20}});
    function.push_back({{0x5F}});
    function.push_back({{0xC3}});
    return function;
}

struct LikenessCase {
    const char *what;
    // The older build has a copy of the site's function right after it (a template's twin), which the
    // update recompiled too.
    bool twin;
    // Functions put next to the site's in the newer build, after it or before it: copies of the
    // site's recompiled, or other functions.
    std::vector<bool> insertedCopies;
    bool insertedBefore;
    bool found;
    // Its rank among the look-alikes, when it is found among them.
    size_t rank;
};

// The site's function recompiled in place with other registers, and the function after it
// replaced: its own bytes agree less than they differ, and the next function's start doesn't agree
// either, so it doesn't hold its place by its neighbours. The code around it still clearly puts it
// there, and its instructions' shapes agree.
TEST(SiteFinder, TakesARecompiledFunctionWhereTheCodeAroundPutsIt) {
    std::vector<Function> functions = randomProgram(9, functionCount);
    redirectCalls(functions, 30, 2, 0);
    functions[30] = registersOnly(false);
    const Build older(functions, oldData);
    functions[30] = registersOnly(true);
    functions[31] = functionOfSeed(131, 31);
    const Build newer(functions, newData);
    const SiteFinding finding = findSite(older.image(), older.entry(30), newer.image());
    EXPECT_EQ(finding.site, newer.entry(30)) << finding.declined;
    ASSERT_FALSE(finding.weighed.empty());
    EXPECT_FALSE(finding.weighed.front().siteCodeAgrees);
}

struct WholeCodeCase {
    const char *what;
    // Copies of the site's function put at the end of the newer build's code.
    int copies;
    bool found;
};

struct OneSidedCase {
    const char *what;
    // The functions rewritten around the site, besides the site's own, recompiled.
    int firstRewritten;
    int lastRewritten;
    bool found;
};

} // namespace
