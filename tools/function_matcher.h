// Which function of a newer build is which of an older one's, as binary diffing tools find it: an
// ordered list of named matchers runs over the functions still unmatched, each taking only pairs
// unique on both sides within what it compares; every match then offers its callers, its callees
// and the functions between it and the next match to the matchers again, until nothing changes.
// Ambiguity is narrowed by neighbours, never settled by a guess. Platform-neutral; reads the two
// indexes only, so the older side may be an index of part of a build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "build_index.h"

// The matchers, in the order they run. Each match keeps the one that made it.
enum class Matcher : uint8_t {
    none,
    // The same code, moving bytes masked, in one function of each build.
    identicalCode,
    // The same shapes of instructions in order (registers and stack slots aside).
    identicalShapes,
    // The same texts referred to, in order.
    sameTexts,
    // Unique as above among the unmatched callees or callers of a matched pair.
    callGraph,
    // Called at the same place, between calls that agree, by a matched pair, and alike.
    callOrder,
    // Unique as above among the unmatched functions between two consecutive matches.
    betweenMatches,
    // As many unmatched functions between two consecutive matches in each build, pairwise alike.
    orderBetweenMatches,
    // Clearly the most alike in shapes, both ways, among the unmatched callees or callers of a
    // matched pair.
    likenessAmongCalls,
    // Clearly the most alike in shapes, both ways, among the unmatched functions between two
    // consecutive matches.
    likenessBetweenMatches,
    // Clearly the most alike in shapes, both ways, among the unmatched functions anywhere in the
    // other build that share its rarest instructions' shapes: a function that moved far.
    likenessAnywhere,
};

// The matcher's name, as the tool prints it: "identical code".
const char *matcherName(Matcher matcher);

struct FunctionMatching {
    // Per older function: the newer function it is, or noFunction.
    std::vector<size_t> newerOf;
    // Per older function: the matcher that matched it.
    std::vector<Matcher> matcherOf;
    // Per newer function: the older function it is, or noFunction.
    std::vector<size_t> olderOf;
};

// Matches the functions of two builds. Deterministic: the same indexes give the same matching.
FunctionMatching matchFunctions(const BuildIndex &older, const BuildIndex &newer);

// What the matcher must know of an older index that holds only part of a build (a record of a few
// sites' surroundings), per function of that index: a key counts as unique only where it is unique
// in the whole build, and a set of functions is weighed by likeness or order only where the index
// holds the whole set, so that a part never matches what the whole build would leave ambiguous.
struct PartFunction {
    // Its place among the whole build's functions (by start).
    uint32_t ordinal = 0;
    // Every function it calls, refers to or is called by is in the index.
    bool callsComplete = false;
    // Only its keys and calls are in the index, not its instructions (which agree with none): it may
    // be matched by its keys, and a set that holds it unmatched is weighed by no likeness.
    bool keysOnly = false;
    // Its code, shapes and texts as the matchers key them: whether it has the key, and whether every
    // function of the whole build that has it is in the index.
    enum class Key : uint8_t { none, unique, sharedAllHere, sharedSomeElsewhere };
    Key code = Key::none;
    Key shapes = Key::none;
    Key texts = Key::none;
};

struct PartOfBuild {
    // How many functions the whole build has.
    uint32_t functionCount = 0;
    // Per function of the partial index.
    std::vector<PartFunction> functions;
};

// Matches the functions of part of an older build (olderPart describes `older`) to a whole newer
// build. The matchers that weigh functions anywhere in the other build don't run: a part can't say
// that nothing else in its build is as alike.
FunctionMatching matchFunctions(const BuildIndex &older, const PartOfBuild &olderPart, const BuildIndex &newer);

// How alike two functions' instructions are: of the older's first `compared` instructions, how
// many agree in shape and order with the newer's (calls agreeing only where the matching, when
// given, pairs what they call, or pairs neither).
struct Likeness {
    size_t agreeing = 0;
    size_t compared = 0;
};

// The instructions of a function compared for likeness, at most.
constexpr size_t likenessCap = 512;

Likeness likenessOf(const BuildIndex &older, size_t olderFunction, const BuildIndex &newer, size_t newerFunction,
                    const FunctionMatching *matching);

// Why the older function was left unmatched, as a phrase a modder can act on ("3 functions of the
// newer build have its code, none called from a matched function ...").
std::string whyUnmatched(const BuildIndex &older, const BuildIndex &newer, const FunctionMatching &matching,
                         size_t olderFunction);

// Where an instruction of an older function lies in the newer function matched to it.
struct SitePlacement {
    // RVA in the newer build; valid when placed.
    uint32_t newRva = 0;
    bool placed = false;
    // noFunction when no function of the index holds the site, or only a part of one does.
    size_t olderFunction = noFunction;
    size_t newerFunction = noFunction;
    Matcher matcher = Matcher::none;
    // When not placed: why, as a phrase ("function not matched: ..."); when placed: how the
    // instruction was found in the function ("its function's entry", "aligned by shapes", ...).
    std::string how;
};

// Places the instruction at oldRva (the start of one in the older build) in the newer build: its
// function, the function matched to it, and the instruction aligned with it there (a function's
// entry maps to the new entry).
SitePlacement placeSite(const BuildIndex &older, const BuildIndex &newer, const FunctionMatching &matching,
                        uint32_t oldRva);
