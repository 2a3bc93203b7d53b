// A library whose module-wide objects carry the mod's initialisation priorities, spread over two
// translation units linked against the order of those priorities. Each object records its letter
// when it is built and reports it when it is destroyed.
#pragma once

#define PROBE_API extern "C" __declspec(dllexport)

// The letters of the objects built so far, in order: F configFolder, C modConfig, I modInfo, X an
// object without a priority.
PROBE_API const char *constructionOrder();
// Each object reports its letter to this function as it is destroyed.
PROBE_API void reportDestructionTo(void (*report)(char letter));

struct Probe {
    explicit Probe(char letter);
    ~Probe();
    char letter;
};
