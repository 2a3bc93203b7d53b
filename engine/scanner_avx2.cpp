// The walk on AVX2 with the sparse read-ahead. Compiled with -mavx2 and only called when cpuSupports
// says so.
#include "scanner_avx2.h"

namespace {

// The rounds on two probe bytes ask for the first line of the page after next and nothing else, the
// heavier rounds for one line in two 4 KiB ahead, past the caches' second level (prefetchnta). On
// Zen 5 the page prefetch alone took real code from 0.76-0.79 to 0.87-0.91 times the streaming read
// (two pages ahead 0.89-0.92, against 0.83-0.89 one page ahead) and the one pass from 1.35-1.38 to
// 1.26 times memchr's time.
struct Avx2Sparse : Avx2 {
    static constexpr RoundPrefetch readAhead = {2, 0, 2, 4096, 0};
};

} // namespace

void walkAvx2Sparse(uint8_t *base, SignatureFilter *filters, size_t count) {
    walkSignatures<Avx2Sparse>(base, filters, count);
}
