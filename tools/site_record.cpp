#include "site_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>

#include "signature_text.h"

namespace {

std::string hex16(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
    return text;
}

// The keys the matcher compares functions by, as it keys them: 0 for none.
uint64_t codeKeyOf(const IndexedFunction &f) { return f.instructionCount == 0 || f.isFragment ? 0 : f.codeHash; }
uint64_t shapeKeyOf(const IndexedFunction &f) { return f.instructionCount == 0 || f.isFragment ? 0 : f.shapeHash; }
uint64_t textKeyOf(const IndexedFunction &f) { return f.isFragment ? 0 : f.textHash; }

// The functions of the build that have each key, as many as a record keeps of them and one more.
struct KeyHolders {
    std::unordered_map<uint64_t, std::vector<size_t>> code, shapes, texts;

    explicit KeyHolders(const BuildIndex &index) {
        for (size_t f = 0; f < index.functions.size(); ++f) {
            add(code, codeKeyOf(index.functions[f]), f);
            add(shapes, shapeKeyOf(index.functions[f]), f);
            add(texts, textKeyOf(index.functions[f]), f);
        }
    }
    static void add(std::unordered_map<uint64_t, std::vector<size_t>> &holders, uint64_t key, size_t f) {
        if (key != 0) {
            std::vector<size_t> &of = holders[key];
            if (of.size() <= maxKeyHolders) {
                of.push_back(f);
            }
        }
    }
    // The holders of the key when a record keeps them all; empty otherwise.
    static std::vector<size_t> kept(const std::unordered_map<uint64_t, std::vector<size_t>> &holders, uint64_t key) {
        const auto found = holders.find(key);
        return key == 0 || found == holders.end() || found->second.size() > maxKeyHolders ? std::vector<size_t>{}
                                                                                          : found->second;
    }
    // How the record holds the key of a function it holds.
    static PartFunction::Key state(const std::unordered_map<uint64_t, std::vector<size_t>> &holders, uint64_t key,
                                   const std::set<size_t> &chosen) {
        const auto found = holders.find(key);
        if (key == 0 || found == holders.end()) {
            return PartFunction::Key::none;
        }
        if (found->second.size() == 1) {
            return PartFunction::Key::unique;
        }
        const bool allHere =
            found->second.size() <= maxKeyHolders &&
            std::all_of(found->second.begin(), found->second.end(), [&](size_t f) { return chosen.count(f) != 0; });
        return allHere ? PartFunction::Key::sharedAllHere : PartFunction::Key::sharedSomeElsewhere;
    }
};

// Every function that the function calls, refers to or is called by.
std::vector<size_t> callNeighbours(const BuildIndex &index, size_t function) {
    const IndexedFunction &f = index.functions[function];
    std::vector<size_t> neighbours(index.callees.begin() + f.firstCallee,
                                   index.callees.begin() + f.firstCallee + f.calleeCount);
    neighbours.insert(neighbours.end(), index.callers.begin() + f.firstCaller,
                      index.callers.begin() + f.firstCaller + f.callerCount);
    for (uint32_t i = 0; i < f.instructionCount; ++i) {
        const uint32_t callee = index.instructions[f.firstInstruction + i].callee;
        if (callee != noCallee) {
            neighbours.push_back(callee);
        }
    }
    std::sort(neighbours.begin(), neighbours.end());
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
    return neighbours;
}

// An instruction's callee as the record keeps it: none, one the record leaves out, or a recorded
// function (by its place in the record).
constexpr uint64_t calleeNone = 0;
constexpr uint64_t calleeLeftOut = 1;
constexpr uint64_t calleeFirstRecorded = 2;

// What a recorded instruction whose callee the record leaves out is compared by: a shape that no
// instruction of the other build has, so that it agrees with none (the whole build would agree or
// not by what the callee was matched to, which the record can't tell).
uint32_t shapeWithCalleeLeftOut(uint32_t shape) {
    return static_cast<uint32_t>(mixedWord(mixedWord(hashStart, 0x4C6566744F7574ull), shape));
}

// A recorded function's instruction as the record keeps it, before it is made an index again.
struct RecordedInstruction {
    uint32_t rva;
    uint32_t shape;
    uint64_t callee;
};

// The record's functions as read or made: the index's fields, the matcher's part, the instructions
// with their callees as kept.
struct RecordedFunctions {
    std::vector<IndexedFunction> functions;
    std::vector<PartFunction> part;
    std::vector<std::vector<uint32_t>> callees;
    std::vector<std::vector<RecordedInstruction>> instructions;
    // Per function: for one kept by its keys alone, how many instructions stand for its own.
    std::vector<uint32_t> keysOnlyInstructions;
};

// Makes the partial index from the recorded functions: callers from the callees, and instructions
// whose callee the record leaves out made to agree with none.
void assemble(const RecordedFunctions &recorded, SiteRecord &record) {
    BuildIndex &index = record.index;
    const size_t count = recorded.functions.size();
    std::vector<std::vector<uint32_t>> callersOf(count);
    for (size_t f = 0; f < count; ++f) {
        for (uint32_t callee : recorded.callees[f]) {
            callersOf[callee].push_back(static_cast<uint32_t>(f));
        }
    }
    index.functions = recorded.functions;
    for (size_t f = 0; f < count; ++f) {
        IndexedFunction &function = index.functions[f];
        function.firstInstruction = static_cast<uint32_t>(index.instructions.size());
        function.instructionCount = static_cast<uint32_t>(recorded.instructions[f].size());
        if (recorded.part[f].keysOnly) {
            // Instructions that agree with none stand for its own, as many as the matcher would
            // compare: its keys are matched as they are, its likeness is never weighed.
            function.instructionCount = recorded.keysOnlyInstructions[f];
            for (uint32_t i = 0; i < function.instructionCount; ++i) {
                record.calleeLeftOut.push_back(false);
                record.ownShapes.push_back(0);
                index.instructions.push_back({function.start + i, shapeWithCalleeLeftOut(i), noCallee});
            }
        }
        for (const RecordedInstruction &instruction : recorded.instructions[f]) {
            const bool leftOut = instruction.callee == calleeLeftOut;
            record.calleeLeftOut.push_back(leftOut);
            record.ownShapes.push_back(instruction.shape);
            index.instructions.push_back(
                {instruction.rva, leftOut ? shapeWithCalleeLeftOut(instruction.shape) : instruction.shape,
                 instruction.callee >= calleeFirstRecorded ? static_cast<uint32_t>(instruction.callee - 2) : noCallee});
        }
        function.firstCallee = static_cast<uint32_t>(index.callees.size());
        function.calleeCount = static_cast<uint32_t>(recorded.callees[f].size());
        index.callees.insert(index.callees.end(), recorded.callees[f].begin(), recorded.callees[f].end());
        std::vector<uint32_t> &callers = callersOf[f];
        std::sort(callers.begin(), callers.end());
        callers.erase(std::unique(callers.begin(), callers.end()), callers.end());
        function.firstCaller = static_cast<uint32_t>(index.callers.size());
        function.callerCount = static_cast<uint32_t>(callers.size());
        index.callers.insert(index.callers.end(), callers.begin(), callers.end());
    }
    record.part.functions = recorded.part;
}

void putVarint(std::vector<uint8_t> &out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

void putFixed(std::vector<uint8_t> &out, uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) {
        out.push_back(static_cast<uint8_t>(value >> (8 * k)));
    }
}

void putText(std::vector<uint8_t> &out, const std::string &text) {
    putVarint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

uint64_t zigzag(int64_t value) { return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63); }
int64_t unzigzag(uint64_t value) { return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1); }

// The fewest bytes a function, an instruction and a site take in a record: counts beyond what the
// bytes left could hold are refused before anything is allocated for them.
constexpr size_t leastFunctionBytes = 4 + 24 + 3 + 2;
constexpr size_t leastInstructionBytes = 1 + 4 + 1;
constexpr size_t leastSiteBytes = 10;
// The longest name and signature a record holds.
constexpr size_t longestName = 4096;
constexpr size_t longestSignature = 4096;

// Reads a record's fields in order; the first that doesn't fit stops it with `error` set.
class RecordReader {
public:
    RecordReader(const uint8_t *bytes, size_t size, std::string &error)
        : at_(bytes), end_(bytes + size), error_(error) {}

    size_t left() const { return static_cast<size_t>(end_ - at_); }
    bool failed() const { return !error_.empty(); }

    // Fails with "<what> ...", keeping the first failure.
    bool fail(const std::string &what) {
        if (error_.empty()) {
            error_ = what;
        }
        return false;
    }

    bool varint(uint64_t &value, const std::string &what, uint64_t most = UINT64_MAX) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ == end_) {
                return fail("truncated: it ends in " + what);
            }
            const uint8_t byte = *at_++;
            if (shift == 63 && byte > 1) {
                return fail(what + " is too large a number");
            }
            value |= uint64_t{byte & 0x7Fu} << shift;
            if ((byte & 0x80) == 0) {
                return value <= most ? true
                                     : fail(what + " is " + std::to_string(value) + ", more than " +
                                            std::to_string(most) + " fits");
            }
        }
        return fail(what + " is too large a number");
    }

    bool fixed(uint64_t &value, int bytes, const std::string &what) {
        if (left() < static_cast<size_t>(bytes)) {
            return fail("truncated: it ends in " + what);
        }
        value = 0;
        for (int k = 0; k < bytes; ++k) {
            value |= uint64_t{*at_++} << (8 * k);
        }
        return true;
    }

    bool bytes(std::vector<uint8_t> &out, size_t count, const std::string &what) {
        if (left() < count) {
            return fail("truncated: it ends in " + what);
        }
        out.assign(at_, at_ + count);
        at_ += count;
        return true;
    }

    bool text(std::string &out, size_t longest, const std::string &what) {
        uint64_t length = 0;
        if (!varint(length, what + "'s length", longest)) {
            return false;
        }
        std::vector<uint8_t> raw;
        if (!bytes(raw, static_cast<size_t>(length), what)) {
            return false;
        }
        out.assign(raw.begin(), raw.end());
        return true;
    }

    // A count of items of at least `least` bytes each, refused when the bytes left can't hold them.
    bool count(uint64_t &value, size_t least, const std::string &what) {
        if (!varint(value, what)) {
            return false;
        }
        if (value > left() / least) {
            return fail(what + " is " + std::to_string(value) + ", more than the " + std::to_string(left()) +
                        " bytes left can hold");
        }
        return true;
    }

private:
    const uint8_t *at_;
    const uint8_t *end_;
    std::string &error_;
};

bool readFunction(RecordReader &reader, const SiteRecord &record, size_t f, size_t functionCount,
                  RecordedFunctions &recorded, uint32_t &previousEnd) {
    const std::string what = "function " + std::to_string(f) + " of " + std::to_string(functionCount);
    uint64_t ordinalStep = 0, startGap = 0, length = 0, flags = 0;
    if (!reader.varint(ordinalStep, what + "'s place in the build", UINT32_MAX) ||
        !reader.varint(startGap, what + "'s start", UINT32_MAX) ||
        !reader.varint(length, what + "'s length", UINT32_MAX) || !reader.fixed(flags, 1, what + "'s flags")) {
        return false;
    }
    const uint64_t ordinal = f == 0 ? ordinalStep : uint64_t{recorded.part.back().ordinal} + ordinalStep;
    if (f > 0 && ordinalStep == 0) {
        return reader.fail(what + " has the place in the build of the function before it");
    }
    if (ordinal >= record.part.functionCount) {
        return reader.fail(what + " is at place " + std::to_string(ordinal) + " of a build of " +
                           std::to_string(record.part.functionCount) + " functions");
    }
    const uint64_t start = (f == 0 ? 0 : uint64_t{previousEnd}) + startGap;
    if (length == 0 || start + length > record.imageSize) {
        return reader.fail(what + " (RVA " + std::to_string(start) + ", " + std::to_string(length) +
                           " bytes) does not fit in the image of " + std::to_string(record.imageSize) + " bytes");
    }
    if ((flags & ~uint64_t{15}) != 0) {
        return reader.fail(what + " has unknown flags " + std::to_string(flags));
    }
    IndexedFunction function{};
    function.start = static_cast<uint32_t>(start);
    function.end = static_cast<uint32_t>(start + length);
    function.fromUnwindTable = (flags & 1) != 0;
    function.isFragment = (flags & 2) != 0;
    PartFunction part;
    part.ordinal = static_cast<uint32_t>(ordinal);
    part.callsComplete = (flags & 4) != 0;
    part.keysOnly = (flags & 8) != 0;
    uint64_t same[3] = {};
    if (!reader.fixed(function.codeHash, 8, what + "'s code hash") ||
        !reader.fixed(function.shapeHash, 8, what + "'s shape hash") ||
        !reader.fixed(function.textHash, 8, what + "'s text hash") || !reader.fixed(same[0], 1, what + "'s code key") ||
        !reader.fixed(same[1], 1, what + "'s shape key") || !reader.fixed(same[2], 1, what + "'s text key")) {
        return false;
    }
    constexpr uint64_t lastKeyState = static_cast<uint64_t>(PartFunction::Key::sharedSomeElsewhere);
    if (same[0] > lastKeyState || same[1] > lastKeyState || same[2] > lastKeyState) {
        return reader.fail(what + " holds a key in an unknown way");
    }
    part.code = static_cast<PartFunction::Key>(same[0]);
    part.shapes = static_cast<PartFunction::Key>(same[1]);
    part.texts = static_cast<PartFunction::Key>(same[2]);
    uint64_t calleeCount = 0;
    if (!reader.count(calleeCount, 1, what + "'s count of calls")) {
        return false;
    }
    std::vector<uint32_t> callees(static_cast<size_t>(calleeCount));
    for (uint32_t &callee : callees) {
        uint64_t value = 0;
        if (!reader.varint(value, what + "'s calls")) {
            return false;
        }
        if (value >= functionCount) {
            return reader.fail(what + " calls function " + std::to_string(value) + ", beyond the record's " +
                               std::to_string(functionCount));
        }
        callee = static_cast<uint32_t>(value);
    }
    uint64_t instructionCount = 0;
    if (part.keysOnly) {
        // Only how many instructions stand for its own, as many as its bytes could hold.
        if (!reader.varint(instructionCount, what + "'s count of instructions", likenessCap)) {
            return false;
        }
        if (instructionCount > length) {
            return reader.fail(what + " has more instructions than bytes");
        }
    } else if (!reader.count(instructionCount, leastInstructionBytes, what + "'s count of instructions")) {
        return false;
    }
    recorded.keysOnlyInstructions.push_back(part.keysOnly ? static_cast<uint32_t>(instructionCount) : 0);
    std::vector<RecordedInstruction> instructions(part.keysOnly ? 0 : static_cast<size_t>(instructionCount));
    for (size_t i = 0; i < instructions.size(); ++i) {
        const std::string each = what + "'s instruction " + std::to_string(i);
        uint64_t step = 0, shape = 0, callee = 0;
        if (!reader.varint(step, each, UINT32_MAX) || !reader.fixed(shape, 4, each + "'s shape") ||
            !reader.varint(callee, each + "'s callee")) {
            return false;
        }
        const uint64_t rva = (i == 0 ? start : uint64_t{instructions[i - 1].rva}) + step;
        if ((i > 0 && step == 0) || rva >= function.end) {
            return reader.fail(each + " is not within the function after the one before it");
        }
        if (callee >= calleeFirstRecorded && callee - calleeFirstRecorded >= functionCount) {
            return reader.fail(each + " calls function " + std::to_string(callee - calleeFirstRecorded) +
                               ", beyond the record's " + std::to_string(functionCount));
        }
        instructions[i] = {static_cast<uint32_t>(rva), static_cast<uint32_t>(shape), callee};
    }
    recorded.functions.push_back(function);
    recorded.part.push_back(part);
    recorded.callees.push_back(std::move(callees));
    recorded.instructions.push_back(std::move(instructions));
    previousEnd = function.end;
    return true;
}

bool readSite(RecordReader &reader, const SiteRecord &record, size_t s, size_t siteCount, RecordedSite &site) {
    const std::string what = "site " + std::to_string(s) + " of " + std::to_string(siteCount);
    uint64_t rva = 0, targetKind = 0, target = 0, codeSize = 0;
    std::vector<uint8_t> pattern;
    if (!reader.text(site.name, longestName, what + "'s name") ||
        !reader.text(site.mask, longestSignature, what + "'s mask") ||
        !reader.bytes(pattern, site.mask.size(), what + "'s pattern") ||
        !reader.varint(rva, what + "'s RVA", UINT32_MAX) || !reader.varint(targetKind, what + "'s target") ||
        (targetKind == 1 && !reader.varint(target, what + "'s target RVA")) ||
        (targetKind == 0 && !reader.text(site.withoutTarget, longestName, what + "'s lack of a target")) ||
        !reader.varint(codeSize, what + "'s count of code bytes", recordedSiteBytes) ||
        !reader.bytes(site.code, static_cast<size_t>(codeSize), what + "'s code")) {
        return false;
    }
    if (site.mask.empty() || site.mask.find_first_not_of("x?") != std::string::npos ||
        site.mask.find('x') == std::string::npos) {
        return reader.fail(what + "'s mask is not one of x and ? with at least one x");
    }
    if (targetKind > 1) {
        return reader.fail(what + "'s target is of unknown kind " + std::to_string(targetKind));
    }
    if (rva >= record.imageSize || codeSize > record.imageSize - rva) {
        return reader.fail(what + " (RVA " + std::to_string(rva) + ") does not fit in the image of " +
                           std::to_string(record.imageSize) + " bytes");
    }
    std::vector<uint8_t> bits;
    uint64_t lookAlikeLength = 0, lookAlikeCount = 0;
    if (!reader.bytes(bits, (site.code.size() + 7) / 8, what + "'s moving bytes") ||
        !reader.varint(lookAlikeLength, what + "'s length of look-alikes", site.code.size()) ||
        !reader.varint(lookAlikeCount, what + "'s count of look-alikes", maxLookAlikes)) {
        return false;
    }
    site.moving.assign(site.code.size(), 'x');
    for (size_t k = 0; k < site.code.size(); ++k) {
        site.moving[k] = (bits[k / 8] >> (k % 8)) & 1 ? '?' : 'x';
    }
    site.lookAlikeLength = static_cast<size_t>(lookAlikeLength);
    for (uint64_t l = 0; l < lookAlikeCount; ++l) {
        const std::string each = what + "'s look-alike " + std::to_string(l);
        uint64_t at = 0, size = 0;
        std::vector<uint8_t> code;
        if (!reader.varint(at, each + "'s RVA", UINT32_MAX) ||
            !reader.varint(size, each + "'s count of code bytes", recordedSiteBytes) ||
            !reader.bytes(code, static_cast<size_t>(size), each + "'s code")) {
            return false;
        }
        if (at >= record.imageSize || size > record.imageSize - at) {
            return reader.fail(each + " (RVA " + std::to_string(at) + ") does not fit in the image of " +
                               std::to_string(record.imageSize) + " bytes");
        }
        site.lookAlikes.push_back({static_cast<uint32_t>(at), std::move(code)});
    }
    site.pattern = pattern;
    site.rva = static_cast<uint32_t>(rva);
    site.hasTarget = targetKind == 1;
    site.targetRva = unzigzag(target);
    return true;
}

// About how many bytes the record of a function takes: its fields, its calls, its instructions (a
// function a repair looks for whole, the others as far as the matcher compares them).
size_t recordedBytesOf(const BuildIndex &index, size_t function, bool whole) {
    const IndexedFunction &f = index.functions[function];
    const size_t instructions = f.isFragment ? 0
                                : whole      ? f.instructionCount
                                             : std::min<size_t>(f.instructionCount, likenessCap);
    return leastFunctionBytes + 6 + 2 * f.calleeCount + (leastInstructionBytes + 1) * instructions;
}

// About what a function kept by its keys alone takes of a record.
constexpr size_t keysOnlyBytes = leastFunctionBytes + 6;

// A function with at most this many call neighbours has them recorded whole where it is one of a
// site's function's.
constexpr size_t maxFewCalls = 16;

} // namespace

SiteRecord recordSites(const BuildIndex &index, bool hasUnwindTable, uint32_t imageSize,
                       const std::vector<RecordedSite> &sites) {
    SiteRecord record;
    record.imageSize = imageSize;
    record.hasUnwindTable = hasUnwindTable;
    record.part.functionCount = static_cast<uint32_t>(index.functions.size());
    // The functions a repair looks for (each site's and its target's), whole; those around them.
    std::set<size_t> focus;
    for (const RecordedSite &site : sites) {
        focus.insert(functionAt(index, site.rva));
        if (site.hasTarget && site.targetRva >= 0 && site.targetRva < imageSize) {
            focus.insert(functionAt(index, static_cast<uint32_t>(site.targetRva)));
        }
    }
    focus.erase(noFunction);
    // Each site's function with all it calls, refers to and is called by; then the functions around
    // each, nearest first, each side growing without a gap until the record's share of bytes is spent.
    std::set<size_t> chosen;
    // Of those, the ones kept by their keys alone (see below).
    std::set<size_t> keysOnly;
    size_t bytes = 0;
    const auto choose = [&](size_t f) {
        if (keysOnly.erase(f) != 0) {
            bytes += recordedBytesOf(index, f, focus.count(f) != 0) - keysOnlyBytes;
        } else if (chosen.insert(f).second) {
            bytes += recordedBytesOf(index, f, focus.count(f) != 0);
        }
    };
    // And every function that shares a key with one of them, where few do: the matcher can then
    // tell whether its key is unique among any functions of the build.
    const KeyHolders holders(index);
    // A function called from everywhere would fill the record with its callers: each site's call
    // neighbours (with theirs) take at most half its share, and each key's holders a quarter, else
    // they are left out (and the record says that its calls, or the key's holders, are not all there).
    const size_t share = recordedBytesPerSite / 2;
    const auto costOf = [&](const std::vector<size_t> &functions) {
        size_t cost = 0;
        for (size_t g : functions) {
            cost += chosen.count(g) != 0 ? 0 : recordedBytesOf(index, g, focus.count(g) != 0);
        }
        return cost;
    };
    for (size_t f : focus) {
        choose(f);
    }
    for (size_t f : focus) {
        size_t spent = 0;
        const std::vector<size_t> neighbours = callNeighbours(index, f);
        for (size_t g : neighbours) {
            const size_t cost = costOf({g});
            if (spent + cost <= share) {
                choose(g);
                spent += cost;
            }
        }
        // Then, of each neighbour that calls or is called by few, all those: the site's function is
        // often found among the few calls of a matched neighbour, which must then be whole.
        for (size_t g : neighbours) {
            const std::vector<size_t> around = callNeighbours(index, g);
            const size_t cost = costOf(around);
            if (chosen.count(g) != 0 && around.size() <= maxFewCalls && spent + cost <= share) {
                for (size_t h : around) {
                    choose(h);
                }
                spent += cost;
            }
        }
        // Of the other neighbours, the rest of their calls by their keys alone: once those are
        // matched by their keys, what is left of the calls is known whole, as in the whole build.
        for (size_t g : neighbours) {
            std::vector<size_t> missing;
            for (size_t h : callNeighbours(index, g)) {
                if (chosen.count(h) == 0) {
                    missing.push_back(h);
                }
            }
            const size_t cost = missing.size() * keysOnlyBytes;
            if (chosen.count(g) != 0 && keysOnly.count(g) == 0 && !missing.empty() && spent + cost <= share) {
                for (size_t h : missing) {
                    chosen.insert(h);
                    keysOnly.insert(h);
                }
                bytes += cost;
                spent += cost;
            }
        }
    }
    for (size_t f : focus) {
        const IndexedFunction &function = index.functions[f];
        for (const std::vector<size_t> &each : {KeyHolders::kept(holders.code, codeKeyOf(function)),
                                                KeyHolders::kept(holders.shapes, shapeKeyOf(function)),
                                                KeyHolders::kept(holders.texts, textKeyOf(function))}) {
            if (costOf(each) <= share / 2) {
                for (size_t g : each) {
                    choose(g);
                }
            }
        }
    }
    size_t siteBytes = 0;
    for (const RecordedSite &site : sites) {
        siteBytes += site.name.size() + 2 * site.mask.size() + site.code.size() * 9 / 8 + 16;
        for (const auto &lookAlike : site.lookAlikes) {
            siteBytes += lookAlike.second.size() + 6;
        }
    }
    const size_t budget = recordedBytesPerSite * std::max<size_t>(sites.size(), 1);
    bytes += siteBytes;
    struct Side {
        size_t next;
        bool down;
        bool done;
    };
    std::vector<Side> sides;
    for (size_t f : focus) {
        sides.push_back({f, true, f == 0});
        sides.push_back({f, false, f + 1 >= index.functions.size()});
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (Side &side : sides) {
            if (side.done) {
                continue;
            }
            const size_t g = side.down ? side.next - 1 : side.next + 1;
            const size_t cost = chosen.count(g) == 0     ? recordedBytesOf(index, g, false)
                                : keysOnly.count(g) != 0 ? recordedBytesOf(index, g, false) - keysOnlyBytes
                                                         : 0;
            if (bytes + cost > budget) {
                side.done = true;
                continue;
            }
            choose(g);
            side.next = g;
            side.done = side.down ? g == 0 : g + 1 >= index.functions.size();
            grew = true;
        }
    }
    const std::vector<size_t> order(chosen.begin(), chosen.end());
    std::unordered_map<size_t, uint32_t> placeOf;
    for (size_t k = 0; k < order.size(); ++k) {
        placeOf[order[k]] = static_cast<uint32_t>(k);
    }
    RecordedFunctions recorded;
    for (size_t f : order) {
        const IndexedFunction &source = index.functions[f];
        recorded.functions.push_back(source);
        PartFunction part;
        part.ordinal = static_cast<uint32_t>(f);
        part.keysOnly = keysOnly.count(f) != 0;
        const std::vector<size_t> neighbours = callNeighbours(index, f);
        part.callsComplete =
            !source.isFragment && !part.keysOnly &&
            std::all_of(neighbours.begin(), neighbours.end(), [&](size_t g) { return chosen.count(g) != 0; });
        part.code = KeyHolders::state(holders.code, codeKeyOf(source), chosen);
        part.shapes = KeyHolders::state(holders.shapes, shapeKeyOf(source), chosen);
        part.texts = KeyHolders::state(holders.texts, textKeyOf(source), chosen);
        recorded.part.push_back(part);
        std::vector<uint32_t> callees;
        for (uint32_t c = 0; c < source.calleeCount; ++c) {
            const auto found = placeOf.find(index.callees[source.firstCallee + c]);
            if (found != placeOf.end()) {
                callees.push_back(found->second);
            }
        }
        recorded.callees.push_back(std::move(callees));
        // A part of a function is never matched, nor compared: its instructions are left out. Of the
        // others, as many as the matcher compares for likeness, and all of those a repair looks for.
        const uint32_t compared = std::min<uint32_t>(source.instructionCount, static_cast<uint32_t>(likenessCap));
        recorded.keysOnlyInstructions.push_back(part.keysOnly ? compared : 0);
        const uint32_t kept = source.isFragment || part.keysOnly ? 0
                              : focus.count(f) != 0              ? source.instructionCount
                                                                 : compared;
        std::vector<RecordedInstruction> instructions;
        for (uint32_t i = 0; i < kept; ++i) {
            const IndexedInstruction &instruction = index.instructions[source.firstInstruction + i];
            uint64_t callee = calleeNone;
            if (instruction.callee != noCallee) {
                const auto found = placeOf.find(instruction.callee);
                callee = found == placeOf.end() ? calleeLeftOut : calleeFirstRecorded + found->second;
            }
            instructions.push_back({instruction.rva, instruction.shape, callee});
        }
        recorded.instructions.push_back(std::move(instructions));
    }
    assemble(recorded, record);
    record.sites = sites;
    return record;
}

std::vector<uint8_t> writeRecord(const SiteRecord &record) {
    std::vector<uint8_t> out(recordMagic, recordMagic + sizeof recordMagic);
    putVarint(out, recordVersion);
    putVarint(out, record.imageSize);
    putVarint(out, record.hasUnwindTable ? 1 : 0);
    putVarint(out, record.part.functionCount);
    const BuildIndex &index = record.index;
    putVarint(out, index.functions.size());
    for (size_t f = 0; f < index.functions.size(); ++f) {
        const IndexedFunction &function = index.functions[f];
        const PartFunction &part = record.part.functions[f];
        putVarint(out, f == 0 ? part.ordinal : part.ordinal - record.part.functions[f - 1].ordinal);
        putVarint(out, f == 0 ? function.start : function.start - index.functions[f - 1].end);
        putVarint(out, function.end - function.start);
        out.push_back(static_cast<uint8_t>((function.fromUnwindTable ? 1 : 0) | (function.isFragment ? 2 : 0) |
                                           (part.callsComplete ? 4 : 0) | (part.keysOnly ? 8 : 0)));
        putFixed(out, function.codeHash, 8);
        putFixed(out, function.shapeHash, 8);
        putFixed(out, function.textHash, 8);
        out.push_back(static_cast<uint8_t>(part.code));
        out.push_back(static_cast<uint8_t>(part.shapes));
        out.push_back(static_cast<uint8_t>(part.texts));
        putVarint(out, function.calleeCount);
        for (uint32_t c = 0; c < function.calleeCount; ++c) {
            putVarint(out, index.callees[function.firstCallee + c]);
        }
        putVarint(out, function.instructionCount);
        for (uint32_t i = 0; i < function.instructionCount && !part.keysOnly; ++i) {
            const IndexedInstruction &instruction = index.instructions[function.firstInstruction + i];
            putVarint(out, instruction.rva -
                               (i == 0 ? function.start : index.instructions[function.firstInstruction + i - 1].rva));
            const size_t at = function.firstInstruction + i;
            putFixed(out, record.ownShapes[at], 4);
            putVarint(out, record.calleeLeftOut[at]         ? calleeLeftOut
                           : instruction.callee == noCallee ? calleeNone
                                                            : calleeFirstRecorded + instruction.callee);
        }
    }
    putVarint(out, record.sites.size());
    for (const RecordedSite &site : record.sites) {
        putText(out, site.name);
        putText(out, site.mask);
        for (size_t k = 0; k < site.mask.size(); ++k) {
            out.push_back(site.mask[k] == 'x' ? site.pattern[k] : 0);
        }
        putVarint(out, site.rva);
        putVarint(out, site.hasTarget ? 1 : 0);
        if (site.hasTarget) {
            putVarint(out, zigzag(site.targetRva));
        } else {
            putText(out, site.withoutTarget);
        }
        putVarint(out, site.code.size());
        out.insert(out.end(), site.code.begin(), site.code.end());
        // Which bytes move, a bit per byte of code, lowest first.
        for (size_t k = 0; k < site.code.size(); k += 8) {
            uint8_t bits = 0;
            for (size_t b = 0; b < 8 && k + b < site.code.size(); ++b) {
                bits |= site.moving[k + b] == '?' ? uint8_t(1u << b) : 0;
            }
            out.push_back(bits);
        }
        putVarint(out, site.lookAlikeLength);
        putVarint(out, site.lookAlikes.size());
        for (const auto &[rva, code] : site.lookAlikes) {
            putVarint(out, rva);
            putVarint(out, code.size());
            out.insert(out.end(), code.begin(), code.end());
        }
    }
    return out;
}

bool looksLikeRecord(const uint8_t *bytes, size_t size) {
    return size >= sizeof recordMagic && std::memcmp(bytes, recordMagic, sizeof recordMagic) == 0;
}

std::optional<SiteRecord> readRecord(const uint8_t *bytes, size_t size, std::string &error) {
    error.clear();
    if (!looksLikeRecord(bytes, size)) {
        error = "not a record (it does not start with \"OHRECORD\")";
        return std::nullopt;
    }
    RecordReader reader(bytes + sizeof recordMagic, size - sizeof recordMagic, error);
    SiteRecord record;
    uint64_t version = 0, imageSize = 0, flags = 0, buildFunctions = 0, functionCount = 0, siteCount = 0;
    if (!reader.varint(version, "the version")) {
        return std::nullopt;
    }
    if (version != recordVersion) {
        error = "a record of version " + std::to_string(version) + ", and this tool reads version " +
                std::to_string(recordVersion);
        return std::nullopt;
    }
    if (!reader.varint(imageSize, "the image size", UINT32_MAX) || !reader.varint(flags, "the flags", 1) ||
        !reader.varint(buildFunctions, "the build's count of functions", UINT32_MAX) ||
        !reader.count(functionCount, leastFunctionBytes, "the count of functions")) {
        return std::nullopt;
    }
    if (functionCount > buildFunctions) {
        error =
            "it holds " + std::to_string(functionCount) + " functions of a build of " + std::to_string(buildFunctions);
        return std::nullopt;
    }
    record.imageSize = static_cast<uint32_t>(imageSize);
    record.hasUnwindTable = flags == 1;
    record.part.functionCount = static_cast<uint32_t>(buildFunctions);
    RecordedFunctions recorded;
    uint32_t previousEnd = 0;
    for (size_t f = 0; f < functionCount; ++f) {
        if (!readFunction(reader, record, f, static_cast<size_t>(functionCount), recorded, previousEnd)) {
            return std::nullopt;
        }
    }
    if (!reader.count(siteCount, leastSiteBytes, "the count of sites")) {
        return std::nullopt;
    }
    record.sites.resize(static_cast<size_t>(siteCount));
    for (size_t s = 0; s < record.sites.size(); ++s) {
        if (!readSite(reader, record, s, record.sites.size(), record.sites[s])) {
            return std::nullopt;
        }
    }
    if (reader.left() > 0) {
        error = std::to_string(reader.left()) + " bytes follow the record's end";
        return std::nullopt;
    }
    assemble(recorded, record);
    return record;
}

std::string dumpRecord(const SiteRecord &record) {
    const BuildIndex &index = record.index;
    std::string text = "record version " + std::to_string(recordVersion) + ": image size " + rvaText(record.imageSize) +
                       ", " + (record.hasUnwindTable ? "an" : "no") + " unwind table, " +
                       std::to_string(record.part.functionCount) + " functions in the build, " +
                       std::to_string(index.functions.size()) + " recorded, " + std::to_string(record.sites.size()) +
                       (record.sites.size() == 1 ? " site\n" : " sites\n");
    for (const RecordedSite &site : record.sites) {
        text += "site " + site.name + ": \"" + signatureText(site.pattern.data(), site.mask.c_str()) + "\" at RVA " +
                rvaText(site.rva);
        if (site.hasTarget) {
            text += ", target RVA " + (site.targetRva < 0 ? "-" + rvaText(static_cast<uint32_t>(-site.targetRva))
                                                          : rvaText(static_cast<uint32_t>(site.targetRva)));
        }
        text += ", code";
        for (size_t k = 0; k < site.code.size(); ++k) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", site.code[k]);
            text += site.moving[k] == '?' ? " (" + std::string(hex + 1) + ")" : std::string(hex);
        }
        text += "\n";
        if (site.lookAlikeLength == 0) {
            text += "site " + site.name + ": more than " + std::to_string(maxLookAlikes) +
                    " places hold its code, moving bytes aside\n";
        } else {
            text += "site " + site.name + ": " + std::to_string(site.lookAlikes.size()) +
                    (site.lookAlikes.size() == 1 ? " other place holds" : " other places hold") + " its first " +
                    std::to_string(site.lookAlikeLength) + " bytes, moving bytes aside";
            for (const auto &[at, code] : site.lookAlikes) {
                text += (&code == &site.lookAlikes.front().second ? ": RVA " : ", RVA ") + rvaText(at);
            }
            text += "\n";
        }
    }
    const auto same = [](PartFunction::Key key) {
        switch (key) {
        case PartFunction::Key::none:
            return "none";
        case PartFunction::Key::unique:
            return "unique";
        case PartFunction::Key::sharedAllHere:
            return "shared, every holder recorded";
        case PartFunction::Key::sharedSomeElsewhere:
            break;
        }
        return "shared with functions left out";
    };
    for (size_t f = 0; f < index.functions.size(); ++f) {
        const IndexedFunction &function = index.functions[f];
        const PartFunction &part = record.part.functions[f];
        text += "function " + std::to_string(f) + ": RVA " + rvaText(function.start) + " to " + rvaText(function.end) +
                ", place " + std::to_string(part.ordinal) + (function.fromUnwindTable ? ", unwind table" : ", swept") +
                (function.isFragment ? ", a part of a function" : "") + (part.callsComplete ? ", calls complete" : "") +
                (part.keysOnly ? ", keys only" : "") + ", code " + hex16(function.codeHash) + " (" + same(part.code) +
                "), shapes " + hex16(function.shapeHash) + " (" + same(part.shapes) + "), texts " +
                hex16(function.textHash) + " (" + same(part.texts) + "), calls";
        for (uint32_t c = 0; c < function.calleeCount; ++c) {
            text += " " + std::to_string(index.callees[function.firstCallee + c]);
        }
        text += ", " + std::to_string(function.instructionCount) + " instructions\n";
        for (uint32_t i = 0; i < function.instructionCount && !part.keysOnly; ++i) {
            const size_t at = function.firstInstruction + i;
            const IndexedInstruction &instruction = index.instructions[at];
            char line[96];
            std::snprintf(line, sizeof line, "  %s shape %08X", rvaText(instruction.rva).c_str(), record.ownShapes[at]);
            text += line;
            if (record.calleeLeftOut[at]) {
                text += " calls a function left out";
            } else if (instruction.callee != noCallee) {
                text += " calls function " + std::to_string(instruction.callee);
            }
            text += "\n";
        }
    }
    return text;
}

const RecordedSite *recordedSiteOf(const SiteRecord &record, const std::vector<uint8_t> &pattern,
                                   const std::string &mask) {
    for (const RecordedSite &site : record.sites) {
        if (site.mask != mask) {
            continue;
        }
        bool same = true;
        for (size_t k = 0; k < mask.size() && same; ++k) {
            same = mask[k] != 'x' || site.pattern[k] == pattern[k];
        }
        if (same) {
            return &site;
        }
    }
    return nullptr;
}
