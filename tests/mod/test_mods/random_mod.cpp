// A second mod that exists only for the tests. It answers to the name "RandomMod", writes a line for
// each event it hears, broadcasts Oakhollow's event in its own post-setup, and, when built with
// RANDOM_MOD_OFFERS_FUNCTION, offers "NonexistantFunction" to other mods.
#include <iostream>

#include "host/sml.h"

namespace {

void writeLine(const char *text) {
    SML::Utility::writeHeader("RandomMod", SML::Utility::Info);
    std::cout << text << std::endl;
    SML::Utility::logFile << text << std::endl;
}

void onOakhollowPostSetupComplete() { writeLine("heard Oakhollow_PostSetupComplete"); }
void onSomeEvent() { writeLine("heard RandomMod_SomeEvent"); }
[[maybe_unused]] void offeredFunction() { writeLine("NonexistantFunction ran"); }

const SML::Mod::Mod::Info randomModInfo{"1.0.0-pr7",       "RandomMod", "0.1.0", "A mod for Oakhollow's tests",
                                        "Oakhollow tests", {}};

class RandomMod : public SML::Mod::Mod {
public:
    RandomMod() : SML::Mod::Mod(randomModInfo) {}

    void setup() override {
        using namespace SML::Mod::Functions;
        registerEvent("Oakhollow_PostSetupComplete", reinterpret_cast<void *>(&onOakhollowPostSetupComplete));
        registerEvent("RandomMod_SomeEvent", reinterpret_cast<void *>(&onSomeEvent));
#ifdef RANDOM_MOD_OFFERS_FUNCTION
        registerAPIFunction("NonexistantFunction", reinterpret_cast<void *>(&offeredFunction));
#endif
    }

    void postSetup() override { SML::Mod::Functions::broadcastEvent("Oakhollow_PostSetupComplete"); }
};

} // namespace

extern "C" __declspec(dllexport) SML::Mod::Mod *ModCreate() { return new RandomMod(); }
