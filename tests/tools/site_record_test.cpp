// recordSites, writeRecord and readRecord on builds made here (crafted_builds.h), and the matcher with
// a record's part of an index on the older side: where the record places a site, the whole older
// build places it there too, and a key shared with functions the record left out is never taken as
// unique.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "crafted_builds.h"
#include "function_matcher.h"
#include "site_record.h"

namespace {

using namespace crafted;

constexpr int functionCount = 60;
constexpr uint32_t oldData = 0x20000;
constexpr uint32_t newData = 0x24000;
constexpr uint32_t imageSize = 0x40000;

BuildIndex indexOf(const Build &build) { return indexBuild(build.image(), build.unwindTable(), BaseRelocations{}); }

// The record of one site: the instruction of the build at rva, its code kept, none of it moving.
SiteRecord recordOf(const Build &build, const BuildIndex &index, uint32_t rva) {
    RecordedSite site;
    site.name = "site";
    site.pattern = {build.image().base[rva]};
    site.mask = "x";
    site.rva = rva;
    site.withoutTarget = "its first instruction, mov, has none";
    const size_t kept = std::min<size_t>(recordedSiteBytes, build.image().size - rva);
    site.code.assign(build.image().base + rva, build.image().base + rva + kept);
    site.moving.assign(kept, 'x');
    return recordSites(index, true, imageSize, {site});
}

SiteRecord readBack(const std::vector<uint8_t> &bytes) {
    std::string error;
    const std::optional<SiteRecord> record = readRecord(bytes.data(), bytes.size(), error);
    EXPECT_TRUE(record.has_value()) << error;
    return record.value_or(SiteRecord{});
}

std::vector<Function> programCallingTheSite() {
    std::vector<Function> functions = randomProgram(1, functionCount);
    for (int caller : {40, 50}) {
        functions[static_cast<size_t>(caller)].insert(functions[static_cast<size_t>(caller)].begin() + 5, call(30));
    }
    return functions;
}

TEST(SiteRecord, HoldsTheSitesFunctionWithWhatItCallsAndWhatCallsItAndReadsBackAsWritten) {
    const std::vector<Function> functions = programCallingTheSite();
    const Build build(functions, oldData, true);
    const BuildIndex index = indexOf(build);
    const SiteRecord record = recordOf(build, index, build.instructionRva(30, 3));
    const std::vector<uint8_t> bytes = writeRecord(record);
    EXPECT_EQ(writeRecord(recordOf(build, index, build.instructionRva(30, 3))), bytes) << "the same bytes again";

    const size_t site = functionAt(record.index, build.instructionRva(30, 3));
    ASSERT_NE(site, noFunction);
    EXPECT_EQ(record.part.functions[site].ordinal, 30u);
    EXPECT_TRUE(record.part.functions[site].callsComplete);
    EXPECT_EQ(record.index.functions[site].instructionCount, functions[30].size());
    const IndexedFunction &function = record.index.functions[site];
    std::vector<uint32_t> callers;
    for (uint32_t c = 0; c < function.callerCount; ++c) {
        callers.push_back(record.part.functions[record.index.callers[function.firstCaller + c]].ordinal);
    }
    for (uint32_t caller : {40u, 50u}) {
        EXPECT_NE(std::find(callers.begin(), callers.end(), caller), callers.end()) << caller;
    }

    const SiteRecord again = readBack(bytes);
    EXPECT_EQ(writeRecord(again), bytes);
    ASSERT_EQ(again.index.functions.size(), record.index.functions.size());
    for (size_t f = 0; f < record.index.functions.size(); ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(again.index.functions[f].start, record.index.functions[f].start);
        EXPECT_EQ(again.index.functions[f].codeHash, record.index.functions[f].codeHash);
        EXPECT_EQ(again.index.functions[f].callerCount, record.index.functions[f].callerCount);
        EXPECT_EQ(again.part.functions[f].ordinal, record.part.functions[f].ordinal);
    }
    EXPECT_NE(dumpRecord(again).find("site site: \""), std::string::npos);
}

// A record's bytes built field by field, as the format is documented.
struct RecordBytes {
    std::vector<uint8_t> bytes{recordMagic, recordMagic + sizeof recordMagic};

    RecordBytes &number(uint64_t value) {
        for (; value >= 0x80; value >>= 7) {
            bytes.push_back(static_cast<uint8_t>(value | 0x80));
        }
        bytes.push_back(static_cast<uint8_t>(value));
        return *this;
    }
    RecordBytes &raw(std::initializer_list<uint8_t> values) {
        bytes.insert(bytes.end(), values);
        return *this;
    }
    RecordBytes &zeros(size_t count) {
        bytes.insert(bytes.end(), count, 0);
        return *this;
    }
    RecordBytes &hashesAndKeys() {
        bytes.insert(bytes.end(), 24, 0x11);
        return raw({1, 1, 0});
    }
};

// Version 1, an image of 64 KiB with an unwind table, a build of 3 functions; then the record's
// functions.
RecordBytes header(uint64_t functions) {
    return RecordBytes().number(1).number(0x10000).number(1).number(3).number(functions);
}

TEST(SiteRecord, RefusesABadRecordSayingWhatIsWrong) {
    struct BadCase {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *error;
    };
    const std::vector<BadCase> cases = {
        {"text", {'n', 'o', 't', 'e', 's', ' ', 'o', 'f', ' ', 'a'}, "not a record"},
        {"nothing", {}, "not a record"},
        {"another version", RecordBytes().number(2).bytes, "a record of version 2, and this tool reads version 1"},
        {"a count of functions that the bytes can't hold", header(1000000).bytes,
         "the count of functions is 1000000, more than the 0 bytes left can hold"},
        {"more functions than the build has", header(4).zeros(200).bytes, "it holds 4 functions of a build of 3"},
        {"a function past the image's end",
         header(1).number(0).number(0xFFF0).number(0x100).raw({1}).hashesAndKeys().number(0).number(0).number(0).bytes,
         "function 0 of 1 (RVA 65520, 256 bytes) does not fit in the image of 65536 bytes"},
        {"a call to a function the record doesn't hold",
         header(1)
             .number(0)
             .number(0x1000)
             .number(0x10)
             .raw({1})
             .hashesAndKeys()
             .number(1)
             .number(5)
             .number(0)
             .number(0)
             .bytes,
         "function 0 of 1 calls function 5, beyond the record's 1"},
        {"an instruction outside its function",
         header(1)
             .number(0)
             .number(0x1000)
             .number(0x10)
             .raw({1})
             .hashesAndKeys()
             .number(0)
             .number(1)
             .number(0x20)
             .raw({0, 0, 0, 0})
             .number(0)
             .number(0)
             .bytes,
         "function 0 of 1's instruction 0 is not within the function"},
        {"a site with a mask of other characters",
         header(0)
             .number(1)
             .number(1)
             .raw({'a'})
             .number(2)
             .raw({'x', 'y', 0, 0})
             .number(0x1000)
             .number(0)
             .number(0)
             .number(0)
             .number(0)
             .number(0)
             .bytes,
         "site 0 of 1's mask is not one of x and ?"},
        {"bytes after its end", header(0).number(0).raw({0xAA, 0xBB}).bytes, "2 bytes follow the record's end"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(readRecord(c.bytes.data(), c.bytes.size(), error).has_value());
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(SiteRecord, RefusesEveryRecordCutShort) {
    const Build build(programCallingTheSite(), oldData, true);
    const std::vector<uint8_t> bytes = writeRecord(recordOf(build, indexOf(build), build.instructionRva(30, 3)));
    for (size_t size = sizeof recordMagic; size < bytes.size(); ++size) {
        std::string error;
        ASSERT_FALSE(readRecord(bytes.data(), size, error).has_value()) << size;
        // Cut in a field, or after a count that the bytes left can no longer hold.
        const bool said =
            error.rfind("truncated: it ends in ", 0) == 0 || error.find("more than the") != std::string::npos;
        ASSERT_TRUE(said) << size << ": " << error;
    }
}

// The site placed in a newer build from the whole older build's index and from a record of the site.
struct Placements {
    SitePlacement whole;
    SitePlacement fromRecord;
};

Placements placedBoth(const Build &older, const SiteRecord &record, const std::vector<Function> &updated,
                      uint32_t oldRva) {
    const Build newer(updated, newData, true);
    const BuildIndex olderIndex = indexOf(older);
    const BuildIndex newerIndex = indexOf(newer);
    return {placeSite(olderIndex, newerIndex, matchFunctions(olderIndex, newerIndex), oldRva),
            placeSite(record.index, newerIndex, matchFunctions(record.index, record.part, newerIndex), oldRva)};
}

TEST(SiteRecord, PlacesTheSiteWhereTheWholeBuildDoesOrDeclines) {
    struct UpdateCase {
        const char *what;
        void (*update)(std::vector<Function> &functions);
        // Whether the record must find it too (where its function is found by its code).
        bool placed;
    };
    const std::vector<UpdateCase> cases = {
        {"all code moved: a function inserted at the start",
         [](std::vector<Function> &f) {
             for (Function &function : f) {
                 for (Instruction &instruction : function) {
                     instruction.callee += instruction.callee >= 0 ? 1 : 0;
                 }
             }
             f.insert(f.begin(), functionOfSeed(7, 0));
         },
         true},
        {"the prologue grew by a push", [](std::vector<Function> &f) { f[30].insert(f[30].begin(), pushRbp); }, false},
        {"an instruction inserted before the site",
         [](std::vector<Function> &f) {
             f[30].insert(f[30].begin() + 2, {{0x33, 0xC0}});
         },
         false},
        {"recompiled with other registers and stack slots", [](std::vector<Function> &f) { f[30] = recompiled(f[30]); },
         true},
        {"the site's function moved to the end, another rewritten in its place",
         [](std::vector<Function> &f) {
             f.push_back(f[30]);
             redirectCalls(f, 30, 1, functionCount);
             f[30] = functionOfSeed(99, 30);
         },
         true},
        {"the neighbours of the site's function rewritten, one more put after it",
         [](std::vector<Function> &f) { rewriteAroundWithOneMore(f); }, false},
        {"the site's function removed", [](std::vector<Function> &f) { f.erase(f.begin() + 30); }, false},
    };
    const std::vector<Function> functions = programCallingTheSite();
    const Build older(functions, oldData, true);
    const uint32_t site = older.instructionRva(30, 3);
    const SiteRecord record = readBack(writeRecord(recordOf(older, indexOf(older), site)));
    for (const UpdateCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Function> updated = functions;
        c.update(updated);
        const Placements placements = placedBoth(older, record, updated, site);
        if (placements.fromRecord.placed) {
            ASSERT_TRUE(placements.whole.placed) << placements.whole.how;
            EXPECT_EQ(placements.fromRecord.newRva, placements.whole.newRva);
        }
        if (c.placed) {
            EXPECT_TRUE(placements.fromRecord.placed) << placements.fromRecord.how;
        }
    }
}

TEST(SiteRecord, TakesNoKeyAsUniqueThatFunctionsLeftOutOfTheRecordShare) {
    // The site's function, calling none and called by none, has more copies far from it than a record
    // keeps; after the update one copy is left, and the site's function is rewritten. Which copy the
    // one left is, nothing tells: the whole build declines, and so must the record, though within it
    // the code is unique.
    std::vector<Function> functions = randomProgram(1, functionCount);
    redirectCalls(functions, 30, 1, 29);
    // Nor does it call any: its copies are no neighbours of what the record holds.
    Function &alone = functions[30];
    alone.erase(std::remove_if(alone.begin(), alone.end(), [](const Instruction &i) { return i.callee >= 0; }),
                alone.end());
    for (size_t copy = 0; copy <= maxKeyHolders + 4; ++copy) {
        functions.push_back(functions[30]);
    }
    const Build older(functions, oldData, true);
    const uint32_t site = older.instructionRva(30, 3);
    SiteRecord record = recordOf(older, indexOf(older), site);
    std::vector<Function> updated(functions.begin(), functions.begin() + functionCount + 1);
    updated[30] = functionOfSeed(99, 30);

    const Placements placements = placedBoth(older, record, updated, site);
    EXPECT_FALSE(placements.whole.placed) << "at RVA " << placements.whole.newRva;
    EXPECT_FALSE(placements.fromRecord.placed) << "at RVA " << placements.fromRecord.newRva;
    // A record that took its keys for unique would have placed it in the copy.
    for (PartFunction &function : record.part.functions) {
        function.code = function.shapes = PartFunction::Key::unique;
    }
    const SitePlacement naive = placedBoth(older, record, updated, site).fromRecord;
    EXPECT_TRUE(naive.placed) << naive.how;
}

} // namespace
