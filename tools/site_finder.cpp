#include "site_finder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <tuple>

#include "build_index.h"
#include "engine/scanner.h"
#include "instructions.h"

namespace {

// A run of the older build's code that matches the newer build more often than this says little
// about where the site went.
constexpr size_t maxAnchorMatches = 4;
// Runs start with this many fixed bytes, so that the first search finds few, and grow to at most
// the longest signature.
constexpr size_t minimumAnchorFixed = 8;
constexpr size_t maxAnchorLength = 64;
// How many runs of each window besides the one at the site, spread over it.
constexpr size_t spreadAnchors = 3;
// How many calls into the site's function are followed into the newer build.
constexpr size_t followedCalls = 4;
// The most places weighed at one window size.
constexpr size_t maxCandidates = 32;
// How many of the best places of one window size are weighed again at the next.
constexpr size_t keptForWider = 8;
// The best must differ in fewer than half as many bytes as the next best, and by about one
// instruction at least: at every window size, a lead in proportion to what differs.
constexpr size_t minimumLead = 4;
// Functions start at 16-byte boundaries unless packed tight.
constexpr uint32_t functionAlignment = 16;

// The windows tried, each around the site: bytes before it, from it on, and how far the newer
// build's code may have shifted within it.
struct WindowSize {
    size_t before;
    size_t after;
    size_t slack;
};
constexpr WindowSize windowSizes[] = {{64, 192, 64}, {256, 768, 256}, {1024, 3072, 1024}};

// One instruction, with what comparing it with another needs.
struct Decoded {
    const uint8_t *at;
    uint8_t length;
    ByteField relative;
    bool endsFlow;
    // int3 or a nop: what compilers put between functions.
    bool padding;
    // Of its length, its moving bytes' place and its other bytes, and of the text it refers to.
    uint64_t key;
    bool relativeIsBranch;
    // A hash of the text a RIP-relative operand refers to, when it refers to one: a rebuild moves
    // the text but keeps it, so it tells apart code that is otherwise alike. 0 for none.
    uint64_t referencedText;
};

bool moves(const Decoded &instruction, size_t k) {
    return k >= instruction.relative.offset && k < size_t{instruction.relative.offset} + instruction.relative.size;
}

bool isPadding(const uint8_t *at, uint8_t length) {
    if (length == 1) {
        return at[0] == 0xCC || at[0] == 0x90;
    }
    // nop with operand-size and segment prefixes, and the long nop 0F 1F.
    size_t k = 0;
    while (k < length && (at[k] == 0x66 || at[k] == 0x2E)) {
        ++k;
    }
    return (k + 1 == length && at[k] == 0x90) || (k + 1 < length && at[k] == 0x0F && at[k + 1] == 0x1F);
}

// Appends the instruction's bytes to a signature, its moving bytes as wildcards; how many are fixed.
size_t appendMasked(const Decoded &instruction, std::vector<uint8_t> &pattern, std::string &mask) {
    size_t fixed = 0;
    for (size_t k = 0; k < instruction.length; ++k) {
        pattern.push_back(moves(instruction, k) ? 0 : instruction.at[k]);
        mask += moves(instruction, k) ? '?' : 'x';
        fixed += moves(instruction, k) ? 0 : 1;
    }
    return fixed;
}

Decoded decodeAt(const uint8_t *at, const uint8_t *end) {
    Decoded instruction{at, 1, {}, false, false, 0, false, 0};
    if (const auto layout = decodeLayout(at, static_cast<size_t>(end - at))) {
        instruction.length = layout->length;
        instruction.relative = layout->relative;
        instruction.relativeIsBranch = layout->relativeIsBranch;
        instruction.endsFlow = layout->endsFlow;
    }
    // A byte that is no instruction stands for itself.
    instruction.padding = isPadding(at, instruction.length);
    uint64_t hash = hashStart;
    hash = mixed(hash, instruction.length);
    hash = mixed(hash, instruction.relative.offset);
    hash = mixed(hash, instruction.relative.size);
    for (size_t k = 0; k < instruction.length; ++k) {
        hash = mixed(hash, moves(instruction, k) ? 0 : at[k]);
    }
    instruction.key = hash;
    return instruction;
}

// Notes the text that each RIP-relative operand of the code refers to.
void noteReferencedTexts(const CodeImage &image, std::vector<Decoded> &code) {
    if (image.readable.empty()) {
        return;
    }
    for (Decoded &instruction : code) {
        if (instruction.relative.size != 4 || instruction.relativeIsBranch) {
            continue;
        }
        int32_t displacement;
        std::memcpy(&displacement, instruction.at + instruction.relative.offset, sizeof displacement);
        instruction.referencedText = referencedTextHash(image, instruction.at + instruction.length + displacement);
        if (instruction.referencedText != 0) {
            for (int shift = 0; shift < 64; shift += 8) {
                instruction.key = mixed(instruction.key, static_cast<uint8_t>(instruction.referencedText >> shift));
            }
        }
    }
}

// The instructions from `from` that start before `to`, none running past `end`.
std::vector<Decoded> decodeRun(const uint8_t *from, const uint8_t *to, const uint8_t *end) {
    std::vector<Decoded> run;
    for (const uint8_t *at = from; at < to && at < end;) {
        run.push_back(decodeAt(at, end));
        at += run.back().length;
    }
    return run;
}

// How many of the cheapest alignments through other pairings of the site are tried for one that
// puts it elsewhere.
constexpr size_t rivalsTried = 8;

// Decoding from a wrong start in code falls in step within a few instructions; in data it may take
// longer.
constexpr size_t syncTries = 64;

// The lowest of the first starts at most `before` bytes ahead of target from which decoding lands
// on target: code decoded from there lines up with the instruction at target. Target itself when
// none does.
const uint8_t *syncedStart(const MemoryRange &range, const uint8_t *target, size_t before) {
    const uint8_t *lowest = target - std::min(before, static_cast<size_t>(target - range.begin));
    for (const uint8_t *start = lowest; start < target && start < lowest + syncTries; ++start) {
        const uint8_t *at = start;
        while (at < target) {
            at += decodeAt(at, endOf(range)).length;
        }
        if (at == target) {
            return start;
        }
    }
    return target;
}

struct Window {
    const CodeImage *image = nullptr;
    std::vector<Decoded> code;
    size_t site = 0;
    size_t bytes = 0;
    // The older build's unwind table says a function starts at the site, and the newer build has
    // one too: its counterpart must then start a function as well.
    bool siteMustStartFunction = false;
};

Window windowAround(const CodeImage &image, const MemoryRange &range, const uint8_t *site, const WindowSize &size) {
    Window window;
    window.image = &image;
    const uint8_t *start = syncedStart(range, site, size.before);
    window.code = decodeRun(start, site + std::min(size.after, static_cast<size_t>(endOf(range) - site)), endOf(range));
    noteReferencedTexts(image, window.code);
    for (size_t i = 0; i < window.code.size(); ++i) {
        window.bytes += window.code[i].length;
        if (window.code[i].at == site) {
            window.site = i;
        }
    }
    return window;
}

uint32_t rvaOf(const CodeImage &image, const uint8_t *at) { return static_cast<uint32_t>(at - image.base); }

bool isCalled(const CodeImage &image, const uint8_t *at) {
    const uint32_t rva = rvaOf(image, at);
    return std::binary_search(image.calls.begin(), image.calls.end(), CallSite{rva, 0},
                              [](const CallSite &a, const CallSite &b) { return a.target < b.target; });
}

// Whether the instruction at index i of the code starts a function: the unwind table says so, or
// it can only be reached from elsewhere (the one before it is padding, or ends the flow where a
// function may start).
bool startsFunctionIn(const CodeImage &image, const std::vector<Decoded> &code, size_t i) {
    if (std::binary_search(image.functionStarts.begin(), image.functionStarts.end(), rvaOf(image, code[i].at))) {
        return true;
    }
    if (i == 0 || code[i].padding) {
        return false;
    }
    const Decoded &before = code[i - 1];
    // A lone nop after a call is no padding: a compiler puts one there for its unwinding.
    const bool nopAfterCall = i >= 2 && before.length == 1 && before.at[0] == 0x90 && !code[i - 2].padding &&
                              !code[i - 2].endsFlow && code[i - 2].relativeIsBranch;
    return (before.padding && !nopAfterCall) || (before.endsFlow && rvaOf(image, code[i].at) % functionAlignment == 0);
}

struct Alignment {
    size_t agreeing = 0;
    size_t differing = 0;
    // For each old instruction, the index of the new one aligned with it, or -1, and how many of its
    // bytes agree there.
    std::vector<long> counterpart;
    std::vector<uint8_t> agreeingAt;
};

// Bytes of two instructions of one length that agree, moving bytes agreeing with moving bytes.
size_t agreeingBytes(const Decoded &a, const Decoded &b) {
    size_t equal = 0;
    for (size_t k = 0; k < a.length; ++k) {
        const bool aMoves = moves(a, k);
        const bool sameText = a.referencedText == b.referencedText;
        equal += aMoves == moves(b, k) && (aMoves ? sameText : a.at[k] == b.at[k]) ? 1 : 0;
    }
    return equal;
}

constexpr uint32_t unaligned = std::numeric_limits<uint32_t>::max() / 2;

// What pairing two instructions costs in differing bytes: nothing when they are the same, twice
// the bytes that differ when one changed in place (same length and first byte), else no pairing.
uint32_t pairingCost(const Decoded &a, const Decoded &b) {
    if (a.key == b.key) {
        return 0;
    }
    if (a.length != b.length || a.at[0] != b.at[0]) {
        return unaligned;
    }
    return static_cast<uint32_t>(2 * (a.length - agreeingBytes(a, b)));
}

// The costs, in differing bytes, of aligning the whole old window with a stretch of the new code,
// instruction by instruction: an instruction inserted or removed costs its own bytes, not the rest
// of the window. Where the stretch starts and ends in the new code is free. forward[i][j] aligns
// old[0, i) with new code ending before new[j]; backward[i][j] aligns old[i, end) with new code
// from new[j] on, so that the cheapest alignment through any one pairing is known.
struct AlignmentTables {
    size_t columns = 0;
    std::vector<uint32_t> forward;
    std::vector<uint32_t> backward;
    // 0: paired, 1: old instruction unmatched, 2: new instruction unmatched.
    std::vector<uint8_t> forwardStep;
    std::vector<uint8_t> backwardStep;
};

// The cheapest of the three steps, 0 on a tie with pairing.
uint8_t cheapest(uint32_t paired, uint32_t oldAlone, uint32_t newAlone, uint32_t &best) {
    best = paired;
    uint8_t chosen = 0;
    if (oldAlone < best) {
        best = oldAlone;
        chosen = 1;
    }
    if (newAlone < best) {
        best = newAlone;
        chosen = 2;
    }
    return chosen;
}

AlignmentTables alignmentTables(const std::vector<Decoded> &old, const std::vector<Decoded> &neu) {
    AlignmentTables tables;
    const size_t rows = old.size() + 1;
    const size_t columns = neu.size() + 1;
    tables.columns = columns;
    tables.forward.assign(rows * columns, 0);
    tables.forwardStep.assign(rows * columns, 2);
    tables.backward.assign(rows * columns, 0);
    tables.backwardStep.assign(rows * columns, 2);
    std::vector<uint32_t> &forward = tables.forward;
    std::vector<uint32_t> &backward = tables.backward;
    for (size_t i = 1; i < rows; ++i) {
        forward[i * columns] = forward[(i - 1) * columns] + old[i - 1].length;
        tables.forwardStep[i * columns] = 1;
        for (size_t j = 1; j < columns; ++j) {
            tables.forwardStep[i * columns + j] =
                cheapest(forward[(i - 1) * columns + j - 1] + pairingCost(old[i - 1], neu[j - 1]),
                         forward[(i - 1) * columns + j] + old[i - 1].length,
                         forward[i * columns + j - 1] + neu[j - 1].length, forward[i * columns + j]);
        }
    }
    for (size_t i = rows - 1; i-- > 0;) {
        backward[i * columns + columns - 1] = backward[(i + 1) * columns + columns - 1] + old[i].length;
        tables.backwardStep[i * columns + columns - 1] = 1;
        for (size_t j = columns - 1; j-- > 0;) {
            tables.backwardStep[i * columns + j] =
                cheapest(backward[(i + 1) * columns + j + 1] + pairingCost(old[i], neu[j]),
                         backward[(i + 1) * columns + j] + old[i].length, backward[i * columns + j + 1] + neu[j].length,
                         backward[i * columns + j]);
        }
    }
    return tables;
}

// Records that old[i] pairs with new[j].
void pair(Alignment &alignment, const std::vector<Decoded> &old, const std::vector<Decoded> &neu, size_t i, size_t j) {
    alignment.counterpart[i] = static_cast<long>(j);
    alignment.agreeingAt[i] = static_cast<uint8_t>(agreeingBytes(old[i], neu[j]));
    alignment.agreeing += alignment.agreeingAt[i];
}

// The cheapest alignment in which old[i] pairs with new[j]; the cheapest of all when i is old's size.
Alignment alignmentThrough(const AlignmentTables &tables, const std::vector<Decoded> &old,
                           const std::vector<Decoded> &neu, size_t i, size_t j) {
    const size_t columns = tables.columns;
    Alignment alignment;
    alignment.counterpart.assign(old.size(), -1);
    alignment.agreeingAt.assign(old.size(), 0);
    size_t row = i;
    size_t column = j;
    if (i == old.size()) {
        column = 0;
        for (size_t each = 1; each < columns; ++each) {
            if (tables.forward[i * columns + each] < tables.forward[i * columns + column]) {
                column = each;
            }
        }
        alignment.differing = tables.forward[i * columns + column];
    } else {
        alignment.differing =
            tables.forward[i * columns + j] + pairingCost(old[i], neu[j]) + tables.backward[(i + 1) * columns + j + 1];
        pair(alignment, old, neu, i, j);
        // The rest of the old window after the pairing.
        for (size_t r = i + 1, k = j + 1; r < old.size();) {
            const uint8_t chosen = tables.backwardStep[r * columns + k];
            if (chosen == 0) {
                pair(alignment, old, neu, r++, k++);
            } else if (chosen == 1) {
                ++r;
            } else {
                ++k;
            }
        }
    }
    // The old window before it.
    while (row > 0) {
        const uint8_t chosen = tables.forwardStep[row * columns + column];
        if (chosen == 0) {
            pair(alignment, old, neu, row - 1, column - 1);
            --row;
            --column;
        } else if (chosen == 1) {
            --row;
        } else {
            --column;
        }
    }
    return alignment;
}

// Where the alignment puts the old site in the new code: the instruction paired with it or, for the
// start of a function, the new function's start, the last that can be one after the counterpart of
// the code before the site and no later than the site's own counterpart.
WeighedSite placeSiteAlone(const CodeImage &newer, const Window &old, const std::vector<Decoded> &neu,
                           const Alignment &alignment, bool startsFunction) {
    WeighedSite placed{nullptr, false, false, alignment.agreeing, alignment.differing, old.bytes};
    const long own = alignment.counterpart[old.site];
    long before = -1;
    const uint8_t *guess = nullptr;
    for (size_t i = old.site; i-- > 0;) {
        if (alignment.counterpart[i] >= 0) {
            before = alignment.counterpart[i];
            guess = neu[before].at + (old.code[old.site].at - old.code[i].at);
            break;
        }
    }
    long after = static_cast<long>(neu.size());
    for (size_t i = old.site + 1; i < old.code.size(); ++i) {
        if (alignment.counterpart[i] >= 0) {
            after = alignment.counterpart[i];
            if (guess == nullptr) {
                guess = neu[after].at - (old.code[i].at - old.code[old.site].at);
            }
            break;
        }
    }
    placed.start = own >= 0 ? neu[own].at : guess;
    if (!startsFunction) {
        placed.isInstruction = own >= 0;
        return placed;
    }
    // Where the unwind tables show functions, a place inside one is no function's start.
    const auto startsFunctionThere = [&](long j) {
        return !old.siteMustStartFunction || startsFunctionIn(newer, neu, static_cast<size_t>(j));
    };
    if (before < 0) {
        // Nothing before the site lines up: the site's own counterpart is all there is to go by.
        placed.isInstruction = own >= 0 && startsFunctionThere(own);
        return placed;
    }
    for (long j = own >= 0 ? own : after - 1; j > before; --j) {
        if (startsFunctionIn(newer, neu, static_cast<size_t>(j))) {
            placed.start = neu[j].at;
            placed.isInstruction = true;
            return placed;
        }
    }
    // Nothing was inserted between the code before the site and the site: it is its own counterpart.
    placed.isInstruction = own == before + 1 && startsFunctionThere(own);
    return placed;
}

// How the site's own code, from it to the padding that ends its function in the window, fares where
// the site is placed: the new instructions from the placed site to the counterpart of the last of
// that code count too. It agrees when more agrees than differs. A site is not put where only the
// code around it agrees (as when its function moved away and another took its place between the
// same neighbours) but by the stricter rule of holdsItsPlace.
struct OwnCode {
    size_t agreeing = 0;
    size_t differing = 0;
    // The old site's own code, in bytes.
    size_t bytes = 0;
    bool agrees() const { return agreeing > 0 && agreeing >= differing; }
};

OwnCode ownCodeAt(const Window &old, const std::vector<Decoded> &neu, const Alignment &alignment,
                  const uint8_t *placed) {
    OwnCode own;
    size_t &agreeing = own.agreeing;
    size_t &differing = own.differing;
    size_t pairedNewBytes = 0;
    long lastPaired = -1;
    for (size_t i = old.site; i < old.code.size() && (i == old.site || !old.code[i].padding); ++i) {
        const long j = alignment.counterpart[i];
        own.bytes += old.code[i].length;
        agreeing += alignment.agreeingAt[i];
        differing += j < 0 ? old.code[i].length : 2 * (old.code[i].length - alignment.agreeingAt[i]);
        if (j >= 0) {
            pairedNewBytes += neu[j].length;
            lastPaired = j;
        }
    }
    const auto first = std::find_if(neu.begin(), neu.end(), [&](const Decoded &each) { return each.at == placed; });
    size_t spanBytes = 0;
    for (auto each = first; each != neu.end() && each - neu.begin() <= lastPaired; ++each) {
        spanBytes += each->length;
    }
    differing += spanBytes > pairedNewBytes ? spanBytes - pairedNewBytes : 0;
    return own;
}

// A function shorter than this says too little by its place: small code is folded, inlined and
// moved about more than it is rewritten in place.
constexpr size_t shortestPlacedFunction = 16;
// How much of the code on either side of a function holdsItsPlace compares.
constexpr size_t neighbourBytes = 32;

// Whether the bytes of the old instructions from `from` on (or, backwards, before it), padding left
// out, agree where the alignment puts them: at least neighbourBytes of them, three in four agreeing.
bool neighbourAgrees(const Window &old, const Alignment &alignment, size_t from, bool backwards) {
    size_t bytes = 0;
    size_t agreeing = 0;
    for (size_t n = 0; n < old.code.size() && bytes < neighbourBytes; ++n) {
        if (backwards ? n >= from : from + n >= old.code.size()) {
            break;
        }
        const size_t i = backwards ? from - 1 - n : from + n;
        if (!old.code[i].padding) {
            bytes += old.code[i].length;
            agreeing += alignment.agreeingAt[i];
        }
    }
    return bytes >= neighbourBytes && agreeing * 4 >= bytes * 3;
}

// Whether a function's start keeps its place between neighbours that did not change, though its
// own code did: the code before it and the next function's first instructions agree where the
// alignment puts them, the next function's counterpart starts a function, and the newer build has
// no other function start between the placed site and it. A function rewritten in place is found
// by its position among its neighbours.
bool holdsItsPlace(const CodeImage &newer, const Window &old, const std::vector<Decoded> &neu,
                   const Alignment &alignment, const uint8_t *placed) {
    size_t next = old.site + 1;
    while (next < old.code.size() && !old.code[next].padding) {
        ++next;
    }
    while (next < old.code.size() && old.code[next].padding) {
        ++next;
    }
    if (old.site == 0 || next >= old.code.size() || !startsFunctionIn(*old.image, old.code, next) ||
        alignment.counterpart[next] < 0) {
        return false;
    }
    const long nextCounterpart = alignment.counterpart[next];
    const auto first = std::find_if(neu.begin(), neu.end(), [&](const Decoded &each) { return each.at == placed; });
    const long placedIndex = first - neu.begin();
    if (first == neu.end() || placedIndex >= nextCounterpart ||
        !startsFunctionIn(newer, neu, static_cast<size_t>(nextCounterpart))) {
        return false;
    }
    for (long j = placedIndex + 1; j < nextCounterpart; ++j) {
        if (!neu[j].padding && startsFunctionIn(newer, neu, static_cast<size_t>(j))) {
            return false;
        }
    }
    return neighbourAgrees(old, alignment, old.site, true) && neighbourAgrees(old, alignment, next, false);
}

WeighedSite placeSite(const CodeImage &newer, const Window &old, const std::vector<Decoded> &neu,
                      const Alignment &alignment, bool startsFunction) {
    WeighedSite placed = placeSiteAlone(newer, old, neu, alignment, startsFunction);
    const OwnCode own = placed.isInstruction ? ownCodeAt(old, neu, alignment, placed.start) : OwnCode{};
    placed.siteCodeAgrees = own.agrees();
    placed.ownBytes = own.bytes;
    placed.ownAgreeing = own.agreeing;
    if (placed.isInstruction && !placed.siteCodeAgrees && startsFunction && own.bytes >= shortestPlacedFunction) {
        placed.byItsPlace = holdsItsPlace(newer, old, neu, alignment, placed.start);
        placed.siteCodeAgrees = placed.byItsPlace;
    }
    return placed;
}

// What two alignments of the same code cost where they part: over the old instructions from the
// first they treat differently to the last, and the new instructions between the pairings they
// share around those.
std::pair<size_t, size_t> costsApart(const Alignment &a, const Alignment &b, const std::vector<Decoded> &old,
                                     const std::vector<Decoded> &neu) {
    size_t first = 0;
    while (first < old.size() && a.counterpart[first] == b.counterpart[first]) {
        ++first;
    }
    if (first == old.size()) {
        return {a.differing, b.differing};
    }
    size_t last = old.size() - 1;
    while (a.counterpart[last] == b.counterpart[last]) {
        --last;
    }
    long low = -1;
    for (size_t i = first; i-- > 0 && low < 0;) {
        low = a.counterpart[i];
    }
    long high = -1;
    for (size_t i = last + 1; i < old.size() && high < 0; ++i) {
        high = a.counterpart[i];
    }
    const auto cost = [&](const Alignment &alignment) {
        size_t total = 0;
        size_t pairedBytes = 0;
        long firstPaired = -1;
        long lastPaired = -1;
        for (size_t i = first; i <= last; ++i) {
            const long j = alignment.counterpart[i];
            if (j < 0) {
                total += old[i].length;
                continue;
            }
            total += 2 * (old[i].length - alignment.agreeingAt[i]);
            pairedBytes += neu[j].length;
            firstPaired = firstPaired < 0 ? j : firstPaired;
            lastPaired = j;
        }
        // New code before the first pairing and after the last is free where no shared pairing
        // bounds it, as it is in the whole alignment.
        const long from = low >= 0 ? low + 1 : std::max(firstPaired, 0L);
        const long to = high >= 0 ? high : std::max(lastPaired + 1, from);
        size_t span = 0;
        for (long j = from; j < to; ++j) {
            span += neu[j].length;
        }
        return total + (span > pairedBytes ? span - pairedBytes : 0);
    };
    return {cost(a), cost(b)};
}

// Where the cheapest alignment of the window with the region puts the site, and where the cheapest
// alignment that puts it at any other instruction does: code repeated around the site (functions
// alike in a row, one of them added or removed) can line up either way, and only what the two
// cost where they part says whether one is clearly the better.
std::vector<WeighedSite> placementsIn(const CodeImage &newer, const Window &window, const std::vector<Decoded> &region,
                                      bool startsFunction) {
    const std::vector<Decoded> &old = window.code;
    const AlignmentTables tables = alignmentTables(old, region);
    const Alignment cheapestAlignment = alignmentThrough(tables, old, region, old.size(), 0);
    std::vector<WeighedSite> placements = {placeSite(newer, window, region, cheapestAlignment, startsFunction)};
    const size_t columns = tables.columns;
    std::vector<std::pair<uint32_t, size_t>> through;
    for (size_t j = 0; j < region.size(); ++j) {
        const uint32_t pairing = pairingCost(old[window.site], region[j]);
        if (pairing < unaligned) {
            through.push_back({tables.forward[window.site * columns + j] + pairing +
                                   tables.backward[(window.site + 1) * columns + j + 1],
                               j});
        }
    }
    const size_t tried = std::min<size_t>(through.size(), rivalsTried);
    std::partial_sort(through.begin(), through.begin() + tried, through.end());
    for (size_t t = 0; t < tried; ++t) {
        const Alignment rivalAlignment = alignmentThrough(tables, old, region, window.site, through[t].second);
        WeighedSite rival = placeSite(newer, window, region, rivalAlignment, startsFunction);
        // Only a placement that could be the site rivals: one whose own code agrees there.
        if (rival.start != placements.front().start && rival.isInstruction && rival.siteCodeAgrees) {
            WeighedSite &cheapest = placements.front();
            const auto [apart, rivalApart] = costsApart(cheapestAlignment, rivalAlignment, old, region);
            cheapest.rival = rival.start;
            cheapest.differingApart = apart;
            cheapest.rivalDifferingApart = rivalApart;
            rival.isRival = true;
            placements.push_back(rival);
            break;
        }
    }
    return placements;
}

// A place in the newer build where the site may be, and an instruction start near it from which to
// decode.
struct Candidate {
    const uint8_t *predicted;
    const uint8_t *decodeFrom;
};

// Where a run of the older build's whole instructions from `from` matches the newer build, its
// moving bytes masked: grown one instruction at a time until it matches at most maxAnchorMatches
// times; nothing when it matches more at its longest, or has too few fixed bytes to be looked for,
// and then tooCommon (when given) is set.
std::vector<const uint8_t *> runMatches(const CodeImage &older, const uint8_t *from, const CodeImage &newer,
                                        bool *tooCommon = nullptr) {
    if (tooCommon != nullptr) {
        *tooCommon = false;
    }
    const uint8_t *end = endOf(*codeRangeOf(older, from));
    std::vector<uint8_t> pattern;
    std::string mask;
    size_t fixed = 0;
    bool searched = false;
    std::vector<const uint8_t *> live;
    // The run's instructions that refer to a text, from the run's first byte: a match must refer
    // to the same texts.
    std::vector<std::pair<size_t, Decoded>> texts;
    size_t textsChecked = 0;
    for (const uint8_t *at = from; at < end;) {
        std::vector<Decoded> instruction = {decodeAt(at, end)};
        noteReferencedTexts(older, instruction);
        const Decoded &added = instruction.front();
        if (pattern.size() + added.length > maxAnchorLength) {
            break;
        }
        const size_t first = pattern.size();
        fixed += appendMasked(added, pattern, mask);
        if (added.referencedText != 0) {
            texts.push_back({first, added});
        }
        at += added.length;
        if (!searched) {
            if (fixed < minimumAnchorFixed) {
                continue;
            }
            live = matchesInCode(newer.code, pattern.data(), mask.c_str(), std::numeric_limits<size_t>::max());
            searched = true;
        } else {
            live.erase(std::remove_if(live.begin(), live.end(),
                                      [&](const uint8_t *match) {
                                          if (match + pattern.size() > endOf(*codeRangeOf(newer, match))) {
                                              return true;
                                          }
                                          for (size_t k = first; k < pattern.size(); ++k) {
                                              if (mask[k] == 'x' && match[k] != pattern[k]) {
                                                  return true;
                                              }
                                          }
                                          return false;
                                      }),
                       live.end());
        }
        for (; textsChecked < texts.size(); ++textsChecked) {
            // Named copies: a lambda may not capture a structured binding before C++20.
            const size_t offset = texts[textsChecked].first;
            const Decoded &text = texts[textsChecked].second;
            live.erase(std::remove_if(live.begin(), live.end(),
                                      [&](const uint8_t *match) {
                                          std::vector<Decoded> there = {text};
                                          there.front().at = match + offset;
                                          noteReferencedTexts(newer, there);
                                          return there.front().referencedText != text.referencedText;
                                      }),
                       live.end());
        }
        if (live.size() <= maxAnchorMatches) {
            return live;
        }
    }
    if (tooCommon != nullptr) {
        *tooCommon = true;
    }
    return {};
}

// Adds where the run from `from` predicts the site; false when the run is too common to say.
bool addRunCandidates(const CodeImage &older, const uint8_t *oldSite, const uint8_t *from, const CodeImage &newer,
                      std::vector<Candidate> &candidates) {
    bool tooCommon = false;
    for (const uint8_t *match : runMatches(older, from, newer, &tooCommon)) {
        candidates.push_back({match - (from - oldSite), match});
    }
    return !tooCommon;
}

// Calls and jumps into the site from code found again in the newer build lead to the new site; the
// targets of those whose code is found there exactly once are the calls' evidence.
void addCallCandidates(const CodeImage &older, const uint8_t *oldSite, const CodeImage &newer,
                       std::vector<Candidate> &candidates, std::vector<const uint8_t *> &calledTargets) {
    const uint32_t rva = rvaOf(older, oldSite);
    auto call = std::lower_bound(older.calls.begin(), older.calls.end(), CallSite{rva, 0},
                                 [](const CallSite &a, const CallSite &b) { return a.target < b.target; });
    for (size_t followed = 0; call != older.calls.end() && call->target == rva && followed < followedCalls;
         ++call, ++followed) {
        const std::vector<const uint8_t *> matches = runMatches(older, older.base + call->from, newer);
        for (const uint8_t *match : matches) {
            const MemoryRange &range = *codeRangeOf(newer, match);
            int32_t displacement;
            std::memcpy(&displacement, match + 1, sizeof displacement);
            const uint8_t *target = match + 5 + displacement;
            if (target >= range.begin && target < endOf(range)) {
                candidates.push_back({target, target});
                if (matches.size() == 1) {
                    calledTargets.push_back(target);
                }
            }
        }
    }
}

// The new code around a candidate: from an instruction start at least before + slack bytes ahead of
// its predicted site (when the code goes back that far) to after + slack bytes past it.
std::vector<Decoded> regionAround(const CodeImage &newer, const Candidate &candidate, const WindowSize &size,
                                  bool startsAtSite) {
    const MemoryRange &range = *codeRangeOf(newer, candidate.decodeFrom);
    // A run found near the range's start may predict a site before it.
    const uint8_t *predicted = std::clamp(candidate.predicted, static_cast<const uint8_t *>(range.begin), endOf(range));
    const uint8_t *lowest =
        predicted - std::min(static_cast<size_t>(predicted - range.begin), size.before + size.slack);
    // Decoded as the run that predicted the site was: its instructions line up with the older
    // build's. When the old window starts at the site, the code before it being no way there, the
    // region starts at the predicted site in the same way.
    const uint8_t *start = startsAtSite ? predicted : candidate.decodeFrom;
    if (lowest < start && !startsAtSite) {
        start = syncedStart(range, start, static_cast<size_t>(start - lowest));
    }
    const uint8_t *stop = predicted + std::min(static_cast<size_t>(endOf(range) - predicted), size.after + size.slack);
    std::vector<Decoded> region = decodeRun(start, stop, endOf(range));
    region.erase(region.begin(), std::find_if(region.begin(), region.end(),
                                              [&](const Decoded &instruction) { return instruction.at >= lowest; }));
    noteReferencedTexts(newer, region);
    return region;
}

// The site put at `at` in the newer build: the cheapest alignment that pairs the site's instruction
// with the one at `at` or, for a function's start, with one of the first few after it (the prologue
// may have grown).
WeighedSite placementAt(const CodeImage &newer, const Window &window, const uint8_t *at, const WindowSize &size,
                        bool startsFunction) {
    const std::vector<Decoded> region = regionAround(newer, {at, at}, size, window.site == 0);
    const auto first = std::find_if(region.begin(), region.end(), [&](const Decoded &each) { return each.at == at; });
    const std::vector<Decoded> &old = window.code;
    const AlignmentTables tables = alignmentTables(old, region);
    const size_t tried = startsFunction ? 4 : 1;
    for (auto each = first; each != region.end() && each - first < static_cast<ptrdiff_t>(tried); ++each) {
        if (pairingCost(old[window.site], *each) < unaligned) {
            const Alignment alignment =
                alignmentThrough(tables, old, region, window.site, static_cast<size_t>(each - region.begin()));
            return placeSite(newer, window, region, alignment, startsFunction);
        }
    }
    return {at, false, false, 0, window.bytes, window.bytes};
}

// The function's code from `start`: to the padding after an instruction that ends the flow, the
// next start of the unwind table, or the end of its range, whichever comes first: a leaf function,
// which has no unwind entry, is not taken for part of the one before it.
std::vector<Decoded> functionCode(const CodeImage &image, const uint8_t *start) {
    const MemoryRange *range = codeRangeOf(image, start);
    if (range == nullptr) {
        return {};
    }
    const uint8_t *end = endOf(*range);
    const auto next = std::upper_bound(image.functionStarts.begin(), image.functionStarts.end(), rvaOf(image, start));
    if (next != image.functionStarts.end()) {
        end = std::min(end, static_cast<const uint8_t *>(image.base + *next));
    }
    std::vector<Decoded> code;
    for (const uint8_t *at = start; at < end;) {
        const Decoded instruction = decodeAt(at, endOf(*range));
        if (instruction.padding && !code.empty() && code.back().endsFlow) {
            break;
        }
        code.push_back(instruction);
        at += instruction.length;
    }
    return code;
}

// The most instructions of a function compared by shape.
constexpr size_t maxShapedInstructions = 512;
// A function shorter than this, in instructions, is too common a shape to be told by it.
constexpr size_t shortestLikeFunction = 4;

// The shapes of the instructions of the function at `start` (see instructionShape), the texts they
// refer to folded in: what a new compiler keeps of the code.
std::vector<uint64_t> shapesOf(const CodeImage &image, const uint8_t *start) {
    const MemoryRange *range = codeRangeOf(image, start);
    if (range == nullptr) {
        return {};
    }
    std::vector<Decoded> code = functionCode(image, start);
    if (code.size() > maxShapedInstructions) {
        code.resize(maxShapedInstructions);
    }
    noteReferencedTexts(image, code);
    const uint8_t *end = endOf(*range);
    std::vector<uint64_t> shapes;
    for (const Decoded &instruction : code) {
        uint64_t shape = instructionShape(instruction.at, static_cast<size_t>(end - instruction.at));
        for (int shift = 0; shift < 64; shift += 8) {
            shape = mixed(shape, static_cast<uint8_t>(instruction.referencedText >> shift));
        }
        shapes.push_back(shape);
    }
    return shapes;
}

// How alike two functions are by their instructions' shapes, in order: the instructions of their
// longest common subsequence, and those of either left out of it.
struct Likeness {
    size_t agreeing = 0;
    size_t differing = 0;
    // The instructions of both functions compared.
    size_t compared() const { return 2 * agreeing + differing; }
};

Likeness likenessOf(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b) {
    std::vector<uint16_t> previous(b.size() + 1, 0);
    std::vector<uint16_t> row(b.size() + 1, 0);
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t j = 0; j < b.size(); ++j) {
            row[j + 1] = a[i] == b[j] ? static_cast<uint16_t>(previous[j] + 1) : std::max(previous[j + 1], row[j]);
        }
        std::swap(previous, row);
    }
    const size_t common = previous[b.size()];
    return {common, a.size() + b.size() - 2 * common};
}

// Whether at least half of the instructions of the old function at `oldStart` agree in shape and
// order with the new one's at `newStart`, and more than differ of either: unrelated code of one
// compiler may share half of its shapes, but then more of them differ.
bool shapesMostlyAgree(const CodeImage &older, const uint8_t *oldStart, const CodeImage &newer,
                       const uint8_t *newStart) {
    const std::vector<uint64_t> site = shapesOf(older, oldStart);
    const Likeness likeness = likenessOf(site, shapesOf(newer, newStart));
    return site.size() >= shortestLikeFunction && likeness.agreeing * 2 >= site.size() &&
           likeness.agreeing >= likeness.differing;
}

bool nearer(const WeighedSite &a, const WeighedSite &b) {
    if (a.differing != b.differing) {
        return a.differing < b.differing;
    }
    return a.start < b.start;
}

} // namespace

std::vector<CallSite> indexCalls(const CodeImage &image) {
    std::vector<CallSite> calls;
    for (const MemoryRange &range : image.code) {
        for (const uint8_t *at = range.begin; at + 5 <= endOf(range); ++at) {
            if (*at != 0xE8 && *at != 0xE9) {
                continue;
            }
            int32_t displacement;
            std::memcpy(&displacement, at + 1, sizeof displacement);
            const uint8_t *target = at + 5 + displacement;
            if (codeRangeOf(image, target) != nullptr) {
                calls.push_back({rvaOf(image, target), rvaOf(image, at)});
            }
        }
    }
    std::sort(calls.begin(), calls.end(), [](const CallSite &a, const CallSite &b) {
        return a.target != b.target ? a.target < b.target : a.from < b.from;
    });
    return calls;
}

const MemoryRange *codeRangeOf(const CodeImage &image, const uint8_t *address) {
    for (const MemoryRange &range : image.code) {
        if (address >= range.begin && address < endOf(range)) {
            return &range;
        }
    }
    return nullptr;
}

std::vector<const uint8_t *> matchesInCode(const std::vector<MemoryRange> &ranges, const uint8_t *pattern,
                                           const char *mask, size_t limit) {
    std::vector<const uint8_t *> matches;
    const size_t length = std::strlen(mask);
    for (const MemoryRange &range : ranges) {
        // findPattern takes a 32-bit size and never reads its region's last byte: a region one byte
        // longer than the rest of the range tries every start whose signature fits in it.
        if (range.size >= std::numeric_limits<uint32_t>::max()) {
            continue;
        }
        for (uint8_t *rest = range.begin; rest + length <= endOf(range);) {
            uint8_t *match = findPattern(rest, static_cast<uint32_t>(endOf(range) - rest + 1), pattern, mask, 0);
            if (match == nullptr) {
                break;
            }
            matches.push_back(match);
            if (matches.size() > limit) {
                return matches;
            }
            rest = match + 1;
        }
    }
    return matches;
}

SiteFinding findSite(const CodeImage &older, const uint8_t *oldSite, const CodeImage &newer) {
    SiteFinding finding;
    const MemoryRange &oldRange = *codeRangeOf(older, oldSite);
    std::vector<Candidate> candidates;
    bool callsFollowed = false;
    std::vector<const uint8_t *> calledTargets;
    // Whether the site's own code was looked for and found at most a few times: only then can a
    // start taken by its place be known not to have moved elsewhere.
    bool siteCodeLookedFor = false;
    // The older build's unwind table says a function starts at the site, and the newer build has one.
    const bool siteMustStartFunction =
        !newer.functionStarts.empty() &&
        std::binary_search(older.functionStarts.begin(), older.functionStarts.end(), rvaOf(older, oldSite));
    for (const WindowSize &size : windowSizes) {
        Window window = windowAround(older, oldRange, oldSite, size);
        window.siteMustStartFunction = siteMustStartFunction;
        finding.startsFunction = startsFunctionIn(older, window.code, window.site) ||
                                 (window.site == 0 && oldSite == oldRange.begin) || isCalled(older, oldSite);

        // Runs of the window's code found in the newer build: the one at the site and some spread
        // over the window, padding skipped.
        std::vector<size_t> runStarts = {window.site};
        for (size_t n = 1; n <= spreadAnchors; ++n) {
            const size_t offset = window.bytes * n / (spreadAnchors + 1);
            size_t i = 0;
            for (size_t passed = 0; i < window.code.size() && (passed < offset || window.code[i].padding); ++i) {
                passed += window.code[i].length;
            }
            if (i < window.code.size() && i != window.site) {
                runStarts.push_back(i);
            }
        }
        siteCodeLookedFor = false;
        for (size_t i : runStarts) {
            const bool conclusive = addRunCandidates(older, oldSite, window.code[i].at, newer, candidates);
            siteCodeLookedFor = siteCodeLookedFor || (i == window.site && conclusive);
        }
        // Calls into the site when its own code was not enough.
        if (&size != &windowSizes[0] && !callsFollowed && finding.startsFunction) {
            addCallCandidates(older, oldSite, newer, candidates, calledTargets);
            callsFollowed = true;
        }

        // Each place is weighed once: candidates that predict nearly the same place align alike.
        std::vector<Candidate> distinct;
        for (const Candidate &candidate : candidates) {
            const bool known = std::any_of(distinct.begin(), distinct.end(), [&](const Candidate &other) {
                return std::abs(candidate.predicted - other.predicted) <= static_cast<ptrdiff_t>(size.slack / 2);
            });
            if (!known && distinct.size() < maxCandidates) {
                distinct.push_back(candidate);
            }
        }
        candidates = distinct;
        std::vector<std::pair<WeighedSite, Candidate>> weighed;
        for (const Candidate &candidate : candidates) {
            const std::vector<Decoded> region = regionAround(newer, candidate, size, window.site == 0);
            if (region.empty()) {
                continue;
            }
            for (const WeighedSite &site : placementsIn(newer, window, region, finding.startsFunction)) {
                const auto same = std::find_if(weighed.begin(), weighed.end(),
                                               [&](const auto &other) { return other.first.start == site.start; });
                if (same == weighed.end()) {
                    weighed.push_back({site, candidate});
                } else if (same->first.isRival != site.isRival ? same->first.isRival : nearer(site, same->first)) {
                    // A place some region puts the site at is weighed as that, not as another's rival.
                    *same = {site, candidate};
                }
            }
        }
        std::sort(weighed.begin(), weighed.end(),
                  [](const auto &a, const auto &b) { return nearer(a.first, b.first); });
        finding.weighed.clear();
        for (const auto &each : weighed) {
            finding.weighed.push_back(each.first);
        }
        if (!weighed.empty()) {
            const WeighedSite &best = weighed.front().first;
            // At least half of the window agrees, and more of it than differs, new code counted.
            const bool halfAgrees = best.agreeing * 2 >= best.windowBytes && best.agreeing >= best.differing;
            // The next best that could be the site: its own code agrees where it is put.
            const auto next = std::find_if(weighed.begin() + 1, weighed.end(), [](const auto &each) {
                return !each.first.isRival && each.first.isInstruction && each.first.siteCodeAgrees;
            });
            const bool ahead = next == weighed.end() || next->first.differing >= 2 * best.differing + minimumLead;
            const bool aheadOfRival =
                best.rival == nullptr || best.rivalDifferingApart >= 2 * best.differingApart + minimumLead;
            // A start taken by its place alone yields to any start whose own code agrees: the
            // site's function may have moved there, another taking its place.
            const bool ownCodeElsewhere =
                best.byItsPlace &&
                (!siteCodeLookedFor || std::any_of(weighed.begin() + 1, weighed.end(), [](const auto &each) {
                    return each.first.isInstruction && each.first.siteCodeAgrees && !each.first.byItsPlace;
                }));
            // A function a new compiler rewrote where the code around it clearly puts it: its own
            // bytes changed, but most of its instructions' shapes agree, in order.
            const bool rewrittenAlike = best.isInstruction && !best.siteCodeAgrees && finding.startsFunction &&
                                        halfAgrees && ahead && aheadOfRival && !best.isRival &&
                                        shapesMostlyAgree(older, oldSite, newer, best.start);
            if (best.isInstruction && (best.siteCodeAgrees || rewrittenAlike) && halfAgrees && ahead && aheadOfRival &&
                !best.isRival && !ownCodeElsewhere) {
                // What a narrower window declined for no longer holds.
                finding.declined.clear();
                finding.site = best.start;
                return finding;
            }
            // Where the code around the site can't tell (the function moved among other code, or
            // code like it lies near), calls into it can: all those found again lead to one start,
            // whose own code agrees, and two of them do or it is the best weighed. A function
            // rewritten in place is taken too, where its own code changed but two calls or more and
            // the code around it, clearly ahead, put it at the same start: another function that took
            // its place would not be called from where it was.
            const bool oneTarget = !calledTargets.empty() &&
                                   std::all_of(calledTargets.begin(), calledTargets.end(),
                                               [&](const uint8_t *target) { return target == calledTargets[0]; });
            const bool placedByWindowToo = calledTargets.size() >= 2 && best.start == calledTargets[0] &&
                                           best.isInstruction && !best.isRival && halfAgrees && ahead && aheadOfRival;
            if (oneTarget && (calledTargets.size() >= 2 || best.start == calledTargets[0])) {
                const WeighedSite called = placementAt(newer, window, calledTargets[0], size, finding.startsFunction);
                if (called.start == calledTargets[0] && called.isInstruction &&
                    (called.siteCodeAgrees || placedByWindowToo)) {
                    // What a narrower window declined for no longer holds.
                    finding.declined.clear();
                    finding.site = called.start;
                    finding.byCalls = calledTargets.size();
                    finding.weighed.insert(finding.weighed.begin(), called);
                    return finding;
                }
            }
            if (!halfAgrees) {
                finding.declined = "none agrees with half of its window, and more than differs";
            } else if (!best.isInstruction) {
                finding.declined = "no instruction at the best corresponds to the site's";
            } else if (!best.siteCodeAgrees) {
                finding.declined = "the code at the site itself changed";
            } else if (ownCodeElsewhere) {
                finding.declined = "its place holds other code, and the site's own code may lie elsewhere";
            } else if (ahead && !best.isRival) {
                finding.declined = "the code around it lines up nearly as well with the site at another instruction";
            } else {
                finding.declined = "two agree almost equally";
            }
        } else {
            finding.declined = "no run of its code was found in the new build";
        }
        // The best places, and what the wider window's runs find, are weighed again wider.
        candidates.clear();
        for (size_t w = 0; w < weighed.size() && w < keptForWider; ++w) {
            candidates.push_back(weighed[w].second);
        }
    }
    return finding;
}
