// The mod's own configuration, config\Oakhollow.cfg, loaded when the library loads.
#pragma once

#include <nlohmann/json.hpp>

// What the load returned: the file's settings reconciled with the defaults {"Float": 1.0}. Built
// after configFolder and before the mod's description record; never changed afterwards.
extern const nlohmann::json modConfig;
