// The walk on SSE2, which every x86-64 CPU has, with the sparse read-ahead.
#include "scanner_sse2.h"

namespace {

// Nothing asked for ahead: the rounds' own instructions are the limit on Zen 5, and one prefetch per
// line is one more of them. There, dropping the prefetch of every line (the everyLine form) took
// real code from 0.77-0.83 to 0.88-0.93 times the streaming read, in runs that alternated the two;
// the one prefetch per page of the wider paths left real code level and took the one pass from
// 2.16-2.30 to 2.43-2.50 times memchr's time.
struct Sse2Sparse : Sse2 {
    static constexpr RoundPrefetch readAhead = {0, 0, 0, 0, 0};
};

} // namespace

void walkSse2Sparse(uint8_t *base, SignatureFilter *filters, size_t count) {
    walkSignatures<Sse2Sparse>(base, filters, count);
}
