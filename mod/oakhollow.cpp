#include "oakhollow.h"

#include "config/init_order.h"
#include "host/log.h"

// Built after the configuration has loaded, whatever the link order.
const SML::Mod::Mod::Info modInfo __attribute__((init_priority(modInfoInitPriority))){
    "1.0.0-pr7", "Oakhollow", "1.0.3", "Oakhollow Solutions", "Quorrin7", {},
};

Oakhollow::Oakhollow() : SML::Mod::Mod(modInfo) {}

Oakhollow::~Oakhollow() { logInfo("Oakhollow", "Oakhollow finished cleanup!"); }

SML::Mod::Mod *ModCreate() { return new Oakhollow(); }
