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
    // The RVA that the 32-bit displacement at bytes 3 to 6 refers to: match + 7 + displacement.
    int64_t targetRva;
    // False when the displacement's bytes can't be read (they lie past the readable code); targetRva
    // is then unset.
    bool hasTarget;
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
