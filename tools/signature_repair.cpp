#include "signature_repair.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "engine/nearest.h"
#include "engine/signatures.h"
#include "instructions.h"

namespace {

// The bytes around a site that tell it from other starts: some before it, and more after it, where
// the signature and its growth lie.
constexpr size_t contextBefore = 64;
constexpr size_t contextAfter = 128;
// A site is clear when at least half of its context agrees and no other start comes within this
// many agreeing bytes of it: a few instructions' worth.
constexpr size_t clearMargin = 16;

std::string hexByte(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::string times(size_t count) { return count == 1 ? "once" : std::to_string(count) + " times"; }

const MemoryRange *rangeOf(const CodeImage &image, const uint8_t *address) {
    for (const MemoryRange &range : image.code) {
        if (address >= range.begin && address < range.begin + range.size) {
            return &range;
        }
    }
    return nullptr;
}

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

struct Agreement {
    size_t equal = 0;
    size_t compared = 0;
};

// How many bytes around the candidate in the newer build equal those at the same distance from the
// site in the older build, over the bytes that both builds' code holds.
Agreement contextAgreement(const CodeImage &older, const uint8_t *site, const CodeImage &newer,
                           const uint8_t *candidate) {
    const MemoryRange &oldRange = *rangeOf(older, site);
    const MemoryRange &newRange = *rangeOf(newer, candidate);
    const size_t before = std::min(
        {contextBefore, static_cast<size_t>(site - oldRange.begin), static_cast<size_t>(candidate - newRange.begin)});
    const size_t after = std::min({contextAfter, static_cast<size_t>(oldRange.begin + oldRange.size - site),
                                   static_cast<size_t>(newRange.begin + newRange.size - candidate)});
    Agreement agreement;
    for (const uint8_t *a = site - before, *b = candidate - before; a < site + after; ++a, ++b) {
        agreement.equal += *a == *b ? 1 : 0;
        ++agreement.compared;
    }
    return agreement;
}

struct WeighedStart {
    uint8_t *start;
    Agreement agreement;
};

// A repaired signature must fit where engine/signatures.h keeps its patterns.
static_assert(maxRepairedLength <= sizeof(Signature::pattern));

// The most starts a repair weighs as the new site.
constexpr size_t maxWeighedStarts = 1000000;

std::string agreementText(const Agreement &agreement) {
    return std::to_string(agreement.equal) + " of " + std::to_string(agreement.compared) +
           " context bytes agree with the older build";
}

// A match still possible for a growing signature: its start and the end of its range.
struct LiveMatch {
    const uint8_t *start;
    const uint8_t *end;
};

std::vector<LiveMatch> liveMatches(const CodeImage &image, const std::vector<uint8_t> &pattern,
                                   const std::string &mask) {
    std::vector<LiveMatch> live;
    for (uint8_t *match : findEveryInRanges(image.code, pattern.data(), mask.c_str())) {
        const MemoryRange &range = *rangeOf(image, match);
        live.push_back({match, range.begin + range.size});
    }
    return live;
}

// Keeps the matches that hold the signature's newly added byte k too.
void narrow(std::vector<LiveMatch> &live, size_t k, bool fixed, uint8_t value) {
    live.erase(std::remove_if(live.begin(), live.end(),
                              [&](const LiveMatch &match) {
                                  return match.start + k >= match.end || (fixed && match.start[k] != value);
                              }),
               live.end());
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
    for (const NearMatch &near : search.nearest()) {
        candidates.push_back({describeMatch(image, near.start), near.start, differencesAt(near.start, signature)});
    }
    return candidates;
}

std::string formatNearest(const std::string &name, const std::vector<NearCandidate> &candidates, size_t fixedCount,
                          size_t maxDifferent, uint32_t imageSize) {
    if (candidates.empty()) {
        return name + ": no start with at most " + std::to_string(maxDifferent) + " of its " +
               std::to_string(fixedCount) + " fixed bytes different\n";
    }
    std::string lines;
    for (const NearCandidate &candidate : candidates) {
        lines += name + ": nearest " + matchText(candidate.match, imageSize) + ": " +
                 differencesText(candidate.differences, fixedCount) + "\n";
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

std::string repairSignature(const CodeImage &older, const CodeImage &newer, const NamedSignature &signature,
                            const RepairOptions &options, bool &repaired) {
    repaired = false;
    const std::string &name = signature.name;
    const size_t fixedCount = fixedByteCount(signature.mask);
    const std::vector<uint8_t *> oldMatches =
        findEveryInRanges(older.code, signature.pattern.data(), signature.mask.c_str());
    if (oldMatches.size() != 1) {
        std::string line = name + ": not repaired: it matches the older build " + times(oldMatches.size()) +
                           ", and a repair starts from its one match there";
        for (size_t m = 0; m < oldMatches.size() && m < ambiguousMatchesShown; ++m) {
            line += (m == 0 ? ": " : "; ") + matchText(describeMatch(older, oldMatches[m]), older.size);
        }
        return line + "\n";
    }
    uint8_t *const site = oldMatches.front();
    const SignatureMatch oldSite = describeMatch(older, site);

    // The site in the newer build: of the starts within the bound, exact matches included, the one
    // whose surroundings agree best with the older site's. All are weighed: after an update many
    // starts may be as near as the site, and only the context tells them apart.
    const size_t exactCount = findEveryInRanges(newer.code, signature.pattern.data(), signature.mask.c_str()).size();
    NearestSearch search(signature.pattern.data(), signature.mask.c_str(), options.maxDifferent, maxWeighedStarts);
    for (const MemoryRange &range : newer.code) {
        search.search(range.begin, range.size);
    }
    std::vector<WeighedStart> weighed;
    for (const NearMatch &near : search.nearest()) {
        weighed.push_back({near.start, contextAgreement(older, site, newer, near.start)});
    }
    if (weighed.empty()) {
        return name + ": not repaired: no start in the new build has at most " + std::to_string(options.maxDifferent) +
               " of its " + std::to_string(fixedCount) + " fixed bytes different\n";
    }
    std::stable_sort(weighed.begin(), weighed.end(), [](const WeighedStart &a, const WeighedStart &b) {
        return a.agreement.equal > b.agreement.equal;
    });
    const WeighedStart &best = weighed.front();
    const bool clear = best.agreement.equal * 2 >= best.agreement.compared &&
                       (weighed.size() == 1 || best.agreement.equal >= weighed[1].agreement.equal + clearMargin);
    const auto weighedText = [&](const WeighedStart &each) {
        return matchText(describeMatch(newer, each.start), newer.size) + ": " +
               differencesText(differencesAt(each.start, signature), fixedCount) + "; " + agreementText(each.agreement);
    };
    if (!clear) {
        std::string lines;
        const size_t shown = std::min(weighed.size(), std::max<size_t>(options.candidates, 2));
        for (size_t w = 0; w < shown; ++w) {
            lines += name + ": considered " + weighedText(weighed[w]) + "\n";
        }
        return lines + name + ": not repaired: no candidate is clearly the site (" +
               (best.agreement.equal * 2 < best.agreement.compared ? "none agrees with half of its context"
                                                                   : "two agree almost equally") +
               (weighed.size() > shown ? "; " + std::to_string(weighed.size() - shown) + " more weighed" : "") + ")\n";
    }
    uint8_t *const newSite = best.start;
    const SignatureMatch newMatch = describeMatch(newer, newSite);
    const std::string olderText = " (older build: " + matchText(oldSite, older.size) + ")";
    std::string lines = name + ": the new site " + weighedText(best) + "\n";
    if (exactCount == 1 && differencesAt(newSite, signature).empty()) {
        repaired = true;
        return lines + name + ": needs no repair: found once " + matchText(newMatch, newer.size) + olderText + "\n";
    }

    // The proposal starts at the same instruction: its fixed bytes where both builds agree, wildcards
    // where they differ and where the signature had them (the displacement among them).
    std::vector<uint8_t> pattern;
    std::string mask;
    for (size_t k = 0; k < signature.mask.size(); ++k) {
        const bool fixed = signature.mask[k] == 'x' && site[k] == newSite[k];
        pattern.push_back(fixed ? newSite[k] : 0);
        mask += fixed ? 'x' : '?';
    }
    if (fixedByteCount(mask) == 0) {
        return lines + name + ": not repaired: none of its fixed bytes is the same at both sites\n";
    }
    std::vector<LiveMatch> newLive = liveMatches(newer, pattern, mask);
    std::vector<LiveMatch> oldLive = liveMatches(older, pattern, mask);
    const MemoryRange &oldRange = *rangeOf(older, site);
    const MemoryRange &newRange = *rangeOf(newer, newSite);
    const size_t room =
        std::max(mask.size(), std::min({maxRepairedLength, static_cast<size_t>(oldRange.begin + oldRange.size - site),
                                        static_cast<size_t>(newRange.begin + newRange.size - newSite)}));
    size_t uniqueInNewer = newLive.size() == 1 ? mask.size() : 0;
    // It grows over the following bytes, each fixed where both builds agree, until it matches each
    // build once.
    while ((newLive.size() > 1 || oldLive.size() > 1) && mask.size() < room) {
        const size_t k = mask.size();
        const bool fixed = site[k] == newSite[k];
        pattern.push_back(fixed ? newSite[k] : 0);
        mask += fixed ? 'x' : '?';
        narrow(newLive, k, fixed, newSite[k]);
        narrow(oldLive, k, fixed, newSite[k]);
        if (uniqueInNewer == 0 && newLive.size() == 1) {
            uniqueInNewer = mask.size();
        }
    }
    if (newLive.size() > 1) {
        return lines + name + ": not repaired: at " + std::to_string(mask.size()) +
               " bytes (the most it may grow to) it still matches the new build " + times(newLive.size()) + "\n";
    }
    const bool capReached = oldLive.size() > 1;
    if (capReached) {
        // Matching the older build once too was not to be had: the shortest that matches the newer once.
        pattern.resize(uniqueInNewer);
        mask.resize(uniqueInNewer);
    }
    // Trailing wildcards add nothing but length; the first seven bytes hold the instruction whose
    // displacement the mod reads.
    while (mask.size() > 7 && mask.back() != 'x') {
        pattern.pop_back();
        mask.pop_back();
    }

    // The tool's own search has the last word: exactly one match in the newer build, at the site.
    const std::vector<uint8_t *> check = findEveryInRanges(newer.code, pattern.data(), mask.c_str());
    if (check.size() != 1 || check.front() != newSite) {
        return lines + name + ": not repaired: the proposal \"" + signatureText(pattern.data(), mask.c_str()) +
               "\" matches the new build " + times(check.size()) + ", not once at the site\n";
    }
    const std::vector<uint8_t *> inOlder = findEveryInRanges(older.code, pattern.data(), mask.c_str());
    const bool onceAtOldSite = inOlder.size() == 1 && inOlder.front() == site;
    repaired = true;
    lines += name + ": repaired: \"" + signatureText(pattern.data(), mask.c_str()) + "\" " +
             matchText(newMatch, newer.size) + olderText + "\n";
    lines += name + ": the repaired signature matches the older build " +
             (onceAtOldSite ? std::string("once, at its site")
                            : times(inOlder.size()) + (capReached ? " (it reached " + std::to_string(room) +
                                                                        " bytes, the most it may grow to, first)"
                                                                  : std::string())) +
             "\n";
    lines += name + ": for engine/signatures.h: " + signatureInitializer(name, pattern, mask) + "\n";
    return lines;
}
