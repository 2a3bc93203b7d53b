/*
 * Checks reconcileConfig, which takes a loaded JSON document and the defaults and returns a
 * document shaped like the defaults. Most tests hand a table of loaded and expected texts to one
 * helper, which parses both, reconciles the first and compares the dumps. The remaining tests
 * cover what a dump cannot show: the integer kind of a value, the exception for an unusable
 * document, and that the caller's document is left alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/reconcile.h"

namespace {

using nlohmann::json;

struct Case {
    const char *loaded;
    const char *expected;
};

// The dump tells an integer from a floating-point number, which == does not.
void expectReconciles(const json &defaults, const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loaded);
        const json result = reconcileConfig(json::parse(c.loaded), defaults);
        // The expected text is parsed and dumped too, so spacing and key order in the tables do
        // not matter, while 3 and 3.0 still differ.
        EXPECT_EQ(result.dump(), json::parse(c.expected).dump());
    }
}

// A floating-point default accepts any number and keeps it as loaded, so 3 stays 3. Any other kind
// is replaced by 1.0, even the string "2.5", which is not converted. Keys are matched by case:
// "float" is removed as unknown and Float is filled in from the default.
TEST(Reconcile, BringsTheModuleSettingsInLineWithTheirDefault) {
    expectReconciles(json{{"Float", 1.0}}, {
                                               {"null", R"({"Float": 1.0})"},
                                               {"{}", R"({"Float": 1.0})"},
                                               {R"({"Float": 2.5})", R"({"Float": 2.5})"},
                                               {R"({"Float": 3})", R"({"Float": 3})"},
                                               {R"({"Float": -3})", R"({"Float": -3})"},
                                               {R"({"Float": "2.5"})", R"({"Float": 1.0})"},
                                               {R"({"Float": true})", R"({"Float": 1.0})"},
                                               {R"({"Float": null})", R"({"Float": 1.0})"},
                                               {R"({"Float": [2.5]})", R"({"Float": 1.0})"},
                                               {R"({"Float": {"v": 2.5}})", R"({"Float": 1.0})"},
                                               {R"({"Float": 2.5, "Speed": 4})", R"({"Float": 2.5})"},
                                               {R"({"float": 2.5})", R"({"Float": 1.0})"},
                                           });
}

// The number rule works one way: 7 is accepted where the default is 2.0, but 7.5 under Count falls
// back to the integer 5. A group that is missing or is not an object is replaced by its whole
// default.
TEST(Reconcile, ReconcilesGroupsOneLevelDown) {
    const json defaults = json::parse(R"({"Group": {"Count": 5, "Label": "S"}, "Scale": 2.0})");
    expectReconciles(
        defaults, {
                      {R"({"Group": {"Count": 7.5, "Extra": true}, "Scale": 7})",
                       R"({"Group": {"Count": 5, "Label": "S"}, "Scale": 7})"},
                      {R"({"Group": [1, 2], "Scale": 2.5})", R"({"Group": {"Count": 5, "Label": "S"}, "Scale": 2.5})"},
                      {R"({"Scale": 2.5})", R"({"Group": {"Count": 5, "Label": "S"}, "Scale": 2.5})"},
                      {R"({"Group": {"Count": 9, "Label": "T"}, "Scale": 2.0})",
                       R"({"Group": {"Count": 9, "Label": "T"}, "Scale": 2.0})"},
                  });
}

// A key that starts with $ and appears in the defaults takes a value of any kind. The prefix alone
// is not enough: $other has no default, so it goes.
TEST(Reconcile, KeepsAnyKindUnderAFreeFormKeyButRemovesUnknownOnes) {
    expectReconciles(json{{"$note", "S"}}, {
                                               {R"({"$note": 12})", R"({"$note": 12})"},
                                               {R"({"$note": [1, {"a": null}]})", R"({"$note": [1, {"a": null}]})"},
                                               {"{}", R"({"$note": "S"})"},
                                               {R"({"$note": "T", "$other": 1})", R"({"$note": "T"})"},
                                           });
}

// When the default under a $ key is itself an object, the loaded object is reconciled like a plain
// group: 2.5 does not fit the integer default 1, and b is unknown. Null brings back the defaults
// of $group, but stays null where the default object is empty.
TEST(Reconcile, ReconcilesAFreeFormGroupThatIsNullOrAnObject) {
    expectReconciles(
        json::parse(R"({"$group": {"a": 1}, "$empty": {}})"),
        {
            {R"({"$group": null, "$empty": null})", R"({"$group": {"a": 1}, "$empty": null})"},
            {R"({"$group": {"a": 2.5, "b": 3}, "$empty": {"c": 1}})", R"({"$group": {"a": 1}, "$empty": {}})"},
        });
}

TEST(Reconcile, HandlesTheEdgeCases) {
    const json arrayDefault = json::parse(R"({"List": [1, 2]})");
    const json nullDefault = json::parse(R"({"Nothing": null})");
    const json emptyKey = json::parse(R"({"": 1})");
    // With no defaults there is nothing to fill in, so null and the empty array come back as they
    // are, while an object loses all its keys.
    expectReconciles(json::object(), {{"null", "null"}, {R"({"a": 1, "$b": 2})", "{}"}, {"[]", "[]"}});
    // A whole value is not enough for an integer default: 7.0 is a floating-point number and is
    // replaced.
    expectReconciles(json{{"Count", 5}}, {{R"({"Count": 7.0})", R"({"Count": 5})"}});
    // An array is accepted whole, whatever its length or the kinds of its elements; they are not
    // compared with the default's.
    expectReconciles(arrayDefault,
                     {
                         {R"({"List": []})", R"({"List": []})"},
                         {R"({"List": ["x", null, [3], {"a": 1}]})", R"({"List": ["x", null, [3], {"a": 1}]})"},
                         {R"({"List": {"0": 1}})", R"({"List": [1, 2]})"},
                     });
    // A null default accepts nothing but null.
    expectReconciles(nullDefault,
                     {{R"({"Nothing": null})", R"({"Nothing": null})"}, {R"({"Nothing": 0})", R"({"Nothing": null})"}});
    expectReconciles(emptyKey, {{R"({"": "x"})", R"({"": 1})"}, {R"({"": 2})", R"({"": 2})"}});
}

// The parser stores 3 as unsigned and -3 as signed, so a default written in code as a signed
// integer often meets an unsigned loaded value. Both count as integers, and the loaded kind is
// kept.
TEST(Reconcile, AcceptsEitherIntegerKindForAnIntegerDefault) {
    const json signedDefault = {{"Count", std::int64_t{-5}}};
    const json unsignedDefault = {{"Count", std::uint64_t{5}}};
    const json loadedUnsigned = json::parse(R"({"Count": 3})");
    const json loadedSigned = json::parse(R"({"Count": -3})");
    ASSERT_TRUE(loadedUnsigned["Count"].is_number_unsigned());

    EXPECT_TRUE(reconcileConfig(loadedUnsigned, signedDefault)["Count"].is_number_unsigned());
    EXPECT_EQ(reconcileConfig(loadedSigned, unsignedDefault)["Count"], -3);
}

// The exception is how a caller learns that the document as a whole is unusable. An empty array is
// refused when there are defaults to fill in, and a non-empty one even when there are none. A
// scalar or array under a $ key with an object default is refused too, where a plain group would
// quietly take its default.
TEST(Reconcile, RefusesADocumentThatIsNeitherNullNorAnObject) {
    const json module = {{"Float", 1.0}};
    const json freeFormGroup = json::parse(R"({"$group": {"a": 1}})");
    const json emptyFreeFormGroup = json::parse(R"({"$group": {}})");
    const struct {
        const char *loaded;
        const json &defaults;
    } cases[] = {
        {"[]", module},
        {"[1]", module},
        {R"("text")", module},
        {"2.5", module},
        {"true", module},
        {"[1]", json::object()},
        {"7", json::object()},
        {R"({"$group": 5})", freeFormGroup},
        {R"({"$group": [1]})", freeFormGroup},
        {R"({"$group": [1]})", emptyFreeFormGroup},
        {R"({"$group": "x"})", emptyFreeFormGroup},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.loaded);
        EXPECT_THROW(reconcileConfig(json::parse(c.loaded), c.defaults), json::type_error);
    }
}

TEST(Reconcile, LeavesTheCallersDocumentUnchanged) {
    const json defaults = json::parse(R"({"Group": {"Count": 5}, "Float": 1.0})");
    const json loaded = json::parse(R"({"Group": {"Count": "x", "Extra": 1}, "Other": [1]})");
    // The input holds a wrong kind, an unknown key inside a group and an unknown key at the top,
    // so the result must differ from it in three places while the original stays equal to this
    // copy.
    const json before = loaded;

    reconcileConfig(loaded, defaults);

    EXPECT_EQ(loaded, before);
}

} // namespace
