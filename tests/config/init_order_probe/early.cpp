// Linked last, built first; within the file the later priority comes first.
#include "config/init_order.h"
#include "probe.h"

namespace {

// Zero-initialised before any constructor runs.
char built[8];
int builtCount;
void (*reportDestruction)(char);

} // namespace

const char *constructionOrder() { return built; }
void reportDestructionTo(void (*report)(char)) { reportDestruction = report; }

Probe::Probe(char letter) : letter(letter) {
    if (builtCount < 7) {
        built[builtCount++] = letter;
    }
}

Probe::~Probe() {
    if (reportDestruction != nullptr) {
        reportDestruction(letter);
    }
}

const Probe modConfigProbe __attribute__((init_priority(modConfigInitPriority))) ('C');
const Probe configFolderProbe __attribute__((init_priority(configFolderInitPriority))) ('F');
