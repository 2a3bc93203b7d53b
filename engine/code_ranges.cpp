#include "code_ranges.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <windows.h>

#include "scanner.h"

namespace {

void appendMerged(std::vector<MemoryRange> &ranges, uint8_t *begin, size_t size) {
    if (!ranges.empty() && ranges.back().begin + ranges.back().size == begin) {
        ranges.back().size += size;
    } else {
        ranges.push_back({begin, size});
    }
}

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

bool isExecutableReadableProtection(DWORD protection) {
    const DWORD executable = PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return isReadableProtection(protection) && (protection & executable) != 0;
}

// One VirtualQuery walk of [begin, begin + size): the parts whose pages are committed and readable,
// and, when asked for, those that can be executed as well; each lowest first, touching parts joined.
void walkPages(uint8_t *begin, size_t size, std::vector<MemoryRange> &readable, std::vector<MemoryRange> *executable) {
    uint8_t *const end = begin + size;
    uint8_t *position = begin;
    while (position < end) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(position, &region, sizeof region) == 0) {
            break;
        }
        uint8_t *regionEnd = static_cast<uint8_t *>(region.BaseAddress) + region.RegionSize;
        uint8_t *runEnd = std::min(regionEnd, end);
        const size_t runSize = static_cast<size_t>(runEnd - position);
        if (region.State == MEM_COMMIT && isReadableProtection(region.Protect)) {
            appendMerged(readable, position, runSize);
            if (executable != nullptr && isExecutableReadableProtection(region.Protect)) {
                appendMerged(*executable, position, runSize);
            }
        }
        position = runEnd;
    }
}

// A copy of the header structure at offset in the image, or false when it doesn't lie wholly inside
// the image or its bytes can't be read.
template <typename Header>
bool readHeader(const uint8_t *imageBase, uint32_t imageSize, uint64_t offset, Header &header) {
    if (offset > imageSize || sizeof header > imageSize - offset || !isReadable(imageBase + offset, sizeof header)) {
        return false;
    }
    std::memcpy(&header, imageBase + offset, sizeof header);
    return true;
}

// Sorted by address, with ranges that overlap or touch joined.
std::vector<MemoryRange> sortedUnion(std::vector<MemoryRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const MemoryRange &a, const MemoryRange &b) { return a.begin < b.begin; });
    std::vector<MemoryRange> joined;
    for (const MemoryRange &range : ranges) {
        if (!joined.empty() && range.begin <= joined.back().begin + joined.back().size) {
            uint8_t *end = std::max(joined.back().begin + joined.back().size, range.begin + range.size);
            joined.back().size = static_cast<size_t>(end - joined.back().begin);
        } else {
            joined.push_back(range);
        }
    }
    return joined;
}

// The sections that the image's headers mark executable, each cut at imageSize, sorted and joined;
// empty when the headers can't be used.
std::vector<MemoryRange> executableSections(uint8_t *imageBase, uint32_t imageSize) {
    IMAGE_DOS_HEADER dosHeader;
    if (!readHeader(imageBase, imageSize, 0, dosHeader) || dosHeader.e_magic != IMAGE_DOS_SIGNATURE ||
        dosHeader.e_lfanew <= 0) {
        return {};
    }
    const uint64_t ntOffset = static_cast<uint64_t>(dosHeader.e_lfanew);
    IMAGE_NT_HEADERS64 ntHeaders;
    if (!readHeader(imageBase, imageSize, ntOffset, ntHeaders) || ntHeaders.Signature != IMAGE_NT_SIGNATURE ||
        ntHeaders.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        return {};
    }
    const uint64_t tableOffset =
        ntOffset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + ntHeaders.FileHeader.SizeOfOptionalHeader;
    // The loader reads the section table from the headers; one that runs past them, out of the image
    // or into memory that can't be read is not the one the image was mapped by.
    const uint64_t tableEnd =
        tableOffset + uint64_t{ntHeaders.FileHeader.NumberOfSections} * IMAGE_SIZEOF_SECTION_HEADER;
    if (tableEnd > ntHeaders.OptionalHeader.SizeOfHeaders) {
        return {};
    }
    std::vector<MemoryRange> sections;
    for (unsigned i = 0; i < ntHeaders.FileHeader.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER section;
        if (!readHeader(imageBase, imageSize, tableOffset + i * sizeof section, section)) {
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
    return sortedUnion(sections);
}

// The parts of the sorted, disjoint ranges a that lie in the sorted, disjoint ranges b.
std::vector<MemoryRange> intersection(const std::vector<MemoryRange> &a, const std::vector<MemoryRange> &b) {
    std::vector<MemoryRange> common;
    for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        uint8_t *begin = std::max(a[i].begin, b[j].begin);
        uint8_t *aEnd = a[i].begin + a[i].size, *bEnd = b[j].begin + b[j].size;
        uint8_t *end = std::min(aEnd, bEnd);
        if (begin < end) {
            common.push_back({begin, static_cast<size_t>(end - begin)});
        }
        (aEnd < bEnd ? i : j) += 1;
    }
    return common;
}

} // namespace

std::vector<MemoryRange> readableRuns(uint8_t *begin, size_t size) {
    std::vector<MemoryRange> readable;
    walkPages(begin, size, readable, nullptr);
    return readable;
}

std::vector<MemoryRange> readableCodeRanges(uint8_t *imageBase, uint32_t imageSize) {
    std::vector<MemoryRange> ranges;
    for (const MemoryRange &section : executableSections(imageBase, imageSize)) {
        for (const MemoryRange &run : readableRuns(section.begin, section.size)) {
            appendMerged(ranges, run.begin, run.size);
        }
    }
    return ranges;
}

std::vector<MemoryRange> runningCodeRanges(uint8_t *imageBase, uint32_t imageSize) {
    // One walk of the whole image gives both what the pages say and where the sections can be read.
    std::vector<MemoryRange> readable, ranges;
    walkPages(imageBase, imageSize, readable, &ranges);
    const std::vector<MemoryRange> sections = intersection(executableSections(imageBase, imageSize), readable);
    ranges.insert(ranges.end(), sections.begin(), sections.end());
    return sortedUnion(ranges);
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
