/* SHA-256, for the content addresses of image blobs. */
#include "quib_oci.h"
#include "quib_sha256.h"

// Hashes a whole in-memory span in one init, update, final pass; the hex form spells that digest
// in lowercase.
quib_sha256_digest quib_sha256(std::span<const uint8_t> data)
{
    struct quib_sha256_ctx s;
    quib_sha256_init(&s);
    quib_sha256_update(&s, data.data(), data.size());
    quib_sha256_digest d;
    quib_sha256_final(&s, d.data());
    return d;
}

std::string quib_sha256_hex(std::span<const uint8_t> data)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : quib_sha256(data)) {
        // High half first, so byte 0xa5 becomes "a5" and leading zeros stay.
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}
