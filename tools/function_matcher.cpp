#include "function_matcher.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace {

// Functions are alike when their instructions agree in shape and order on at least this share of
// the two (twice the agreeing over both counts).
constexpr double alikeShare = 0.5;
// The most alike is clearly so when it is this many times as alike as the next.
constexpr double clearLead = 1.5;
// Likeness is weighed among at most this many unmatched functions on each side between two
// matches, and among as few as this of a matched pair's callees or callers: a function that calls
// or is called by much is a neighbour of look-alikes that have nothing to do with each other.
constexpr size_t maxWeighed = 32;
constexpr size_t maxWeighedAmongCalls = 3;
// Between two matches far apart (a region a new compiler rewrote), likeness is weighed among the
// larger functions of up to this many on each side: a clear lead over hundreds says more, not less.
constexpr size_t maxWeighedInRegion = 512;
// Functions of fewer instructions are matched only by their code or shapes among the neighbours of
// matches: over the whole build, or by likeness, they agree with many by chance.
constexpr uint32_t minGloballyUnique = 6;
// Functions that moved far are weighed over the whole build: those of at least this many
// instructions, alike on this share, among the candidatesAnywhere functions that share most of their
// rareShapesKept rarest shapes (a shape held by more than maxPosting functions says nothing).
constexpr uint32_t minWeighedAnywhere = 16;
constexpr double alikeAnywhere = 0.75;
constexpr size_t candidatesAnywhere = 8;
constexpr size_t rareShapesKept = 6;
constexpr size_t maxPosting = 64;
// The calls of a function aligned with those of its match, at most.
constexpr size_t maxAlignedCalls = 256;
// The passes of propagation, at most; each runs only on what changed.
constexpr size_t maxPasses = 16;

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// What an instruction of a function is compared by: its shape, and for a call the function it calls
// as the matching knows it, so that two calls agree only where they call functions matched to each
// other, or both call functions not matched yet. `side` says which build the index is.
enum class Side { older, newer };

std::vector<uint32_t> keysOf(const BuildIndex &index, size_t function, size_t cap, const FunctionMatching *matching,
                             Side side) {
    const IndexedFunction &f = index.functions[function];
    const size_t count = std::min<size_t>(f.instructionCount, cap);
    std::vector<uint32_t> keys(count);
    for (size_t i = 0; i < count; ++i) {
        const IndexedInstruction &instruction = index.instructions[f.firstInstruction + i];
        uint32_t key = instruction.shape;
        if (matching != nullptr && instruction.callee != noCallee) {
            const size_t counterpart =
                side == Side::older
                    ? matching->newerOf[instruction.callee]
                    : (matching->olderOf[instruction.callee] == noFunction ? noFunction : instruction.callee);
            key = counterpart == noFunction ? key : static_cast<uint32_t>(mixedWord(key, counterpart + 1));
        }
        keys[i] = key;
    }
    return keys;
}

// One side of a comparison made ready for the longest common subsequence against it: for each
// distinct value, the positions that hold it, as bits.
struct Profile {
    size_t size = 0;
    size_t words = 0;
    std::vector<uint32_t> values;
    std::vector<uint64_t> masks;
    // Open addressing over the values: slot -> index into values, or -1.
    std::vector<int32_t> slots;
    uint32_t shift = 32;

    size_t slotOf(uint32_t value) const { return static_cast<size_t>((value * 0x9E3779B1u) >> shift); }
    // The index of the value, or -1 when b holds none.
    int32_t find(uint32_t value) const {
        for (size_t slot = slotOf(value);; slot = (slot + 1) & (slots.size() - 1)) {
            if (slots[slot] < 0 || values[static_cast<size_t>(slots[slot])] == value) {
                return slots[slot];
            }
        }
    }
};

Profile profileOf(const std::vector<uint32_t> &b) {
    Profile profile;
    profile.size = b.size();
    profile.words = (b.size() + 63) / 64;
    std::vector<std::pair<uint32_t, size_t>> order(b.size());
    for (size_t j = 0; j < b.size(); ++j) {
        order[j] = {b[j], j};
    }
    std::sort(order.begin(), order.end());
    for (const auto &[value, position] : order) {
        if (profile.values.empty() || profile.values.back() != value) {
            profile.values.push_back(value);
            profile.masks.resize(profile.masks.size() + profile.words, 0);
        }
        profile.masks[(profile.values.size() - 1) * profile.words + position / 64] |= uint64_t{1} << (position % 64);
    }
    size_t slotCount = 2;
    for (profile.shift = 31; slotCount < 2 * profile.values.size(); slotCount *= 2, --profile.shift) {
    }
    profile.slots.assign(slotCount, -1);
    for (size_t v = 0; v < profile.values.size(); ++v) {
        size_t slot = profile.slotOf(profile.values[v]);
        while (profile.slots[slot] >= 0) {
            slot = (slot + 1) & (slotCount - 1);
        }
        profile.slots[slot] = static_cast<int32_t>(v);
    }
    return profile;
}

// The length of the longest common subsequence of a and the profiled sequence, bit-parallel over
// its positions (Allison and Dix): one pass over a, a few word operations per element for every 64
// positions.
size_t commonSubsequence(const std::vector<uint32_t> &a, const Profile &b) {
    if (a.empty() || b.size == 0) {
        return 0;
    }
    if (b.words == 1) {
        // Most functions are short: one word, kept in a register.
        uint64_t row = ~uint64_t{0};
        for (uint32_t value : a) {
            const int32_t found = b.find(value);
            if (found >= 0) {
                const uint64_t u = row & b.masks[static_cast<size_t>(found)];
                row = (row + u) | (row - u);
            }
        }
        const uint64_t valid = b.size == 64 ? ~uint64_t{0} : (uint64_t{1} << b.size) - 1;
        return static_cast<size_t>(__builtin_popcountll(~row & valid));
    }
    std::vector<uint64_t> row(b.words, ~uint64_t{0});
    for (uint32_t value : a) {
        const int32_t found = b.find(value);
        if (found < 0) {
            continue;
        }
        const uint64_t *mask = &b.masks[static_cast<size_t>(found) * b.words];
        uint64_t carry = 0;
        for (size_t w = 0; w < b.words; ++w) {
            const uint64_t v = row[w];
            const uint64_t u = v & mask[w];
            const uint64_t sum = v + u + carry;
            carry = (sum < v || (carry != 0 && sum == v)) ? 1 : 0;
            row[w] = sum | (v - u);
        }
    }
    size_t zeros = 0;
    for (size_t w = 0; w < b.words; ++w) {
        const bool whole = w + 1 < b.words || b.size % 64 == 0;
        const uint64_t valid = whole ? ~uint64_t{0} : (uint64_t{1} << (b.size % 64)) - 1;
        zeros += static_cast<size_t>(__builtin_popcountll(~row[w] & valid));
    }
    return zeros;
}

// The share of two functions' instructions that agree: twice the common part over both counts.
double shareOf(size_t common, size_t olderCount, size_t newerCount) {
    const size_t both = olderCount + newerCount;
    return both == 0 ? 0.0 : 2.0 * static_cast<double>(common) / static_cast<double>(both);
}

// Whether functions of these lengths could be alike: the common part is at most the shorter.
bool mayBeAlike(size_t olderCount, size_t newerCount) {
    return shareOf(std::min(olderCount, newerCount), olderCount, newerCount) >= alikeShare;
}

// Shares already computed, by a key of the pair and both functions' keys: open addressing, as a
// large region between matches looks up every pair of it each time it is weighed.
class ShareCache {
public:
    const double *find(uint64_t key) const {
        if (slots_.empty()) {
            return nullptr;
        }
        for (size_t slot = slotOf(key);; slot = (slot + 1) & (slots_.size() - 1)) {
            if (slots_[slot].key == key) {
                return &slots_[slot].share;
            }
            if (slots_[slot].key == 0) {
                return nullptr;
            }
        }
    }
    void add(uint64_t key, double share) {
        if (2 * (count_ + 1) > slots_.size()) {
            grow();
        }
        size_t slot = slotOf(key);
        while (slots_[slot].key != 0 && slots_[slot].key != key) {
            slot = (slot + 1) & (slots_.size() - 1);
        }
        count_ += slots_[slot].key == 0 ? 1 : 0;
        slots_[slot] = {key, share};
    }

private:
    struct Slot {
        uint64_t key = 0; // 0: empty; keys are made odd
        double share = 0;
    };
    size_t slotOf(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : 2 * old.size(), Slot{});
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(slots_.size()));
        count_ = 0;
        for (const Slot &slot : old) {
            if (slot.key != 0) {
                add(slot.key, slot.share);
            }
        }
    }
    std::vector<Slot> slots_;
    size_t count_ = 0;
    unsigned shift_ = 64;
};

class Matching {
public:
    Matching(const BuildIndex &older, const BuildIndex &newer, const PartOfBuild *olderPart = nullptr)
        : older_(older), newer_(newer), part_(olderPart) {
        result_.newerOf.assign(older.functions.size(), noFunction);
        result_.matcherOf.assign(older.functions.size(), Matcher::none);
        result_.olderOf.assign(newer.functions.size(), noFunction);
        callOrderState_.resize(older.functions.size());
    }

    FunctionMatching run() {
        std::vector<size_t> allOlder(older_.functions.size());
        std::vector<size_t> allNewer(newer_.functions.size());
        for (size_t f = 0; f < allOlder.size(); ++f) {
            allOlder[f] = f;
        }
        for (size_t f = 0; f < allNewer.size(); ++f) {
            allNewer[f] = f;
        }
        matchUnique(allOlder, allNewer, largeCodeKey, Matcher::identicalCode);
        matchUnique(allOlder, allNewer, largeShapeKey, Matcher::identicalShapes);
        matchUnique(allOlder, allNewer, textKey, Matcher::sameTexts);
        propagate();
        // What neighbours could not reach: functions that moved far, found by their rarest shapes.
        // Over part of a build, nothing says that no function left out is as alike.
        if (part_ == nullptr && matchAnywhere() > 0) {
            propagate();
        }
        return std::move(result_);
    }

    // Until nothing changes: the large regions between matches, the costliest to weigh and the least
    // sure, only once the nearer evidence is spent, and then again after anything they matched has
    // been offered to its neighbours.
    void propagate() {
        for (size_t pass = 0; pass < 2 * maxPasses; ++pass) {
            const size_t before = matches_;
            propagateOverCalls();
            propagateBetweenMatches();
            if (matches_ != before) {
                weighLargeRegions_ = false;
            } else if (weighLargeRegions_) {
                break;
            } else {
                weighLargeRegions_ = true;
            }
        }
        weighLargeRegions_ = false;
    }

    // For each unmatched function of `index` large enough to be weighed anywhere, its rarest shapes
    // (by how many functions of `index` hold them), at most rareShapesKept.
    static std::vector<std::vector<uint32_t>> rarestShapes(const BuildIndex &index, const std::vector<size_t> &set) {
        std::unordered_map<uint32_t, uint32_t> holders;
        for (size_t f : set) {
            const IndexedFunction &function = index.functions[f];
            std::vector<uint32_t> shapes;
            for (uint32_t i = 0; i < function.instructionCount; ++i) {
                shapes.push_back(index.instructions[function.firstInstruction + i].shape);
            }
            std::sort(shapes.begin(), shapes.end());
            shapes.erase(std::unique(shapes.begin(), shapes.end()), shapes.end());
            for (uint32_t shape : shapes) {
                ++holders[shape];
            }
        }
        std::vector<std::vector<uint32_t>> rarest(set.size());
        for (size_t k = 0; k < set.size(); ++k) {
            const IndexedFunction &function = index.functions[set[k]];
            std::vector<std::pair<uint32_t, uint32_t>> byRarity;
            for (uint32_t i = 0; i < function.instructionCount; ++i) {
                const uint32_t shape = index.instructions[function.firstInstruction + i].shape;
                byRarity.push_back({holders[shape], shape});
            }
            std::sort(byRarity.begin(), byRarity.end());
            byRarity.erase(std::unique(byRarity.begin(), byRarity.end()), byRarity.end());
            for (size_t r = 0; r < byRarity.size() && rarest[k].size() < rareShapesKept; ++r) {
                rarest[k].push_back(byRarity[r].second);
            }
        }
        return rarest;
    }

    // The functions of the other set that share the most of these rare shapes (two at least), at most
    // candidatesAnywhere, by the postings of that set's rare shapes.
    static std::vector<size_t> candidatesOf(const std::vector<uint32_t> &shapes,
                                            const std::unordered_map<uint32_t, std::vector<size_t>> &postings) {
        std::unordered_map<size_t, size_t> hits;
        for (uint32_t shape : shapes) {
            const auto posting = postings.find(shape);
            if (posting != postings.end() && posting->second.size() <= maxPosting) {
                for (size_t f : posting->second) {
                    ++hits[f];
                }
            }
        }
        std::vector<std::pair<size_t, size_t>> ranked;
        for (const auto &[f, count] : hits) {
            if (count >= 2) {
                ranked.push_back({count, f});
            }
        }
        std::sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        std::vector<size_t> candidates;
        for (size_t r = 0; r < ranked.size() && r < candidatesAnywhere; ++r) {
            candidates.push_back(ranked[r].second);
        }
        std::sort(candidates.begin(), candidates.end());
        return candidates;
    }

    // Matches each large unmatched function whose most alike unmatched function of the other build,
    // among those that share its rarest shapes, is clearly so and alike, both ways. How many it matched.
    size_t matchAnywhere() {
        std::vector<size_t> olderSet, newerSet;
        for (size_t f = 0; f < older_.functions.size(); ++f) {
            if (!olderMatched(f) && !older_.functions[f].isFragment &&
                older_.functions[f].instructionCount >= minWeighedAnywhere) {
                olderSet.push_back(f);
            }
        }
        for (size_t f = 0; f < newer_.functions.size(); ++f) {
            if (!newerMatched(f) && !newer_.functions[f].isFragment &&
                newer_.functions[f].instructionCount >= minWeighedAnywhere) {
                newerSet.push_back(f);
            }
        }
        const std::vector<std::vector<uint32_t>> olderRarest = rarestShapes(older_, olderSet);
        const std::vector<std::vector<uint32_t>> newerRarest = rarestShapes(newer_, newerSet);
        std::unordered_map<uint32_t, std::vector<size_t>> olderPostings, newerPostings;
        for (size_t k = 0; k < olderSet.size(); ++k) {
            for (uint32_t shape : olderRarest[k]) {
                olderPostings[shape].push_back(olderSet[k]);
            }
        }
        std::unordered_map<size_t, size_t> newerPosition;
        for (size_t k = 0; k < newerSet.size(); ++k) {
            newerPosition[newerSet[k]] = k;
            for (uint32_t shape : newerRarest[k]) {
                newerPostings[shape].push_back(newerSet[k]);
            }
        }
        // The most alike of the candidates when it is clearly so and alike enough; noFunction otherwise.
        const auto clearlyMostAlike = [&](const std::vector<double> &shares, const std::vector<size_t> &candidates) {
            size_t best = noFunction;
            double first = 0, second = 0;
            for (size_t c = 0; c < candidates.size(); ++c) {
                if (shares[c] > first) {
                    second = first;
                    first = shares[c];
                    best = candidates[c];
                } else {
                    second = std::max(second, shares[c]);
                }
            }
            return first >= alikeAnywhere && first >= clearLead * second ? best : noFunction;
        };
        size_t matched = 0;
        for (size_t k = 0; k < olderSet.size(); ++k) {
            const size_t a = olderSet[k];
            const std::vector<size_t> candidates = candidatesOf(olderRarest[k], newerPostings);
            if (candidates.empty() || olderMatched(a)) {
                continue;
            }
            const size_t b = clearlyMostAlike(sharesOf({a}, candidates), candidates);
            if (b == noFunction || newerMatched(b)) {
                continue;
            }
            const std::vector<size_t> back = candidatesOf(newerRarest[newerPosition[b]], olderPostings);
            std::vector<double> backShares(back.size());
            for (size_t c = 0; c < back.size(); ++c) {
                backShares[c] = sharesOf({back[c]}, {b}).front();
            }
            if (clearlyMostAlike(backShares, back) == a) {
                match(a, b, Matcher::likenessAnywhere);
                ++matched;
            }
        }
        return matched;
    }

private:
    using Key = uint64_t (*)(const IndexedFunction &);
    // The keys the unique matchers compare; 0 for none. A part of a function is never matched.
    static uint64_t codeKey(const IndexedFunction &f) {
        return f.instructionCount == 0 || f.isFragment ? 0 : f.codeHash;
    }
    static uint64_t shapeKey(const IndexedFunction &f) {
        return f.instructionCount == 0 || f.isFragment ? 0 : f.shapeHash;
    }
    static uint64_t textKey(const IndexedFunction &f) { return f.isFragment ? 0 : f.textHash; }
    // Over the whole build, a small function's code is unique by chance: only larger ones are taken
    // there, the small ones only among the neighbours of matches.
    static uint64_t largeCodeKey(const IndexedFunction &f) {
        return f.instructionCount < minGloballyUnique ? 0 : codeKey(f);
    }
    static uint64_t largeShapeKey(const IndexedFunction &f) {
        return f.instructionCount < minGloballyUnique ? 0 : shapeKey(f);
    }

    void match(size_t olderFunction, size_t newerFunction, Matcher matcher) {
        result_.newerOf[olderFunction] = newerFunction;
        result_.matcherOf[olderFunction] = matcher;
        result_.olderOf[newerFunction] = olderFunction;
        ++matches_;
    }
    bool olderMatched(size_t f) const { return result_.newerOf[f] != noFunction; }
    bool newerMatched(size_t f) const { return result_.olderOf[f] != noFunction; }

    // Whether every function of the whole older build that has the older function's key is in the
    // older index, when that is part of a build: only then does a key unique in a set of the index
    // tell that it is unique in that set of the build.
    bool everyHolderInPart(size_t f, Key key) const {
        const PartFunction &function = part_->functions[f];
        const PartFunction::Key kept = key == codeKey || key == largeCodeKey ? function.code
                                       : key == textKey                      ? function.texts
                                                                             : function.shapes;
        return kept == PartFunction::Key::unique || kept == PartFunction::Key::sharedAllHere;
    }

    // Whether the older index holds every function of the build in [from, to) of its own order and
    // between the functions that bound that run (the build's ends where it starts or ends the index).
    bool holdsWholeRun(size_t from, size_t to) const {
        if (part_ == nullptr) {
            return true;
        }
        const int64_t low = from == 0 ? -1 : int64_t{part_->functions[from - 1].ordinal};
        const int64_t high =
            to == part_->functions.size() ? int64_t{part_->functionCount} : int64_t{part_->functions[to].ordinal};
        return high - low - 1 == static_cast<int64_t>(to - from);
    }

    // Pairs the unmatched functions of the two sets whose key is unique in each set and the same. Where
    // the older index is part of a build and may not hold the whole older set, an older key counts
    // only where the index holds every function of the build that has it.
    void matchUnique(const std::vector<size_t> &olderSet, const std::vector<size_t> &newerSet, Key key, Matcher matcher,
                     bool wholeOlderSet = false) {
        const std::vector<KeyedFunction> newerKeyed = byKey(newer_, newerSet, key, result_.olderOf);
        const std::vector<KeyedFunction> olderKeyed = byKey(older_, olderSet, key, result_.newerOf);
        // Between two matches, a key held as many times in each set pairs its holders in their order.
        const bool inOrder = matcher == Matcher::betweenMatches && (part_ == nullptr || wholeOlderSet);
        for (size_t k = 0; k < olderKeyed.size();) {
            const auto [value, f] = olderKeyed[k];
            size_t run = 1;
            while (k + run < olderKeyed.size() && olderKeyed[k + run].first == value) {
                ++run;
            }
            const size_t first = k;
            k += run;
            if ((run > 1 && !inOrder) || (part_ != nullptr && !wholeOlderSet && !everyHolderInPart(f, key))) {
                continue;
            }
            const auto at = std::lower_bound(newerKeyed.begin(), newerKeyed.end(), KeyedFunction{value, 0});
            const auto end = std::upper_bound(at, newerKeyed.end(), KeyedFunction{value, SIZE_MAX});
            if (static_cast<size_t>(end - at) != run) {
                continue;
            }
            for (size_t r = 0; r < run; ++r) {
                match(olderKeyed[first + r].second, (at + static_cast<ptrdiff_t>(r))->second,
                      run == 1 ? matcher : Matcher::orderBetweenMatches);
            }
        }
    }

    // The set's unmatched functions that have a key, as (key, function), sorted: sorting costs less
    // than a hash table's allocations for the many small sets propagation compares.
    using KeyedFunction = std::pair<uint64_t, size_t>;
    static std::vector<KeyedFunction> byKey(const BuildIndex &index, const std::vector<size_t> &set, Key key,
                                            const std::vector<size_t> &counterparts) {
        std::vector<KeyedFunction> keyed;
        keyed.reserve(set.size());
        for (size_t f : set) {
            const uint64_t value = key(index.functions[f]);
            if (value != 0 && counterparts[f] == noFunction) {
                keyed.push_back({value, f});
            }
        }
        std::sort(keyed.begin(), keyed.end());
        return keyed;
    }

    // The shares of every pair of the two sets, row by row of the older set. A pair's share depends
    // on the two functions' keys alone, and propagation weighs the same pairs pass after pass: shares
    // are kept by the pair and its keys, and computed again only when a key changed.
    std::vector<double> sharesOf(const std::vector<size_t> &olderSet, const std::vector<size_t> &newerSet) {
        struct Weighed {
            std::vector<uint32_t> keys;
            uint64_t fingerprint;
        };
        // A function's fingerprint: its place in the build and its keys.
        const auto weighedOf = [&](const BuildIndex &index, size_t f, Side side) {
            Weighed weighed{keysOf(index, f, likenessCap, &result_, side), f * 2 + (side == Side::older ? 1 : 0)};
            for (uint32_t key : weighed.keys) {
                weighed.fingerprint = (weighed.fingerprint ^ key) * 0x9E3779B97F4A7C15ull;
                weighed.fingerprint ^= weighed.fingerprint >> 29;
            }
            return weighed;
        };
        const auto pairKey = [](uint64_t older, uint64_t newer) {
            uint64_t key = (older ^ (newer * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
            return (key ^ (key >> 31)) | 1;
        };
        std::vector<Weighed> olders, newers;
        for (size_t f : olderSet) {
            olders.push_back(weighedOf(older_, f, Side::older));
        }
        for (size_t f : newerSet) {
            newers.push_back(weighedOf(newer_, f, Side::newer));
        }
        std::vector<double> shares(olderSet.size() * newerSet.size(), 0.0);
        std::vector<uint64_t> cacheKeys(shares.size(), 0);
        std::vector<uint8_t> wanted(shares.size(), 0);
        std::vector<uint8_t> columnWanted(newerSet.size(), 0);
        for (size_t i = 0; i < olderSet.size(); ++i) {
            for (size_t j = 0; j < newerSet.size(); ++j) {
                if (!mayBeAlike(olders[i].keys.size(), newers[j].keys.size())) {
                    continue;
                }
                const size_t cell = i * newerSet.size() + j;
                cacheKeys[cell] = pairKey(olders[i].fingerprint, newers[j].fingerprint);
                if (const double *cached = shareCache_.find(cacheKeys[cell])) {
                    shares[cell] = *cached;
                } else {
                    wanted[cell] = 1;
                    columnWanted[j] = 1;
                }
            }
        }
        for (size_t j = 0; j < newerSet.size(); ++j) {
            if (columnWanted[j] == 0) {
                continue;
            }
            const Profile profile = profileOf(newers[j].keys);
            for (size_t i = 0; i < olderSet.size(); ++i) {
                const size_t cell = i * newerSet.size() + j;
                if (wanted[cell] != 0) {
                    shares[cell] = shareOf(commonSubsequence(olders[i].keys, profile), olders[i].keys.size(),
                                           newers[j].keys.size());
                }
            }
        }
        for (size_t cell = 0; cell < shares.size(); ++cell) {
            if (wanted[cell] != 0) {
                shareCache_.add(cacheKeys[cell], shares[cell]);
            }
        }
        return shares;
    }

    // Pairs each older function whose most alike newer function is clearly so, and alike, where that
    // newer function's most alike older one is the same, as clearly. A small function is alike to
    // many by chance: only larger ones are weighed.
    void matchByLikeness(const std::vector<size_t> &allOlder, const std::vector<size_t> &allNewer, Matcher matcher) {
        const auto large = [](const BuildIndex &index, const std::vector<size_t> &set) {
            std::vector<size_t> kept;
            std::copy_if(set.begin(), set.end(), std::back_inserter(kept),
                         [&](size_t f) { return index.functions[f].instructionCount >= minGloballyUnique; });
            return kept;
        };
        const std::vector<size_t> olderSet = large(older_, allOlder);
        const std::vector<size_t> newerSet = large(newer_, allNewer);
        const size_t most =
            matcher == Matcher::likenessBetweenMatches && weighLargeRegions_ ? maxWeighedInRegion : maxWeighed;
        if (olderSet.empty() || newerSet.empty() || olderSet.size() > most || newerSet.size() > most) {
            return;
        }
        const std::vector<double> shares = sharesOf(olderSet, newerSet);
        const auto clearBest = [](const std::function<double(size_t)> &at, size_t count, size_t &best) {
            double first = -1, second = 0;
            for (size_t k = 0; k < count; ++k) {
                const double value = at(k);
                if (value > first) {
                    second = std::max(first, 0.0);
                    first = value;
                    best = k;
                } else {
                    second = std::max(second, value);
                }
            }
            return first >= alikeShare && first >= clearLead * second;
        };
        for (size_t i = 0; i < olderSet.size(); ++i) {
            size_t j = 0;
            size_t back = 0;
            if (clearBest([&](size_t k) { return shares[i * newerSet.size() + k]; }, newerSet.size(), j) &&
                clearBest([&](size_t k) { return shares[k * newerSet.size() + j]; }, olderSet.size(), back) &&
                back == i) {
                match(olderSet[i], newerSet[j], matcher);
            }
        }
    }

    // The unmatched of `from`, each once, lowest first.
    template <class Matched>
    static std::vector<size_t> unmatched(const std::vector<uint32_t> &index, uint32_t first, uint32_t count,
                                         Matched matched) {
        std::vector<size_t> set;
        for (uint32_t k = 0; k < count; ++k) {
            const size_t f = index[first + k];
            if (!matched(f)) {
                set.push_back(f);
            }
        }
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
        return set;
    }

    // Narrows to one pair of sets: unique keys first, then likeness. Where the older index may not hold
    // the whole older set, only keys whose every holder it holds are taken; where it holds only the
    // keys of one large enough to be weighed and left unmatched, likeness is not weighed.
    void matchWithin(const std::vector<size_t> &olderSet, const std::vector<size_t> &newerSet, Matcher uniqueMatcher,
                     bool wholeOlderSet = true) {
        if (olderSet.empty() || newerSet.empty()) {
            return;
        }
        // A pair of sets is weighed once by each kind of neighbourhood: the callees of a matched pair
        // may be the very functions between two matches, which the order weighs and the calls don't.
        const uint64_t seenKey =
            mixedWord(mixedWord(mixedWord(hashStart, olderSet.front()), olderSet.size()),
                      mixedWord(mixedWord(mixedWord(newerSet.front(), newerSet.size()), weighLargeRegions_ ? 1 : 0),
                                static_cast<uint64_t>(uniqueMatcher)));
        if (!seen_.insert(seenKey).second) {
            return;
        }
        for (Key key : {codeKey, shapeKey, textKey}) {
            matchUnique(olderSet, newerSet, key, uniqueMatcher, wholeOlderSet);
        }
        if (part_ != nullptr && (!wholeOlderSet || std::any_of(olderSet.begin(), olderSet.end(), [&](size_t f) {
                // A small one is weighed by no likeness anyway, and agrees with none in order.
                return part_->functions[f].keysOnly && !olderMatched(f) &&
                       older_.functions[f].instructionCount >= minGloballyUnique;
            }))) {
            return;
        }
        std::vector<size_t> olderLeft, newerLeft;
        std::copy_if(olderSet.begin(), olderSet.end(), std::back_inserter(olderLeft),
                     [&](size_t f) { return !olderMatched(f); });
        std::copy_if(newerSet.begin(), newerSet.end(), std::back_inserter(newerLeft),
                     [&](size_t f) { return !newerMatched(f); });
        if (uniqueMatcher == Matcher::betweenMatches && !olderLeft.empty() && olderLeft.size() == newerLeft.size() &&
            olderLeft.size() <= maxWeighed && inOrderAndAlike(olderLeft, newerLeft)) {
            for (size_t k = 0; k < olderLeft.size(); ++k) {
                match(olderLeft[k], newerLeft[k], Matcher::orderBetweenMatches);
            }
            return;
        }
        if (uniqueMatcher == Matcher::callGraph) {
            if (olderLeft.size() <= maxWeighedAmongCalls && newerLeft.size() <= maxWeighedAmongCalls) {
                matchByLikeness(olderLeft, newerLeft, Matcher::likenessAmongCalls);
            }
            return;
        }
        matchByLikeness(olderLeft, newerLeft, Matcher::likenessBetweenMatches);
    }

    // Whether each function of one set is alike to the one at its place in the other, and no other of
    // either set is more alike to it: the order then pairs them. Look-alikes as alike as each other (a
    // function and its copy) are told apart by their order, which a rebuild keeps between two matches.
    bool inOrderAndAlike(const std::vector<size_t> &olderSet, const std::vector<size_t> &newerSet) {
        const size_t count = olderSet.size();
        const std::vector<double> shares = sharesOf(olderSet, newerSet);
        for (size_t k = 0; k < count; ++k) {
            const double own = shares[k * count + k];
            if (own < alikeShare) {
                return false;
            }
            for (size_t other = 0; other < count; ++other) {
                if (other != k && (shares[k * count + other] > own || shares[other * count + k] > own)) {
                    return false;
                }
            }
        }
        return true;
    }

    void propagateOverCalls() {
        for (size_t a = 0; a < older_.functions.size(); ++a) {
            const size_t b = result_.newerOf[a];
            if (b == noFunction) {
                continue;
            }
            const IndexedFunction &fa = older_.functions[a];
            const IndexedFunction &fb = newer_.functions[b];
            const auto olderFree = [&](size_t f) { return olderMatched(f) || older_.functions[f].isFragment; };
            const auto newerFree = [&](size_t f) { return newerMatched(f) || newer_.functions[f].isFragment; };
            const bool wholeCalls = part_ == nullptr || part_->functions[a].callsComplete;
            matchWithin(unmatched(older_.callees, fa.firstCallee, fa.calleeCount, olderFree),
                        unmatched(newer_.callees, fb.firstCallee, fb.calleeCount, newerFree), Matcher::callGraph,
                        wholeCalls);
            matchWithin(unmatched(older_.callers, fa.firstCaller, fa.callerCount, olderFree),
                        unmatched(newer_.callers, fb.firstCaller, fb.callerCount, newerFree), Matcher::callGraph,
                        wholeCalls);
            // The calls are aligned on those whose callees are matched to each other: over part of a
            // build, callees left out stay unmatched, and a gap between two aligned calls may hold
            // what the whole build would have aligned elsewhere.
            if (part_ == nullptr) {
                matchByCallOrder(a, b);
            }
        }
    }

    // The calls of a matched pair, in order, aligned on the calls to functions matched to each other:
    // where one function not matched yet is called between two aligned calls on each side, the two
    // are taken when alike.
    void matchByCallOrder(size_t a, size_t b) {
        const IndexedFunction &fa = older_.functions[a];
        const IndexedFunction &fb = newer_.functions[b];
        const size_t n = std::min<size_t>(fa.calleeCount, maxAlignedCalls);
        const size_t m = std::min<size_t>(fb.calleeCount, maxAlignedCalls);
        if (n == 0 || m == 0) {
            return;
        }
        const auto olderCallee = [&](size_t i) { return static_cast<size_t>(older_.callees[fa.firstCallee + i]); };
        const auto newerCallee = [&](size_t j) { return static_cast<size_t>(newer_.callees[fb.firstCallee + j]); };
        // Only a callee not matched yet on each side can be taken: without one, no alignment is needed.
        // Matches are never undone, so while as many callees are matched as when the pair was last
        // aligned, the alignment and its gaps are the same; it is done again only where a gap held a
        // pair that was weighed (whose likeness may have grown since).
        size_t matchedCallees = 0;
        for (size_t i = 0; i < n; ++i) {
            matchedCallees += olderMatched(olderCallee(i)) ? 1 : 0;
        }
        const bool olderLeft = matchedCallees < n;
        bool newerLeft = false;
        for (size_t j = 0; j < m; ++j) {
            const bool matched = newerMatched(newerCallee(j));
            matchedCallees += matched ? 1 : 0;
            newerLeft = newerLeft || !matched;
        }
        if (!olderLeft || !newerLeft) {
            return;
        }
        CallOrderState &state = callOrderState_[a];
        if (state.matchedCallees == matchedCallees && !state.weighedGap) {
            return;
        }
        state = {matchedCallees, false};
        // Each older call as the function matched to its callee, for the alignment's many comparisons.
        std::vector<size_t> olderAsNewer(n), newerCallees(m);
        for (size_t i = 0; i < n; ++i) {
            olderAsNewer[i] = result_.newerOf[olderCallee(i)];
        }
        for (size_t j = 0; j < m; ++j) {
            newerCallees[j] = newerCallee(j);
        }
        const auto same = [&](size_t i, size_t j) { return olderAsNewer[i] == newerCallees[j]; };
        std::vector<uint16_t> table((n + 1) * (m + 1), 0);
        for (size_t i = n; i-- > 0;) {
            for (size_t j = m; j-- > 0;) {
                table[i * (m + 1) + j] = same(i, j)
                                             ? static_cast<uint16_t>(table[(i + 1) * (m + 1) + j + 1] + 1)
                                             : std::max(table[(i + 1) * (m + 1) + j], table[i * (m + 1) + j + 1]);
            }
        }
        // Walks the alignment; at each aligned pair, and at the end, the gap before it is weighed.
        std::vector<size_t> olderGap, newerGap;
        const auto weighGap = [&] {
            const auto distinct = [](std::vector<size_t> &gap) {
                std::sort(gap.begin(), gap.end());
                gap.erase(std::unique(gap.begin(), gap.end()), gap.end());
            };
            distinct(olderGap);
            distinct(newerGap);
            if (olderGap.size() == 1 && newerGap.size() == 1 && !olderMatched(olderGap[0]) &&
                !newerMatched(newerGap[0])) {
                state.weighedGap = true;
                if (share(olderGap[0], newerGap[0]) >= alikeShare) {
                    match(olderGap[0], newerGap[0], Matcher::callOrder);
                }
            }
            olderGap.clear();
            newerGap.clear();
        };
        size_t i = 0, j = 0;
        while (i < n || j < m) {
            if (i < n && j < m && same(i, j) && table[i * (m + 1) + j] == table[(i + 1) * (m + 1) + j + 1] + 1) {
                weighGap();
                ++i;
                ++j;
            } else if (j == m || (i < n && table[(i + 1) * (m + 1) + j] >= table[i * (m + 1) + j + 1])) {
                if (!olderMatched(olderCallee(i))) {
                    olderGap.push_back(olderCallee(i));
                }
                ++i;
            } else {
                if (!newerMatched(newerCallee(j))) {
                    newerGap.push_back(newerCallee(j));
                }
                ++j;
            }
        }
        weighGap();
    }

    // The share of two functions' instructions that agree.
    double share(size_t olderFunction, size_t newerFunction) {
        return sharesOf({olderFunction}, {newerFunction}).front();
    }

    // The unmatched functions in [from, to) of one build, parts of functions left out.
    std::vector<size_t> unmatchedIn(const BuildIndex &index, size_t from, size_t to, bool older) const {
        std::vector<size_t> set;
        for (size_t f = from; f < to; ++f) {
            if (!(older ? olderMatched(f) : newerMatched(f)) && !index.functions[f].isFragment) {
                set.push_back(f);
            }
        }
        return set;
    }

    // The functions between two consecutive matches in both builds' order: those of the order the
    // most matches keep, and those of a block that moved whole, whose neighbouring matches keep their
    // order among themselves though not with the rest.
    void propagateBetweenMatches() {
        const std::vector<size_t> backbone = orderedMatches(result_);
        size_t olderFrom = 0;
        size_t newerFrom = 0;
        for (size_t k = 0; k <= backbone.size(); ++k) {
            const size_t olderTo = k < backbone.size() ? backbone[k] : older_.functions.size();
            const size_t newerTo = k < backbone.size() ? result_.newerOf[backbone[k]] : newer_.functions.size();
            matchWithin(unmatchedIn(older_, olderFrom, olderTo, true), unmatchedIn(newer_, newerFrom, newerTo, false),
                        Matcher::betweenMatches, holdsWholeRun(olderFrom, olderTo));
            olderFrom = olderTo + 1;
            newerFrom = newerTo + 1;
        }
        size_t previous = noFunction;
        for (size_t a = 0; a < older_.functions.size(); ++a) {
            if (!olderMatched(a)) {
                continue;
            }
            if (previous != noFunction && a > previous + 1) {
                const size_t from = result_.newerOf[previous];
                const size_t to = result_.newerOf[a];
                if (to > from + 1 && to - from <= maxWeighedInRegion) {
                    matchWithin(unmatchedIn(older_, previous + 1, a, true), unmatchedIn(newer_, from + 1, to, false),
                                Matcher::betweenMatches, holdsWholeRun(previous + 1, a));
                }
            }
            previous = a;
        }
    }

public:
    // The matched older functions that keep their order in both builds (the longest such run),
    // lowest first: the bounds that the functions between them lie in.
    static std::vector<size_t> orderedMatches(const FunctionMatching &matching) {
        std::vector<size_t> tails; // older function ending the best run of each length
        std::vector<size_t> parent(matching.newerOf.size(), noFunction);
        for (size_t a = 0; a < matching.newerOf.size(); ++a) {
            const size_t b = matching.newerOf[a];
            if (b == noFunction) {
                continue;
            }
            const auto at = std::lower_bound(tails.begin(), tails.end(), b,
                                             [&](size_t tail, size_t value) { return matching.newerOf[tail] < value; });
            parent[a] = at == tails.begin() ? noFunction : *(at - 1);
            if (at == tails.end()) {
                tails.push_back(a);
            } else {
                *at = a;
            }
        }
        std::vector<size_t> run;
        for (size_t a = tails.empty() ? noFunction : tails.back(); a != noFunction; a = parent[a]) {
            run.push_back(a);
        }
        std::reverse(run.begin(), run.end());
        return run;
    }

private:
    const BuildIndex &older_;
    const BuildIndex &newer_;
    // Null when the older index is of the whole build.
    const PartOfBuild *part_;
    FunctionMatching result_;
    size_t matches_ = 0;
    // The pairs of sets already weighed, by their first functions, sizes, neighbourhood and pass kind.
    std::unordered_set<uint64_t> seen_;
    // Per older function: how many callees of it and of its match were matched when their calls were
    // last aligned, and whether a gap then held a pair to weigh.
    struct CallOrderState {
        size_t matchedCallees = SIZE_MAX;
        bool weighedGap = false;
    };
    std::vector<CallOrderState> callOrderState_;
    bool weighLargeRegions_ = false;
    ShareCache shareCache_;
};

size_t countWithKey(const BuildIndex &index, uint64_t (*key)(const IndexedFunction &), uint64_t value) {
    if (value == 0) {
        return 0;
    }
    return static_cast<size_t>(std::count_if(index.functions.begin(), index.functions.end(),
                                             [&](const IndexedFunction &f) { return key(f) == value; }));
}

std::string functionsText(size_t count) { return std::to_string(count) + (count == 1 ? " function" : " functions"); }

// Of the functions a matched pair's older function calls or is called by that are matched, how
// many are matched to functions the newer one calls or is called by, and how many elsewhere.
struct CallAgreement {
    size_t agreeing = 0;
    size_t disagreeing = 0;
    // Of those, the callers alone: a copy of a function calls what the function calls, but is called
    // from elsewhere.
    size_t callersAgreeing = 0;
    size_t callersDisagreeing = 0;
};

std::vector<size_t> neighboursOf(const BuildIndex &index, size_t function) {
    const IndexedFunction &f = index.functions[function];
    std::vector<size_t> neighbours(index.callees.begin() + f.firstCallee,
                                   index.callees.begin() + f.firstCallee + f.calleeCount);
    neighbours.insert(neighbours.end(), index.callers.begin() + f.firstCaller,
                      index.callers.begin() + f.firstCaller + f.callerCount);
    std::sort(neighbours.begin(), neighbours.end());
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
    return neighbours;
}

CallAgreement callAgreement(const BuildIndex &older, const BuildIndex &newer, const FunctionMatching &matching,
                            size_t olderFunction, size_t newerFunction) {
    const std::vector<size_t> newerNeighbours = neighboursOf(newer, newerFunction);
    const IndexedFunction &fb = newer.functions[newerFunction];
    const auto newerCallers = newer.callers.begin() + fb.firstCaller;
    const IndexedFunction &fa = older.functions[olderFunction];
    const auto olderCallers = older.callers.begin() + fa.firstCaller;
    CallAgreement agreement;
    for (size_t neighbour : neighboursOf(older, olderFunction)) {
        const size_t counterpart = matching.newerOf[neighbour];
        if (counterpart == noFunction) {
            continue;
        }
        const bool agrees = std::binary_search(newerNeighbours.begin(), newerNeighbours.end(), counterpart);
        ++(agrees ? agreement.agreeing : agreement.disagreeing);
        if (std::binary_search(olderCallers, olderCallers + fa.callerCount, neighbour)) {
            const bool callerAgrees = std::binary_search(newerCallers, newerCallers + fb.callerCount, counterpart);
            ++(callerAgrees ? agreement.callersAgreeing : agreement.callersDisagreeing);
        }
    }
    return agreement;
}

std::string percentText(double value) { return std::to_string(static_cast<int>(value * 100 + 0.5)) + " %"; }

} // namespace

const char *matcherName(Matcher matcher) {
    switch (matcher) {
    case Matcher::none:
        return "none";
    case Matcher::identicalCode:
        return "identical code";
    case Matcher::identicalShapes:
        return "identical shapes";
    case Matcher::sameTexts:
        return "same texts";
    case Matcher::callGraph:
        return "unique among the calls of a matched function";
    case Matcher::callOrder:
        return "called at the same place by a matched function";
    case Matcher::betweenMatches:
        return "unique between two matches";
    case Matcher::orderBetweenMatches:
        return "order between two matches";
    case Matcher::likenessAmongCalls:
        return "clearly the most alike among the calls of a matched function";
    case Matcher::likenessBetweenMatches:
        return "clearly the most alike between two matches";
    case Matcher::likenessAnywhere:
        return "clearly the most alike of those that share its rarest instructions";
    }
    return "none";
}

FunctionMatching matchFunctions(const BuildIndex &older, const BuildIndex &newer) {
    return Matching(older, newer).run();
}

FunctionMatching matchFunctions(const BuildIndex &older, const PartOfBuild &olderPart, const BuildIndex &newer) {
    return Matching(older, newer, &olderPart).run();
}

Likeness likenessOf(const BuildIndex &older, size_t olderFunction, const BuildIndex &newer, size_t newerFunction,
                    const FunctionMatching *matching) {
    const std::vector<uint32_t> a = keysOf(older, olderFunction, likenessCap, matching, Side::older);
    const std::vector<uint32_t> b = keysOf(newer, newerFunction, likenessCap, matching, Side::newer);
    return {mayBeAlike(a.size(), b.size()) ? commonSubsequence(a, profileOf(b)) : 0, a.size()};
}

std::string whyUnmatched(const BuildIndex &older, const BuildIndex &newer, const FunctionMatching &matching,
                         size_t olderFunction) {
    const IndexedFunction &f = older.functions[olderFunction];
    std::string why = "its function (RVA " + hex8(f.start) + ", " + std::to_string(f.instructionCount) +
                      " instructions) is not matched";
    const size_t sameCode = countWithKey(
        newer, [](const IndexedFunction &g) { return g.codeHash; }, f.codeHash);
    const size_t sameShapes = countWithKey(
        newer, [](const IndexedFunction &g) { return g.shapeHash; }, f.shapeHash);
    if (sameCode > 1) {
        why += ": " + functionsText(sameCode) + " of the newer build have its code";
    } else if (sameShapes > 1) {
        why += ": " + functionsText(sameShapes) + " of the newer build have its instructions' shapes";
    } else if (sameCode == 0 && sameShapes == 0) {
        why += ": no function of the newer build has its code or its instructions' shapes";
    }
    // Its nearest matched neighbours in both builds' order, and what lies between them.
    const std::vector<size_t> backbone = Matching::orderedMatches(matching);
    const auto after = std::upper_bound(backbone.begin(), backbone.end(), olderFunction);
    const size_t olderFrom = after == backbone.begin() ? 0 : *(after - 1) + 1;
    const size_t olderTo = after == backbone.end() ? older.functions.size() : *after;
    const size_t newerFrom = after == backbone.begin() ? 0 : matching.newerOf[*(after - 1)] + 1;
    const size_t newerTo = after == backbone.end() ? newer.functions.size() : matching.newerOf[*after];
    size_t olderLeft = 0, newerLeft = 0;
    for (size_t g = olderFrom; g < olderTo; ++g) {
        olderLeft += matching.newerOf[g] == noFunction ? 1 : 0;
    }
    double best = 0, next = 0;
    for (size_t g = newerFrom; g < newerTo && newerLeft <= maxWeighedInRegion; ++g) {
        if (matching.olderOf[g] != noFunction) {
            continue;
        }
        ++newerLeft;
        const Likeness likeness = likenessOf(older, olderFunction, newer, g, &matching);
        const double value = shareOf(likeness.agreeing, likeness.compared,
                                     std::min<size_t>(newer.functions[g].instructionCount, likenessCap));
        if (value > best) {
            next = best;
            best = value;
        } else {
            next = std::max(next, value);
        }
    }
    why += "; between its nearest neighbours matched in order lie " + functionsText(olderLeft) +
           " unmatched in the older build and " +
           (newerLeft > maxWeighedInRegion ? "more than " + std::to_string(maxWeighedInRegion)
                                           : std::to_string(newerLeft)) +
           " in the newer";
    if (newerLeft == 0) {
        return why + ", so nothing there can be it";
    }
    if (newerLeft > maxWeighedInRegion) {
        return why + ", too many to weigh";
    }
    if (best < alikeShare) {
        return why + ", none alike (the most alike agrees on " + percentText(best) + " of their instructions, " +
               "at least " + percentText(alikeShare) + " is needed)";
    }
    return why + ", none clearly the most alike (the most alike agrees on " + percentText(best) + ", the next on " +
           percentText(next) + ")";
}

SitePlacement placeSite(const BuildIndex &older, const BuildIndex &newer, const FunctionMatching &matching,
                        uint32_t oldRva) {
    SitePlacement placement;
    placement.olderFunction = functionAt(older, oldRva);
    if (placement.olderFunction == noFunction) {
        placement.how = "the site lies in no function of the older build";
        return placement;
    }
    if (older.functions[placement.olderFunction].isFragment) {
        placement.olderFunction = noFunction;
        placement.how = "the site lies in a part of a function that the compiler moved away from the function's "
                        "start (a chained unwind entry), which no matcher matches";
        return placement;
    }
    const size_t a = placement.olderFunction;
    const size_t site = instructionAt(older, a, oldRva);
    if (site == noFunction) {
        placement.how = "the site is no instruction of its function as decoded from the function's start";
        return placement;
    }
    placement.newerFunction = matching.newerOf[a];
    placement.matcher = matching.matcherOf[a];
    if (placement.newerFunction == noFunction) {
        placement.how = "function not matched: " + whyUnmatched(older, newer, matching, a);
        return placement;
    }
    const IndexedFunction &fa = older.functions[a];
    const IndexedFunction &fb = newer.functions[placement.newerFunction];
    const CallAgreement calls = callAgreement(older, newer, matching, a, placement.newerFunction);
    if (calls.disagreeing > calls.agreeing || (calls.callersDisagreeing > 0 && calls.callersAgreeing == 0)) {
        placement.how =
            "the function matched to its own (RVA " + hex8(fb.start) + ", by " + matcherName(placement.matcher) +
            ") is not borne out by its calls: " + functionsText(calls.disagreeing) +
            " that the old one calls or is called by are matched to functions the new one neither calls "
            "nor is called by, " +
            std::to_string(calls.agreeing) + " to ones it does (of its callers, " +
            std::to_string(calls.callersDisagreeing) + " and " + std::to_string(calls.callersAgreeing) + ")";
        return placement;
    }
    if (site == 0) {
        placement.placed = true;
        placement.newRva = fb.start;
        placement.how = "its function's entry";
        return placement;
    }
    // The two functions' instructions aligned by shape: the longest common subsequence, traced back.
    const std::vector<uint32_t> oldShapes = keysOf(older, a, fa.instructionCount, &matching, Side::older);
    const std::vector<uint32_t> newShapes =
        keysOf(newer, placement.newerFunction, fb.instructionCount, &matching, Side::newer);
    const size_t n = oldShapes.size(), m = newShapes.size();
    constexpr size_t maxCells = size_t{1} << 26;
    if (n * m > maxCells) {
        placement.how = "the matched functions are too long to align (" + std::to_string(n) + " and " +
                        std::to_string(m) + " instructions)";
        return placement;
    }
    std::vector<uint16_t> table((n + 1) * (m + 1), 0);
    for (size_t i = n; i-- > 0;) {
        for (size_t j = m; j-- > 0;) {
            table[i * (m + 1) + j] = oldShapes[i] == newShapes[j]
                                         ? static_cast<uint16_t>(table[(i + 1) * (m + 1) + j + 1] + 1)
                                         : std::max(table[(i + 1) * (m + 1) + j], table[i * (m + 1) + j + 1]);
        }
    }
    std::vector<size_t> pairedWith(n, noFunction);
    for (size_t i = 0, j = 0; i < n && j < m;) {
        if (oldShapes[i] == newShapes[j] && table[i * (m + 1) + j] == table[(i + 1) * (m + 1) + j + 1] + 1) {
            pairedWith[i++] = j++;
        } else if (table[(i + 1) * (m + 1) + j] >= table[i * (m + 1) + j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    size_t newIndex = pairedWith[site];
    if (newIndex != noFunction) {
        placement.how = "its instruction aligned by shape in the matched function";
    } else {
        // A changed instruction keeps its place where as many instructions lie between the agreeing
        // ones around it in both functions.
        size_t before = site, after = site;
        while (before > 0 && pairedWith[before] == noFunction) {
            --before;
        }
        while (after < n && pairedWith[after] == noFunction) {
            ++after;
        }
        const size_t newBefore = pairedWith[before] == noFunction ? 0 : pairedWith[before];
        const size_t newAfter = after == n ? m : pairedWith[after];
        const bool beforeAgrees = pairedWith[before] != noFunction || before == 0;
        if (beforeAgrees && after - before == newAfter - newBefore && newBefore < newAfter) {
            newIndex = newBefore + (site - before);
            placement.how = "its instruction changed, and keeps its place between instructions that agree in the "
                            "matched function";
        } else {
            placement.how = "the site's instruction is not found in the matched function (RVA " + hex8(fb.start) +
                            ", by " + matcherName(placement.matcher) +
                            "): its shape differs there, and the instructions around it don't put it at one place";
            return placement;
        }
    }
    // A call placed there must call what the site's call does, as the matching knows it.
    const uint32_t oldCallee = older.instructions[fa.firstInstruction + site].callee;
    const IndexedInstruction &placed = newer.instructions[fb.firstInstruction + newIndex];
    if (oldCallee != noCallee && matching.newerOf[oldCallee] != noFunction &&
        placed.callee != matching.newerOf[oldCallee]) {
        placement.how = "the instruction aligned with the site in the matched function (RVA " + hex8(fb.start) +
                        ", by " + matcherName(placement.matcher) + ") does not call the function matched to the one " +
                        "the site calls (RVA " + hex8(newer.functions[matching.newerOf[oldCallee]].start) + ")";
        return placement;
    }
    placement.placed = true;
    placement.newRva = placed.rva;
    return placement;
}
