/*
 * The byte stream of the soak's "stream" scenario, shared by the guest that
 * writes it and the driver that checks it: a block of STREAM_PERIOD
 * pseudo-random bytes, repeated. The period is 8 times a prime, so the guest
 * makes it a 64-bit word at a time (its code is slow on a nested host) and
 * it divides no power-of-two chunk: a chunk lost, repeated or moved puts
 * wrong bytes at every position after it.
 */
#ifndef QUIB_BENCH_STREAM_H
#define QUIB_BENCH_STREAM_H

#include <stddef.h>
#include <stdint.h>

#define STREAM_PERIOD_WORDS 1021u
#define STREAM_PERIOD (8u * STREAM_PERIOD_WORDS)

/* Fills words[0 .. n): the stream from offset 0 on, little-endian (n may exceed the period). */
static inline void stream_fill(uint64_t *words, size_t n)
{
    uint64_t x = 0;
    unsigned k = 0;
    for (size_t i = 0; i < n; i++) {
        if (k == 0)
            x = 0x9e3779b97f4a7c15ull;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        words[i] = x;
        if (++k == STREAM_PERIOD_WORDS)
            k = 0;
    }
}

#endif
