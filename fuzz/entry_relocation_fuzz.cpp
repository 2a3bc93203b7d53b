// Any bytes as the code around a function's entry, the first byte saying where in them the entry
// lies. Besides crashes and sanitizer reports (the plan must read nothing outside the code it is
// given), any broken promise of an accepted plan aborts: whole instructions covering at least the
// jump, the function's own bytes kept, room in a trampoline, and relocated code that means what
// the moved instructions meant at both ends of its placement.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sandbox/loader/entry_relocation.h"
#include "tests/loader/same_meaning.h"

namespace {

constexpr uint64_t codeAddress = 0x140001000;
constexpr size_t jumpLength = 5;
// The host's trampoline: a 14-byte relay, then the relocated code.
constexpr size_t trampolineRoom = 64 - 14;

void require(bool holds, const char *promise, const std::string &detail = "") {
    if (!holds) {
        std::fprintf(stderr, "broken promise: %s %s\n", promise, detail.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const ReadableCode code{data + 1, size - 1, codeAddress};
    const uint64_t entry = codeAddress + data[0] % code.size;
    const EntryRelocation plan = planEntryRelocation(code, entry, jumpLength);
    if (!plan.refusal.empty()) {
        require(plan.instructions.empty() && plan.movedBytes.empty(), "a refusal plans nothing");
        return 0;
    }
    const size_t moved = plan.movedBytes.size();
    require(moved >= jumpLength && moved <= jumpLength - 1 + 15, "the moved bytes cover the jump, and no more");
    require(std::memcmp(plan.movedBytes.data(), code.bytes + (entry - codeAddress), moved) == 0,
            "the moved bytes are the function's own");
    require(plan.codeSize <= trampolineRoom, "the relocated code fits a trampoline");
    require(!plan.placement.empty(), "an accepted plan has somewhere to go");
    for (const uint64_t address : {plan.placement.lowest, plan.placement.highest}) {
        const std::string difference = differenceInMeaning(plan, relocatedCode(plan, address), address);
        require(difference.empty(), "the relocated code means what the moved instructions meant:", difference);
    }
    return 0;
}
