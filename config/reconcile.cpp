#include "reconcile.h"

#include <string>
#include <vector>

namespace {

bool isFreeForm(const std::string &key) { return !key.empty() && key.front() == '$'; }

bool isInteger(const nlohmann::json &value) { return value.is_number_integer(); }

// Whether a loaded value may stay under an ordinary key with this default.
bool isAcceptedFor(const nlohmann::json &loaded, const nlohmann::json &defaultValue) {
    if (isInteger(defaultValue)) {
        return isInteger(loaded);
    }
    if (defaultValue.is_number_float() && loaded.is_number()) {
        return true;
    }
    return loaded.type() == defaultValue.type();
}

} // namespace

// Values move rather than copy wherever the result allows it: a loaded document may be nested as
// deeply as its author liked, and copying recurses over its whole depth.
nlohmann::json reconcileConfig(nlohmann::json loaded, const nlohmann::json &defaults) {
    for (const auto &setting : defaults.items()) {
        const std::string &key = setting.key();
        const nlohmann::json &defaultValue = setting.value();
        if (!loaded.contains(key)) {
            loaded[key] = defaultValue;
            continue;
        }
        if (!isFreeForm(key) && !isAcceptedFor(loaded[key], defaultValue)) {
            loaded[key] = defaultValue;
            continue;
        }
        if (defaultValue.is_object()) {
            loaded[key] = reconcileConfig(std::move(loaded[key]), defaultValue);
        }
    }

    // The keys are gathered first: erasing while iterating would invalidate the iterator. Iterating
    // an array yields its indices as keys and a single value yields the empty key; erasing those
    // raises type_error, as it should for a document that is not an object.
    std::vector<std::string> keys;
    for (const auto &member : loaded.items()) {
        keys.push_back(member.key());
    }
    for (const std::string &key : keys) {
        if (!defaults.contains(key)) {
            loaded.erase(key);
        }
    }
    return loaded;
}
