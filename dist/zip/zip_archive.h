// A zip archive whose bytes depend only on the files' names and contents and on one time: the same
// input gives the same archive on any machine, whatever the files' dates, owners or modes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ZipEntry {
    std::string name; // the path inside the archive, with forward slashes
    std::string bytes;
};

// The archive of the entries, in their order, each deflated, with no extra fields, no data
// descriptors and no attributes of the builder's file system (made by MS-DOS, attributes 0). Every
// entry's time is `sourceDateEpoch` (seconds since 1970, UTC), as an MS-DOS time in UTC: rounded
// down to even seconds and held to 1980-01-01 to 2107-12-31, the range MS-DOS times have. Empty
// when an entry is too large for a zip without its 64-bit extension.
std::string zipArchive(const std::vector<ZipEntry> &entries, std::int64_t sourceDateEpoch);
