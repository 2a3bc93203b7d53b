// A library in the mods folder that is not a mod: it has no ModCreate.
extern "C" __declspec(dllexport) int notAMod() { return 0; }
