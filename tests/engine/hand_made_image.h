// The headers of a 64-bit PE image written by hand into fresh memory, laid out as the loader leaves
// a mapped image's first page: for tests and benchmarks of what the mod reads from an image.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

// A section that maps `size` bytes (its raw data as large) at rva.
inline IMAGE_SECTION_HEADER sectionHeader(const char *name, DWORD rva, DWORD size, DWORD characteristics) {
    IMAGE_SECTION_HEADER header{};
    std::memcpy(header.Name, name, std::strlen(name));
    header.VirtualAddress = rva;
    header.Misc.VirtualSize = size;
    header.SizeOfRawData = size;
    header.Characteristics = characteristics;
    return header;
}

// Writes the DOS header, the NT headers at 0x80 and the section table after them at image, which
// must be writable and hold sizeOfHeaders bytes.
inline void writeImageHeaders(uint8_t *image, DWORD sizeOfHeaders, DWORD sizeOfImage,
                              std::initializer_list<IMAGE_SECTION_HEADER> sections) {
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(image);
    dos->e_magic = IMAGE_DOS_SIGNATURE;
    dos->e_lfanew = 0x80;
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS64 *>(image + dos->e_lfanew);
    nt->Signature = IMAGE_NT_SIGNATURE;
    nt->FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
    nt->FileHeader.NumberOfSections = static_cast<WORD>(sections.size());
    nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
    nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    nt->OptionalHeader.SizeOfHeaders = sizeOfHeaders;
    nt->OptionalHeader.SizeOfImage = sizeOfImage;
    IMAGE_SECTION_HEADER *table = IMAGE_FIRST_SECTION(nt);
    for (const IMAGE_SECTION_HEADER &section : sections) {
        *table++ = section;
    }
}
