/*
 * Hands out executable memory within a requested address range and overwrites code in place.
 * allocateTrampoline first tries the room left in the blocks it already holds, then has newBlock
 * search upwards and downwards from the preferred address. The block list is shared state without
 * a lock, which is why calls must not overlap. Blocks are mapped without write access, so their
 * contents go in through writeCode.
 */
#include "code_memory.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct Block {
    uint8_t *base;
    size_t used;
    size_t size;
};

// Never destroyed, as the trampolines in the blocks are never freed.
std::vector<Block> &blocks() {
    static auto *const list = new std::vector<Block>;
    return *list;
}

uint64_t alignDown(uint64_t address, uint64_t granule) { return address / granule * granule; }

uint64_t alignUp(uint64_t address, uint64_t granule) {
    // The first branch keeps the sum from wrapping past 2^64. Otherwise, with a granule of
    // 0x10000, 0x12345 becomes 0x20000 and 0x20000 stays as it is.
    return address > UINT64_MAX - granule ? UINT64_MAX / granule * granule : alignDown(address + granule - 1, granule);
}

uint8_t *blockAt(uint64_t address, size_t size) {
    return static_cast<uint8_t *>(
        VirtualAlloc(reinterpret_cast<void *>(address), size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READ));
}

// A new block of one granule whose start lies within [lowest, highest]. VirtualQuery describes the
// pages from the one asked about up to the first whose state differs; VirtualAlloc reserves only
// at multiples of the allocation granularity.
uint8_t *newBlock(uint64_t lowest, uint64_t highest, uint64_t preferred, uint64_t granule) {
    // std::clamp needs lowest <= highest, which allocateTrampoline checks before calling.
    preferred = std::clamp(preferred, lowest, highest);
    MEMORY_BASIC_INFORMATION region;
    for (uint64_t candidate = alignUp(preferred, granule); candidate <= highest;) {
        if (VirtualQuery(reinterpret_cast<void *>(candidate), &region, sizeof region) == 0) {
            break;
        }
        const uint64_t regionEnd = reinterpret_cast<uint64_t>(region.BaseAddress) + region.RegionSize;
        if (region.State == MEM_FREE && regionEnd - candidate >= granule) {
            if (uint8_t *block = blockAt(candidate, granule)) {
                return block;
            }
            // Taken meanwhile by another thread's allocation.
            candidate += granule;
            continue;
        }
        candidate = alignUp(regionEnd, granule);
    }
    for (uint64_t candidate = alignDown(preferred, granule); candidate >= lowest;) {
        if (VirtualQuery(reinterpret_cast<void *>(candidate), &region, sizeof region) == 0) {
            break;
        }
        const uint64_t regionEnd = reinterpret_cast<uint64_t>(region.BaseAddress) + region.RegionSize;
        if (region.State == MEM_FREE && regionEnd - candidate >= granule) {
            if (uint8_t *block = blockAt(candidate, granule)) {
                return block;
            }
        }
        // Below the whole allocation that holds the candidate; a free region has none.
        const uint64_t below =
            reinterpret_cast<uint64_t>(region.State == MEM_FREE ? region.BaseAddress : region.AllocationBase);
        // Stops at the bottom of the address space, before the step below could wrap under zero.
        if (below < granule) {
            break;
        }
        // With a granule of 0x10000, an allocation based at 0x30000 sends the search to 0x20000,
        // the last aligned start below it.
        candidate = alignDown(below - 1, granule);
    }
    return nullptr;
}

} // namespace

uint8_t *allocateTrampoline(AddressRange starts, uint64_t preferred, size_t size) {
    for (Block &block : blocks()) {
        const uint64_t start = reinterpret_cast<uint64_t>(block.base) + block.used;
        // A block can lie partly out of reach, so the test is on the next free byte, not on the
        // block's base.
        if (block.size - block.used >= size && start >= starts.lowest && start <= starts.highest) {
            block.used += size;
            return reinterpret_cast<uint8_t *>(start);
        }
    }
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const uint64_t granule = system.dwAllocationGranularity;
    const uint64_t lowest =
        alignUp(std::max(starts.lowest, reinterpret_cast<uint64_t>(system.lpMinimumApplicationAddress)), granule);
    const uint64_t lastByte = reinterpret_cast<uint64_t>(system.lpMaximumApplicationAddress);
    if (size > granule || lastByte < granule) {
        return nullptr;
    }
    // The last start that still leaves a whole granule: with a last byte of 0xFFFFF and a granule
    // of 0x10000, that is 0xF0000.
    const uint64_t highest = std::min(starts.highest, lastByte - granule + 1);
    if (lowest > highest) {
        return nullptr;
    }
    uint8_t *base = newBlock(lowest, highest, preferred, granule);
    if (base == nullptr) {
        return nullptr;
    }
    blocks().push_back({base, size, granule});
    return base;
}

bool writeCode(void *code, const uint8_t *bytes, size_t size) {
    DWORD oldProtection;
    // Execute access stays on during the write, because protection covers whole pages and other
    // code in them may be running.
    if (!VirtualProtect(code, size, PAGE_EXECUTE_READWRITE, &oldProtection)) {
        return false;
    }
    std::memcpy(code, bytes, size);
    DWORD unused;
    // VirtualProtect fails without a place to store the previous protection, hence the extra
    // variable.
    VirtualProtect(code, size, oldProtection, &unused);
    FlushInstructionCache(GetCurrentProcess(), code, size);
    return true;
}
