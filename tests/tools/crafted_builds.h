// Two builds of one program made from real x86-64 instructions: functions of prologues, loads, calls
// and branches, laid out at 16-byte boundaries with int3 padding, their call and RIP-relative
// displacements computed from where the code and the data lie in each build. An update is a change
// to the functions; laying them out again moves everything after it.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "build_index.h"
#include "site_finder.h"

namespace crafted {

struct Instruction {
    std::vector<uint8_t> bytes;
    // For a call (E8 rel32): the index of the function called.
    int callee = -1;
    // For a RIP-relative operand: where its displacement lies, and the data it refers to.
    int ripOffset = -1;
    uint32_t data = 0;
};

using Function = std::vector<Instruction>;

inline Instruction call(int callee) { return {{0xE8, 0, 0, 0, 0}, callee}; }
inline Instruction load(uint32_t data) { return {{0x48, 0x8B, 0x05, 0, 0, 0, 0}, -1, 3, data}; }
inline Instruction leaRcx(uint32_t data) { return {{0x48, 0x8D, 0x0D, 0, 0, 0, 0}, -1, 3, data}; }

inline const Instruction pushRbp = {{0x55}};
inline const Instruction pushRdi = {{0x57}};

// A function of its own: a prologue, a body drawn from common instructions with its own immediates,
// calls to lower functions, and the epilogue.
inline Function randomFunction(std::mt19937 &random, int index) {
    const auto byte = [&] { return static_cast<uint8_t>(random()); };
    Function function = {{{0x48, 0x89, 0x5C, 0x24, 0x08}}, pushRdi, {{0x48, 0x83, 0xEC, 0x20}}, {{0x48, 0x8B, 0xD9}}};
    const int length = 12 + static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) {
        switch (random() % 9) {
        case 0:
            function.push_back(index > 0 ? call(static_cast<int>(random() % index)) : load(random() % 0x1000 * 8));
            break;
        case 1:
            function.push_back(load(random() % 0x1000 * 8));
            break;
        case 2:
            function.push_back(leaRcx(random() % 0x1000 * 8));
            break;
        case 3:
            function.push_back({{0xB9, byte(), byte(), 0, 0}}); // mov ecx, imm32
            break;
        case 4:
            function.push_back({{0x48, 0x8B, 0x43, byte()}}); // mov rax, [rbx+imm8]
            break;
        case 5:
            function.push_back({{0x89, 0x47, byte()}}); // mov [rdi+imm8], eax
            break;
        case 6:
            function.push_back({{0x85, 0xC0}});                                  // test eax, eax
            function.push_back({{0x74, static_cast<uint8_t>(random() % 0x20)}}); // je short
            break;
        case 7:
            function.push_back({{0x48, 0x83, 0xF8, byte()}}); // cmp rax, imm8
            break;
        default:
            function.push_back({{0x48, 0x8B, 0xCB}}); // mov rcx, rbx
            break;
        }
    }
    function.push_back({{0x48, 0x8B, 0x5C, 0x24, 0x30}}); // mov rbx, [rsp+0x30]
    function.push_back({{0x48, 0x83, 0xC4, 0x20}});       // add rsp, 0x20
    function.push_back({{0x5F}});                         // pop rdi
    function.push_back({{0xC3}});                         // ret
    return function;
}

inline Function functionOfSeed(uint32_t seed, int index) {
    std::mt19937 random(seed);
    return randomFunction(random, index);
}

inline std::vector<Function> randomProgram(uint32_t seed, int count) {
    std::mt19937 random(seed);
    std::vector<Function> functions;
    for (int f = 0; f < count; ++f) {
        functions.push_back(randomFunction(random, f));
    }
    return functions;
}

// The calls into functions first to first + count - 1 lead to function `to` instead.
inline void redirectCalls(std::vector<Function> &functions, int first, int count, int to) {
    for (Function &function : functions) {
        for (Instruction &instruction : function) {
            const bool into = instruction.callee >= first && instruction.callee < first + count;
            instruction.callee = into ? to : instruction.callee;
        }
    }
}

// Functions 29, 30 and 31 rewritten, and another put after 30: no window decides for 30, and its
// rank between the neighbours found once says nothing.
inline void rewriteAroundWithOneMore(std::vector<Function> &functions) {
    for (int function : {29, 30, 31}) {
        functions[static_cast<size_t>(function)] = functionOfSeed(100 + static_cast<uint32_t>(function), function);
    }
    functions.insert(functions.begin() + 31, functionOfSeed(132, 31));
}

// The function as a new compiler might make it: other registers and stack slots, the same kind of
// instruction on the same kind of operand, the same structure offsets and immediates. Hardly a
// byte of it agrees with the old.
inline Function recompiled(Function function) {
    const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> rewrites = {
        {{0x48, 0x89, 0x5C, 0x24, 0x08}, {0x48, 0x89, 0x74, 0x24, 0x10}}, // mov [rsp+8], rbx: [rsp+0x10], rsi
        {{0x48, 0x8B, 0x5C, 0x24, 0x30}, {0x48, 0x8B, 0x74, 0x24, 0x38}}, // and back
        {{0x57}, {0x56}},                                                 // push rdi: push rsi
        {{0x5F}, {0x5E}},                                                 // pop rdi: pop rsi
        {{0x48, 0x8B, 0xD9}, {0x48, 0x8B, 0xF9}},                         // mov rbx, rcx: mov rdi, rcx
        {{0x48, 0x8B, 0xCB}, {0x48, 0x8B, 0xCF}},                         // mov rcx, rbx: mov rcx, rdi
        {{0x85, 0xC0}, {0x85, 0xFF}},                                     // test eax, eax: test edi, edi
    };
    for (Instruction &instruction : function) {
        std::vector<uint8_t> &bytes = instruction.bytes;
        for (const auto &[from, to] : rewrites) {
            if (bytes == from) {
                bytes = to;
            }
        }
        if (bytes.size() == 4 && bytes[0] == 0x48 && bytes[1] == 0x8B && bytes[2] == 0x43) {
            bytes[2] = 0x47; // mov rax, [rbx+d]: mov rax, [rdi+d]
        } else if (bytes.size() == 3 && bytes[0] == 0x89 && bytes[1] == 0x47) {
            bytes[1] = 0x43; // mov [rdi+d], eax: mov [rbx+d], eax
        } else if (bytes.size() == 4 && bytes[0] == 0x48 && bytes[1] == 0x83 && bytes[2] == 0xF8) {
            bytes[2] = 0xFF; // cmp rax, imm8: cmp rdi, imm8
        } else if (bytes.size() == 5 && bytes[0] == 0xB9) {
            bytes[0] = 0xBA; // mov ecx, imm32: mov edx, imm32
        } else if (instruction.ripOffset == 3) {
            bytes[2] = bytes[2] == 0x05 ? 0x0D : 0x15; // rax or rcx from RIP-relative: rcx or rdx
        }
    }
    return function;
}

// A build: the functions laid out from a 16-byte boundary each, int3 between them, and the data
// they refer to after the code, at dataOffset; with an unwind table's function starts when asked,
// those of the `leaves` left out (the unwind table's entries leave them out too).
class Build {
public:
    Build(const std::vector<Function> &functions, uint32_t dataOffset, bool withFunctionStarts = false,
          const std::vector<size_t> &leaves = {}) {
        size_t at = 0x40;
        for (const Function &function : functions) {
            at = (at + 15) / 16 * 16;
            entries_.push_back(at);
            std::vector<size_t> starts;
            for (const Instruction &instruction : function) {
                starts.push_back(at);
                at += instruction.bytes.size();
            }
            starts_.push_back(starts);
            ends_.push_back(at);
        }
        bytes_.assign((at + 15) / 16 * 16 + 0x40, 0xCC);
        for (size_t f = 0; f < functions.size(); ++f) {
            for (size_t i = 0; i < functions[f].size(); ++i) {
                const Instruction &instruction = functions[f][i];
                const size_t start = starts_[f][i];
                std::copy(instruction.bytes.begin(), instruction.bytes.end(), bytes_.begin() + start);
                const size_t next = start + instruction.bytes.size();
                if (instruction.callee >= 0) {
                    write32(start + 1, static_cast<int32_t>(entries_[instruction.callee] - next));
                }
                if (instruction.ripOffset >= 0) {
                    write32(start + instruction.ripOffset, static_cast<int32_t>(dataOffset + instruction.data - next));
                }
            }
        }
        image_ = {bytes_.data(), static_cast<uint32_t>(bytes_.size()), {{bytes_.data(), bytes_.size()}}, {}};
        for (size_t f = 0; f < entries_.size(); ++f) {
            if (std::find(leaves.begin(), leaves.end(), f) == leaves.end()) {
                unwindTable_.push_back({static_cast<uint32_t>(entries_[f]), static_cast<uint32_t>(ends_[f])});
            }
        }
        image_.calls = indexCalls(image_);
        if (withFunctionStarts) {
            for (size_t f = 0; f < entries_.size(); ++f) {
                if (std::find(leaves.begin(), leaves.end(), f) == leaves.end()) {
                    image_.functionStarts.push_back(static_cast<uint32_t>(entries_[f]));
                }
            }
        }
    }
    Build(const Build &) = delete;
    Build &operator=(const Build &) = delete;

    const CodeImage &image() const { return image_; }
    // The unwind table's entries of the functions, the leaves left out.
    const std::vector<UnwindEntry> &unwindTable() const { return unwindTable_; }
    uint32_t entryRva(size_t function) const { return static_cast<uint32_t>(entries_[function]); }
    uint32_t instructionRva(size_t function, size_t index) const {
        return static_cast<uint32_t>(starts_[function][index]);
    }
    const uint8_t *entry(size_t function) const { return bytes_.data() + entries_[function]; }
    const uint8_t *instruction(size_t function, size_t index) const { return bytes_.data() + starts_[function][index]; }

private:
    void write32(size_t at, int32_t value) { std::memcpy(&bytes_[at], &value, sizeof value); }

    std::vector<uint8_t> bytes_;
    std::vector<size_t> entries_;
    std::vector<std::vector<size_t>> starts_;
    std::vector<size_t> ends_;
    std::vector<UnwindEntry> unwindTable_;
    CodeImage image_;
};

} // namespace crafted
