/*
 * Checks the text forms that signatures, findings, named lines and RVAs take: what the readers
 * accept, what the writers print, and that a written signature reads back unchanged. Nearly all
 * the tests walk a table of cases, with SCOPED_TRACE naming the case that failed. The readers
 * return an optional and put the reason for a refusal in an error string passed by reference, so
 * each case starts with a fresh one. Many expectations compare whole messages, so rewording the
 * output means changing the tables here too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine/signatures.h"
#include "signature_text.h"

namespace {

struct ParseCase {
    const char *text;
    // A wildcard keeps its place as a 0 byte, so pattern and mask have equal length and one index
    // means the same byte in both.
    std::vector<uint8_t> pattern;
    const char *mask;
};

TEST(SignatureText, ParsesHexBytesAndBothWildcardSpellings) {
    const std::vector<ParseCase> cases = {
        {"48 8B 05 ?? ?? ?? 03 48 85 C0", {0x48, 0x8B, 0x05, 0, 0, 0, 0x03, 0x48, 0x85, 0xC0}, "xxx???xxxx"},
        {"e8 ? ? ? ? ff", {0xE8, 0, 0, 0, 0, 0xFF}, "x????x"},
        {"  4c\t8d   0D  ", {0x4C, 0x8D, 0x0D}, "xxx"},
        {"??", {0x00}, "?"},
        {"00", {0x00}, "x"},
    };
    for (const ParseCase &testCase : cases) {
        SCOPED_TRACE(testCase.text);
        std::string error;
        const std::optional<ParsedSignature> parsed = parseSignature(testCase.text, error);
        // ASSERT, not EXPECT: the lines below dereference the optional, which must not happen when
        // it is empty.
        ASSERT_TRUE(parsed.has_value()) << error;
        EXPECT_EQ(parsed->pattern, testCase.pattern);
        EXPECT_EQ(parsed->mask, testCase.mask);
    }
}

TEST(SignatureText, RejectsABadTokenByName) {
    // The second string is a part the message must contain. A bad token is looked for with its
    // quotes, so "8" can't pass by turning up inside another token. Only whitespace separates
    // bytes, which makes "48,8B" one token; empty or blank text has no token to name.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"48 8G 05", "\"8G\""}, {"48 8B0 05", "\"8B0\""}, {"48 8", "\"8\""},
        {"48,8B", "\"48,8B\""}, {"48 ??? 05", "\"???\""}, {"0x48", "\"0x48\""},
        {"48 * 05", "\"*\""},   {"", "holds no byte"},    {" \t ", "holds no byte"},
    };
    for (const auto &[text, expectedInMessage] : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parseSignature(text, error).has_value());
        EXPECT_NE(error.find(expectedInMessage), std::string::npos) << error;
    }
}

// The mod's own signatures, written out and read back, are the same pattern and mask: a modder can
// copy them from the tool's documentation and edit them.
TEST(SignatureText, WritesTheEngineSignaturesInAFormItReadsBack) {
    // Compares with a literal, because the round trip below would also pass if writer and parser
    // shared the same mistake.
    EXPECT_EQ(signatureText(engineSignatures[0].pattern, engineSignatures[0].mask),
              "48 8B 05 ?? ?? ?? 03 48 85 C0 0F 85 B0");
    for (const Signature &signature : engineSignatures) {
        SCOPED_TRACE(signature.anchorName);
        std::string error;
        const std::optional<ParsedSignature> parsed =
            parseSignature(signatureText(signature.pattern, signature.mask), error);
        ASSERT_TRUE(parsed.has_value()) << error;
        EXPECT_EQ(parsed->mask, signature.mask);
        // The length comes from the mask, since a 0 byte in the pattern would end a strlen early.
        // Equality also requires the engine's patterns to hold 0 at their wildcards, as that is
        // what the parser puts there.
        EXPECT_EQ(parsed->pattern,
                  std::vector<uint8_t>(signature.pattern, signature.pattern + std::strlen(signature.mask)));
    }
}

struct FindingsCase {
    const char *description;
    std::vector<SignatureMatch> matches;
    // Adds an indented line for each match, and "(1 match)" to the line of a single one; with no
    // matches it changes nothing.
    bool everyMatch;
    const char *expected;
};

TEST(SignatureText, FormatsOneLinePerSignatureAndOnePerMatchWithAll) {
    // The first RVA outside the image: a target of 0x5000000 is reported as outside, as is -0x20,
    // while 0x3401A40 is inside. With five matches the summary line shows three and counts the
    // rest, "2 more".
    const uint32_t imageSize = 0x5000000;
    const std::vector<FindingsCase> cases = {
        {"not found", {}, false, "anchor: not found\n"},
        {"not found, every match", {}, true, "anchor: not found\n"},
        {"found", {{0x1A40, 0x3401A40, true}}, false, "anchor: found at RVA 0x00001A40, target RVA 0x03401A40\n"},
        {"target before the image",
         {{0x10, -0x20, true}},
         false,
         "anchor: found at RVA 0x00000010, target RVA -0x00000020 (outside the image)\n"},
        {"target at the image's end",
         {{0x10, imageSize, true}},
         false,
         "anchor: found at RVA 0x00000010, target RVA 0x05000000 (outside the image)\n"},
        {"displacement past the end",
         {{0x4FFFFFC, 0, false}},
         false,
         "anchor: found at RVA 0x04FFFFFC, no target (the displacement lies past the readable code)\n"},
        {"two matches are ambiguous",
         {{0x100, 0x200, true}, {0x300, 0x400, true}},
         false,
         "anchor: ambiguous, 2 matches: at RVA 0x00000100, target RVA 0x00000200; at RVA 0x00000300, target RVA "
         "0x00000400\n"},
        {"an ambiguous line shows the lowest three",
         {{0x100, 0x200, true}, {0x300, 0x400, true}, {0x500, 0x600, true}, {0x700, 0, false}, {0x900, 1, true}},
         false,
         "anchor: ambiguous, 5 matches: at RVA 0x00000100, target RVA 0x00000200; at RVA 0x00000300, target RVA "
         "0x00000400; at RVA 0x00000500, target RVA 0x00000600; 2 more\n"},
        {"every match",
         {{0x100, 0x200, true}, {0x300, 0x400, true}},
         true,
         "anchor: ambiguous, 2 matches: at RVA 0x00000100, target RVA 0x00000200; at RVA 0x00000300, target RVA "
         "0x00000400\n"
         "  match at RVA 0x00000100, target RVA 0x00000200\n"
         "  match at RVA 0x00000300, target RVA 0x00000400\n"},
        {"a single match with --all",
         {{0x100, 0x200, true}},
         true,
         "anchor: found at RVA 0x00000100, target RVA 0x00000200 (1 match)\n"
         "  match at RVA 0x00000100, target RVA 0x00000200\n"},
    };
    for (const FindingsCase &testCase : cases) {
        SCOPED_TRACE(testCase.description);
        EXPECT_EQ(formatFindings("anchor", testCase.matches, testCase.everyMatch, imageSize), testCase.expected);
    }
}

struct NamedLinesCase {
    const char *what;
    const char *text;
    std::vector<std::tuple<size_t, std::string, std::string>> lines;
    // Null marks text that must parse; otherwise this is the whole message expected.
    const char *error;
};

TEST(SignatureText, ReadsNamedLinesAndNamesTheBadLine) {
    // One bad line refuses the whole text, even after good ones, yet text with only comments is a
    // success with an empty list. The comment is cut before the value is checked, so "loaded:  #
    // later" has nothing after its colon.
    const std::vector<NamedLinesCase> cases = {
        {"comments, blanks and CR LF",
         "# signatures\r\n\r\nloaded: 48 8B 05 ?? # signature 1\r\n  slot :0x46A1\n",
         {{3, "loaded", "48 8B 05 ??"}, {4, "slot", "0x46A1"}},
         nullptr},
        {"only comments", "# none yet\n\n", {}, nullptr},
        {"no colon", "loaded: 48\nslot 48 8B\n", {}, "line 2: no ':' between a name and its value, in \"slot 48 8B\""},
        {"no name", ": 48 8B\n", {}, "line 1: no name before the ':'"},
        {"no value", "loaded:  # later\n", {}, "line 1: nothing after \"loaded:\""},
        {"a name twice",
         "loaded: 48\nslot: 49\nloaded: 4A\n",
         {},
         "line 3: the name \"loaded\" is given on line 1 already"},
    };
    for (const NamedLinesCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const std::optional<std::vector<NamedLine>> lines = parseNamedLines(c.text, error);
        if (c.error != nullptr) {
            EXPECT_FALSE(lines);
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_TRUE(lines) << error;
        std::vector<std::tuple<size_t, std::string, std::string>> read;
        for (const NamedLine &line : *lines) {
            read.emplace_back(line.line, line.name, line.value);
        }
        // Comparing the vectors of tuples checks the count, the order and every field at once.
        EXPECT_EQ(read, c.lines);
    }
}

TEST(SignatureText, ReadsRvasAsTheToolPrintsThem) {
    // Digits are hex with or without the prefix. Eight of them fill 32 bits, so 0xFFFFFFFF is the
    // largest accepted and nine digits are refused.
    const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
        {"0x000045D0", 0x45D0}, {"45d0", 0x45D0},        {"0XFFFFFFFF", 0xFFFFFFFF},  {"0", 0},
        {"0x", std::nullopt},   {"", std::nullopt},      {"123456789", std::nullopt}, {"45G0", std::nullopt},
        {"-10", std::nullopt},  {"0x 10", std::nullopt},
    };
    for (const auto &[text, rva] : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_EQ(parseRva(text, error), rva);
        // Tests for a missing value, not for zero: "0" gives an optional that holds 0 and expects
        // no error.
        if (!rva) {
            EXPECT_EQ(error, "\"" + text + "\" is no RVA (hex digits, 0x optional, at most 8 of them)");
        }
    }
    EXPECT_EQ(rvaText(0x45D0), "0x000045D0");
}

} // namespace
