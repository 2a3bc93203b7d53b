#include "config_text.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "reconcile.h"

// The depth guard below measures a document only after the parser has built it, and a document
// refused for its depth is destroyed: both must work without recursion, or a file of a hundred
// thousand brackets would exhaust the stack first. The parser has been iterative since 3.2.0; the
// destructor since 3.7.2, and no longer quadratic in the number of values since 3.7.3.
static_assert(NLOHMANN_JSON_VERSION_MAJOR > 3 ||
                  (NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR > 7) ||
                  (NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 7 &&
                   NLOHMANN_JSON_VERSION_PATCH >= 3),
              "nlohmann::json 3.7.3 or later is needed: older parsers or destructors recurse once per level");

std::string readJoinedLines(std::istream &in) {
    std::string text;
    std::string line;
    while (std::getline(in, line)) {
        text += line;
    }
    return text;
}

bool ctrlZHidesText(const std::string &bytes) {
    const std::size_t first = bytes.find('\x1a');
    return first != std::string::npos && bytes.find_first_not_of("\x1a \t\r\n", first) != std::string::npos;
}

std::size_t nestingDepth(const nlohmann::json &document) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json *, std::size_t>> pending{{&document, 0}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) {
            continue;
        }
        deepest = std::max(deepest, depth + 1);
        for (const nlohmann::json &child : *value) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return deepest;
}

std::optional<nlohmann::json> settingsFromText(const std::string &text, const nlohmann::json &defaults) {
    // The parser takes a NUL byte for the end of its input and would silently drop whatever follows
    // it; JSON text never holds one.
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    try {
        // Parsing and destroying a document both work without recursion (see the version check
        // above), so even a hopelessly deep one can be built and measured before anything recursive
        // sees it.
        nlohmann::json document = nlohmann::json::parse(text);
        if (!document.is_object() || nestingDepth(document) > maxNestingDepth) {
            return std::nullopt;
        }
        return reconcileConfig(std::move(document), defaults);
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
}

std::string serialiseConfig(const nlohmann::json &document) {
    return document.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
}
