// Memory for code: trampolines placed near the code they serve, and writing over code that runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sandbox/loader/entry_relocation.h"

// `size` bytes of executable memory starting within `starts`, taken from blocks of one allocation
// granule each; a new block goes in the free granule nearest above `preferred` within range, else the
// nearest below. Null when no free memory lies in range. The memory is readable and executable:
// write it with writeCode. It is never freed, since a thread may still run in a trampoline, or be
// about to return into one, after its hook is gone. Callers make one call at a time.
uint8_t *allocateTrampoline(AddressRange starts, uint64_t preferred, size_t size);

// Writes the bytes over code: the pages are made writable for the write, their protection is put
// back, and the processor is told that the code changed. False, with nothing written and
// GetLastError set, when the protection can't be changed.
bool writeCode(void *code, const uint8_t *bytes, size_t size);
