// The memory's own limit for a scan: every byte of a buffer loaded once, in order, on one core.
#pragma once

#include <cstddef>
#include <cstdint>

// How the read asks for bytes that are not in the cache: not at all (the hardware's prefetchers
// alone), one line in two 4 KiB ahead, or once per page, for the next page's first line. Which is
// fastest depends on the machine.
enum class StreamPrefetch { none, linesAhead, nextPage };
inline constexpr StreamPrefetch streamPrefetches[] = {StreamPrefetch::none, StreamPrefetch::linesAhead,
                                                      StreamPrefetch::nextPage};
const char *streamPrefetchName(StreamPrefetch prefetch);

// Loads every byte of [bytes, bytes + size) with the widest vector loads the CPU and operating system
// support (64, 32 or 16 bytes), aligned to them, and folds them all into the result, so that no load
// can be left out.
uint64_t streamRead(const uint8_t *bytes, size_t size, StreamPrefetch prefetch);

// 64, 32 or 16: the width of the loads streamRead makes on this machine.
size_t streamReadWidth();
