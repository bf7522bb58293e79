// Network probe unikernel: one scenario per run, chosen by the command line.
//
//   mac                          netinfo into a guarded buffer; prints mac=...
//   send LEN...                  sends test frames of these lengths
//   recv COUNT BUFSIZE           drains, prints "ready", then prints COUNT frames
//   pollwait                     drains, prints "ready", times one poll, prints the frame
//   flood COUNT LEN [MORE]       sends COUNT numbered frames back to back, prints how many
//                                were refused; with MORE, then waits for a host frame and
//                                sends MORE further numbered frames
//   busy MS BUFSIZE              drains, prints "ready", reads nothing for MS ms, then
//                                prints every frame queued
//   idle SENT                    sends SENT (0 or 1) frames, prints "ready", then waits and
//                                reads in a loop for ever, printing the length of each frame
//   edge CALL rec ADDR           CALL (netinfo, netwrite, netread) with its record at ADDR
//   edge CALL data ADDR LEN      netwrite or netread of the range (ADDR, LEN)
//
// Numbers are in the form of quib_args.h (decimal, 0x..., end-K meaning mem_size - K).
// Failed checks halt with 99 after printing file:line; success halts with 0.
#include "quib_args.h"
#include "quib_guest.h"
#include "test_frame.h"

namespace {

constexpr size_t ETH_HLEN = 14;
constexpr size_t BUF_MAX = 16384;
constexpr size_t GUARD = 64;
constexpr uint8_t UNTOUCHED = 0xa5;
constexpr uint64_t SEC = 1000000000ull;

uint64_t words[(BUF_MAX + GUARD) / 8];
uint8_t *const buf = reinterpret_cast<uint8_t *>(words);
uint8_t mac[6];

uint64_t next_number(const char **s)
{
    uint64_t v = 0;
    QUIB_CHECK(quib_next_number(s, &v));
    return v;
}

void print_hex(const uint8_t *p, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    char line[512];
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        line[n++] = digits[p[i] >> 4];
        line[n++] = digits[p[i] & 0xf];
        if (n == sizeof(line)) {
            quib_puts(line, n);
            n = 0;
        }
    }
    quib_puts(line, n);
}

// The frame the host expects for a length: broadcast, from us, test type, then a pattern.
void build_frame(uint8_t *f, size_t len)
{
    build_test_frame(f, len, mac);
}

// Guest code runs slowly on a nested KVM: fill and compare a word at a time.
size_t guarded_span(size_t size)
{
    return (size + GUARD + 7) & ~static_cast<size_t>(7);
}

void fill_untouched(size_t to)
{
    for (size_t i = 0; i < to / 8; i++)
        words[i] = 0x0101010101010101ull * UNTOUCHED;
}

bool untouched(size_t from, size_t to)
{
    for (; from < to && from % 8; from++)
        if (buf[from] != UNTOUCHED)
            return false;
    for (size_t i = from / 8; i < to / 8; i++)
        if (words[i] != 0x0101010101010101ull * UNTOUCHED)
            return false;
    return true;
}

int scenario_mac()
{
    uint8_t guarded[16];
    memset(guarded, UNTOUCHED, sizeof(guarded));
    quib_hypercall(QUIB_HYPERCALL_NETINFO, guarded + 5);
    for (size_t i = 0; i < sizeof(guarded); i++)
        if (i < 5 || i >= 11)
            QUIB_CHECK(guarded[i] == UNTOUCHED);
    const uint8_t *m = guarded + 5;
    quib_printf("mac=%02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 0;
}

int scenario_send(const char *args)
{
    char w[32];
    while (quib_next_word(&args, w, sizeof(w))) {
        uint64_t len;
        QUIB_CHECK(quib_parse_number(w, &len) && len <= BUF_MAX);
        build_frame(buf, len);
        struct quib_netwrite wr = {reinterpret_cast<uintptr_t>(buf), len, -7};
        quib_hypercall(QUIB_HYPERCALL_NETWRITE, &wr);
        QUIB_CHECK(wr.ret == 0);
        QUIB_CHECK(wr.len == len);
        QUIB_CHECK(wr.data == reinterpret_cast<uintptr_t>(buf));
        quib_printf("sent %lu\n", len);
    }
    return 0;
}

// One netread into buf with size bytes offered; buf is refilled first so the
// bytes past the frame show whether the monitor wrote beyond it.
struct quib_netread read_one(size_t size)
{
    size_t span = guarded_span(size);
    fill_untouched(span);
    struct quib_netread rd = {reinterpret_cast<uintptr_t>(buf), size, -7};
    quib_hypercall(QUIB_HYPERCALL_NETREAD, &rd);
    QUIB_CHECK(rd.data == reinterpret_cast<uintptr_t>(buf));
    if (rd.ret == -1) {
        QUIB_CHECK(rd.len == size);
        QUIB_CHECK(untouched(0, span));
    } else {
        QUIB_CHECK(rd.ret == 0);
        QUIB_CHECK(rd.len <= size);
        QUIB_CHECK(untouched(rd.len, span));
    }
    return rd;
}

// Throws away whatever came before the host is told we are listening.
void drain_and_announce(size_t size)
{
    while (read_one(size).ret == 0) {
    }
    quib_printf("ready\n");
}

// Frames of other types are the host stack's own chatter on the TAP device.
bool ours(const struct quib_netread &rd)
{
    return rd.len < ETH_HLEN || (buf[12] == (TEST_ETHERTYPE >> 8) && buf[13] == (TEST_ETHERTYPE & 0xff));
}

int receive(uint64_t count, size_t size)
{
    while (count) {
        if (quib_poll(5 * SEC) == 0) {
            quib_printf("poll timed out\n");
            return 3;
        }
        struct quib_netread rd = read_one(size);
        if (rd.ret == -1) {
            quib_printf("empty\n");
            continue;
        }
        if (!ours(rd))
            continue;
        quib_printf("frame %lu ", rd.len);
        print_hex(buf, rd.len);
        quib_printf("\n");
        count--;
    }
    return 0;
}

int scenario_recv(const char *args)
{
    uint64_t count = next_number(&args);
    uint64_t size = next_number(&args);
    QUIB_CHECK(size <= BUF_MAX);
    drain_and_announce(size);
    return receive(count, size);
}

int scenario_pollwait()
{
    drain_and_announce(1514);
    uint64_t t0 = quib_walltime();
    int ret = quib_poll(10 * SEC);
    uint64_t t1 = quib_walltime();
    quib_printf("poll %d %lu ms\n", ret, (t1 - t0) / 1000000);
    return receive(1, 1514);
}

// Numbered frames: the test frame of LEN bytes with the number in bytes 14..17,
// little-endian, so the host can tell which ones arrived and check each.
uint32_t flood_next;

void send_numbered(size_t len, uint64_t count, uint64_t *refused)
{
    for (uint64_t i = 0; i < count; i++, flood_next++) {
        memcpy(buf + ETH_HLEN, &flood_next, sizeof(flood_next));
        struct quib_netwrite wr = {reinterpret_cast<uintptr_t>(buf), len, -7};
        quib_hypercall(QUIB_HYPERCALL_NETWRITE, &wr);
        QUIB_CHECK(wr.ret == 0 || wr.ret == -1);
        QUIB_CHECK(wr.len == len);
        if (wr.ret == -1)
            ++*refused;
    }
}

int scenario_flood(const char *args)
{
    uint64_t count = next_number(&args);
    uint64_t len = next_number(&args);
    QUIB_CHECK(len >= ETH_HLEN + 4 && len <= BUF_MAX);
    char w[32];
    bool more = quib_next_word(&args, w, sizeof(w));
    uint64_t after = 0;
    QUIB_CHECK(!more || quib_parse_number(w, &after));
    build_frame(buf, len);
    uint64_t refused = 0;
    send_numbered(len, count, &refused);
    quib_printf("refused %lu of %lu\n", refused, count);
    if (!more)
        return 0;
    // The host has read what it could and tells us so with a frame.
    if (quib_poll(10 * SEC) == 0) {
        quib_printf("poll timed out\n");
        return 3;
    }
    static uint8_t go[64];
    QUIB_CHECK(quib_netread(go, sizeof(go)) > 0);
    build_frame(buf, len);
    refused = 0;
    send_numbered(len, after, &refused);
    quib_printf("refused %lu of %lu\n", refused, after);
    return 0;
}

int scenario_busy(const char *args)
{
    uint64_t ms = next_number(&args);
    uint64_t size = next_number(&args);
    QUIB_CHECK(size <= BUF_MAX);
    drain_and_announce(size);
    uint64_t until = quib_walltime() + ms * 1000000;
    while (quib_walltime() < until) {
    }
    for (;;) {
        struct quib_netread rd = read_one(size);
        if (rd.ret == -1)
            break;
        if (!ours(rd))
            continue;
        quib_printf("frame %lu ", rd.len);
        print_hex(buf, rd.len);
        quib_printf("\n");
    }
    quib_printf("end\n");
    return 0;
}

// Like an event loop with nothing to do: a wait, then whatever can be read.
int scenario_idle(const char *args)
{
    uint64_t sent = next_number(&args);
    QUIB_CHECK(sent <= 1);
    if (sent) {
        build_frame(buf, 60);
        struct quib_netwrite wr = {reinterpret_cast<uintptr_t>(buf), 60, -7};
        quib_hypercall(QUIB_HYPERCALL_NETWRITE, &wr);
        QUIB_CHECK(wr.ret == 0);
    }
    quib_printf("ready\n");
    for (;;) {
        quib_poll(SEC / 5);
        for (;;) {
            struct quib_netread rd = read_one(1514);
            if (rd.ret == -1)
                break;
            if (ours(rd))
                quib_printf("frame %lu\n", rd.len);
        }
    }
}

int scenario_edge(const char *args)
{
    char call[16], what[8];
    QUIB_CHECK(quib_next_word(&args, call, sizeof(call)) && quib_next_word(&args, what, sizeof(what)));
    uint64_t addr = next_number(&args);
    bool rec = strcmp(what, "rec") == 0;
    uint64_t len = rec ? 16 : next_number(&args);
    memset(buf, 0, 64);

    if (strcmp(call, "netinfo") == 0) {
        QUIB_CHECK(rec);
        quib_hypercall_gpa(QUIB_HYPERCALL_NETINFO, static_cast<uint32_t>(addr));
        quib_printf("served\n");
        return 0;
    }
    int nr = 0;
    if (strcmp(call, "netwrite") == 0)
        nr = QUIB_HYPERCALL_NETWRITE;
    else if (strcmp(call, "netread") == 0)
        nr = QUIB_HYPERCALL_NETREAD;
    else
        QUIB_CHECK(!"unknown call");
    // Both records share the layout: data, len, ret.
    static volatile struct quib_netread local;
    auto *r = rec ? reinterpret_cast<volatile struct quib_netread *>(addr) : &local;
    r->data = rec ? reinterpret_cast<uintptr_t>(buf) : addr;
    r->len = len;
    r->ret = -7;
    quib_hypercall_gpa(nr, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r)));
    quib_printf("served ret=%d len=%lu\n", r->ret, r->len);
    return 0;
}

} // namespace

int quib_main(const struct quib_boot_info *, const char *cmdline)
{
    quib_netinfo(mac);
    char name[16];
    const char *args = cmdline;
    QUIB_CHECK(quib_next_word(&args, name, sizeof(name)));
    if (strcmp(name, "mac") == 0)
        return scenario_mac();
    if (strcmp(name, "send") == 0)
        return scenario_send(args);
    if (strcmp(name, "recv") == 0)
        return scenario_recv(args);
    if (strcmp(name, "pollwait") == 0)
        return scenario_pollwait();
    if (strcmp(name, "edge") == 0)
        return scenario_edge(args);
    if (strcmp(name, "flood") == 0)
        return scenario_flood(args);
    if (strcmp(name, "busy") == 0)
        return scenario_busy(args);
    if (strcmp(name, "idle") == 0)
        return scenario_idle(args);
    quib_printf("unknown scenario: %s\n", name);
    return 2;
}
