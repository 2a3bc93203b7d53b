#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/config_text.h"

namespace {

using nlohmann::json;

// A literal's every byte, NUL bytes included.
template <std::size_t size> std::string bytes(const char (&text)[size]) { return std::string(text, size - 1); }

std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ConfigText, JoinsLinesWithNothingBetweenThem) {
    const struct {
        const char *file;
        const char *joined;
    } cases[] = {
        {"", ""},
        {"{}", "{}"},
        {"{\n}\n", "{}"},
        {"{\"Float\": 12\n34}", "{\"Float\": 1234}"},
        {"{\"Name\": \"ab\ncd\"}", "{\"Name\": \"abcd\"}"},
        {"\n\n\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::istringstream in(c.file);
        EXPECT_EQ(readJoinedLines(in), c.joined);
    }
}

TEST(ConfigText, TakesACtrlZAtTheVeryEndForTheEndOfFileMark) {
    const struct {
        std::string bytes;
        bool hides;
    } cases[] = {
        {"{}", false},
        {"{}\x1a", false},
        {"{}\x1a\r\n", false},
        {"{}\r\n\x1a \t\x1a\n", false},
        {"\x1a", false},
        {"{}\x1a{\"Speed\": 4}", true},
        {"{}\x1a\r\n}", true},
        {"{\"Name\": \"a\x1a\"}", true},
        {bytes("{}\x1a\0"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(ctrlZHidesText(c.bytes), c.hides);
    }
}

TEST(ConfigText, CountsLevelsOfNesting) {
    const struct {
        const char *text;
        std::size_t depth;
    } cases[] = {
        {"1", 0}, {"null", 0}, {"[]", 1}, {"{}", 1}, {"[[]]", 2}, {R"({"a": [1, {"b": []}], "c": {}})", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(nestingDepth(json::parse(c.text)), c.depth);
    }
    EXPECT_EQ(nestingDepth(json::parse(nestedArrays(100000))), 100000u);
}

TEST(ConfigText, ReconcilesAnObjectWithTheDefaults) {
    const json defaults = {{"Float", 1.0}};
    const std::optional<json> settings = settingsFromText(R"( {"Float": 3, "Speed": 4} )", defaults);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->dump(), R"({"Float":3})");
}

TEST(ConfigText, RefusesTextThatIsNotUsableAsSettings) {
    const json module = {{"Float", 1.0}};
    const json freeForm = json::parse(R"({"$group": {"a": 1}, "$list": []})");
    const struct {
        std::string text;
        const json &defaults;
    } cases[] = {
        {"", module},
        {"   ", module},
        {"{", module},
        {R"({"Float": 2.5,})", module},
        {R"({"Float": 2.5} // note)", module},
        {R"({} {})", module},
        {"\xEF{}", module},
        {"[]", module},
        {R"("text")", module},
        {"2.5", module},
        {"null", module},
        {"null", json::object()},
        {"[]", json::object()},
        {bytes("{\"Float\": 2.5}\0{\"kept\": 1}"), module},
        {bytes("{}\0"), module},
        {R"({"$group": 5})", freeForm},
        {R"({"$group": []})", freeForm},
        {"{\"Float\": " + nestedArrays(512) + "}", module},
        {nestedArrays(100000), module},
        {std::string(100000, '['), module},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_FALSE(settingsFromText(c.text, c.defaults));
    }
}

TEST(ConfigText, AcceptsNestingUpToTheLimit) {
    const json freeForm = json::parse(R"({"$any": null})");
    const std::string deepest = "{\"$any\": " + nestedArrays(maxNestingDepth - 1) + "}";

    const std::optional<json> settings = settingsFromText(deepest, freeForm);

    ASSERT_TRUE(settings);
    EXPECT_EQ(nestingDepth(*settings), maxNestingDepth);
    EXPECT_FALSE(settingsFromText("{\"$any\": " + nestedArrays(maxNestingDepth) + "}", freeForm));
}

TEST(ConfigText, AcceptsALeadingByteOrderMark) {
    EXPECT_TRUE(settingsFromText("\xEF\xBB\xBF{\"Float\": 2.5}", json{{"Float", 1.0}}));
}

TEST(ConfigText, SerialisesInTheStoresLayout) {
    const struct {
        const char *document;
        const char *text;
    } cases[] = {
        {R"({"Float": 1.0})", "{\n    \"Float\": 1.0\n}"},
        {"{}", "{}"},
        {R"({"b": [1, {"c": null}], "a": "\u00e9"})", "{\n    \"a\": \"\xC3\xA9\",\n    \"b\": [\n        1,\n        "
                                                      "{\n            \"c\": null\n        }\n    ]\n}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(serialiseConfig(json::parse(c.document)), c.text);
    }
}

TEST(ConfigText, RefusesToSerialiseAStringThatIsNotUtf8) {
    EXPECT_THROW(serialiseConfig(json{{"Name", "\xFF"}}), json::type_error);
}

} // namespace
