// The walk on SSE2, which every x86-64 CPU has, with the everyLine read-ahead.
#include "scanner_sse2.h"

namespace {

// Every line 2 KiB ahead into the first-level cache, in every round: on Zen 5 the best of the hints
// and distances tried before the sparse form (4 KiB past the second-level cache read real code at
// 0.51-0.60 times the streaming read against 0.66-0.71).
struct Sse2EveryLine : Sse2 {
    static constexpr RoundPrefetch readAhead = {0, 1, 1, 2048, 3};
};

} // namespace

void walkSse2EveryLine(uint8_t *base, SignatureFilter *filters, size_t count) {
    walkSignatures<Sse2EveryLine>(base, filters, count);
}
