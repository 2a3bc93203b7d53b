// findPattern against the plain walk, memchr and the streaming read, over 128 MiB of real x86-64 code
// (the executable sections of Wine's 64-bit PE DLLs, repeated, with each engine signature planted
// once in the last MiB) and over 32 MiB haystacks made against each signature's probe bytes; the
// three engine signatures found in one pass with findPatterns; the same cases over 1 MiB, which
// stays in the cache; and the nearest-match search over the real code for each signature with one
// and with three of its fixed bytes changed. memchr for a byte the bytes lack and the streaming read
// of every byte are the memory-bandwidth yardsticks. --scan_path=sse2|avx2|avx512 runs another path
// than the widest one the machine supports, and --record=<file> compares the run with that file's
// figures for this CPU (see scan_record.h); every other flag is Google Benchmark's own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/nearest.h"
#include "engine/scanner.h"
#include "engine/scanner_kernels.h"
#include "engine/signatures.h"
#include "real_code.h"
#include "scan_record.h"
#include "stream_read.h"

namespace {

const char *const codeFolder = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";
constexpr size_t haystackSize = 128u << 20;
constexpr size_t craftedSize = 32u << 20;
// Small enough to stay in every CPU's second- or third-level cache: what a scan does when the memory
// is no limit, and so what faster memory than this machine's will show.
constexpr size_t cachedSize = 1u << 20;

ScanPath scanPath = fastestScanPath();

// How the record names each path's read-ahead: avx512 and sse2 ask for what the record calls
// "sparse", avx2 for what it calls "everyLine" (bench/README.md describes both).
const char *readAheadName(ScanPath path) { return path == ScanPath::avx2 ? "everyLine" : "sparse"; }

uint8_t *plainWalk(uint8_t *base, size_t size, const uint8_t *pattern, const char *mask) {
    const size_t maskLength = std::strlen(mask);
    for (size_t i = 0; i + maskLength < size; ++i) {
        if (matchesAt(base + i, pattern, mask)) {
            return base + i;
        }
    }
    return nullptr;
}

[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "scan_bench: %s\n", why.c_str());
    std::exit(1);
}

// Bytes to scan, the same bytes without one value for memchr, a copy of them for the streaming read
// beside a scan, and where each planted signature starts.
struct Haystack {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> withoutByte;
    uint8_t absentByte = 0;
    std::vector<uint8_t> copy;
    size_t planted[3] = {};
};

void addYardstickBytes(Haystack &haystack) {
    haystack.copy = haystack.bytes;
    size_t counts[256] = {};
    for (uint8_t b : haystack.bytes) {
        ++counts[b];
    }
    haystack.absentByte = static_cast<uint8_t>(std::min_element(counts, counts + 256) - counts);
    haystack.withoutByte = haystack.bytes;
    std::replace(haystack.withoutByte.begin(), haystack.withoutByte.end(), haystack.absentByte,
                 static_cast<uint8_t>(haystack.absentByte ^ 1));
}

// Writes the signature at `at`, with plausible values rather than the stored zeros at its wildcards.
void plant(std::vector<uint8_t> &bytes, size_t at, const Signature &signature) {
    for (size_t k = 0; signature.mask[k] != '\0'; ++k) {
        bytes[at + k] = signature.mask[k] == 'x' ? signature.pattern[k] : static_cast<uint8_t>(0x5A + k);
    }
}

// Checks with the plain walk that the signature first occurs where it was planted, and that
// findPattern agrees.
void checkPlanted(Haystack &haystack, int n) {
    const Signature &signature = engineSignatures[n];
    uint8_t *base = haystack.bytes.data();
    const uint32_t size = static_cast<uint32_t>(haystack.bytes.size());
    uint8_t *expected = base + haystack.planted[n];
    if (plainWalk(base, size, signature.pattern, signature.mask) != expected ||
        findPatternOn(scanPath, base, size, signature.pattern, signature.mask, 0) != expected) {
        fail(std::string("signature ") + std::to_string(n + 1) + " is not found where it was planted");
    }
}

// Where signature n is planted in a haystack of `size` bytes: in its last MiB, or its last sixteenth
// when smaller, the three signatures apart.
size_t plantedAt(size_t size, int n) {
    const size_t tail = std::min<size_t>(1u << 20, size / 16);
    return size - tail + tail * 9 / 32 * static_cast<size_t>(n) + 12345;
}

Haystack buildRealCode(size_t size) {
    Haystack haystack;
    const std::vector<uint8_t> code = executableCode(codeFolder);
    if (code.size() < (1u << 20)) {
        fail(std::string("found only ") + std::to_string(code.size()) + " bytes of code under " + codeFolder +
             " (is the Debian package wine64 installed?)");
    }
    haystack.bytes.reserve(size);
    while (haystack.bytes.size() < size) {
        const size_t take = std::min(code.size(), size - haystack.bytes.size());
        haystack.bytes.insert(haystack.bytes.end(), code.begin(), code.begin() + take);
    }
    for (int n = 0; n < 3; ++n) {
        const Signature &signature = engineSignatures[n];
        if (plainWalk(haystack.bytes.data(), size, signature.pattern, signature.mask) != nullptr) {
            fail(std::string("signature ") + std::to_string(n + 1) + " already occurs in the code");
        }
    }
    for (int n = 0; n < 3; ++n) {
        haystack.planted[n] = plantedAt(size, n);
        plant(haystack.bytes, haystack.planted[n], engineSignatures[n]);
    }
    for (int n = 0; n < 3; ++n) {
        checkPlanted(haystack, n);
    }
    addYardstickBytes(haystack);
    return haystack;
}

Haystack &realCode() {
    static Haystack built = buildRealCode(haystackSize);
    return built;
}

// How the streaming read asks for bytes from memory: whichever of its forms read the real code fastest
// here, so that it stays the most a scan can reach (on one AMD EPYC asking for lines ahead made the read
// faster, on another slower, and asking once per page faster still). Each form reads the real code's
// three buffers in turn, seven times, so that no read finds the one before it in the cache; the
// medians decide.
struct StreamReadForm {
    StreamPrefetch prefetch;
    double rates[std::size(streamPrefetches)];
};

StreamReadForm timeStreamReadForms() {
    const Haystack &haystack = realCode();
    const uint8_t *const buffers[3] = {haystack.bytes.data(), haystack.withoutByte.data(), haystack.copy.data()};
    constexpr size_t forms = std::size(streamPrefetches);
    std::vector<double> rates[forms];
    for (int round = 0, next = 0; round < 7; ++round) {
        for (size_t form = 0; form < forms; ++form) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(streamRead(buffers[next++ % 3], haystackSize, streamPrefetches[form]));
            const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
            rates[form].push_back(static_cast<double>(haystackSize) / seconds.count());
        }
    }
    StreamReadForm chosen = {StreamPrefetch::none, {}};
    double fastest = 0;
    for (size_t form = 0; form < forms; ++form) {
        std::nth_element(rates[form].begin(), rates[form].begin() + rates[form].size() / 2, rates[form].end());
        chosen.rates[form] = rates[form][rates[form].size() / 2];
        if (chosen.rates[form] > fastest) {
            fastest = chosen.rates[form];
            chosen.prefetch = streamPrefetches[form];
        }
    }
    return chosen;
}

// Timed on first use, by the first benchmark that reads from memory.
std::optional<StreamReadForm> chosenStreamReadForm;

const StreamReadForm &streamReadForm() {
    if (!chosenStreamReadForm) {
        chosenStreamReadForm = timeStreamReadForms();
    }
    return *chosenStreamReadForm;
}

Haystack &cachedRealCode() {
    static Haystack built = buildRealCode(cachedSize);
    return built;
}

enum Crafted { fixedBytesAtRandom, nearMisses, nearMissesAnyByte, probePairAtHalfTheStarts, craftedKinds };
const char *const craftedNames[craftedKinds] = {"fixedBytesAtRandom", "nearMisses", "nearMissesAnyByte",
                                                "probePairAtHalfTheStarts"};

// `size` bytes made against signature n, which occurs once, where plantedAt puts it:
// - fixedBytesAtRandom: every byte one of the signature's own fixed bytes, drawn at random;
// - nearMisses: back-to-back copies of the signature that all differ from it in the same fixed byte,
//   the one the walk compares last, so that every copy passes the probe bytes it starts with;
// - nearMissesAnyByte: the same, but each copy differs in a fixed byte drawn at random;
// - probePairAtHalfTheStarts: random bytes, with the two fixed bytes the walk first compares at
//   their distance at half the starts.
Haystack buildCrafted(Crafted kind, int n, size_t size) {
    const Signature &signature = engineSignatures[n];
    const size_t maskLength = std::strlen(signature.mask);
    std::vector<size_t> fixed;
    for (size_t k = 0; k < maskLength; ++k) {
        if (signature.mask[k] == 'x') {
            fixed.push_back(k);
        }
    }
    std::mt19937_64 random(1234 + 10 * kind + n);
    const auto below = [&random](size_t bound) { return static_cast<size_t>(random() % bound); };
    uint32_t ranked[maxComparedBytes];
    const size_t rankedCount = std::min(rankFixedBytes(signature.pattern, signature.mask, ranked), maxComparedBytes);
    Haystack haystack;
    std::vector<uint8_t> &bytes = haystack.bytes;
    bytes.resize(size);
    if (kind == fixedBytesAtRandom) {
        for (uint8_t &b : bytes) {
            b = signature.pattern[fixed[below(fixed.size())]];
        }
    } else if (kind == nearMisses || kind == nearMissesAnyByte) {
        for (size_t at = 0; at + maskLength <= size; at += maskLength) {
            for (size_t k = 0; k < maskLength; ++k) {
                bytes[at + k] = signature.mask[k] == 'x' ? signature.pattern[k] : static_cast<uint8_t>(random());
            }
            const size_t changed = kind == nearMisses ? ranked[rankedCount - 1] : fixed[below(fixed.size())];
            bytes[at + changed] = static_cast<uint8_t>(bytes[at + changed] + 1 + below(255));
        }
    } else {
        for (uint8_t &b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        for (size_t at = 0; at + maskLength <= size; ++at) {
            if (random() & 1) {
                bytes[at + ranked[0]] = signature.pattern[ranked[0]];
                bytes[at + ranked[1]] = signature.pattern[ranked[1]];
            }
        }
    }
    // Break every chance occurrence, then plant the one that counts.
    uint8_t *base = bytes.data();
    uint8_t *from = base;
    while (uint8_t *match =
               plainWalk(from, static_cast<size_t>(base + size - from), signature.pattern, signature.mask)) {
        match[fixed.back()] ^= 0x80;
        from = match;
    }
    haystack.planted[n] = plantedAt(size, 0);
    plant(bytes, haystack.planted[n], signature);
    checkPlanted(haystack, n);
    addYardstickBytes(haystack);
    return haystack;
}

Haystack &crafted(Crafted kind, int n, bool cached) {
    static std::unique_ptr<Haystack> built[2][craftedKinds][3];
    std::unique_ptr<Haystack> &haystack = built[cached][kind][n];
    if (!haystack) {
        haystack = std::make_unique<Haystack>(buildCrafted(kind, n, cached ? cachedSize : craftedSize));
    }
    return *haystack;
}

// Bytes examined by a scan that stops at the planted match: everything before it and the match.
int64_t bytesExamined(const Haystack &haystack, int n) {
    return static_cast<int64_t>(haystack.planted[n] + std::strlen(engineSignatures[n].mask));
}

// Runs scan once per iteration, just after memchr and the streaming read over as many bytes as it
// examines, and times the three apart: the memory of a shared machine changes speed from one second
// to the next, so only neighbours in time compare fairly. Each of the three reads its own copy of the
// bytes, so that none finds in the last-level cache what the read before it left there: on the AMD
// EPYC measured, a read that followed one of the same 128 MiB ran up to a third faster, and a game's
// scan at its start finds nothing there. The benchmark's own time is the scan's; its counters
// vs_memchr and vs_streamRead are the scan's speed over each yardstick's, from the three totals.
template <typename Scan>
void besideYardsticks(benchmark::State &state, const Haystack &haystack, int64_t length, Scan scan) {
    using Clock = std::chrono::steady_clock;
    const StreamPrefetch prefetch =
        haystack.bytes.size() > cachedSize ? streamReadForm().prefetch : StreamPrefetch::none;
    double memchrSeconds = 0;
    double streamSeconds = 0;
    double scanSeconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(
            std::memchr(haystack.withoutByte.data(), haystack.absentByte, static_cast<size_t>(length)));
        const Clock::time_point read = Clock::now();
        benchmark::DoNotOptimize(streamRead(haystack.copy.data(), static_cast<size_t>(length), prefetch));
        const Clock::time_point scanned = Clock::now();
        scan();
        const Clock::time_point end = Clock::now();
        const double seconds = std::chrono::duration<double>(end - scanned).count();
        memchrSeconds += std::chrono::duration<double>(read - start).count();
        streamSeconds += std::chrono::duration<double>(scanned - read).count();
        scanSeconds += seconds;
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * length);
    if (scanSeconds > 0) {
        state.counters["vs_memchr"] = memchrSeconds / scanSeconds;
        state.counters["vs_streamRead"] = streamSeconds / scanSeconds;
    }
}

void findPatternOver(benchmark::State &state, Haystack &haystack, int n) {
    const Signature &signature = engineSignatures[n];
    uint8_t *base = haystack.bytes.data();
    const uint32_t size = static_cast<uint32_t>(haystack.bytes.size());
    besideYardsticks(state, haystack, bytesExamined(haystack, n), [&] {
        benchmark::DoNotOptimize(findPatternOn(scanPath, base, size, signature.pattern, signature.mask, 0));
    });
}

void BM_findPattern(benchmark::State &state) {
    findPatternOver(state, realCode(), static_cast<int>(state.range(0)) - 1);
}

void BM_referenceScan(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0)) - 1;
    const Signature &signature = engineSignatures[n];
    uint8_t *base = realCode().bytes.data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(plainWalk(base, haystackSize, signature.pattern, signature.mask));
    }
    state.SetBytesProcessed(state.iterations() * bytesExamined(realCode(), n));
}

// All three engine signatures in one pass, up to the last of the three matches.
void BM_findAnchors(benchmark::State &state) {
    uint8_t *base = realCode().bytes.data();
    PatternView signatures[3];
    for (int n = 0; n < 3; ++n) {
        signatures[n] = {engineSignatures[n].pattern, engineSignatures[n].mask};
    }
    int64_t examined = 0;
    for (int n = 0; n < 3; ++n) {
        examined = std::max(examined, bytesExamined(realCode(), n));
    }
    besideYardsticks(state, realCode(), examined, [&] {
        uint8_t *found[3] = {};
        findPatternsOn(scanPath, base, haystackSize, signatures, 3, found);
        benchmark::DoNotOptimize(found);
    });
}

// memchr over all 128 MiB of the real code, on its own: the nearest-match search's yardstick.
void BM_memchr(benchmark::State &state) {
    const Haystack &haystack = realCode();
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memchr(haystack.withoutByte.data(), haystack.absentByte, haystackSize));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(haystackSize));
}

// Signature n with `changed` of its fixed bytes altered, spread over it: the planted copy then
// differs from it in that many bytes, as a site does after a game update.
std::vector<uint8_t> changedPattern(int n, size_t changed) {
    const Signature &signature = engineSignatures[n];
    std::vector<uint8_t> pattern(signature.pattern, signature.pattern + std::strlen(signature.mask));
    std::vector<size_t> fixed;
    for (size_t k = 0; k < pattern.size(); ++k) {
        if (signature.mask[k] == 'x') {
            fixed.push_back(k);
        }
    }
    for (size_t c = 0; c < changed; ++c) {
        pattern[fixed[fixed.size() - 1 - c * (fixed.size() - 1) / 2]] ^= 0x10;
    }
    return pattern;
}

// The nearest starts (3, as the anchors tool lists by default) within a quarter of the fixed bytes,
// or within the bytes changed if more, over all 128 MiB: the search has no match to stop at.
void BM_nearest(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0)) - 1;
    const size_t changed = static_cast<size_t>(state.range(1));
    const Signature &signature = engineSignatures[n];
    const std::vector<uint8_t> pattern = changedPattern(n, changed);
    size_t fixedCount = 0;
    for (size_t k = 0; signature.mask[k] != '\0'; ++k) {
        fixedCount += signature.mask[k] == 'x' ? 1 : 0;
    }
    const size_t maxDifferent = std::max(fixedCount / 4, changed);
    Haystack &haystack = realCode();
    uint8_t *base = haystack.bytes.data();
    uint8_t *planted = base + haystack.planted[n];
    {
        NearestSearch search(pattern.data(), signature.mask, maxDifferent, 3);
        search.searchOn(scanPath, base, haystackSize);
        const std::vector<NearMatch> nearest = search.nearest();
        if (std::none_of(nearest.begin(), nearest.end(), [&](const NearMatch &m) { return m.start == planted; })) {
            fail("signature " + std::to_string(n + 1) + " with " + std::to_string(changed) +
                 " bytes changed: its planted copy is not among the nearest");
        }
    }
    for (auto _ : state) {
        NearestSearch search(pattern.data(), signature.mask, maxDifferent, 3);
        search.searchOn(scanPath, base, haystackSize);
        benchmark::DoNotOptimize(search.nearest().size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(haystackSize));
}

// Every byte of the haystack loaded once with the widest loads there are: what the memory (or the
// cache) can give one core, the most any scan of these bytes can reach.
void streamReadOver(benchmark::State &state, Haystack &haystack, bool fromMemory) {
    const uint8_t *bytes = haystack.bytes.data();
    const StreamPrefetch prefetch = fromMemory ? streamReadForm().prefetch : StreamPrefetch::none;
    for (auto _ : state) {
        benchmark::DoNotOptimize(streamRead(bytes, haystack.bytes.size(), prefetch));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(haystack.bytes.size()));
}

void BM_streamRead(benchmark::State &state) { streamReadOver(state, realCode(), true); }

// The streaming read with range(0) more vector instructions on each load, beside the read alone: how
// much of the memory's speed a loop keeps that does that much work per load, as a scan must.
void BM_streamReadWithWork(benchmark::State &state) {
    Haystack &haystack = realCode();
    const size_t instructions = static_cast<size_t>(state.range(0));
    besideYardsticks(state, haystack, haystackSize, [&] {
        benchmark::DoNotOptimize(
            streamReadWithWork(haystack.bytes.data(), haystackSize, streamReadForm().prefetch, instructions));
    });
}

BENCHMARK(BM_findPattern)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_findAnchors)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_referenceScan)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memchr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nearest)->ArgsProduct({{1, 2, 3}, {1, 3}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_streamRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_streamReadWithWork)
    ->Apply([](benchmark::internal::Benchmark *benchmark) {
        for (size_t instructions : streamReadWorks) {
            benchmark->Arg(static_cast<int64_t>(instructions));
        }
    })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The crafted cases, at 32 MiB and in the cache; and the real code in the cache, with the streaming
// read of those bytes. Each scan runs beside memchr over its own bytes.
void registerCraftedAndCached() {
    for (const bool cached : {false, true}) {
        const std::string prefix = cached ? "/cached/" : "/";
        for (Crafted kind : {fixedBytesAtRandom, nearMisses, nearMissesAnyByte, probePairAtHalfTheStarts}) {
            for (int n = 0; n < 3; ++n) {
                const std::string suffix = prefix + craftedNames[kind] + "/" + std::to_string(n + 1);
                benchmark::RegisterBenchmark(
                    ("BM_findPattern" + suffix).c_str(),
                    [kind, n, cached](benchmark::State &state) { findPatternOver(state, crafted(kind, n, cached), n); })
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    for (int n = 0; n < 3; ++n) {
        benchmark::RegisterBenchmark(("BM_findPattern/cached/" + std::to_string(n + 1)).c_str(),
                                     [n](benchmark::State &state) { findPatternOver(state, cachedRealCode(), n); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_streamRead/cached", [](benchmark::State &state) {
        streamReadOver(state, cachedRealCode(), false);
    })->Unit(benchmark::kMillisecond);
}

// Passes every report to the reporter --benchmark_format asks for, and keeps each benchmark's
// bytes per second and its speed beside the yardsticks in the same iterations (as "<name>:vs_memchr"
// and "<name>:vs_streamRead"): the medians when repeated, and their standard deviations apart. Names
// lose the "/manual_time" that the library adds to benchmarks that time themselves.
class RateCollector : public benchmark::BenchmarkReporter {
public:
    explicit RateCollector(benchmark::BenchmarkReporter *display) : display_(display) {}
    bool ReportContext(const Context &context) override { return display_->ReportContext(context); }
    void ReportRuns(const std::vector<Run> &runs) override {
        display_->ReportRuns(runs);
        for (const Run &run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool deviation = run.run_type == Run::RT_Aggregate && run.aggregate_name == "stddev";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !deviation && !single) {
                continue;
            }
            std::string name = run.run_name.str();
            const std::string manualTime = "/manual_time";
            if (name.size() > manualTime.size() &&
                name.compare(name.size() - manualTime.size(), manualTime.size(), manualTime) == 0) {
                name.resize(name.size() - manualTime.size());
            }
            for (const char *counter : {"bytes_per_second", "vs_memchr", "vs_streamRead"}) {
                const auto value = run.counters.find(counter);
                if (value != run.counters.end()) {
                    (deviation ? deviations
                               : rates)[std::string(counter) == "bytes_per_second" ? name : name + ":" + counter] =
                        value->second;
                }
            }
        }
    }
    void Finalize() override { display_->Finalize(); }

    std::map<std::string, double> rates;
    std::map<std::string, double> deviations;

private:
    benchmark::BenchmarkReporter *display_;
};

// Each scan as a multiple of memchr and of the streaming read over the same bytes, measured beside
// it in the same iterations; the nearest-match search against the separate memchr and streaming-read
// runs. "-" for a case not run.
void printRatios(FILE *out, const std::map<std::string, double> &rates) {
    const auto format = [](double value) {
        char text[16];
        std::snprintf(text, sizeof text, "%.2f", value);
        return std::string(text);
    };
    const auto ratio = [&](const std::string &numerator, const std::string &denominator) {
        const auto a = rates.find(numerator);
        const auto b = rates.find(denominator);
        return a != rates.end() && b != rates.end() && a->second > 0 && b->second > 0 ? format(a->second / b->second)
                                                                                      : std::string("-");
    };
    // The scan's speed over a yardstick's, or with `asTime` the scan's time over the yardstick's.
    const auto beside = [&](const std::string &scan, const char *yardstick, bool asTime = false) {
        const auto value = rates.find(scan + ":vs_" + yardstick);
        if (value == rates.end() || value->second <= 0) {
            return std::string("-");
        }
        return format(asTime ? 1 / value->second : value->second);
    };
    const auto gigabytes = [&rates](const std::string &name) {
        const auto rate = rates.find(name);
        char text[16] = "-";
        if (rate != rates.end()) {
            std::snprintf(text, sizeof text, "%.1f", rate->second / 1e9);
        }
        return std::string(text);
    };
    std::fprintf(out, "\nScan path: %s (the default on this machine: %s). Medians when repeated.\n",
                 scanPathName(scanPath), scanPathName(fastestScanPath()));
    std::fprintf(out,
                 "Streaming read (%zu-byte loads): %s GB/s over 128 MiB, %s GB/s over 1 MiB in the cache; memchr "
                 "%s GB/s over 128 MiB.\n",
                 streamReadWidth(), gigabytes("BM_streamRead").c_str(), gigabytes("BM_streamRead/cached").c_str(),
                 gigabytes("BM_memchr").c_str());
    if (chosenStreamReadForm) {
        std::fprintf(out, "From memory, the streaming read with");
        for (size_t form = 0; form < std::size(streamPrefetches); ++form) {
            std::fprintf(out, "%s %s: %.1f GB/s", form == 0 ? "" : ",", streamPrefetchName(streamPrefetches[form]),
                         chosenStreamReadForm->rates[form] / 1e9);
        }
        std::fprintf(out, ".\nIt runs with %s, the fastest here.\n",
                     streamPrefetchName(chosenStreamReadForm->prefetch));
    }
    std::fprintf(out, "The streaming read with more vector instructions on each load, x the read alone beside it:");
    for (size_t instructions : streamReadWorks) {
        std::fprintf(out, " %zu: %s", instructions,
                     beside("BM_streamReadWithWork/" + std::to_string(instructions), "streamRead").c_str());
    }
    std::fprintf(out, "\nEach scan against memchr and the streaming read over the same bytes, run just before it.\n");
    std::fprintf(out, "Real code, 128 MiB (targets: each >= 0.95 x the streaming read; one pass <= 1.1 x memchr's "
                      "time):\n");
    for (const char *n : {"1", "2", "3"}) {
        const std::string scan = std::string("BM_findPattern/") + n;
        std::fprintf(out, "  signature %s: %s x memchr speed, %s x the streaming read, %s x the plain walk\n", n,
                     beside(scan, "memchr").c_str(), beside(scan, "streamRead").c_str(),
                     ratio(scan, std::string("BM_referenceScan/") + n).c_str());
    }
    std::fprintf(out, "  all three anchors in one pass: %s x memchr's time, %s x the streaming read's time\n",
                 beside("BM_findAnchors", "memchr", true).c_str(),
                 beside("BM_findAnchors", "streamRead", true).c_str());
    std::fprintf(out, "Nearest starts in the real code, x memchr speed (x the streaming read), from their separate "
                      "runs (target: each >= 0.1 x memchr speed):\n");
    for (const char *n : {"1", "2", "3"}) {
        std::fprintf(out, "  signature %s:", n);
        for (const char *changed : {"1", "3"}) {
            const std::string name = std::string("BM_nearest/") + n + "/" + changed;
            std::fprintf(out, "  %s changed: %s (%s)", changed, ratio(name, "BM_memchr").c_str(),
                         ratio(name, "BM_streamRead").c_str());
        }
        std::fprintf(out, "\n");
    }
    const auto printCrafted = [&](const std::string &prefix) {
        for (const char *name : craftedNames) {
            std::fprintf(out, "  %-25s", name);
            for (const char *n : {"1", "2", "3"}) {
                const std::string scan = "BM_findPattern" + prefix + name + "/" + n;
                std::fprintf(out, "  signature %s: %s (%s)", n, beside(scan, "memchr").c_str(),
                             beside(scan, "streamRead").c_str());
            }
            std::fprintf(out, "\n");
        }
    };
    std::fprintf(out, "Crafted, 32 MiB, x memchr speed (x the streaming read) (target: each >= 0.6 x memchr speed):\n");
    printCrafted("/");
    std::fprintf(out, "In the cache, 1 MiB, x memchr speed (x the streaming read):\n");
    std::fprintf(out, "  %-25s", "real code");
    for (const char *n : {"1", "2", "3"}) {
        const std::string scan = std::string("BM_findPattern/cached/") + n;
        std::fprintf(out, "  signature %s: %s (%s)", n, beside(scan, "memchr").c_str(),
                     beside(scan, "streamRead").c_str());
    }
    std::fprintf(out, "\n");
    printCrafted("/cached/");
}

// Each case run beside memchr, as its time over memchr's time and that ratio's standard deviation,
// from its median speed over memchr's and the deviation of that speed.
std::map<std::string, MeasuredCase> timesBesideMemchr(const RateCollector &collector) {
    const std::string suffix = ":vs_memchr";
    std::map<std::string, MeasuredCase> cases;
    for (const auto &[key, speed] : collector.rates) {
        if (key.size() <= suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0 ||
            speed <= 0) {
            continue;
        }
        const auto deviation = collector.deviations.find(key);
        const double speedDeviation = deviation == collector.deviations.end() ? 0 : deviation->second;
        cases[key.substr(0, key.size() - suffix.size())] = {1 / speed, speedDeviation / (speed * speed)};
    }
    return cases;
}

} // namespace

int main(int argc, char **argv) {
    // By default nine repetitions in random order, so that load from elsewhere on the machine falls
    // on every benchmark alike, and only the aggregates reported; the README's figures are the
    // medians of such a run. Flags given on the command line come later and win.
    char repetitions[] = "--benchmark_repetitions=9";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    std::vector<char *> arguments = {argv[0], repetitions, interleaving, aggregatesOnly};
    std::string format = "console";
    std::string recordFile;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--scan_path=", 0) == 0) {
            const std::string name = argument.substr(std::strlen("--scan_path="));
            bool known = false;
            for (ScanPath path : {ScanPath::sse2, ScanPath::avx2, ScanPath::avx512}) {
                if (name == scanPathName(path)) {
                    scanPath = path;
                    known = true;
                }
            }
            if (!known || !cpuSupports(scanPath)) {
                fail("--scan_path=" + name + ": not a path this machine supports (sse2, avx2, avx512)");
            }
            continue;
        }
        if (argument.rfind("--record=", 0) == 0) {
            recordFile = argument.substr(std::strlen("--record="));
            continue;
        }
        if (argument.rfind("--benchmark_format=", 0) == 0) {
            format = argument.substr(std::strlen("--benchmark_format="));
        }
        arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }
    // Read before the run, so that a record it cannot read stops it at once.
    std::vector<RecordedCpu> record;
    if (!recordFile.empty() && !readRecord(recordFile, record)) {
        return 1;
    }
    benchmark::AddCustomContext("scan_path", scanPathName(scanPath));
    registerCraftedAndCached();
    RateCollector collector(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    // After the report itself; on standard error when standard output carries JSON or CSV.
    std::fflush(stdout);
    FILE *const out = format == "console" ? stdout : stderr;
    printRatios(out, collector.rates);
    if (!recordFile.empty()) {
        const std::string scanForm = std::string(scanPathName(scanPath)) + "/" + readAheadName(scanPath);
        compareWithRecord(out, recordFile, record, thisCpuModel(), scanForm, timesBesideMemchr(collector));
    }
    return 0;
}
