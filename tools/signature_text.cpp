#include "signature_text.h"

#include <cstdio>
#include <sstream>

namespace {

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
        return text + ", no target (the displacement lies past the readable code)";
    }
    text += ", target RVA " + signedHex(match.targetRva);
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
