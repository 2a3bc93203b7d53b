// A file's bytes as the store reads them, reconciled and written out again, against the module's
// defaults and against a nested set with groups, free-form keys and arrays. Besides crashes and
// sanitizer reports, any broken promise of a load aborts: a usable text must give an object that
// holds exactly the defaults' keys, that serialises, and that a second load writes out unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "config/config_text.h"
#include "config/reconcile.h"

namespace {

using nlohmann::json;

const json moduleDefaults = {{"Float", 1.0}};
const json nestedDefaults = json::parse(R"({
    "$anything": null,
    "$group": {"Count": 5, "Label": "S"},
    "Enabled": true,
    "Group": {"Count": 5, "Inner": {"Scale": 2.0}, "List": [1, "two"]},
    "List": [],
    "Name": "Oakhollow"
})");

void require(bool holds, const char *promise) {
    if (!holds) {
        std::fprintf(stderr, "broken promise: %s\n", promise);
        std::abort();
    }
}

std::string joinedLines(const std::string &bytes) {
    std::istringstream in(bytes);
    return readJoinedLines(in);
}

void load(const std::string &file, const json &defaults) {
    const std::optional<json> settings = settingsFromText(joinedLines(file), defaults);
    if (!settings) {
        // The store keeps the text and writes the defaults instead.
        require(serialiseConfig(reconcileConfig(nullptr, defaults)) == serialiseConfig(defaults),
                "unusable text falls back to the defaults");
        return;
    }
    require(settings->is_object(), "settings are an object");
    require(settings->size() == defaults.size(), "settings hold as many members as the defaults");
    for (const auto &setting : defaults.items()) {
        require(settings->contains(setting.key()), "every default is present");
    }
    require(nestingDepth(*settings) <= maxNestingDepth, "settings are no deeper than the limit");

    std::string written;
    try {
        written = serialiseConfig(*settings);
    } catch (const json::exception &) {
        require(false, "parsed settings always serialise");
    }
    const std::optional<json> reloaded = settingsFromText(joinedLines(written), defaults);
    require(reloaded.has_value(), "written settings load again");
    require(serialiseConfig(*reloaded) == written, "a second load writes the same text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string file(reinterpret_cast<const char *>(data), size);
    load(file, moduleDefaults);
    load(file, nestedDefaults);

    // Reconciliation alone raises type_error and nothing else for any document it is handed.
    try {
        json document = json::parse(file);
        if (nestingDepth(document) <= maxNestingDepth) {
            reconcileConfig(std::move(document), nestedDefaults);
        }
    } catch (const json::type_error &) {
    } catch (const json::parse_error &) {
    } catch (const json::out_of_range &) {
    }
    return 0;
}
