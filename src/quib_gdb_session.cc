/*
 * A gdb session while the guest stands still: each packet gdb may send goes
 * to its handler through one table, by its name (a letter, or a word such
 * as qSupported); a packet that is not in the table gets the empty reply,
 * which gdb reads as "not supported". Handlers read and write guest memory
 * and registers, set breakpoints and watchpoints, and say when the guest
 * goes on.
 */
#include <cstdio>
#include <cstring>

#include "quib_gdb_reverse.h"
#include "quib_gdb_session.h"
#include "quib_guest_mem.h"
#include "quib_kvm_vcpu.h"
#include "quib_report.h"

namespace {

constexpr size_t PACKET_MAX = QUIB_GDB_PACKET_MAX;
constexpr int NUM_DEBUG_REGS = QUIB_GDB_DEBUG_REGS;

/* What a handler is given: its packet's arguments, after the name, up to end. */
struct request {
    struct quib *vm;
    struct quib_gdb_session *s;
    const char *args;
    const char *end;
    int arg;          /* the table's word for the handler */
    const char *stop; /* the reply to '?' */
};

/* A handler answers and returns SERVED, or tells how the guest goes on without answering. */
constexpr int SERVED = -1;
using handler_fn = int (*)(const request &r);

/* Answers with s. */
int reply(const request &r, const char *s)
{
    quib_gdb_put_str(&r.s->conn, s);
    return SERVED;
}

/* ---- Guest memory and registers ----------------------------------------- */

/*
 * The pieces of guest memory behind [va, va + len), one per page, under the
 * stop's page tables; false when any byte is unmapped or not accessible.
 * With copy, copies between them and copy (to the guest when write) once
 * every piece is known to be there, so a failure changes nothing.
 */
bool virt_spans(struct quib *quib, const struct quib_gdb_session *s, uint64_t va, size_t len, bool write, uint8_t *copy)
{
    constexpr uint64_t CR0_PG = 1ull << 31, CR4_LA57 = 1ull << 12;
    constexpr int MAX_SPANS = PACKET_MAX / QUIB_PAGE_SIZE + 2;
    struct {
        uint8_t *at;
        size_t n;
    } spans[MAX_SPANS];
    int nspans = 0;
    uint64_t end;
    if (__builtin_add_overflow(va, len, &end))
        return false;
    for (size_t done = 0; done < len;) {
        uint64_t gpa = va + done, in_page = len - done;
        if (s->regs.s.cr0 & CR0_PG) {
            /* Five-level tables are not walked: nothing behind them is shown. */
            if ((s->regs.s.cr4 & CR4_LA57) || !quib_gdb_page_walk(quib, s->regs.s.cr3, va + done, &gpa, &in_page))
                return false;
        }
        size_t n = in_page < len - done ? in_page : len - done;
        void *at = write ? quib_raw_gpa_w(quib, gpa, n) : quib_raw_gpa_p(quib, gpa, n);
        if (!at || nspans == MAX_SPANS)
            return false;
        spans[nspans++] = {static_cast<uint8_t *>(at), n};
        done += n;
    }
    for (int i = 0; copy && i < nspans; i++) {
        if (write) {
            memcpy(spans[i].at, copy, spans[i].n);
            quib_gdb_history_wrote(static_cast<uint64_t>(spans[i].at - quib->mem), spans[i].n);
        } else
            memcpy(copy, spans[i].at, spans[i].n);
        copy += spans[i].n;
    }
    return true;
}

/* Registers of the stop for a handler that may show any of them; a VCPU that cannot be read ends the run. */
const struct quib_guest_regs *all_registers(const request &r)
{
    struct quib_gdb_session *s = r.s;
    if (!s->fpu_read) {
        if (!quib_vcpu_get_fpu(r.vm, &s->regs.f))
            quib_die_errno("KVM: ioctl (GET_REGS) failed for the debugger");
        s->fpu_read = true;
    }
    return &s->regs;
}

/* Writes register n from target-order bytes into the VCPU; only what gdb may change, and only if the VCPU takes it. */
bool reg_set(const request &r, int n, const uint8_t *in)
{
    struct quib_guest_regs next = r.s->regs;
    if (r.s->regs_frozen || !quib_gdb_reg_write(&next, n, in) || !quib_vcpu_set_regs(r.vm, &next.r))
        return false;
    r.s->regs = next;
    return true;
}

int read_memory(const request &r)
{
    const char *p = r.args;
    uint64_t addr, len;
    if (!quib_gdb_parse_range(&p, &addr, &len) || *p)
        return reply(r, "E01");
    /* A range that leaves its half of the address space names bytes that cannot exist, however it is cut. */
    uint64_t last;
    if (len && (__builtin_add_overflow(addr, len - 1, &last) || (addr >> 47) != (last >> 47)))
        return reply(r, "E14"); /* EFAULT */
    if (len > PACKET_MAX / 2)
        len = PACKET_MAX / 2;
    static uint8_t data[PACKET_MAX / 2];
    if (!quib_gdb_read_virt(r.vm, r.s, addr, data, len))
        return reply(r, "E14");
    static char out[PACKET_MAX];
    size_t n = 0;
    quib_gdb_append_hex(out, &n, data, len);
    quib_gdb_put_packet(&r.s->conn, out, n);
    return SERVED;
}

/* M (hex) and X (binary, escaped with '}'): packet to guest memory. */
int packet_to_memory(const request &r)
{
    const bool binary = r.arg;
    const char *p = r.args, *end = r.end;
    uint64_t addr, len;
    if (!quib_gdb_parse_range(&p, &addr, &len) || *p != ':')
        return reply(r, "E01");
    p++;
    static uint8_t data[PACKET_MAX];
    if (len > sizeof(data))
        return reply(r, "E01"); /* more than a packet can carry */
    if (!virt_spans(r.vm, r.s, addr, len, true, nullptr))
        return reply(r, "E14");
    /* Decode fully before writing, so a short packet changes nothing. */
    size_t got = 0;
    while (p < end && got < sizeof(data)) {
        if (binary) {
            uint8_t c = static_cast<uint8_t>(*p++);
            if (c == '}') {
                if (p == end)
                    return reply(r, "E01");
                c = static_cast<uint8_t>(*p++ ^ 0x20);
            }
            data[got++] = c;
        } else {
            int h = quib_gdb_hexval(p[0]), l = p + 1 < end ? quib_gdb_hexval(p[1]) : -1;
            if (h < 0 || l < 0)
                return reply(r, "E01");
            data[got++] = static_cast<uint8_t>(h << 4 | l);
            p += 2;
        }
    }
    if (got != len || p != end)
        return reply(r, "E01");
    return reply(r, quib_gdb_write_virt(r.vm, r.s, addr, data, got) ? "OK" : "E14");
}

int read_registers(const request &r)
{
    static char out[PACKET_MAX];
    size_t n = 0;
    const struct quib_guest_regs *regs = all_registers(r);
    for (int i = 0; i < QUIB_GDB_REG_COUNT; i++) {
        uint8_t b[16];
        size_t len = quib_gdb_reg_read(regs, i, b);
        quib_gdb_append_hex(out, &n, b, len);
    }
    quib_gdb_put_packet(&r.s->conn, out, n);
    return SERVED;
}

/*
 * G carries every register, as g gives them; only the writable ones (the
 * general registers, rip and eflags) are taken, all at once: a packet that is
 * short, long or not all hex changes nothing.
 */
int write_registers(const request &r)
{
    const char *p = r.args;
    struct quib_guest_regs next = r.s->regs;
    size_t want = 0;
    for (int i = 0; i < QUIB_GDB_REG_COUNT; i++) {
        uint8_t b[16];
        want += 2 * quib_gdb_reg_read(&next, i, b);
    }
    if (r.s->regs_frozen || static_cast<size_t>(r.end - p) != want)
        return reply(r, "E01");
    for (int i = 0; i < QUIB_GDB_REG_COUNT; i++) {
        uint8_t b[16];
        size_t len = quib_gdb_reg_read(&next, i, b);
        if (!quib_gdb_decode_hex(p, b, len))
            return reply(r, "E01");
        if (i <= QUIB_GDB_REG_EFLAGS)
            quib_gdb_reg_write(&next, i, b);
        p += 2 * len;
    }
    if (!quib_vcpu_set_regs(r.vm, &next.r))
        return reply(r, "E01");
    r.s->regs = next;
    return reply(r, "OK");
}

int read_register(const request &r)
{
    const char *p = r.args;
    uint64_t n;
    uint8_t b[16];
    size_t len;
    if (!quib_gdb_parse_hex(&p, &n) || *p || n >= QUIB_GDB_REG_COUNT ||
        !(len = quib_gdb_reg_read(all_registers(r), static_cast<int>(n), b)))
        return reply(r, "E01");
    char out[40];
    size_t o = 0;
    quib_gdb_append_hex(out, &o, b, len);
    quib_gdb_put_packet(&r.s->conn, out, o);
    return SERVED;
}

int write_register(const request &r)
{
    const char *p = r.args;
    uint64_t n;
    uint8_t b[16];
    if (!quib_gdb_parse_hex(&p, &n) || *p != '=' || n >= QUIB_GDB_REG_COUNT)
        return reply(r, "E01");
    p++;
    size_t len = quib_gdb_reg_read(all_registers(r), static_cast<int>(n), b);
    if (strlen(p) != 2 * len || !quib_gdb_decode_hex(p, b, len) || !reg_set(r, static_cast<int>(n), b))
        return reply(r, "E01");
    return reply(r, "OK");
}

/* ---- Breakpoints and watchpoints ------------------------------------------ */

/* Z2/z2 where the debug registers cannot watch data. */
const char *step_watchpoint(const request &r, uint64_t addr, uint64_t len, bool insert)
{
    for (quib_gdb_step_watch &w : r.s->watches) {
        if (w.used && w.addr == addr && w.len == len) {
            if (!insert)
                w.used = false;
            return "OK";
        }
    }
    if (!insert)
        return "OK";
    /* Aligned and at most 8 bytes: one page, looked up once. */
    uint64_t gpa = addr, in_page;
    if ((r.s->regs.s.cr0 & (1ull << 31)) && !quib_gdb_page_walk(r.vm, r.s->regs.s.cr3, addr, &gpa, &in_page))
        return "E14";
    const void *at = quib_raw_gpa_p(r.vm, gpa, len);
    if (!at)
        return "E14";
    for (quib_gdb_step_watch &w : r.s->watches) {
        if (!w.used) {
            w = {.used = true, .addr = addr, .gpa = gpa, .len = len, .seen = {}};
            memcpy(w.seen, at, len);
            return "OK";
        }
    }
    return "E28";
}

/* Z/z: "TYPE,ADDR,KIND", arg true to insert. The reply: OK, E for no room or a bad request, empty for unknown types. */
const char *breakpoint_change(const request &r)
{
    const bool insert = r.arg;
    const char *p = r.args;
    int type = *p - '0';
    if (type < 0 || type > 4 || p[1] != ',')
        return "";
    p += 2;
    uint64_t addr, len;
    if (!quib_gdb_parse_range(&p, &addr, &len))
        return "E01";
    if (type >= 2 && !((len == 1 || len == 2 || len == 4 || len == 8) && addr % len == 0))
        return "E22"; /* a debug register watches 1, 2, 4 or 8 aligned bytes */
    if (type <= 1)
        len = 1;
    if (type >= 2 && !r.s->data_breakpoints)
        return type == 2 ? step_watchpoint(r, addr, len, insert) : ""; /* reads cannot be seen by stepping */
    quib_gdb_breakpoint *bps = r.s->bps;
    for (int i = 0; i < NUM_DEBUG_REGS; i++) {
        quib_gdb_breakpoint &b = bps[i];
        bool same = b.used && b.addr == addr && b.len == len && b.type == type;
        if (!insert && same) {
            b.used = false;
            return "OK";
        }
        if (insert && same)
            return "OK";
    }
    if (!insert)
        return "OK";
    for (int i = 0; i < NUM_DEBUG_REGS; i++) {
        if (!bps[i].used) {
            bps[i] = {.used = true, .type = type, .addr = addr, .len = len};
            return "OK";
        }
    }
    return "E28"; /* ENOSPC: all four debug registers are taken */
}

/* Z inserts, z removes. */
int change_breakpoint(const request &r)
{
    return reply(r, breakpoint_change(r));
}

/* ---- Resuming, detaching, killing ------------------------------------------ */

/* "c[ADDR]" / "s[ADDR]": resume, from ADDR when given. */
int resume_at(const request &r)
{
    const char *p = r.args;
    if (*p) {
        uint64_t addr;
        uint8_t b[8];
        if (!quib_gdb_parse_hex(&p, &addr) || *p || (memcpy(b, &addr, 8), !reg_set(r, QUIB_GDB_REG_RIP, b)))
            return reply(r, "E01");
    }
    return r.arg;
}

/* "vCont;ACTION[:THREAD]...": one thread, so any step action steps it. */
int resume_vcont(const request &r)
{
    const char *p = r.args;
    bool step = false;
    for (;;) {
        char a = *p;
        if (a != 'c' && a != 's' && a != 'C' && a != 'S')
            return reply(r, "E01");
        step |= a == 's' || a == 'S';
        while (*p && *p != ';')
            p++;
        if (!*p)
            return step ? QUIB_GDB_STEP : QUIB_GDB_CONTINUE;
        p++;
    }
}

/* bs / bc: backwards, where the history allows it at this stop. */
int resume_backwards(const request &r)
{
    if (!r.s->reverse)
        return reply(r, "E01");
    return r.arg;
}

int detach(const request &r)
{
    reply(r, "OK");
    return QUIB_GDB_DETACH;
}

[[noreturn]] int killed(const request &)
{
    quib_warn("gdb: guest killed by the debugger");
    quib_exit(1);
}

/* ---- Queries ----------------------------------------------------------------- */

int stop_reason(const request &r)
{
    quib_gdb_put_stop(r.s, r.stop);
    return SERVED;
}

/* qXfer:features:read:target.xml:OFF,LEN */
int features(const request &r)
{
    const char *p = r.args;
    const char *name = "target.xml:";
    if (strncmp(p, name, strlen(name)) != 0)
        return reply(r, "E00");
    p += strlen(name);
    uint64_t off, len;
    if (!quib_gdb_parse_range(&p, &off, &len) || *p)
        return reply(r, "E01");
    size_t total = strlen(quib_gdb_target_xml);
    if (off >= total)
        return reply(r, "l");
    if (len > PACKET_MAX - 1)
        len = PACKET_MAX - 1;
    size_t take = total - off < len ? total - off : len;
    static char out[PACKET_MAX];
    out[0] = off + take < total ? 'm' : 'l';
    memcpy(out + 1, quib_gdb_target_xml + off, take);
    quib_gdb_put_packet(&r.s->conn, out, take + 1);
    return SERVED;
}

/* qRcmd,HEX: "monitor history" tells what the checkpoints for reverse execution hold. */
int monitor_command(const request &r)
{
    char cmd[32];
    size_t n = static_cast<size_t>(r.end - r.args) / 2;
    if (n >= sizeof(cmd) || !quib_gdb_decode_hex(r.args, reinterpret_cast<uint8_t *>(cmd), n))
        return reply(r, "");
    cmd[n] = 0;
    if (strcmp(cmd, "history") != 0)
        return reply(r, "");
    struct quib_gdb_history_use u = quib_gdb_history_usage();
    char text[256];
    snprintf(text, sizeof(text),
             "history: %zu checkpoints, %zu saved pages, %zu KiB of %zu KiB allowed, and a %zu KiB copy of guest "
             "memory\n",
             u.checkpoints, u.pages, u.bytes >> 10, u.budget >> 10, u.shadow_bytes >> 10);
    quib_gdb_put_console(&r.s->conn, text);
    return reply(r, "OK");
}

int start_no_ack(const request &r)
{
    reply(r, "OK");
    r.s->conn.noack = true;
    return SERVED;
}

/* ---- The table ---------------------------------------------------------------- */

struct packet_handler {
    const char *name;
    bool prefix;        /* the name starts the packet and arguments follow; else the packet is the name alone */
    handler_fn fn;      /* null for a packet whose answer is fixed */
    int arg;            /* what the handler is told, for handlers that serve two packets */
    const char *answer; /* the fixed answer */
};

/* The first entry that matches takes the packet. */
/* clang-format off */
const packet_handler packets[] = {
    {.name = "?", .prefix = true, .fn = stop_reason, .arg = 0, .answer = nullptr},
    {.name = "g", .prefix = false, .fn = read_registers, .arg = 0, .answer = nullptr},
    {.name = "G", .prefix = true, .fn = write_registers, .arg = 0, .answer = nullptr},
    {.name = "p", .prefix = true, .fn = read_register, .arg = 0, .answer = nullptr},
    {.name = "P", .prefix = true, .fn = write_register, .arg = 0, .answer = nullptr},
    {.name = "m", .prefix = true, .fn = read_memory, .arg = 0, .answer = nullptr},
    {.name = "M", .prefix = true, .fn = packet_to_memory, .arg = false, .answer = nullptr},
    {.name = "X", .prefix = true, .fn = packet_to_memory, .arg = true, .answer = nullptr},
    {.name = "Z", .prefix = true, .fn = change_breakpoint, .arg = true, .answer = nullptr},
    {.name = "z", .prefix = true, .fn = change_breakpoint, .arg = false, .answer = nullptr},
    {.name = "c", .prefix = true, .fn = resume_at, .arg = QUIB_GDB_CONTINUE, .answer = nullptr},
    {.name = "s", .prefix = true, .fn = resume_at, .arg = QUIB_GDB_STEP, .answer = nullptr},
    {.name = "bs", .prefix = false, .fn = resume_backwards, .arg = QUIB_GDB_REVERSE_STEP, .answer = nullptr},
    {.name = "bc", .prefix = false, .fn = resume_backwards, .arg = QUIB_GDB_REVERSE_CONTINUE, .answer = nullptr},
    {.name = "vCont;", .prefix = true, .fn = resume_vcont, .arg = 0, .answer = nullptr},
    {.name = "vCont?", .prefix = false, .fn = nullptr, .arg = 0, .answer = "vCont;c;C;s;S"},
    {.name = "D", .prefix = true, .fn = detach, .arg = 0, .answer = nullptr},
    {.name = "k", .prefix = true, .fn = killed, .arg = 0, .answer = nullptr},
    {.name = "vKill", .prefix = true, .fn = killed, .arg = 0, .answer = nullptr},
    /* One thread, attached; no symbols wanted. */
    {.name = "Hg", .prefix = true, .fn = nullptr, .arg = 0, .answer = "OK"},
    {.name = "Hc", .prefix = true, .fn = nullptr, .arg = 0, .answer = "OK"},
    {.name = "T", .prefix = true, .fn = nullptr, .arg = 0, .answer = "OK"},
    {.name = "qSupported", .prefix = true, .fn = nullptr, .arg = 0,
     .answer = "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;hwbreak+;vContSupported+;ReverseStep+;ReverseContinue+"},
    {.name = "qRcmd,", .prefix = true, .fn = monitor_command, .arg = 0, .answer = nullptr},
    {.name = "qXfer:features:read:", .prefix = true, .fn = features, .arg = 0, .answer = nullptr},
    {.name = "qAttached", .prefix = false, .fn = nullptr, .arg = 0, .answer = "1"},
    {.name = "qC", .prefix = false, .fn = nullptr, .arg = 0, .answer = "QC1"},
    {.name = "qfThreadInfo", .prefix = false, .fn = nullptr, .arg = 0, .answer = "m1"},
    {.name = "qsThreadInfo", .prefix = false, .fn = nullptr, .arg = 0, .answer = "l"},
    {.name = "qSymbol", .prefix = true, .fn = nullptr, .arg = 0, .answer = "OK"},
    {.name = "QStartNoAckMode", .prefix = false, .fn = start_no_ack, .arg = 0, .answer = nullptr},
};
/* clang-format on */

const packet_handler *handler_of(const char *pkt)
{
    for (const packet_handler &h : packets)
        if (h.prefix ? strncmp(pkt, h.name, strlen(h.name)) == 0 : strcmp(pkt, h.name) == 0)
            return &h;
    return nullptr;
}

} // namespace

bool quib_gdb_read_virt(struct quib *quib, const struct quib_gdb_session *s, uint64_t va, void *buf, size_t len)
{
    return virt_spans(quib, s, va, len, false, static_cast<uint8_t *>(buf));
}

bool quib_gdb_write_virt(struct quib *quib, const struct quib_gdb_session *s, uint64_t va, const void *buf, size_t len)
{
    return virt_spans(quib, s, va, len, true, static_cast<uint8_t *>(const_cast<void *>(buf)));
}

enum quib_gdb_action quib_gdb_serve(struct quib *quib, struct quib_gdb_session *s, const char *stop)
{
    for (;;) {
        int n = quib_gdb_get_packet(&s->conn);
        if (n == QUIB_GDB_GONE)
            return QUIB_GDB_DETACH;
        if (n == QUIB_GDB_INTERRUPT)
            continue; /* already stopped */
        const char *pkt = s->conn.pkt;
        const packet_handler *h = handler_of(pkt);
        if (!h) {
            quib_gdb_put_str(&s->conn, ""); /* not supported */
            continue;
        }
        if (!h->fn) {
            quib_gdb_put_str(&s->conn, h->answer);
            continue;
        }
        request r = {.vm = quib, .s = s, .args = pkt + strlen(h->name), .end = pkt + n, .arg = h->arg, .stop = stop};
        int how = h->fn(r);
        if (how != SERVED)
            return static_cast<enum quib_gdb_action>(how);
    }
}

bool quib_gdb_take_registers(struct quib *quib, struct quib_gdb_session *s, bool whole)
{
    s->regs_frozen = false;
    if (whole) {
        s->fpu_read = quib_guest_regs_read(quib, &s->regs);
        return s->fpu_read;
    }
    s->fpu_read = false;
    return quib_vcpu_get_regs(quib, &s->regs.r) && quib_vcpu_get_sregs(quib, &s->regs.s);
}

void quib_gdb_put_stop(struct quib_gdb_session *s, const char *stop)
{
    /* What gdb reads at every stop to place it: rbp, rsp and rip, by their numbers in the description. */
    static const int expedited[] = {6, 7, QUIB_GDB_REG_RIP};
    char out[256];
    size_t n = strlen(stop);
    if (stop[0] != 'T' || n + 3 * (3 + 16 + 1) >= sizeof(out)) {
        quib_gdb_put_packet(&s->conn, stop, n);
        return;
    }
    memcpy(out, stop, n);
    for (int reg : expedited) {
        uint8_t b[16];
        size_t len = quib_gdb_reg_read(&s->regs, reg, b);
        n += static_cast<size_t>(snprintf(out + n, sizeof(out) - n, "%02x:", reg));
        quib_gdb_append_hex(out, &n, b, len);
        out[n++] = ';';
    }
    quib_gdb_put_packet(&s->conn, out, n);
}

bool quib_gdb_apply_debug(struct quib *quib, struct quib_gdb_session *s, bool step)
{
    struct kvm_guest_debug &dbg = s->dbg;
    memset(&dbg, 0, sizeof(dbg));
    bool any = false;
    struct quib_gdb_debugreg slots[NUM_DEBUG_REGS];
    for (int i = 0; i < NUM_DEBUG_REGS; i++) {
        const quib_gdb_breakpoint &b = s->bps[i];
        if (b.used) {
            dbg.arch.debugreg[i] = b.addr;
            any = true;
        }
        slots[i] = {.used = b.used, .kind = b.type <= 1 ? 0 : b.type - 1, .len = b.len};
    }
    dbg.arch.debugreg[7] = quib_gdb_dr7(slots);
    if (any)
        dbg.control |= KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_USE_HW_BP;
    bool watching = false;
    for (const quib_gdb_step_watch &w : s->watches)
        watching |= w.used;
    if (step || watching)
        dbg.control |= KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_SINGLESTEP;
    return quib_vcpu_set_guest_debug(quib, &dbg);
}

/* A watchpoint's range was found readable when it was set, and protections do not change. */
void quib_gdb_refresh_watches(struct quib *quib, struct quib_gdb_session *s)
{
    for (quib_gdb_step_watch &w : s->watches)
        if (w.used)
            memcpy(w.seen, quib->mem + w.gpa, w.len);
}

int quib_gdb_changed_watch(struct quib *quib, struct quib_gdb_session *s)
{
    int hit = -1;
    for (int i = 0; i < QUIB_GDB_STEP_WATCHES; i++) {
        quib_gdb_step_watch &w = s->watches[i];
        if (w.used && memcmp(w.seen, quib->mem + w.gpa, w.len) != 0) {
            memcpy(w.seen, quib->mem + w.gpa, w.len);
            if (hit < 0)
                hit = i;
        }
    }
    return hit;
}
