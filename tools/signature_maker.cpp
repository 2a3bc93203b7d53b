#include "signature_maker.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <windows.h>

#include "engine/nearest.h"

namespace {

std::string hex8(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

std::string times(size_t count) { return count == 1 ? "once" : std::to_string(count) + " times"; }

// A copy of the structure at rva in the image, or false when it doesn't lie wholly inside the image
// or can't be read.
template <typename Structure> bool readAt(const CodeImage &image, uint64_t rva, Structure &structure) {
    if (rva > image.size || sizeof structure > image.size - rva || !isReadable(image.base + rva, sizeof structure)) {
        return false;
    }
    std::memcpy(&structure, image.base + rva, sizeof structure);
    return true;
}

// The image's data directory entry `index`; false when its headers are not a 64-bit PE image's.
bool dataDirectory(const CodeImage &image, unsigned index, IMAGE_DATA_DIRECTORY &directory) {
    IMAGE_DOS_HEADER dosHeader;
    IMAGE_NT_HEADERS64 ntHeaders;
    if (!readAt(image, 0, dosHeader) || dosHeader.e_magic != IMAGE_DOS_SIGNATURE || dosHeader.e_lfanew <= 0 ||
        !readAt(image, static_cast<uint64_t>(dosHeader.e_lfanew), ntHeaders) ||
        ntHeaders.Signature != IMAGE_NT_SIGNATURE || ntHeaders.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        return false;
    }
    directory = index < ntHeaders.OptionalHeader.NumberOfRvaAndSizes ? ntHeaders.OptionalHeader.DataDirectory[index]
                                                                     : IMAGE_DATA_DIRECTORY{0, 0};
    return true;
}

const MemoryRange *rangeOf(const CodeImage &image, const uint8_t *address) {
    for (const MemoryRange &range : image.code) {
        if (address >= range.begin && address < range.begin + range.size) {
            return &range;
        }
    }
    return nullptr;
}

// How many bytes from the RVA on lie in the same readable code range; 0 outside the code.
size_t readableFrom(const CodeImage &image, uint64_t rva) {
    if (rva >= image.size) {
        return 0;
    }
    const MemoryRange *range = rangeOf(image, image.base + rva);
    return range == nullptr ? 0 : static_cast<size_t>(range->begin + range->size - (image.base + rva));
}

std::optional<Instruction> decodeAt(const CodeImage &image, uint64_t rva) {
    const size_t available = readableFrom(image, rva);
    return available == 0 ? std::nullopt : decodeInstruction(image.base + rva, available, rva);
}

// The function of the index that the unwind table gives and that holds rva; noFunction for a leaf,
// which has no entry, or code outside every function.
size_t unwoundFunctionAt(const BuildIndex &index, uint32_t rva) {
    const size_t function = functionAt(index, rva);
    return function != noFunction && index.functions[function].fromUnwindTable ? function : noFunction;
}

// Where the code of the function that holds rva ends at the latest: the end of its function in the
// index, and before the next function's start in any case. UINT64_MAX when the index tells nothing.
uint64_t functionEnd(const BuildIndex &index, uint32_t rva) {
    const size_t function = functionAt(index, rva);
    if (function != noFunction) {
        return index.functions[function].end;
    }
    const auto after = std::upper_bound(index.functions.begin(), index.functions.end(), rva,
                                        [](uint32_t value, const IndexedFunction &f) { return value < f.start; });
    return after == index.functions.end() ? UINT64_MAX : after->start;
}

// Whether rva starts an instruction: its bytes decode as one, and where the unwind table gives its
// function's start, decoding from there reaches it. False with the reason set otherwise.
bool startsAnInstruction(const CodeImage &image, const BuildIndex &index, uint32_t rva, std::string &reason) {
    if (!decodeAt(image, rva)) {
        reason = "its bytes are no x86-64 instruction";
        return false;
    }
    const size_t function = unwoundFunctionAt(index, rva);
    const std::optional<uint32_t> start =
        function == noFunction ? std::nullopt : std::optional<uint32_t>(index.functions[function].start);
    uint64_t at = start.value_or(rva);
    while (at < rva) {
        const std::optional<Instruction> instruction = decodeAt(image, at);
        if (!instruction) {
            // Data or padding inside the function: nothing more can be told from its start.
            return true;
        }
        if (at + instruction->length > rva) {
            reason = "it lies inside the instruction at RVA " + hex8(at) + " (" + instruction->text +
                     "), decoding from its function's start at RVA " + hex8(*start) + " as the unwind table gives it";
            return false;
        }
        at += instruction->length;
    }
    return true;
}

// A match still possible for a growing signature: its start and the end of its range.
MakeResult failed(MakeFailure failure, std::string reason) { return {std::nullopt, failure, std::move(reason)}; }

} // namespace

std::vector<LiveMatch> liveMatches(const CodeImage &image, const std::vector<uint8_t> &pattern,
                                   const std::string &mask) {
    std::vector<LiveMatch> live;
    for (uint8_t *match : findEveryInRanges(image.code, pattern.data(), mask.c_str())) {
        const MemoryRange &range = *rangeOf(image, match);
        live.push_back({match, range.begin + range.size});
    }
    return live;
}

void narrow(std::vector<LiveMatch> &live, const std::vector<uint8_t> &pattern, const std::string &mask, size_t from) {
    live.erase(std::remove_if(live.begin(), live.end(),
                              [&](const LiveMatch &match) {
                                  if (match.start + mask.size() > match.end) {
                                      return true;
                                  }
                                  for (size_t k = from; k < mask.size(); ++k) {
                                      if (mask[k] == 'x' && match.start[k] != pattern[k]) {
                                          return true;
                                      }
                                  }
                                  return false;
                              }),
               live.end());
}

std::optional<BaseRelocations> readBaseRelocations(const CodeImage &image, std::string &error) {
    IMAGE_DATA_DIRECTORY directory;
    if (!dataDirectory(image, IMAGE_DIRECTORY_ENTRY_BASERELOC, directory)) {
        error = "its headers are not those of a 64-bit PE image, so its base relocations can't be read";
        return std::nullopt;
    }
    BaseRelocations relocations;
    const uint64_t tableEnd = uint64_t{directory.VirtualAddress} + directory.Size;
    if (directory.Size == 0) {
        return relocations;
    }
    if (tableEnd > image.size || !isReadable(image.base + directory.VirtualAddress, directory.Size)) {
        error = "its base relocation table (RVA " + hex8(directory.VirtualAddress) + ", " +
                std::to_string(directory.Size) + " bytes) runs out of the image or can't be read";
        return std::nullopt;
    }
    uint64_t block = directory.VirtualAddress;
    // A table may end in padding shorter than a block header.
    while (block + sizeof(IMAGE_BASE_RELOCATION) <= tableEnd) {
        IMAGE_BASE_RELOCATION header;
        std::memcpy(&header, image.base + block, sizeof header);
        if (header.SizeOfBlock < sizeof header || block + header.SizeOfBlock > tableEnd ||
            header.SizeOfBlock % 2 != 0) {
            error = "its base relocation block at RVA " + hex8(block) + " has a size of " +
                    std::to_string(header.SizeOfBlock) + " bytes, which doesn't fit the table";
            return std::nullopt;
        }
        const size_t entries = (header.SizeOfBlock - sizeof header) / 2;
        for (size_t e = 0; e < entries; ++e) {
            uint16_t entry;
            std::memcpy(&entry, image.base + block + sizeof header + 2 * e, sizeof entry);
            const unsigned type = entry >> 12;
            const uint32_t rva = header.VirtualAddress + (entry & 0xFFF);
            uint8_t size = 0;
            switch (type) {
            case IMAGE_REL_BASED_ABSOLUTE:
                continue;
            case IMAGE_REL_BASED_DIR64:
                size = 8;
                break;
            case IMAGE_REL_BASED_HIGHLOW:
                size = 4;
                break;
            case IMAGE_REL_BASED_HIGH:
            case IMAGE_REL_BASED_LOW:
                size = 2;
                break;
            case IMAGE_REL_BASED_HIGHADJ:
                // Its second slot holds the low half of the value, not an entry.
                size = 2;
                ++e;
                break;
            default:
                error = "its base relocation block at RVA " + hex8(block) + " holds an entry of type " +
                        std::to_string(type) + ", which Windows does not define for x64 images";
                return std::nullopt;
            }
            relocations.fields.push_back({rva, size});
        }
        block += header.SizeOfBlock;
    }
    std::sort(relocations.fields.begin(), relocations.fields.end(),
              [](const RelocatedField &a, const RelocatedField &b) { return a.rva < b.rva; });
    return relocations;
}

MakeResult makeSignature(const CodeImage &image, const BaseRelocations &relocations, const BuildIndex &index,
                         uint32_t rva) {
    if (rva >= image.size) {
        return failed(MakeFailure::outsideCode, "it lies past the image's end (its size is " + hex8(image.size) + ")");
    }
    const size_t available = readableFrom(image, rva);
    if (available == 0) {
        return failed(MakeFailure::outsideCode,
                      "it lies in none of the image's readable code (its executable sections' readable pages)");
    }
    std::string reason;
    if (!startsAnInstruction(image, index, rva, reason)) {
        return failed(MakeFailure::notAnInstruction, reason);
    }

    // Every whole instruction within the cap, with its moving bytes as wildcards; and how many of them
    // lie in the site's function, before its end as the unwind table gives it or the padding after a
    // return or a jump: what follows is other code, which moves at every update.
    const uint8_t *const site = image.base + rva;
    MadeSignature made{rva, {}, {}, {}, 0};
    std::vector<size_t> fixedBefore;
    size_t fixed = 0;
    std::string stoppedAt;
    // The fixed bytes that count towards the margin: not the stack frame's slots, nor the offsets of
    // structures' fields, which the next update may shuffle between code alike but for them.
    std::string marginMask;
    const uint64_t endOfFunction = functionEnd(index, rva);
    size_t inFunction = SIZE_MAX;
    while (made.mask.size() < maxMadeLength) {
        const size_t offset = made.mask.size();
        if (offset == available) {
            stoppedAt = " (the readable code ends after its first " + std::to_string(offset) + " bytes)";
            break;
        }
        const std::optional<Instruction> instruction =
            decodeInstruction(site + offset, available - offset, uint64_t{rva} + offset);
        if (!instruction) {
            stoppedAt = " (the bytes after its first " + std::to_string(offset) + " are no instruction)";
            break;
        }
        if (offset + instruction->length > maxMadeLength) {
            break;
        }
        for (size_t k = 0; k < instruction->length; ++k) {
            const bool inRelative = k >= instruction->relative.offset &&
                                    k < size_t{instruction->relative.offset} + instruction->relative.size;
            const bool moves = inRelative || isRelocated(relocations, static_cast<uint32_t>(rva + offset + k), 1);
            made.pattern.push_back(moves ? 0 : site[offset + k]);
            made.mask += moves ? '?' : 'x';
            fixed += moves ? 0 : 1;
            const auto inField = [k](const ByteField &field) {
                return k >= field.offset && k < size_t{field.offset} + field.size;
            };
            marginMask += moves || inField(instruction->frame) || inField(instruction->field) ? '?' : 'x';
        }
        fixedBefore.push_back(fixed);
        made.instructions.push_back(
            {static_cast<uint32_t>(offset), instruction->length, instruction->mnemonic, instruction->text});
        const size_t next = made.mask.size();
        if (inFunction == SIZE_MAX) {
            if (uint64_t{rva} + next >= endOfFunction) {
                inFunction = made.instructions.size();
            } else if (instruction->endsFlow && next < available) {
                if (paddingAt(site + next, site + available) > 0 ||
                    !decodeInstruction(site + next, available - next, uint64_t{rva} + next)) {
                    inFunction = made.instructions.size();
                }
            }
        }
    }
    const size_t decodedLength = made.mask.size();

    // The first prefix of whole instructions with enough fixed bytes is searched for once; every
    // longer one keeps only those of its matches that hold the next instruction too.
    size_t count = 0;
    while (count < made.instructions.size() && fixedBefore[count] < minMadeFixedBytes) {
        ++count;
    }
    if (count == made.instructions.size()) {
        return failed(MakeFailure::notUnique, "its instructions within " + std::to_string(decodedLength) +
                                                  " bytes hold only " + std::to_string(fixed) +
                                                  " fixed bytes, fewer than the " + std::to_string(minMadeFixedBytes) +
                                                  " a signature needs" + stoppedAt);
    }
    const auto prefixEnd = [&](size_t instructions) {
        const SignedInstruction &last = made.instructions[instructions - 1];
        return size_t{last.offset} + last.length;
    };
    // The prefix of `instructions` whole instructions, trailing wildcards dropped, when the image's
    // own search finds it exactly once, at the site.
    const auto checked = [&](size_t instructions) -> std::optional<MadeSignature> {
        const std::string mask = made.mask.substr(0, prefixEnd(instructions));
        const std::string trimmed = mask.substr(0, mask.find_last_of('x') + 1);
        const std::vector<uint8_t> trimmedPattern(made.pattern.begin(), made.pattern.begin() + trimmed.size());
        const std::vector<uint8_t *> check = findEveryInRanges(image.code, trimmedPattern.data(), trimmed.c_str());
        if (check.size() != 1 || check.front() != site) {
            return std::nullopt;
        }
        MadeSignature result = made;
        result.pattern = trimmedPattern;
        result.mask = trimmed;
        result.instructions.resize(instructions);
        return result;
    };
    ++count;
    std::vector<uint8_t> pattern(made.pattern.begin(), made.pattern.begin() + prefixEnd(count));
    std::string mask = made.mask.substr(0, prefixEnd(count));
    std::vector<LiveMatch> live = liveMatches(image, pattern, mask);
    std::optional<MadeSignature> unique;
    for (;;) {
        // Trailing wildcards add nothing but length; the image's own search has the last word, as
        // dropping them may let a match at the end of a range in.
        if (live.size() == 1 && (unique = checked(count))) {
            break;
        }
        if (count == made.instructions.size()) {
            return failed(MakeFailure::notUnique, "at " + std::to_string(mask.size()) +
                                                      " bytes of whole instructions (the most it may grow to is " +
                                                      std::to_string(maxMadeLength) + ") it still matches the code " +
                                                      times(live.size()) + stoppedAt);
        }
        const size_t from = mask.size();
        ++count;
        pattern.assign(made.pattern.begin(), made.pattern.begin() + prefixEnd(count));
        mask = made.mask.substr(0, prefixEnd(count));
        narrow(live, pattern, mask, from);
    }

    // Unique is not enough: a start that differs in a byte or two is one small change of the next
    // update away from matching instead. Every start within madeMarginBytes - 1 differing fixed bytes
    // of the unique prefix is found once; the signature then grows, within the site's function,
    // until each differs in madeMarginBytes, counting the new instructions' bytes at each.
    const size_t wantedMargin = madeMarginBytes;
    constexpr size_t nearLimit = 4096;
    struct Near {
        const uint8_t *start;
        const uint8_t *end;
        size_t different;
    };
    std::vector<Near> others;
    size_t grown = count;
    for (;;) {
        const std::string seedMask = marginMask.substr(0, prefixEnd(grown));
        NearestSearch search(made.pattern.data(), seedMask.c_str(), wantedMargin - 1, nearLimit);
        for (const MemoryRange &range : image.code) {
            search.search(range.begin, range.size);
        }
        const std::vector<NearMatch> found = search.nearest();
        if (found.size() < nearLimit || grown == made.instructions.size()) {
            for (const NearMatch &each : found) {
                if (each.start != site) {
                    const MemoryRange &range = *rangeOf(image, each.start);
                    others.push_back({each.start, range.begin + range.size, each.different});
                }
            }
            break;
        }
        // Too many others starts to follow: the margin needs more than this prefix anyway.
        ++grown;
    }
    const auto unsettled = [&]() {
        size_t fewest = wantedMargin;
        for (const Near &each : others) {
            fewest = std::min(fewest, each.different);
        }
        return fewest;
    };
    // A unique signature differs from every other start in at least one fixed byte.
    const size_t marginAtUnique = grown == count ? std::max<size_t>(1, unsettled()) : 1;
    const size_t growTo = std::max(count, std::min(made.instructions.size(), inFunction));
    while (unsettled() < wantedMargin && grown < growTo) {
        const size_t from = prefixEnd(grown);
        ++grown;
        const size_t to = prefixEnd(grown);
        others.erase(std::remove_if(others.begin(), others.end(),
                                    [&](Near &each) {
                                        if (each.start + to > each.end) {
                                            return true;
                                        }
                                        for (size_t k = from; k < to; ++k) {
                                            each.different +=
                                                marginMask[k] == 'x' && each.start[k] != made.pattern[k] ? 1 : 0;
                                        }
                                        return each.different >= wantedMargin;
                                    }),
                     others.end());
    }
    // Code that differs from the site only in stack slots and fields' offsets is one rebuild away
    // from taking the site's match: the signature would then find it, unwarned.
    const auto onlyOffsetsApart =
        std::find_if(others.begin(), others.end(), [](const Near &each) { return each.different == 0; });
    if (onlyOffsetsApart != others.end()) {
        return failed(MakeFailure::notUnique,
                      "only stack slots and the offsets of structures' fields tell it apart from the code at RVA " +
                          hex8(static_cast<uint32_t>(onlyOffsetsApart->start - image.base)) +
                          ", and a rebuild moves those");
    }
    // Where the margin can't be had, the longest signature within the function is taken: of what was
    // measured on real updates, it matched once elsewhere least often.
    std::optional<MadeSignature> result = checked(grown);
    if (!result) {
        result = unique;
        grown = count;
    }
    result->margin = grown == count ? marginAtUnique : unsettled();
    return {result, MakeFailure::none, ""};
}

std::vector<Reference> findReferences(const CodeImage &image, const BuildIndex &index, uint32_t targetRva) {
    std::vector<uint32_t> starts;
    const auto distanceTo = [&](uint64_t fieldRva) { return int64_t{targetRva} - static_cast<int64_t>(fieldRva) - 4; };
    // Where a field leads to the target, the instruction that holds it starts 1 to 14 bytes before it
    // (an instruction is at most 15 bytes long). Several starts may decode to it (a prefix byte of
    // the instruction before, or one left out); the one that decoding from the bytes before reaches
    // most often is taken, as x86 code falls into step within a few instructions.
    const auto considerField = [&](uint64_t fieldRva, uint8_t fieldSize) {
        std::vector<uint64_t> candidates;
        for (uint64_t back = 1; back <= 14 && back <= fieldRva; ++back) {
            const uint64_t start = fieldRva - back;
            const std::optional<Instruction> instruction = decodeAt(image, start);
            std::string reason;
            if (instruction && instruction->relative.size == fieldSize && instruction->relative.offset == back &&
                instruction->target == targetRva &&
                startsAnInstruction(image, index, static_cast<uint32_t>(start), reason)) {
                candidates.push_back(start);
            }
        }
        if (candidates.empty()) {
            return;
        }
        uint64_t best = candidates.back();
        size_t bestReached = 0;
        for (uint64_t candidate : candidates) {
            size_t reached = 0;
            for (uint64_t from = fieldRva >= 48 ? fieldRva - 48 : 0; from + 32 <= fieldRva; ++from) {
                uint64_t at = from;
                while (at < candidate) {
                    const std::optional<Instruction> instruction = decodeAt(image, at);
                    at += instruction ? instruction->length : 1;
                }
                reached += at == candidate ? 1 : 0;
            }
            if (reached > bestReached) {
                best = candidate;
                bestReached = reached;
            }
        }
        starts.push_back(static_cast<uint32_t>(best));
    };
    for (const MemoryRange &range : image.code) {
        const uint64_t rangeRva = static_cast<uint64_t>(range.begin - image.base);
        // A 32-bit displacement is its instruction's last four bytes but for an immediate of 1, 2 or 4
        // bytes after it: at field position q it is one of distance(q) - 0, 1, 2 or 4, with distance(q) =
        // target - (q + 4). Over a run of positions where distance's upper 16 bits stay the same, so do
        // the field's bytes 2 and 3 (but at the run's last four, where the immediate may borrow from
        // them): the scanner finds the positions that hold them, and only those are looked at.
        const auto holdsDisplacement = [&](size_t at) {
            int32_t displacement;
            std::memcpy(&displacement, range.begin + at, sizeof displacement);
            const int64_t left = distanceTo(rangeRva + at) - displacement;
            return left == 0 || left == 1 || left == 2 || left == 4;
        };
        for (size_t at = 0; at + 4 <= range.size;) {
            const int64_t distance = distanceTo(rangeRva + at);
            const size_t run = std::min(static_cast<size_t>((distance & 0xFFFF) + 1), range.size - 3 - at);
            if (distance >= INT32_MIN + 4 && distance <= INT32_MAX) {
                const uint8_t upper[4] = {0, 0, static_cast<uint8_t>(distance >> 16),
                                          static_cast<uint8_t>(distance >> 24)};
                for (uint8_t *field : findEveryInRanges({{range.begin + at, run + 3}}, upper, "??xx")) {
                    const size_t fieldAt = static_cast<size_t>(field - range.begin);
                    if (fieldAt + 4 < at + run && holdsDisplacement(fieldAt)) {
                        considerField(rangeRva + fieldAt, 4);
                    }
                }
                for (size_t last = at + (run > 4 ? run - 4 : 0); last < at + run; ++last) {
                    if (holdsDisplacement(last)) {
                        considerField(rangeRva + last, 4);
                    }
                }
            }
            at += run;
        }
        // A short jump's 8-bit displacement reaches 128 bytes back and 127 on from its end.
        const int64_t first = std::max<int64_t>(0, int64_t{targetRva} - 127 - 1 - static_cast<int64_t>(rangeRva));
        const int64_t last = std::min<int64_t>(static_cast<int64_t>(range.size),
                                               int64_t{targetRva} + 128 - static_cast<int64_t>(rangeRva));
        for (int64_t at = first; at < last; ++at) {
            if (static_cast<int64_t>(rangeRva) + at + 1 + static_cast<int8_t>(range.begin[at]) == targetRva) {
                considerField(rangeRva + static_cast<uint64_t>(at), 1);
            }
        }
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::vector<Reference> references;
    for (uint32_t start : starts) {
        references.push_back({start, *decodeAt(image, start)});
    }
    return references;
}

std::vector<ReferenceSignature> referenceSignatures(const CodeImage &image, const BaseRelocations &relocations,
                                                    const BuildIndex &index, uint32_t targetRva, size_t limit) {
    constexpr size_t maxTried = 32;
    std::vector<ReferenceSignature> made;
    const std::vector<Reference> references = findReferences(image, index, targetRva);
    for (size_t r = 0; r < references.size() && r < maxTried && made.size() < limit; ++r) {
        MakeResult result = makeSignature(image, relocations, index, references[r].rva);
        if (result.made) {
            made.push_back({references[r], std::move(*result.made)});
        }
    }
    return made;
}
