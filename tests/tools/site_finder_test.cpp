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

struct OrderCase {
    const char *what;
    void (*update)(std::vector<Function> &functions);
    // The function the site is found at in the newer build, by its rank; -1 for a decline.
    int newFunction;
};

// The site's function and both its neighbours rewritten: no window lines up well enough to decide.
// The unwind tables' function starts and the functions found once farther out still give its rank.
TEST(SiteFinder, FindsAFunctionByItsRankBetweenNeighboursFoundOnceInEachBuild) {
    const auto rewriteAround = [](std::vector<Function> &f) {
        for (int function : {29, 30, 31}) {
            f[function] = functionOfSeed(100 + function, function);
        }
    };
    const std::vector<OrderCase> cases = {
        {"the rank holds", rewriteAround, 30},
        {"a function more between the same neighbours: the rank says nothing", rewriteAroundWithOneMore, -1},
    };
    // Nothing calls the site: calls into it, with the code around, would find it.
    std::vector<Function> functions = randomProgram(6, functionCount);
    redirectCalls(functions, 30, 1, 0);
    const Build older(functions, oldData, true);
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> updated = functions;
        c.update(updated);
        const Build newer(updated, newData, true);
        const SiteFinding finding = findSite(older.image(), older.entry(30), newer.image());
        if (c.newFunction < 0) {
            EXPECT_EQ(finding.site, nullptr);
            EXPECT_NE(finding.declined, "");
            continue;
        }
        EXPECT_EQ(finding.site, newer.entry(c.newFunction)) << finding.declined;
        EXPECT_EQ(finding.byOrder.site, finding.site);
        EXPECT_EQ(finding.byOrder.rank, 2u);
        EXPECT_EQ(finding.byOrder.between, 3u);
    }
}

struct LeafCase {
    const char *what;
    // The functions without an unwind entry in each build.
    std::vector<size_t> oldLeaves;
    std::vector<size_t> newLeaves;
    // Function 29 ends in a call that does not return (a throw) and one int3, not in a ret.
    bool throwBefore;
};

// As above, the site a function without an unwind entry in one build or both: the tables' counts
// can't give its rank, every function's between the neighbours can. After a throw, the int3 that
// ends its flow and the padding up to the site tell where the site starts.
TEST(SiteFinder, FindsALeafFunctionByItsRankAmongEveryFunctionBetweenNeighbours) {
    const std::vector<LeafCase> cases = {
        {"a leaf in both builds", {30}, {30}, false},
        {"a leaf that gained an entry", {30}, {}, false},
        {"a leaf after a throw", {30}, {}, true},
    };
    for (const LeafCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> functions = randomProgram(6, functionCount);
        redirectCalls(functions, 30, 1, 0);
        if (c.throwBefore) {
            functions[29].back() = call(3);
            functions[29].push_back({{0xCC}});
        }
        const Build older(functions, oldData, true, c.oldLeaves);
        if (c.throwBefore) {
            ASSERT_EQ(older.entry(30)[-2], 0xCC) << "two int3 or more before the site";
        }
        std::vector<Function> updated = functions;
        for (int function : {29, 30, 31}) {
            updated[function] = functionOfSeed(100 + function, function);
        }
        if (c.throwBefore) {
            updated[29].back() = call(3);
            updated[29].push_back({{0xCC}});
        }
        const Build newer(updated, newData, true, c.newLeaves);
        const SiteFinding finding = findSite(older.image(), older.entry(30), newer.image());
        EXPECT_EQ(finding.site, newer.entry(30)) << finding.declined;
        EXPECT_EQ(finding.byOrder.rank, 2u);
        EXPECT_EQ(finding.byOrder.between, 3u);
    }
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

struct BoundedCallsCase {
    const char *what;
    // The callers (indices in the older build) whose call into the site leads, in the newer build,
    // to a function added at the end instead.
    std::vector<int> callingElsewhere;
    bool found;
};

// As above, but some calls that did not change lead, in the newer build, to a function far from
// the site's neighbours: the neighbours bound where the site can be, so those calls are set aside,
// and two that lead between them still decide. One alone doesn't, where the site's own code changed.
TEST(SiteFinder, SetsAsideCallsThatLeadOutsideTheNeighboursFoundOnce) {
    const std::vector<BoundedCallsCase> cases = {
        {"two of three calls lead between the neighbours", {50}, true},
        {"one of three does", {45, 50}, false},
    };
    std::vector<Function> functions = randomProgram(6, functionCount);
    redirectCalls(functions, 30, 1, 0);
    for (int caller : {40, 45, 50}) {
        functions[caller].insert(functions[caller].begin() + 5, call(30));
    }
    const Build older(functions, oldData, true);
    for (const BoundedCallsCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> updated = functions;
        updated.push_back(functionOfSeed(133, functionCount));
        for (int caller : c.callingElsewhere) {
            updated[caller][5].callee = functionCount;
        }
        rewriteAroundWithOneMore(updated);
        const Build newer(updated, newData, true);
        const SiteFinding finding = findSite(older.image(), older.entry(30), newer.image());
        if (!c.found) {
            EXPECT_EQ(finding.site, nullptr);
            continue;
        }
        EXPECT_EQ(finding.site, newer.entry(30)) << finding.declined;
        EXPECT_EQ(finding.byCalls, 2u);
        EXPECT_EQ(finding.callsOutside, 1u);
    }
}

struct CalleeCase {
    const char *what;
    // The copies of the site's wrapper put at the end of the newer build's code.
    int copies;
};

// A row of wrappers alike in every byte but the calls, each calling a function of its own and one
// they share: no run of the site's code is found few enough times to weigh where it went. The
// site's wrapper moved to the end, other code in its place; only what it calls tells it.
TEST(SiteFinder, FindsALookAlikeWrapperByTheFunctionsItCalls) {
    constexpr int firstWrapper = 30;
    constexpr int wrappers = 8;
    constexpr int site = firstWrapper + 3;
    constexpr int shared = functionCount;
    std::vector<Function> functions = randomProgram(8, functionCount);
    for (int k = 0; k <= wrappers; ++k) {
        functions.push_back(functionOfSeed(200 + k, 0));
    }
    for (int k = 0; k < wrappers; ++k) {
        functions[firstWrapper + k] = {{{0x48, 0x83, 0xEC, 0x28}},
                                       {{0x48, 0x8B, 0xCB}},
                                       call(shared + 1 + k),
                                       {{0x48, 0x8B, 0xC8}},
                                       call(shared),
                                       {{0x48, 0x83, 0xC4, 0x28}},
                                       {{0xC3}}};
    }
    // Nothing calls a wrapper: calls into the site would find it.
    redirectCalls(functions, firstWrapper, wrappers, 0);
    const Build older(functions, oldData, true);
    const std::vector<CalleeCase> cases = {
        {"the site's wrapper moved to the end", 1},
        {"two copies of it at the end: each calls what it calls", 2},
    };
    for (const CalleeCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> updated = functions;
        for (int copy = 0; copy < c.copies; ++copy) {
            updated.push_back(functions[site]);
        }
        updated[site] = functionOfSeed(99, 0);
        const Build newer(updated, newData, true);
        const SiteFinding finding = findSite(older.image(), older.entry(site), newer.image());
        if (c.copies > 1) {
            EXPECT_EQ(finding.site, nullptr);
            EXPECT_NE(finding.declined, "");
            continue;
        }
        EXPECT_EQ(finding.site, newer.entry(updated.size() - 1)) << finding.declined;
        EXPECT_EQ(finding.byCallees, 2u);
    }
}

// The function as a new compiler might make it: other registers and stack slots, the same kind of
// instruction on the same kind of operand, the same structure offsets and immediates. Hardly a
// byte of it agrees with the old.
Function recompiled(Function function) {
    const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> rewrites = {
        {{0x48, 0x89, 0x5C, 0x24, 0x08}, {0x48, 0x89, 0x74, 0x24, 0x10}}, // mov [rsp+8], rbx: [rsp+0x10], rsi
        {{0x48, 0x8B, 0x5C, 0x24, 0x30}, {0x48, 0x8B, 0x74, 0x24, 0x38}}, // and back
        {{0x57}, {0x56}},                                                 // push rdi: push rsi
        {{0x5F}, {0x5E}},                                                 // pop rdi: pop rsi
        {{0x48, 0x8B, 0xD9}, {0x48, 0x8B, 0xF9}},                         // mov rbx, rcx: mov rdi, rcx
        {{0x48, 0x8B, 0xCB}, {0x48, 0x8B, 0xCF}},                         // mov rcx, rbx: mov rcx, rdi
        {{0x85, 0xC0}, {0x85, 0xFF}},                                     // test eax, eax: test edi, edi
    };
    for (Instruction &instruction : function) {
        std::vector<uint8_t> &bytes = instruction.bytes;
        for (const auto &[from, to] : rewrites) {
            if (bytes == from) {
                bytes = to;
            }
        }
        if (bytes.size() == 4 && bytes[0] == 0x48 && bytes[1] == 0x8B && bytes[2] == 0x43) {
            bytes[2] = 0x47; // mov rax, [rbx+d]: mov rax, [rdi+d]
        } else if (bytes.size() == 3 && bytes[0] == 0x89 && bytes[1] == 0x47) {
            bytes[1] = 0x43; // mov [rdi+d], eax: mov [rbx+d], eax
        } else if (bytes.size() == 4 && bytes[0] == 0x48 && bytes[1] == 0x83 && bytes[2] == 0xF8) {
            bytes[2] = 0xFF; // cmp rax, imm8: cmp rdi, imm8
        } else if (bytes.size() == 5 && bytes[0] == 0xB9) {
            bytes[0] = 0xBA; // mov ecx, imm32: mov edx, imm32
        } else if (instruction.ripOffset == 3) {
            bytes[2] = bytes[2] == 0x05 ? 0x0D : 0x15; // rax or rcx from RIP-relative: rcx or rdx
        }
    }
    return function;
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

// The site's function recompiled, and a function more between its neighbours: no window agrees
// with half of its code, the rank says nothing, and nothing calls it. The shapes of its
// instructions still tell it among the functions between neighbours found once in each build, and
// its rank among look-alikes as many in both builds.
TEST(SiteFinder, FindsARecompiledFunctionByTheShapesOfItsInstructions) {
    constexpr int site = 30;
    std::vector<Function> program = randomProgram(9, functionCount);
    redirectCalls(program, site, 2, 0);
    const std::vector<LikenessCase> cases = {
        {"another function more between its neighbours", false, {false}, false, true, 0},
        {"a second recompiled copy beside it: two are as alike", false, {true}, false, false, 0},
        {"its twin after it, both recompiled, another function before them: its rank among the two",
         true,
         {false},
         true,
         true,
         1},
        {"its twin after it, and a third copy in the newer build: the ranks say nothing", true, {true}, true, false, 0},
    };
    for (const LikenessCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> functions = program;
        if (c.twin) {
            functions[site + 1] = functions[site];
        }
        const Build older(functions, oldData, true);
        std::vector<Function> updated = functions;
        updated[site] = recompiled(functions[site]);
        if (c.twin) {
            updated[site + 1] = updated[site];
        }
        const Function recompiledSite = updated[site];
        for (size_t k = 0; k < c.insertedCopies.size(); ++k) {
            updated.insert(updated.begin() + site + (c.insertedBefore ? 0 : 1) + static_cast<long>(k),
                           c.insertedCopies[k] ? recompiledSite : functionOfSeed(300 + static_cast<uint32_t>(k), site));
        }
        const int newSite = site + (c.insertedBefore ? static_cast<int>(c.insertedCopies.size()) : 0);
        const Build newer(updated, newData, true);
        const SiteFinding finding = findSite(older.image(), older.entry(site), newer.image());
        if (!c.found) {
            EXPECT_EQ(finding.site, nullptr);
            EXPECT_NE(finding.declined, "");
            continue;
        }
        EXPECT_EQ(finding.site, newer.entry(newSite)) << finding.declined;
        EXPECT_GT(finding.byLikeness.instructions, 0u);
        EXPECT_EQ(finding.byLikeness.agreeing, finding.byLikeness.instructions);
        EXPECT_EQ(finding.byLikeness.rank, c.rank);
    }
}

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

// A function of two instructions, the only one with that code in the older build, moved to the end
// of the code and another put in its place: the code around it agrees nowhere, and its own is too
// short to weigh. It is still the one function with just that code in the newer build.
TEST(SiteFinder, FindsASmallFunctionThatMovedByItsWholeCode) {
    const Function small = {{{0x48, 0x8B, 0x01}}, {{0x48, 0xFF, 0x60, 0x30}}}; // mov rax, [rcx]; jmp [rax+0x30]
    const std::vector<WholeCodeCase> cases = {
        {"the one such function", 1, true},
        {"two such functions in the newer build", 2, false},
    };
    std::vector<Function> functions = randomProgram(10, functionCount);
    redirectCalls(functions, 30, 1, 0);
    functions[30] = small;
    const Build older(functions, oldData);
    for (const WholeCodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> updated = functions;
        updated[30] = functionOfSeed(130, 30);
        for (int k = 0; k < c.copies; ++k) {
            updated.push_back(small);
        }
        const Build newer(updated, newData);
        const SiteFinding finding = findSite(older.image(), older.entry(30), newer.image());
        if (!c.found) {
            EXPECT_EQ(finding.site, nullptr);
            continue;
        }
        EXPECT_EQ(finding.site, newer.entry(functionCount)) << finding.declined;
        EXPECT_TRUE(finding.byWholeCode);
    }
}

struct OneSidedCase {
    const char *what;
    // The functions rewritten around the site, besides the site's own, recompiled.
    int firstRewritten;
    int lastRewritten;
    bool found;
};

// The site's function recompiled, and every function after it for more than the anchors are looked
// for rewritten: no anchor after it is found. Those before it, found once and in step, still bound
// where it can be, as many functions on from them as anchors are looked for, and its shapes tell it
// there. With the functions before it rewritten too, nothing bounds it.
TEST(SiteFinder, FindsARecompiledFunctionBoundByAnchorsOnOneSide) {
    const std::vector<OneSidedCase> cases = {
        {"the functions after it rewritten", 31, 50, true},
        {"the functions before it too", 10, 50, false},
    };
    std::vector<Function> functions = randomProgram(9, functionCount);
    redirectCalls(functions, 30, 1, 0);
    functions[30] = registersOnly(false);
    const Build older(functions, oldData, true);
    for (const OneSidedCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> updated = functions;
        for (int function = c.firstRewritten; function <= c.lastRewritten; ++function) {
            if (function != 30) {
                // Each begins with a push that none of the old functions does: no run of an old
                // function is found at a function's start here, so none is an anchor by chance.
                Function rewritten = functionOfSeed(500 + static_cast<uint32_t>(function), function);
                rewritten.insert(rewritten.begin(), pushRbp);
                updated[static_cast<size_t>(function)] = rewritten;
            }
        }
        updated[30] = registersOnly(true);
        const Build newer(updated, newData, true);
        const SiteFinding finding = findSite(older.image(), older.entry(30), newer.image());
        if (!c.found) {
            EXPECT_EQ(finding.site, nullptr);
            continue;
        }
        EXPECT_EQ(finding.site, newer.entry(30)) << finding.declined;
        EXPECT_GT(finding.byLikeness.instructions, 0u);
    }
}

} // namespace
