// The bytes the block tests lay down in a device file (block_pattern) and
// the ones the probe writes over them (block_written), by byte offset.
// Shared by the host side and the freestanding probe.
#ifndef QUIB_TESTS_BLOCK_PATTERN_H
#define QUIB_TESTS_BLOCK_PATTERN_H

#include <stdint.h>

// Differs from sector to sector and along each sector.
static inline uint8_t block_pattern(uint64_t off)
{
    return (uint8_t)(off * 131 + (off >> 9) * 7 + 1);
}

static inline uint8_t block_written(uint64_t off)
{
    return (uint8_t)(block_pattern(off) ^ 0xa5);
}

#endif
