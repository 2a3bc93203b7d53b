// Finds where a signature matches with the fewest of its fixed bytes different: where a signature
// that a game update broke most likely matched before. Platform-neutral.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scanner_kernels.h"

struct NearMatch {
    uint8_t *start;
    // How many of the signature's fixed bytes differ there; 0 for an exact match.
    size_t different;
};

// The nearest starts to one signature over one or more regions: at most `limit` of them, each with at
// most maxDifferent fixed bytes different, the fewest different first and then the lowest address.
// Exact: no start within the bound that belongs in the list is left out. Keeps the pattern's and the
// mask's contents, not the pointers.
class NearestSearch {
public:
    NearestSearch(const uint8_t *pattern, const char *mask, size_t maxDifferent, size_t limit);

    // Tries every start of [base, base + size) at which the whole signature fits, on the widest scan
    // path the machine supports (or the path given). Regions must be searched lowest address first,
    // so that of equally near starts the lowest are kept. Reads nothing outside the region, nor a
    // pattern byte at a wildcard.
    void search(uint8_t *base, size_t size);
    void searchOn(ScanPath path, uint8_t *base, size_t size);

    // The starts kept so far, nearest first, then lowest first.
    std::vector<NearMatch> nearest() const;

private:
    // Takes a start the walk reported, lowest first, and tightens the bound once the list is full.
    void keep(uint8_t *start, size_t different);
    // How many fixed bytes differ at the farthest start kept; there must be one.
    size_t farthestKept() const;
    static void keepReported(NearestFilter &filter, uint8_t *start, size_t different);
    void walkPlain(uint8_t *base, size_t candidates);

    std::string mask_;
    std::vector<uint32_t> offsets_;
    std::vector<uint8_t> values_;
    size_t maxDifferent_;
    size_t limit_;
    // Set once `limit` exact matches are kept: nothing can replace them.
    bool complete_ = false;
    // The kept starts by how many fixed bytes differ, each lowest first: a start is kept, and the
    // farthest dropped, in constant time however many are kept.
    std::vector<std::vector<NearMatch>> byDifferent_;
    size_t kept_ = 0;
};
