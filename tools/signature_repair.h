// What the anchors tool says beyond "found": every match of a signature, the starts nearest to one
// that no longer matches, and a repaired signature for a newer build of the game, proposed from the
// signature's one match in an older build. Works on images the loader mapped (see code_ranges.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/code_ranges.h"
#include "function_matcher.h"
#include "signature_text.h"
#include "site_finder.h"

struct BaseRelocations;

struct NamedSignature {
    std::string name;
    std::vector<uint8_t> pattern;
    std::string mask;
};

// The match's RVA and the target of the instruction that starts it, decoded, when it has one.
SignatureMatch describeMatch(const CodeImage &image, uint8_t *match);

// Every match in the image's readable code, lowest first.
std::vector<SignatureMatch> everyMatchOf(const CodeImage &image, const NamedSignature &signature);

size_t fixedByteCount(const std::string &mask);

// The bound on different fixed bytes when none is given: a quarter of the signature's.
size_t defaultMaxDifferent(const std::string &mask);

struct ByteDifference {
    // Position in the signature, from 0.
    size_t position;
    uint8_t expected;
    uint8_t found;
};

struct NearCandidate {
    SignatureMatch match;
    uint8_t *start;
    std::vector<ByteDifference> differences;
};

// The `limit` starts in the image's code nearest to the signature with at most maxDifferent fixed
// bytes different (exact matches included), fewest different first, then lowest address.
std::vector<NearCandidate> nearestCandidates(const CodeImage &image, const NamedSignature &signature,
                                             size_t maxDifferent, size_t limit);

// The most ties counted beyond the starts shown.
constexpr size_t maxTiesCounted = 1000000;

// How many starts that nearestCandidates left out are as near as the last it kept (it kept `limit`):
// a list that ends in ties doesn't read as the whole answer. At most maxTiesCounted; 0 when it kept
// fewer than limit.
size_t tiesLeftOut(const CodeImage &image, const NamedSignature &signature, const std::vector<NearCandidate> &kept,
                   size_t limit);

// "<name>: nearest at RVA ..., target RVA ...: 1 of 10 fixed bytes differ: byte 6 is 05, not 04", one
// line per candidate, and "<name>: <t> more starts as near as the last ..." for ties left out; or
// "<name>: no start with at most <n> of its <f> fixed bytes different".
std::string formatNearest(const std::string &name, const std::vector<NearCandidate> &candidates, size_t tiesNotShown,
                          size_t fixedCount, size_t maxDifferent, uint32_t imageSize);

// The longest a repaired signature grows.
constexpr size_t maxRepairedLength = 64;

struct RepairOptions {
    // How many of the starts weighed as the new site are listed when none is clearly the site.
    size_t candidates;
    // The signatures stand for the target of their first instruction, as those made at a reference
    // do: where the instruction is not found again, its target is, and is signed at a reference.
    bool followTargets = false;
};

// A build as a repair reads it: its code (with its calls and function starts, when indexed), the
// bytes its base relocations cover, and its functions.
struct RepairBuild {
    const CodeImage &image;
    const BaseRelocations &relocations;
    const BuildIndex &index;
};

// Finds in the newer build the instruction where the signature matched the older build exactly once
// (see findSite), proposes there the signature --make would make, and returns the lines that say
// what was found and proposed; `repaired` tells whether a signature now matches the newer build
// exactly once at the site (the old one when it needed no repair). Every proposal is checked by the
// tool's own search first.
std::string repairSignature(const RepairBuild &older, const RepairBuild &newer, const FunctionMatching &matching,
                            const NamedSignature &signature, const RepairOptions &options, bool &repaired);

struct SiteRecord;
struct RecordedSite;

// What a record keeps of the signature's match in the image (see site_record.h): its place, its
// instruction's target, the code there with the bytes a rebuild moves, and the other places whose
// code is the same, moving bytes aside.
RecordedSite siteToRecord(const CodeImage &image, const BaseRelocations &relocations, const NamedSignature &signature,
                          uint8_t *match);

// The same repair with a record of the older build's sites (see site_record.h) in that build's
// place, and the matching made with the record's part of the index. Declines where a check needs
// more of the older build than the record keeps: where no function holds the site, and where the
// proposal differs from the code the record keeps at the site.
std::string repairSignatureFromRecord(const SiteRecord &record, const RepairBuild &newer,
                                      const FunctionMatching &matching, const NamedSignature &signature,
                                      const RepairOptions &options, bool &repaired);

// The entries of the image's unwind table (its exception directory), in the table's order; empty
// when it has none or it can't be read.
std::vector<UnwindEntry> unwindEntries(const CodeImage &image);

// Where the image's unwind table (its exception directory) says functions start, sorted; empty
// when it has none or it can't be read.
std::vector<uint32_t> unwindFunctionStarts(const CodeImage &image);

// The signature as engine/signatures.h holds one: {"name", "mask", {0x48, 0x00, ...}},
std::string signatureInitializer(const std::string &name, const std::vector<uint8_t> &pattern, const std::string &mask);
