// oakhollow-anchors: checks a game build's signatures without starting the game. The Windows loader
// maps the executable as an image (sections at their RVAs and with their protections, as in a running
// game, none of its code run) and the mod's own search goes through its readable code, as the mod's
// does in the game's process.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "engine/code_ranges.h"
#include "engine/signatures.h"
#include "signature_text.h"

// From dbghelp: the NT headers of an image mapped at base, found by the system's own header code.
extern "C" PIMAGE_NT_HEADERS WINAPI ImageNtHeader(PVOID base);

namespace {

constexpr int exitAllFound = 0;
constexpr int exitNotFound = 1;
constexpr int exitBadUsage = 2;

const char usage[] = "usage: oakhollow-anchors <executable> [--all] [signature ...]\n"
                     "  With no signature, checks the mod's own three engine signatures.\n"
                     "  A signature is one argument of hex bytes with ? or ?? for a wildcard,\n"
                     "  e.g. \"48 8B 05 ?? ?? ?? 03 48 85 C0\".\n"
                     "  --all  lists every match, not only the lowest.\n"
                     "Exit status: 0 every signature found, 1 one not found, 2 bad usage or a file that can't be "
                     "mapped.\n";

struct NamedSignature {
    std::string name;
    std::vector<uint8_t> pattern;
    std::string mask;
};

struct MappedImage {
    HMODULE handle = nullptr;
    uint8_t *base = nullptr;
    uint32_t size = 0;
    // Its executable sections' readable pages, lowest first: what the mod searches in a running game.
    std::vector<MemoryRange> code;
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
    image.base = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(image.handle) & ~uintptr_t{0xFFF});
    const IMAGE_NT_HEADERS *headers = ImageNtHeader(image.base);
    if (headers == nullptr) {
        fail(shownPath + ": not a PE image (its mapping has no NT headers)");
        return false;
    }
    image.size = headers->OptionalHeader.SizeOfImage;
    image.code = readableCodeRanges(image.base, image.size);
    return true;
}

SignatureMatch describeMatch(const MappedImage &image, uint8_t *match) {
    SignatureMatch found{};
    found.rva = static_cast<uint32_t>(match - image.base);
    // A signature shorter than the instruction may end where the readable code does.
    found.hasTarget = isReadable(match, 7);
    if (found.hasTarget) {
        found.targetRva = reinterpret_cast<intptr_t>(ripTarget(match)) - reinterpret_cast<intptr_t>(image.base);
    }
    return found;
}

// Every match in the image's readable code from its lowest address upward.
std::vector<SignatureMatch> everyMatchOf(const MappedImage &image, const NamedSignature &signature) {
    std::vector<SignatureMatch> matches;
    for (uint8_t *match : findEveryInRanges(image.code, signature.pattern.data(), signature.mask.c_str())) {
        matches.push_back(describeMatch(image, match));
    }
    return matches;
}

// For each signature its lowest match or none, found as the mod finds them: all in one pass.
std::vector<std::vector<SignatureMatch>> lowestMatches(const MappedImage &image,
                                                       const std::vector<NamedSignature> &signatures) {
    std::vector<PatternView> views;
    for (const NamedSignature &signature : signatures) {
        views.push_back({signature.pattern.data(), signature.mask.c_str()});
    }
    std::vector<uint8_t *> found(signatures.size());
    findInRanges(image.code, views.data(), views.size(), found.data());
    std::vector<std::vector<SignatureMatch>> matches(signatures.size());
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i] != nullptr) {
            matches[i].push_back(describeMatch(image, found[i]));
        }
    }
    return matches;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    std::wstring path;
    std::string shownPath;
    bool everyMatch = false;
    std::vector<std::string> signatureArguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = utf8(argv[i]);
        if (argument == "--all") {
            everyMatch = true;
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
        signatures.push_back(
            {signatureText(parsed->pattern.data(), parsed->mask.c_str()), parsed->pattern, parsed->mask});
    }

    MappedImage image;
    if (!mapImage(path, shownPath, image)) {
        if (image.handle != nullptr) {
            FreeLibrary(image.handle);
        }
        return exitBadUsage;
    }
    std::vector<std::vector<SignatureMatch>> matches;
    if (everyMatch) {
        for (const NamedSignature &signature : signatures) {
            matches.push_back(everyMatchOf(image, signature));
        }
    } else {
        matches = lowestMatches(image, signatures);
    }
    int status = exitAllFound;
    for (size_t i = 0; i < signatures.size(); ++i) {
        std::fputs(formatFindings(signatures[i].name, matches[i], everyMatch, image.size).c_str(), stdout);
        if (matches[i].empty()) {
            status = exitNotFound;
        }
    }
    FreeLibrary(image.handle);
    return status;
}
