// What --repair costs before its first signature: indexing both builds and matching their
// functions, apart, on two builds given as PE files. Native, so that a profiler can see into it.
//   match_bench <older.dll> <newer.dll> [rounds]
// Prints, per round, the seconds of each index and of the matching, and the functions matched by
// each matcher.
//   match_bench <older.dll> <newer.dll> --exports
// Judges the matching by the names both builds export, as --repair would place a site at each one's
// entry: per matcher, the exported functions it matched to the function of the same name or to
// another (each such wrong one listed), placed or declined, and how many were left unmatched.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "pe_file.h"
#include "tools/function_matcher.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The newer function of each older function that the two builds export by the same names, where
// every such name agrees on it.
std::map<size_t, size_t> exportedPairs(const PeFile &older, const BuildIndex &olderIndex, const PeFile &newer,
                                       const BuildIndex &newerIndex) {
    std::map<size_t, size_t> pairs;
    std::set<size_t> disagreeing;
    for (const auto &[name, olderRva] : older.exports) {
        const auto newerExport = newer.exports.find(name);
        if (newerExport == newer.exports.end()) {
            continue;
        }
        const size_t a = functionAt(olderIndex, olderRva);
        const size_t b = functionAt(newerIndex, newerExport->second);
        if (a == noFunction || b == noFunction || olderIndex.functions[a].start != olderRva ||
            newerIndex.functions[b].start != newerExport->second) {
            continue;
        }
        const auto [at, added] = pairs.emplace(a, b);
        if (!added && at->second != b) {
            disagreeing.insert(a);
        }
    }
    for (size_t a : disagreeing) {
        pairs.erase(a);
    }
    return pairs;
}

void judgeByExports(const PeFile &older, const BuildIndex &olderIndex, const PeFile &newer,
                    const BuildIndex &newerIndex, const FunctionMatching &matching) {
    std::map<size_t, std::string> olderNames, newerNames;
    for (const auto &[name, rva] : older.exports) {
        olderNames.emplace(functionAt(olderIndex, rva), name);
    }
    for (const auto &[name, rva] : newer.exports) {
        newerNames.emplace(functionAt(newerIndex, rva), name);
    }
    // Right or wrong, and whether the site at the function's entry is placed there or declined.
    struct Tally {
        size_t right = 0, wrong = 0, rightDeclined = 0, wrongDeclined = 0;
    };
    std::map<std::string, Tally> byMatcher;
    size_t unmatched = 0;
    const std::map<size_t, size_t> pairs = exportedPairs(older, olderIndex, newer, newerIndex);
    for (const auto &[a, b] : pairs) {
        const size_t matched = matching.newerOf[a];
        if (matched == noFunction) {
            ++unmatched;
            continue;
        }
        Tally &tally = byMatcher[matcherName(matching.matcherOf[a])];
        const bool placed = placeSite(olderIndex, newerIndex, matching, olderIndex.functions[a].start).placed;
        if (matched == b) {
            ++(placed ? tally.right : tally.rightDeclined);
            continue;
        }
        ++(placed ? tally.wrong : tally.wrongDeclined);
        if (!placed) {
            continue;
        }
        const auto other = newerNames.find(matched);
        std::printf("wrong by %s: %s at %#x matched to %#x%s%s, not %#x\n", matcherName(matching.matcherOf[a]),
                    olderNames[a].c_str(), olderIndex.functions[a].start, newerIndex.functions[matched].start,
                    other == newerNames.end() ? "" : ", which the newer build exports as ",
                    other == newerNames.end() ? "" : other->second.c_str(), newerIndex.functions[b].start);
    }
    std::printf("%zu exported functions in both builds, %zu unmatched\n", pairs.size(), unmatched);
    for (const auto &[name, tally] : byMatcher) {
        std::printf("  %-60s %zu right, %zu wrong; declined at the entry: %zu right, %zu wrong\n", name.c_str(),
                    tally.right, tally.wrong, tally.rightDeclined, tally.wrongDeclined);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: match_bench <older> <newer> [rounds]\n");
        return 2;
    }
    // match_bench <older> <newer> --likeness <older RVA> <newer RVA>: how alike two functions are, and
    // what the matching made of each, for a look at one case.
    const bool onePair = argc == 6 && std::string(argv[3]) == "--likeness";
    const bool byExports = argc == 4 && std::string(argv[3]) == "--exports";
    const int rounds = argc > 3 && !onePair && !byExports ? std::atoi(argv[3]) : 1;
    PeFile older, newer;
    std::string error;
    if (!loadPeFile(argv[1], older, error) || !loadPeFile(argv[2], newer, error)) {
        std::fprintf(stderr, "match_bench: %s\n", error.c_str());
        return 2;
    }
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        const BuildIndex olderIndex = indexBuild(older.image, older.unwindTable, older.relocations);
        const double olderSeconds = secondsSince(start);
        start = std::chrono::steady_clock::now();
        const BuildIndex newerIndex = indexBuild(newer.image, newer.unwindTable, newer.relocations);
        const double newerSeconds = secondsSince(start);
        start = std::chrono::steady_clock::now();
        const FunctionMatching matching = matchFunctions(olderIndex, newerIndex);
        const double matchSeconds = secondsSince(start);
        if (onePair) {
            const size_t a = functionAt(olderIndex, static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 16)));
            const size_t b = functionAt(newerIndex, static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 16)));
            if (a == noFunction || b == noFunction) {
                std::fprintf(stderr, "match_bench: no function holds one of the RVAs\n");
                return 2;
            }
            const Likeness likeness = likenessOf(olderIndex, a, newerIndex, b, &matching);
            const size_t matchedTo = matching.newerOf[a];
            std::printf("older %u instructions, newer %u: %zu of %zu agree; the older is matched by %s to %s\n",
                        olderIndex.functions[a].instructionCount, newerIndex.functions[b].instructionCount,
                        likeness.agreeing, likeness.compared, matcherName(matching.matcherOf[a]),
                        matchedTo == noFunction ? "nothing"
                                                : std::to_string(newerIndex.functions[matchedTo].start).c_str());
            return 0;
        }
        if (byExports) {
            judgeByExports(older, olderIndex, newer, newerIndex, matching);
            return 0;
        }
        std::map<std::string, size_t> byMatcher;
        for (Matcher matcher : matching.matcherOf) {
            ++byMatcher[matcherName(matcher)];
        }
        std::printf("round %d: index %.3f s (%zu functions) and %.3f s (%zu functions), match %.3f s\n", round,
                    olderSeconds, olderIndex.functions.size(), newerSeconds, newerIndex.functions.size(), matchSeconds);
        for (const auto &[name, count] : byMatcher) {
            std::printf("  %-60s %zu\n", name.c_str(), count);
        }
    }
    return 0;
}
