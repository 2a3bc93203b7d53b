// The mod object that the host drives: created by ModCreate, then setup, then postSetup, then
// deleted at shutdown.
#pragma once

#include "host/sml.h"

class Oakhollow : public SML::Mod::Mod {
public:
    // Builds the host base from the module-wide description record.
    Oakhollow();
    void setup() override;
    void postSetup() override;
    // Writes "Oakhollow finished cleanup!" before the host base is torn down.
    ~Oakhollow() override;

    // Bound to the player controller's BeginPlay hook: writes two lines and records the controller.
    void onBeginPlay(SML::Mod::Functions::ModReturns *returns, SML::Objects::AFGPlayerController *playerController);
};

// The description record handed to the host base; built when the library loads.
extern const SML::Mod::Mod::Info modInfo;

// The library's only export. The host owns the returned object and deletes it through the base.
extern "C" __declspec(dllexport) SML::Mod::Mod *ModCreate();

// The last player controller whose BeginPlay ran; null until the first.
extern SML::Objects::AFGPlayerController *currentPlayer;
