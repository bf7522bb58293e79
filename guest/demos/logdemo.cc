// The storage demo unikernel: an append-only, checksummed log on the block
// device (format: logdemo_format.h). Every run first scans the log from its
// start and keeps every record up to the first that does not check out, so
// a record cut short by a crash is never served and the next append takes
// its place. Command line:
//
//   append TEXT...   appends one record holding TEXT; "appended #SEQ"
//   list [FROM]      prints every record from number FROM on: "#SEQ TEXT"
//   burst N          appends N generated records, "ack SEQ" after each
//                    write has returned
//
// It needs a monitor with a block device (dravo-quib-full --block=FILE).
#include "logdemo_format.h"
#include "quib_block.h"
#include "quib_guest.h"

namespace {

constexpr uint64_t WINDOW_SECTORS = 128;

struct quib_blkinfo dev;

// The scan reads the device a window at a time.
alignas(4096) uint8_t window[WINDOW_SECTORS * LOGDEMO_SECTOR];
uint64_t win_start, win_sectors;

alignas(4096) uint8_t record[LOGDEMO_MAX_RECORD];

uint64_t next_seq, next_sector; // where the log ends

[[noreturn]] void fail(const char *what)
{
    quib_printf("logdemo: %s\n", what);
    quib_halt(1);
}

// Makes sectors [sector, sector + n) readable in the window; false past the device's end.
const uint8_t *load(uint64_t sector, uint64_t n)
{
    if (sector >= dev.num_sectors || n > dev.num_sectors - sector)
        return nullptr;
    if (sector < win_start || sector + n > win_start + win_sectors) {
        uint64_t count = dev.num_sectors - sector < WINDOW_SECTORS ? dev.num_sectors - sector : WINDOW_SECTORS;
        if (quib_block_read(sector, window, count * LOGDEMO_SECTOR) != 0)
            fail("cannot read the device");
        win_start = sector;
        win_sectors = count;
    }
    return window + (sector - win_start) * LOGDEMO_SECTOR;
}

// Walks the log; prints the records numbered from `from` on when `print` is set.
void scan(bool print, uint64_t from)
{
    uint64_t seq = 0, sector = 0;
    for (;;) {
        const uint8_t *p = load(sector, 1);
        if (!p)
            break;
        struct logdemo_header h;
        memcpy(&h, p, sizeof(h));
        if (h.magic != LOGDEMO_MAGIC || h.seq != seq || h.len > LOGDEMO_MAX_PAYLOAD || h.reserved)
            break;
        uint64_t n = logdemo_sectors(h.len);
        p = load(sector, n);
        if (!p || logdemo_sum(&h, p + sizeof(h)) != h.sum)
            break;
        if (print && seq >= from) {
            quib_printf("#%lu ", seq); /* the payload may be longer than one formatted line */
            quib_puts(p + sizeof(h), h.len);
            quib_puts("\n", 1);
        }
        seq++;
        sector += n;
    }
    next_seq = seq;
    next_sector = sector;
}

// Word by word where it can: every guest instruction counts on a slow host.
void copy(uint8_t *dst, const char *src, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        __builtin_memcpy(dst + i, src + i, 8);
    for (; i < n; i++)
        dst[i] = static_cast<uint8_t>(src[i]);
}

// One record, one write: the log grows only when the device took all of it.
uint64_t append(const char *payload, size_t len)
{
    if (!dev.rw)
        fail("the device is read-only");
    if (len > LOGDEMO_MAX_PAYLOAD)
        fail("record too long");
    uint64_t n = logdemo_sectors(static_cast<uint32_t>(len));
    if (next_sector >= dev.num_sectors || n > dev.num_sectors - next_sector)
        fail("the device is full");
    struct logdemo_header h = {LOGDEMO_MAGIC, static_cast<uint32_t>(len), next_seq, 0, 0};
    /* What follows the payload in its last sector is left as it was: nothing reads it. */
    copy(record + sizeof(h), payload, len);
    h.sum = logdemo_sum(&h, record + sizeof(h));
    __builtin_memcpy(record, &h, sizeof(h));
    if (quib_block_write(next_sector, record, n * LOGDEMO_SECTOR) != 0)
        fail("the device refused a write");
    next_sector += n;
    return next_seq++;
}

bool word_is(const char **p, const char *w)
{
    while (**p == ' ')
        (*p)++;
    size_t n = strlen(w);
    if (strncmp(*p, w, n) != 0 || ((*p)[n] && (*p)[n] != ' '))
        return false;
    *p += n;
    while (**p == ' ')
        (*p)++;
    return true;
}

} // namespace

int quib_main(const struct quib_boot_info *, const char *cmdline)
{
    quib_block_info(&dev);
    QUIB_CHECK(dev.sector_size == LOGDEMO_SECTOR);
    scan(false, 0);
    quib_printf("logdemo: %lu records, next free sector %lu of %lu\n", next_seq, next_sector, dev.num_sectors);

    const char *p = cmdline;
    if (word_is(&p, "append") && *p) {
        uint64_t seq = append(p, strlen(p));
        quib_printf("appended #%lu\n", seq);
        return 0;
    }
    p = cmdline;
    if (word_is(&p, "list")) {
        uint64_t from = 0;
        if (*p && !quib_parse_u64(p, &from))
            fail("list: FROM is not a number");
        scan(true, from);
        return 0;
    }
    p = cmdline;
    if (word_is(&p, "burst")) {
        uint64_t n = 0;
        if (!quib_parse_u64(p, &n))
            fail("burst: N is not a number");
        static char payload[LOGDEMO_MAX_PAYLOAD];
        for (uint64_t i = 0; i < n; i++) {
            size_t len = logdemo_burst_payload(next_seq, payload, sizeof(payload));
            quib_printf("ack %lu\n", append(payload, len));
        }
        return 0;
    }
    quib_printf("usage: logdemo append TEXT... | list [FROM] | burst N\n");
    return 2;
}
