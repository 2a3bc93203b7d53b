#include "oakhollow.h"

#include "config/init_order.h"
#include "host/log.h"

// Built after the configuration has loaded, whatever the link order. The version is the project's,
// handed in by the build.
const SML::Mod::Mod::Info modInfo __attribute__((init_priority(modInfoInitPriority))){
    "1.0.0-pr7", "Oakhollow", OAKHOLLOW_VERSION, "Oakhollow Solutions", "Quorrin7", {},
};

Oakhollow::Oakhollow() : SML::Mod::Mod(modInfo) {}

Oakhollow::~Oakhollow() { logInfo("Oakhollow", "Oakhollow finished cleanup!"); }

SML::Mod::Mod *ModCreate() { return new Oakhollow(); }
