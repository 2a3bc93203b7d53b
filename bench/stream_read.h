// The memory's own limit for a scan: every byte of a buffer loaded once, in order, on one core.
#pragma once

#include <cstddef>
#include <cstdint>

// Loads every byte of [bytes, bytes + size) with the widest vector loads the CPU and operating system
// support (64, 32 or 16 bytes), aligned to them, and folds them all into the result, so that no load
// can be left out. prefetch: software prefetches run ahead of the loads, for bytes that are not in the
// cache (whether that beats the hardware's own prefetch alone depends on the machine).
uint64_t streamRead(const uint8_t *bytes, size_t size, bool prefetch);

// 64, 32 or 16: the width of the loads streamRead makes on this machine.
size_t streamReadWidth();
