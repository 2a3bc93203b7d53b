// Signatures as modders write them ("48 8B 05 ?? ?? ?? 03"), turned into the scanner's pattern and
// mask, and the lines the anchors tool prints for what it found. Platform-neutral.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ParsedSignature {
    // One byte per mask character; wildcard positions hold 00.
    std::vector<uint8_t> pattern;
    // 'x' where the byte is compared, '?' for a wildcard.
    std::string mask;
};

// Reads hex byte tokens separated by blanks, with "?" or "??" for a wildcard. On a bad token or an
// empty text, returns nothing and sets error to a message that names the bad token.
std::optional<ParsedSignature> parseSignature(const std::string &text, std::string &error);

// The signature in canonical form: upper-case hex bytes and "??", separated by single spaces.
std::string signatureText(const uint8_t *pattern, const char *mask);

struct SignatureMatch {
    uint32_t rva;
    // The target of the instruction that starts the match: a RIP-relative operand's address or a
    // relative branch's destination.
    int64_t targetRva;
    // False when that instruction has no target, or can't be decoded; targetRva is then unset.
    bool hasTarget;
    // Why there is no target, as matchText shows it; empty for an instruction that runs past the
    // readable code.
    std::string withoutTarget = {};
};

// "at RVA 0x..., target RVA 0x...", with a target outside [0, imageSize) marked as such.
std::string matchText(const SignatureMatch &match, uint32_t imageSize);

// How many matches the line of an ambiguous signature shows.
constexpr size_t ambiguousMatchesShown = 3;

// The line for one signature: "<name>: found at RVA 0x..., target RVA 0x..." for one match,
// "<name>: not found" for none, and for more "<name>: ambiguous, <count> matches: " with the lowest
// three. With everyMatch, one match is counted too, and one indented line per match follows. Every
// line ends in '\n'.
std::string formatFindings(const std::string &name, const std::vector<SignatureMatch> &matches, bool everyMatch,
                           uint32_t imageSize);

// One "name: value" line of a signatures file, its value not yet read.
struct NamedLine {
    // From 1.
    size_t line;
    std::string name;
    std::string value;
};

// The "name: value" lines of a signatures file's text, in order. Blank lines are skipped, and a "#"
// starts a comment that runs to the line's end (no signature or RVA holds one). LF and CR LF line ends
// are taken. Nothing, with error set to "line <n>: ..." saying what is wrong, for a line without
// a ':', with no name or no value, or with a name given before.
std::optional<std::vector<NamedLine>> parseNamedLines(const std::string &text, std::string &error);

// An RVA as the tool prints them: hex digits, "0x" optional, at most 8 digits. Nothing, with error
// set to a message that quotes the text, when it is not one.
std::optional<uint32_t> parseRva(const std::string &text, std::string &error);

// "0x000045D0".
std::string rvaText(uint32_t rva);
