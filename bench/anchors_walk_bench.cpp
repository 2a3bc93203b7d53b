// The cost of finding the running game's code before the one-pass anchor scan, under Windows (or
// Wine): an image-like mapping of 128 MiB of real x86-64 code (the executable sections of Wine's
// 64-bit PE DLLs, repeated, each engine signature planted once in the last MiB) behind a header page
// whose section table describes it. Each case is timed nine times and its medians printed: the
// VirtualQuery walk with the headers (runningCodeRanges), the headers' sections alone
// (readableCodeRanges), and findInRanges for the three anchors over what the walk gave.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/code_ranges.h"
#include "engine/signatures.h"
#include "real_code.h"
#include "tests/engine/hand_made_image.h"

namespace {

constexpr size_t page = 4096;
constexpr size_t codeSize = 128u << 20;
constexpr size_t imageSize = page + codeSize;
constexpr int repetitions = 9;

[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "anchors_walk_bench: %s\n", why.c_str());
    std::exit(1);
}

double secondsOf(const std::function<void()> &run) {
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    run();
    QueryPerformanceCounter(&end);
    return static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Real code repeated over the code pages, each signature planted once in the last MiB with other
// bytes than the stored zeros at its wildcards. Returns where each was planted.
std::vector<uint8_t *> fillWithCode(uint8_t *code) {
    const std::vector<uint8_t> realCode = executableCode("Z:/usr/lib/x86_64-linux-gnu/wine/x86_64-windows");
    if (realCode.size() < (1u << 20)) {
        fail("found only " + std::to_string(realCode.size()) +
             " bytes of code (is the Debian package wine64 installed?)");
    }
    for (size_t at = 0; at < codeSize; at += realCode.size()) {
        std::memcpy(code + at, realCode.data(), std::min(realCode.size(), codeSize - at));
    }
    std::vector<uint8_t *> planted;
    for (size_t n = 0; n < std::size(engineSignatures); ++n) {
        uint8_t *at = code + codeSize - (1u << 20) + 300000 * n + 12345;
        for (size_t k = 0; engineSignatures[n].mask[k] != '\0'; ++k) {
            at[k] =
                engineSignatures[n].mask[k] == 'x' ? engineSignatures[n].pattern[k] : static_cast<uint8_t>(0x5A + k);
        }
        planted.push_back(at);
    }
    return planted;
}

void protect(uint8_t *begin, size_t size, DWORD protection) {
    DWORD previous;
    if (!VirtualProtect(begin, size, protection, &previous)) {
        fail("VirtualProtect failed with error " + std::to_string(GetLastError()));
    }
}

void measure(const char *caseName, uint8_t *image, const std::vector<uint8_t *> &planted) {
    PatternView signatures[std::size(engineSignatures)];
    for (size_t n = 0; n < std::size(engineSignatures); ++n) {
        signatures[n] = {engineSignatures[n].pattern, engineSignatures[n].mask};
    }
    std::vector<double> walk, headers, pass;
    std::vector<MemoryRange> ranges, byTheHeaders;
    for (int i = 0; i < repetitions; ++i) {
        walk.push_back(secondsOf([&] { ranges = runningCodeRanges(image, imageSize); }));
        headers.push_back(secondsOf([&] { byTheHeaders = readableCodeRanges(image, imageSize); }));
        uint8_t *found[std::size(engineSignatures)];
        pass.push_back(secondsOf([&] { findInRanges(ranges, signatures, std::size(signatures), found); }));
        if (!std::equal(planted.begin(), planted.end(), found)) {
            fail(std::string(caseName) + ": the anchors were not found where they were planted");
        }
    }
    const double walkMedian = median(walk), passMedian = median(pass);
    std::printf("%s: %zu range(s) searched\n", caseName, ranges.size());
    std::printf("  runningCodeRanges (pages and headers)  %9.3f ms\n", walkMedian * 1e3);
    std::printf("  readableCodeRanges (headers only)      %9.3f ms\n", median(headers) * 1e3);
    std::printf("  findInRanges, three anchors, one pass  %9.3f ms  (%.2f GB/s)\n", passMedian * 1e3,
                codeSize / passMedian / 1e9);
    std::printf("  the walk is %.3f %% of the pass\n", 100 * walkMedian / passMedian);
}

} // namespace

int main() {
    auto *image = static_cast<uint8_t *>(VirtualAlloc(nullptr, imageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (image == nullptr) {
        fail("could not allocate " + std::to_string(imageSize) + " bytes");
    }
    writeImageHeaders(
        image, page, imageSize,
        {sectionHeader(".text", page, codeSize, IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ)});
    const std::vector<uint8_t *> planted = fillWithCode(image + page);
    std::printf("anchors_walk_bench: 128 MiB of real code behind one header page; medians of %d runs\n", repetitions);

    protect(image, page, PAGE_READONLY);
    protect(image + page, codeSize, PAGE_EXECUTE_READ);
    measure("code mapped as one region", image, planted);

    // The most regions a walk can meet: a protected game whose code alternates protections every page.
    for (size_t at = 0; at < codeSize; at += 2 * page) {
        protect(image + page + at, page, PAGE_EXECUTE_READWRITE);
    }
    measure("protections alternating every page (32768 regions)", image, planted);
    return 0;
}
