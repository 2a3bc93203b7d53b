// Any bytes as a record of signatures' sites. Besides crashes and sanitizer reports (the reader must
// read nothing outside the bytes, and refuse counts that don't fit before it allocates for them),
// any broken promise of an accepted record aborts: it is written again to bytes that read back to
// the same record, its dump can be made, and the matcher can take its part of an index as the older
// side.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "function_matcher.h"
#include "site_record.h"

namespace {

void require(bool holds, const char *promise, const std::string &detail = "") {
    if (!holds) {
        std::fprintf(stderr, "broken promise: %s %s\n", promise, detail.c_str());
        std::abort();
    }
}

// The matcher's time grows with the functions: records as large as real ones are read, but matched
// only when small.
constexpr size_t mostMatched = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string error;
    const std::optional<SiteRecord> record = readRecord(data, size, error);
    if (!record) {
        require(!error.empty(), "a refused record says why");
        return 0;
    }
    const std::vector<uint8_t> written = writeRecord(*record);
    std::string again;
    const std::optional<SiteRecord> reread = readRecord(written.data(), written.size(), again);
    require(reread.has_value(), "a record written reads back", again);
    require(writeRecord(*reread) == written, "a record written reads back to the same bytes");
    require(!dumpRecord(*record).empty(), "a record has a dump");
    if (record->index.functions.size() <= mostMatched) {
        const FunctionMatching matching = matchFunctions(record->index, record->part, record->index);
        require(matching.newerOf.size() == record->index.functions.size(), "one answer per older function");
        for (const RecordedSite &site : record->sites) {
            placeSite(record->index, record->index, matching, site.rva);
        }
    }
    return 0;
}
