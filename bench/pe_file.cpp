#include "pe_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Bytes past the end read as zero, so a PE offset beyond the file fails the signature test and a
// cut-off directory entry counts as absent.
template <typename Value> Value read(const std::vector<uint8_t> &bytes, size_t at) {
    Value value{};
    if (at + sizeof value <= bytes.size()) {
        std::memcpy(&value, bytes.data() + at, sizeof value);
    }
    return value;
}

} // namespace

bool loadPeFile(const std::string &path, PeFile &file, std::string &error) {
    std::ifstream stream(path, std::ios::binary);
    const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (raw.size() < 0x40 || raw[0] != 'M' || raw[1] != 'Z') {
        error = path + ": not a PE file";
        return false;
    }
    const uint32_t pe = read<uint32_t>(raw, 0x3C);
    if (read<uint32_t>(raw, pe) != 0x4550 || read<uint16_t>(raw, pe + 24) != 0x20B) {
        error = path + ": not a 64-bit PE image";
        return false;
    }
    const uint16_t sectionCount = read<uint16_t>(raw, pe + 6);
    const uint16_t optionalSize = read<uint16_t>(raw, pe + 20);
    const size_t optional = pe + 24;
    const uint32_t imageSize = read<uint32_t>(raw, optional + 56);
    const uint32_t headersSize = read<uint32_t>(raw, optional + 60);
    file.mapped.assign(imageSize, 0);
    std::memcpy(file.mapped.data(), raw.data(), std::min<size_t>({headersSize, raw.size(), imageSize}));
    uint8_t *base = file.mapped.data();
    file.image = {base, imageSize, {}};
    for (uint16_t s = 0; s < sectionCount; ++s) {
        const size_t header = optional + optionalSize + 40 * s;
        const uint32_t virtualSize = read<uint32_t>(raw, header + 8);
        const uint32_t rva = read<uint32_t>(raw, header + 12);
        const uint32_t rawSize = read<uint32_t>(raw, header + 16);
        const uint32_t rawOffset = read<uint32_t>(raw, header + 20);
        const uint32_t characteristics = read<uint32_t>(raw, header + 36);
        if (rva >= imageSize) {
            continue;
        }
        const size_t size = std::min<size_t>(std::max(virtualSize, rawSize), imageSize - rva);
        const size_t copied = std::min<size_t>({rawSize, size, raw.size() > rawOffset ? raw.size() - rawOffset : 0});
        std::memcpy(base + rva, raw.data() + rawOffset, copied);
        file.image.readable.push_back({base + rva, size});
        if ((characteristics & 0x20000000) != 0) { // IMAGE_SCN_MEM_EXECUTE
            file.image.code.push_back({base + rva, std::min<size_t>(virtualSize, size)});
        }
    }
    const auto directory = [&](unsigned entry, uint32_t &rva, uint32_t &size) {
        rva = read<uint32_t>(raw, optional + 112 + 8 * entry);
        size = read<uint32_t>(raw, optional + 116 + 8 * entry);
        return rva != 0 && size != 0 && rva < imageSize && size <= imageSize - rva;
    };
    uint32_t rva = 0, size = 0;
    if (directory(3, rva, size)) { // the exception directory: RUNTIME_FUNCTION entries
        for (uint32_t at = rva; at + 12 <= rva + size; at += 12) {
            // The unwind information's first byte: its version, and its flags above them (4: chained).
            const uint32_t info = read<uint32_t>(file.mapped, at + 8);
            const bool chained = info < imageSize && ((file.mapped[info] >> 3) & 4) != 0;
            file.unwindTable.push_back({read<uint32_t>(file.mapped, at), read<uint32_t>(file.mapped, at + 4), chained});
        }
    }
    if (directory(0, rva, size)) { // the export directory: names, their ordinals, the ordinals' RVAs
        const uint32_t exportsEnd = rva + size;
        const uint32_t functionTable = read<uint32_t>(file.mapped, rva + 28);
        const uint32_t nameTable = read<uint32_t>(file.mapped, rva + 32);
        const uint32_t ordinalTable = read<uint32_t>(file.mapped, rva + 36);
        const uint32_t nameCount = read<uint32_t>(file.mapped, rva + 24);
        for (uint32_t n = 0; n < nameCount; ++n) {
            const uint32_t nameRva = read<uint32_t>(file.mapped, nameTable + 4 * n);
            const uint16_t ordinal = read<uint16_t>(file.mapped, ordinalTable + 2 * n);
            const uint32_t target = read<uint32_t>(file.mapped, functionTable + 4 * ordinal);
            if (nameRva >= imageSize || target == 0 || (target >= rva && target < exportsEnd)) {
                continue;
            }
            const auto *name = reinterpret_cast<const char *>(base + nameRva);
            file.exports[std::string(name, strnlen(name, imageSize - nameRva))] = target;
        }
    }
    if (directory(5, rva, size)) { // base relocations, block by block
        for (uint32_t block = rva; block + 8 <= rva + size;) {
            const uint32_t page = read<uint32_t>(file.mapped, block);
            const uint32_t blockSize = read<uint32_t>(file.mapped, block + 4);
            if (blockSize < 8) {
                break;
            }
            for (uint32_t entry = block + 8; entry + 2 <= block + blockSize; entry += 2) {
                const uint16_t value = read<uint16_t>(file.mapped, entry);
                const unsigned type = value >> 12;
                const uint8_t fieldSize = type == 10                              ? 8
                                          : type == 3                             ? 4
                                          : (type == 1 || type == 2 || type == 4) ? 2
                                                                                  : 0;
                if (fieldSize != 0) {
                    file.relocations.fields.push_back({page + (value & 0xFFFu), fieldSize});
                }
            }
            block += blockSize;
        }
        std::sort(file.relocations.fields.begin(), file.relocations.fields.end(),
                  [](const RelocatedField &a, const RelocatedField &b) { return a.rva < b.rva; });
    }
    return true;
}
