// A hostile unikernel. Its command line picks a scenario:
//
//   fuzz SEED            a random series of valid hypercalls, each record
//                        between canary bytes that must survive, then one
//                        malformed request; before it the guest prints the
//                        outcome it expects ("EXPECT-SEED ...", SEED in hex)
//   call HC REC DATA LEN [SECTOR]
//                        one hypercall HC (walltime, puts, poll, netinfo,
//                        netwrite, netread, halt, and with a block device
//                        blkinfo, blkwrite, blkread) with its record at REC
//                        ("-" for a valid place, "text" or "rodata" for the
//                        image's own read-only bytes, left as they are);
//                        DATA and LEN fill the data
//                        range (for halt DATA is the cookie; "-" as DATA
//                        is a buffer of the guest's own), SECTOR the
//                        block request's first sector; prints
//                        "ACCEPTED" and the record's results when the
//                        monitor served it (a served halt exits with 42)
//   blkfuzz SEED         the same for the block hypercalls, on a monitor
//                        with a block device: a random series of valid and
//                        refused block requests, each checked, then one
//                        malformed one, predicted like those of "fuzz"
//   spin                 prints "ready", then never stops
//   wait                 prints "waiting", then polls for ever
//   count N              prints "tick" N times about 10 ms apart, then "done"
//   netloop              prints "ready", then polls, reads and sends for ever
//
// Numbers are in the form of quib_args.h: decimal, 0x-hex, -N or end-relative.
#include "guest_words.h"
#include "quib_args.h"
#include "quib_guest.h"

// Faults must reach the monitor as they are, through the monitor's own page tables.
extern "C" const int quib_kit_fault_report = 0;
extern "C" const int quib_kit_paging = 0;

namespace {

typedef unsigned __int128 u128;

uint64_t mem_size;
uint64_t kernel_end;
const char *cmdline;

alignas(16) uint8_t stack[64 * 1024];
/* A page the monitor may serve records from; it lies in the image's bss. */
alignas(4096) uint8_t record_page[4096];

const uint8_t read_only_bytes[64] = {1, 2, 3};

/* ---- Raw access ------------------------------------------------------------ */

/* Guest memory is identity-mapped; the barrier hides address 0 from the optimiser. */
volatile uint8_t *at(uint64_t gpa)
{
    uintptr_t p = gpa;
    __asm__("" : "+r"(p));
    return reinterpret_cast<volatile uint8_t *>(p);
}

/* Writes what fits inside guest memory; bytes beyond its end are not there. */
void put_bytes(uint64_t gpa, const void *src, size_t n)
{
    const auto *s = static_cast<const uint8_t *>(src);
    for (size_t i = 0; i < n; i++)
        if (gpa + i >= gpa && gpa + i < mem_size)
            *at(gpa + i) = s[i];
}

void put_u64(uint64_t gpa, uint64_t v)
{
    put_bytes(gpa, &v, sizeof(v));
}

uint64_t get_u64(uint64_t gpa)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | *at(gpa + static_cast<uint64_t>(i));
    return v;
}

int32_t get_i32(uint64_t gpa)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | *at(gpa + static_cast<uint64_t>(i));
    return static_cast<int32_t>(v);
}

void outb(uint16_t port, uint8_t v)
{
    __asm__ __volatile__("outb %0, %1" : : "a"(v), "Nd"(port) : "memory");
}
void outw(uint16_t port, uint16_t v)
{
    __asm__ __volatile__("outw %0, %1" : : "a"(v), "Nd"(port) : "memory");
}
void outl(uint16_t port, uint32_t v)
{
    __asm__ __volatile__("outl %0, %1" : : "a"(v), "Nd"(port) : "memory");
}
uint8_t inb(uint16_t port)
{
    uint8_t v;
    __asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port) : "memory");
    return v;
}
uint16_t inw(uint16_t port)
{
    uint16_t v;
    __asm__ __volatile__("inw %1, %0" : "=a"(v) : "Nd"(port) : "memory");
    return v;
}
uint32_t inl(uint16_t port)
{
    uint32_t v;
    __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port) : "memory");
    return v;
}

/* ---- Hypercalls and the reference check ------------------------------------ */

struct hypercall {
    const char *name;
    unsigned nr;
    uint64_t rec_size;
    int range; /* 0: record only, 1: data and len at offsets 0 and 8, 2: halt cookie,
                  3: sector, data and len at offsets 0, 8 and 16 */
};

/* clang-format off */
const hypercall hypercalls[] = {
    {"walltime", QUIB_HYPERCALL_WALLTIME, 8, 0}, {"puts", QUIB_HYPERCALL_PUTS, 16, 1},
    {"poll", QUIB_HYPERCALL_POLL, 16, 0},         {"netinfo", QUIB_HYPERCALL_NETINFO, 6, 0},
    {"netwrite", QUIB_HYPERCALL_NETWRITE, 24, 1}, {"netread", QUIB_HYPERCALL_NETREAD, 24, 1},
    {"halt", QUIB_HYPERCALL_HALT, 16, 2},
};
/* clang-format on */
constexpr unsigned NHYPERCALLS = sizeof(hypercalls) / sizeof(hypercalls[0]);

/* Served only by a monitor with a block device: never part of the random series. */
/* clang-format off */
const hypercall block_hypercalls[] = {
    {"blkinfo", QUIB_HYPERCALL_BLKINFO, 24, 0},
    {"blkwrite", QUIB_HYPERCALL_BLKWRITE, 32, 3},
    {"blkread", QUIB_HYPERCALL_BLKREAD, 32, 3},
};
/* clang-format on */

const hypercall *find_hypercall(const char *name)
{
    for (const hypercall &h : hypercalls)
        if (name && strcmp(h.name, name) == 0)
            return &h;
    for (const hypercall &h : block_hypercalls)
        if (name && strcmp(h.name, name) == 0)
            return &h;
    return nullptr;
}

/* The monitor's rule, computed where nothing can wrap. */
bool range_ok(uint64_t gpa, uint64_t sz)
{
    return static_cast<u128>(gpa) < mem_size && static_cast<u128>(gpa) + sz < mem_size;
}

/* Fills a record at rec: data range or cookie, harmless values elsewhere. */
void fill_record(const hypercall *h, uint64_t rec, uint64_t data, uint64_t len)
{
    uint8_t zero[24] = {};
    put_bytes(rec, zero, h->rec_size);
    if (h->range == 1) {
        put_u64(rec, data);
        put_u64(rec + 8, len);
        if (h->rec_size == 24) {
            uint32_t ret = 0x5a5a5a5a; /* the monitor must overwrite it */
            put_bytes(rec + 16, &ret, sizeof(ret));
        }
    } else if (h->range == 2) {
        put_u64(rec, data);
        int status = static_cast<int>(len);
        put_bytes(rec + 8, &status, sizeof(status));
    }
}

/* A block request's record: the sector comes first. */
void fill_block_record(uint64_t rec, uint64_t sector, uint64_t data, uint64_t len)
{
    uint8_t zero[32] = {};
    put_bytes(rec, zero, sizeof(zero));
    put_u64(rec, sector);
    put_u64(rec + 8, data);
    put_u64(rec + 16, len);
    uint32_t ret = 0x5a5a5a5a; /* the monitor must overwrite it */
    put_bytes(rec + 24, &ret, sizeof(ret));
}

/* ---- Random series ---------------------------------------------------------- */

uint64_t rng;

uint64_t rnd()
{
    rng ^= rng >> 12;
    rng ^= rng << 25;
    rng ^= rng >> 27;
    return rng * 0x2545f4914f6cdd1dull;
}

uint64_t below(uint64_t n)
{
    return n ? rnd() % n : 0;
}

template <size_t N>
uint64_t pick(const uint64_t (&v)[N])
{
    return v[below(N)];
}

constexpr uint64_t CANARY = 16;
int netwrites_left = 6;

/* A place for an n-byte record in the free memory above the kernel, canaries around it. */
uint64_t free_place(uint64_t n)
{
    uint64_t lo = kernel_end + CANARY;
    uint64_t room = mem_size - lo - n - 1; /* the last byte of memory is never in range */
    if (below(4) == 0)
        return lo + room - below(3); /* right at the top of memory */
    return lo + below(room);
}

uint8_t pattern(uint64_t seed, uint64_t i)
{
    return static_cast<uint8_t>((seed >> (8 * (i % 8))) + i);
}

void paint(uint64_t gpa, uint64_t n, uint64_t seed)
{
    for (uint64_t i = 0; i < n; i++)
        if (gpa + i < mem_size)
            *at(gpa + i) = pattern(seed, i);
}

/* Whether bytes from..to of a painted area still hold their paint. */
bool painted(uint64_t gpa, uint64_t from, uint64_t to, uint64_t seed)
{
    for (uint64_t i = from; i < to; i++)
        if (gpa + i < mem_size && *at(gpa + i) != pattern(seed, i))
            return false;
    return true;
}

bool apart(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len)
{
    return a + a_len + CANARY <= b - CANARY || b + b_len + CANARY <= a - CANARY;
}

/* One valid hypercall; everything the monitor must leave alone is checked after it. */
void valid_call()
{
    const hypercall *h = &hypercalls[below(6)]; /* all but halt */
    if (h->nr == QUIB_HYPERCALL_NETWRITE && netwrites_left-- <= 0)
        h = &hypercalls[0];
    const uint64_t sz = h->rec_size;
    uint64_t rec = free_place(sz);
    uint64_t seed = rnd(), seed2 = rnd();
    uint64_t data = 0, len = 0;
    if (h->range == 1) {
        len = below(4) == 0 ? 0 : below(h->nr == QUIB_HYPERCALL_PUTS ? 200 : 1515);
        if (h->nr == QUIB_HYPERCALL_NETREAD) {
            do
                data = free_place(len);
            while (!apart(rec, sz, data, len));
        } else {
            data = below(3) == 0 ? mem_size - len - 1 : below(mem_size - len);
        }
    }
    paint(rec - CANARY, CANARY + sz + CANARY, seed);
    if (h->nr == QUIB_HYPERCALL_NETREAD)
        paint(data - CANARY, CANARY + len + CANARY, seed2);
    fill_record(h, rec, data, len);
    if (h->nr == QUIB_HYPERCALL_POLL)
        put_u64(rec, below(2) ? 0 : below(1000000));
    uint8_t before[24];
    for (uint64_t i = 0; i < sz; i++)
        before[i] = *at(rec + i);

    quib_hypercall_gpa(h->nr, static_cast<uint32_t>(rec));

    QUIB_CHECK(painted(rec - CANARY, 0, CANARY, seed));
    QUIB_CHECK(painted(rec - CANARY, CANARY + sz, CANARY + sz + CANARY, seed));
    switch (h->nr) {
    case QUIB_HYPERCALL_WALLTIME:
        QUIB_CHECK(get_u64(rec) > 1500000000ull * 1000000000ull);
        break;
    case QUIB_HYPERCALL_PUTS:
        for (uint64_t i = 0; i < sz; i++)
            QUIB_CHECK(*at(rec + i) == before[i]);
        break;
    case QUIB_HYPERCALL_POLL:
        QUIB_CHECK(get_u64(rec) == get_u64(reinterpret_cast<uintptr_t>(before)));
        QUIB_CHECK(get_i32(rec + 8) >= 0 && get_i32(rec + 8) <= 1);
        break;
    case QUIB_HYPERCALL_NETINFO:
        QUIB_CHECK((*at(rec) & 3) == 2); /* unicast, locally administered */
        break;
    case QUIB_HYPERCALL_NETWRITE:
        QUIB_CHECK(get_u64(rec) == data && get_u64(rec + 8) == len && get_i32(rec + 16) == 0);
        break;
    case QUIB_HYPERCALL_NETREAD: {
        int ret = get_i32(rec + 16);
        uint64_t got = get_u64(rec + 8);
        QUIB_CHECK(get_u64(rec) == data);
        QUIB_CHECK(ret == -1 || ret == 0);
        QUIB_CHECK(ret == 0 ? got <= len : got == len);
        QUIB_CHECK(painted(data - CANARY, 0, CANARY, seed2));
        /* Bytes past the frame keep their old content. */
        QUIB_CHECK(painted(data - CANARY, CANARY + (ret == 0 ? got : 0), CANARY + len + CANARY, seed2));
        break;
    }
    }
}

/*
 * The outcome the guest predicts, tagged with its seed: a dump of guest
 * memory printed earlier cannot contain the tag, so the first tagged line
 * is the prediction.
 */
uint64_t run_seed;

void expect(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void expect(const char *fmt, ...)
{
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    quib_vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    quib_printf("\nEXPECT-%lx %s\n", run_seed, line);
}

void expect_access(uint64_t gpa, uint64_t sz)
{
    expect("Invalid guest access: gpa=0x%lx, sz=%lu", gpa, sz);
}

[[noreturn]] void done()
{
    quib_printf("\nDONE\n");
    quib_halt(0);
}

/* A record at or around the end of memory, or far beyond it. */
[[noreturn]] void bad_record()
{
    const hypercall *h = &hypercalls[below(NHYPERCALLS)];
    const uint64_t m = mem_size, s = h->rec_size;
    const uint64_t choices[] = {m - s - 1,
                                m - s,
                                m - s + 1,
                                m - 1,
                                m,
                                m + 1,
                                m + below(0x100000000ull - m),
                                0xffffffffull,
                                0xffffffffull - below(64),
                                m - s - 1 + below(s + 2)};
    uint64_t rec = pick(choices) & 0xffffffffull;
    uint64_t data = kernel_end + 64, len = h->nr == QUIB_HYPERCALL_NETREAD ? 0 : 1;
    if (h->nr == QUIB_HYPERCALL_HALT)
        data = len = 0; /* no cookie, exit status 0 */
    fill_record(h, rec, data, len);
    if (h->nr == QUIB_HYPERCALL_POLL)
        put_u64(rec, 0);
    if (!range_ok(rec, s))
        expect_access(rec, s);
    else if (h->nr == QUIB_HYPERCALL_HALT)
        expect("EXIT 0");
    else
        expect("ACCEPT %s", h->name);
    quib_hypercall_gpa(h->nr, static_cast<uint32_t>(rec));
    done();
}

/*
 * A record in the image's own text or rodata, left as the image holds it. The
 * monitor cannot store results there, so every hypercall that writes its
 * record must refuse it; puts only reads it, and then its data range decides.
 */
[[noreturn]] void bad_store();

[[noreturn]] void read_only_record()
{
    const hypercall *h = &hypercalls[below(6)]; /* all but halt, whose status would be garbage */
    uint64_t rec = below(2) ? reinterpret_cast<uintptr_t>(&bad_store) + below(64)
                            : reinterpret_cast<uintptr_t>(read_only_bytes) + below(sizeof(read_only_bytes));
    if (h->nr != QUIB_HYPERCALL_PUTS)
        expect_access(rec, h->rec_size);
    else if (range_ok(get_u64(rec), get_u64(rec + 8)))
        expect("ACCEPT puts");
    else
        expect_access(get_u64(rec), get_u64(rec + 8));
    quib_hypercall_gpa(h->nr, static_cast<uint32_t>(rec));
    done();
}

/* A data range or cookie from the edges of memory and of 64-bit arithmetic. */
[[noreturn]] void bad_range()
{
    static const unsigned ranged[] = {1, 4, 5, 6};
    const hypercall *h = &hypercalls[ranged[below(4)]];
    const uint64_t m = mem_size;
    uint64_t rec = free_place(h->rec_size);
    if (h->range == 2) {
        const uint64_t cookies[] = {m - 514, m - 513, m - 512, m - 511, m, m + 1, 1ull << 63, ~0ull, rnd() | 1, 1};
        uint64_t cookie = pick(cookies);
        fill_record(h, rec, cookie, 0);
        if (range_ok(cookie, QUIB_HALT_COOKIE_SIZE))
            expect("EXIT 0");
        else
            expect_access(cookie, QUIB_HALT_COOKIE_SIZE);
        quib_hypercall_gpa(h->nr, static_cast<uint32_t>(rec));
        done();
    }
    const uint64_t datas[] = {0, 1, m - 1, m, m + 1, 0xffffffffull, 1ull << 63, ~0ull, rnd(), below(m)};
    uint64_t data = pick(datas);
    const uint64_t lens[] = {0,     1,        m - data, m - data - 1, m,     m + 1,
                             ~0ull, 0 - data, 1 - data, 1ull << 63,   rnd(), below(64)};
    uint64_t len = pick(lens);
    /* A frame left queued would land wherever an accepted range points. */
    if (h->nr == QUIB_HYPERCALL_NETREAD)
        while (quib_netread(record_page, sizeof(record_page)))
            ;
    fill_record(h, rec, data, len);
    if (range_ok(data, len))
        expect("ACCEPT %s", h->name);
    else
        expect_access(data, len);
    quib_hypercall_gpa(h->nr, static_cast<uint32_t>(rec));
    done();
}

/* Port accesses the monitor does not serve. */
[[noreturn]] void bad_port()
{
    uint32_t arg = static_cast<uint32_t>(free_place(24));
    switch (below(6)) {
    case 0: {
        static const uint64_t ports[] = {0x4ff, 0x50b, 0x0, 0x80, 0x3f8, 0xffff, 0x4fa};
        uint16_t port = static_cast<uint16_t>(pick(ports));
        expect("Invalid guest port access: port=0x%x", port);
        outl(port, arg);
        break;
    }
    case 1: {
        static const uint64_t unserved[] = {0, 4, 5, 6};
        unsigned nr = static_cast<unsigned>(pick(unserved));
        expect("Invalid guest hypercall: num=%u", nr);
        outl(static_cast<uint16_t>(QUIB_HYPERCALL_PORT_BASE + nr), arg);
        break;
    }
    case 2: {
        uint16_t port = static_cast<uint16_t>(QUIB_HYPERCALL_PORT_BASE + below(QUIB_HYPERCALL_MAX));
        expect("Invalid guest port access: port=0x%x", port);
        outb(port, static_cast<uint8_t>(arg));
        break;
    }
    case 3: {
        uint16_t port = static_cast<uint16_t>(QUIB_HYPERCALL_PORT_BASE + below(QUIB_HYPERCALL_MAX));
        expect("Invalid guest port access: port=0x%x", port);
        outw(port, static_cast<uint16_t>(arg));
        break;
    }
    default: {
        uint16_t port = static_cast<uint16_t>(QUIB_HYPERCALL_PORT_BASE + below(QUIB_HYPERCALL_MAX));
        expect("Invalid guest port access: port=0x%x", port);
        unsigned width = static_cast<unsigned>(below(3));
        if (width == 0)
            (void)inb(port);
        else if (width == 1)
            (void)inw(port);
        else
            (void)inl(port);
        break;
    }
    }
    done();
}

/* A store into the image's own text or rodata, which the loader mapped read-only. */
[[noreturn]] void bad_store()
{
    uint64_t target = below(2) ? reinterpret_cast<uintptr_t>(&bad_store) + below(16)
                               : reinterpret_cast<uintptr_t>(read_only_bytes) + below(sizeof(read_only_bytes));
    expect("FAULT");
    *at(target) = 0xcc;
    done();
}

[[noreturn]] void fuzz(uint64_t seed)
{
    run_seed = seed;
    rng = seed * 0x9e3779b97f4a7c15ull + 1;
    for (uint64_t n = below(12); n; n--)
        valid_call();
    switch (below(5)) {
    case 0:
        bad_record();
    case 1:
        bad_range();
    case 2:
        bad_port();
    case 3:
        read_only_record();
    default:
        bad_store();
    }
}

/* ---- Block requests (blkfuzz) ------------------------------------------------ */

uint64_t dev_sectors;
int dev_rw;

} // namespace
extern "C" char __init_array_end[]; /* the linker script's last byte of rodata */
namespace {

/* Whether a non-empty range meets the image's text or rodata pages, which the loader left read-only. */
bool meets_read_only(uint64_t gpa, uint64_t len)
{
    const uint64_t lo = 0x100000, hi = (reinterpret_cast<uintptr_t>(__init_array_end) + 4095) & ~4095ull;
    return len && static_cast<u128>(gpa) + len > lo && gpa < hi;
}

/* The block module's rules, where nothing can wrap. */
bool block_ok(bool write, uint64_t sector, uint64_t len)
{
    return len && len % 512 == 0 && static_cast<u128>(sector) + len / 512 <= dev_sectors && (!write || dev_rw);
}

/* A request the rules refuse or accept, at random. */
void block_request(uint64_t *sector, uint64_t *len)
{
    uint64_t k = 1 + below(8);
    switch (below(6)) {
    case 0: { /* past the end, or wrapping */
        const uint64_t sectors[] = {dev_sectors, dev_sectors + 1, ~0ull, ~0ull - k + 2, 1ull << 63};
        *sector = pick(sectors);
        *len = k * 512;
        return;
    }
    case 1: { /* a length that is no whole number of sectors */
        const uint64_t lens[] = {0, 1, 511, 513, k * 512 - 1, k * 512 + 1};
        *sector = below(dev_sectors);
        *len = pick(lens);
        return;
    }
    default:
        if (k > dev_sectors)
            k = dev_sectors;
        *sector = below(dev_sectors - k + 1);
        *len = k * 512;
        return;
    }
}

const hypercall *const blkwrite_hc = &block_hypercalls[1];
const hypercall *const blkread_hc = &block_hypercalls[2];

/* One valid block hypercall; its result and everything it must leave alone are checked. */
void valid_block_call()
{
    const hypercall *h = &block_hypercalls[below(3)];
    const uint64_t sz = h->rec_size;
    uint64_t rec = free_place(sz), data = 0, sector = 0, len = 0;
    uint64_t seed = rnd(), seed2 = rnd();
    bool write = h == blkwrite_hc;
    if (h->range == 3) {
        block_request(&sector, &len);
        do
            data = free_place(len);
        while (!apart(rec, sz, data, len));
        paint(data - CANARY, CANARY + len + CANARY, seed2);
    }
    paint(rec - CANARY, CANARY + sz + CANARY, seed);
    if (h->range == 3)
        fill_block_record(rec, sector, data, len);

    quib_hypercall_gpa(h->nr, static_cast<uint32_t>(rec));

    QUIB_CHECK(painted(rec - CANARY, 0, CANARY, seed));
    QUIB_CHECK(painted(rec - CANARY, CANARY + sz, CANARY + sz + CANARY, seed));
    if (h->range != 3) {
        QUIB_CHECK(get_u64(rec) == 512 && get_u64(rec + 8) == dev_sectors && get_i32(rec + 16) == dev_rw);
        QUIB_CHECK(painted(rec - CANARY, CANARY + 20, CANARY + 24, seed)); /* padding */
        return;
    }
    int ret = get_i32(rec + 24);
    QUIB_CHECK(ret == (block_ok(write, sector, len) ? 0 : -1));
    QUIB_CHECK(get_u64(rec) == sector && get_u64(rec + 8) == data && get_u64(rec + 16) == len);
    for (uint64_t i = 28; i < 32; i++)
        QUIB_CHECK(*at(rec + i) == 0); /* padding, as fill_block_record left it */
    /* A write leaves its data alone; a read changes its own bytes only, and none when refused. */
    QUIB_CHECK(painted(data - CANARY, 0, CANARY, seed2));
    QUIB_CHECK(painted(data - CANARY, CANARY + (!write && ret == 0 ? len : 0), CANARY + len + CANARY, seed2));
}

[[noreturn]] void blkfuzz(uint64_t seed)
{
    run_seed = seed;
    rng = seed * 0x9e3779b97f4a7c15ull + 3;
    struct quib_blkinfo info;
    quib_hypercall(QUIB_HYPERCALL_BLKINFO, &info);
    dev_sectors = info.num_sectors;
    dev_rw = info.rw;
    QUIB_CHECK(dev_sectors > 0);
    for (uint64_t n = below(12); n; n--)
        valid_block_call();
    const uint64_t m = mem_size;
    switch (below(4)) {
    case 0: { /* a record at or around the end of memory */
        const hypercall *h = &block_hypercalls[below(3)];
        const uint64_t sz = h->rec_size;
        const uint64_t choices[] = {m - sz - 1,
                                    m - sz,
                                    m - sz + 1,
                                    m - 1,
                                    m,
                                    m + below(0x100000000ull - m),
                                    0xffffffffull,
                                    m - sz - 1 + below(sz + 2)};
        uint64_t rec = pick(choices) & 0xffffffffull;
        fill_block_record(rec, 0, kernel_end + 64, 0); /* refused by the rules if served */
        if (range_ok(rec, sz))
            expect("ACCEPT %s", h->name);
        else
            expect_access(rec, sz);
        quib_hypercall_gpa(h->nr, static_cast<uint32_t>(rec));
        done();
    }
    case 1: { /* a data range from the edges of memory and of 64-bit arithmetic */
        const hypercall *h = below(2) ? blkwrite_hc : blkread_hc;
        uint64_t rec = free_place(h->rec_size);
        const uint64_t datas[] = {0, 1, m - 1, m, m + 1, 0xffffffffull, 1ull << 63, ~0ull, rnd(), below(m)};
        uint64_t data = pick(datas);
        const uint64_t lens[] = {0,     512,      m - data, m - data - 1, m,     m + 1,
                                 ~0ull, 0 - data, 1 - data, 1ull << 63,   rnd(), below(64) * 512};
        uint64_t len = pick(lens), sector = 0;
        /* A read the monitor would serve must not land on the guest's own tables or image. */
        if (h == blkread_hc && range_ok(data, len) && block_ok(false, sector, len))
            len++;
        fill_block_record(rec, sector, data, len);
        /* A read stores into its range, so the image's read-only pages refuse it. */
        if (range_ok(data, len) && !(h == blkread_hc && meets_read_only(data, len)))
            expect("ACCEPT %s", h->name);
        else
            expect_access(data, len);
        quib_hypercall_gpa(h->nr, static_cast<uint32_t>(rec));
        done();
    }
    case 2: { /* a read into the image's read-only bytes */
        uint64_t rec = free_place(32);
        uint64_t data = below(2) ? reinterpret_cast<uintptr_t>(&bad_store) + below(64)
                                 : reinterpret_cast<uintptr_t>(read_only_bytes) + below(sizeof(read_only_bytes));
        fill_block_record(rec, 0, data, 512);
        expect_access(data, 512);
        quib_hypercall_gpa(QUIB_HYPERCALL_BLKREAD, static_cast<uint32_t>(rec));
        done();
    }
    default: { /* a record in the image's read-only bytes, which the monitor must not write */
        const hypercall *h = &block_hypercalls[below(3)];
        uint64_t rec = below(2) ? reinterpret_cast<uintptr_t>(&bad_store) + below(64)
                                : reinterpret_cast<uintptr_t>(read_only_bytes) + below(sizeof(read_only_bytes));
        expect_access(rec, h->rec_size);
        quib_hypercall_gpa(h->nr, static_cast<uint32_t>(rec));
        done();
    }
    }
}

/* ---- Single calls and long runs ---------------------------------------------- */

[[noreturn]] void call(const char *hc, const char *rec_s, const char *data_s, const char *len_s, const char *sector_s)
{
    const hypercall *h = find_hypercall(hc);
    uint64_t rec = 0, data = 0, len = 0, sector = 0;
    QUIB_CHECK(h != nullptr);
    if (strcmp(data_s, "-") == 0)
        data = reinterpret_cast<uintptr_t>(record_page) + 1024;
    else
        QUIB_CHECK(quib_parse_number(data_s, &data));
    QUIB_CHECK(quib_parse_number(len_s, &len));
    QUIB_CHECK(!sector_s || quib_parse_number(sector_s, &sector));
    bool fill = true;
    if (strcmp(rec_s, "-") == 0) {
        rec = reinterpret_cast<uintptr_t>(record_page) + 64;
    } else if (strcmp(rec_s, "text") == 0 || strcmp(rec_s, "rodata") == 0) {
        /* The guest cannot write there; the record is whatever the image holds. */
        rec = rec_s[0] == 't' ? reinterpret_cast<uintptr_t>(&call) : reinterpret_cast<uintptr_t>(read_only_bytes);
        fill = false;
    } else {
        QUIB_CHECK(quib_parse_number(rec_s, &rec) && rec <= 0xffffffffull);
    }
    /* A halt that is served reports 42, so it cannot pass for a refusal. */
    if (fill && h->range == 3)
        fill_block_record(rec, sector, data, len);
    else if (fill)
        fill_record(h, rec, data, h->range == 2 ? 42 : len);
    if (fill && h->nr == QUIB_HYPERCALL_POLL)
        put_u64(rec, 0);
    quib_hypercall_gpa(h->nr, static_cast<uint32_t>(rec));
    if (h->nr == QUIB_HYPERCALL_NETREAD)
        quib_printf("\nACCEPTED ret=%d len=%lu\n", get_i32(rec + 16), get_u64(rec + 8));
    else if (h->nr == QUIB_HYPERCALL_NETWRITE)
        quib_printf("\nACCEPTED ret=%d\n", get_i32(rec + 16));
    else if (h->range == 3)
        quib_printf("\nACCEPTED ret=%d\n", get_i32(rec + 24));
    else if (h->nr == QUIB_HYPERCALL_BLKINFO)
        quib_printf("\nACCEPTED size=%lu sectors=%lu rw=%d\n", get_u64(rec), get_u64(rec + 8), get_i32(rec + 16));
    else
        quib_printf("\nACCEPTED\n");
    quib_halt(0);
}

[[noreturn]] void count(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        uint64_t until = quib_walltime() + 10000000;
        while (quib_walltime() < until)
            ;
        quib_printf("tick\n");
    }
    quib_printf("done\n");
    quib_halt(0);
}

[[noreturn]] void netloop()
{
    static uint8_t frame[1514];
    quib_printf("ready\n");
    for (uint64_t i = 0;; i++) {
        quib_poll(100000000);
        quib_netread(frame, sizeof(frame));
        if (i % 4 == 0) {
            for (int k = 0; k < 6; k++)
                frame[k] = 0xff; /* broadcast */
            quib_netwrite(frame, 60);
        }
    }
}

} // namespace

extern "C" [[noreturn]] __attribute__((used)) void hostile_body()
{
    quibtest::guest_words words;
    quibtest::split_words(cmdline, &words);
    const char *mode = words.w[0], *a1 = words.w[1], *a2 = words.w[2], *a3 = words.w[3], *a4 = words.w[4],
               *a5 = words.w[5];
    uint64_t v = 0;
    QUIB_CHECK(mode != nullptr);
    if (strcmp(mode, "fuzz") == 0 && quib_parse_number(a1, &v))
        fuzz(v);
    if (strcmp(mode, "blkfuzz") == 0 && quib_parse_number(a1, &v))
        blkfuzz(v);
    if (strcmp(mode, "call") == 0 && a4)
        call(a1, a2, a3, a4, a5);
    if (strcmp(mode, "count") == 0 && quib_parse_number(a1, &v))
        count(v);
    if (strcmp(mode, "netloop") == 0)
        netloop();
    if (strcmp(mode, "spin") == 0) {
        quib_printf("ready\n");
        for (;;)
            __asm__ __volatile__("pause");
    }
    if (strcmp(mode, "wait") == 0) {
        quib_printf("waiting\n");
        for (;;)
            quib_poll(~0ull);
    }
    quib_printf("unknown scenario: %s\n", cmdline);
    quib_halt(2);
}

/*
 * Runs the scenario on a stack inside the image, so that the top of guest
 * memory, where the boot stack was, is free for records at its very end.
 */
int quib_main(const struct quib_boot_info *boot, const char *line)
{
    mem_size = boot->mem_size;
    kernel_end = boot->kernel_end;
    cmdline = line;
    __asm__ __volatile__("mov %0, %%rsp\n\tcall hostile_body" : : "r"(stack + sizeof(stack)) : "memory");
    __builtin_unreachable();
}
