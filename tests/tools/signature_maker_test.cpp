// makeSignature, findReferences and readBaseRelocations on an image made by hand: PE headers, a code
// section of random bytes with real instruction sequences placed in it, an unwind table and a base
// relocation table.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "signature_maker.h"
#include "tests/engine/hand_made_image.h"

namespace {

constexpr DWORD page = 0x1000;
constexpr DWORD codeRva = page;
constexpr DWORD codeSize = 12 * page;
constexpr DWORD unwindRva = codeRva + codeSize;
constexpr DWORD relocationRva = unwindRva + page;
constexpr DWORD imageSize = relocationRva + page;

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class HandMadeImage {
public:
    HandMadeImage() {
        base_ = static_cast<uint8_t *>(VirtualAlloc(nullptr, imageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        writeImageHeaders(base_, page, imageSize,
                          {sectionHeader(".text", codeRva, codeSize,
                                         IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ)});
        headers().OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
        std::mt19937 random(7);
        for (DWORD at = codeRva; at < codeRva + codeSize; ++at) {
            base_[at] = static_cast<uint8_t>(random());
        }
    }
    HandMadeImage(const HandMadeImage &) = delete;
    HandMadeImage &operator=(const HandMadeImage &) = delete;
    ~HandMadeImage() { VirtualFree(base_, 0, MEM_RELEASE); }

    void place(DWORD rva, const Bytes &bytes) { std::memcpy(base_ + rva, bytes.data(), bytes.size()); }
    IMAGE_NT_HEADERS64 &headers() { return *reinterpret_cast<IMAGE_NT_HEADERS64 *>(base_ + 0x80); }
    void setDirectory(unsigned index, DWORD rva, DWORD size) {
        headers().OptionalHeader.DataDirectory[index] = {rva, size};
    }

    // Functions for the unwind table, sorted by start.
    void setFunctions(const std::vector<RUNTIME_FUNCTION> &functions) {
        std::memcpy(base_ + unwindRva, functions.data(), functions.size() * sizeof(RUNTIME_FUNCTION));
        setDirectory(IMAGE_DIRECTORY_ENTRY_EXCEPTION, unwindRva,
                     static_cast<DWORD>(functions.size() * sizeof(RUNTIME_FUNCTION)));
    }
    // A relocation table of the given bytes (blocks with their entries).
    void setRelocations(const Bytes &table) {
        place(relocationRva, table);
        setDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, relocationRva, static_cast<DWORD>(table.size()));
    }

    CodeImage image() const { return {base_, imageSize, {{base_ + codeRva, codeSize}}}; }

private:
    uint8_t *base_;
};

Bytes le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}
Bytes le16(uint16_t value) { return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}; }

// A relocation block for the page at pageRva, its entries given as (type, offset) pairs.
Bytes relocationBlock(uint32_t pageRva, const std::vector<std::pair<unsigned, unsigned>> &entries) {
    Bytes block = le32(pageRva) + le32(static_cast<uint32_t>(8 + 2 * entries.size()));
    for (const auto &[type, offset] : entries) {
        block = block + le16(static_cast<uint16_t>(type << 12 | offset));
    }
    return block;
}

// makeSignature and referenceSignatures with the image indexed first, as the tool does.
MakeResult makeAt(const CodeImage &image, const BaseRelocations &relocations, uint32_t rva) {
    return makeSignature(image, relocations, indexBuild(image, unwindEntries(image), relocations), rva);
}
std::vector<ReferenceSignature> referencesAt(const CodeImage &image, uint32_t rva, size_t limit) {
    const BaseRelocations none;
    return referenceSignatures(image, none, indexBuild(image, unwindEntries(image), none), rva, limit);
}

std::string textOf(const MadeSignature &made) { return signatureText(made.pattern.data(), made.mask.c_str()); }

std::vector<std::string> mnemonicsOf(const MadeSignature &made) {
    std::vector<std::string> mnemonics;
    for (const SignedInstruction &instruction : made.instructions) {
        mnemonics.push_back(instruction.mnemonic);
    }
    return mnemonics;
}

// mov rax, [rip + d]; test rax, rax; je +5; call d; mov rcx, rax; mov rax, imm64 (relocated); ret.
const Bytes loadAndCall = Bytes{0x48, 0x8B, 0x05} + le32(0x1234) + Bytes{0x48, 0x85, 0xC0, 0x74, 0x05, 0xE8} +
                          le32(0x400) + Bytes{0x48, 0x8B, 0xC8, 0x48, 0xB8} + le32(0x40001000) + le32(0x1) +
                          Bytes{0xC3};

TEST(SignatureMaker, GrowsByWholeInstructionsWithMovingBytesAsWildcards) {
    HandMadeImage image;
    const DWORD site = codeRva + 0x4000;
    image.place(site, loadAndCall);
    // Copies of the first 17 bytes (their displacements other) and of the first 20 (the relocated
    // address other) make the signature grow past the mov rax, imm64 to the ret.
    Bytes copy = loadAndCall;
    copy[3] = 0x99;
    copy[13] = 0x77;
    copy[17] = 0x90;
    image.place(codeRva + 0x1000, copy);
    copy = loadAndCall;
    copy[25] = 0x13;
    copy[30] = 0x90;
    image.place(codeRva + 0x2000, copy);
    const DWORD relocatedPage = (site + 22) & ~0xFFFu;
    image.setRelocations(relocationBlock(
        relocatedPage, {{IMAGE_REL_BASED_DIR64, site + 22 - relocatedPage}, {IMAGE_REL_BASED_ABSOLUTE, 0}}));
    std::string error;
    const std::optional<BaseRelocations> relocations = readBaseRelocations(image.image(), error);
    ASSERT_TRUE(relocations) << error;

    const MakeResult result = makeAt(image.image(), *relocations, site);
    ASSERT_TRUE(result.made) << result.reason;
    EXPECT_EQ(textOf(*result.made),
              "48 8B 05 ?? ?? ?? ?? 48 85 C0 74 ?? E8 ?? ?? ?? ?? 48 8B C8 48 B8 ?? ?? ?? ?? ?? ?? ?? ?? C3");
    EXPECT_EQ(mnemonicsOf(*result.made), (std::vector<std::string>{"mov", "test", "jz", "call", "mov", "mov", "ret"}));
    EXPECT_EQ(result.made->instructions[3].offset, 12u);
    // The call's target is written as an RVA.
    char callText[32];
    std::snprintf(callText, sizeof callText, "call 0x%016llX", static_cast<unsigned long long>(site + 17 + 0x400));
    EXPECT_EQ(result.made->instructions[3].text, callText);
    // Without the relocations, the address's bytes are fixed, and tell the site from the second copy.
    const MakeResult unrelocated = makeAt(image.image(), BaseRelocations{}, site);
    ASSERT_TRUE(unrelocated.made) << unrelocated.reason;
    EXPECT_EQ(textOf(*unrelocated.made),
              "48 8B 05 ?? ?? ?? ?? 48 85 C0 74 ?? E8 ?? ?? ?? ?? 48 8B C8 48 B8 00 10 00 40 01 00 00 00 C3");
    // It grows to the ret, which ends the function: the first copy still differs in one fixed byte only.
    EXPECT_EQ(unrelocated.made->margin, 1u);
}

TEST(SignatureMaker, DropsTrailingWildcardsAndGrowsNoFurtherThanItsFunction) {
    HandMadeImage image;
    const DWORD site = codeRva + 0x4000;
    // mov [rsp+8], rbx; mov [rsp+16], rsi (ten fixed bytes, twice in the image), then a call, where the
    // function ends as the unwind table gives it.
    const Bytes prologue = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x74, 0x24, 0x10};
    image.place(site, prologue + Bytes{0xE8} + le32(0x10) + Bytes{0x90});
    image.place(codeRva + 0x100, prologue + Bytes{0x33, 0xC0});
    image.setFunctions({{site, site + 15, 0}});
    const MakeResult result = makeAt(image.image(), BaseRelocations{}, site);
    ASSERT_TRUE(result.made) << result.reason;
    EXPECT_EQ(textOf(*result.made), "48 89 5C 24 08 48 89 74 24 10 E8");
    EXPECT_EQ(mnemonicsOf(*result.made), (std::vector<std::string>{"mov", "mov", "call"}));
    // The copy differs in the call's opcode only.
    EXPECT_EQ(result.made->margin, 1u);
}

// push rbx; push rsi; push rdi; sub rsp, 0x150: a prologue that many functions share but for the frame size.
const Bytes prologue150 = {0x40, 0x53, 0x56, 0x57, 0x48, 0x81, 0xEC, 0x50, 0x01, 0x00, 0x00};

struct MarginCase {
    const char *what;
    // What follows the prologue at the site, and at a start elsewhere whose prologue's frame is 0x160.
    Bytes site;
    Bytes alike;
    const char *made;
    size_t margin;
};

TEST(SignatureMaker, GrowsPastUniqueUntilEveryOtherStartDiffersInFourFixedBytes) {
    // mov rdi, rdx; mov rbx, rcx; cmp byte [rcx+0x40], 0; xorps xmm0, xmm0; ret, and the same but for
    // mov r8, rdx (two bytes other) and cmp byte [rcx+0x40], 1 (one; a field's offset would count none).
    const Bytes body = {0x48, 0x8B, 0xFA, 0x48, 0x8B, 0xD9, 0x80, 0x79, 0x40, 0x00, 0x0F, 0x57, 0xC0, 0xC3};
    const Bytes otherBody = {0x4C, 0x8B, 0xC2, 0x48, 0x8B, 0xD9, 0x80, 0x79, 0x40, 0x01, 0x0F, 0x57, 0xC0, 0xC3};
    const std::vector<MarginCase> cases = {
        // Unique after the prologue already, where the other start differs in one byte: grown until
        // it differs in four, at the cmp.
        {"four bytes apart after the cmp", body, otherBody,
         "40 53 56 57 48 81 EC 50 01 00 00 48 8B FA 48 8B D9 80 79 40 00", 4},
        // Alike but for the frame size through 64 bytes: made all the same, its margin one byte.
        {"one byte apart within 64 bytes", Bytes(53, 0x90), Bytes(53, 0x90), nullptr, 1},
    };
    for (const MarginCase &c : cases) {
        SCOPED_TRACE(c.what);
        HandMadeImage image;
        const DWORD site = codeRva + 0x4000;
        image.place(site, prologue150 + c.site);
        Bytes alike = prologue150 + c.alike;
        alike[7] = 0x60;
        image.place(codeRva + 0x1000, alike);
        const MakeResult result = makeAt(image.image(), BaseRelocations{}, site);
        ASSERT_TRUE(result.made) << result.reason;
        // Where the margin can't be had, as far as 64 bytes go.
        std::string made = c.made != nullptr ? c.made : "40 53 56 57 48 81 EC 50 01 00 00";
        for (size_t k = c.made != nullptr ? maxMadeLength : prologue150.size(); k < maxMadeLength; ++k) {
            made += " 90";
        }
        EXPECT_EQ(textOf(*result.made), made);
        EXPECT_EQ(result.made->margin, c.margin);
    }
}

// Code alike but for its stack slots is one reshuffled frame away from matching instead: the slots'
// bytes make a signature unique, but count nothing towards its margin.
TEST(SignatureMaker, CountsNoStackSlotTowardsTheMargin) {
    // mov [rsp+0x20], rcx; mov [rsp+0x28], rdx; mov [rsp+0x30], rax; mov [rsp+0x38], rbx, and the
    // same stores to slots 0x40 higher after a frame of 0x160.
    const Bytes stores = {0x48, 0x89, 0x4C, 0x24, 0x20, 0x48, 0x89, 0x54, 0x24, 0x28,
                          0x48, 0x89, 0x44, 0x24, 0x30, 0x48, 0x89, 0x5C, 0x24, 0x38};
    Bytes alike = prologue150 + stores + Bytes(33, 0x90);
    alike[7] = 0x60;
    for (size_t slot : {15, 20, 25, 30}) {
        alike[slot] += 0x40;
    }
    HandMadeImage image;
    const DWORD site = codeRva + 0x4000;
    image.place(site, prologue150 + stores + Bytes(33, 0x90));
    image.place(codeRva + 0x1000, alike);
    const MakeResult result = makeAt(image.image(), BaseRelocations{}, site);
    ASSERT_TRUE(result.made) << result.reason;
    // Five bytes apart after the stores, but the frame size alone counts: grown to 64 bytes.
    EXPECT_EQ(result.made->mask.size(), maxMadeLength);
    EXPECT_EQ(result.made->margin, 1u);
}

// 80 bytes of code that the tests place twice: mov eax, 0 to mov eax, 15, whose first 64 bytes match
// nowhere else.
Bytes twiceOver() {
    Bytes code;
    for (uint8_t i = 0; i < 16; ++i) {
        code = code + Bytes{0xB8} + le32(i);
    }
    return code;
}

struct FailureCase {
    const char *what;
    DWORD rva;
    MakeFailure failure;
    const char *reason;
};

TEST(SignatureMaker, SaysWhyARvaCantBeSigned) {
    HandMadeImage image;
    const DWORD function = codeRva + 0x3000;
    image.place(function, loadAndCall);
    image.setFunctions({{function, function + static_cast<DWORD>(loadAndCall.size()), 0}});
    image.place(codeRva + 0x5000, {0x06});
    const Bytes repeated = twiceOver();
    image.place(codeRva + 0x6000, repeated);
    image.place(codeRva + 0x6100, repeated);
    // test rax, rax where the code ends.
    image.place(codeRva + codeSize - 3, {0x48, 0x85, 0xC0});
    // Two getters, mov rax, [rcx+0x540]; ret and the same of 0x600, each with padding after it.
    image.place(codeRva + 0x7000, {0x48, 0x8B, 0x81, 0x40, 0x05, 0x00, 0x00, 0xC3, 0xCC, 0xCC});
    image.place(codeRva + 0x7010, {0x48, 0x8B, 0x81, 0x00, 0x06, 0x00, 0x00, 0xC3, 0xCC, 0xCC});
    const std::vector<FailureCase> cases = {
        {"past the image", imageSize, MakeFailure::outsideCode,
         "it lies past the image's end (its size is 0x0000F000)"},
        {"in the headers", 0x40, MakeFailure::outsideCode, "it lies in none of the image's readable code"},
        {"no instruction", codeRva + 0x5000, MakeFailure::notAnInstruction, "its bytes are no x86-64 instruction"},
        {"inside an instruction", function + 3, MakeFailure::notAnInstruction,
         "it lies inside the instruction at RVA 0x00004000 (mov rax, [0x000000000000523B]), decoding from "
         "its function's start at RVA 0x00004000"},
        {"repeated code", codeRva + 0x6000, MakeFailure::notUnique,
         "at 60 bytes of whole instructions (the most it may grow to is 64) it still matches the code 2 times"},
        {"code alike but for a structure's field", codeRva + 0x7000, MakeFailure::notUnique,
         "only stack slots and the offsets of structures' fields tell it apart from the code at RVA 0x00008010, and "
         "a rebuild moves those"},
        {"code ends", codeRva + codeSize - 3, MakeFailure::notUnique,
         "its instructions within 3 bytes hold only 3 fixed bytes, fewer than the 8 a signature needs (the readable "
         "code ends after its first 3 bytes)"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        const MakeResult result = makeAt(image.image(), BaseRelocations{}, c.rva);
        EXPECT_FALSE(result.made);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.reason.rfind(c.reason, 0), 0u) << result.reason;
    }
    // The instruction after the first, reached from the function's start, is signed.
    EXPECT_TRUE(makeAt(image.image(), BaseRelocations{}, function + 7).made);
}

TEST(SignatureMaker, FindsTheInstructionsThatReferToASiteAndSignsThem) {
    HandMadeImage image;
    const DWORD site = codeRva + 0x6000;
    const Bytes repeated = twiceOver();
    image.place(site, repeated);
    image.place(site + 0x100, repeated);
    // call site; lea rcx, [rip + site]; mov dword ptr [rip + site], 1 (an immediate after the
    // displacement); a short jump back to it, from just past the repeated bytes.
    const DWORD call = codeRva + 0x1000, lea = codeRva + 0x2000, store = codeRva + 0x3000;
    const DWORD jump = site + 0x60;
    // Each follows int3 padding, as a function's first instruction does, and is followed by
    // mov rcx, rax; add rsp, 0x28; ret, which make it unique.
    const Bytes padding(16, 0xCC);
    const Bytes epilogue = {0x48, 0x89, 0xC1, 0x48, 0x83, 0xC4, 0x28, 0xC3};
    image.place(call - 16, padding + Bytes{0xE8} + le32(site - (call + 5)) + epilogue);
    image.place(lea - 16, padding + Bytes{0x48, 0x8D, 0x0D} + le32(site - (lea + 7)) + epilogue);
    image.place(store - 16, padding + Bytes{0xC7, 0x05} + le32(site - (store + 10)) + le32(1));
    image.place(jump - 16, padding + Bytes{0xEB, static_cast<uint8_t>(site - (jump + 2))});

    const std::vector<Reference> references =
        findReferences(image.image(), indexBuild(image.image(), unwindEntries(image.image()), BaseRelocations{}), site);
    std::vector<std::pair<uint32_t, std::string>> found;
    for (const Reference &reference : references) {
        found.push_back({reference.rva, reference.instruction.mnemonic});
    }
    EXPECT_EQ(found, (std::vector<std::pair<uint32_t, std::string>>{
                         {call, "call"}, {lea, "lea"}, {store, "mov"}, {jump, "jmp"}}));

    const std::vector<ReferenceSignature> signed_ = referencesAt(image.image(), site, 2);
    ASSERT_EQ(signed_.size(), 2u);
    EXPECT_EQ(signed_[0].reference.rva, call);
    EXPECT_EQ(signed_[0].signature.rva, call);
    EXPECT_EQ(signed_[0].signature.mask.substr(0, 5), "x????");
    EXPECT_EQ(signed_[1].reference.rva, lea);
    EXPECT_EQ(signed_[1].signature.mask.substr(0, 7), "xxx????");
}

struct RelocationCase {
    const char *what;
    Bytes table;
    DWORD directorySize;
    std::vector<std::pair<uint32_t, uint8_t>> fields;
    const char *error;
};

TEST(BaseRelocations, ReadsEveryFieldAndNamesWhatIsMalformed) {
    const uint32_t at = codeRva + 0x2000;
    const std::vector<RelocationCase> cases = {
        {"none", {}, 0, {}, nullptr},
        {"two blocks, padded, out of order",
         relocationBlock(at + page, {{IMAGE_REL_BASED_DIR64, 0x10}, {IMAGE_REL_BASED_ABSOLUTE, 0}}) +
             relocationBlock(at, {{IMAGE_REL_BASED_HIGHLOW, 0x20}, {IMAGE_REL_BASED_HIGHADJ, 0x30}, {0, 0x1}}),
         0,
         {{at + 0x20, 4}, {at + 0x30, 2}, {at + page + 0x10, 8}},
         nullptr},
        {"a block shorter than its header",
         le32(at) + le32(4),
         0,
         {},
         "its base relocation block at RVA 0x0000E000 has "
         "a size of 4 bytes, which doesn't fit the table"},
        {"a type of another machine",
         relocationBlock(at, {{5, 0x10}}),
         0,
         {},
         "its base relocation block at RVA 0x0000E000 holds an entry of type 5, which Windows does not define for x64 "
         "images"},
        {"a table past the image",
         relocationBlock(at, {{IMAGE_REL_BASED_DIR64, 0}}),
         2 * page,
         {},
         "its base relocation table (RVA 0x0000E000, 8192 bytes) runs out of the image or can't be read"},
    };
    for (const RelocationCase &c : cases) {
        SCOPED_TRACE(c.what);
        HandMadeImage image;
        image.setRelocations(c.table);
        if (c.directorySize != 0) {
            image.setDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, relocationRva, c.directorySize);
        }
        std::string error;
        const std::optional<BaseRelocations> relocations = readBaseRelocations(image.image(), error);
        if (c.error != nullptr) {
            EXPECT_FALSE(relocations);
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_TRUE(relocations) << error;
        std::vector<std::pair<uint32_t, uint8_t>> fields;
        for (const RelocatedField &field : relocations->fields) {
            fields.push_back({field.rva, field.size});
        }
        EXPECT_EQ(fields, c.fields);
        for (const auto &[rva, size] : c.fields) {
            EXPECT_TRUE(isRelocated(*relocations, rva + size - 1, 1));
            EXPECT_FALSE(isRelocated(*relocations, rva + size, 1));
            EXPECT_TRUE(isRelocated(*relocations, rva - 3, 4));
            EXPECT_FALSE(isRelocated(*relocations, rva - 3, 3));
        }
    }
}

} // namespace
