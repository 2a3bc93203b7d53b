// The memory's own limit for a scan: every byte of a buffer loaded once, in order, on one core.
#pragma once

#include <cstddef>
#include <cstdint>

// How the read asks for bytes that are not in the cache: not at all (the hardware's prefetchers
// alone), one line in two 4 KiB ahead, or once per page, for the first line of the next page or of
// the page after it. Which is fastest depends on the machine.
enum class StreamPrefetch { none, linesAhead, nextPage, pageAfterNext };
inline constexpr StreamPrefetch streamPrefetches[] = {StreamPrefetch::none, StreamPrefetch::linesAhead,
                                                      StreamPrefetch::nextPage, StreamPrefetch::pageAfterNext};
const char *streamPrefetchName(StreamPrefetch prefetch);

// Loads every byte of [bytes, bytes + size) with the widest vector loads the CPU and operating system
// support (64, 32 or 16 bytes), aligned to them, and folds them all into the result, so that no load
// can be left out.
uint64_t streamRead(const uint8_t *bytes, size_t size, StreamPrefetch prefetch);

// The same read with `instructions` more vector instructions on each loaded vector before it is
// folded in (0, 2, 4, 8 or 16): what a scan's own work beside its loads costs it against the memory.
// Each instruction waits on the load, as a scan's compares do.
uint64_t streamReadWithWork(const uint8_t *bytes, size_t size, StreamPrefetch prefetch, size_t instructions);
inline constexpr size_t streamReadWorks[] = {2, 4, 8, 16};

// 64, 32 or 16: the width of the loads streamRead makes on this machine.
size_t streamReadWidth();
