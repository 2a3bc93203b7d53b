#include "stream_read.h"

#include "engine/scanner_kernels.h"

namespace {

// The compiler's generic vector of width bytes.
template <size_t width> struct VectorOf;
template <> struct VectorOf<16> { typedef uint64_t type __attribute__((vector_size(16))); };
template <> struct VectorOf<32> { typedef uint64_t type __attribute__((vector_size(32))); };
template <> struct VectorOf<64> { typedef uint64_t type __attribute__((vector_size(64))); };

// Folds every byte in; the loads are width bytes wide and aligned to it, the bytes before the first
// and after the last are taken one at a time. Four accumulators, so that no XOR waits on another.
// Written in the compiler's generic vectors and inlined into a function built for the instruction
// set, where each vector is one register and each load one instruction.
template <size_t width>
inline __attribute__((always_inline)) uint64_t foldEveryByte(const uint8_t *bytes, size_t size, bool prefetch) {
    using Vector = typename VectorOf<width>::type;
    const uint8_t *const end = bytes + size;
    const uint8_t *at = bytes;
    uint64_t folded = 0;
    for (; at < end && reinterpret_cast<uintptr_t>(at) % width != 0; ++at) {
        folded = folded * 31 + *at;
    }
    Vector a = {}, b = {}, c = {}, d = {};
    for (; end - at >= static_cast<ptrdiff_t>(4 * width); at += 4 * width) {
        // One line of every two asked for 4 KiB ahead (a prefetch never faults, so it may reach past
        // the end). On one AMD EPYC this took the read from memory from about 32 to 36-42 GB/s, on
        // another it cost 12 %; in the cache it only costs.
        for (size_t line = 0; prefetch && line < 4 * width; line += 128) {
            __builtin_prefetch(at + 4096 + line, 0, 0);
        }
        a ^= *reinterpret_cast<const Vector *>(at);
        b ^= *reinterpret_cast<const Vector *>(at + width);
        c ^= *reinterpret_cast<const Vector *>(at + 2 * width);
        d ^= *reinterpret_cast<const Vector *>(at + 3 * width);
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

__attribute__((target("avx512f"))) uint64_t streamRead64(const uint8_t *bytes, size_t size, bool prefetch) {
    return foldEveryByte<64>(bytes, size, prefetch);
}

__attribute__((target("avx2"))) uint64_t streamRead32(const uint8_t *bytes, size_t size, bool prefetch) {
    return foldEveryByte<32>(bytes, size, prefetch);
}

uint64_t streamRead16(const uint8_t *bytes, size_t size, bool prefetch) {
    return foldEveryByte<16>(bytes, size, prefetch);
}

} // namespace

size_t streamReadWidth() { return cpuSupports(ScanPath::avx512) ? 64 : cpuSupports(ScanPath::avx2) ? 32 : 16; }

uint64_t streamRead(const uint8_t *bytes, size_t size, bool prefetch) {
    switch (streamReadWidth()) {
    case 64:
        return streamRead64(bytes, size, prefetch);
    case 32:
        return streamRead32(bytes, size, prefetch);
    default:
        return streamRead16(bytes, size, prefetch);
    }
}
