// Where in a mapped executable image code can be searched without faulting: its executable pages and
// sections, cut down to the pages that are committed and readable right now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scanner.h"

struct MemoryRange {
    uint8_t *begin;
    size_t size;
};

// The parts of [begin, begin + size) whose pages VirtualQuery shows committed and readable (neither
// PAGE_NOACCESS, PAGE_EXECUTE nor PAGE_GUARD), lowest first. Readable runs that touch are one range,
// so a sequence that crosses from one to the next can still be found.
std::vector<MemoryRange> readableRuns(uint8_t *begin, size_t size);

// The readable runs of every section that the PE headers of the image mapped at imageBase mark
// IMAGE_SCN_MEM_EXECUTE, lowest first, each section cut at imageSize; ranges that overlap or touch
// are merged. Empty when the headers can't be read, are not those of a 64-bit PE image, or their
// section table runs past the headers' own size or out of the image. This is the file's own view of
// its code, for an image mapped only to be read.
std::vector<MemoryRange> readableCodeRanges(uint8_t *imageBase, uint32_t imageSize);

// The code of an image that the loader mapped to run: the committed pages of
// [imageBase, imageBase + imageSize) that can be executed and read (PAGE_EXECUTE_READ,
// PAGE_EXECUTE_READWRITE or PAGE_EXECUTE_WRITECOPY, never with PAGE_GUARD) joined with its
// readableCodeRanges, lowest first and merged.
// The pages keep the protections the loader gave them, so a program that rewrites or forges its own
// headers at run time can't hide its code; headers that can't be used add nothing and take nothing
// away.
std::vector<MemoryRange> runningCodeRanges(uint8_t *imageBase, uint32_t imageSize);

// True when every byte of [address, address + size) lies in a committed, readable page.
bool isReadable(const void *address, size_t size);

// The lowest start in the range at which the signature matches and fits wholly inside it; null when
// there is none. Reads nothing outside the range.
uint8_t *findInRange(const MemoryRange &range, const uint8_t *pattern, const char *mask);

// Every start in the ranges at which the signature matches and fits wholly inside its range, lowest
// first. Reads nothing outside the ranges.
std::vector<uint8_t *> findEveryInRanges(const std::vector<MemoryRange> &ranges, const uint8_t *pattern,
                                         const char *mask);

// For each of the count signatures, its lowest match over the ranges, which must be sorted by
// address, into found (null when none matches). All signatures are searched in one read of each
// range, and the ranges after the one where the last signature was found are not read.
void findInRanges(const std::vector<MemoryRange> &ranges, const PatternView *signatures, size_t count, uint8_t **found);
