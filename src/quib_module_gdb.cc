/*
 * The "gdb" module: a stub for gdb's remote serial protocol on a loopback
 * TCP port. With --gdb=PORT the guest's first instruction waits until gdb
 * has connected and resumed it; gdb then sees breakpoint, watchpoint and
 * single-step stops, the guest's halt as the process's exit, and a fatal
 * stop as a signal at the faulting instruction. Breakpoints live in the
 * four debug registers: KVM on nested hosts returns a guest int3 as an
 * internal error, not as a debug exit. Where the host's debug registers do
 * not fire on data (nested hosts again; a probe VM at start-up tells), write
 * watchpoints are served by single-stepping the guest and comparing the
 * watched bytes after each instruction, inside the monitor.
 */
#include <arpa/inet.h>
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
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quib.h"
#include "quib_guest_regs.h"

namespace {

/* Largest packet either way; advertised to gdb, so 'm' replies fit it. */
constexpr size_t PACKET_MAX = 0x4000;
constexpr int NUM_DEBUG_REGS = 4;

/* gdb's own signal numbers, as the protocol carries them. */
constexpr int GDB_SIGINT = 2, GDB_SIGILL = 4, GDB_SIGTRAP = 5, GDB_SIGFPE = 8, GDB_SIGSEGV = 11;

int port = -1;  /* --gdb= value; -1 without the option */
int listenfd = -1;
int fd = -1;    /* the connection; -1 once gdb is gone */
struct quib *vm;
bool noack;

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
    return "[ --gdb=PORT ] (wait for gdb on 127.0.0.1:PORT before the guest starts; 0 picks a port)";
}

int handle_cmdarg(char *cmdarg)
{
    if (strncmp(cmdarg, "--gdb=", 6) != 0)
        return -1;
    const char *p = cmdarg + 6;
    const char *colon = strrchr(p, ':');
    if (colon) {
        size_t n = static_cast<size_t>(colon - p);
        if (n != 9 || strncmp(p, "127.0.0.1", n) != 0) {
            quib_warn("gdb: only 127.0.0.1 can be listened on: %s", p);
            return -1;
        }
        p = colon + 1;
    }
    char *end;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (*p < '0' || *p > '9' || *end || errno || v > 65535) {
        quib_warn("Malformed port for --gdb: %s", p);
        return -1;
    }
    port = static_cast<int>(v);
    return 0;
}

/* ---- Packets ------------------------------------------------------------ */

uint8_t rbuf[4096];
size_t rpos, rlen;

/* The next byte from gdb, or -1 when it has gone. */
int get_byte(void)
{
    if (rpos == rlen) {
        ssize_t n;
        do
            n = read(fd, rbuf, sizeof(rbuf));
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return -1;
        rpos = 0;
        rlen = static_cast<size_t>(n);
    }
    return rbuf[rpos++];
}

bool input_waiting(void)
{
    if (rpos < rlen)
        return true;
    struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) > 0;
}

void put_raw(const char *data, size_t n)
{
    while (n && fd >= 0) {
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL); /* a vanished gdb must not raise SIGPIPE */
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return; /* gdb has gone; the next read says so */
        data += w;
        n -= static_cast<size_t>(w);
    }
}

const char hexdigits[] = "0123456789abcdef";

void put_packet(const char *data, size_t n)
{
    static char out[PACKET_MAX + 4];
    if (n > PACKET_MAX)
        n = PACKET_MAX;
    uint8_t sum = 0;
    out[0] = '$';
    for (size_t i = 0; i < n; i++) {
        out[1 + i] = data[i];
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(data[i]));
    }
    out[1 + n] = '#';
    out[2 + n] = hexdigits[sum >> 4];
    out[3 + n] = hexdigits[sum & 15];
    put_raw(out, n + 4);
}

void put_str(const char *s)
{
    put_packet(s, strlen(s));
}

int hexval(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char pkt[PACKET_MAX + 1];
constexpr int GOT_INTERRUPT = -2, GONE = -1;

/*
 * One packet into pkt, acknowledged, with its length; GOT_INTERRUPT for a
 * Ctrl-C byte, GONE when gdb has disconnected. A bad checksum is refused
 * with '-' and the next packet read; an oversized one is answered E01.
 */
int get_packet(void)
{
    for (;;) {
        int c = get_byte();
        if (c < 0)
            return GONE;
        if (c == 0x03)
            return GOT_INTERRUPT;
        if (c != '$')
            continue; /* acks and noise between packets */
        uint8_t sum = 0;
        size_t n = 0;
        bool too_long = false;
        while ((c = get_byte()) != '#') {
            if (c < 0)
                return GONE;
            sum = static_cast<uint8_t>(sum + c);
            if (n < PACKET_MAX)
                pkt[n++] = static_cast<char>(c);
            else
                too_long = true;
        }
        int h = get_byte(), l = get_byte();
        if (h < 0 || l < 0)
            return GONE;
        if (hexval(h) < 0 || hexval(l) < 0 || (hexval(h) << 4 | hexval(l)) != sum) {
            if (!noack)
                put_raw("-", 1);
            continue;
        }
        if (!noack)
            put_raw("+", 1);
        if (too_long) {
            put_str("E01");
            continue;
        }
        pkt[n] = '\0';
        return static_cast<int>(n);
    }
}

/* Hex number at *p, advancing; false when there are no digits or it overflows. */
bool parse_hex(const char **p, uint64_t *v)
{
    uint64_t r = 0;
    const char *s = *p;
    int d;
    while ((d = hexval(*s)) >= 0) {
        if (r >> 60)
            return false;
        r = r << 4 | static_cast<uint64_t>(d);
        s++;
    }
    if (s == *p)
        return false;
    *p = s;
    *v = r;
    return true;
}

/* "ADDR,LEN" at p; false when malformed. */
bool parse_range(const char **p, uint64_t *addr, uint64_t *len)
{
    if (!parse_hex(p, addr) || **p != ',')
        return false;
    (*p)++;
    return parse_hex(p, len);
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

/* The target description: x86-64 general, segment, x87/SSE and control registers. */
const char target_xml[] =
    "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
    "<target version=\"1.0\"><architecture>i386:x86-64</architecture>"
    "<feature name=\"org.gnu.gdb.i386.core\">"
    "<flags id=\"i386_eflags\" size=\"4\">"
    "<field name=\"CF\" start=\"0\" end=\"0\"/><field name=\"\" start=\"1\" end=\"1\"/>"
    "<field name=\"PF\" start=\"2\" end=\"2\"/><field name=\"AF\" start=\"4\" end=\"4\"/>"
    "<field name=\"ZF\" start=\"6\" end=\"6\"/><field name=\"SF\" start=\"7\" end=\"7\"/>"
    "<field name=\"TF\" start=\"8\" end=\"8\"/><field name=\"IF\" start=\"9\" end=\"9\"/>"
    "<field name=\"DF\" start=\"10\" end=\"10\"/><field name=\"OF\" start=\"11\" end=\"11\"/>"
    "<field name=\"NT\" start=\"14\" end=\"14\"/><field name=\"RF\" start=\"16\" end=\"16\"/>"
    "<field name=\"VM\" start=\"17\" end=\"17\"/><field name=\"AC\" start=\"18\" end=\"18\"/>"
    "<field name=\"VIF\" start=\"19\" end=\"19\"/><field name=\"VIP\" start=\"20\" end=\"20\"/>"
    "<field name=\"ID\" start=\"21\" end=\"21\"/></flags>"
    "<reg name=\"rax\" bitsize=\"64\" type=\"int64\"/><reg name=\"rbx\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"rcx\" bitsize=\"64\" type=\"int64\"/><reg name=\"rdx\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"rsi\" bitsize=\"64\" type=\"int64\"/><reg name=\"rdi\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"rbp\" bitsize=\"64\" type=\"data_ptr\"/><reg name=\"rsp\" bitsize=\"64\" type=\"data_ptr\"/>"
    "<reg name=\"r8\" bitsize=\"64\" type=\"int64\"/><reg name=\"r9\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"r10\" bitsize=\"64\" type=\"int64\"/><reg name=\"r11\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"r12\" bitsize=\"64\" type=\"int64\"/><reg name=\"r13\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"r14\" bitsize=\"64\" type=\"int64\"/><reg name=\"r15\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"rip\" bitsize=\"64\" type=\"code_ptr\"/>"
    "<reg name=\"eflags\" bitsize=\"32\" type=\"i386_eflags\"/>"
    "<reg name=\"cs\" bitsize=\"32\" type=\"int32\"/><reg name=\"ss\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"ds\" bitsize=\"32\" type=\"int32\"/><reg name=\"es\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"fs\" bitsize=\"32\" type=\"int32\"/><reg name=\"gs\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"st0\" bitsize=\"80\" type=\"i387_ext\"/><reg name=\"st1\" bitsize=\"80\" type=\"i387_ext\"/>"
    "<reg name=\"st2\" bitsize=\"80\" type=\"i387_ext\"/><reg name=\"st3\" bitsize=\"80\" type=\"i387_ext\"/>"
    "<reg name=\"st4\" bitsize=\"80\" type=\"i387_ext\"/><reg name=\"st5\" bitsize=\"80\" type=\"i387_ext\"/>"
    "<reg name=\"st6\" bitsize=\"80\" type=\"i387_ext\"/><reg name=\"st7\" bitsize=\"80\" type=\"i387_ext\"/>"
    "<reg name=\"fctrl\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fstat\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"ftag\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fiseg\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fioff\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"foseg\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fooff\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fop\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "</feature><feature name=\"org.gnu.gdb.i386.sse\">"
    "<vector id=\"v2l\" type=\"int64\" count=\"2\"/><vector id=\"v4i\" type=\"int32\" count=\"4\"/>"
    "<vector id=\"v16u8\" type=\"uint8\" count=\"16\"/>"
    "<union id=\"vec128\"><field name=\"v4_int32\" type=\"v4i\"/><field name=\"v2_int64\" type=\"v2l\"/>"
    "<field name=\"v16_uint8\" type=\"v16u8\"/><field name=\"uint128\" type=\"uint128\"/></union>"
    "<reg name=\"xmm0\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm1\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm2\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm3\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm4\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm5\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm6\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm7\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm8\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm9\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm10\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm11\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm12\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm13\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm14\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm15\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"mxcsr\" bitsize=\"32\" type=\"int\" group=\"vector\"/>"
    "</feature><feature name=\"org.gnu.gdb.i386.segments\">"
    "<reg name=\"fs_base\" bitsize=\"64\" type=\"int\"/><reg name=\"gs_base\" bitsize=\"64\" type=\"int\"/>"
    "</feature><feature name=\"org.dravo-quib.x86-64.control\">"
    "<reg name=\"cr0\" bitsize=\"64\" type=\"int64\"/><reg name=\"cr2\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"cr3\" bitsize=\"64\" type=\"int64\"/><reg name=\"cr4\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"cr8\" bitsize=\"64\" type=\"int64\"/><reg name=\"efer\" bitsize=\"64\" type=\"int64\"/>"
    "</feature></target>";

/* Register numbers in the description's order. */
enum {
    REG_RIP = 16,
    REG_EFLAGS,
    REG_CS,
    REG_ST0 = 24,
    REG_FCTRL = 32,
    REG_XMM0 = 40,
    REG_MXCSR = 56,
    REG_FS_BASE,
    REG_GS_BASE,
    REG_CR0,
    REG_COUNT = REG_CR0 + 6,
};

/* The abridged x87 tag (1 = in use) widened to the full tag word (11 = empty). */
uint32_t full_ftag(uint8_t abridged)
{
    uint32_t tag = 0;
    for (int i = 0; i < 8; i++)
        if (!(abridged & (1u << i)))
            tag |= 3u << (2 * i);
    return tag;
}

/* Register n of regs in target byte order into out; its size, 0 for no such register. */
size_t reg_bytes(int n, uint8_t out[16])
{
    const struct kvm_regs &r = regs.r;
    const struct kvm_sregs &s = regs.s;
    const struct kvm_fpu &f = regs.f;
    const uint64_t gprs[16] = {r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.rsp,
                               r.r8,  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
    const uint32_t segs[6] = {s.cs.selector, s.ss.selector, s.ds.selector,
                              s.es.selector, s.fs.selector, s.gs.selector};
    const uint32_t x87[8] = {f.fcw, f.fsw, full_ftag(f.ftwx), 0, static_cast<uint32_t>(f.last_ip),
                             0, static_cast<uint32_t>(f.last_dp), f.last_opcode};
    const uint64_t sys[8] = {s.fs.base, s.gs.base, s.cr0, s.cr2, s.cr3, s.cr4, s.cr8, s.efer};
    uint64_t v64;
    uint32_t v32;
    if (n < 16 || n == REG_RIP) {
        v64 = n < 16 ? gprs[n] : r.rip;
        memcpy(out, &v64, 8);
        return 8;
    }
    if (n == REG_EFLAGS || (n >= REG_CS && n < REG_ST0)) {
        v32 = n == REG_EFLAGS ? static_cast<uint32_t>(r.rflags) : segs[n - REG_CS];
        memcpy(out, &v32, 4);
        return 4;
    }
    if (n < REG_FCTRL) {
        memcpy(out, f.fpr[n - REG_ST0], 10);
        return 10;
    }
    if (n < REG_XMM0) {
        memcpy(out, &x87[n - REG_FCTRL], 4);
        return 4;
    }
    if (n < REG_MXCSR) {
        memcpy(out, f.xmm[n - REG_XMM0], 16);
        return 16;
    }
    if (n == REG_MXCSR) {
        memcpy(out, &f.mxcsr, 4);
        return 4;
    }
    if (n < REG_COUNT) {
        memcpy(out, &sys[n - REG_FS_BASE], 8);
        return 8;
    }
    return 0;
}

/* Writes register n from target-order bytes; only the general registers, rip and eflags can change. */
bool reg_set(int n, const uint8_t *in)
{
    uint64_t v = 0;
    if (n <= REG_RIP)
        memcpy(&v, in, 8);
    else if (n == REG_EFLAGS)
        memcpy(&v, in, 4);
    else
        return false;
    if (regs_frozen)
        return false;
    __u64 *gprs[17] = {&regs.r.rax, &regs.r.rbx, &regs.r.rcx, &regs.r.rdx, &regs.r.rsi, &regs.r.rdi,
                       &regs.r.rbp, &regs.r.rsp, &regs.r.r8,  &regs.r.r9,  &regs.r.r10, &regs.r.r11,
                       &regs.r.r12, &regs.r.r13, &regs.r.r14, &regs.r.r15, &regs.r.rip};
    if (n == REG_EFLAGS)
        regs.r.rflags = (regs.r.rflags & ~0xffffffffull) | v;
    else
        *gprs[n] = v;
    return ioctl(vm->b->vcpufd, KVM_SET_REGS, &regs.r) == 0;
}

/* ---- Breakpoints ---------------------------------------------------------- */

/* DR7 for the breakpoints in use: local enable, kind and length of each. */
uint64_t dr7(void)
{
    uint64_t v = 0;
    for (int i = 0; i < NUM_DEBUG_REGS; i++) {
        if (!bps[i].used)
            continue;
        uint64_t rw = bps[i].type <= 1 ? 0 : bps[i].type == 2 ? 1 : 3;
        uint64_t len = bps[i].type <= 1 ? 0 : bps[i].len == 1 ? 0 : bps[i].len == 2 ? 1 : bps[i].len == 8 ? 2 : 3;
        v |= (1ull << (2 * i)) | rw << (16 + 4 * i) | len << (18 + 4 * i);
    }
    return v;
}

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
    dbg.arch.debugreg[7] = dr7();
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
    if (!parse_range(&p, &addr, &len))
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

void append_hex(char *out, size_t *n, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        out[(*n)++] = hexdigits[data[i] >> 4];
        out[(*n)++] = hexdigits[data[i] & 15];
    }
}

/* Console output in gdb ('O' packet), in pieces that fit a packet. */
void console(const char *text)
{
    size_t len = strlen(text);
    while (len) {
        char out[PACKET_MAX];
        size_t n = 0, take = len < (PACKET_MAX - 1) / 2 ? len : (PACKET_MAX - 1) / 2;
        out[n++] = 'O';
        append_hex(out, &n, reinterpret_cast<const uint8_t *>(text), take);
        put_packet(out, n);
        text += take;
        len -= take;
    }
}

void read_memory(const char *p)
{
    uint64_t addr, len;
    if (!parse_range(&p, &addr, &len) || *p)
        return put_str("E01");
    const uint8_t *src = guest_range(addr, len, false);
    if (!src)
        return put_str("E14"); /* EFAULT */
    static char out[PACKET_MAX];
    if (len > PACKET_MAX / 2)
        len = PACKET_MAX / 2;
    size_t n = 0;
    append_hex(out, &n, src, len);
    put_packet(out, n);
}

/* M (hex) and X (binary, escaped with '}') writes; n is the packet's length. */
void write_memory(const char *p, size_t n, bool binary)
{
    const char *end = pkt + n;
    uint64_t addr, len;
    if (!parse_range(&p, &addr, &len) || *p != ':')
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
            int h = hexval(p[0]), l = p + 1 < end ? hexval(p[1]) : -1;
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
    for (int i = 0; i < REG_COUNT; i++) {
        uint8_t b[16];
        size_t len = reg_bytes(i, b);
        append_hex(out, &n, b, len);
    }
    put_packet(out, n);
}

/* Decodes 2*len hex digits; false when they are not all there. */
bool decode_hex(const char *p, uint8_t *out, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        int h = hexval(p[2 * i]);
        int l = h < 0 ? -1 : hexval(p[2 * i + 1]);
        if (l < 0)
            return false;
        out[i] = static_cast<uint8_t>(h << 4 | l);
    }
    return true;
}

void write_registers(const char *p)
{
    /* The writable registers come first, in one block: the 16 general ones, rip and eflags. */
    uint8_t b[8];
    if (strlen(p) < 2 * (17 * 8 + 4))
        return put_str("E01");
    for (int i = 0; i <= REG_EFLAGS; i++) {
        size_t len = i == REG_EFLAGS ? 4 : 8;
        if (!decode_hex(p, b, len) || !reg_set(i, b))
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
    if (!parse_hex(&p, &n) || *p || n >= REG_COUNT || !(len = reg_bytes(static_cast<int>(n), b)))
        return put_str("E01");
    char out[40];
    size_t o = 0;
    append_hex(out, &o, b, len);
    put_packet(out, o);
}

void write_register(const char *p)
{
    uint64_t n;
    uint8_t b[16];
    if (!parse_hex(&p, &n) || *p != '=' || n >= REG_COUNT)
        return put_str("E01");
    p++;
    size_t len = reg_bytes(static_cast<int>(n), b);
    if (strlen(p) != 2 * len || !decode_hex(p, b, len) || !reg_set(static_cast<int>(n), b))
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
    if (!parse_range(&p, &off, &len) || *p)
        return put_str("E01");
    size_t total = sizeof(target_xml) - 1;
    if (off >= total)
        return put_str("l");
    if (len > PACKET_MAX - 1)
        len = PACKET_MAX - 1;
    size_t take = total - off < len ? total - off : len;
    static char out[PACKET_MAX];
    out[0] = off + take < total ? 'm' : 'l';
    memcpy(out + 1, target_xml + off, take);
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
        if (!parse_hex(&p, &addr) || *p)
            return -1;
        uint8_t b[8];
        memcpy(b, &addr, 8);
        if (!reg_set(REG_RIP, b))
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
                noack = true;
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
        dup2(quiet[0], fd);
        close(quiet[0]); /* quiet[1] stays open for the life of the process */
    } else {
        close(fd);
    }
    fd = -1;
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
    if (!running || fd < 0)
        return;
    struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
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
    if (run->exit_reason != KVM_EXIT_DEBUG || fd < 0)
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
                rpos--;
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
    if (fd < 0)
        return;
    running = 0;
    take_registers();
    console(msg);
    console("\n");
    char stop[32];
    snprintf(stop, sizeof(stop), "T%02xthread:01;", GDB_SIGSEGV);
    put_str(stop);
    serve(stop);
    put_str("W01");
    close(fd);
    fd = -1;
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
    if (fd < 0)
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
    close(fd);
    fd = -1;
}

/*
 * Whether a write watchpoint fires on this host: a scratch VM in real mode
 * stores one byte under a debug register and must come back with a debug
 * exit rather than reach its hlt. Any failure counts as no.
 */
bool probe_data_breakpoints(int kvmfd)
{
    bool fires = false;
    int vmfd = ioctl(kvmfd, KVM_CREATE_VM, 0);
    if (vmfd < 0)
        return false;
    constexpr size_t SIZE = 0x1000;
    void *mem = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int vcpufd = -1;
    long runsize = ioctl(kvmfd, KVM_GET_VCPU_MMAP_SIZE, 0);
    void *run = MAP_FAILED;
    if (mem != MAP_FAILED && runsize > 0) {
        static const uint8_t code[] = {0xa2, 0x00, 0x01, 0xf4}; /* mov %al, 0x100; hlt */
        memcpy(mem, code, sizeof(code));
        struct kvm_userspace_memory_region region = {
            .slot = 0, .flags = 0, .guest_phys_addr = 0, .memory_size = SIZE,
            .userspace_addr = reinterpret_cast<uint64_t>(mem)};
        struct kvm_sregs sregs;
        struct kvm_regs regs = {};
        regs.rflags = 2;
        struct kvm_guest_debug d = {};
        d.control = KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_USE_HW_BP;
        d.arch.debugreg[0] = 0x100;
        d.arch.debugreg[7] = 1 | 1ull << 16; /* DR0, write, one byte */
        if (ioctl(vmfd, KVM_SET_USER_MEMORY_REGION, &region) == 0 &&
            (vcpufd = ioctl(vmfd, KVM_CREATE_VCPU, 0)) >= 0 &&
            (run = mmap(nullptr, static_cast<size_t>(runsize), PROT_READ | PROT_WRITE, MAP_SHARED, vcpufd, 0)) !=
                MAP_FAILED &&
            ioctl(vcpufd, KVM_GET_SREGS, &sregs) == 0) {
            sregs.cs.base = 0;
            sregs.cs.selector = 0;
            int rc = -1;
            if (ioctl(vcpufd, KVM_SET_SREGS, &sregs) == 0 && ioctl(vcpufd, KVM_SET_REGS, &regs) == 0 &&
                ioctl(vcpufd, KVM_SET_GUEST_DEBUG, &d) == 0) {
                do
                    rc = ioctl(vcpufd, KVM_RUN, 0);
                while (rc < 0 && errno == EINTR);
            }
            fires = rc == 0 && static_cast<struct kvm_run *>(run)->exit_reason == KVM_EXIT_DEBUG;
        }
    }
    if (run != MAP_FAILED)
        munmap(run, static_cast<size_t>(runsize));
    if (vcpufd >= 0)
        close(vcpufd);
    if (mem != MAP_FAILED)
        munmap(mem, SIZE);
    close(vmfd);
    return fires;
}

int setup(struct quib *quib)
{
    if (port < 0)
        return 0;
    vm = quib;
    data_breakpoints = probe_data_breakpoints(quib->b->kvmfd);
    listenfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenfd < 0)
        quib_die_errno("gdb: socket failed");
    int one = 1;
    setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenfd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) < 0)
        quib_die_errno("gdb: cannot listen on 127.0.0.1:%d", port);
    socklen_t salen = sizeof(sa);
    if (listen(listenfd, 1) < 0 || getsockname(listenfd, reinterpret_cast<struct sockaddr *>(&sa), &salen) < 0)
        quib_die_errno("gdb: cannot listen on 127.0.0.1:%d", port);
    quib_warn("gdb: waiting for a connection on 127.0.0.1:%d", ntohs(sa.sin_port));
    do
        fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        quib_die_errno("gdb: accept failed");
    close(listenfd);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    struct sigaction act = {};
    act.sa_handler = on_input;
    act.sa_flags = SA_RESTART;
    sigfillset(&act.sa_mask);
    if (sigaction(SIGIO, &act, nullptr) < 0 || fcntl(fd, F_SETOWN, getpid()) < 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC) < 0)
        quib_die_errno("gdb: cannot watch the connection");
    QUIB_ASSERT(quib_core_register_vmexit(vmexit) == 0);
    QUIB_ASSERT(quib_core_register_fatal_hook(fatal) == 0);
    QUIB_ASSERT(quib_core_register_halt_hook(halt) == 0);
    /* A guest waiting in poll holds signals back; input from gdb ends that wait. Best effort. */
    (void)quib_core_register_pollfd(fd);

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
