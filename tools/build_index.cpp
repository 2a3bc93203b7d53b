#include "build_index.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "instructions.h"
#include "side_by_side.h"

bool isRelocated(const BaseRelocations &relocations, uint32_t rva, size_t size) {
    const auto &fields = relocations.fields;
    // Fields are at most 8 bytes long: only those starting from rva - 7 to the run's end can cover it.
    auto field = std::lower_bound(fields.begin(), fields.end(), rva >= 7 ? rva - 7 : 0,
                                  [](const RelocatedField &f, uint32_t value) { return f.rva < value; });
    // The sum is taken in 64 bits, so a run that ends at the top of the 32-bit range doesn't wrap
    // to a small number and end the loop at once.
    for (; field != fields.end() && field->rva < uint64_t{rva} + size; ++field) {
        // A field that starts before the run counts only if it reaches into it: for rva 0x1000, 8
        // bytes at 0xFFC end at 0x1004 and do, while 4 bytes at 0xFFC end at 0x1000 and don't.
        if (uint64_t{field->rva} + field->size > rva) {
            return true;
        }
    }
    return false;
}

uint64_t referencedTextHash(const CodeImage &image, const uint8_t *target) {
    for (const MemoryRange &range : image.readable) {
        if (target < range.begin || target >= endOf(range)) {
            continue;
        }
        // Reading stops at the range's end or after 256 bytes, whichever comes first. The NUL must
        // lie within that limit, so the longest text that gets a hash has 255 characters.
        const size_t available = std::min(static_cast<size_t>(endOf(range) - target), longestText);
        uint64_t hash = hashStart;
        for (size_t k = 0; k < available; ++k) {
            const uint8_t value = target[k];
            if (value == 0) {
                // Here k is the text's length: "abc" gives 0 and "abcd" a hash. Setting the lowest
                // bit keeps a real hash from being 0, which stands for no text.
                return k >= shortestText ? hash | 1 : 0;
            }
            // One byte outside printable ASCII, a tab or line break included, rejects the whole
            // text rather than ending it there.
            if (value < 0x20 || value > 0x7E) {
                return 0;
            }
            hash = mixed(hash, value);
        }
        return 0;
    }
    return 0;
}

// Reads the byte at `at` before comparing it with `to`, so callers must make sure that `at` lies
// below `to`.
size_t paddingAt(const uint8_t *at, const uint8_t *to) {
    if (*at == 0xCC || (*at == 0x00 && at + 1 < to && at[1] == 0x00)) {
        return 1;
    }
    // The address given is 0 because only the length and the padding flag are used, not a target
    // worked out from it.
    const std::optional<ShapedInstruction> decoded = decodeShaped(at, static_cast<size_t>(to - at), 0);
    return decoded && decoded->isPadding ? decoded->layout.length : 0;
}

namespace {

// The relocated fields from a cursor on, for code walked lowest address first.
class RelocationCursor {
public:
    // Starts at the first field that could cover `from` or a byte after it.
    RelocationCursor(const BaseRelocations &relocations, uint32_t from) : fields_(relocations.fields) {
        next_ = static_cast<size_t>(
            std::lower_bound(fields_.begin(), fields_.end(), from >= 7 ? from - 7 : 0,
                             [](const RelocatedField &f, uint32_t value) { return f.rva < value; }) -
            fields_.begin());
    }
    // Whether byte rva + k is relocated, for k below length; rva never goes down between calls.
    uint32_t relocatedBytes(uint32_t rva, uint8_t length, bool (&relocated)[16]) {
        while (next_ < fields_.size() && uint64_t{fields_[next_].rva} + fields_[next_].size <= rva) {
            ++next_;
        }
        uint32_t count = 0;
        std::fill(std::begin(relocated), std::end(relocated), false);
        for (size_t f = next_; f < fields_.size() && fields_[f].rva < uint64_t{rva} + length; ++f) {
            for (uint32_t b = fields_[f].rva; b < uint64_t{fields_[f].rva} + fields_[f].size; ++b) {
                if (b >= rva && b < rva + length && !relocated[b - rva]) {
                    relocated[b - rva] = true;
                    ++count;
                }
            }
        }
        return count;
    }

private:
    const std::vector<RelocatedField> &fields_;
    size_t next_ = 0;
};

// A call waits here because its target may lie in a function not added yet. The first two members
// are indexes into the index's functions and instructions; the target is an RVA until finish
// resolves it.
struct PendingCall {
    uint32_t function;
    uint32_t instruction;
    uint32_t target;
    // A RIP-relative operand that takes the address (a function pointer), not a call: it names the
    // function for the instruction's comparisons, but adds no edge to the call graph.
    bool onlyRefers;
};

class Indexer {
public:
    // Indexes code from the RVA `from` on, lowest address first.
    Indexer(const CodeImage &image, const BaseRelocations &relocations, uint32_t from)
        : image_(image), relocations_(relocations, from) {}

    // Room for what this many bytes of code hold, about: growing by small steps costs much where
    // one heap serves every thread.
    void reserve(size_t codeBytes) {
        index_.instructions.reserve(codeBytes / 3);
        index_.functions.reserve(codeBytes / 128);
        calls_.reserve(codeBytes / 16);
    }

    // Appends what the indexers after the first, this one, found in the code after its, in order.
    void append(const std::vector<Indexer> &parts) {
        size_t functions = index_.functions.size(), instructions = index_.instructions.size(), calls = calls_.size();
        for (size_t k = 1; k < parts.size(); ++k) {
            functions += parts[k].index_.functions.size();
            instructions += parts[k].index_.instructions.size();
            calls += parts[k].calls_.size();
        }
        index_.functions.reserve(functions);
        index_.instructions.reserve(instructions);
        calls_.reserve(calls);
        for (size_t k = 1; k < parts.size(); ++k) {
            append(parts[k]);
        }
    }

    // Appends what another indexer found in code after this one's.
    void append(const Indexer &later) {
        const uint32_t functions = static_cast<uint32_t>(index_.functions.size());
        const uint32_t instructions = static_cast<uint32_t>(index_.instructions.size());
        for (IndexedFunction function : later.index_.functions) {
            function.firstInstruction += instructions;
            index_.functions.push_back(function);
        }
        index_.instructions.insert(index_.instructions.end(), later.index_.instructions.begin(),
                                   later.index_.instructions.end());
        for (PendingCall call : later.calls_) {
            call.function += functions;
            call.instruction += instructions;
            calls_.push_back(call);
        }
    }

    // Decodes [start, end) as one function and adds it; `end` is where decoding must stop.
    void addFunction(const uint8_t *start, const uint8_t *end, bool fromUnwindTable, bool isFragment = false) {
        IndexedFunction function{};
        function.start = rvaOf(start);
        function.fromUnwindTable = fromUnwindTable;
        function.isFragment = isFragment;
        function.firstInstruction = static_cast<uint32_t>(index_.instructions.size());
        uint64_t code = hashStart;
        uint64_t shapes = hashStart;
        uint64_t texts = hashStart;
        bool anyText = false;
        const uint8_t *at = start;
        while (at < end) {
            // The instruction's address in memory is passed, so the decoded target can be compared
            // directly with start, end and the image's bounds.
            const std::optional<ShapedInstruction> decoded =
                decodeShaped(at, static_cast<size_t>(end - at), reinterpret_cast<uintptr_t>(at));
            if (!decoded) {
                break;
            }
            const uint32_t rva = rvaOf(at);
            const InstructionLayout &layout = decoded->layout;
            bool relocated[16];
            relocations_.relocatedBytes(rva, layout.length, relocated);
            // The length goes in ahead of the bytes, so the hash also depends on where each
            // instruction ends.
            code = mixed(code, layout.length);
            for (uint8_t k = 0; k < layout.length; ++k) {
                const bool moves =
                    relocated[k] || (k >= layout.relative.offset && k < layout.relative.offset + layout.relative.size);
                // A moving byte is hashed as 0 instead of left out. A 5-byte call with its
                // displacement at offset 1 adds 5, the opcode and four zeros, wherever its target
                // lies.
                code = mixed(code, moves ? 0 : at[k]);
            }
            shapes = mixedWord(shapes, decoded->shape);
            index_.instructions.push_back({rva, static_cast<uint32_t>(decoded->shape), noCallee});
            if (decoded->target) {
                const uint8_t *target = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(*decoded->target));
                if (layout.relativeIsBranch) {
                    // A jump within the function is no edge, but a call is kept even when it leads
                    // back into the function, so recursion shows in the call graph.
                    const bool leaves = target < start || target >= end;
                    if ((decoded->isCall || leaves) && target >= image_.base && target < image_.base + image_.size) {
                        calls_.push_back({static_cast<uint32_t>(index_.functions.size()),
                                          static_cast<uint32_t>(index_.instructions.size() - 1), rvaOf(target), false});
                    }
                } else if (const uint64_t text = referencedTextHash(image_, target); text != 0) {
                    // Text is tried before the address is taken as a reference, so an operand that
                    // points at readable text never names a function. Order and repeats both
                    // change this hash.
                    texts = mixedWord(texts, text);
                    anyText = true;
                } else if (target >= image_.base && target < image_.base + image_.size) {
                    calls_.push_back({static_cast<uint32_t>(index_.functions.size()),
                                      static_cast<uint32_t>(index_.instructions.size() - 1), rvaOf(target), true});
                }
            }
            at += layout.length;
        }
        // The end is the given one even when decoding stopped early. functionAt then still finds
        // the function for an RVA in the undecoded rest, while instructionAt finds no instruction
        // there.
        function.end = rvaOf(end);
        function.instructionCount = static_cast<uint32_t>(index_.instructions.size()) - function.firstInstruction;
        // The lowest bit is set so that no hash is 0, the value the matchers read as no key.
        function.codeHash = code | 1;
        function.shapeHash = shapes | 1;
        function.textHash = anyText ? texts | 1 : 0;
        index_.functions.push_back(function);
    }

    // The functions in code the unwind table leaves out: each from the first instruction after
    // padding to a return or jump that padding, the gap's end or a byte that is no instruction
    // follows.
    void sweep(const uint8_t *from, const uint8_t *to) {
        const uint8_t *at = from;
        while (at < to) {
            const size_t skipped = paddingAt(at, to);
            if (skipped > 0) {
                at += skipped;
                continue;
            }
            const uint8_t *start = at;
            // The farthest a branch of the function leads: code up to there is still the function's.
            const uint8_t *reach = at;
            while (at < to) {
                const std::optional<ShapedInstruction> decoded =
                    decodeShaped(at, static_cast<size_t>(to - at), reinterpret_cast<uintptr_t>(at));
                if (!decoded) {
                    break;
                }
                const InstructionLayout &layout = decoded->layout;
                // Advances first, so that the checks below look at what follows the instruction.
                // They test for the gap's end before paddingAt reads a byte.
                at += layout.length;
                if (decoded->target && layout.relativeIsBranch && !decoded->isCall) {
                    const uint8_t *target = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(*decoded->target));
                    // Only a forward target inside the gap extends the reach. If a branch leads to
                    // 0x120 and a return ends at 0x111 with no padding after it, the function goes
                    // on; a return that ends at 0x121 closes it.
                    reach = target > reach && target < to ? target : reach;
                }
                // An indirect jump (a switch's) leads to code the sweep can't see: only padding ends it.
                if (layout.endsFlow &&
                    (at >= to || paddingAt(at, to) > 0 || (!decoded->isComputedJump && at >= reach))) {
                    break;
                }
            }
            if (at == start) {
                ++at; // no instruction starts here: a byte of data
                continue;
            }
            // The code is decoded a second time because addFunction needs the function's end to
            // tell jumps that leave it from those that stay inside.
            addFunction(start, at, false);
        }
    }

    BuildIndex finish() {
        // The calls, by caller, resolved to the functions they lead to: only a function's start counts.
        std::vector<std::vector<uint32_t>> calleesOf(index_.functions.size());
        std::vector<std::vector<uint32_t>> callersOf(index_.functions.size());
        for (const PendingCall &call : calls_) {
            // A target inside a function but not at its start is dropped, as is one in a fragment,
            // and the instruction keeps noCallee.
            const size_t callee = functionAt(index_, call.target);
            if (callee == noFunction || index_.functions[callee].start != call.target ||
                index_.functions[callee].isFragment) {
                continue;
            }
            index_.instructions[call.instruction].callee = static_cast<uint32_t>(callee);
            if (!call.onlyRefers) {
                // Callees keep call order and repeats, so calls to A, B and A give three entries,
                // while the callers are sorted and reduced to one entry each further down.
                calleesOf[call.function].push_back(static_cast<uint32_t>(callee));
                callersOf[callee].push_back(call.function);
            }
        }
        for (size_t f = 0; f < index_.functions.size(); ++f) {
            IndexedFunction &function = index_.functions[f];
            function.firstCallee = static_cast<uint32_t>(index_.callees.size());
            function.calleeCount = static_cast<uint32_t>(calleesOf[f].size());
            index_.callees.insert(index_.callees.end(), calleesOf[f].begin(), calleesOf[f].end());
            std::vector<uint32_t> &callers = callersOf[f];
            std::sort(callers.begin(), callers.end());
            callers.erase(std::unique(callers.begin(), callers.end()), callers.end());
            function.firstCaller = static_cast<uint32_t>(index_.callers.size());
            function.callerCount = static_cast<uint32_t>(callers.size());
            index_.callers.insert(index_.callers.end(), callers.begin(), callers.end());
        }
        return std::move(index_);
    }

private:
    uint32_t rvaOf(const uint8_t *at) const { return static_cast<uint32_t>(at - image_.base); }

    // Held by reference, like the relocation fields in the cursor, so both must outlive the
    // indexer.
    const CodeImage &image_;
    RelocationCursor relocations_;
    BuildIndex index_;
    std::vector<PendingCall> calls_;
};

} // namespace

namespace {

// One step of indexing, in address order: a function the unwind table gives, or the gap before it
// that the sweep reads.
struct IndexStep {
    const uint8_t *begin;
    const uint8_t *end;
    bool isGap;
    bool chained;
};

std::vector<IndexStep> indexSteps(const CodeImage &image, std::vector<UnwindEntry> table) {
    std::sort(table.begin(), table.end(), [](const UnwindEntry &a, const UnwindEntry &b) { return a.begin < b.begin; });
    std::vector<IndexStep> steps;
    size_t next = 0;
    for (const MemoryRange &range : image.code) {
        const uint8_t *cursor = range.begin;
        const uint8_t *rangeEnd = endOf(range);
        for (; next < table.size() && image.base + table[next].begin < rangeEnd; ++next) {
            const UnwindEntry &entry = table[next];
            const uint8_t *begin = image.base + entry.begin;
            const uint8_t *end = std::min<const uint8_t *>(image.base + entry.end, rangeEnd);
            // An entry that lies before the range, inside the last, or is empty adds nothing.
            if (begin < cursor || end <= begin) {
                continue;
            }
            steps.push_back({cursor, begin, true, false});
            steps.push_back({begin, end, false, entry.chained});
            cursor = end;
        }
        steps.push_back({cursor, rangeEnd, true, false});
    }
    return steps;
}

// Code of this many bytes, at least, is indexed by one thread: fewer would cost more to start.
constexpr size_t bytesPerThread = size_t{1} << 20;

} // namespace

BuildIndex indexBuild(const CodeImage &image, const std::vector<UnwindEntry> &unwindTable,
                      const BaseRelocations &relocations) {
    size_t bytes = 0;
    for (const MemoryRange &range : image.code) {
        bytes += range.size;
    }
    return indexBuildInParts(image, unwindTable, relocations, threadsFor(bytes, bytesPerThread));
}

BuildIndex indexBuildInParts(const CodeImage &image, const std::vector<UnwindEntry> &unwindTable,
                             const BaseRelocations &relocations, size_t parts) {
    const std::vector<IndexStep> steps = indexSteps(image, unwindTable);
    size_t bytes = 0;
    for (const IndexStep &step : steps) {
        bytes += static_cast<size_t>(step.end - step.begin);
    }
    // Each step depends only on the image, so runs of steps are indexed side by side and joined in
    // order: the same index as one thread makes.
    const size_t threads = std::max<size_t>(1, parts);
    std::vector<size_t> firstStep{0};
    for (size_t k = 0, done = 0; k < steps.size() && firstStep.size() < threads; ++k) {
        done += static_cast<size_t>(steps[k].end - steps[k].begin);
        if (done * threads >= bytes * firstStep.size() && k + 1 < steps.size()) {
            firstStep.push_back(k + 1);
        }
    }
    firstStep.push_back(steps.size());
    std::vector<Indexer> indexers;
    indexers.reserve(firstStep.size());
    for (size_t part = 0; part + 1 < firstStep.size(); ++part) {
        const uint32_t from =
            firstStep[part] < steps.size() ? static_cast<uint32_t>(steps[firstStep[part]].begin - image.base) : 0;
        indexers.emplace_back(image, relocations, from);
    }
    const auto indexPart = [&](size_t part) {
        size_t partBytes = 0;
        for (size_t k = firstStep[part]; k < firstStep[part + 1]; ++k) {
            partBytes += static_cast<size_t>(steps[k].end - steps[k].begin);
        }
        indexers[part].reserve(partBytes);
        for (size_t k = firstStep[part]; k < firstStep[part + 1]; ++k) {
            const IndexStep &step = steps[k];
            if (step.isGap) {
                indexers[part].sweep(step.begin, step.end);
            } else {
                indexers[part].addFunction(step.begin, step.end, true, step.chained);
            }
        }
    };
    runSideBySide(indexers.size(), indexPart);
    indexers[0].append(indexers);
    return indexers[0].finish();
}

size_t functionAt(const BuildIndex &index, uint32_t rva) {
    const auto &functions = index.functions;
    // Finds the first function that starts above rva; the one before it is the only one that can
    // hold rva, as none overlap. The end check then rules out an RVA in the gap after it.
    auto after = std::upper_bound(functions.begin(), functions.end(), rva,
                                  [](uint32_t value, const IndexedFunction &f) { return value < f.start; });
    if (after == functions.begin()) {
        return noFunction;
    }
    const IndexedFunction &function = *(after - 1);
    return rva < function.end ? static_cast<size_t>(after - 1 - functions.begin()) : noFunction;
}

size_t instructionAt(const BuildIndex &index, size_t function, uint32_t rva) {
    const IndexedFunction &f = index.functions[function];
    const auto first = index.instructions.begin() + f.firstInstruction;
    const auto last = first + f.instructionCount;
    const auto found =
        std::lower_bound(first, last, rva, [](const IndexedInstruction &i, uint32_t value) { return i.rva < value; });
    // The result counts from the function's first instruction, not from the start of
    // index.instructions. An RVA in the middle of an instruction gives noFunction.
    return found != last && found->rva == rva ? static_cast<size_t>(found - first) : noFunction;
}
