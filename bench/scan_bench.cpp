// findPattern against the plain walk and against memchr, over 128 MiB of real x86-64 code: the
// executable sections of Wine's 64-bit PE DLLs, repeated, with each engine signature planted once
// in the last MiB. memchr for a byte the buffer lacks is the memory-bandwidth yardstick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/scanner.h"
#include "engine/signatures.h"

namespace {

const char *const codeFolder = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";
constexpr size_t haystackSize = 128u << 20;

uint32_t readLittleEndian32(const std::vector<uint8_t> &bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Appends the raw bytes of every executable section of a PE file; anything else is skipped.
void appendExecutableSections(const std::vector<uint8_t> &file, std::vector<uint8_t> &code) {
    const uint32_t executable = 0x20000000;
    if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') {
        return;
    }
    const size_t peHeader = readLittleEndian32(file, 0x3C);
    if (peHeader + 24 > file.size() || std::memcmp(file.data() + peHeader, "PE\0\0", 4) != 0) {
        return;
    }
    const size_t sectionCount = file[peHeader + 6] | file[peHeader + 7] << 8;
    const size_t optionalHeaderSize = file[peHeader + 20] | file[peHeader + 21] << 8;
    const size_t sectionTable = peHeader + 24 + optionalHeaderSize;
    for (size_t s = 0; s < sectionCount && sectionTable + 40 * (s + 1) <= file.size(); ++s) {
        const size_t header = sectionTable + 40 * s;
        const uint32_t virtualSize = readLittleEndian32(file, header + 8);
        const uint32_t rawSize = readLittleEndian32(file, header + 16);
        const uint32_t rawOffset = readLittleEndian32(file, header + 20);
        const uint32_t characteristics = readLittleEndian32(file, header + 36);
        const size_t length = std::min(virtualSize, rawSize);
        if ((characteristics & executable) != 0 && rawOffset + length <= file.size()) {
            code.insert(code.end(), file.begin() + rawOffset, file.begin() + rawOffset + length);
        }
    }
}

std::vector<uint8_t> wineCode() {
    std::vector<std::string> names;
    if (DIR *folder = opendir(codeFolder)) {
        while (dirent *entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) {
                names.push_back(name);
            }
        }
        closedir(folder);
    }
    // Directory order differs between machines; the haystack should not.
    std::sort(names.begin(), names.end());
    std::vector<uint8_t> code;
    for (const std::string &name : names) {
        std::ifstream in(std::string(codeFolder) + "/" + name, std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        appendExecutableSections(file, code);
    }
    return code;
}

uint8_t *plainWalk(uint8_t *base, uint32_t size, const uint8_t *pattern, const char *mask) {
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

struct Haystack {
    std::vector<uint8_t> code;
    // Where signature n + 1 was planted.
    size_t planted[3];
    // A copy of code without any byte of value absentByte.
    std::vector<uint8_t> withoutByte;
    uint8_t absentByte;
};

Haystack buildHaystack() {
    Haystack haystack;
    const std::vector<uint8_t> code = wineCode();
    if (code.size() < (1u << 20)) {
        fail(std::string("found only ") + std::to_string(code.size()) + " bytes of code under " + codeFolder +
             " (is the Debian package wine64 installed?)");
    }
    haystack.code.reserve(haystackSize);
    while (haystack.code.size() < haystackSize) {
        const size_t take = std::min(code.size(), haystackSize - haystack.code.size());
        haystack.code.insert(haystack.code.end(), code.begin(), code.begin() + take);
    }
    uint8_t *base = haystack.code.data();
    for (int n = 0; n < 3; ++n) {
        const Signature &signature = engineSignatures[n];
        if (plainWalk(base, haystackSize, signature.pattern, signature.mask) != nullptr) {
            fail(std::string("signature ") + std::to_string(n + 1) + " already occurs in the code");
        }
    }
    // Spread over the last MiB; the wildcard bytes get plausible values, not the stored zeros.
    const size_t lastMiB = haystackSize - (1u << 20);
    for (int n = 0; n < 3; ++n) {
        const Signature &signature = engineSignatures[n];
        const size_t at = lastMiB + 300000 * static_cast<size_t>(n) + 12345;
        for (size_t k = 0; signature.mask[k] != '\0'; ++k) {
            base[at + k] = signature.mask[k] == 'x' ? signature.pattern[k] : static_cast<uint8_t>(0x5A + k);
        }
        haystack.planted[n] = at;
    }
    for (int n = 0; n < 3; ++n) {
        const Signature &signature = engineSignatures[n];
        if (plainWalk(base, haystackSize, signature.pattern, signature.mask) != base + haystack.planted[n] ||
            findPattern(base, haystackSize, signature.pattern, signature.mask, 0) != base + haystack.planted[n]) {
            fail(std::string("signature ") + std::to_string(n + 1) + " is not found where it was planted");
        }
    }

    size_t counts[256] = {};
    for (uint8_t b : haystack.code) {
        ++counts[b];
    }
    haystack.absentByte = static_cast<uint8_t>(std::min_element(counts, counts + 256) - counts);
    haystack.withoutByte = haystack.code;
    std::replace(haystack.withoutByte.begin(), haystack.withoutByte.end(), haystack.absentByte,
                 static_cast<uint8_t>(haystack.absentByte ^ 1));
    return haystack;
}

Haystack &haystack() {
    static Haystack built = buildHaystack();
    return built;
}

// Bytes examined by a scan that stops at the planted match: everything before it and the match.
int64_t bytesExamined(int n) {
    return static_cast<int64_t>(haystack().planted[n] + std::strlen(engineSignatures[n].mask));
}

void BM_findPattern(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0)) - 1;
    const Signature &signature = engineSignatures[n];
    uint8_t *base = haystack().code.data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(findPattern(base, haystackSize, signature.pattern, signature.mask, 0));
    }
    state.SetBytesProcessed(state.iterations() * bytesExamined(n));
}

void BM_referenceScan(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0)) - 1;
    const Signature &signature = engineSignatures[n];
    uint8_t *base = haystack().code.data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(plainWalk(base, haystackSize, signature.pattern, signature.mask));
    }
    state.SetBytesProcessed(state.iterations() * bytesExamined(n));
}

void BM_memchr(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = haystack().withoutByte;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memchr(bytes.data(), haystack().absentByte, bytes.size()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

BENCHMARK(BM_findPattern)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_referenceScan)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memchr)->Unit(benchmark::kMillisecond);

// The console report, followed by each findPattern median as a multiple of memchr's and of the
// plain walk's for the same signature.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const auto rate = run.counters.find("bytes_per_second");
            if ((median || single) && rate != run.counters.end()) {
                rates_[run.run_name.function_name + "/" + run.run_name.args] = rate->second;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double memchrRate = rates_["BM_memchr/"];
        std::printf("\nfindPattern as a multiple of (medians when repeated):\n");
        for (const char *n : {"1", "2", "3"}) {
            const double rate = rates_[std::string("BM_findPattern/") + n];
            const double reference = rates_[std::string("BM_referenceScan/") + n];
            std::printf("  signature %s: %.2f x memchr, %.1f x the plain walk\n", n,
                        memchrRate > 0 ? rate / memchrRate : 0.0, reference > 0 ? rate / reference : 0.0);
        }
    }

private:
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv) {
    // By default nine repetitions in random order, so that load from elsewhere on the machine falls
    // on every benchmark alike, and only the aggregates reported; the README's figures are the
    // medians of such a run. Flags given on the command line come later and win.
    char repetitions[] = "--benchmark_repetitions=9";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    std::vector<char *> arguments = {argv[0], repetitions, interleaving, aggregatesOnly};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }
    haystack();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
