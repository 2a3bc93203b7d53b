// A PE32+ file laid out as the loader maps it, read by hand so that the benchmarks run natively:
// its sections at their RVAs, its executable sections as code, its unwind table and its base
// relocations. Only what the index needs; no imports are bound and nothing is run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/build_index.h"

struct PeFile {
    std::vector<uint8_t> mapped;
    CodeImage image{nullptr, 0, {}};
    std::vector<UnwindEntry> unwindTable;
    BaseRelocations relocations;
    // Exported names and the RVAs they name (forwarders left out).
    std::map<std::string, uint32_t> exports;
};

// Reads and lays out the file; false with error set when it is no 64-bit PE image or can't be read.
bool loadPeFile(const std::string &path, PeFile &file, std::string &error);
