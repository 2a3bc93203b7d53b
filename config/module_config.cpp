#include "module_config.h"

#include "init_order.h"
#include "store.h"

namespace {

// Runs during library initialisation, where an escaping exception would fail the game's load of
// the mod; the load itself raises nothing but a failed allocation.
nlohmann::json loadModuleConfig() noexcept {
    try {
        const nlohmann::json defaults = {{"Float", 1.0}};
        return loadConfig("Oakhollow", defaults, true);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

const nlohmann::json modConfig __attribute__((init_priority(modConfigInitPriority))) = loadModuleConfig();
