// findSite, the search of --repair for a site in a newer build, over real x86-64 code: the
// executable sections of Wine's 64-bit PE DLLs (48.7 MiB of distinct code on the machine measured)
// as the older build, and as the newer the same code with 16 bytes of int3 put before a function
// every 64 KiB, so that everything after moves, as a rebuild moves it. The sites are 100
// function entries spread over the code; each iteration finds one, so the time per iteration is the
// time per signature. Counters: the share of sites found, and how many were put anywhere else.
//   BM_findSite/distinct: the distinct code alone: each site's code is there once.
//   BM_findSite/128MiB: the code repeated to 128 MiB, the scanner benchmark's haystack: each site's
//     code is there two or three times, so that every window size is weighed before the search
//     declines: the most a site costs.
//   BM_indexCalls: the calls of the 128 MiB indexed, once per build for all of a run's signatures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "real_code.h"
#include "site_finder.h"

namespace {

const char *const codeFolder = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";
constexpr size_t repeatedSize = 128u << 20;
constexpr size_t siteCount = 100;
constexpr size_t moveEvery = 64u << 10;
constexpr size_t paddingPut = 16;

struct Builds {
    std::vector<uint8_t> older;
    std::vector<uint8_t> newer;
    CodeImage olderImage{nullptr, 0, {}};
    CodeImage newerImage{nullptr, 0, {}};
    std::vector<const uint8_t *> sites;
    // Where each site is in the newer build.
    std::vector<const uint8_t *> newSites;
};

// A function's entry, as near as the bytes show: 16-byte aligned after padding (int3 or nop) or a
// ret, and no padding itself.
bool isEntry(const std::vector<uint8_t> &code, size_t at) {
    const uint8_t before = code[at - 1];
    const uint8_t first = code[at];
    return at % 16 == 0 && (before == 0xCC || before == 0x90 || before == 0xC3) && first != 0xCC && first != 0x90 &&
           first != 0x66 && first != 0x0F;
}

size_t nextEntry(const std::vector<uint8_t> &code, size_t from) {
    from = std::max<size_t>(from, 16);
    while (from < code.size() && !isEntry(code, from)) {
        ++from;
    }
    return from;
}

Builds makeBuilds(bool repeated) {
    Builds builds;
    const std::vector<uint8_t> code = executableCode(codeFolder);
    if (code.size() < (1u << 20)) {
        std::fprintf(stderr, "repair_bench: found only %zu bytes of code under %s (is wine64 installed?)\n",
                     code.size(), codeFolder);
        std::exit(1);
    }
    builds.older = code;
    while (repeated && builds.older.size() < repeatedSize) {
        const size_t take = std::min(code.size(), repeatedSize - builds.older.size());
        builds.older.insert(builds.older.end(), code.begin(), code.begin() + take);
    }
    const std::vector<uint8_t> &older = builds.older;
    std::vector<size_t> moved;
    for (size_t from = 0; from < older.size();) {
        const size_t entry = std::min(nextEntry(older, from + moveEvery), older.size());
        builds.newer.insert(builds.newer.end(), older.begin() + from, older.begin() + entry);
        if (entry < older.size()) {
            builds.newer.insert(builds.newer.end(), paddingPut, 0xCC);
            moved.push_back(entry);
        }
        from = entry;
    }
    // The sites lie in the first copy of the code, where the repeated haystack has them too.
    for (size_t s = 0; s < siteCount; ++s) {
        const size_t entry = nextEntry(older, code.size() / siteCount * s + 4096);
        builds.sites.push_back(older.data() + entry);
        const size_t before = static_cast<size_t>(std::upper_bound(moved.begin(), moved.end(), entry) - moved.begin());
        builds.newSites.push_back(builds.newer.data() + entry + paddingPut * before);
    }
    builds.olderImage = {
        builds.older.data(), static_cast<uint32_t>(builds.older.size()), {{builds.older.data(), builds.older.size()}}};
    builds.newerImage = {
        builds.newer.data(), static_cast<uint32_t>(builds.newer.size()), {{builds.newer.data(), builds.newer.size()}}};
    builds.olderImage.calls = indexCalls(builds.olderImage);
    return builds;
}

Builds &distinctBuilds() {
    static Builds built = makeBuilds(false);
    return built;
}

Builds &repeatedBuilds() {
    static Builds built = makeBuilds(true);
    return built;
}

void findSites(benchmark::State &state, Builds &builds) {
    size_t next = 0;
    size_t found = 0;
    size_t wrong = 0;
    for (auto _ : state) {
        const SiteFinding finding = findSite(builds.olderImage, builds.sites[next % siteCount], builds.newerImage);
        found += finding.site != nullptr ? 1 : 0;
        wrong += finding.site != nullptr && finding.site != builds.newSites[next % siteCount] ? 1 : 0;
        benchmark::DoNotOptimize(finding.site);
        ++next;
    }
    state.counters["found"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(next));
    state.counters["wrong"] = benchmark::Counter(static_cast<double>(wrong));
    state.counters["code_MiB"] = static_cast<double>(builds.older.size()) / (1u << 20);
}

void BM_findSite_distinct(benchmark::State &state) { findSites(state, distinctBuilds()); }
void BM_findSite_128MiB(benchmark::State &state) { findSites(state, repeatedBuilds()); }

void BM_indexCalls(benchmark::State &state) {
    const Builds &builds = repeatedBuilds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(indexCalls(builds.newerImage).size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(builds.newer.size()));
}

BENCHMARK(BM_findSite_distinct)->Name("BM_findSite/distinct")->Unit(benchmark::kMillisecond)->Iterations(siteCount);
BENCHMARK(BM_findSite_128MiB)->Name("BM_findSite/128MiB")->Unit(benchmark::kMillisecond)->Iterations(siteCount);
BENCHMARK(BM_indexCalls)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
