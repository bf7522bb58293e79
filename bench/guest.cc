/*
 * The benchmark unikernel. Its command line picks the scenario:
 *
 *   halt                 halt at once with status 0
 *   hcall B N            B batches of N walltime hypercalls, then of N zero-length puts
 *   bare SHAPE LEN B N   B batches of N 4-byte OUTs to port 0x500, which only the
 *                        floor takes (as a bare exit); SHAPE (walltime, netwrite,
 *                        netread, blkwrite, blkread) says whose guest-side code
 *                        to repeat
 *   tx LEN B N           B batches of N sends of a LEN-byte frame
 *   rx N                 read frames until none arrives for 100 ms, timing batches of N
 *   blk OP LEN B N       B batches of N blkwrite or blkread (OP: write, read) of
 *                        LEN bytes at consecutive sectors, from sector 0 again
 *                        at the device's end
 *   touch                touch its own pages, say "ready", wait for input, halt
 *   hits N               call bench_hit N times, timing the whole loop: the debugger
 *                        benchmark's breakpoint sits there
 *   stretch N            one walltime hypercall, then bench_hit N times (5 instructions
 *                        each) reading no clock: the stretch reverse-stepi runs again
 *   dirty MIB HOW        write a byte in each page of MIB MiB of its heap (HOW:
 *                        first or last, which byte), then make a port access
 *                        the monitor refuses (a fatal stop)
 *   pong A.B.C.D         answer ARP and ICMP echo for that address until killed
 *   strings BYTES FIRST  one timed call each of the kit's memcpy, memmove (overlapping,
 *                        from the top down), memset, memcmp (equal) and strlen on
 *                        BYTES bytes, and of rep movsb and rep stosb; FIRST 1: the
 *                        kit's routines go first, 0: the instructions
 *   heap B N FIRST       B batches of N steps of a mixed-size malloc/free loop, on the
 *                        kit's heap and on a bump allocator; FIRST as above
 *
 * Timed figures are TSC cycles (integer only), printed as "key=value" words.
 */
#include "quib_args.h"
#include "quib_guest.h"
#include "quib_inet.h"

namespace {

inline uint64_t rdtsc(void)
{
    uint32_t lo, hi;
    __asm__ __volatile__("lfence; rdtsc" : "=a"(lo), "=d"(hi) : : "memory");
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

/*
 * Timed work comes in batches; a scenario reports the median and the fastest
 * batch, in cycles per call, so that a preemption of the host hits one batch
 * and not the figure.
 */
constexpr uint64_t MAX_BATCHES = 1024;
uint64_t batch_cycles[MAX_BATCHES];

struct batch_figures {
    uint64_t median, min;
};

batch_figures summarize(uint64_t batches, uint64_t per_batch)
{
    for (uint64_t i = 1; i < batches; i++) /* insertion sort: a few hundred values */
        for (uint64_t j = i; j > 0 && batch_cycles[j - 1] > batch_cycles[j]; j--) {
            uint64_t t = batch_cycles[j];
            batch_cycles[j] = batch_cycles[j - 1];
            batch_cycles[j - 1] = t;
        }
    return {batch_cycles[batches / 2] / per_batch, batch_cycles[0] / per_batch};
}

/* `body` runs `per_batch` times per batch, after one untimed batch to warm up. */
template <typename F>
batch_figures timed(uint64_t batches, uint64_t per_batch, F body)
{
    if (batches > MAX_BATCHES)
        batches = MAX_BATCHES;
    for (uint64_t i = 0; i < per_batch; i++)
        body();
    for (uint64_t b = 0; b < batches; b++) {
        uint64_t t0 = rdtsc();
        for (uint64_t i = 0; i < per_batch; i++)
            body();
        batch_cycles[b] = rdtsc() - t0;
    }
    return summarize(batches, per_batch);
}

/*
 * Each hypercall loop is written once and compiled twice: for the monitor,
 * and "bare", aimed at port 0x500, which only the floor takes and where
 * nothing is served. On a host that emulates the guest instructions around
 * an exit, the guest's own code is part of every figure, so the floor must
 * run the very same loop. The record handling repeats the guest kit's.
 */
template <bool Bare>
unsigned port_of(unsigned nr)
{
    return Bare ? 0 : nr;
}

template <bool Bare>
uint64_t walltime_call(void)
{
    struct quib_walltime t = {0};
    quib_hypercall(port_of<Bare>(QUIB_HYPERCALL_WALLTIME), &t);
    return t.nsecs;
}

template <bool Bare>
int hcall(uint64_t batches, uint64_t per_batch)
{
    uint64_t sum = 0;
    batch_figures w = timed(batches, per_batch, [&] { sum += walltime_call<Bare>(); });
    if (Bare) {
        quib_printf("bare=%lu bare_min=%lu tsc_hz=%lu sum=%lu\n", w.median, w.min, quib_boot->cpu.tsc_freq, sum);
        return 0;
    }
    static char empty;
    batch_figures p = timed(batches, per_batch, [&] { quib_puts(&empty, 0); });
    quib_printf("walltime=%lu walltime_min=%lu puts=%lu puts_min=%lu tsc_hz=%lu sum=%lu\n", w.median, w.min,
                p.median, p.min, quib_boot->cpu.tsc_freq, sum);
    return 0;
}

uint8_t frame[1518] __attribute__((aligned(64)));
uint8_t mac[6];

/* Broadcast frames of a local experimental EtherType: the host stack drops them. */
void fill_frame(uint64_t len)
{
    QUIB_CHECK(len >= 14 && len <= sizeof(frame));
    quib_netinfo(mac);
    memset(frame, 0xff, 6);
    memcpy(frame + 6, mac, 6);
    frame[12] = 0x88;
    frame[13] = 0xb5;
}

template <bool Bare>
int tx(uint64_t len, uint64_t batches, uint64_t per_batch)
{
    fill_frame(len);
    batch_figures f = timed(batches, per_batch, [&] {
        struct quib_netwrite w = {(quib_gpa_t)(uintptr_t)frame, len, -1};
        quib_hypercall(port_of<Bare>(QUIB_HYPERCALL_NETWRITE), &w);
    });
    quib_printf("%s=%lu %s_min=%lu tsc_hz=%lu\n", Bare ? "bare" : "tx", f.median, Bare ? "bare" : "tx", f.min,
                quib_boot->cpu.tsc_freq);
    return 0;
}

/*
 * Frames were queued before the guest started. Each batch is timed from its
 * first read to its last frame; the run ends when none came for 100 ms. The
 * bare loop takes every exit as a frame and stops after `bare_batches`.
 */
template <bool Bare>
int rx(uint64_t per_batch, uint64_t bare_batches)
{
    uint64_t got = 0, batches = 0, empty = 0, left = per_batch;
    uint64_t t0 = rdtsc();
    for (;;) {
        struct quib_netread r = {(quib_gpa_t)(uintptr_t)frame, sizeof(frame), -1};
        quib_hypercall(port_of<Bare>(QUIB_HYPERCALL_NETREAD), &r);
        int ret = *reinterpret_cast<volatile int *>(&r.ret); /* read back in both loops */
        if (Bare || ret == 0) {
            got++;
            if (--left == 0) {
                uint64_t t = rdtsc();
                batch_cycles[batches++] = t - t0;
                t0 = t;
                left = per_batch;
                if (batches == MAX_BATCHES || (Bare && batches == bare_batches))
                    break;
            }
            continue;
        }
        empty++;
        if (quib_poll(100000000) == 0)
            break;
        t0 = rdtsc(); /* a partial batch that waited is not timed */
        left = per_batch;
    }
    QUIB_CHECK(batches > 0);
    batch_figures f = summarize(batches, per_batch);
    quib_printf("n=%lu %s=%lu %s_min=%lu empty=%lu tsc_hz=%lu\n", got, Bare ? "bare" : "rx", f.median,
                Bare ? "bare" : "rx", f.min, empty, quib_boot->cpu.tsc_freq);
    return 0;
}

/*
 * Sequential block requests from one buffer. The bare loop assumes the
 * capacity the driver's device file has; the real one asks the device.
 */
constexpr uint64_t BARE_BLOCK_SECTORS = 131072;
uint8_t blkbuf[64 * 1024] __attribute__((aligned(4096)));

template <bool Bare>
int blk(bool write, uint64_t len, uint64_t batches, uint64_t per_batch)
{
    uint64_t sectors = BARE_BLOCK_SECTORS;
    if (!Bare) {
        struct quib_blkinfo info = {0, 0, 0};
        quib_hypercall(QUIB_HYPERCALL_BLKINFO, &info);
        sectors = info.num_sectors;
    }
    const uint64_t step = len / QUIB_BLOCK_SECTOR_SIZE;
    QUIB_CHECK(len <= sizeof(blkbuf) && step > 0 && step <= sectors);
    uint64_t sector = 0, refused = 0;
    const unsigned nr = write ? QUIB_HYPERCALL_BLKWRITE : QUIB_HYPERCALL_BLKREAD;
    batch_figures f = timed(batches, per_batch, [&] {
        /* blkwrite and blkread share their layout. */
        struct quib_blkread r = {sector, (quib_gpa_t)(uintptr_t)blkbuf, len, -1};
        quib_hypercall(port_of<Bare>(nr), &r);
        refused += *reinterpret_cast<volatile int *>(&r.ret) != 0; /* read back in both loops */
        sector += step;
        if (sector + step > sectors)
            sector = 0;
    });
    quib_printf("%s=%lu %s_min=%lu refused=%lu tsc_hz=%lu\n", Bare ? "bare" : "blk", f.median, Bare ? "bare" : "blk",
                f.min, refused, quib_boot->cpu.tsc_freq);
    return 0;
}

int bare(const char *shape, uint64_t len, uint64_t batches, uint64_t per_batch)
{
    if (strcmp(shape, "blkwrite") == 0 || strcmp(shape, "blkread") == 0)
        return blk<true>(shape[3] == 'w', len, batches, per_batch);
    if (strcmp(shape, "walltime") == 0)
        return hcall<true>(batches, per_batch);
    if (strcmp(shape, "netwrite") == 0)
        return tx<true>(len, batches, per_batch);
    if (strcmp(shape, "netread") == 0)
        return rx<true>(per_batch, batches);
    quib_printf("unknown shape: %s\n", shape);
    return 2;
}

/* Volatile, or the compiler drops stores that nothing reads, and the array with them. */
volatile uint8_t touched[64 * 1024];

int touch(void)
{
    for (size_t i = 0; i < sizeof(touched); i += 4096)
        touched[i] = 1;
    quib_printf("ready\n");
    while (quib_poll(10000000000ull) == 0) {
    }
    return 0;
}

/* Where the debugger benchmark's breakpoint sits; the same loop runs in a host process (hits_host.cc). */
extern "C" __attribute__((noinline)) void bench_hit(void)
{
    __asm__ __volatile__("" ::: "memory");
}

int hits(uint64_t n)
{
    uint64_t t0 = rdtsc();
    for (uint64_t i = 0; i < n; i++)
        bench_hit();
    quib_printf("hits=%lu cycles=%lu tsc_hz=%lu\n", n, rdtsc() - t0, quib_boot->cpu.tsc_freq);
    return 0;
}

/* The walltime answer is the history's checkpoint; what follows is the same each time it is run. */
int stretch(uint64_t n)
{
    (void)quib_walltime();
    for (uint64_t i = 0; i < n; i++)
        bench_hit();
    quib_printf("stretch=%lu\n", n);
    return 0;
}

/*
 * One byte written in each page of MIB MiB of the heap: its first, or, with
 * `last`, its last, so that telling the page from an all-zero one means
 * reading all of it. Then a port access the monitor refuses: a fatal stop
 * right after the line, whose core holds this memory.
 */
int dirty(uint64_t mib, bool last)
{
    uint64_t len = mib << 20;
    auto *pages = static_cast<volatile uint8_t *>(malloc(len + 4096));
    pages += (4096 - reinterpret_cast<uintptr_t>(pages) % 4096) % 4096;
    for (uint64_t off = last ? 4095 : 0; off < len; off += 4096)
        pages[off] = 0xa5;
    quib_printf("dirty=%lu\n", len);
    __asm__ __volatile__("outb %%al, %%dx" : : "a"(0), "d"(0x600));
    return 2;
}

/* ---- ARP and ICMP echo ---------------------------------------------------- */

void swap_bytes(uint8_t *a, uint8_t *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

void answer(uint8_t *f, size_t len, const uint8_t ip[4])
{
    if (len < 42)
        return;
    uint16_t type = quib_get16(f + 12);
    if (type == 0x0806) {
        uint8_t *arp = f + 14;
        if (quib_get16(arp + 6) != 1 || memcmp(arp + 24, ip, 4) != 0)
            return;
        quib_put16(arp + 6, 2);
        memcpy(arp + 18, arp + 8, 10); /* requester becomes the target */
        memcpy(arp + 8, mac, 6);
        memcpy(arp + 14, ip, 4);
        memcpy(f, f + 6, 6);
        memcpy(f + 6, mac, 6);
        quib_netwrite(f, len);
        return;
    }
    if (type != 0x0800)
        return;
    uint8_t *iph = f + 14;
    size_t ihl = static_cast<size_t>(iph[0] & 0xf) * 4;
    size_t total = quib_get16(iph + 2);
    if (iph[9] != 1 || memcmp(iph + 16, ip, 4) != 0 || ihl < 20 || 14 + total > len || total < ihl + 8)
        return;
    uint8_t *icmp = iph + ihl;
    if (icmp[0] != 8)
        return;
    icmp[0] = 0;
    quib_put16(icmp + 2, 0);
    quib_put16(icmp + 2, quib_inet_checksum(icmp, total - ihl));
    swap_bytes(iph + 12, iph + 16, 4); /* the header checksum is unchanged by the swap */
    memcpy(f, f + 6, 6);
    memcpy(f + 6, mac, 6);
    quib_netwrite(f, 14 + total);
}

int pong(const char *addr)
{
    /* The kit reads addresses in the launcher's words only: hand it one. */
    char words[40];
    quib_snprintf(words, sizeof(words), "ip=%s/32", addr ? addr : "");
    struct quib_netconf conf;
    quib_netconf_parse(words, &conf);
    if (!conf.has_ip) {
        quib_printf("pong: not an IPv4 address: %s\n", addr ? addr : "(none)");
        return 2;
    }
    const uint8_t *ip = conf.ip;
    quib_netinfo(mac);
    for (;;) {
        size_t len = quib_netread(frame, sizeof(frame));
        if (len)
            answer(frame, len, ip);
        else
            quib_poll(10000000000ull);
    }
}

/*
 * The kit's memory routines against the string instructions that are the
 * floor of moving memory, one call each on the same buffers.
 */
__attribute__((noinline)) void rep_movsb(void *d, const void *s, size_t n)
{
    __asm__ __volatile__("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

__attribute__((noinline)) void rep_stosb(void *d, int c, size_t n)
{
    __asm__ __volatile__("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
}

template <typename F>
uint64_t once(F body)
{
    uint64_t t0 = rdtsc();
    body();
    return rdtsc() - t0;
}

int strings(uint64_t n, bool kit_first)
{
    /* a gap above the source for memmove's overlapping copy up, the string's end */
    char *a = static_cast<char *>(malloc(n + 4096 + 1)), *b = static_cast<char *>(malloc(n + 1));
    QUIB_CHECK(a && b);
    rep_stosb(a, 'x', n + 4096);
    rep_stosb(b, 'x', n);
    a[n] = b[n] = 0;
    volatile int sink = 0;
    uint64_t movsb = 0, stosb = 0, cpy = 0, move = 0, set = 0, cmp = 0, len = 0;
    for (int turn = 0; turn < 2; turn++) {
        if (turn == kit_first ? 1 : 0) {
            movsb = once([&] { rep_movsb(b, a, n); });
            stosb = once([&] { rep_stosb(b, 'x', n); });
        } else {
            cpy = once([&] { memcpy(b, a, n); });
            move = once([&] { memmove(a + 4096, a, n); });
            set = once([&] { memset(b, 'x', n); });
            b[n] = 0;
            a[n] = 0;
            cmp = once([&] { sink = memcmp(a, b, n); });
            len = once([&] { sink = static_cast<int>(strlen(b)); });
        }
    }
    QUIB_CHECK(sink == static_cast<int>(n));
    quib_printf("movsb=%lu stosb=%lu memcpy=%lu memmove=%lu memset=%lu memcmp=%lu strlen=%lu\n", movsb, stosb, cpy,
                move, set, cmp, len);
    return 0;
}

/*
 * A mixed-size malloc/free loop: 64 live blocks, each step frees one at
 * random and takes another, seven in eight of 8 to 519 bytes, the rest of
 * 600 to 8791 (above the kit's small classes, 4 KiB, half the time). The same loop
 * runs on a bump allocator whose free does nothing: what the kit's heap
 * costs beyond handing out memory.
 */
constexpr unsigned SLOTS = 64;
void *slots[SLOTS];
uint64_t rng;
char *bump_top, *bump_end;

/* Called as the kit's malloc is, from another unit: nothing known of the
 * registers it leaves alone. */
#if __has_attribute(noipa)
#define OPAQUE __attribute__((noipa))
#else
#define OPAQUE __attribute__((noinline))
#endif

OPAQUE void *bump_malloc(size_t n)
{
    char *p = bump_top;
    n = (n + 15) & ~size_t{15};
    if (n > static_cast<size_t>(bump_end - p))
        return nullptr;
    bump_top = p + n;
    return p;
}

OPAQUE void bump_free(void *p)
{
    __asm__ __volatile__("" : : "r"(p));
}

template <bool Kit>
void heap_step()
{
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    unsigned i = static_cast<unsigned>(rng >> 58);
    size_t size = (rng >> 33) & 7 ? 8 + ((rng >> 40) & 511) : 600 + ((rng >> 40) & 8191);
    if (Kit) {
        free(slots[i]);
        slots[i] = malloc(size);
    } else {
        bump_free(slots[i]);
        slots[i] = bump_malloc(size);
    }
    QUIB_CHECK(slots[i]);
}

template <bool Kit>
uint64_t heap_loop(uint64_t batches, uint64_t per_batch)
{
    rng = 1;
    for (void *&s : slots)
        s = nullptr;
    uint64_t median = timed(batches, per_batch, heap_step<Kit>).median;
    if (Kit)
        for (void *&s : slots)
            free(s);
    return median;
}

int heap(uint64_t batches, uint64_t per_batch, bool kit_first)
{
    /* the bump allocator's memory: enough for every step, none reused */
    size_t arena = (batches + 1) * per_batch * 1024;
    bump_top = static_cast<char *>(malloc(arena));
    QUIB_CHECK(bump_top);
    bump_end = bump_top + arena;
    uint64_t kit = 0, bump = 0;
    for (int turn = 0; turn < 2; turn++) {
        if (turn == kit_first ? 0 : 1)
            kit = heap_loop<true>(batches, per_batch);
        else
            bump = heap_loop<false>(batches, per_batch);
    }
    quib_printf("kit=%lu bump=%lu\n", kit, bump);
    return 0;
}

} // namespace

int quib_main(const struct quib_boot_info *, const char *cmdline)
{
    const char *p = cmdline;
    char scenario[16], word[32];
    const char *w = quib_next_word(&p, scenario, sizeof(scenario));
    auto is = [&](const char *name) { return w && strcmp(w, name) == 0; };
    uint64_t len, batches, per_batch;
    if (is("halt"))
        return 0;
    if (is("hcall") && quib_next_number(&p, &batches) && quib_next_number(&p, &per_batch))
        return hcall<false>(batches, per_batch);
    if (is("bare")) {
        const char *shape = quib_next_word(&p, word, sizeof(word));
        if (shape && quib_next_number(&p, &len) && quib_next_number(&p, &batches) &&
            quib_next_number(&p, &per_batch))
            return bare(shape, len, batches, per_batch);
    }
    if (is("tx") && quib_next_number(&p, &len) && quib_next_number(&p, &batches) && quib_next_number(&p, &per_batch))
        return tx<false>(len, batches, per_batch);
    if (is("rx") && quib_next_number(&p, &per_batch))
        return rx<false>(per_batch, 0);
    if (is("blk")) {
        const char *op = quib_next_word(&p, word, sizeof(word));
        if (op && (strcmp(op, "write") == 0 || strcmp(op, "read") == 0) && quib_next_number(&p, &len) &&
            quib_next_number(&p, &batches) && quib_next_number(&p, &per_batch))
            return blk<false>(op[0] == 'w', len, batches, per_batch);
    }
    if (is("touch"))
        return touch();
    if (is("hits") && quib_next_number(&p, &len))
        return hits(len);
    if (is("stretch") && quib_next_number(&p, &len))
        return stretch(len);
    if (is("dirty") && quib_next_number(&p, &len)) {
        const char *how = quib_next_word(&p, word, sizeof(word));
        if (how && (strcmp(how, "first") == 0 || strcmp(how, "last") == 0))
            return dirty(len, how[0] == 'l');
    }
    if (is("pong"))
        return pong(quib_next_word(&p, word, sizeof(word)));
    if (is("strings") && quib_next_number(&p, &len) && quib_next_number(&p, &per_batch))
        return strings(len, per_batch != 0);
    if (is("heap") && quib_next_number(&p, &batches) && quib_next_number(&p, &per_batch) &&
        quib_next_number(&p, &len))
        return heap(batches, per_batch, len != 0);
    quib_printf("unknown scenario: \"%s\"\n", cmdline);
    return 2;
}
