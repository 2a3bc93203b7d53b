// What --repair costs before its first signature: indexing both builds and matching their
// functions, apart, on two builds given as PE files. Native, so that a profiler can see into it.
//   match_bench <older.dll> <newer.dll> [rounds]
// Prints, per round, the seconds of each index and of the matching, and the functions matched by
// each matcher.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "pe_file.h"
#include "tools/function_matcher.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    const int rounds = argc > 3 && !onePair ? std::atoi(argv[3]) : 1;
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
