// The walk on AVX2 with the everyLine read-ahead. Compiled with -mavx2 and only called when
// cpuSupports says so.
#include "scanner_avx2.h"

namespace {

// Every line of every round 4 KiB ahead, past the caches' second level (prefetchnta), and in the
// rounds on two probe bytes the next page's first line besides. On Zen 3, which has no AVX-512 and
// so runs this path, real code took 1.05-1.13 times memchr's time with it against 1.31-1.48 with the
// sparse form, and the one pass 1.12 against 1.69-1.82.
struct Avx2EveryLine : Avx2 {
    static constexpr RoundPrefetch readAhead = {1, 1, 1, 4096, 0};
};

} // namespace

void walkAvx2EveryLine(uint8_t *base, SignatureFilter *filters, size_t count) {
    walkSignatures<Avx2EveryLine>(base, filters, count);
}
