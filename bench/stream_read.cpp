#include "stream_read.h"

#include "engine/scanner_kernels.h"

namespace {

// The compiler's generic vector of width bytes.
template <size_t width> struct VectorOf;
template <> struct VectorOf<16> { typedef uint64_t type __attribute__((vector_size(16))); };
template <> struct VectorOf<32> { typedef uint64_t type __attribute__((vector_size(32))); };
template <> struct VectorOf<64> { typedef uint64_t type __attribute__((vector_size(64))); };

constexpr size_t pageSize = 4096;

// `work` XORs on a loaded vector, each a separate instruction: the empty asm between them keeps the
// compiler from folding them into one. (References, so that no vector crosses a call boundary outside
// the functions built for its instruction set.)
template <size_t work, typename Vector>
inline __attribute__((always_inline)) const Vector &worked(Vector &loaded, const Vector &key) {
    for (size_t step = 0; step < work; ++step) {
        loaded ^= key;
        asm("" : "+v"(loaded));
    }
    return loaded;
}

// Folds every byte in; the loads are width bytes wide and aligned to it, the bytes before the first
// and after the last are taken one at a time. Four accumulators, so that no XOR waits on another.
// Written in the compiler's generic vectors and inlined into a function built for the instruction
// set, where each vector is one register and each load one instruction.
template <size_t width, StreamPrefetch prefetch, size_t work = 0>
inline __attribute__((always_inline)) uint64_t foldEveryByte(const uint8_t *bytes, size_t size) {
    using Vector = typename VectorOf<width>::type;
    // Not known to the compiler, so that it cannot fold the work away.
    Vector key = {};
    key[0] = size | 1;
    const uint8_t *const end = bytes + size;
    const uint8_t *at = bytes;
    uint64_t folded = 0;
    for (; at < end && reinterpret_cast<uintptr_t>(at) % width != 0; ++at) {
        folded = folded * 31 + *at;
    }
    Vector a = {}, b = {}, c = {}, d = {};
    for (; end - at >= static_cast<ptrdiff_t>(4 * width); at += 4 * width) {
        // One line of every two asked for 4 KiB ahead: on one AMD EPYC this took the read from
        // memory from about 32 to 36-42 GB/s, on another it cost 12 %.
        for (size_t line = 0; prefetch == StreamPrefetch::linesAhead && line < 4 * width; line += 128) {
            __builtin_prefetch(at + pageSize + line, 0, 0);
        }
        // A later page's first line, once per page: the hardware's prefetchers wait at a page's end
        // until the loads reach the next one. A prefetch never faults, so any may reach past the end.
        constexpr size_t pagesAhead = prefetch == StreamPrefetch::nextPage        ? 1
                                      : prefetch == StreamPrefetch::pageAfterNext ? 2
                                                                                  : 0;
        const uintptr_t address = reinterpret_cast<uintptr_t>(at);
        if (pagesAhead > 0 && address % pageSize < 4 * width) {
            __builtin_prefetch(reinterpret_cast<const uint8_t *>(address - address % pageSize + pagesAhead * pageSize),
                               0, 3);
        }
        Vector loaded[4] = {*reinterpret_cast<const Vector *>(at), *reinterpret_cast<const Vector *>(at + width),
                            *reinterpret_cast<const Vector *>(at + 2 * width),
                            *reinterpret_cast<const Vector *>(at + 3 * width)};
        a ^= worked<work>(loaded[0], key);
        b ^= worked<work>(loaded[1], key);
        c ^= worked<work>(loaded[2], key);
        d ^= worked<work>(loaded[3], key);
    }
    for (; end - at >= static_cast<ptrdiff_t>(width); at += width) {
        a ^= *reinterpret_cast<const Vector *>(at);
    }
    for (; at < end; ++at) {
        folded = folded * 31 + *at;
    }
    a ^= b ^ c ^ d;
    for (size_t word = 0; word < width / sizeof(uint64_t); ++word) {
        folded ^= a[word];
    }
    return folded;
}

// One function per width, form and work, each built for its instruction set.
template <StreamPrefetch prefetch, size_t work>
__attribute__((target("avx512f"))) uint64_t streamRead64(const uint8_t *bytes, size_t size) {
    return foldEveryByte<64, prefetch, work>(bytes, size);
}

template <StreamPrefetch prefetch, size_t work>
__attribute__((target("avx2"))) uint64_t streamRead32(const uint8_t *bytes, size_t size) {
    return foldEveryByte<32, prefetch, work>(bytes, size);
}

template <StreamPrefetch prefetch, size_t work> uint64_t streamRead16(const uint8_t *bytes, size_t size) {
    return foldEveryByte<16, prefetch, work>(bytes, size);
}

template <StreamPrefetch prefetch, size_t work> uint64_t streamReadAs(const uint8_t *bytes, size_t size) {
    switch (streamReadWidth()) {
    case 64:
        return streamRead64<prefetch, work>(bytes, size);
    case 32:
        return streamRead32<prefetch, work>(bytes, size);
    default:
        return streamRead16<prefetch, work>(bytes, size);
    }
}

template <size_t work> uint64_t streamReadIn(const uint8_t *bytes, size_t size, StreamPrefetch prefetch) {
    switch (prefetch) {
    case StreamPrefetch::none:
        return streamReadAs<StreamPrefetch::none, work>(bytes, size);
    case StreamPrefetch::linesAhead:
        return streamReadAs<StreamPrefetch::linesAhead, work>(bytes, size);
    case StreamPrefetch::nextPage:
        return streamReadAs<StreamPrefetch::nextPage, work>(bytes, size);
    default:
        return streamReadAs<StreamPrefetch::pageAfterNext, work>(bytes, size);
    }
}

} // namespace

size_t streamReadWidth() { return cpuSupports(ScanPath::avx512) ? 64 : cpuSupports(ScanPath::avx2) ? 32 : 16; }

const char *streamPrefetchName(StreamPrefetch prefetch) {
    switch (prefetch) {
    case StreamPrefetch::none:
        return "the hardware's prefetch alone";
    case StreamPrefetch::linesAhead:
        return "one line in two asked for 4 KiB ahead";
    case StreamPrefetch::nextPage:
        return "each next page's first line asked for once per page";
    default:
        return "the first line of the page after next asked for once per page";
    }
}

uint64_t streamRead(const uint8_t *bytes, size_t size, StreamPrefetch prefetch) {
    return streamReadIn<0>(bytes, size, prefetch);
}

uint64_t streamReadWithWork(const uint8_t *bytes, size_t size, StreamPrefetch prefetch, size_t instructions) {
    switch (instructions) {
    case 0:
        return streamReadIn<0>(bytes, size, prefetch);
    case 2:
        return streamReadIn<2>(bytes, size, prefetch);
    case 4:
        return streamReadIn<4>(bytes, size, prefetch);
    case 8:
        return streamReadIn<8>(bytes, size, prefetch);
    default:
        return streamReadIn<16>(bytes, size, prefetch);
    }
}
