#include "code_ranges.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <windows.h>

#include "scanner.h"

namespace {

// Windows documents PAGE_EXECUTE as faulting on reads, even where the processor would allow them.
bool isReadableProtection(DWORD protection) {
    if ((protection & PAGE_GUARD) != 0) {
        return false;
    }
    switch (protection & 0xFF) {
    case PAGE_READONLY:
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
        return true;
    default:
        return false;
    }
}

void appendMerged(std::vector<MemoryRange> &ranges, uint8_t *begin, size_t size) {
    if (!ranges.empty() && ranges.back().begin + ranges.back().size == begin) {
        ranges.back().size += size;
    } else {
        ranges.push_back({begin, size});
    }
}

// A copy of the header structure at address, or false when its bytes can't be read.
template <typename Header> bool readHeader(const uint8_t *address, Header &header) {
    if (!isReadable(address, sizeof header)) {
        return false;
    }
    std::memcpy(&header, address, sizeof header);
    return true;
}

} // namespace

std::vector<MemoryRange> readableRuns(uint8_t *begin, size_t size) {
    std::vector<MemoryRange> runs;
    uint8_t *const end = begin + size;
    uint8_t *position = begin;
    while (position < end) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(position, &region, sizeof region) == 0) {
            break;
        }
        uint8_t *regionEnd = static_cast<uint8_t *>(region.BaseAddress) + region.RegionSize;
        uint8_t *runEnd = std::min(regionEnd, end);
        if (region.State == MEM_COMMIT && isReadableProtection(region.Protect)) {
            appendMerged(runs, position, static_cast<size_t>(runEnd - position));
        }
        position = runEnd;
    }
    return runs;
}

std::vector<MemoryRange> readableCodeRanges(uint8_t *imageBase, uint32_t imageSize) {
    std::vector<MemoryRange> ranges;
    IMAGE_DOS_HEADER dosHeader;
    if (!readHeader(imageBase, dosHeader) || dosHeader.e_magic != IMAGE_DOS_SIGNATURE || dosHeader.e_lfanew <= 0 ||
        static_cast<uint32_t>(dosHeader.e_lfanew) >= imageSize) {
        return ranges;
    }
    const uint8_t *ntAddress = imageBase + dosHeader.e_lfanew;
    IMAGE_NT_HEADERS64 ntHeaders;
    if (!readHeader(ntAddress, ntHeaders) || ntHeaders.Signature != IMAGE_NT_SIGNATURE ||
        ntHeaders.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        return ranges;
    }
    const uint8_t *sectionTable =
        ntAddress + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + ntHeaders.FileHeader.SizeOfOptionalHeader;
    std::vector<MemoryRange> sections;
    for (unsigned i = 0; i < ntHeaders.FileHeader.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER section;
        if (!readHeader(sectionTable + i * sizeof section, section)) {
            return {};
        }
        if ((section.Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0 || section.VirtualAddress >= imageSize) {
            continue;
        }
        // The loader maps VirtualSize bytes; a linker that leaves it 0 means the raw data's size.
        const uint32_t mappedSize = section.Misc.VirtualSize != 0 ? section.Misc.VirtualSize : section.SizeOfRawData;
        const uint32_t size = std::min<uint32_t>(mappedSize, imageSize - section.VirtualAddress);
        sections.push_back({imageBase + section.VirtualAddress, size});
    }
    std::sort(sections.begin(), sections.end(),
              [](const MemoryRange &a, const MemoryRange &b) { return a.begin < b.begin; });
    for (const MemoryRange &section : sections) {
        for (const MemoryRange &run : readableRuns(section.begin, section.size)) {
            appendMerged(ranges, run.begin, run.size);
        }
    }
    return ranges;
}

bool isReadable(const void *address, size_t size) {
    auto *begin = static_cast<uint8_t *>(const_cast<void *>(address));
    const std::vector<MemoryRange> runs = readableRuns(begin, size);
    return size == 0 || (runs.size() == 1 && runs.front().begin == begin && runs.front().size == size);
}

namespace {

// findPattern never reads its region's last byte and only tries starts whose signature ends before
// it: a region one byte longer than the range tries every start whose signature fits in the range,
// and reads nothing past it. Ranges beyond a 32-bit size can't be searched.
bool asSearchRegion(const MemoryRange &range, uint32_t &size) {
    if (range.size >= std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    size = static_cast<uint32_t>(range.size + 1);
    return true;
}

} // namespace

uint8_t *findInRange(const MemoryRange &range, const uint8_t *pattern, const char *mask) {
    uint32_t size;
    return asSearchRegion(range, size) ? findPattern(range.begin, size, pattern, mask, 0) : nullptr;
}

std::vector<uint8_t *> findEveryInRanges(const std::vector<MemoryRange> &ranges, const uint8_t *pattern,
                                         const char *mask) {
    std::vector<uint8_t *> matches;
    for (const MemoryRange &range : ranges) {
        // Going on from just past each match keeps the range's bound.
        MemoryRange rest = range;
        while (uint8_t *match = findInRange(rest, pattern, mask)) {
            matches.push_back(match);
            rest.size -= static_cast<size_t>(match + 1 - rest.begin);
            rest.begin = match + 1;
        }
    }
    return matches;
}

void findInRanges(const std::vector<MemoryRange> &ranges, const PatternView *signatures, size_t count,
                  uint8_t **found) {
    std::fill(found, found + count, nullptr);
    for (const MemoryRange &range : ranges) {
        uint32_t size;
        if (asSearchRegion(range, size)) {
            // Signatures already found in a lower range keep that match and are not searched again.
            findPatterns(range.begin, size, signatures, count, found);
        }
        if (std::all_of(found, found + count, [](const uint8_t *match) { return match != nullptr; })) {
            return;
        }
    }
}
