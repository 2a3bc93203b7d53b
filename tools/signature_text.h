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

// The line for one signature, "<name>: found at RVA 0x..., target RVA 0x..." or "<name>: not found".
// With everyMatch it also counts the matches and is followed by one indented line per match. Targets
// outside [0, imageSize) are marked as such. Every line ends in '\n'.
std::string formatFindings(const std::string &name, const std::vector<SignatureMatch> &matches, bool everyMatch,
                           uint32_t imageSize);
