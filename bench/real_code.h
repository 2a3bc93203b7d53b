// Real x86-64 code for the benchmarks to scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The raw bytes of every executable section of every PE file named *.dll in the folder, in file-name
// order so that every machine gets the same bytes; files that are not PE images add nothing.
std::vector<uint8_t> executableCode(const std::string &folderPath);
