/*
 * The "gdb" module: a stub for gdb's remote serial protocol on a loopback
 * TCP port or a Unix socket, answering only the monitor's user (see
 * quib_gdb_listen.cc). With --gdb the guest's first instruction waits until gdb
 * has connected and resumed it; gdb then sees breakpoint, watchpoint and
 * single-step stops, the guest's halt as the process's exit, and a fatal
 * stop as a signal at the faulting instruction. Breakpoints live in the
 * four debug registers: KVM on nested hosts returns a guest int3 as an
 * internal error, not as a debug exit. Where the host's debug registers do
 * not fire on data (nested hosts again; a probe VM at start-up tells), write
 * watchpoints are served by single-stepping the guest and comparing the
 * watched bytes after each instruction, inside the monitor.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quib.h"
#include "quib_gdb_listen.h"
#include "quib_gdb_packet.h"
#include "quib_gdb_target.h"
#include "quib_guest_regs.h"

namespace {

/* Largest packet either way; advertised to gdb, so 'm' replies fit it. */
constexpr size_t PACKET_MAX = QUIB_GDB_PACKET_MAX;
constexpr int NUM_DEBUG_REGS = QUIB_GDB_DEBUG_REGS;

/* gdb's own signal numbers, as the protocol carries them. */
constexpr int GDB_SIGINT = 2, GDB_SIGILL = 4, GDB_SIGTRAP = 5, GDB_SIGFPE = 8, GDB_SIGSEGV = 11;

struct quib_gdb_door door = {.port = -1, .path = nullptr}; /* --gdb= value */
struct quib *vm;

/* What the guest runs with: breakpoints and single-stepping. */
struct kvm_guest_debug dbg;
struct breakpoint {
    bool used;
    int type; /* the Z packet's: 0/1 execution, 2 write, 3 read, 4 access */
    uint64_t addr;
    uint64_t len;
};
breakpoint bps[NUM_DEBUG_REGS];

/* Whether the host's debug registers fire on data accesses. */
bool data_breakpoints;

/* Write watchpoints served by stepping, with the bytes last seen there. */
constexpr int MAX_STEP_WATCHES = 4;
struct step_watch {
    bool used;
    uint64_t addr;
    uint64_t len;
    uint8_t seen[8];
};
step_watch watches[MAX_STEP_WATCHES];
bool user_step; /* gdb asked for one step, not for a continue */

/* Set while the guest runs, so that input from gdb (Ctrl-C) stops it. */
volatile sig_atomic_t running;
volatile sig_atomic_t interrupted;

/* The registers gdb sees at a stop; the fault's, when the kit reported one. */
struct quib_guest_regs regs;
bool regs_frozen;

const char *usage(void)
{
    return "[ --gdb=PORT | --gdb=unix:PATH ] (wait for gdb on 127.0.0.1:PORT, 0 picks a port, or on a new socket "
           "PATH before the guest starts)";
}

int handle_cmdarg(char *cmdarg)
{
    if (strncmp(cmdarg, "--gdb=", 6) != 0)
        return -1;
    return quib_gdb_parse_door(cmdarg + 6, &door) ? 0 : -1;
}

/* ---- Packets, through the connection ------------------------------------ */

struct quib_gdb_conn conn = {.fd = -1, .noack = false, .rbuf = {}, .rpos = 0, .rlen = 0, .pkt = {}};
char *const pkt = conn.pkt;
constexpr int GOT_INTERRUPT = QUIB_GDB_INTERRUPT, GONE = QUIB_GDB_GONE;

int get_byte(void)
{
    return quib_gdb_get_byte(&conn);
}

bool input_waiting(void)
{
    return quib_gdb_input_waiting(&conn);
}

int get_packet(void)
{
    return quib_gdb_get_packet(&conn);
}

void put_packet(const char *data, size_t n)
{
    quib_gdb_put_packet(&conn, data, n);
}

void put_str(const char *s)
{
    quib_gdb_put_packet(&conn, s, strlen(s));
}

/* ---- Guest memory and registers ----------------------------------------- */

/* Host address of [addr, addr + len) when all of it is guest memory the host may touch so. */
uint8_t *guest_range(uint64_t addr, uint64_t len, bool write)
{
    uint64_t end;
    if (addr >= vm->mem_size || __builtin_add_overflow(addr, len, &end) || end > vm->mem_size)
        return nullptr;
    if (len && (quib_pages_marked(quib_core_unreadable, addr, end) ||
                (write && quib_pages_marked(quib_core_unwritable, addr, end))))
        return nullptr;
    return vm->mem + addr;
}

/* Writes register n from target-order bytes into the VCPU; only what gdb may change. */
bool reg_set(int n, const uint8_t *in)
{
    if (regs_frozen || !quib_gdb_reg_write(&regs, n, in))
        return false;
    return ioctl(vm->b->vcpufd, KVM_SET_REGS, &regs.r) == 0;
}

/* ---- Breakpoints ---------------------------------------------------------- */

bool set_guest_debug(bool step)
{
    memset(&dbg, 0, sizeof(dbg));
    bool any = false;
    for (int i = 0; i < NUM_DEBUG_REGS; i++) {
        if (bps[i].used) {
            dbg.arch.debugreg[i] = bps[i].addr;
            any = true;
        }
    }
    struct quib_gdb_debugreg slots[NUM_DEBUG_REGS];
    for (int i = 0; i < NUM_DEBUG_REGS; i++)
        slots[i] = {.used = bps[i].used, .kind = bps[i].type <= 1 ? 0 : bps[i].type - 1, .len = bps[i].len};
    dbg.arch.debugreg[7] = quib_gdb_dr7(slots);
    if (any)
        dbg.control |= KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_USE_HW_BP;
    bool watching = false;
    for (const step_watch &w : watches)
        watching |= w.used;
    if (step || watching)
        dbg.control |= KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_SINGLESTEP;
    return ioctl(vm->b->vcpufd, KVM_SET_GUEST_DEBUG, &dbg) == 0;
}

/* Remembers what every stepped watchpoint's bytes hold now. */
void refresh_watches(void)
{
    for (step_watch &w : watches)
        if (w.used)
            memcpy(w.seen, vm->mem + w.addr, w.len);
}

/* The first stepped watchpoint whose bytes changed since last seen, or -1; all are brought up to date. */
int changed_watch(void)
{
    int hit = -1;
    for (int i = 0; i < MAX_STEP_WATCHES; i++) {
        step_watch &w = watches[i];
        if (w.used && memcmp(w.seen, vm->mem + w.addr, w.len) != 0) {
            memcpy(w.seen, vm->mem + w.addr, w.len);
            if (hit < 0)
                hit = i;
        }
    }
    return hit;
}

/* Z2/z2 where the debug registers cannot watch data. */
const char *step_watchpoint(uint64_t addr, uint64_t len, bool insert)
{
    for (step_watch &w : watches) {
        if (w.used && w.addr == addr && w.len == len) {
            if (!insert)
                w.used = false;
            return "OK";
        }
    }
    if (!insert)
        return "OK";
    if (!guest_range(addr, len, false))
        return "E14";
    for (step_watch &w : watches) {
        if (!w.used) {
            w = {.used = true, .addr = addr, .len = len, .seen = {}};
            memcpy(w.seen, vm->mem + addr, len);
            return "OK";
        }
    }
    return "E28";
}

/* Z/z: "TYPE,ADDR,KIND". The reply: OK, E for no room or a bad request, empty for unknown types. */
const char *change_breakpoint(const char *p, bool insert)
{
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
    if (type >= 2 && !data_breakpoints)
        return type == 2 ? step_watchpoint(addr, len, insert) : ""; /* reads cannot be seen by stepping */
    for (int i = 0; i < NUM_DEBUG_REGS; i++) {
        breakpoint &b = bps[i];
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

/* ---- The session ------------------------------------------------------------ */

enum action { RESUME_CONTINUE, RESUME_STEP, DETACH };

/* Console output in gdb ('O' packet), in pieces that fit a packet. */
void console(const char *text)
{
    size_t len = strlen(text);
    while (len) {
        char out[PACKET_MAX];
        size_t n = 0, take = len < (PACKET_MAX - 1) / 2 ? len : (PACKET_MAX - 1) / 2;
        out[n++] = 'O';
        quib_gdb_append_hex(out, &n, reinterpret_cast<const uint8_t *>(text), take);
        put_packet(out, n);
        text += take;
        len -= take;
    }
}

void read_memory(const char *p)
{
    uint64_t addr, len;
    if (!quib_gdb_parse_range(&p, &addr, &len) || *p)
        return put_str("E01");
    const uint8_t *src = guest_range(addr, len, false);
    if (!src)
        return put_str("E14"); /* EFAULT */
    static char out[PACKET_MAX];
    if (len > PACKET_MAX / 2)
        len = PACKET_MAX / 2;
    size_t n = 0;
    quib_gdb_append_hex(out, &n, src, len);
    put_packet(out, n);
}

/* M (hex) and X (binary, escaped with '}') writes; n is the packet's length. */
void write_memory(const char *p, size_t n, bool binary)
{
    const char *end = pkt + n;
    uint64_t addr, len;
    if (!quib_gdb_parse_range(&p, &addr, &len) || *p != ':')
        return put_str("E01");
    p++;
    uint8_t *dst = guest_range(addr, len, true);
    if (!dst)
        return put_str("E14");
    /* Decode fully before writing, so a short packet changes nothing. */
    static uint8_t data[PACKET_MAX];
    size_t got = 0;
    while (p < end && got < sizeof(data)) {
        if (binary) {
            uint8_t c = static_cast<uint8_t>(*p++);
            if (c == '}') {
                if (p == end)
                    return put_str("E01");
                c = static_cast<uint8_t>(*p++ ^ 0x20);
            }
            data[got++] = c;
        } else {
            int h = quib_gdb_hexval(p[0]), l = p + 1 < end ? quib_gdb_hexval(p[1]) : -1;
            if (h < 0 || l < 0)
                return put_str("E01");
            data[got++] = static_cast<uint8_t>(h << 4 | l);
            p += 2;
        }
    }
    if (got != len || p != end)
        return put_str("E01");
    memcpy(dst, data, got);
    put_str("OK");
}

void read_registers(void)
{
    static char out[PACKET_MAX];
    size_t n = 0;
    for (int i = 0; i < QUIB_GDB_REG_COUNT; i++) {
        uint8_t b[16];
        size_t len = quib_gdb_reg_read(&regs, i, b);
        quib_gdb_append_hex(out, &n, b, len);
    }
    put_packet(out, n);
}

void write_registers(const char *p)
{
    /* The writable registers come first, in one block: the 16 general ones, rip and eflags. */
    uint8_t b[8];
    if (strlen(p) < 2 * (17 * 8 + 4))
        return put_str("E01");
    for (int i = 0; i <= QUIB_GDB_REG_EFLAGS; i++) {
        size_t len = i == QUIB_GDB_REG_EFLAGS ? 4 : 8;
        if (!quib_gdb_decode_hex(p, b, len) || !reg_set(i, b))
            return put_str("E01");
        p += 2 * len;
    }
    put_str("OK");
}

void read_register(const char *p)
{
    uint64_t n;
    uint8_t b[16];
    size_t len;
    if (!quib_gdb_parse_hex(&p, &n) || *p || n >= QUIB_GDB_REG_COUNT ||
        !(len = quib_gdb_reg_read(&regs, static_cast<int>(n), b)))
        return put_str("E01");
    char out[40];
    size_t o = 0;
    quib_gdb_append_hex(out, &o, b, len);
    put_packet(out, o);
}

void write_register(const char *p)
{
    uint64_t n;
    uint8_t b[16];
    if (!quib_gdb_parse_hex(&p, &n) || *p != '=' || n >= QUIB_GDB_REG_COUNT)
        return put_str("E01");
    p++;
    size_t len = quib_gdb_reg_read(&regs, static_cast<int>(n), b);
    if (strlen(p) != 2 * len || !quib_gdb_decode_hex(p, b, len) || !reg_set(static_cast<int>(n), b))
        return put_str("E01");
    put_str("OK");
}

void features(const char *p)
{
    /* qXfer:features:read:target.xml:OFF,LEN */
    const char *name = "target.xml:";
    if (strncmp(p, name, strlen(name)) != 0)
        return put_str("E00");
    p += strlen(name);
    uint64_t off, len;
    if (!quib_gdb_parse_range(&p, &off, &len) || *p)
        return put_str("E01");
    size_t total = strlen(quib_gdb_target_xml);
    if (off >= total)
        return put_str("l");
    if (len > PACKET_MAX - 1)
        len = PACKET_MAX - 1;
    size_t take = total - off < len ? total - off : len;
    static char out[PACKET_MAX];
    out[0] = off + take < total ? 'm' : 'l';
    memcpy(out + 1, quib_gdb_target_xml + off, take);
    put_packet(out, take + 1);
}

/* "vCont;ACTION[:THREAD]...": one thread, so any step action steps it. */
int vcont(const char *p)
{
    bool step = false, any = false;
    while (*p == ';') {
        p++;
        char a = *p;
        if (a != 'c' && a != 's' && a != 'C' && a != 'S')
            return -1;
        any = true;
        step |= a == 's' || a == 'S';
        while (*p && *p != ';')
            p++;
    }
    if (!any || *p)
        return -1;
    return step ? RESUME_STEP : RESUME_CONTINUE;
}

/* "c[ADDR]" / "s[ADDR]": resume, from ADDR when given. */
int resume_at(const char *p, int how)
{
    if (*p) {
        uint64_t addr;
        if (!quib_gdb_parse_hex(&p, &addr) || *p)
            return -1;
        uint8_t b[8];
        memcpy(b, &addr, 8);
        if (!reg_set(QUIB_GDB_REG_RIP, b))
            return -1;
    }
    return how;
}

[[noreturn]] void killed(void)
{
    quib_warn("gdb: guest killed by the debugger");
    quib_exit(1);
}

/* Serves gdb while the guest stands still, until it resumes or detaches. */
enum action serve(const char *stop)
{
    for (;;) {
        int n = get_packet();
        if (n == GONE)
            return DETACH;
        if (n == GOT_INTERRUPT)
            continue; /* already stopped */
        const char *p = pkt;
        int how = -1;
        switch (p[0]) {
        case '?':
            put_str(stop);
            continue;
        case 'g':
            if (p[1])
                break;
            read_registers();
            continue;
        case 'G':
            write_registers(p + 1);
            continue;
        case 'p':
            read_register(p + 1);
            continue;
        case 'P':
            write_register(p + 1);
            continue;
        case 'm':
            read_memory(p + 1);
            continue;
        case 'M':
            write_memory(p + 1, static_cast<size_t>(n), false);
            continue;
        case 'X':
            write_memory(p + 1, static_cast<size_t>(n), true);
            continue;
        case 'Z':
        case 'z':
            put_str(change_breakpoint(p + 1, p[0] == 'Z'));
            continue;
        case 'c':
            how = resume_at(p + 1, RESUME_CONTINUE);
            break;
        case 's':
            how = resume_at(p + 1, RESUME_STEP);
            break;
        case 'k':
            killed();
        case 'D':
            put_str("OK");
            return DETACH;
        case 'H':
            if (p[1] == 'g' || p[1] == 'c') {
                put_str("OK");
                continue;
            }
            break;
        case 'T':
            put_str("OK");
            continue;
        case 'q':
            if (!strncmp(p, "qSupported", 10)) {
                put_str("PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;hwbreak+;vContSupported+");
                continue;
            }
            if (!strncmp(p, "qXfer:features:read:", 20)) {
                features(p + 20);
                continue;
            }
            if (!strcmp(p, "qAttached")) {
                put_str("1");
                continue;
            }
            if (!strcmp(p, "qC")) {
                put_str("QC1");
                continue;
            }
            if (!strcmp(p, "qfThreadInfo")) {
                put_str("m1");
                continue;
            }
            if (!strcmp(p, "qsThreadInfo")) {
                put_str("l");
                continue;
            }
            if (!strncmp(p, "qSymbol", 7)) {
                put_str("OK");
                continue;
            }
            break;
        case 'Q':
            if (!strcmp(p, "QStartNoAckMode")) {
                put_str("OK");
                conn.noack = true;
                continue;
            }
            break;
        case 'v':
            if (!strcmp(p, "vCont?")) {
                put_str("vCont;c;C;s;S");
                continue;
            }
            if (!strncmp(p, "vCont;", 6)) {
                how = vcont(p + 5);
                break;
            }
            if (!strncmp(p, "vKill", 5))
                killed();
            break;
        }
        if (how == RESUME_CONTINUE || how == RESUME_STEP)
            return static_cast<enum action>(how);
        if (p[0] == 'c' || p[0] == 's' || !strncmp(p, "vCont;", 6)) {
            put_str("E01");
            continue;
        }
        put_str(""); /* not supported */
    }
}

/*
 * The connection is among the descriptors the poll hypercall watches, which
 * cannot be taken back: its number goes to a pipe that is never written, so
 * a guest's poll neither wakes for it nor sees an invalid descriptor.
 */
void retire_connection(void)
{
    int quiet[2];
    if (pipe2(quiet, O_CLOEXEC) == 0) {
        dup2(quiet[0], conn.fd);
        close(quiet[0]); /* quiet[1] stays open for the life of the process */
    } else {
        close(conn.fd);
    }
    conn.fd = -1;
}

void detach(void)
{
    running = 0;
    memset(bps, 0, sizeof(bps));
    memset(watches, 0, sizeof(watches));
    set_guest_debug(false);
    retire_connection();
}

/* A stop: gdb sees it, and the guest goes on as gdb says. */
void stopped(const char *stop)
{
    running = 0;
    interrupted = 0;
    put_str(stop);
    enum action a = serve(stop);
    if (a == DETACH) {
        detach();
        return;
    }
    user_step = a == RESUME_STEP;
    refresh_watches();
    if (!set_guest_debug(user_step))
        quib_die_errno("KVM: ioctl (SET_GUEST_DEBUG) failed");
    /* Input that came while gdb was being served raised no signal of its own. */
    if (input_waiting() && a != RESUME_STEP) {
        interrupted = 1;
        set_guest_debug(true);
    }
    running = 1;
}

/* SIGIO: gdb sent something while the guest runs (Ctrl-C). One step brings the VCPU back to us. */
void on_input(int)
{
    if (!running || conn.fd < 0)
        return;
    struct pollfd p = {.fd = conn.fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 0) <= 0)
        return;
    int saved = errno;
    interrupted = 1;
    running = 0;
    struct kvm_guest_debug d = dbg;
    d.control |= KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_SINGLESTEP;
    ioctl(vm->b->vcpufd, KVM_SET_GUEST_DEBUG, &d);
    errno = saved;
}

/* Reads the VCPU for a stop; a failure ends the run. */
void take_registers(void)
{
    regs_frozen = false;
    if (!quib_guest_regs_read(vm, &regs))
        quib_die_errno("KVM: ioctl (GET_REGS) failed for the debugger");
}

int vmexit(struct quib *quib)
{
    struct kvm_run *run = quib->b->vcpurun;
    if (run->exit_reason != KVM_EXIT_DEBUG || conn.fd < 0)
        return 1;
    char stop[64];
    uint64_t dr6 = run->debug.arch.dr6;
    int hit = -1;
    for (int i = 0; i < NUM_DEBUG_REGS; i++)
        if ((dr6 & (1u << i)) && bps[i].used)
            hit = i;
    int watched = changed_watch();
    /* A step taken only to watch memory, with nothing to show: on to the next instruction. */
    if (watched < 0 && hit < 0 && !user_step && !interrupted)
        return 0;
    take_registers();
    if (watched >= 0 && !interrupted) {
        snprintf(stop, sizeof(stop), "T%02xwatch:%llx;thread:01;", GDB_SIGTRAP,
                 static_cast<unsigned long long>(watches[watched].addr));
    } else if (interrupted) {
        /* Take the Ctrl-C byte; a disconnect shows up in the session. */
        if (input_waiting()) {
            int c = get_byte();
            if (c >= 0 && c != 0x03)
                quib_gdb_unget_byte(&conn);
        }
        snprintf(stop, sizeof(stop), "T%02xthread:01;", GDB_SIGINT);
    } else if (hit >= 0 && bps[hit].type >= 2) {
        const char *kind = bps[hit].type == 2 ? "watch" : bps[hit].type == 3 ? "rwatch" : "awatch";
        snprintf(stop, sizeof(stop), "T%02x%s:%llx;thread:01;", GDB_SIGTRAP, kind,
                 static_cast<unsigned long long>(bps[hit].addr));
    } else if (hit >= 0) {
        snprintf(stop, sizeof(stop), "T%02xhwbreak:;thread:01;", GDB_SIGTRAP);
    } else {
        snprintf(stop, sizeof(stop), "T%02xthread:01;", GDB_SIGTRAP);
    }
    stopped(stop);
    return 0;
}

/* A fatal stop: gdb sees it at the faulting instruction; whatever gdb does next, the run ends as it would. */
void fatal(const char *msg)
{
    if (conn.fd < 0)
        return;
    running = 0;
    /* The run is ending with its own message: a failed read must not replace it. */
    regs_frozen = false;
    if (!quib_guest_regs_read(vm, &regs))
        console("gdb: the registers could not be read\n");
    console(msg);
    console("\n");
    char stop[32];
    snprintf(stop, sizeof(stop), "T%02xthread:01;", GDB_SIGSEGV);
    put_str(stop);
    serve(stop);
    put_str("W01");
    close(conn.fd);
    conn.fd = -1;
}

int fault_signal(uint64_t vector)
{
    switch (vector) {
    case 0:
    case 16:
    case 19:
        return GDB_SIGFPE;
    case 1:
    case 3:
        return GDB_SIGTRAP;
    case 6:
        return GDB_SIGILL;
    default:
        return GDB_SIGSEGV;
    }
}

/* The guest halted: the process exits; an exception the kit caught is a stop first. */
void halt(struct quib *, int status, void *cookie)
{
    if (conn.fd < 0)
        return;
    running = 0;
    if (const struct quib_fault_record *f = quib_fault_in_cookie(cookie)) {
        take_registers();
        quib_guest_regs_from_fault(f, &regs);
        regs_frozen = true;
        char stop[32];
        uint64_t vector;
        memcpy(&vector, &f->vector, sizeof(vector));
        snprintf(stop, sizeof(stop), "T%02xthread:01;", fault_signal(vector));
        put_str(stop);
        serve(stop);
    }
    char exited[8];
    snprintf(exited, sizeof(exited), "W%02x", status & 0xff);
    put_str(exited);
    close(conn.fd);
    conn.fd = -1;
}

int setup(struct quib *quib)
{
    if (door.port < 0 && !door.path)
        return 0;
    vm = quib;
    data_breakpoints = quib_gdb_probe_data_breakpoints(quib->b->kvmfd);
    conn.fd = quib_gdb_accept_owner(&door);
    int one = 1;
    if (!door.path)
        setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    struct sigaction act = {};
    act.sa_handler = on_input;
    act.sa_flags = SA_RESTART;
    sigfillset(&act.sa_mask);
    if (sigaction(SIGIO, &act, nullptr) < 0 || fcntl(conn.fd, F_SETOWN, getpid()) < 0 ||
        fcntl(conn.fd, F_SETFL, fcntl(conn.fd, F_GETFL) | O_ASYNC) < 0)
        quib_die_errno("gdb: cannot watch the connection");
    QUIB_ASSERT(quib_core_register_vmexit(vmexit) == 0);
    QUIB_ASSERT(quib_core_register_fatal_hook(fatal) == 0);
    QUIB_ASSERT(quib_core_register_halt_hook(halt) == 0);
    /* A guest waiting in poll holds signals back; input from gdb ends that wait. Best effort. */
    (void)quib_core_register_pollfd(conn.fd);

    /* The first stop: the guest's first instruction, not yet executed. */
    take_registers();
    running = 0;
    enum action a = serve("S05");
    if (a == DETACH) {
        detach();
        return 0;
    }
    if (!set_guest_debug(a == RESUME_STEP))
        quib_die_errno("KVM: ioctl (SET_GUEST_DEBUG) failed");
    running = 1;
    return 0;
}

} // namespace

struct quib_module quib_module_gdb = {
    .name = "gdb",
    .setup = setup,
    .handle_cmdarg = handle_cmdarg,
    .usage = usage,
};
