/*
 * Subscribes the mod to player start, key input and world ticks, and connects it to the host's
 * named events. The handlers passed in setup run later, when the hooked functions do; the
 * BeginPlay one leads to onBeginPlay, which stores the controller in currentPlayer. The event that
 * postSetup broadcasts first is the one registered in setup, so setup has to come before it.
 */
#include "engine/anchors.h"
#include "host/log.h"
#include "oakhollow.h"

SML::Objects::AFGPlayerController *currentPlayer = nullptr;

namespace {

namespace Functions = SML::Mod::Functions;
namespace Objects = SML::Objects;
using SML::HookInvoker;

void onPostSetupComplete() { logInfo("Oakhollow", "Oakhollow's post setup has been completed!"); }

} // namespace

void Oakhollow::setup() {
    resolveEngineAnchors();

    // The handler holds a bare this, so the mod object must outlive every call made through the
    // subscription.
    HookInvoker<&Objects::AFGPlayerController::BeginPlay>::subscribe(
        [this](Functions::ModReturns *returns, Objects::AFGPlayerController *playerController) {
            onBeginPlay(returns, playerController);
        });
    HookInvoker<&Objects::PlayerInput::InputKey>::subscribe([](Functions::ModReturns *, Objects::PlayerInput *,
                                                               Objects::FKey, Objects::InputEvent, float,
                                                               bool) { return false; });
    HookInvoker<&Objects::UWorld::Tick>::subscribe(
        [](Functions::ModReturns *, Objects::UWorld *, Objects::ELevelTick, float) {});
    Functions::registerEvent("Oakhollow_PostSetupComplete", reinterpret_cast<void *>(&onPostSetupComplete));

    logInfo("Oakhollow", "Finished Oakhollow setup!");
}

void Oakhollow::postSetup() {
    if (Functions::isModLoaded("RandomMod")) {
        logInfo("Oakhollow", "Random mod is loaded!");
        // The lookup's result is tested before the cast, as calling through null would crash.
        if (void *function = Functions::getAPIFunction("NonexistantFunction")) {
            reinterpret_cast<void (*)()>(function)();
        }
    }
    Functions::broadcastEvent("Oakhollow_PostSetupComplete");
    Functions::broadcastEvent("RandomMod_SomeEvent");
}

void Oakhollow::onBeginPlay(Functions::ModReturns *, Objects::AFGPlayerController *playerController) {
    logInfo("Oakhollow", "Oakhollow adding recipes...");
    logInfo("Oakhollow", "Got Player");
    currentPlayer = playerController;
}
