/*
 * Turns the tool's text into values and back: signatures written as hex bytes and wildcards, lists
 * of named lines and RVAs are parsed, while matches and signatures are printed. The parsers return
 * nullopt at the first bad input and say why in `error`, which they leave untouched on success.
 * The functions share no state, so they can be called in any order.
 */
#include "signature_text.h"

#include <cstdio>
#include <sstream>

namespace {

// The -1 for a character that is no hex digit is what lets parseSignature reject a token before it
// combines its digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// `width` is the least number of digits after 0x, zero-filled: 5 at width 2 gives 0x05, and larger
// values grow past it.
std::string hex(uint64_t value, int width) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
    return text;
}

// A signed RVA: a target before the image's start is shown with a minus sign.
std::string signedHex(int64_t value) {
    if (value < 0) {
        return "-" + hex(static_cast<uint64_t>(-value), 8);
    }
    return hex(static_cast<uint64_t>(value), 8);
}

} // namespace

std::string matchText(const SignatureMatch &match, uint32_t imageSize) {
    std::string text = "at RVA " + hex(match.rva, 8);
    if (!match.hasTarget) {
        return text + ", no target (" +
               (match.withoutTarget.empty() ? "the displacement lies past the readable code" : match.withoutTarget) +
               ")";
    }
    text += ", target RVA " + signedHex(match.targetRva);
    // The image covers RVAs 0 to imageSize - 1, so a target equal to imageSize is already outside.
    if (match.targetRva < 0 || match.targetRva >= static_cast<int64_t>(imageSize)) {
        text += " (outside the image)";
    }
    return text;
}

std::optional<ParsedSignature> parseSignature(const std::string &text, std::string &error) {
    ParsedSignature signature;
    std::istringstream tokens(text);
    std::string token;
    while (tokens >> token) {
        if (token == "?" || token == "??") {
            // The 00 only holds the place; the mask tells it from a literal 00 byte.
            signature.pattern.push_back(0x00);
            signature.mask += '?';
            continue;
        }
        if (token.size() != 2 || hexValue(token[0]) < 0 || hexValue(token[1]) < 0) {
            error = "\"" + token + "\" is neither a hex byte (two digits, e.g. 8B) nor a wildcard (? or ?\?)";
            return std::nullopt;
        }
        signature.pattern.push_back(static_cast<uint8_t>(hexValue(token[0]) * 16 + hexValue(token[1])));
        signature.mask += 'x';
    }
    if (signature.mask.empty()) {
        error = "it holds no byte";
        return std::nullopt;
    }
    return signature;
}

// The mask's terminator sets the length, so the pattern must hold at least as many bytes.
std::string signatureText(const uint8_t *pattern, const char *mask) {
    std::string text;
    for (size_t k = 0; mask[k] != '\0'; ++k) {
        if (k > 0) {
            text += ' ';
        }
        if (mask[k] == 'x') {
            text += hex(pattern[k], 2).substr(2);
        } else {
            text += "??";
        }
    }
    return text;
}

// With everyMatch, each match also gets its own line, including those already on the summary line,
// which shows at most ambiguousMatchesShown.
std::string formatFindings(const std::string &name, const std::vector<SignatureMatch> &matches, bool everyMatch,
                           uint32_t imageSize) {
    if (matches.empty()) {
        return name + ": not found\n";
    }
    std::string lines;
    if (matches.size() == 1) {
        lines = name + ": found " + matchText(matches.front(), imageSize) + (everyMatch ? " (1 match)\n" : "\n");
    } else {
        lines = name + ": ambiguous, " + std::to_string(matches.size()) + " matches";
        for (size_t m = 0; m < matches.size() && m < ambiguousMatchesShown; ++m) {
            lines += (m == 0 ? ": " : "; ") + matchText(matches[m], imageSize);
        }
        if (matches.size() > ambiguousMatchesShown) {
            lines += "; " + std::to_string(matches.size() - ambiguousMatchesShown) + " more";
        }
        lines += "\n";
    }
    if (everyMatch) {
        for (const SignatureMatch &match : matches) {
            lines += "  match " + matchText(match, imageSize) + "\n";
        }
    }
    return lines;
}

namespace {

std::string trimmed(const std::string &text) {
    // std::getline can leave a \r at the end of lines with Windows endings, so it is trimmed too.
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) {
        return "";
    }
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

} // namespace

// A '#' starts a comment anywhere in a line, and the first ':' ends the name, so a value may hold
// more colons. Text without entries gives an empty list, not an error.
std::optional<std::vector<NamedLine>> parseNamedLines(const std::string &text, std::string &error) {
    std::vector<NamedLine> lines;
    std::istringstream input(text);
    std::string line;
    // Skipped lines are counted too, so messages give the line's place in the whole text.
    for (size_t number = 1; std::getline(input, line); ++number) {
        const std::string content = trimmed(line.substr(0, line.find('#')));
        if (content.empty()) {
            continue;
        }
        const size_t colon = content.find(':');
        const std::string where = "line " + std::to_string(number) + ": ";
        if (colon == std::string::npos) {
            error = where + "no ':' between a name and its value, in \"" + content + "\"";
            return std::nullopt;
        }
        NamedLine named{number, trimmed(content.substr(0, colon)), trimmed(content.substr(colon + 1))};
        if (named.name.empty()) {
            error = where + "no name before the ':'";
            return std::nullopt;
        }
        if (named.value.empty()) {
            error = where + "nothing after \"" + named.name + ":\"";
            return std::nullopt;
        }
        for (const NamedLine &before : lines) {
            if (before.name == named.name) {
                error = where + "the name \"" + named.name + "\" is given on line " + std::to_string(before.line) +
                        " already";
                return std::nullopt;
            }
        }
        lines.push_back(named);
    }
    return lines;
}

std::optional<uint32_t> parseRva(const std::string &text, std::string &error) {
    // A bare "0x" doesn't count as prefixed, and its 'x' then fails the digit check.
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = prefixed ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        error = "\"" + text + "\" is no RVA (hex digits, 0x optional, at most 8 of them)";
        return std::nullopt;
    }
    // At most 8 checked digits, up to FFFFFFFF, fit 32 bits, so stoul can't throw and the cast
    // loses nothing.
    return static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
}

std::string rvaText(uint32_t rva) { return hex(rva, 8); }
