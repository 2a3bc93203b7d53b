#include "zip_archive.h"

#include <zlib.h>

#include <ctime>
#include <limits>

namespace {

// Zip's numbers are little-endian.
void put16(std::string &out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string &out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

DosTime dosTime(std::int64_t epoch) {
    const std::int64_t earliest = 315532800;  // 1980-01-01 00:00:00
    const std::int64_t latest = 4354819198LL; // 2107-12-31 23:59:58
    const std::time_t clamped = static_cast<std::time_t>(epoch < earliest ? earliest : epoch > latest ? latest : epoch);
    std::tm utc{};
    gmtime_r(&clamped, &utc);
    DosTime dos;
    dos.time = static_cast<std::uint16_t>(utc.tm_hour << 11 | utc.tm_min << 5 | utc.tm_sec / 2);
    dos.date = static_cast<std::uint16_t>((utc.tm_year + 1900 - 1980) << 9 | (utc.tm_mon + 1) << 5 | utc.tm_mday);
    return dos;
}

// Raw deflate (no zlib header), at the best compression: zlib gives the same bytes for the same
// input, level and version.
std::string deflated(const std::string &bytes) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

const std::uint32_t versionNeeded = 20; // 2.0: deflate
const std::uint32_t deflateMethod = 8;

} // namespace

std::string zipArchive(const std::vector<ZipEntry> &entries, std::int64_t sourceDateEpoch) {
    const DosTime when = dosTime(sourceDateEpoch);
    const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max();
    std::string archive;
    std::string directory;
    for (const ZipEntry &entry : entries) {
        if (entry.bytes.size() >= limit || entry.name.size() > 0xFFFF) {
            return {};
        }
        const std::string data = deflated(entry.bytes);
        const std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(entry.bytes.data()), static_cast<uInt>(entry.bytes.size())));
        const std::size_t offset = archive.size();
        if (offset + 30 + entry.name.size() + data.size() >= limit) {
            return {};
        }
        // What the local header and the central directory's record have in common, from the
        // version needed to the name's length.
        std::string common;
        put16(common, versionNeeded);
        put16(common, 2); // flags: deflated at the best compression; no data descriptor, no encryption
        put16(common, deflateMethod);
        put16(common, when.time);
        put16(common, when.date);
        put32(common, crc);
        put32(common, static_cast<std::uint32_t>(data.size()));
        put32(common, static_cast<std::uint32_t>(entry.bytes.size()));
        put16(common, static_cast<std::uint32_t>(entry.name.size()));
        put16(common, 0); // extra field length

        put32(archive, 0x04034B50);
        archive += common;
        archive += entry.name;
        archive += data;

        put32(directory, 0x02014B50);
        put16(directory, versionNeeded); // made by: MS-DOS (high byte 0), so no Unix mode or owner
        directory += common;
        put16(directory, 0); // comment length
        put16(directory, 0); // disk number
        put16(directory, 0); // internal attributes
        put32(directory, 0); // external attributes
        put32(directory, static_cast<std::uint32_t>(offset));
        directory += entry.name;
    }
    if (entries.size() > 0xFFFF || archive.size() + directory.size() >= limit) {
        return {};
    }
    const std::uint32_t directoryOffset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    put32(archive, 0x06054B50);
    put16(archive, 0); // this disk
    put16(archive, 0); // the directory's disk
    put16(archive, static_cast<std::uint32_t>(entries.size()));
    put16(archive, static_cast<std::uint32_t>(entries.size()));
    put32(archive, static_cast<std::uint32_t>(directory.size()));
    put32(archive, directoryOffset);
    put16(archive, 0); // comment length
    return archive;
}
