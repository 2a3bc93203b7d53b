// A record of signatures' sites, made while the build they match is at hand, that a repair reads in
// that build's place after an update: the part of the build's index that the function matcher needs
// to find each site's function again (the function, its neighbours in the build's order, what it
// calls and what calls it, with how often their keys occur in the whole build), the site's place,
// and the build's code at the site. Platform-neutral: made from an index and the code at the sites,
// read from bytes. The format is in tools/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "build_index.h"
#include "function_matcher.h"

// The record's first bytes, and the version this tool writes and reads.
constexpr char recordMagic[8] = {'O', 'H', 'R', 'E', 'C', 'O', 'R', 'D'};
constexpr uint32_t recordVersion = 1;

// The most code of the build kept from each site: what a repaired signature can cover.
constexpr size_t recordedSiteBytes = 64;
// The most places of the build whose code is the site's, moving bytes aside, that a record keeps.
constexpr size_t maxLookAlikes = 32;
// The most functions that share a key with a site's function that a record keeps (all of them, or
// none).
constexpr size_t maxKeyHolders = 16;
// About how many bytes of a record each site may take: its code and its function with what it calls
// and is called by take what they need, and the functions around it as many of these bytes as are
// left.
constexpr size_t recordedBytesPerSite = 8192;

// One signature's site in the recorded build.
struct RecordedSite {
    std::string name;
    std::vector<uint8_t> pattern;
    std::string mask;
    // Where the signature matched the build, once.
    uint32_t rva = 0;
    // The target of the instruction at the site, as the tool describes it: an RVA, or none.
    bool hasTarget = false;
    int64_t targetRva = 0;
    // Why it has none, as the tool says it ("its first instruction, sub, has none").
    std::string withoutTarget;
    // The build's code from the site, up to recordedSiteBytes, fewer where the code ends, and which of
    // its bytes a rebuild moves ('?': relative displacements, relocated bytes; 'x' the others).
    std::vector<uint8_t> code;
    std::string moving;
    // Every other place in the build's code that holds the site's code up to lookAlikeLength bytes,
    // moving bytes aside, with its own bytes there: a proposal that holds the site's fixed bytes over
    // at least that length can match the build only at the site or at one of these. 0 when more
    // than maxLookAlikes places do even over all the code kept.
    size_t lookAlikeLength = 0;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> lookAlikes;
};

struct SiteRecord {
    // The recorded build's image size, and whether it has an unwind table.
    uint32_t imageSize = 0;
    bool hasUnwindTable = false;
    // The part of the build's index around the sites, with what the matcher must know of it.
    BuildIndex index;
    PartOfBuild part;
    // Per instruction of the index: whether the record leaves out the function it calls or refers
    // to, and its own shape. The index holds such an instruction by a shape that agrees with no
    // instruction of another build: the whole build would agree or not by what that function was
    // matched to, which the record can't tell.
    std::vector<bool> calleeLeftOut;
    std::vector<uint32_t> ownShapes;
    std::vector<RecordedSite> sites;
};

// The record of the sites in the build that `index` indexes (hasUnwindTable and imageSize as the
// build has them): for each site its function with its calls and neighbours, and for a site whose
// instruction's target is code, that target's function too.
SiteRecord recordSites(const BuildIndex &index, bool hasUnwindTable, uint32_t imageSize,
                       const std::vector<RecordedSite> &sites);

// The record as bytes, the same bytes for the same record.
std::vector<uint8_t> writeRecord(const SiteRecord &record);

// Whether the bytes start as a record does (its magic), whatever follows.
bool looksLikeRecord(const uint8_t *bytes, size_t size);

// The record the bytes hold; nothing with `error` saying what is wrong ("truncated in function 3 of
// 12", "version 2, and this tool reads version 1") when they hold none, or one whose counts or
// offsets don't fit.
std::optional<SiteRecord> readRecord(const uint8_t *bytes, size_t size, std::string &error);

// The record as text, a line per site, function and instruction: what --record-dump prints.
std::string dumpRecord(const SiteRecord &record);

// The recorded site whose signature is this one (the same bytes and mask); null when none is.
const RecordedSite *recordedSiteOf(const SiteRecord &record, const std::vector<uint8_t> &pattern,
                                   const std::string &mask);
