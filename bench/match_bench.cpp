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
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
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
