/*
 * Network byte order and the Internet checksum, for the guests built here and
 * the host tests that check their frames: freestanding, so both sides use the
 * same code. Not part of the installed kit.
 */
#ifndef QUIB_INET_H
#define QUIB_INET_H

#include <stddef.h>
#include <stdint.h>

static inline uint16_t quib_get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

static inline void quib_put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* Ones'-complement sum of big-endian 16-bit words, added to sum, not yet folded. */
static inline uint32_t quib_sum16(const uint8_t *p, size_t len, uint32_t sum)
{
    for (; len > 1; p += 2, len -= 2)
        sum += quib_get16(p);
    if (len)
        sum += (uint32_t)(p[0] << 8);
    return sum;
}

/* The checksum field's value for a sum: folded to 16 bits and complemented. */
static inline uint16_t quib_fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

/* The checksum of a range; over a range that includes its checksum field, 0 when right. */
static inline uint16_t quib_inet_checksum(const uint8_t *p, size_t len)
{
    return quib_fold(quib_sum16(p, len, 0));
}

#endif
