// Finds where code that matched in one build of a program lies in another build, by its
// instructions: the code around the old site, with the bytes a rebuild moves masked, aligned
// instruction by instruction with the newer build's code wherever runs of it, or calls into the
// site, put it. The least sure way: --repair uses it only for a site that no function of the
// build's index holds (function_matcher.h places the rest). Platform-neutral: it reads code already
// in memory and nothing else of the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/code_ranges.h"

// A call or jump with a 32-bit displacement, as RVAs: where it is and where it leads.
struct CallSite {
    uint32_t target;
    uint32_t from;
};

// A mapped image and its readable code, lowest first.
struct CodeImage {
    uint8_t *base;
    uint32_t size;
    std::vector<MemoryRange> code;
    // Every E8 or E9 byte in the code whose displacement leads into the code, by target then by
    // place; empty when not made (see indexCalls): a repair then goes without the calls' evidence.
    std::vector<CallSite> calls = {};
    // The RVAs where the image's unwind table says functions start, sorted; empty when not read. A
    // function without one (a leaf) is told by the code before it.
    std::vector<uint32_t> functionStarts = {};
    // Every readable page of the image, code and data, lowest first, for the texts its code refers
    // to; empty when not read: code is then compared without them.
    std::vector<MemoryRange> readable = {};
};

// The calls and jumps of the image's code, for CodeImage::calls. Bytes that only look like one
// are taken too: they serve as evidence to be weighed, never as an answer.
std::vector<CallSite> indexCalls(const CodeImage &image);

// The range of the image's code that holds the address; null when none does.
const MemoryRange *codeRangeOf(const CodeImage &image, const uint8_t *address);

// Every start in the ranges at which the signature matches and fits wholly in its range, lowest
// first; at most `limit` of them, and one more when there are more.
std::vector<const uint8_t *> matchesInCode(const std::vector<MemoryRange> &ranges, const uint8_t *pattern,
                                           const char *mask, size_t limit);

// One start in the newer build weighed as the site.
struct WeighedSite {
    // The instruction that corresponds to the old site's; or, when none does, the place the
    // alignment puts it (isInstruction false), which can't be the site.
    const uint8_t *start;
    bool isInstruction;
    // Whether the site's own code (from it to the padding that ends its function) agrees there more
    // than it differs, or the function holds its place though its code changed (byItsPlace, a
    // stricter rule); otherwise a site is never put where only the code around it agrees.
    bool siteCodeAgrees;
    // Bytes of the old window that agree with the aligned code here, of windowBytes.
    size_t agreeing;
    // Bytes on either side that don't: the old window's unmatched bytes and the newer build's
    // inserted ones, a changed instruction counting on both sides.
    size_t differing;
    size_t windowBytes;
    // The cheapest alignment of the same code that puts the site at another instruction (null when
    // none does), and what differs where the two alignments part: the part they share costs both
    // the same, so only this part tells them apart.
    const uint8_t *rival = nullptr;
    size_t differingApart = 0;
    size_t rivalDifferingApart = 0;
    // This is that other placement, weighed beside the one it rivals.
    bool isRival = false;
    // Its own code differs, but it keeps the site's place between neighbours that did not change
    // (siteCodeAgrees is then true): taken only when no other start's own code agrees.
    bool byItsPlace = false;
    // Of the old site's own code (from it to the padding that ends its function), how many bytes,
    // and how many of them agree here.
    size_t ownBytes = 0;
    size_t ownAgreeing = 0;
};

struct SiteFinding {
    // The new site; null when no start is clearly it.
    const uint8_t *site = nullptr;
    // Every start weighed at the widest window tried, nearest first (fewest differing bytes).
    std::vector<WeighedSite> weighed;
    // Whether the old site starts a function (code before it can't run into it, or a call leads
    // to it): its counterpart is then the new function's first instruction, even when the
    // prologue grew.
    bool startsFunction = false;
    // How many calls into the site, from code found once in each build, lead to the site when they
    // decided it; 0 when the code around the site did.
    size_t byCalls = 0;
    // Why none was taken, when site is null.
    std::string declined;
};

// Looks for the instruction at oldSite (the start of an instruction in the older build's code) in
// the newer build. A start is taken when at least half of the window agrees there, and more than
// differs, and the next best differs in at least twice as many bytes, and a few more; when two are close the window
// widens, and after the widest the search declines.
SiteFinding findSite(const CodeImage &older, const uint8_t *oldSite, const CodeImage &newer);
