// The release archive's packer: every entry as given, deflated, and nothing of the machine that
// packed it (no extra fields, no Unix mode or owner, its time only the source date epoch, in UTC).
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "zip_archive.h"

namespace {

// Checks the bytes that zipArchive returns by parsing them with a small ZIP reader of its own.
// readArchive starts at the end record, follows the central directory to each local header and
// passes the compressed bytes to inflated; the cases then compare the Found records with what they
// packed. Numbers are built low byte first through at(), so an offset past the end throws. The
// time case changes the process's TZ and clears it at its end.
std::uint32_t read16(const std::string &bytes, size_t at) {
    return static_cast<unsigned char>(bytes.at(at)) | static_cast<unsigned char>(bytes.at(at + 1)) << 8;
}

// The bytes 50 4B 05 06 give 0x4B50 and 0x0605, joined as 0x06054B50.
std::uint32_t read32(const std::string &bytes, size_t at) { return read16(bytes, at) | read16(bytes, at + 2) << 16; }

std::string inflated(const std::string &data, size_t size) {
    std::string out(size, '\0');
    z_stream stream{};
    // Negative window bits mean raw deflate, as ZIP stores it: no zlib header or checksum, so the
    // CRC is compared separately.
    inflateInit2(&stream, -MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // The output buffer has exactly the declared size, so one call must reach the stream's end. A
    // longer stream fails the status check, a shorter one the total_out check, and the text
    // returned then fails the caller's comparison.
    const int status = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return status == Z_STREAM_END && stream.total_out == size ? out : "(does not inflate to its size)";
}

// One central directory record and the local header it points to, as a reader finds them.
struct Found {
    std::string name;
    std::string bytes;
    std::uint32_t madeBy, flags, method, time, date, crc, localExtra, centralExtra, comment, external;
};

// Walks the archive from its end-of-directory record, as unzip does.
std::vector<Found> readArchive(const std::string &archive) {
    // The end record is 22 bytes when the archive has no comment, which this reader requires.
    const size_t end = archive.size() - 22;
    EXPECT_EQ(read32(archive, end), 0x06054B50u);
    const std::uint32_t count = read16(archive, end + 10);
    size_t at = read32(archive, end + 16);
    EXPECT_EQ(at + read32(archive, end + 12), end) << "the directory ends where its end record starts";
    std::vector<Found> found;
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(read32(archive, at), 0x02014B50u);
        Found entry;
        entry.madeBy = read16(archive, at + 4);
        entry.flags = read16(archive, at + 8);
        entry.method = read16(archive, at + 10);
        entry.time = read16(archive, at + 12);
        entry.date = read16(archive, at + 14);
        entry.crc = read32(archive, at + 16);
        const std::uint32_t compressed = read32(archive, at + 20);
        const std::uint32_t size = read32(archive, at + 24);
        const std::uint32_t nameLength = read16(archive, at + 28);
        entry.centralExtra = read16(archive, at + 30);
        entry.comment = read16(archive, at + 32);
        entry.external = read32(archive, at + 38);
        const size_t local = read32(archive, at + 42);
        entry.name = archive.substr(at + 46, nameLength);
        at += 46 + nameLength + entry.centralExtra + entry.comment;

        EXPECT_EQ(read32(archive, local), 0x04034B50u);
        // These 20 bytes are flags, method, time, date, CRC and both sizes, at offset 6 locally
        // and 8 in the directory. Since at has already moved on, the name and the 46 fixed bytes
        // are taken off again.
        EXPECT_EQ(archive.substr(local + 6, 20), archive.substr(at - nameLength - 46 + 8, 20))
            << entry.name << ": the local header disagrees with the directory";
        entry.localExtra = read16(archive, local + 28);
        // The data follows the 30 fixed bytes, the name and the extra field, by the local header's
        // own lengths.
        const size_t data = local + 30 + read16(archive, local + 26) + entry.localExtra;
        entry.bytes = inflated(archive.substr(data, compressed), size);
        found.push_back(entry);
    }
    return found;
}

std::uint32_t crcOf(const std::string &bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
}

TEST(ZipArchive, HoldsEveryEntryInOrderDeflatedWithNothingOfTheBuildersFileSystem) {
    std::string binary;
    // The pattern runs through all 256 byte values, zero included, and 70000 bytes need a size
    // wider than 16 bits.
    for (int i = 0; i < 70000; ++i) {
        binary += static_cast<char>(i * 7 % 256);
    }
    const std::vector<ZipEntry> entries = {
        {"Oakhollow-README.txt", "Oakhollow\r\n=========\r\n"},
        {"mods/Oakhollow.dll", binary},
        {"mods/empty.txt", ""},
    };

    const std::vector<Found> found = readArchive(zipArchive(entries, 1797472939));

    ASSERT_EQ(found.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(found[i].name, entries[i].name);
        EXPECT_EQ(found[i].bytes, entries[i].bytes);
        EXPECT_EQ(found[i].crc, crcOf(entries[i].bytes));
        EXPECT_EQ(found[i].method, 8u);
        EXPECT_EQ(found[i].flags & 0x0008, 0u) << "a data descriptor";
        EXPECT_EQ(found[i].madeBy >> 8, 0u) << "made by a system whose attributes carry a mode or an owner";
        EXPECT_EQ(found[i].external, 0u);
        // The lengths are unsigned, so the sum is 0 only if each one is.
        EXPECT_EQ(found[i].localExtra + found[i].centralExtra + found[i].comment, 0u);
    }
}

// MS-DOS times hold local time and even seconds from 1980 to 2107; the archive's is the epoch's in
// UTC, whatever the packing machine's time zone.
TEST(ZipArchive, StampsEveryEntryWithTheEpochInUtcHeldToTheRangeOfMsDosTimes) {
    const struct {
        std::int64_t epoch;
        int year, month, day, hour, minute, second;
    } cases[] = {
        {1797472939, 2026, 12, 17, 2, 2, 18},   // odd seconds round down
        {951782400, 2000, 2, 29, 0, 0, 0},      // a leap day
        {315532800, 1980, 1, 1, 0, 0, 0},       // the first MS-DOS time
        {0, 1980, 1, 1, 0, 0, 0},               // before it
        {4354819199, 2107, 12, 31, 23, 59, 58}, // the last
        {9000000000, 2107, 12, 31, 23, 59, 58}, // after it
    };
    // One zone lies ahead of UTC and one behind: in Los Angeles the first epoch falls on 16
    // December, so local time would show in the date.
    for (const char *zone : {"UTC", "Pacific/Kiritimati", "America/Los_Angeles"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const auto &expected : cases) {
            SCOPED_TRACE(std::string(zone) + ", epoch " + std::to_string(expected.epoch));
            const std::vector<Found> found = readArchive(zipArchive({{"a.txt", "a"}, {"b.txt", "b"}}, expected.epoch));
            ASSERT_EQ(found.size(), 2u);
            for (const Found &entry : found) {
                // 17 December 2026 packs as 46 << 9 | 12 << 5 | 17 = 23953, and 02:02:18 as 2 <<
                // 11 | 2 << 5 | 9 = 4169.
                EXPECT_EQ(entry.date,
                          static_cast<std::uint32_t>((expected.year - 1980) << 9 | expected.month << 5 | expected.day));
                EXPECT_EQ(entry.time,
                          static_cast<std::uint32_t>(expected.hour << 11 | expected.minute << 5 | expected.second / 2));
            }
        }
    }
    unsetenv("TZ");
    tzset();
}

} // namespace
