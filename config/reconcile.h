// Bringing a configuration read from disk into line with the defaults the code supplies for it.
#pragma once

#include <nlohmann/json.hpp>

// Missing settings get their default, settings of the wrong kind are reset to it, groups (object
// defaults) are reconciled one level down, and settings the defaults do not name are removed. A key
// beginning with "$" is free-form: any kind is kept. A null `loaded` counts as empty.
// Raises nlohmann::json::type_error when `loaded` (or the value under a free-form key whose default
// is a group) is neither null nor an object and something has to be inserted into it or erased from it.
nlohmann::json reconcileConfig(nlohmann::json loaded, const nlohmann::json &defaults);
