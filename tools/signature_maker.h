// Makes a signature at an instruction of a mapped image: whole instructions from it on, with every
// byte that a rebuild of the program moves as a wildcard (the displacements of relative branches and
// calls, RIP-relative displacements, and the bytes that the image's base relocations cover), grown
// one instruction at a time until it matches the image's readable code exactly once, at the site, and
// then until every other start differs from it in a few fixed bytes more.
//
// How to call it, with a CodeImage as the anchors tool maps one (see signature_repair.h):
//
//     std::string error;
//     const std::optional<BaseRelocations> relocations = readBaseRelocations(image, error);
//     if (!relocations) { /* error names what is wrong with the image's relocation table */ }
//     const MakeResult result = makeSignature(image, *relocations, rva);
//     if (result.made) {
//         // result.made->pattern and ->mask, as the scanner takes them; ->instructions, what it covers.
//     } else if (result.failure == MakeFailure::notUnique) {
//         // Offer signatures at the instructions that refer to the site instead:
//         for (const ReferenceSignature &each : referenceSignatures(image, *relocations, rva, 3)) { ... }
//     } else {
//         // result.reason says why the RVA can't be signed (not in the readable code, not an instruction).
//     }
//
// Reads the image only; decodes with Zydis (instructions.h). Neither function keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base_relocations.h"
#include "build_index.h"
#include "instructions.h"
#include "signature_repair.h"

// The longest a made signature grows, and the fewest fixed bytes it holds.
constexpr size_t maxMadeLength = 64;
constexpr size_t minMadeFixedBytes = 8;
// Every other start in the code differs from a made signature in at least this many fixed bytes,
// where the site's function holds enough instructions: a signature only just unique matches once
// elsewhere after an update that changes a byte or two of it (a frame size, a register).
constexpr size_t madeMarginBytes = 4;

// The image's base relocations, from its headers' base relocation directory; none when it has no
// such directory (an image linked to load only at its preferred base). Nothing, with error set to a
// sentence that says what is wrong and where, when the headers are not a 64-bit PE image's, or the
// table runs out of the image, can't be read, or holds a block or entry that Windows does not define
// for x64 images.
std::optional<BaseRelocations> readBaseRelocations(const CodeImage &image, std::string &error);

// One instruction that a signature covers.
struct SignedInstruction {
    // From the signature's first byte.
    uint32_t offset;
    uint8_t length;
    // Lower case, as Zydis names it: "mov", "jnz", "call".
    std::string mnemonic;
    // The whole instruction in Intel syntax, its target written as an RVA.
    std::string text;
};

struct MadeSignature {
    uint32_t rva;
    // One byte per mask character; wildcards hold 00. Trailing wildcards are dropped, so the last
    // instruction may be covered only in part.
    std::vector<uint8_t> pattern;
    // 'x' where the byte is compared, '?' for a wildcard.
    std::string mask;
    std::vector<SignedInstruction> instructions;
    // The fewest fixed bytes in which another start of the code differs from it, up to madeMarginBytes;
    // less where the site's function ends, or 64 bytes do, before the margin is had.
    size_t margin = 0;
};

enum class MakeFailure {
    none,
    // The RVA lies outside the image or in none of its readable code ranges.
    outsideCode,
    // Its bytes are no instruction, or lie inside one (as the image's unwind table shows).
    notAnInstruction,
    // No signature of whole instructions of at most maxMadeLength bytes matches only there.
    notUnique,
};

struct MakeResult {
    // Checked by the image's own search: it matches the readable code exactly once, at the RVA.
    std::optional<MadeSignature> made;
    MakeFailure failure = MakeFailure::none;
    // When nothing was made: why, as a phrase that follows "RVA 0x...: " (no full stop).
    std::string reason;
};

// A signature of whole instructions from rva on that matches the image's readable code exactly once,
// at rva, with at least minMadeFixedBytes fixed bytes and at most maxMadeLength bytes: the shortest
// one, grown further within the site's function (up to the end the unwind table gives it, or the
// padding after a return or a jump) until every other start differs from it in madeMarginBytes
// fixed bytes, or as far as the function and the cap allow where none does; `margin` says which.
// Costs one search of the code for the first prefix with enough fixed bytes, which is then narrowed
// instruction by instruction, one search for the starts near the unique prefix (more only when
// there are thousands), and one search to check the result.
MakeResult makeSignature(const CodeImage &image, const BaseRelocations &relocations, const BuildIndex &index,
                         uint32_t rva);

// A match of a signature's prefix that is followed as the signature grows, with the end of the code
// range it lies in.
struct LiveMatch {
    const uint8_t *start;
    const uint8_t *end;
};

// Every match of the pattern in the image's readable code.
std::vector<LiveMatch> liveMatches(const CodeImage &image, const std::vector<uint8_t> &pattern,
                                   const std::string &mask);

// Keeps the matches that also hold the signature's bytes from `from` to its end, within their range.
void narrow(std::vector<LiveMatch> &live, const std::vector<uint8_t> &pattern, const std::string &mask, size_t from);

// An instruction whose target is a given RVA: a relative call or jump to it, or a RIP-relative
// operand that refers to it.
struct Reference {
    uint32_t rva;
    Instruction instruction;
};

// Every instruction in the image's readable code whose target is targetRva, lowest first. A start is
// taken only where the bytes decode as an instruction with that target, and, where the image's unwind
// table covers it, where decoding from its function's start reaches it.
std::vector<Reference> findReferences(const CodeImage &image, const BuildIndex &index, uint32_t targetRva);

struct ReferenceSignature {
    Reference reference;
    // Starts at the referring instruction: the site is the target of the instruction at byte 0.
    MadeSignature signature;
};

// Signatures made at the instructions that refer to targetRva, at most `limit`, lowest first; of the
// references, the first 32 are tried.
std::vector<ReferenceSignature> referenceSignatures(const CodeImage &image, const BaseRelocations &relocations,
                                                    const BuildIndex &index, uint32_t targetRva, size_t limit);
