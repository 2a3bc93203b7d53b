// Linked into the game image as a protected executable has them: a section of code mapped execute-
// only (code without the read flag; Windows maps it PAGE_EXECUTE, whose reads fault) and a section
// mapped without any access (PAGE_NOACCESS). Neither may be read by a scan.

asm(R"(
    .section .drectve
    .ascii " -export:engineLockedCode -export:engineSealedData,data"
)");

asm(R"(
    .section .locked,"xy"
    .globl engineLockedCode
engineLockedCode:
    .fill 4096, 1, 0xcc

    .section .sealed,"dy"
    .globl engineSealedData
engineSealedData:
    .fill 4096, 1, 0x5a
    .text
)");
