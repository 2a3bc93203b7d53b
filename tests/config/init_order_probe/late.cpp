// Linked first, built last.
#include "config/init_order.h"
#include "probe.h"

const Probe unprioritised('X');
const Probe modInfoProbe __attribute__((init_priority(modInfoInitPriority))) ('I');
