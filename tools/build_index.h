// An index of one build of a program, made once per image and run: its functions, where each starts
// and ends, the hashes that tell it apart (its code with the moving bytes masked, its instructions'
// shapes, the texts it refers to), and the calls between them. This is the one place that says where
// a function starts and ends. Platform-neutral: it reads code already in memory and the image's
// unwind table as given, nothing else of the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base_relocations.h"
#include "site_finder.h"

inline const uint8_t *endOf(const MemoryRange &range) { return range.begin + range.size; }

// FNV-1a, byte by byte: the hashes of code, shapes and texts.
constexpr uint64_t hashStart = 14695981039346656037ull;
inline uint64_t mixed(uint64_t hash, uint8_t value) { return (hash ^ value) * 1099511628211ull; }
inline uint64_t mixedWord(uint64_t hash, uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        hash = mixed(hash, static_cast<uint8_t>(value >> shift));
    }
    return hash;
}

// The shortest text worth telling code apart by, and the longest read.
constexpr size_t shortestText = 4;
constexpr size_t longestText = 256;

// A hash of the NUL-terminated text of printable characters at target, when the image's readable
// memory holds one of at least shortestText characters there; 0 otherwise. A rebuild moves a text
// but keeps it, so it tells apart code that is otherwise alike.
uint64_t referencedTextHash(const CodeImage &image, const uint8_t *target);

// One entry of the image's unwind table (its exception directory), as RVAs: [begin, end).
struct UnwindEntry {
    uint32_t begin;
    uint32_t end;
    // Its unwind information chains to another entry's: it is a part of a function that the compiler
    // moved away from the function's start (cold code, a shrink-wrapped body), not a function.
    bool chained = false;
};

struct IndexedFunction {
    // RVAs: [start, end), with no padding after it.
    uint32_t start;
    uint32_t end;
    // Its bounds are the unwind table's; otherwise the sweep of the code the table leaves out found
    // it (a leaf function, or code the table doesn't describe).
    bool fromUnwindTable;
    // A part of another function (a chained unwind entry): no function starts there, so it is never
    // matched, and jumps into it are no calls.
    bool isFragment;
    // Into BuildIndex::instructions: its instructions, in order.
    uint32_t firstInstruction;
    uint32_t instructionCount;
    // Its bytes with every byte a rebuild moves masked (relative displacements, relocated bytes).
    uint64_t codeHash;
    // Its instructions' shapes, in order: what stays when a new compiler allocates registers and
    // stack slots anew.
    uint64_t shapeHash;
    // The texts it refers to, in order; 0 when it refers to none.
    uint64_t textHash;
    // Into BuildIndex::callees: the functions it calls (or jumps to from outside them), in the order
    // of the calls.
    uint32_t firstCallee;
    uint32_t calleeCount;
    // Into BuildIndex::callers: the functions that call it, lowest first, each once.
    uint32_t firstCaller;
    uint32_t callerCount;
};

// One instruction of an indexed function.
struct IndexedInstruction {
    uint32_t rva;
    // As instructionShape gives it, cut to 32 bits.
    uint32_t shape;
    // For a call, a jump out of its function or a RIP-relative operand that takes an address, to a
    // function's start: that function; noCallee otherwise.
    uint32_t callee;
};

constexpr uint32_t noCallee = UINT32_MAX;

struct BuildIndex {
    // Sorted by start; none overlap.
    std::vector<IndexedFunction> functions;
    std::vector<IndexedInstruction> instructions;
    std::vector<uint32_t> callees;
    std::vector<uint32_t> callers;
};

constexpr size_t noFunction = std::numeric_limits<size_t>::max();

// How many bytes of padding start at `at`, before `to`: int3, a nop of any length, or zero bytes
// that linkers fill gaps with; 0 when an instruction does. Padding after a return or a jump ends a
// function.
size_t paddingAt(const uint8_t *at, const uint8_t *to);

// Indexes the image's code. Functions come from the unwind table where it has entries; the code it
// leaves out is swept for functions, each ending at a return or a direct jump that no branch of the
// function leads past, or that padding follows. A byte that is no instruction ends the function it
// falls in.
BuildIndex indexBuild(const CodeImage &image, const std::vector<UnwindEntry> &unwindTable,
                      const BaseRelocations &relocations);

// The same index, made by up to `parts` threads at once, each over a run of the code; indexBuild
// takes one per core, for every MiB of code at most.
BuildIndex indexBuildInParts(const CodeImage &image, const std::vector<UnwindEntry> &unwindTable,
                             const BaseRelocations &relocations, size_t parts);

// The function that holds the RVA; noFunction when none does.
size_t functionAt(const BuildIndex &index, uint32_t rva);

// The index of the function's instruction that starts at rva; noFunction when none does.
size_t instructionAt(const BuildIndex &index, size_t function, uint32_t rva);
