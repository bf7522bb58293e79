/*
 * The storage demo's on-device format, shared with the tests that check it.
 *
 * The device holds one append-only log from sector 0 on. A record is a
 * 32-byte header and its payload, padded with zeros to whole sectors; the
 * next record starts at the sector after. A record counts only if its magic,
 * its sequence number (one more than the record before, 0 for the first),
 * its length and its checksum all hold; the first that fails ends the log. A record is written with one
 * request, so one cut short by a crash fails its checksum and the next append
 * takes its place.
 */
#ifndef LOGDEMO_FORMAT_H
#define LOGDEMO_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#define LOGDEMO_MAGIC 0x474f4c51u /* "QLOG" little-endian */
#define LOGDEMO_SECTOR 512u
#define LOGDEMO_MAX_RECORD 4096u
#define LOGDEMO_MAX_PAYLOAD (LOGDEMO_MAX_RECORD - sizeof(struct logdemo_header))

struct logdemo_header {
    uint32_t magic;
    uint32_t len; /* payload bytes */
    uint64_t seq;
    uint64_t sum;      /* logdemo_sum */
    uint64_t reserved; /* zero */
};

#ifdef __cplusplus
static_assert(sizeof(struct logdemo_header) == 32, "logdemo header size");
#endif

/* Sectors a record of len payload bytes occupies. */
static inline uint64_t logdemo_sectors(uint32_t len)
{
    return (sizeof(struct logdemo_header) + len + LOGDEMO_SECTOR - 1) / LOGDEMO_SECTOR;
}

/*
 * The record's checksum: FNV-1a over 64-bit little-endian words of the
 * header (sum 0) and of the payload, its last word padded with zeros, then
 * mixed down. Word-wise, because guest instructions are dear on some hosts.
 */
static inline uint64_t logdemo_mix(uint64_t h, uint64_t w)
{
    return (h ^ w) * 0x100000001b3ull;
}

static inline uint64_t logdemo_load_word(const uint8_t *p, size_t n)
{
    uint64_t w = 0;
    if (n >= 8) {
        __builtin_memcpy(&w, p, 8);
        return w;
    }
    for (size_t i = 0; i < n; i++)
        w |= (uint64_t)p[i] << (8 * i);
    return w;
}

static inline uint64_t logdemo_sum(const struct logdemo_header *h, const uint8_t *payload)
{
    uint64_t words[sizeof(struct logdemo_header) / 8];
    __builtin_memcpy(words, h, sizeof(words));
    words[2] = 0; /* the sum field itself */
    uint64_t s = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < sizeof(words) / 8; i++)
        s = logdemo_mix(s, words[i]);
    for (size_t off = 0; off < h->len; off += 8)
        s = logdemo_mix(s, logdemo_load_word(payload + off, h->len - off));
    return s ^ (s >> 29);
}

/* The payload of burst record seq: its number, then 0 to 63 letters. */
static inline size_t logdemo_burst_payload(uint64_t seq, char *out, size_t size)
{
    char num[24];
    int nd = 0;
    uint64_t v = seq;
    do {
        num[nd++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    size_t len = 0;
    const char head[] = "burst record ";
    for (const char *s = head; *s && len < size; s++)
        out[len++] = *s;
    while (nd > 0 && len < size)
        out[len++] = num[--nd];
    size_t filler = (size_t)((seq * 397) % 64);
    for (size_t i = 0; i < filler && len < size; i++)
        out[len++] = (char)('a' + (seq + i) % 26);
    return len;
}

#endif /* LOGDEMO_FORMAT_H */
