// The test frame both sides agree on: broadcast, from src, the test
// EtherType, then a pattern that depends on the length. Freestanding, so the
// guest and the host test build it from the same code.
#ifndef QUIB_TESTS_NET_TEST_FRAME_H
#define QUIB_TESTS_NET_TEST_FRAME_H

#include <stddef.h>
#include <stdint.h>

constexpr uint16_t TEST_ETHERTYPE = 0x88b5; // IEEE local experimental

inline void build_test_frame(uint8_t *f, size_t len, const uint8_t src[6])
{
    for (size_t i = 0; i < len; i++) {
        if (i < 6)
            f[i] = 0xff;
        else if (i < 12)
            f[i] = src[i - 6];
        else if (i == 12)
            f[i] = TEST_ETHERTYPE >> 8;
        else if (i == 13)
            f[i] = TEST_ETHERTYPE & 0xff;
        else
            f[i] = static_cast<uint8_t>(i * 7 + len);
    }
}

#endif
