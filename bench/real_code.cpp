/*
 * Gathers machine code from a folder's DLLs into one buffer. executableCode lists and sorts the
 * names, then reads each file whole and lets appendExecutableSections add its code. A folder that
 * can't be opened gives an empty result, so callers check the size.
 */
#include "real_code.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>

namespace {

// Does no bounds check: the caller must know that at + 4 lies within bytes. The copy keeps the
// host's byte order, which is little-endian on x86.
uint32_t readLittleEndian32(const std::vector<uint8_t> &bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Appends the raw bytes of every executable section of a PE file; anything else is skipped.
void appendExecutableSections(const std::vector<uint8_t> &file, std::vector<uint8_t> &code) {
    const uint32_t executable = 0x20000000;
    if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') {
        return;
    }
    const size_t peHeader = readLittleEndian32(file, 0x3C);
    // The 24 bytes are the signature and the file header, which hold both counts read below.
    if (peHeader + 24 > file.size() || std::memcmp(file.data() + peHeader, "PE\0\0", 4) != 0) {
        return;
    }
    const size_t sectionCount = file[peHeader + 6] | file[peHeader + 7] << 8;
    const size_t optionalHeaderSize = file[peHeader + 20] | file[peHeader + 21] << 8;
    const size_t sectionTable = peHeader + 24 + optionalHeaderSize;
    // Testing the end of each 40-byte header first makes a truncated table end the loop.
    for (size_t s = 0; s < sectionCount && sectionTable + 40 * (s + 1) <= file.size(); ++s) {
        const size_t header = sectionTable + 40 * s;
        const uint32_t virtualSize = readLittleEndian32(file, header + 8);
        const uint32_t rawSize = readLittleEndian32(file, header + 16);
        const uint32_t rawOffset = readLittleEndian32(file, header + 20);
        const uint32_t characteristics = readLittleEndian32(file, header + 36);
        // Raw data is padded to the file's alignment, and memory may extend past it with zeros;
        // the smaller size leaves out both. Virtual 0x1234 and raw 0x1400 give 0x1234 bytes.
        const size_t length = std::min(virtualSize, rawSize);
        if ((characteristics & executable) != 0 && rawOffset + length <= file.size()) {
            code.insert(code.end(), file.begin() + rawOffset, file.begin() + rawOffset + length);
        }
    }
}

} // namespace

std::vector<uint8_t> executableCode(const std::string &folderPath) {
    std::vector<std::string> names;
    if (DIR *folder = opendir(folderPath.c_str())) {
        while (dirent *entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) {
                names.push_back(name);
            }
        }
        closedir(folder);
    }
    // Directory order differs between machines; the haystack should not.
    std::sort(names.begin(), names.end());
    std::vector<uint8_t> code;
    for (const std::string &name : names) {
        std::ifstream in(folderPath + "/" + name, std::ios::binary);
        // A file that can't be opened reads as empty and fails the size test in
        // appendExecutableSections.
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        appendExecutableSections(file, code);
    }
    return code;
}
