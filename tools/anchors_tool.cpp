// oakhollow-anchors: checks a game build's signatures without starting the game. The Windows loader
// maps the executable as an image (sections at their RVAs and with their protections, as in a running
// game, none of its code run) and the mod's own search goes through its readable code, as the mod's
// does in the game's process.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <windows.h>

#include "engine/code_ranges.h"
#include "engine/signatures.h"
#include "signature_maker.h"
#include "signature_repair.h"
#include "signature_text.h"

// From dbghelp: the NT headers of an image mapped at base, found by the system's own header code.
extern "C" PIMAGE_NT_HEADERS WINAPI ImageNtHeader(PVOID base);

namespace {

constexpr int exitAllFound = 0;
constexpr int exitNotFound = 1;
constexpr int exitBadUsage = 2;

const char usage[] =
    "usage: oakhollow-anchors <executable> [--all] [--candidates <n>] [--max-different <n>] [signature ...]\n"
    "       oakhollow-anchors <executable> --repair <older executable> [--candidates <n>] [--max-different <n>]\n"
    "                         [signature ...]\n"
    "  With no signature, checks the mod's own three engine signatures.\n"
    "  A signature is one argument of hex bytes with ? or ?? for a wildcard,\n"
    "  e.g. \"48 8B 05 ?? ?? ?? 03 48 85 C0\".\n"
    "  Each signature must match exactly once; one that matches more often is ambiguous, and for one\n"
    "  that matches nowhere the nearest starts are listed, with the fixed bytes that differ.\n"
    "  --all                lists every match.\n"
    "  --candidates <n>     lists at most n nearest starts (default 3); with --repair, at most n of the\n"
    "                       starts weighed as the site when none is clearly it.\n"
    "  --max-different <n>  lists only starts with at most n fixed bytes different (default: a quarter of\n"
    "                       the signature's fixed bytes).\n"
    "  --repair <older>     proposes for each signature a new one that matches <executable> exactly once,\n"
    "                       at the site where the signature matched <older> exactly once, told from\n"
    "                       other near starts by the bytes around it; the proposal is at most 64 bytes.\n"
    "Exit status: 0 every signature matches exactly once (with --repair: every one was repaired or needed\n"
    "no repair), 1 one is missing or ambiguous (with --repair: one could not be repaired), 2 bad usage or a\n"
    "file that can't be mapped.\n";

struct MappedImage {
    HMODULE handle = nullptr;
    // Its executable sections' readable pages, lowest first: what the mod searches in a running game.
    CodeImage image{nullptr, 0, {}};
};

std::string utf8(const wchar_t *text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return "";
    }
    std::string result(length - 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
    return result;
}

void fail(const std::string &message) { std::fprintf(stderr, "oakhollow-anchors: %s\n", message.c_str()); }

std::string systemMessage(DWORD code) {
    char *buffer = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char *>(&buffer), 0, nullptr);
    std::string text = length > 0 ? std::string(buffer, length) : "";
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return "error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
}

// Maps the file as an image with the loader, without running its code. False with a message printed
// when it can't be mapped.
bool mapImage(const std::wstring &path, const std::string &shownPath, MappedImage &image) {
    // A bare file name would send LoadLibraryExW through the DLL search path and could map a system
    // file of the same name, so the path is made absolute first.
    std::wstring fullPath(MAX_PATH, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(fullPath.size()), fullPath.data(), nullptr);
    if (length >= fullPath.size()) {
        fullPath.resize(length);
        length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(fullPath.size()), fullPath.data(), nullptr);
    }
    if (length == 0) {
        fail(shownPath + ": not a usable path (" + systemMessage(GetLastError()) + ")");
        return false;
    }
    fullPath.resize(length);

    const DWORD attributes = GetFileAttributesW(fullPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        fail(shownPath + ": no such file");
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        fail(shownPath + ": is a folder, not an executable");
        return false;
    }

    image.handle = LoadLibraryExW(fullPath.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (image.handle == nullptr) {
        const DWORD code = GetLastError();
        if (code == ERROR_BAD_EXE_FORMAT || code == ERROR_BAD_FORMAT) {
            fail(shownPath + ": not a PE image (the loader rejects it with error " + std::to_string(code) + ")");
        } else {
            fail(shownPath + ": could not be mapped as an image (" + systemMessage(code) + ")");
        }
        return false;
    }
    // The loader tags a handle of a resource-only mapping in its low bits; the image starts at the
    // page-aligned address without them.
    CodeImage &view = image.image;
    view.base = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(image.handle) & ~uintptr_t{0xFFF});
    const IMAGE_NT_HEADERS *headers = ImageNtHeader(view.base);
    if (headers == nullptr) {
        fail(shownPath + ": not a PE image (its mapping has no NT headers)");
        return false;
    }
    view.size = headers->OptionalHeader.SizeOfImage;
    view.code = readableCodeRanges(view.base, view.size);
    return true;
}

// A count option's value: a decimal number from least to 1000000. False with a message printed when
// it is not.
bool readCount(const std::string &option, const std::string &text, size_t least, size_t &value) {
    const bool digits = !text.empty() && text.size() <= 7 && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(text) < least || std::stoul(text) > 1000000) {
        fail(option + " needs a number from " + std::to_string(least) + " to 1000000, not \"" + text + "\"");
        return false;
    }
    value = std::stoul(text);
    return true;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    std::wstring path;
    std::string shownPath;
    std::wstring olderPath;
    std::string shownOlderPath;
    bool everyMatch = false;
    size_t candidates = 3;
    bool maxDifferentGiven = false;
    size_t maxDifferent = 0;
    std::vector<std::string> signatureArguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = utf8(argv[i]);
        const bool takesValue = argument == "--repair" || argument == "--candidates" || argument == "--max-different";
        if (takesValue && i + 1 == argc) {
            fail(argument + " needs a value");
            std::fputs(usage, stderr);
            return exitBadUsage;
        }
        if (argument == "--all") {
            everyMatch = true;
        } else if (argument == "--repair") {
            olderPath = argv[++i];
            shownOlderPath = utf8(argv[i]);
        } else if (argument == "--candidates") {
            if (!readCount(argument, utf8(argv[++i]), 1, candidates)) {
                return exitBadUsage;
            }
        } else if (argument == "--max-different") {
            if (!readCount(argument, utf8(argv[++i]), 0, maxDifferent)) {
                return exitBadUsage;
            }
            maxDifferentGiven = true;
        } else if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return exitAllFound;
        } else if (!argument.empty() && argument[0] == '-') {
            fail("unknown option " + argument);
            std::fputs(usage, stderr);
            return exitBadUsage;
        } else if (path.empty()) {
            path = argv[i];
            shownPath = argument;
        } else {
            signatureArguments.push_back(argument);
        }
    }
    if (path.empty()) {
        fail("no executable given");
        std::fputs(usage, stderr);
        return exitBadUsage;
    }
    if (everyMatch && !olderPath.empty()) {
        fail("--all lists matches and --repair proposes signatures: give one of them");
        return exitBadUsage;
    }
    if (maxDifferentGiven && !olderPath.empty()) {
        fail("--max-different bounds the nearest starts that the check lists; --repair weighs the code around the "
             "site instruction by instruction, whatever the signature's bytes: give one of them");
        return exitBadUsage;
    }

    std::vector<NamedSignature> signatures;
    if (signatureArguments.empty()) {
        for (const Signature &signature : engineSignatures) {
            const size_t length = std::strlen(signature.mask);
            signatures.push_back(
                {signature.anchorName, {signature.pattern, signature.pattern + length}, signature.mask});
        }
    }
    for (size_t i = 0; i < signatureArguments.size(); ++i) {
        std::string error;
        const std::optional<ParsedSignature> parsed = parseSignature(signatureArguments[i], error);
        if (!parsed) {
            fail("malformed signature " + std::to_string(i + 1) + " \"" + signatureArguments[i] + "\": " + error);
            return exitBadUsage;
        }
        if (fixedByteCount(parsed->mask) == 0) {
            fail("malformed signature " + std::to_string(i + 1) + " \"" + signatureArguments[i] +
                 "\": it holds only wildcards, which match at every start");
            return exitBadUsage;
        }
        signatures.push_back(
            {signatureText(parsed->pattern.data(), parsed->mask.c_str()), parsed->pattern, parsed->mask});
    }

    // Both builds are mapped before anything is printed: a bad file leaves only its one error line.
    MappedImage mapped;
    MappedImage older;
    const auto release = [&] {
        for (HMODULE handle : {mapped.handle, older.handle}) {
            if (handle != nullptr) {
                FreeLibrary(handle);
            }
        }
    };
    if (!mapImage(path, shownPath, mapped) || (!olderPath.empty() && !mapImage(olderPath, shownOlderPath, older))) {
        release();
        return exitBadUsage;
    }
    // A repair reads both builds' relocations, calls and function starts once for all signatures.
    std::optional<BaseRelocations> olderRelocations, newerRelocations;
    if (!olderPath.empty()) {
        std::string error;
        for (auto [build, shown, relocations] : {std::tuple{&older, &shownOlderPath, &olderRelocations},
                                                 std::tuple{&mapped, &shownPath, &newerRelocations}}) {
            *relocations = readBaseRelocations(build->image, error);
            if (!*relocations) {
                fail(*shown + ": " + error);
                release();
                return exitBadUsage;
            }
            build->image.calls = indexCalls(build->image);
            build->image.functionStarts = unwindFunctionStarts(build->image);
        }
    }
    const CodeImage &image = mapped.image;
    int status = exitAllFound;
    for (const NamedSignature &signature : signatures) {
        const size_t bound = maxDifferentGiven ? maxDifferent : defaultMaxDifferent(signature.mask);
        std::string lines;
        bool matchesOnce = false;
        if (!olderPath.empty()) {
            lines = repairSignature({older.image, *olderRelocations}, {image, *newerRelocations}, signature,
                                    {candidates}, matchesOnce);
        } else {
            const std::vector<SignatureMatch> matches = everyMatchOf(image, signature);
            matchesOnce = matches.size() == 1;
            lines = formatFindings(signature.name, matches, everyMatch, image.size);
            if (matches.empty()) {
                lines += formatNearest(signature.name, nearestCandidates(image, signature, bound, candidates),
                                       fixedByteCount(signature.mask), bound, image.size);
            }
        }
        std::fputs(lines.c_str(), stdout);
        if (!matchesOnce) {
            status = exitNotFound;
        }
    }
    release();
    return status;
}
