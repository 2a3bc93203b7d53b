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
#include "side_by_side.h"
#include "signature_maker.h"
#include "signature_repair.h"
#include "signature_text.h"
#include "site_record.h"

// From dbghelp: the NT headers of an image mapped at base, found by the system's own header code.
extern "C" PIMAGE_NT_HEADERS WINAPI ImageNtHeader(PVOID base);

namespace {

constexpr int exitAllFound = 0;
constexpr int exitNotFound = 1;
constexpr int exitBadUsage = 2;
// Signatures checked or repaired by one thread at least: a thread costs more to start than a few take.
constexpr size_t signaturesPerThread = 8;

const char usage[] =
    "usage: oakhollow-anchors <executable> [--all] [--candidates <n>] [--max-different <n>]\n"
    "                         [--signatures <file>] [signature ...]\n"
    "       oakhollow-anchors <executable> --repair <older executable or record> [--follow]\n"
    "                         [--candidates <n>] [--signatures <file>] [signature ...]\n"
    "       oakhollow-anchors <executable> --make [--candidates <n>] [--record <file>]\n"
    "                         [--signatures <file>] [RVA ...]\n"
    "       oakhollow-anchors <executable> --record <file> [--signatures <file>] [signature ...]\n"
    "       oakhollow-anchors --record-dump <record>\n"
    "  With no signature, checks the mod's own three engine signatures.\n"
    "  A signature is one argument of hex bytes with ? or ?? for a wildcard,\n"
    "  e.g. \"48 8B 05 ?? ?? ?? 03 48 85 C0\".\n"
    "  Each signature must match exactly once; one that matches more often is ambiguous, and for one\n"
    "  that matches nowhere the nearest starts are listed, with the fixed bytes that differ.\n"
    "  --all                lists every match.\n"
    "  --candidates <n>     lists at most n nearest starts (default 3); with --repair, at most n of the\n"
    "                       starts weighed as the site when none is clearly it; with --make, at most n\n"
    "                       signatures at the instructions that refer to a site that can't be signed.\n"
    "  --max-different <n>  lists only starts with at most n fixed bytes different (default: a quarter of\n"
    "                       the signature's fixed bytes); the count of starts as near as the last one\n"
    "                       listed follows. Not with --repair.\n"
    "  --repair <older>     finds in <executable> the instruction where each signature matched <older>\n"
    "                       exactly once: the functions of both builds are matched, and the site is\n"
    "                       placed in the function matched to its own (a function's new start when\n"
    "                       it was one); proposes there what --make makes, grown to match <older> at\n"
    "                       its site too where 64 bytes allow; declines, naming the cause, when the\n"
    "                       site's function is not matched or the site is not found in it. Given a\n"
    "                       record (--record) instead, it repairs from what the record kept of the\n"
    "                       older build.\n"
    "  --follow             with --repair: the signatures stand for the target of their first\n"
    "                       instruction, as those --make made at a reference do; where the instruction\n"
    "                       is not found again, its target is, and a signature at an instruction that\n"
    "                       refers to it is proposed.\n"
    "  --make               signs each RVA (hex, 0x optional), which must start an instruction in the\n"
    "                       code: the shortest signature of whole instructions from it that matches\n"
    "                       <executable> exactly once, at most 64 bytes with at least 8 of them fixed,\n"
    "                       every byte a rebuild moves a wildcard (the displacements of relative calls\n"
    "                       and jumps, RIP-relative displacements, the bytes base relocations cover).\n"
    "                       Prints it, its C++ form and each instruction it covers. Where none is\n"
    "                       unique, offers signatures at the instructions that refer to the RVA, each\n"
    "                       with the rule to follow it to the site.\n"
    "  --record <file>      writes a record of each signature's site (with --make, of each made), for a\n"
    "                       later --repair without this build: the functions around it, what they\n"
    "                       call and what calls them, and the code at the site. Each signature must\n"
    "                       match <executable> exactly once, else nothing is written.\n"
    "  --record-dump <file> prints a record as text.\n"
    "  --signatures <file>  takes the signatures from the file, one \"name: signature\" a line (with\n"
    "                       --make, \"name: RVA\"); # starts a comment. They come before those given as\n"
    "                       arguments, and the output names each.\n"
    "Exit status: 0 every signature matches exactly once (with --repair: every one was repaired or needed\n"
    "no repair; with --make: every RVA was signed), 1 one is missing or ambiguous (with --repair: one\n"
    "could not be repaired at its site itself; with --make: one could not be signed itself), 2 bad\n"
    "usage, a file that can't be mapped or read, a malformed signature, a bad RVA or a bad record.\n";

// A build mapped for reading. Nothing frees the handle when this goes out of scope: wmain's
// release does, and until then the addresses in image point into the mapping. A null handle means
// that nothing was mapped.
struct MappedImage {
    HMODULE handle = nullptr;
    // Its executable sections' readable pages, lowest first: what the mod searches in a running game.
    CodeImage image{nullptr, 0, {}};
};

// Converts in two calls: the first only measures, the second writes. Given -1 as the input length,
// the API counts the terminator too, so 1 means an empty text and 0 a failure; both come back as
// "".
std::string utf8(const wchar_t *text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return "";
    }
    // The terminator is left out of the string's size but is still written by the second call. For
    // L"--all" length is 6 and the string holds 5 characters; the sixth byte falls on the string's
    // own terminator, which is zero already.
    std::string result(length - 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
    return result;
}

// Only prints. The caller still has to return its status, and to release the mappings if there are
// any. The message goes in as an argument to %s, so a percent sign in a path is printed as it
// stands.
void fail(const std::string &message) { std::fprintf(stderr, "oakhollow-anchors: %s\n", message.c_str()); }

// Turns a Windows error code into "error 5: Access is denied", in the system's language. A code
// without a text gives just "error N".
std::string systemMessage(DWORD code) {
    char *buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text itself and stores its
    // address in buffer, which is why a pointer to the pointer is passed, cast to the type of a
    // plain buffer. Without FORMAT_MESSAGE_IGNORE_INSERTS, a text with %1 in it would look for
    // arguments that are not given.
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char *>(&buffer), 0, nullptr);
    std::string text = length > 0 ? std::string(buffer, length) : "";
    // Memory that FormatMessageA allocated belongs to LocalFree, not to free or delete. After a
    // failure buffer is still null, which LocalFree accepts.
    LocalFree(buffer);
    // System messages usually end in a full stop and a line break, which would split the one-line
    // error that this text is put into.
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
    // The result means two things: the length without the terminator when the path fits, or the
    // size needed with the terminator when it doesn't. A full path of 259 characters fits in the
    // 260 of MAX_PATH and gives 259; one of 260 gives 261, so the buffer grows to 261 and the
    // second call gives 260.
    DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(fullPath.size()), fullPath.data(), nullptr);
    if (length >= fullPath.size()) {
        fullPath.resize(length);
        length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(fullPath.size()), fullPath.data(), nullptr);
    }
    // Zero is failure from either call: a first call that fails skips the resize, since 0 is less
    // than the buffer's size, and arrives here with its error code still set.
    if (length == 0) {
        fail(shownPath + ": not a usable path (" + systemMessage(GetLastError()) + ")");
        return false;
    }
    fullPath.resize(length);

    const DWORD attributes = GetFileAttributesW(fullPath.c_str());
    // This test has to come before the folder test: INVALID_FILE_ATTRIBUTES has all its bits set,
    // so a missing file would otherwise be reported as a folder.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        fail(shownPath + ": no such file");
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        fail(shownPath + ": is a folder, not an executable");
        return false;
    }

    // The flag makes the loader lay the sections out at their RVAs without calling the entry point
    // or loading the imported modules. The handle is stored in the caller's struct at once, so the
    // caller can free it even when a later step here returns false.
    image.handle = LoadLibraryExW(fullPath.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (image.handle == nullptr) {
        // Read before any message is built, because a later system call may replace the thread's
        // last error.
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
    // The mask is made as a uintptr_t so that it keeps the upper half of a 64-bit address: a
    // handle of 0x7FF612340002 gives the base 0x7FF612340000. image.handle keeps its tag bits,
    // since FreeLibrary needs the value that the loader returned.
    view.base = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(image.handle) & ~uintptr_t{0xFFF});
    const IMAGE_NT_HEADERS *headers = ImageNtHeader(view.base);
    if (headers == nullptr) {
        fail(shownPath + ": not a PE image (its mapping has no NT headers)");
        return false;
    }
    // SizeOfImage is the extent in memory, not the file's size, and it bounds the search for code
    // ranges on the next line, so it must be set first.
    view.size = headers->OptionalHeader.SizeOfImage;
    view.code = readableCodeRanges(view.base, view.size);
    return true;
}

// A count option's value: a decimal number from least to 1000000. False with a message printed when
// it is not.
bool readCount(const std::string &option, const std::string &text, size_t least, size_t &value) {
    // These tests run before std::stoul and keep it from throwing: an empty text, a sign, a space
    // or a letter is refused, and seven digits can't overflow. "1000000" passes with exactly
    // seven; "00000001" is refused for its length, though its value is 1. value is left alone when
    // the result is false.
    const bool digits = !text.empty() && text.size() <= 7 && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(text) < least || std::stoul(text) > 1000000) {
        fail(option + " needs a number from " + std::to_string(least) + " to 1000000, not \"" + text + "\"");
        return false;
    }
    value = std::stoul(text);
    return true;
}

// Reads a whole text file. False with a message printed when it can't be read.
bool readTextFile(const std::wstring &path, const std::string &shownPath, std::string &text,
                  const char *kind = "a signatures file") {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        fail(shownPath + ": no such file");
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        fail(shownPath + ": is a folder, not " + std::string(kind));
        return false;
    }
    FILE *file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr) {
        fail(shownPath + ": can't be opened (" + systemMessage(GetLastError()) + ")");
        return false;
    }
    char buffer[65536];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, count);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        fail(shownPath + ": can't be read");
    }
    return !failed;
}

// What one signature or site was given as: a file's line, or an argument.
struct Given {
    // Empty for an argument.
    std::string name;
    // The text as given, not yet parsed: an RVA with --make, a signature otherwise.
    std::string value;
    // What messages about it start with: "sites.txt, line 3: tick: " for a file's line, "" for an
    // argument.
    std::string where;
    // From 1 for an argument, 0 for a file's line.
    size_t argument;
};

// A site for --make: its label in the output, and what messages about it start with.
struct Site {
    std::string label;
    std::string where;
    // An offset from the start of the mapped image, not an address: image.base is added wherever
    // an address is needed.
    uint32_t rva;
};

// Prints a signature with its match, its C++ form and its instructions, each line starting with
// the label so that the output of several sites can be told apart. signatureText gets a bare
// pointer to the bytes, so the mask has to be exactly as long as the pattern.
void printMade(const CodeImage &image, const std::string &label, const MadeSignature &made) {
    const std::string text = signatureText(made.pattern.data(), made.mask.c_str());
    std::printf("%s: made: \"%s\" %s\n", label.c_str(), text.c_str(),
                matchText(describeMatch(image, image.base + made.rva), image.size).c_str());
    std::printf("%s: for engine/signatures.h: %s\n", label.c_str(),
                signatureInitializer(label, made.pattern, made.mask).c_str());
    for (const SignedInstruction &instruction : made.instructions) {
        std::printf("%s: instruction at byte %u: %s\n", label.c_str(), static_cast<unsigned>(instruction.offset),
                    instruction.text.c_str());
    }
    // A margin equal to madeMarginBytes is enough and prints nothing. This is only a warning: the
    // site still counts as signed in the exit status.
    if (made.margin < madeMarginBytes) {
        std::printf("%s: riskier: another start in the code differs from it in only %zu of its fixed bytes, not the "
                    "%zu a made signature keeps apart (within %zu bytes its instructions tell them no further "
                    "apart); an update that changes those could make it match there instead\n",
                    label.c_str(), made.margin, madeMarginBytes, maxMadeLength);
    }
}

// Signs each site; the exit status: 0 when each was signed itself, 1 when one was not, 2 for a bad
// RVA. Each signature made (at the site, or the first at a reference) goes into `made`.
int makeSignatures(const CodeImage &image, const BaseRelocations &relocations, const BuildIndex &index,
                   const std::string &shownPath, const std::vector<Site> &sites, size_t referencesOffered,
                   std::vector<NamedSignature> &madeSignatures) {
    // Every site is looked at before anything is printed: a bad RVA leaves only its error line.
    std::vector<MakeResult> results;
    bool badSite = false;
    for (const Site &site : sites) {
        results.push_back(makeSignature(image, relocations, index, site.rva));
        const MakeFailure failure = results.back().failure;
        if (failure == MakeFailure::outsideCode || failure == MakeFailure::notAnInstruction) {
            fail(site.where + "RVA " + rvaText(site.rva) + " can't be signed in " + shownPath + ": " +
                 results.back().reason);
            badSite = true;
        }
    }
    if (badSite) {
        return exitBadUsage;
    }
    int status = exitAllFound;
    for (size_t s = 0; s < sites.size(); ++s) {
        const std::string &label = sites[s].label;
        if (results[s].made) {
            printMade(image, label, *results[s].made);
            madeSignatures.push_back({label, results[s].made->pattern, results[s].made->mask});
            continue;
        }
        status = exitNotFound;
        std::printf("%s: not made: %s\n", label.c_str(), results[s].reason.c_str());
        const std::vector<ReferenceSignature> offered =
            referenceSignatures(image, relocations, index, sites[s].rva, referencesOffered);
        if (!offered.empty()) {
            madeSignatures.push_back({label, offered.front().signature.pattern, offered.front().signature.mask});
        }
        if (offered.empty()) {
            std::printf("%s: no instruction that refers to it could be signed either\n", label.c_str());
        }
        for (const ReferenceSignature &each : offered) {
            const MadeSignature &made = each.signature;
            const std::string kind = each.reference.instruction.mnemonic;
            std::printf("%s: made at a reference: \"%s\" %s: follow it to the target of the %s at byte 0\n",
                        label.c_str(), signatureText(made.pattern.data(), made.mask.c_str()).c_str(),
                        matchText(describeMatch(image, image.base + made.rva), image.size).c_str(), kind.c_str());
            std::printf("%s: for engine/signatures.h: %s\n", label.c_str(),
                        signatureInitializer(label, made.pattern, made.mask).c_str());
        }
    }
    return status;
}

// The record of the signatures' sites in the image, each of which must match it exactly once; nothing
// when one doesn't, with a line for each that doesn't printed.
std::optional<SiteRecord> recordOf(const CodeImage &image, const BaseRelocations &relocations, const BuildIndex &index,
                                   const std::vector<NamedSignature> &signatures) {
    std::vector<RecordedSite> sites;
    bool everyOnce = true;
    for (const NamedSignature &signature : signatures) {
        const std::vector<uint8_t *> matches =
            findEveryInRanges(image.code, signature.pattern.data(), signature.mask.c_str());
        if (matches.size() != 1) {
            std::printf("%s: not recorded: it matches %s, and a record keeps a signature's one match\n",
                        signature.name.c_str(),
                        matches.empty() ? "nowhere" : (std::to_string(matches.size()) + " times").c_str());
            everyOnce = false;
            continue;
        }
        sites.push_back(siteToRecord(image, relocations, signature, matches.front()));
    }
    if (!everyOnce) {
        return std::nullopt;
    }
    return recordSites(index, !unwindEntries(image).empty(), image.size, sites);
}

// Replaces the file as editors do: a temporary of its own beside it, flushed to disk, then moved over
// it in one step; the temporary is removed on every failure. False with a message printed on failure.
bool writeFileWhole(const std::wstring &path, const std::string &shownPath, const std::vector<uint8_t> &bytes) {
    const std::wstring temporary = path + L".tmp-" + std::to_wstring(GetCurrentProcessId());
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail(shownPath + ": can't be written (" + systemMessage(GetLastError()) + ")");
        return false;
    }
    DWORD written = 0;
    const bool wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
                       written == bytes.size() && FlushFileBuffers(file) != 0;
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!wrote ||
        MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        fail(shownPath + ": can't be written (" + systemMessage(wrote ? GetLastError() : error) + ")");
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

// Writes the record; the line that says what it holds. False with a message printed on failure.
bool writeRecordFile(const SiteRecord &record, const std::wstring &path, const std::string &shownPath) {
    const std::vector<uint8_t> bytes = writeRecord(record);
    if (!writeFileWhole(path, shownPath, bytes)) {
        return false;
    }
    const size_t sites = std::max<size_t>(record.sites.size(), 1);
    std::printf("%s: recorded %zu site%s in %zu functions of the build's %u, %zu bytes (%zu per signature)\n",
                shownPath.c_str(), record.sites.size(), record.sites.size() == 1 ? "" : "s",
                record.index.functions.size(), static_cast<unsigned>(record.part.functionCount), bytes.size(),
                (bytes.size() + sites - 1) / sites);
    return true;
}

// Reads a record. Nothing, with a message naming the file and what is wrong printed, when the file
// can't be read or holds no good record.
std::optional<SiteRecord> readRecordFile(const std::wstring &path, const std::string &shownPath) {
    std::string bytes;
    if (!readTextFile(path, shownPath, bytes, "a record")) {
        return std::nullopt;
    }
    std::string error;
    std::optional<SiteRecord> record = readRecord(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), error);
    if (!record) {
        fail(shownPath + ": " + error);
    }
    return record;
}

// Whether the file starts as a record does; false for any file that can't be read, which is then
// mapped as an image and refused with the loader's reason.
bool isRecordFile(const std::wstring &path) {
    FILE *file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr) {
        return false;
    }
    uint8_t head[sizeof recordMagic];
    const size_t count = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return looksLikeRecord(head, count);
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    std::wstring path;
    std::string shownPath;
    std::wstring olderPath;
    std::string shownOlderPath;
    std::wstring recordPath;
    std::string shownRecordPath;
    std::wstring dumpPath;
    std::string shownDumpPath;
    bool everyMatch = false;
    bool make = false;
    bool followTargets = false;
    size_t candidates = 3;
    bool maxDifferentGiven = false;
    size_t maxDifferent = 0;
    std::vector<std::pair<std::wstring, std::string>> signatureFiles;
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = utf8(argv[i]);
        const bool takesValue = argument == "--repair" || argument == "--candidates" || argument == "--max-different" ||
                                argument == "--signatures" || argument == "--record" || argument == "--record-dump";
        if (takesValue && i + 1 == argc) {
            fail(argument + " needs a value");
            std::fputs(usage, stderr);
            return exitBadUsage;
        }
        if (argument == "--all") {
            everyMatch = true;
        } else if (argument == "--make") {
            make = true;
        } else if (argument == "--follow") {
            followTargets = true;
        } else if (argument == "--repair") {
            olderPath = argv[++i];
            shownOlderPath = utf8(argv[i]);
        } else if (argument == "--record") {
            recordPath = argv[++i];
            shownRecordPath = utf8(argv[i]);
        } else if (argument == "--record-dump") {
            dumpPath = argv[++i];
            shownDumpPath = utf8(argv[i]);
        } else if (argument == "--signatures") {
            signatureFiles.push_back({argv[i + 1], utf8(argv[i + 1])});
            ++i;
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
            arguments.push_back(argument);
        }
    }
    if (!dumpPath.empty()) {
        if (!path.empty() || !arguments.empty() || make || !olderPath.empty() || !recordPath.empty() ||
            !signatureFiles.empty()) {
            fail("--record-dump prints a record and takes nothing else");
            return exitBadUsage;
        }
        const std::optional<SiteRecord> record = readRecordFile(dumpPath, shownDumpPath);
        if (!record) {
            return exitBadUsage;
        }
        std::fputs(dumpRecord(*record).c_str(), stdout);
        return exitAllFound;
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
    if (make && (everyMatch || !olderPath.empty() || maxDifferentGiven)) {
        fail(std::string(everyMatch           ? "--all"
                         : !olderPath.empty() ? "--repair"
                                              : "--max-different") +
             " does not go with --make, which makes signatures");
        return exitBadUsage;
    }
    if (!recordPath.empty() && (everyMatch || !olderPath.empty() || maxDifferentGiven)) {
        fail(std::string(everyMatch           ? "--all"
                         : !olderPath.empty() ? "--repair"
                                              : "--max-different") +
             " does not go with --record, which records the sites of signatures in the build given");
        return exitBadUsage;
    }
    if (followTargets && olderPath.empty()) {
        fail("--follow says how --repair treats the signatures: give it with --repair");
        return exitBadUsage;
    }
    if (maxDifferentGiven && !olderPath.empty()) {
        fail("--max-different bounds the nearest starts that the check lists; --repair weighs the code around the "
             "site instruction by instruction, whatever the signature's bytes: give one of them");
        return exitBadUsage;
    }

    // Each file's lines, then the arguments.
    std::vector<Given> given;
    for (const auto &[file, shownFile] : signatureFiles) {
        std::string text;
        std::string error;
        if (!readTextFile(file, shownFile, text)) {
            return exitBadUsage;
        }
        const std::optional<std::vector<NamedLine>> lines = parseNamedLines(text, error);
        if (!lines) {
            // error begins "line N: ", which reads as "file, line N: ".
            fail(shownFile + ", " + error);
            return exitBadUsage;
        }
        if (lines->empty()) {
            fail(shownFile + ": holds no " + (make ? "\"name: RVA\"" : "\"name: signature\"") + " line");
            return exitBadUsage;
        }
        for (const NamedLine &line : *lines) {
            given.push_back({line.name, line.value,
                             shownFile + ", line " + std::to_string(line.line) + ": " + line.name + ": ", 0});
        }
    }
    for (size_t a = 0; a < arguments.size(); ++a) {
        given.push_back({"", arguments[a], "", a + 1});
    }
    if (make && given.empty()) {
        fail("--make needs at least one RVA, as an argument or in a --signatures file");
        return exitBadUsage;
    }

    std::vector<Site> sites;
    std::vector<NamedSignature> signatures;
    if (!make && given.empty()) {
        for (const Signature &signature : engineSignatures) {
            const size_t length = std::strlen(signature.mask);
            signatures.push_back(
                {signature.anchorName, {signature.pattern, signature.pattern + length}, signature.mask});
        }
    }
    for (const Given &each : given) {
        std::string error;
        if (make) {
            const std::optional<uint32_t> rva = parseRva(each.value, error);
            if (!rva) {
                fail(each.where + (each.argument != 0 ? "argument " + std::to_string(each.argument) + ": " : "") +
                     error);
                return exitBadUsage;
            }
            sites.push_back({each.name.empty() ? rvaText(*rva) : each.name, each.where, *rva});
            continue;
        }
        const std::string malformed = each.where + "malformed signature " +
                                      (each.argument != 0 ? std::to_string(each.argument) + " " : "") + "\"" +
                                      each.value + "\": ";
        const std::optional<ParsedSignature> parsed = parseSignature(each.value, error);
        if (!parsed) {
            fail(malformed + error);
            return exitBadUsage;
        }
        if (fixedByteCount(parsed->mask) == 0) {
            fail(malformed + "it holds only wildcards, which match at every start");
            return exitBadUsage;
        }
        const std::string name =
            each.name.empty() ? signatureText(parsed->pattern.data(), parsed->mask.c_str()) : each.name;
        signatures.push_back({name, parsed->pattern, parsed->mask});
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
    // A record stands for the older build where one is given: told by its first bytes.
    std::optional<SiteRecord> olderRecord;
    if (!olderPath.empty() && isRecordFile(olderPath)) {
        olderRecord = readRecordFile(olderPath, shownOlderPath);
        if (!olderRecord) {
            return exitBadUsage;
        }
    }
    if (!mapImage(path, shownPath, mapped) ||
        (!olderPath.empty() && !olderRecord && !mapImage(olderPath, shownOlderPath, older))) {
        release();
        return exitBadUsage;
    }
    // A repair reads both builds' relocations, calls and function starts once for all signatures.
    std::optional<BaseRelocations> olderRelocations, newerRelocations;
    BuildIndex olderIndex, newerIndex;
    FunctionMatching matching;
    if (olderRecord) {
        std::string error;
        newerRelocations = readBaseRelocations(mapped.image, error);
        if (!newerRelocations) {
            fail(shownPath + ": " + error);
            release();
            return exitBadUsage;
        }
        mapped.image.calls = indexCalls(mapped.image);
        mapped.image.functionStarts = unwindFunctionStarts(mapped.image);
        mapped.image.readable = readableRuns(mapped.image.base, mapped.image.size);
        newerIndex = indexBuild(mapped.image, unwindEntries(mapped.image), *newerRelocations);
        matching = matchFunctions(olderRecord->index, olderRecord->part, newerIndex);
        std::printf("%s: repairing from a record of %zu site%s and %zu functions of the older build's %u, not from "
                    "the older build itself\n",
                    shownOlderPath.c_str(), olderRecord->sites.size(), olderRecord->sites.size() == 1 ? "" : "s",
                    olderRecord->index.functions.size(), static_cast<unsigned>(olderRecord->part.functionCount));
    } else if (!olderPath.empty()) {
        // Each build is read and indexed on its own thread: each reads only its own image.
        struct Prepared {
            MappedImage *build;
            std::optional<BaseRelocations> *relocations;
            BuildIndex *index;
            std::string error;
        };
        Prepared prepared[2] = {{&older, &olderRelocations, &olderIndex, {}},
                                {&mapped, &newerRelocations, &newerIndex, {}}};
        runSideBySide(2, [&](size_t side) {
            Prepared &p = prepared[side];
            *p.relocations = readBaseRelocations(p.build->image, p.error);
            if (!*p.relocations) {
                return;
            }
            p.build->image.readable = readableRuns(p.build->image.base, p.build->image.size);
            *p.index = indexBuild(p.build->image, unwindEntries(p.build->image), **p.relocations);
        });
        for (const auto &[p, shown] : {std::pair{&prepared[0], &shownOlderPath}, std::pair{&prepared[1], &shownPath}}) {
            if (!*p->relocations) {
                fail(*shown + ": " + p->error);
                release();
                return exitBadUsage;
            }
        }
        // What the search by the code around a site reads is gathered while the functions are matched,
        // which read only the two indexes.
        runSideBySide(2, [&](size_t part) {
            if (part == 0) {
                matching = matchFunctions(olderIndex, newerIndex);
                return;
            }
            for (MappedImage *build : {&older, &mapped}) {
                build->image.calls = indexCalls(build->image);
                build->image.functionStarts = unwindFunctionStarts(build->image);
            }
        });
    }
    if (make || !recordPath.empty()) {
        // The texts the code refers to tell functions apart in a record as in a repair's index.
        mapped.image.readable = readableRuns(mapped.image.base, mapped.image.size);
    }
    const CodeImage &image = mapped.image;
    if (make || !recordPath.empty()) {
        std::string error;
        const std::optional<BaseRelocations> relocations = readBaseRelocations(image, error);
        if (!relocations) {
            fail(shownPath + ": " + error);
            release();
            return exitBadUsage;
        }
        const BuildIndex index = indexBuild(image, unwindEntries(image), *relocations);
        int status = exitAllFound;
        std::vector<NamedSignature> recorded = signatures;
        if (make) {
            recorded.clear();
            status = makeSignatures(image, *relocations, index, shownPath, sites, candidates, recorded);
        } else {
            for (const NamedSignature &signature : signatures) {
                std::fputs(formatFindings(signature.name, everyMatchOf(image, signature), false, image.size).c_str(),
                           stdout);
            }
        }
        if (!recordPath.empty() && status != exitBadUsage) {
            const std::optional<SiteRecord> record = recordOf(image, *relocations, index, recorded);
            if (!record) {
                std::printf("%s: not written: every signature recorded must match the build exactly once\n",
                            shownRecordPath.c_str());
                status = exitNotFound;
            } else if (!writeRecordFile(*record, recordPath, shownRecordPath)) {
                status = exitBadUsage;
            }
        }
        release();
        return status;
    }
    // Each signature's lines depend on it and the builds alone: they are made side by side and
    // printed in the order given.
    struct Outcome {
        std::string lines;
        bool matchesOnce = false;
    };
    const auto outcomeOf = [&](const NamedSignature &signature) {
        Outcome outcome;
        const size_t bound = maxDifferentGiven ? maxDifferent : defaultMaxDifferent(signature.mask);
        if (olderRecord) {
            outcome.lines = repairSignatureFromRecord(*olderRecord, {image, *newerRelocations, newerIndex}, matching,
                                                      signature, {candidates, followTargets}, outcome.matchesOnce);
        } else if (!olderPath.empty()) {
            outcome.lines =
                repairSignature({older.image, *olderRelocations, olderIndex}, {image, *newerRelocations, newerIndex},
                                matching, signature, {candidates, followTargets}, outcome.matchesOnce);
        } else {
            const std::vector<SignatureMatch> matches = everyMatchOf(image, signature);
            outcome.matchesOnce = matches.size() == 1;
            outcome.lines = formatFindings(signature.name, matches, everyMatch, image.size);
            if (matches.empty()) {
                const std::vector<NearCandidate> nearest = nearestCandidates(image, signature, bound, candidates);
                outcome.lines +=
                    formatNearest(signature.name, nearest, tiesLeftOut(image, signature, nearest, candidates),
                                  fixedByteCount(signature.mask), bound, image.size);
            }
        }
        return outcome;
    };
    std::vector<Outcome> outcomes(signatures.size());
    const size_t threads = threadsFor(signatures.size(), signaturesPerThread);
    runSideBySide(threads, [&](size_t part) {
        for (size_t k = part; k < signatures.size(); k += threads) {
            outcomes[k] = outcomeOf(signatures[k]);
        }
    });
    int status = exitAllFound;
    for (const Outcome &outcome : outcomes) {
        std::fputs(outcome.lines.c_str(), stdout);
        if (!outcome.matchesOnce) {
            status = exitNotFound;
        }
    }
    release();
    return status;
}
