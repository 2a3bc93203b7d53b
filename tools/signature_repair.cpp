#include "signature_repair.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include <windows.h>

#include "engine/nearest.h"
#include "engine/signatures.h"
#include "instructions.h"
#include "signature_maker.h"
#include "site_record.h"

namespace {

std::string hexByte(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::string times(size_t count) { return count == 1 ? "once" : std::to_string(count) + " times"; }

const MemoryRange *rangeOf(const CodeImage &image, const uint8_t *address) { return codeRangeOf(image, address); }

std::vector<ByteDifference> differencesAt(const uint8_t *start, const NamedSignature &signature) {
    std::vector<ByteDifference> differences;
    for (size_t k = 0; k < signature.mask.size(); ++k) {
        if (signature.mask[k] == 'x' && start[k] != signature.pattern[k]) {
            differences.push_back({k, signature.pattern[k], start[k]});
        }
    }
    return differences;
}

std::string differencesText(const std::vector<ByteDifference> &differences, size_t fixedCount) {
    std::string text = std::to_string(differences.size()) + " of " + std::to_string(fixedCount) + " fixed bytes differ";
    for (size_t d = 0; d < differences.size(); ++d) {
        text += (d == 0 ? ": " : "; ") + std::string("byte ") + std::to_string(differences[d].position) + " is " +
                hexByte(differences[d].found) + ", not " + hexByte(differences[d].expected);
    }
    return text;
}

// A repaired signature must fit where engine/signatures.h keeps its patterns.
static_assert(maxRepairedLength <= sizeof(Signature::pattern));
static_assert(maxMadeLength == maxRepairedLength);

uint32_t rvaOf(const CodeImage &image, const uint8_t *at) { return static_cast<uint32_t>(at - image.base); }

std::string weighedText(const CodeImage &newer, const WeighedSite &weighed, const NamedSignature &signature) {
    std::string text = weighed.isInstruction
                           ? matchText(describeMatch(newer, const_cast<uint8_t *>(weighed.start)), newer.size)
                           : "near RVA " + rvaText(rvaOf(newer, weighed.start));
    const MemoryRange *range = rangeOf(newer, weighed.start);
    if (weighed.isInstruction && range != nullptr &&
        weighed.start + signature.mask.size() <= range->begin + range->size) {
        text += ": " + differencesText(differencesAt(weighed.start, signature), fixedByteCount(signature.mask));
    }
    text += "; " + std::to_string(weighed.agreeing) + " of " + std::to_string(weighed.windowBytes) +
            " window bytes agree with the older build, " + std::to_string(weighed.differing) + " differ";
    if (weighed.rival != nullptr) {
        text += "; where the code lines up with the site at RVA " + rvaText(rvaOf(newer, weighed.rival)) +
                " instead, " + std::to_string(weighed.rivalDifferingApart) + " bytes differ, " +
                std::to_string(weighed.differingApart) + " here";
    }
    if (!weighed.isInstruction) {
        text += "; no instruction there corresponds to the site's";
    } else if (!weighed.siteCodeAgrees) {
        text += "; the site's own first instructions differ";
    }
    return text;
}

// Grows a signature made at the new site over the instructions after it, their moving bytes as
// wildcards, until it matches the older build only at the old site too, within the cap. The made
// signature as it was when that can't be had: the older site's code differs in a fixed byte, or
// the cap comes first. `onceAtOldSite` says which.
MadeSignature grownForBothBuilds(const MadeSignature &made, const RepairBuild &newer, const uint8_t *newSite,
                                 const RepairBuild &older, const uint8_t *oldSite, bool &onceAtOldSite) {
    std::vector<LiveMatch> live = liveMatches(older.image, made.pattern, made.mask);
    const auto holdsOldSite = [&] {
        return std::any_of(live.begin(), live.end(), [&](const LiveMatch &match) { return match.start == oldSite; });
    };
    onceAtOldSite = live.size() == 1 && live.front().start == oldSite;
    if (onceAtOldSite || !holdsOldSite()) {
        return made;
    }
    const MemoryRange &newRange = *rangeOf(newer.image, newSite);
    const size_t available = static_cast<size_t>(newRange.begin + newRange.size - newSite);
    MadeSignature grown = made;
    // The made signature may end inside an instruction, its trailing wildcards dropped: grow from the
    // end of the last instruction it covers.
    size_t offset = made.instructions.back().offset + made.instructions.back().length;
    while (offset < available) {
        const std::optional<Instruction> instruction =
            decodeInstruction(newSite + offset, available - offset, uint64_t{made.rva} + offset);
        if (!instruction || offset + instruction->length > maxRepairedLength) {
            break;
        }
        grown.pattern.resize(offset, 0);
        grown.mask.resize(offset, '?');
        for (size_t k = 0; k < instruction->length; ++k) {
            const bool inRelative = k >= instruction->relative.offset &&
                                    k < size_t{instruction->relative.offset} + instruction->relative.size;
            const bool moves =
                inRelative || isRelocated(newer.relocations, static_cast<uint32_t>(made.rva + offset + k), 1);
            grown.pattern.push_back(moves ? 0 : newSite[offset + k]);
            grown.mask += moves ? '?' : 'x';
        }
        grown.instructions.push_back(
            {static_cast<uint32_t>(offset), instruction->length, instruction->mnemonic, instruction->text});
        narrow(live, grown.pattern, grown.mask, offset);
        offset += instruction->length;
        if (!holdsOldSite()) {
            break;
        }
        if (live.size() == 1) {
            grown.mask.resize(grown.mask.find_last_of('x') + 1);
            grown.pattern.resize(grown.mask.size());
            onceAtOldSite = true;
            return grown;
        }
    }
    return made;
}

// The site's whole instructions from newSite, within `available` bytes and the cap, each byte a
// wildcard where `isWildcard(offset of the instruction, the instruction, its byte)` says so, grown
// until it matches the newer build exactly once, there. Nothing when it never does.
template <class IsWildcard>
std::optional<MadeSignature> grownUntilUnique(const RepairBuild &newer, const uint8_t *newSite, size_t available,
                                              const IsWildcard &isWildcard) {
    MadeSignature made{rvaOf(newer.image, newSite), {}, {}, {}};
    std::vector<LiveMatch> live;
    bool searched = false;
    while (made.pattern.size() < available) {
        const size_t offset = made.pattern.size();
        const std::optional<Instruction> instruction =
            decodeInstruction(newSite + offset, available - offset, uint64_t{made.rva} + offset);
        if (!instruction || offset + instruction->length > maxRepairedLength) {
            return std::nullopt;
        }
        for (size_t k = 0; k < instruction->length; ++k) {
            const bool wildcard = isWildcard(offset, *instruction, k);
            made.pattern.push_back(wildcard ? 0 : newSite[offset + k]);
            made.mask += wildcard ? '?' : 'x';
        }
        made.instructions.push_back(
            {static_cast<uint32_t>(offset), instruction->length, instruction->mnemonic, instruction->text});
        if (fixedByteCount(made.mask) < minMadeFixedBytes) {
            continue;
        }
        if (!searched) {
            live = liveMatches(newer.image, made.pattern, made.mask);
            searched = true;
        }
        narrow(live, made.pattern, made.mask, offset);
        if (live.size() == 1 && live.front().start == newSite) {
            made.mask.resize(made.mask.find_last_of('x') + 1);
            made.pattern.resize(made.mask.size());
            return made;
        }
    }
    return std::nullopt;
}

// The site's whole instructions from newSite with the displacements of calls, jumps and RIP-relative
// operands fixed as the newer build has them (the bytes base relocations cover stay wildcards: the
// loader rewrites them), grown until it matches the newer build exactly once, within the cap. Where
// functions are alike but for what they call and load, only those displacements tell the site
// apart; the next update that moves their targets breaks the signature. Nothing when even that
// matches elsewhere.
std::optional<MadeSignature> signatureWithDisplacements(const RepairBuild &newer, const uint8_t *newSite) {
    const MemoryRange &range = *rangeOf(newer.image, newSite);
    const uint32_t rva = rvaOf(newer.image, newSite);
    return grownUntilUnique(newer, newSite, static_cast<size_t>(range.begin + range.size - newSite),
                            [&](size_t offset, const Instruction &, size_t k) {
                                return isRelocated(newer.relocations, static_cast<uint32_t>(rva + offset + k), 1);
                            });
}

std::string mnemonicsText(const MadeSignature &made) {
    std::string text;
    for (const SignedInstruction &instruction : made.instructions) {
        text += (text.empty() ? "" : "; ") + instruction.text;
    }
    return text;
}

} // namespace

SignatureMatch describeMatch(const CodeImage &image, uint8_t *match) {
    SignatureMatch found{};
    found.rva = static_cast<uint32_t>(match - image.base);
    const MemoryRange *range = rangeOf(image, match);
    const size_t available = range == nullptr ? 0 : static_cast<size_t>(range->begin + range->size - match);
    // Decoded at its RVA, so that the target comes out as an RVA.
    const std::optional<Instruction> instruction = decodeInstruction(match, available, found.rva);
    if (!instruction) {
        // An instruction is at most 15 bytes long: with fewer left, it may just run past the code.
        if (available >= 15) {
            found.withoutTarget = "no instruction starts there";
        }
        return found;
    }
    found.hasTarget = instruction->target.has_value();
    if (found.hasTarget) {
        // Targets before the image's start wrap around in 64 bits; as a signed number they are negative.
        found.targetRva = static_cast<int64_t>(*instruction->target);
    } else {
        found.withoutTarget = "its first instruction, " + instruction->mnemonic + ", has none";
    }
    return found;
}

std::vector<SignatureMatch> everyMatchOf(const CodeImage &image, const NamedSignature &signature) {
    std::vector<SignatureMatch> matches;
    for (uint8_t *match : findEveryInRanges(image.code, signature.pattern.data(), signature.mask.c_str())) {
        matches.push_back(describeMatch(image, match));
    }
    return matches;
}

size_t fixedByteCount(const std::string &mask) {
    return static_cast<size_t>(std::count(mask.begin(), mask.end(), 'x'));
}

size_t defaultMaxDifferent(const std::string &mask) { return fixedByteCount(mask) / 4; }

std::vector<NearCandidate> nearestCandidates(const CodeImage &image, const NamedSignature &signature,
                                             size_t maxDifferent, size_t limit) {
    NearestSearch search(signature.pattern.data(), signature.mask.c_str(), maxDifferent, limit);
    for (const MemoryRange &range : image.code) {
        search.search(range.begin, range.size);
    }
    std::vector<NearCandidate> candidates;
    for (const NearMatch &kept : search.nearest()) {
        candidates.push_back({describeMatch(image, kept.start), kept.start, differencesAt(kept.start, signature)});
    }
    return candidates;
}

size_t tiesLeftOut(const CodeImage &image, const NamedSignature &signature, const std::vector<NearCandidate> &kept,
                   size_t limit) {
    if (kept.empty() || kept.size() < limit) {
        return 0;
    }
    const size_t farthest = kept.back().differences.size();
    const size_t keptAsFar = static_cast<size_t>(std::count_if(
        kept.begin(), kept.end(), [&](const NearCandidate &each) { return each.differences.size() == farthest; }));
    NearestSearch search(signature.pattern.data(), signature.mask.c_str(), farthest, kept.size() + maxTiesCounted);
    for (const MemoryRange &range : image.code) {
        search.search(range.begin, range.size);
    }
    const std::vector<NearMatch> all = search.nearest();
    const size_t asFar = static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const NearMatch &each) { return each.different == farthest; }));
    return std::min(asFar - keptAsFar, maxTiesCounted);
}

std::string formatNearest(const std::string &name, const std::vector<NearCandidate> &candidates, size_t tiesNotShown,
                          size_t fixedCount, size_t maxDifferent, uint32_t imageSize) {
    if (candidates.empty()) {
        return name + ": no start with at most " + std::to_string(maxDifferent) + " of its " +
               std::to_string(fixedCount) + " fixed bytes different\n";
    }
    std::string lines;
    for (const NearCandidate &candidate : candidates) {
        lines += name + ": nearest " + matchText(candidate.match, imageSize) + ": " +
                 differencesText(candidate.differences, fixedCount) + "\n";
    }
    if (tiesNotShown > 0) {
        lines += name + ": " + (tiesNotShown == maxTiesCounted ? "at least " : "") + std::to_string(tiesNotShown) +
                 " more start" + (tiesNotShown == 1 ? " is" : "s are") + " as near as the last shown (" +
                 std::to_string(candidates.back().differences.size()) + " of " + std::to_string(fixedCount) +
                 " fixed bytes different), not listed: --candidates <n> lists more\n";
    }
    return lines;
}

std::string signatureInitializer(const std::string &name, const std::vector<uint8_t> &pattern,
                                 const std::string &mask) {
    std::string text = "{\"" + name + "\", \"" + mask + "\", {";
    for (size_t k = 0; k < pattern.size(); ++k) {
        text += (k == 0 ? "0x" : ", 0x") + hexByte(mask[k] == 'x' ? pattern[k] : 0);
    }
    return text + "}},";
}

namespace {

// The lines of a repair at an instruction that refers to the new site, as --make offers one where the
// site itself can't be signed: the signature and its C++ form, checked by the tool's own search first.
// Empty when none is offered; `failedCheck` set when one was and the search disagrees.
std::string repairedAtReference(const RepairBuild &newer, const uint8_t *newSite, const std::string &name,
                                const std::string &olderText, bool &failedCheck) {
    failedCheck = false;
    const std::vector<ReferenceSignature> offered =
        referenceSignatures(newer.image, newer.relocations, newer.index, rvaOf(newer.image, newSite), 1);
    if (offered.empty()) {
        return "";
    }
    const MadeSignature &made = offered.front().signature;
    const std::vector<uint8_t *> check = findEveryInRanges(newer.image.code, made.pattern.data(), made.mask.c_str());
    if (check.size() != 1 || check.front() != newer.image.base + made.rva ||
        offered.front().reference.instruction.target != uint64_t{rvaOf(newer.image, newSite)}) {
        failedCheck = true;
        return "";
    }
    return name + ": repaired at a reference: \"" + signatureText(made.pattern.data(), made.mask.c_str()) + "\" " +
           matchText(describeMatch(newer.image, check.front()), newer.image.size) +
           ": follow it to the target of the " + offered.front().reference.instruction.mnemonic +
           " at byte 0, the new site" + olderText + "\n" + name +
           ": for engine/signatures.h: " + signatureInitializer(name, made.pattern, made.mask) + "\n";
}

// The older build as a repair reads it: the whole build, or a record of the site's surroundings
// that stands for it.
struct OlderBuild {
    const BuildIndex &index;
    // Null when a record stands for the build.
    const RepairBuild *whole;
    // Null when the whole build is at hand.
    const SiteRecord *record;
};

// The signature's one match in the older build.
struct OlderSite {
    uint32_t rva;
    SignatureMatch match;
    // The instruction's target is the older build's code, where a function may hold it.
    bool targetInCode;
    // The site as a record keeps it; null when the whole build is at hand.
    const RecordedSite *recorded;
};

// Whether the site is the entry of its function and that function was matched by its code, its
// shapes or its texts over both whole builds: keys that no other function of either build has.
bool isEntryOfAFunctionMatchedByItsOwnKey(const BuildIndex &older, const SitePlacement &placement, uint32_t oldRva) {
    const bool byOwnKey = placement.matcher == Matcher::identicalCode ||
                          placement.matcher == Matcher::identicalShapes || placement.matcher == Matcher::sameTexts;
    return placement.placed && byOwnKey && placement.olderFunction != noFunction &&
           older.functions[placement.olderFunction].start == oldRva;
}

// How a site placed by the matched functions was found, after "the new site ...: ".
std::string placedText(const BuildIndex &older, const RepairBuild &newer, const SitePlacement &placement) {
    return placement.how + ", the function at RVA " + rvaText(older.functions[placement.olderFunction].start) +
           " of the older build matched by " + matcherName(placement.matcher) + " to the one at RVA " +
           rvaText(newer.index.functions[placement.newerFunction].start);
}

// Said of a site found by the code around it, which no function of the index holds.
const std::string lowestConfidence =
    "no function of the older build holds the site, so it was found by the code around it, the least sure way";

// Said of a site that only the code around it could find, from a record.
const std::string noCodeAround =
    "; a record keeps no code around the site to look for it by: repair with the older build itself";

// Whether the site can only be looked for by the code around it: no function of the older build's
// index holds it, or the image has no unwind table to tell its functions.
bool onlyByCodeAround(const OlderBuild &older, const SitePlacement &placement) {
    if (placement.olderFunction == noFunction) {
        return true;
    }
    if (older.record != nullptr) {
        return !older.record->hasUnwindTable;
    }
    return std::none_of(older.index.functions.begin(), older.index.functions.end(),
                        [](const IndexedFunction &f) { return f.fromUnwindTable; });
}

// Whether the site's instruction leads to, or refers to, code in a function of the index.
bool targetInIndexedFunction(const OlderBuild &older, const OlderSite &site) {
    if (!site.targetInCode) {
        return false;
    }
    const size_t function = functionAt(older.index, static_cast<uint32_t>(site.match.targetRva));
    return function != noFunction && !older.index.functions[function].isFragment;
}

// The instruction of the newer build that is the older build's at oldRva: placed in the function
// matched to its own, or by the code around it where no function holds it. Null with `how` saying
// why not; otherwise `how` says how it was found.
const uint8_t *siteInNewer(const OlderBuild &older, const RepairBuild &newer, const FunctionMatching &matching,
                           uint32_t oldRva, std::string &how) {
    const SitePlacement placement = placeSite(older.index, newer.index, matching, oldRva);
    if (placement.placed) {
        how = placedText(older.index, newer, placement);
        return newer.image.base + placement.newRva;
    }
    if (!onlyByCodeAround(older, placement)) {
        how = placement.how;
        return nullptr;
    }
    if (older.whole == nullptr) {
        how = placement.how + noCodeAround;
        return nullptr;
    }
    const SiteFinding finding = findSite(older.whole->image, older.whole->image.base + oldRva, newer.image);
    how = finding.site != nullptr ? lowestConfidence : placement.how + "; by the code around it: " + finding.declined;
    return finding.site;
}

// For a signature followed to its target: where the instruction at the old site was not found again,
// its target, found in the newer build and signed at a reference to it. The lines that say so, with
// `repaired` set; or why not, ending the decline. Empty when the instruction has no target in the code.
std::string repairedByTarget(const OlderBuild &older, const RepairBuild &newer, const FunctionMatching &matching,
                             const OlderSite &site, const std::string &name, const std::string &declined,
                             bool &repaired) {
    const SignatureMatch &oldMatch = site.match;
    if (!site.targetInCode) {
        return "";
    }
    const uint32_t oldTarget = static_cast<uint32_t>(oldMatch.targetRva);
    const std::string declinedText = "the instruction at the site is not found again (" + declined +
                                     "); its target, at RVA " + rvaText(oldTarget) + " in the older build, ";
    std::string why;
    const uint8_t *newTarget = siteInNewer(older, newer, matching, oldTarget, why);
    if (newTarget == nullptr) {
        return name + ": not repaired: " + declinedText + "is not clearly found either (" + why + ")\n";
    }
    const std::string olderText = " (older build: its target at RVA " + rvaText(oldTarget) + ")";
    bool failedCheck = false;
    const std::string atReference = repairedAtReference(newer, newTarget, name, olderText, failedCheck);
    const std::string found = "is found at RVA " + rvaText(rvaOf(newer.image, newTarget)) + " in the new build, " + why;
    if (atReference.empty()) {
        return name + ": not repaired: " + declinedText + found +
               (failedCheck ? ", and the signature at a reference to it failed the check\n"
                            : ", and no instruction that refers to it can be signed\n");
    }
    repaired = true;
    return name + ": " + declinedText + found + ": it is followed there\n" + atReference;
}

// The lines of a site that no index placed and no start is clearly: what was weighed, and why none
// was taken.
std::string declinedSite(const OlderBuild &older, const RepairBuild &newer, const FunctionMatching &matching,
                         const NamedSignature &signature, const RepairOptions &options, const OlderSite &site,
                         const SiteFinding &finding, const std::vector<uint8_t *> &newMatches,
                         const std::string &byIndex, bool &repaired) {
    const std::string &name = signature.name;
    std::string lines;
    const size_t shown = std::min(finding.weighed.size(), std::max<size_t>(options.candidates, 2));
    for (size_t w = 0; w < shown; ++w) {
        lines += name + ": considered " + weighedText(newer.image, finding.weighed[w], signature) + "\n";
    }
    if (newMatches.size() == 1) {
        lines += name + ": it matches the new build once, " +
                 matchText(describeMatch(newer.image, newMatches.front()), newer.image.size) +
                 ", but nothing shows that this is its site\n";
    }
    const std::string declined =
        byIndex + (finding.weighed.empty()
                       ? finding.declined
                       : "no candidate is clearly the site (" + finding.declined +
                             (finding.weighed.size() > shown
                                  ? "; " + std::to_string(finding.weighed.size() - shown) + " more weighed"
                                  : "") +
                             ")");
    if (options.followTargets) {
        const std::string byTarget = repairedByTarget(older, newer, matching, site, name, declined, repaired);
        if (!byTarget.empty()) {
            return lines + byTarget;
        }
    }
    return lines + name + ": not repaired: " + declined + "\n";
}

// The line of a site found by the code around it: how it was found.
std::string foundSiteText(const RepairBuild &newer, const NamedSignature &signature, const SiteFinding &finding) {
    const std::string &name = signature.name;
    const WeighedSite &best = finding.weighed.front();
    std::string lines = name + ": the new site " + weighedText(newer.image, best, signature);
    if (finding.weighed.size() > 1) {
        lines += "; the next best of " + std::to_string(finding.weighed.size()) + " weighed differs in " +
                 std::to_string(finding.weighed[1].differing);
    }
    if (finding.byCalls > 0) {
        lines += "; " + std::to_string(finding.byCalls) + (finding.byCalls == 1 ? " call" : " calls") +
                 " from code found again lead there";
    }
    lines += finding.startsFunction ? "; it starts a function, as the old site does\n" : "\n";
    return lines;
}

// Whether the signature's fixed bytes are the code a record keeps at the site (which must cover it).
bool matchesRecordedCode(const MadeSignature &made, const std::vector<uint8_t> &code) {
    if (made.mask.size() > code.size()) {
        return false;
    }
    for (size_t k = 0; k < made.mask.size(); ++k) {
        if (made.mask[k] == 'x' && made.pattern[k] != code[k]) {
            return false;
        }
    }
    return true;
}

// The new site's whole instructions with the bytes a rebuild moves as wildcards (as --make makes
// them), and the bytes that differ from the code a record keeps at the old site too, grown until it
// matches the new build exactly once, there; it then matches the old site as the record keeps it.
// Nothing when the code kept ends first.
std::optional<MadeSignature> signatureMatchingRecordedSite(const RepairBuild &newer, const uint8_t *newSite,
                                                           const std::vector<uint8_t> &oldCode) {
    const MemoryRange &range = *rangeOf(newer.image, newSite);
    const uint32_t rva = rvaOf(newer.image, newSite);
    return grownUntilUnique(
        newer, newSite, std::min(static_cast<size_t>(range.begin + range.size - newSite), oldCode.size()),
        [&](size_t offset, const Instruction &instruction, size_t k) {
            const bool inRelative =
                k >= instruction.relative.offset && k < size_t{instruction.relative.offset} + instruction.relative.size;
            return inRelative || isRelocated(newer.relocations, static_cast<uint32_t>(rva + offset + k), 1) ||
                   newSite[offset + k] != oldCode[offset + k];
        });
}

// Where the proposal matches the older build, as far as a record of the site can tell: up to where it
// first stops holding the site's fixed bytes it matches only where the site's code stands, moving
// bytes aside, so when that reaches the length from which the record keeps every such place, the
// places it matches are among them. False when the record can't tell; otherwise `elsewhere` holds
// the places other than the site that it matches, and `atSite` whether it matches the site.
bool placesInRecordedBuild(const MadeSignature &made, const RecordedSite &site, std::vector<uint32_t> &elsewhere,
                           bool &atSite) {
    const size_t length = made.mask.size();
    size_t covered = 0;
    while (
        covered < length && covered < site.code.size() &&
        (site.moving[covered] != 'x' || (made.mask[covered] == 'x' && made.pattern[covered] == site.code[covered]))) {
        ++covered;
    }
    if (site.lookAlikeLength == 0 || covered < site.lookAlikeLength) {
        return false;
    }
    const auto matches = [&](const std::vector<uint8_t> &code) {
        if (code.size() < length) {
            return false;
        }
        for (size_t k = 0; k < length; ++k) {
            if (made.mask[k] == 'x' && made.pattern[k] != code[k]) {
                return false;
            }
        }
        return true;
    };
    atSite = matches(site.code);
    elsewhere.clear();
    for (const auto &[rva, code] : site.lookAlikes) {
        if (matches(code)) {
            elsewhere.push_back(rva);
        }
    }
    return true;
}

// The repair of a signature from its one match in the older build, the whole build or a record.
std::string repairAt(const OlderBuild &older, const OlderSite &site, const RepairBuild &newer,
                     const FunctionMatching &matching, const NamedSignature &signature, const RepairOptions &options,
                     bool &repaired) {
    const std::string &name = signature.name;
    const uint32_t imageSize = older.whole != nullptr ? older.whole->image.size : older.record->imageSize;
    const std::string olderText = " (older build: " + matchText(site.match, imageSize) + ")";
    const std::vector<uint8_t *> newMatches =
        findEveryInRanges(newer.image.code, signature.pattern.data(), signature.mask.c_str());

    const SitePlacement placement = placeSite(older.index, newer.index, matching, site.rva);
    uint8_t *newSite = nullptr;
    std::string lines;
    if (placement.placed) {
        newSite = newer.image.base + placement.newRva;
        lines = name + ": the new site " + matchText(describeMatch(newer.image, newSite), newer.image.size) + ": " +
                placedText(older.index, newer, placement) + "\n";
    } else if (!onlyByCodeAround(older, placement) || older.whole == nullptr) {
        const std::string how = placement.how + (onlyByCodeAround(older, placement) ? noCodeAround : "");
        if (options.followTargets) {
            const std::string byTarget = repairedByTarget(older, newer, matching, site, name, how, repaired);
            if (!byTarget.empty()) {
                return byTarget;
            }
        }
        return name + ": not repaired: " + how + "\n";
    } else if (options.followTargets && targetInIndexedFunction(older, site)) {
        // The signature stands for its target, which the matching places more surely than the code
        // around a site that no function holds.
        const std::string byTarget = repairedByTarget(older, newer, matching, site, name, placement.how, repaired);
        if (!byTarget.empty()) {
            return byTarget;
        }
        return name + ": not repaired: " + placement.how + "\n";
    } else {
        const SiteFinding finding = findSite(older.whole->image, older.whole->image.base + site.rva, newer.image);
        if (finding.site == nullptr) {
            return declinedSite(older, newer, matching, signature, options, site, finding, newMatches,
                                placement.how + "; by the code around it: ", repaired);
        }
        newSite = const_cast<uint8_t *>(finding.site);
        lines = foundSiteText(newer, signature, finding) + name + ": " + lowestConfidence + "\n";
    }
    const SignatureMatch newMatch = describeMatch(newer.image, newSite);
    if (newMatches.size() == 1 && newMatches.front() == newSite) {
        repaired = true;
        return lines + name + ": needs no repair: found once " + matchText(newMatch, newer.image.size) + olderText +
               "\n";
    }
    if (newMatches.size() == 1) {
        lines += name + ": it matches the new build once, " +
                 matchText(describeMatch(newer.image, newMatches.front()), newer.image.size) +
                 ", which is other code\n";
    }

    // What --make makes at the new site, grown to serve the older build too where it can (the whole
    // build is needed for that: a record can't say where else in it a signature matches).
    const MakeResult result = makeSignature(newer.image, newer.relocations, newer.index, rvaOf(newer.image, newSite));
    std::optional<MadeSignature> proposal;
    bool onceAtOldSite = false;
    bool fixesDisplacements = false;
    if (result.made) {
        proposal = older.whole != nullptr ? grownForBothBuilds(*result.made, newer, newSite, *older.whole,
                                                               older.whole->image.base + site.rva, onceAtOldSite)
                                          : *result.made;
    } else {
        // As --make does: functions that begin alike are common, and an instruction that refers to
        // the site can be signed where the site can't.
        const std::string why =
            "no signature of whole instructions at the new site matches the new build only there: " + result.reason;
        if (result.failure == MakeFailure::notUnique) {
            bool failedCheck = false;
            const std::string atReference = repairedAtReference(newer, newSite, name, olderText, failedCheck);
            if (failedCheck) {
                return lines + name + ": not repaired: " + why +
                       "; the signature at a reference to it failed the check\n";
            }
            if (!atReference.empty()) {
                return lines + name + ": " + why + "\n" + atReference;
            }
            proposal = signatureWithDisplacements(newer, newSite);
        }
        if (!proposal) {
            return lines + name + ": not repaired: " + why +
                   "; nor at an instruction that refers to it, nor with the displacements fixed\n";
        }
        lines += name + ": " + why + "; nor at an instruction that refers to it\n";
        fixesDisplacements = true;
    }
    MadeSignature made = *proposal;
    const std::string proposalText = "the proposal \"" + signatureText(made.pattern.data(), made.mask.c_str()) + "\"";

    // The tool's own search has the last word: exactly one match in the newer build, at the site.
    const std::vector<uint8_t *> check = findEveryInRanges(newer.image.code, made.pattern.data(), made.mask.c_str());
    if (check.size() != 1 || check.front() != newSite) {
        return lines + name + ": not repaired: " + proposalText + " matches the new build " + times(check.size()) +
               ", not once at the site\n";
    }
    std::string inOlderText;
    if (older.whole == nullptr) {
        // A proposal that matches the old site's code is the site's code in both builds. One that
        // doesn't may stand elsewhere in the older build, which would make the new site other code:
        // the record tells where only when it keeps every place that holds the site's code.
        std::vector<uint32_t> elsewhere;
        bool atOldSite = false;
        const bool told = placesInRecordedBuild(made, *site.recorded, elsewhere, atOldSite);
        if (told && !elsewhere.empty() && !atOldSite) {
            return lines + name + ": not repaired: " + proposalText + " matches the older build at RVA " +
                   rvaText(elsewhere.front()) + (elsewhere.size() > 1 ? " and elsewhere" : "") +
                   " (as the record keeps its code there), not at its site: the new site is other code\n";
        }
        if (told) {
            inOlderText = !atOldSite          ? "nowhere, not at its site, whose code differs (the record keeps "
                                                "every place with the site's code, moving bytes aside)"
                          : elsewhere.empty() ? "once, at its site: one signature for both builds"
                                              : std::to_string(elsewhere.size() + 1) +
                                                    " times, its site among them (as the record keeps their code)";
        } else if (matchesRecordedCode(made, site.recorded->code)) {
            inOlderText = "at its site, as the record keeps the code there";
        } else {
            // One that matches the old site as the record keeps it needs no more of the older build:
            // the bytes that differ there made wildcards, grown until it is unique in the new build.
            const std::string why = " differs from the older build's code at its site as the record keeps it, and "
                                    "the record can't show that it matches nowhere else there (else the new site "
                                    "is other code)";
            const std::optional<MadeSignature> both =
                signatureMatchingRecordedSite(newer, newSite, site.recorded->code);
            const std::vector<uint8_t *> again =
                both ? findEveryInRanges(newer.image.code, both->pattern.data(), both->mask.c_str())
                     : std::vector<uint8_t *>{};
            if (both && again.size() == 1 && again.front() == newSite) {
                lines += name + ": " + proposalText + why + ": the bytes that differ are wildcards instead\n";
                made = *both;
                fixesDisplacements = false;
                inOlderText = "at its site, as the record keeps the code there";
            } else if (isEntryOfAFunctionMatchedByItsOwnKey(older.index, placement, site.rva)) {
                // Its function is told by what no other function of either whole build has: the new
                // entry is the old one, wherever else the proposal might stand in the older build.
                lines += name + ": " + proposalText + why + ", but the site is the entry of a function matched by " +
                         matcherName(placement.matcher) + ", which no other function of either build has\n";
                inOlderText = "nowhere that the record can show (it keeps no other place with that code)";
            } else {
                return lines + name + ": not repaired: " + proposalText + why +
                       ", and with the bytes that differ as wildcards none of at most " +
                       std::to_string(site.recorded->code.size()) +
                       " bytes matches the new build only at the site: repair with the older build\n";
            }
        }
    } else {
        const std::vector<uint8_t *> inOlder =
            findEveryInRanges(older.whole->image.code, made.pattern.data(), made.mask.c_str());
        const uint8_t *oldSite = older.whole->image.base + site.rva;
        const bool atOldSite = std::find(inOlder.begin(), inOlder.end(), oldSite) != inOlder.end();
        if (!atOldSite && !inOlder.empty()) {
            // The new site's code stands elsewhere in the older build: it is other code than the old site.
            return lines + name + ": not repaired: " + proposalText + " matches the older build " +
                   times(inOlder.size()) + ", not at its site: the new site is other code\n";
        }
        onceAtOldSite = onceAtOldSite || (inOlder.size() == 1 && atOldSite);
        if (onceAtOldSite) {
            inOlderText = "once, at its site: one signature for both builds";
        } else if (atOldSite) {
            inOlderText = times(inOlder.size()) + ", its site among them (within " + std::to_string(maxRepairedLength) +
                          " bytes it can't be told from the rest there)";
        } else {
            inOlderText = times(inOlder.size()) + ", not at its site, whose code differs";
        }
    }
    repaired = true;
    lines += name + ": repaired: \"" + signatureText(made.pattern.data(), made.mask.c_str()) + "\" " +
             matchText(newMatch, newer.image.size) + olderText + "\n";
    lines += name + ": it covers " + mnemonicsText(made) + "\n";
    if (fixesDisplacements) {
        lines += name + ": its call, jump and RIP-relative displacements are fixed, as this build has them: only " +
                 "they tell the site apart, and the next update that moves what they lead to breaks it\n";
    }
    lines += name + ": the repaired signature matches the older build " + inOlderText + "\n";
    lines += name + ": for engine/signatures.h: " + signatureInitializer(name, made.pattern, made.mask) + "\n";
    return lines;
}

} // namespace

std::string repairSignature(const RepairBuild &older, const RepairBuild &newer, const FunctionMatching &matching,
                            const NamedSignature &signature, const RepairOptions &options, bool &repaired) {
    repaired = false;
    const std::string &name = signature.name;
    const std::vector<uint8_t *> oldMatches =
        findEveryInRanges(older.image.code, signature.pattern.data(), signature.mask.c_str());
    if (oldMatches.size() != 1) {
        std::string line = name + ": not repaired: it matches the older build " + times(oldMatches.size()) +
                           ", and a repair starts from its one match there";
        for (size_t m = 0; m < oldMatches.size() && m < ambiguousMatchesShown; ++m) {
            line += (m == 0 ? ": " : "; ") + matchText(describeMatch(older.image, oldMatches[m]), older.image.size);
        }
        return line + "\n";
    }
    uint8_t *const site = oldMatches.front();
    const SignatureMatch match = describeMatch(older.image, site);
    const bool targetInCode = match.hasTarget && match.targetRva >= 0 && match.targetRva < older.image.size &&
                              codeRangeOf(older.image, older.image.base + match.targetRva) != nullptr;
    return repairAt({older.index, &older, nullptr}, {rvaOf(older.image, site), match, targetInCode, nullptr}, newer,
                    matching, signature, options, repaired);
}

std::string repairSignatureFromRecord(const SiteRecord &record, const RepairBuild &newer,
                                      const FunctionMatching &matching, const NamedSignature &signature,
                                      const RepairOptions &options, bool &repaired) {
    repaired = false;
    const RecordedSite *recorded = recordedSiteOf(record, signature.pattern, signature.mask);
    if (recorded == nullptr) {
        return signature.name + ": not repaired: the record holds no site of this signature (a record holds " +
               "the sites of the signatures it was made for, as they matched the older build once)\n";
    }
    SignatureMatch match{};
    match.rva = recorded->rva;
    match.hasTarget = recorded->hasTarget;
    match.targetRva = recorded->targetRva;
    match.withoutTarget = recorded->withoutTarget;
    // Only a function of the record tells that the target is code.
    const bool targetInCode = match.hasTarget && match.targetRva >= 0 && match.targetRva < record.imageSize &&
                              functionAt(record.index, static_cast<uint32_t>(match.targetRva)) != noFunction;
    return repairAt({record.index, nullptr, &record}, {recorded->rva, match, targetInCode, recorded}, newer, matching,
                    signature, options, repaired);
}

std::vector<UnwindEntry> unwindEntries(const CodeImage &image) {
    std::vector<UnwindEntry> entries;
    const auto readable = [&](uint64_t rva, uint64_t size) {
        return rva <= image.size && size <= image.size - rva && isReadable(image.base + rva, size);
    };
    IMAGE_DOS_HEADER dos;
    if (!readable(0, sizeof dos)) {
        return entries;
    }
    std::memcpy(&dos, image.base, sizeof dos);
    IMAGE_NT_HEADERS64 headers;
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 || !readable(dos.e_lfanew, sizeof headers)) {
        return entries;
    }
    std::memcpy(&headers, image.base + dos.e_lfanew, sizeof headers);
    if (headers.Signature != IMAGE_NT_SIGNATURE || headers.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        headers.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXCEPTION) {
        return entries;
    }
    const IMAGE_DATA_DIRECTORY &directory = headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    const uint64_t count = directory.Size / sizeof(RUNTIME_FUNCTION);
    if (count == 0 || !readable(directory.VirtualAddress, count * sizeof(RUNTIME_FUNCTION))) {
        return entries;
    }
    for (uint64_t f = 0; f < count; ++f) {
        RUNTIME_FUNCTION function;
        std::memcpy(&function, image.base + directory.VirtualAddress + f * sizeof function, sizeof function);
        // The unwind information's first byte holds its version and, above them, its flags.
        const uint32_t info = function.UnwindData;
        const bool chained = readable(info, 1) && ((image.base[info] >> 3) & UNW_FLAG_CHAININFO) != 0;
        entries.push_back({function.BeginAddress, function.EndAddress, chained});
    }
    return entries;
}

std::vector<uint32_t> unwindFunctionStarts(const CodeImage &image) {
    std::vector<uint32_t> starts;
    for (const UnwindEntry &entry : unwindEntries(image)) {
        starts.push_back(entry.begin);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

RecordedSite siteToRecord(const CodeImage &image, const BaseRelocations &relocations, const NamedSignature &signature,
                          uint8_t *match) {
    RecordedSite site;
    const SignatureMatch described = describeMatch(image, match);
    site.name = signature.name;
    site.pattern = signature.pattern;
    site.mask = signature.mask;
    site.rva = described.rva;
    site.hasTarget = described.hasTarget;
    site.targetRva = described.targetRva;
    site.withoutTarget = described.hasTarget ? "" : described.withoutTarget;
    const MemoryRange *range = rangeOf(image, match);
    const size_t available = range == nullptr ? 0 : static_cast<size_t>(range->begin + range->size - match);
    const size_t kept = std::min(available, recordedSiteBytes);
    site.code.assign(match, match + kept);
    // The bytes a rebuild moves, instruction by instruction; where the bytes stop being instructions,
    // none counts as fixed.
    site.moving.assign(kept, '?');
    for (size_t offset = 0; offset < kept;) {
        const std::optional<Instruction> instruction =
            decodeInstruction(match + offset, available - offset, uint64_t{site.rva} + offset);
        if (!instruction) {
            break;
        }
        for (size_t k = 0; k < instruction->length && offset + k < kept; ++k) {
            const bool inRelative = k >= instruction->relative.offset &&
                                    k < size_t{instruction->relative.offset} + instruction->relative.size;
            site.moving[offset + k] =
                inRelative || isRelocated(relocations, static_cast<uint32_t>(site.rva + offset + k), 1) ? '?' : 'x';
        }
        offset += instruction->length;
    }
    // The places that hold the site's code, moving bytes aside, narrowed byte by byte until few
    // enough are left to keep.
    size_t length = 0;
    size_t fixed = 0;
    for (; length < kept && fixed < minMadeFixedBytes; ++length) {
        fixed += site.moving[length] == 'x' ? 1 : 0;
    }
    if (fixed < minMadeFixedBytes) {
        return site;
    }
    const std::vector<uint8_t> pattern(site.code.begin(), site.code.begin() + static_cast<std::ptrdiff_t>(length));
    std::vector<LiveMatch> live = liveMatches(image, pattern, site.moving.substr(0, length));
    for (;; ++length) {
        if (live.size() <= maxLookAlikes + 1) {
            site.lookAlikeLength = length;
            break;
        }
        if (length == kept) {
            return site;
        }
        narrow(live, site.code, site.moving.substr(0, length + 1), length);
    }
    for (const LiveMatch &other : live) {
        if (other.start != match) {
            const size_t size = std::min(static_cast<size_t>(other.end - other.start), recordedSiteBytes);
            site.lookAlikes.push_back(
                {rvaOf(image, other.start), std::vector<uint8_t>(other.start, other.start + size)});
        }
    }
    return site;
}
