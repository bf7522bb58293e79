/* SHA-256, incremental (quib_sha256.cc). Pure: no reporting, no state
 * beyond the context, for the monitor and the container tools alike. */
#ifndef QUIB_SHA256_H
#define QUIB_SHA256_H

#include <cstddef>
#include <cstdint>

constexpr size_t QUIB_SHA256_SIZE = 32;

struct quib_sha256_ctx {
    uint32_t h[8];
    uint8_t buf[64];
    size_t nbuf;
    uint64_t total;
};
void quib_sha256_init(struct quib_sha256_ctx *s);
void quib_sha256_update(struct quib_sha256_ctx *s, const void *data, size_t len);
void quib_sha256_final(struct quib_sha256_ctx *s, uint8_t out[QUIB_SHA256_SIZE]);

#endif /* QUIB_SHA256_H */
