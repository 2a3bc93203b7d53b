/*
 * Hands the host base a description record built from the shared macros, creates the mod object
 * for the host and logs its end; modInfo must be built before ModCreate runs.
 */
#include "oakhollow.h"

#include "config/init_order.h"
#include "host/log.h"
#include "mod_info.h"
#include "mod_version.h"

// Built after the configuration has loaded, whatever the link order.
const SML::Mod::Mod::Info modInfo __attribute__((init_priority(modInfoInitPriority))){
    OAKHOLLOW_LOADER_VERSION, OAKHOLLOW_NAME, OAKHOLLOW_VERSION, OAKHOLLOW_DESCRIPTION, OAKHOLLOW_AUTHORS, {},
};

Oakhollow::Oakhollow() : SML::Mod::Mod(modInfo) {}

Oakhollow::~Oakhollow() { logInfo("Oakhollow", "Oakhollow finished cleanup!"); }

SML::Mod::Mod *ModCreate() { return new Oakhollow(); }
