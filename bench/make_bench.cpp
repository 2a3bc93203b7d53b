// The cost of oakhollow-anchors --make per site, under Windows (or Wine): makeSignature at 100
// instruction starts spread evenly over real x86-64 code (the executable sections of Wine's 64-bit PE
// DLLs) behind a header page whose section table describes it, in two images:
//   - the code once, where nearly every site is signed: one search of the code for the first prefix,
//     its matches narrowed instruction by instruction, one search to check the result;
//   - the code repeated to 128 MiB, where each site recurs, so every signature grows to its cap
//     without matching once and the instructions that refer to the site are searched for and signed,
//     as --make then does.
// No base relocations: the cost of looking one up is a binary search per byte. Each round signs all
// sites; the median of five rounds is printed, per site, beside one scan of the code.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/signatures.h"
#include "real_code.h"
#include "tests/engine/hand_made_image.h"
#include "tools/instructions.h"
#include "tools/signature_maker.h"

namespace {

constexpr size_t page = 4096;
constexpr size_t siteCount = 100;
constexpr int rounds = 5;

[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "make_bench: %s\n", why.c_str());
    std::exit(1);
}

// An image of one header page and the code, its code pages execute-read as the loader maps them.
struct BenchImage {
    uint8_t *base = nullptr;
    size_t size = 0;
    CodeImage view{nullptr, 0, {}};
};

BenchImage makeImage(const std::vector<uint8_t> &code, size_t codeSize) {
    BenchImage image;
    image.size = page + (codeSize + page - 1) / page * page;
    image.base = static_cast<uint8_t *>(VirtualAlloc(nullptr, image.size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (image.base == nullptr) {
        fail("could not allocate " + std::to_string(image.size) + " bytes");
    }
    writeImageHeaders(image.base, page, static_cast<DWORD>(image.size),
                      {sectionHeader(".text", page, static_cast<DWORD>(codeSize),
                                     IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ)});
    for (size_t at = 0; at < codeSize; at += code.size()) {
        std::memcpy(image.base + page + at, code.data(), std::min(code.size(), codeSize - at));
    }
    DWORD previous;
    VirtualProtect(image.base, page, PAGE_READONLY, &previous);
    VirtualProtect(image.base + page, image.size - page, PAGE_EXECUTE_READ, &previous);
    image.view = {image.base, static_cast<uint32_t>(image.size), readableCodeRanges(image.base, image.size)};
    return image;
}

// Instruction starts spread evenly over the code: for each, decoding runs from 256 bytes before the
// even spot, and x86 code falls into step within a few instructions.
std::vector<uint32_t> pickSites(const std::vector<uint8_t> &code) {
    std::vector<uint32_t> sites;
    const size_t step = code.size() / (siteCount + 1);
    for (size_t n = 1; n <= siteCount; ++n) {
        size_t at = n * step - 256;
        while (at < n * step) {
            const std::optional<Instruction> instruction = decodeInstruction(&code[at], code.size() - at, at);
            at += instruction ? instruction->length : 1;
        }
        sites.push_back(static_cast<uint32_t>(page + at));
    }
    return sites;
}

struct Round {
    double seconds;
    size_t made;
    size_t byReference;
    // Of the sites signed themselves.
    double madeSeconds;
};

Round signAll(const BenchImage &image, const std::vector<uint32_t> &sites) {
    const BaseRelocations none;
    const BuildIndex index = indexBuild(image.view, unwindEntries(image.view), none);
    Round round{0, 0, 0, 0};
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t site : sites) {
        const auto siteStart = std::chrono::steady_clock::now();
        const MakeResult result = makeSignature(image.view, none, index, site);
        if (result.made) {
            ++round.made;
            round.madeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - siteStart).count();
        } else if (result.failure == MakeFailure::notUnique &&
                   !referenceSignatures(image.view, none, index, site, 3).empty()) {
            ++round.byReference;
        }
    }
    round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return round;
}

// One read of the code by the scanner: the search for the mod's signature 1, which Wine's code lacks.
// The yardstick for a site's cost.
double oneScanSeconds(const BenchImage &image) {
    const Signature &signature = engineSignatures[0];
    std::vector<double> seconds;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        if (!findEveryInRanges(image.view.code, signature.pattern, signature.mask).empty()) {
            fail("signature 1 was found in Wine's code");
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[rounds / 2];
}

void measure(const char *caseName, const BenchImage &image, const std::vector<uint32_t> &sites) {
    std::vector<Round> results;
    for (int r = 0; r < rounds; ++r) {
        results.push_back(signAll(image, sites));
    }
    std::sort(results.begin(), results.end(), [](const Round &a, const Round &b) { return a.seconds < b.seconds; });
    const Round &median = results[rounds / 2];
    std::printf("%s (%.1f MiB of code): %zu sites, %zu signed, %zu more at a reference\n", caseName,
                (image.size - page) / 1048576.0, sites.size(), median.made, median.byReference);
    std::printf("  per site %9.2f ms   (all %zu: %.3f s; fastest round %.3f s, slowest %.3f s)\n",
                median.seconds * 1e3 / sites.size(), sites.size(), median.seconds, results.front().seconds,
                results.back().seconds);
    if (median.made > 0) {
        std::printf("  per site signed itself %6.2f ms\n", median.madeSeconds * 1e3 / median.made);
    }
}

} // namespace

int main() {
    const std::vector<uint8_t> code = executableCode("Z:/usr/lib/x86_64-linux-gnu/wine/x86_64-windows");
    if (code.size() < (16u << 20)) {
        fail("found only " + std::to_string(code.size()) + " bytes of code (is the Debian package wine64 installed?)");
    }
    const std::vector<uint32_t> sites = pickSites(code);
    std::printf("make_bench: makeSignature at %zu sites; medians of %d rounds\n", sites.size(), rounds);
    for (const auto &[caseName, codeSize] : {std::pair<const char *, size_t>{"the code once", code.size()},
                                             {"the code repeated to 128 MiB", 128u << 20}}) {
        const BenchImage image = makeImage(code, codeSize);
        measure(caseName, image, sites);
        const double scan = oneScanSeconds(image);
        std::printf("  one scan of the code   %9.2f ms   (%.1f GB/s)\n", scan * 1e3, codeSize / scan / 1e9);
        VirtualFree(image.base, 0, MEM_RELEASE);
    }
    return 0;
}
