#include "nearest.h"

#include <algorithm>

namespace {

NearestWalk nearestWalkOn(ScanPath path) {
    switch (path) {
    case ScanPath::avx512:
        return nearestAvx512;
    case ScanPath::avx2:
        return nearestAvx2;
    case ScanPath::sse2:
        break;
    }
    return nearestSse2;
}

} // namespace

NearestSearch::NearestSearch(const uint8_t *pattern, const char *mask, size_t maxDifferent, size_t limit)
    : mask_(mask), maxDifferent_(maxDifferent), limit_(limit), complete_(limit == 0) {
    for (size_t k = 0; k < mask_.size(); ++k) {
        if (mask_[k] == 'x') {
            offsets_.push_back(static_cast<uint32_t>(k));
            values_.push_back(pattern[k]);
        }
    }
    // No start differs in more bytes than the signature has fixed.
    maxDifferent_ = std::min(maxDifferent_, offsets_.size());
    byDifferent_.resize(maxDifferent_ + 1);
}

std::vector<NearMatch> NearestSearch::nearest() const {
    std::vector<NearMatch> all;
    for (const std::vector<NearMatch> &equallyNear : byDifferent_) {
        all.insert(all.end(), equallyNear.begin(), equallyNear.end());
    }
    return all;
}

void NearestSearch::search(uint8_t *base, size_t size) { searchOn(fastestScanPath(), base, size); }

void NearestSearch::searchOn(ScanPath path, uint8_t *base, size_t size) {
    if (complete_ || size < mask_.size()) {
        return;
    }
    const size_t candidates = size - mask_.size() + 1;
    if (offsets_.empty()) {
        // Without fixed bytes every start is an exact match; the lowest ones are kept.
        for (size_t i = 0; i < candidates && !complete_; ++i) {
            keep(base + i, 0);
        }
        return;
    }
    if (offsets_.size() > maxNearestFixedBytes) {
        walkPlain(base, candidates);
        return;
    }
    NearestFilter filter{};
    filter.candidates = candidates;
    filter.fixedCount = offsets_.size();
    filter.offsets = offsets_.data();
    filter.values = values_.data();
    filter.maxDifferent = maxDifferent_;
    filter.report = keepReported;
    filter.context = this;
    nearestWalkOn(path)(base, filter);
}

void NearestSearch::walkPlain(uint8_t *base, size_t candidates) {
    for (size_t i = 0; i < candidates && !complete_; ++i) {
        size_t different = 0;
        for (size_t j = 0; j < offsets_.size() && different <= maxDifferent_; ++j) {
            different += base[i + offsets_[j]] != values_[j] ? 1 : 0;
        }
        if (different <= maxDifferent_) {
            keep(base + i, different);
        }
    }
}

void NearestSearch::keepReported(NearestFilter &filter, uint8_t *start, size_t different) {
    NearestSearch &search = *static_cast<NearestSearch *>(filter.context);
    search.keep(start, different);
    filter.maxDifferent = search.maxDifferent_;
    filter.finished = search.complete_;
}

size_t NearestSearch::farthestKept() const {
    // Every kept start is within one of the bound: the bound drops below the farthest once the list is full.
    size_t different = std::min(maxDifferent_ + 1, byDifferent_.size() - 1);
    while (byDifferent_[different].empty()) {
        --different;
    }
    return different;
}

void NearestSearch::keep(uint8_t *start, size_t different) {
    // Starts come lowest first, so one goes after every kept start that is as near.
    byDifferent_[different].push_back({start, different});
    if (++kept_ > limit_) {
        byDifferent_[farthestKept()].pop_back();
        --kept_;
    }
    if (kept_ == limit_) {
        // A later start must be nearer than the farthest one kept to displace it.
        const size_t farthest = farthestKept();
        if (farthest == 0) {
            complete_ = true;
        } else {
            maxDifferent_ = farthest - 1;
        }
    }
}
