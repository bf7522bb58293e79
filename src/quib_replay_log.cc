/*
 * The record/replay log: CRC-32 and SHA-256 written out here, the record
 * encoder, and the reader that checks a whole log before it is used.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quib_replay_log.h"

/* By hypercall number; 0 is the header. */
const struct quib_replay_shape quib_replay_shapes[QUIB_HYPERCALL_MAX] = {
    {4, 5}, /* header */
    {1, 0}, /* walltime */
    {0, 1}, /* puts */
    {4, 0}, /* poll */
    {3, 0}, /* blkinfo */
    {3, 1}, /* blkwrite */
    {3, 1}, /* blkread */
    {0, 1}, /* netinfo */
    {1, 1}, /* netwrite */
    {2, 1}, /* netread */
    {1, 0}, /* halt */
};
// Both tables are indexed by hypercall number, so their rows must stay in numeric order. This pins
// only the last number and the count, so a swap in the middle has to be matched by hand.
static_assert(QUIB_HYPERCALL_HALT == 10 && QUIB_HYPERCALL_MAX == 11, "one shape per hypercall");

const char *quib_replay_name(int nr)
{
    static const char *const names[QUIB_HYPERCALL_MAX] = {
        "header",  "walltime", "puts",     "poll",    "blkinfo", "blkwrite",
        "blkread", "netinfo",  "netwrite", "netread", "halt",
    };
    // The range test comes first, so a number outside the table gives null instead of a read past
    // its ends.
    return nr >= 0 && nr < QUIB_HYPERCALL_MAX ? names[nr] : nullptr;
}

/* ---- CRC-32 (IEEE 802.3, reflected) -------------------------------------- */

namespace {

// Entry i is what byte i leaves after eight single-bit steps, which lets quib_crc32 take a whole
// byte per lookup. The t() initializer is needed for a constexpr constructor before C++20.
struct crc_table {
    uint32_t t[256];
    constexpr crc_table() : t()
    {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
constexpr crc_table crc;

} // namespace

uint32_t quib_crc32(const uint8_t *data, size_t len)
{
    // Starting from all ones makes leading zero bytes change the result. With no input the two
    // inversions cancel and the result is 0.
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < len; i++)
        c = crc.t[(c ^ data[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

/* ---- Encoding ------------------------------------------------------------- */

namespace {

// Seven bits go in each byte, so 127 takes one byte, 128 takes two and a full 64-bit value takes
// ten. The count must match what put_varint writes.
size_t varint_size(uint64_t v)
{
    size_t n = 1;
    for (; v >= 0x80; v >>= 7)
        n++;
    return n;
}

// The low seven bits go first, and the high bit marks that more follow: 300 becomes 0xac 0x02.
// Returns the position after the last byte written.
uint8_t *put_varint(uint8_t *p, uint64_t v)
{
    for (; v >= 0x80; v >>= 7)
        *p++ = static_cast<uint8_t>(v | 0x80);
    *p++ = static_cast<uint8_t>(v);
    return p;
}

// Counts the number byte, the values, then each string with its length prefix. quib_replay_encode
// writes this result ahead of the body, so the two must change together.
size_t body_size(const struct quib_replay_rec *rec)
{
    const struct quib_replay_shape &s = quib_replay_shapes[rec->nr];
    size_t n = 1;
    for (int i = 0; i < s.nvals; i++)
        n += varint_size(rec->val[i]);
    for (int i = 0; i < s.nstrs; i++)
        n += varint_size(rec->len[i]) + rec->len[i];
    return n;
}

} // namespace

// A halt with value 0 has a body of 2 bytes, so it takes 1 + 2 + 4 = 7.
size_t quib_replay_encoded_size(const struct quib_replay_rec *rec)
{
    size_t body = body_size(rec);
    return varint_size(body) + body + 4;
}

// The buffer must hold quib_replay_encoded_size(rec) bytes, as nothing here checks for room.
size_t quib_replay_encode(const struct quib_replay_rec *rec, uint8_t *out)
{
    const struct quib_replay_shape &s = quib_replay_shapes[rec->nr];
    uint8_t *p = put_varint(out, body_size(rec));
    uint8_t *body = p;
    *p++ = rec->nr;
    for (int i = 0; i < s.nvals; i++)
        p = put_varint(p, rec->val[i]);
    for (int i = 0; i < s.nstrs; i++) {
        p = put_varint(p, rec->len[i]);
        // An empty string may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (rec->len[i])
            memcpy(p, rec->str[i], rec->len[i]);
        p += rec->len[i];
    }
    // The check covers the body but not the length before it, and is stored low byte first, as
    // scan reads it.
    uint32_t c = quib_crc32(body, static_cast<size_t>(p - body));
    for (int i = 0; i < 4; i++)
        *p++ = static_cast<uint8_t>(c >> (8 * i));
    return static_cast<size_t>(p - out);
}

/* ---- Reading -------------------------------------------------------------- */

namespace {

/* false when [p, end) holds no complete varint of at most 64 bits. */
bool get_varint(const uint8_t **p, const uint8_t *end, uint64_t *v)
{
    uint64_t x = 0;
    for (int shift = 0; *p < end && shift < 64; shift += 7) {
        uint8_t b = *(*p)++;
        // Nine bytes have filled 63 bits, so the tenth may add only one more. A continuation bit
        // there also makes b exceed 1.
        if (shift == 63 && b > 1)
            return false;
        x |= uint64_t{b & 0x7fu} << shift;
        if (!(b & 0x80)) {
            /* One spelling per number: a longer one would let two logs mean the same. */
            if (b == 0 && shift > 0)
                return false;
            *v = x;
            return true;
        }
    }
    return false;
}

/* The body [p, end) as a record; false when it is not one exactly. */
bool decode_body(const uint8_t *p, const uint8_t *end, struct quib_replay_rec *rec)
{
    memset(rec, 0, sizeof(*rec));
    // The number is checked before it is used as an index into the shapes.
    if (p >= end || *p >= QUIB_HYPERCALL_MAX)
        return false;
    rec->nr = *p++;
    const struct quib_replay_shape &s = quib_replay_shapes[rec->nr];
    for (int i = 0; i < s.nvals; i++)
        if (!get_varint(&p, end, &rec->val[i]))
            return false;
    for (int i = 0; i < s.nstrs; i++) {
        uint64_t len;
        // Comparing with the bytes left, rather than computing p + len, keeps a huge length from
        // overflowing the pointer.
        if (!get_varint(&p, end, &len) || len > static_cast<uint64_t>(end - p))
            return false;
        // The string is not copied: it points into the log's bytes, which must outlive the record.
        rec->str[i] = p;
        rec->len[i] = len;
        p += len;
    }
    return p == end;
}

bool is_ret(uint64_t v)
{
    return v <= 1;
}

/* The rules each record's fields keep, beyond its shape. */
bool fields_ok(const struct quib_replay_rec *r)
{
    switch (r->nr) {
    case QUIB_REPLAY_START:
        // val[2] is a mask with one bit per hypercall number, so with 11 numbers it must be below
        // 2048.
        return r->len[0] == QUIB_SHA256_SIZE && r->len[1] < QUIB_CMDLINE_AREA_SIZE &&
               (r->len[2] == 0 || r->len[2] == 6) && r->len[3] == QUIB_SHA256_SIZE &&
               r->val[2] < (1u << QUIB_HYPERCALL_MAX) && r->val[3] == 0;
    case QUIB_HYPERCALL_BLKWRITE:
        return is_ret(r->val[2]) && r->len[0] == QUIB_REPLAY_DATA_HASH_SIZE;
    case QUIB_HYPERCALL_BLKREAD:
        // A result of 1 carries no data, while 0 carries exactly val[1] bytes.
        return is_ret(r->val[2]) && r->len[0] == (r->val[2] ? 0 : r->val[1]);
    case QUIB_HYPERCALL_NETINFO:
        return r->len[0] == 6;
    case QUIB_HYPERCALL_NETWRITE:
        return is_ret(r->val[0]);
    case QUIB_HYPERCALL_NETREAD:
        // Unlike a blkread, a result of 0 may carry fewer bytes than val[0].
        return is_ret(r->val[1]) && (r->val[1] ? r->len[0] == 0 : r->len[0] <= r->val[0]);
    case QUIB_HYPERCALL_POLL:
        return r->val[1] <= 64 && r->val[2] < (uint64_t{1} << 32);
    case QUIB_HYPERCALL_HALT:
        return r->val[0] <= UINT32_MAX;
    default:
        return true;
    }
}

// SCAN_END covers a torn last record as well as an exact end. SCAN_MALFORMED includes bodies that
// pass their check but break the format's rules.
enum scan_result { SCAN_RECORD, SCAN_END, SCAN_BAD_CHECK, SCAN_MALFORMED };

/* The record at data + *off: its body decoded and *off moved past it. */
scan_result scan(const uint8_t *data, size_t size, size_t *off, struct quib_replay_rec *rec)
{
    const uint8_t *p = data + *off, *end = data + size;
    uint64_t len;
    if (p == end)
        return SCAN_END;
    if (!get_varint(&p, end, &len))
        /* A length the file ends inside is a torn last write; a longer one is no length. */
        return p == end ? SCAN_END : SCAN_MALFORMED;
    // The first test keeps the subtraction in the second from wrapping, and no len + 4 is formed
    // that could overflow.
    if (len > static_cast<uint64_t>(end - p) || static_cast<uint64_t>(end - p) - len < 4)
        return SCAN_END;
    const uint8_t *body = p, *check = p + len;
    uint32_t want = uint32_t{check[0]} | uint32_t{check[1]} << 8 | uint32_t{check[2]} << 16 | uint32_t{check[3]} << 24;
    if (quib_crc32(body, len) != want)
        return SCAN_BAD_CHECK;
    if (!decode_body(body, check, rec) || !fields_ok(rec))
        return SCAN_MALFORMED;
    *off = static_cast<size_t>(check + 4 - data);
    return SCAN_RECORD;
}

} // namespace

// On success the log owns its index but only borrows data. On failure err holds the reason and no
// index stays allocated.
bool quib_replay_log_read(const uint8_t *data, size_t size, struct quib_replay_log *log, char *err, size_t errlen)
{
    memset(log, 0, sizeof(*log));
    if (size < sizeof(QUIB_REPLAY_MAGIC) || memcmp(data, QUIB_REPLAY_MAGIC, sizeof(QUIB_REPLAY_MAGIC)) != 0) {
        snprintf(err, errlen, "not a replay log");
        return false;
    }
    size_t off = sizeof(QUIB_REPLAY_MAGIC);
    struct quib_replay_rec rec;
    scan_result r = scan(data, size, &off, &rec);
    if (r == SCAN_END || (r == SCAN_RECORD && rec.nr != QUIB_REPLAY_START)) {
        snprintf(err, errlen, "no complete header");
        return false;
    }
    if (r != SCAN_RECORD) {
        snprintf(err, errlen, "the header %s", r == SCAN_BAD_CHECK ? "fails its check" : "is malformed");
        return false;
    }
    // Copied now because the loop below reuses rec for every later record.
    log->start = rec;
    // Halt is accepted whether or not the header's mask names it.
    uint64_t served = rec.val[2] | 1u << QUIB_HYPERCALL_HALT;
    /* Every record takes at least 6 bytes, which bounds the index. */
    uint64_t *offsets = static_cast<uint64_t *>(malloc(((size - off) / 6 + 1) * sizeof(uint64_t)));
    // The extra entry keeps the request above zero bytes, so null can only mean failure.
    if (!offsets) {
        snprintf(err, errlen, "no memory for the index of %zu bytes", size);
        return false;
    }
    uint64_t count = 0;
    bool halted = false;
    for (;;) {
        // scan moves off past the record, so its start is kept for the index and the message.
        size_t at = off;
        r = scan(data, size, &off, &rec);
        if (r == SCAN_END)
            break;
        // The scan result is tested before rec.nr, since a failed scan can leave rec stale or half
        // filled.
        const char *fault = nullptr;
        if (r == SCAN_BAD_CHECK)
            fault = "fails its check";
        else if (r == SCAN_MALFORMED || rec.nr == QUIB_REPLAY_START)
            fault = "is malformed";
        else if (!(served >> rec.nr & 1))
            fault = "answers a hypercall the recorded run did not serve";
        else if (halted)
            fault = "follows the halt";
        if (fault) {
            snprintf(err, errlen, "record %" PRIu64 " at byte %zu %s", count, at, fault);
            free(offsets);
            return false;
        }
        // Any record after a halt is a fault, but a log that ends without one is accepted.
        halted = rec.nr == QUIB_HYPERCALL_HALT;
        offsets[count++] = at;
    }
    log->data = data;
    log->size = size;
    log->offsets = offsets;
    log->count = count;
    // This is the end of the last whole record, which is less than size when the tail is torn.
    log->end = off;
    return true;
}

// Only the index is freed; the bytes stay with the caller. Clearing the pointer makes a second
// call harmless.
void quib_replay_log_free(struct quib_replay_log *log)
{
    free(log->offsets);
    log->offsets = nullptr;
    log->count = 0;
}

// The index i must be below log->count, which is not checked here.
void quib_replay_log_get(const struct quib_replay_log *log, uint64_t i, struct quib_replay_rec *rec)
{
    size_t off = log->offsets[i];
    // Each offset already passed this same scan in quib_replay_log_read, so it succeeds again as
    // long as the bytes have not changed.
    scan_result r = scan(log->data, log->size, &off, rec);
    (void)r;
}
