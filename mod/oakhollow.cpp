#include "oakhollow.h"

#include "host/log.h"

const SML::Mod::Mod::Info modInfo{
    "1.0.0-pr7", "Oakhollow", "1.0.3", "Oakhollow Solutions", "Quorrin7", {},
};

Oakhollow::Oakhollow() : SML::Mod::Mod(modInfo) {}

Oakhollow::~Oakhollow() { logInfo("Oakhollow", "Oakhollow finished cleanup!"); }

SML::Mod::Mod *ModCreate() { return new Oakhollow(); }
