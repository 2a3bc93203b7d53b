#include "inline_hook.h"

#include <windows.h>

#include <cstring>

#include "sandbox/loader/code_memory.h"
#include "sandbox/loader/entry_relocation.h"
#include "sandbox/loader/suspended_threads.h"

namespace {

// FF 25 00000000 (jmp [rip+0]) and the detour's address: the entry's jump lands here, and the
// detour may lie anywhere.
constexpr size_t relayLength = 14;
// The relay, then the relocated code: at most 19 moved bytes (an instruction starting within the
// jump's 5 bytes, 15 at most), at most three short branches each 7 bytes longer, and the jump back.
constexpr size_t trampolineSize = 64;

// One hook is made or removed at a time: they share the trampoline blocks, and each suspends the
// other threads.
SRWLOCK hookLock = SRWLOCK_INIT;

class HookLock {
public:
    HookLock() { AcquireSRWLockExclusive(&hookLock); }
    ~HookLock() { ReleaseSRWLockExclusive(&hookLock); }
    HookLock(const HookLock &) = delete;
    HookLock &operator=(const HookLock &) = delete;
};

bool isReadable(const MEMORY_BASIC_INFORMATION &region) {
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return region.State == MEM_COMMIT && (region.Protect & readable) != 0 && (region.Protect & PAGE_GUARD) == 0;
}

// The readable pages around address, within the allocation (the image) that holds it; empty when
// its own page can't be read.
ReadableCode readableCodeAround(const void *address) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(address, &region, sizeof region) == 0 || !isReadable(region)) {
        return {};
    }
    const void *allocation = region.AllocationBase;
    auto *start = static_cast<const uint8_t *>(allocation);
    auto *end = start;
    // Region by region from the allocation's start: VirtualQuery describes the pages from the one
    // asked about up to the first that differs.
    while (VirtualQuery(end, &region, sizeof region) != 0 && region.AllocationBase == allocation) {
        const uint8_t *regionEnd = static_cast<const uint8_t *>(region.BaseAddress) + region.RegionSize;
        if (!isReadable(region)) {
            if (regionEnd > address) {
                break;
            }
            start = regionEnd;
        }
        end = regionEnd;
    }
    return {start, static_cast<size_t>(end - start), reinterpret_cast<uint64_t>(start)};
}

// The range moved down by distance; empty when all of it lies below distance.
AddressRange lowered(AddressRange range, uint64_t distance) {
    if (range.empty() || range.highest < distance) {
        return {1, 0};
    }
    return {range.lowest < distance ? 0 : range.lowest - distance, range.highest - distance};
}

void putAddress(std::vector<uint8_t> &bytes, uint64_t address) {
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<uint8_t>(address >> (8 * i)));
    }
}

std::string windowsError(const std::string &what, DWORD error) {
    return what + " (Windows error " + std::to_string(error) + ")";
}

// The trampoline's bytes, for placing at `trampoline`: the relay to the detour, then the relocated
// code.
std::vector<uint8_t> trampolineBytes(const EntryRelocation &plan, void *detour, uint64_t trampoline) {
    std::vector<uint8_t> bytes = {0xFF, 0x25, 0, 0, 0, 0};
    putAddress(bytes, reinterpret_cast<uint64_t>(detour));
    const std::vector<uint8_t> relocated = relocatedCode(plan, trampoline + relayLength);
    bytes.insert(bytes.end(), relocated.begin(), relocated.end());
    return bytes;
}

// The entry's new bytes: the jump to the trampoline, then int3 over the rest of the moved bytes,
// which nothing reaches any more.
std::vector<uint8_t> entryPatch(const EntryRelocation &plan, uint64_t trampoline) {
    std::vector<uint8_t> patch(plan.movedBytes.size(), 0xCC);
    const uint64_t distance = trampoline - (plan.entry + InlineHook::jumpLength);
    patch[0] = 0xE9;
    for (int i = 0; i < 4; ++i) {
        patch[1 + i] = static_cast<uint8_t>(distance >> (8 * i));
    }
    return patch;
}

// Writes the patch over the entry while every other thread is suspended; one stopped among the
// moved instructions goes on at its instruction's copy. Returns why it was not written, or nothing.
// Nothing is allocated while the others are suspended: the reason is put into words after.
std::string patchWhileOthersWait(const EntryRelocation &plan, const std::vector<uint8_t> &patch,
                                 uint64_t relocatedAddress) {
    const uint64_t entry = plan.entry;
    const auto isInsideMovedBytes = [&](uint64_t address) {
        return address > entry && address - entry < plan.movedBytes.size();
    };
    bool threadBetweenInstructions = false;
    bool written = false;
    DWORD writeError = 0;
    {
        SuspendedThreads others;
        for (size_t i = 0; i < others.count(); ++i) {
            const uint64_t at = others.instructionPointer(i);
            threadBetweenInstructions |= isInsideMovedBytes(at) && !relocatedOffset(plan, at - entry);
        }
        if (!threadBetweenInstructions) {
            written = writeCode(reinterpret_cast<void *>(entry), patch.data(), patch.size());
            writeError = GetLastError();
        }
        for (size_t i = 0; written && i < others.count(); ++i) {
            const uint64_t at = others.instructionPointer(i);
            if (isInsideMovedBytes(at)) {
                others.setInstructionPointer(i, relocatedAddress + *relocatedOffset(plan, at - entry));
            }
        }
    }
    if (threadBetweenInstructions) {
        return "another thread is stopped inside one of its first instructions";
    }
    return written ? "" : windowsError("its page protection could not be changed", writeError);
}

} // namespace

std::unique_ptr<InlineHook> InlineHook::create(void *target, void *detour, void **original, std::string &error) {
    HookLock lock;
    const auto entry = reinterpret_cast<uint64_t>(target);
    const ReadableCode code = readableCodeAround(target);
    if (code.size == 0) {
        error = "its code can't be read";
        return nullptr;
    }
    const EntryRelocation plan = planEntryRelocation(code, entry, jumpLength);
    if (!plan.refusal.empty()) {
        error = plan.refusal;
        return nullptr;
    }
    // The relay comes first, where the entry's jump reaches; the relocated code after it, where its
    // displacements reach.
    const AddressRange starts = intersect(rel32Reach(entry + jumpLength), lowered(plan.placement, relayLength));
    uint8_t *trampoline = starts.empty() ? nullptr : allocateTrampoline(starts, entry, trampolineSize);
    if (trampoline == nullptr) {
        error = "no memory is free for its trampoline within 2 GB of it and of what its first instructions refer to";
        return nullptr;
    }
    const auto trampolineAddress = reinterpret_cast<uint64_t>(trampoline);
    const std::vector<uint8_t> bytes = trampolineBytes(plan, detour, trampolineAddress);
    if (bytes.size() > trampolineSize) {
        error = "its first instructions take more room than a trampoline has";
        return nullptr;
    }
    // No thread runs the trampoline before the entry leads to it.
    if (!writeCode(trampoline, bytes.data(), bytes.size())) {
        error = windowsError("its trampoline could not be written", GetLastError());
        return nullptr;
    }
    void *const previousOriginal = *original;
    *original = trampoline + relayLength;
    const std::string failure =
        patchWhileOthersWait(plan, entryPatch(plan, trampolineAddress), trampolineAddress + relayLength);
    if (!failure.empty()) {
        *original = previousOriginal;
        error = failure;
        return nullptr;
    }
    return std::unique_ptr<InlineHook>(
        new InlineHook(static_cast<uint8_t *>(target), plan.movedBytes, trampoline + relayLength));
}

InlineHook::~InlineHook() {
    HookLock lock;
    // A thread stopped at the entry runs the function's own first instruction when it goes on.
    SuspendedThreads others;
    writeCode(target_, savedBytes_.data(), savedBytes_.size());
}
