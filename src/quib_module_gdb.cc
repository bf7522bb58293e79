/*
 * The "gdb" module: a stub for gdb's remote serial protocol on a loopback
 * TCP port or a Unix socket, answering only the monitor's user (see
 * quib_gdb_listen.cc). With --gdb the guest's first instruction waits until gdb
 * has connected and resumed it; gdb then sees breakpoint, watchpoint and
 * single-step stops, the guest's halt as the process's exit, and a fatal
 * stop or an exception the kit reported as a signal at the faulting
 * instruction, also when a step went into it. Addresses are the guest's
 * virtual ones, walked through its page tables at each stop. Breakpoints
 * live in the four debug registers: KVM on nested hosts returns a guest
 * int3 as an internal error, not as a debug exit. Where the host's debug
 * registers do not fire on data (nested hosts again; a probe VM at start-up
 * tells), write watchpoints are served by single-stepping the guest and
 * comparing the watched bytes after each instruction, inside the monitor.
 *
 * This file holds the option and the hooks: where a stop comes from and what
 * gdb is told about it. The packets of a stop are served by the session
 * (quib_gdb_session.cc).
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
#include <sys/socket.h>
#include <unistd.h>

#include "quib.h"
#include "quib_gdb_listen.h"
#include "quib_gdb_reverse.h"
#include "quib_gdb_session.h"
#include "quib_kvm_vcpu.h"

namespace {

constexpr int NUM_DEBUG_REGS = QUIB_GDB_DEBUG_REGS;

/* gdb's own signal numbers, as the protocol carries them; a fault's are the host's (quib_fault_signal). */
constexpr int GDB_SIGINT = 2, GDB_SIGTRAP = 5;
static_assert(SIGINT == 2 && SIGILL == 4 && SIGTRAP == 5 && SIGFPE == 8 && SIGSEGV == 11,
              "the host numbers these signals as gdb does");

struct quib_gdb_door door = {.port = -1, .path = nullptr}; /* --gdb= value */
size_t reverse_mib = QUIB_GDB_HISTORY_DEFAULT_MIB;         /* --reverse-mem= value */

struct quib_gdb_session session = {
    .conn = {.fd = -1, .noack = false, .rbuf = {}, .rpos = 0, .rlen = 0, .pkt = {}},
    .data_breakpoints = false,
    .bps = {},
    .watches = {},
    .dbg = {},
    .regs = {},
    .fpu_read = false,
    .regs_frozen = false,
    .reverse = false,
};
struct quib_gdb_conn &conn = session.conn;
bool user_step; /* gdb asked for one step, not for a continue */

/*
 * Where the guest was when it last went on. A step whose instruction faults
 * enters the guest's exception handler; gdb is not shown the handler's first
 * instructions but the fault itself, as the kit reports it when it halts.
 * Until then (or until the handler returns) the guest is stepped silently.
 */
struct {
    uint64_t rip, rsp, rflags, cs;
} resumed_from;
bool in_handler;

constexpr uint64_t RFLAGS_TF = 0x100;

/* Set while the guest runs, so that input from gdb (Ctrl-C) stops it. */
volatile sig_atomic_t running;
/* The connection's file status flags; O_ASYNC is added only while the guest runs on. */
int conn_flags;
bool watching;
volatile sig_atomic_t interrupted;
/* The VM whose VCPU that input stops: a signal handler is given no handle. */
struct quib *interruptible;

const char *usage(void)
{
    return "[ --gdb=PORT | --gdb=unix:PATH ] (wait for gdb on 127.0.0.1:PORT, 0 picks a port, or on a new socket "
           "PATH before the guest starts)\n"
           "    [ --reverse-mem=256 ] (MiB of checkpoints kept for gdb's reverse execution, 0 for none)";
}

/* Whole MiB, at most a TiB. */
bool parse_mib(const char *v, size_t *mib)
{
    size_t n = 0;
    if (!*v)
        return false;
    for (; *v; v++) {
        if (*v < '0' || *v > '9' || n > (size_t{1} << 20) / 10)
            return false;
        n = n * 10 + static_cast<size_t>(*v - '0');
    }
    if (n > (size_t{1} << 20))
        return false;
    *mib = n;
    return true;
}

int handle_cmdarg(char *cmdarg)
{
    if (strncmp(cmdarg, "--reverse-mem=", 14) == 0) {
        if (parse_mib(cmdarg + 14, &reverse_mib))
            return 0;
        quib_warn("Malformed size for --reverse-mem: %s", cmdarg + 14);
        return -1;
    }
    if (strncmp(cmdarg, "--gdb=", 6) != 0)
        return -1;
    return quib_gdb_parse_door(cmdarg + 6, &door) ? 0 : -1;
}

void put_str(const char *s)
{
    quib_gdb_put_str(&conn, s);
}

/*
 * Input from gdb raises SIGIO only while the guest runs on: at a stop every
 * packet would raise one for nothing, and a single step comes back by
 * itself. Input that came before the guest was let go raises none; the
 * caller looks for it after.
 */
void watch_input(bool on)
{
    if (on == watching)
        return;
    if (fcntl(conn.fd, F_SETFL, on ? conn_flags | O_ASYNC : conn_flags) < 0) {
        if (on)
            quib_die_errno("gdb: cannot watch the connection");
        return;
    }
    watching = on;
}

/* The guest goes on, with the breakpoints and stepping gdb asked for; step: one instruction only. */
void let_go(struct quib *quib, bool step)
{
    if (!quib_gdb_apply_debug(quib, &session, step))
        quib_die_errno("KVM: ioctl (SET_GUEST_DEBUG) failed");
    running = 1;
    if (step)
        return;
    watch_input(true);
    /* Input that came while gdb was being served raised no signal of its own. */
    if (quib_gdb_input_waiting(&conn)) {
        interrupted = 1;
        quib_gdb_apply_debug(quib, &session, true);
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

void detach(struct quib *quib)
{
    running = 0;
    memset(session.bps, 0, sizeof(session.bps));
    memset(session.watches, 0, sizeof(session.watches));
    quib_gdb_apply_debug(quib, &session, false);
    retire_connection();
}

/* Reads the VCPU for a stop (whole: every register now); a failure ends the run. */
void take_registers(struct quib *quib, bool whole)
{
    if (!quib_gdb_take_registers(quib, &session, whole))
        quib_die_errno("KVM: ioctl (GET_REGS) failed for the debugger");
}

/* The guest goes on from the registers of the stop, as gdb may have changed them. */
void resume_from_stop(void)
{
    const struct kvm_regs &r = session.regs.r;
    resumed_from = {.rip = r.rip, .rsp = r.rsp, .rflags = r.rflags, .cs = session.regs.s.cs.selector};
    in_handler = false;
}

/*
 * Whether the step from resumed_from raised an exception: the frame the CPU
 * pushed for it holds the stepped instruction's rip, cs and rsp. In 64-bit
 * mode that frame's top is 16-byte aligned, on the stack the guest was on or
 * on one the task state segment names (the ring-0 stack or an IST stack).
 * The registers of this exit are in session.regs.
 */
bool entered_handler(struct quib *quib)
{
    uint64_t tops[9];
    int n = 0;
    tops[n++] = resumed_from.rsp & ~15ull;
    const struct kvm_segment &tr = session.regs.s.tr;
    uint8_t tss[104];
    if (tr.present && tr.limit >= sizeof(tss) - 1 && quib_gdb_read_virt(quib, &session, tr.base, tss, sizeof(tss))) {
        /* rsp0 at 4, ist1-ist7 from 36. */
        for (int slot = 0; slot < 8; slot++) {
            uint64_t top;
            memcpy(&top, tss + (slot ? 28 + 8 * slot : 4), 8);
            if (top)
                tops[n++] = top & ~15ull;
        }
    }
    const uint64_t rsp = session.regs.r.rsp;
    for (int i = 0; i < n; i++) {
        uint64_t frame = tops[i] - 40, f[5]; /* rip, cs, rflags, rsp, ss */
        if (rsp > frame || frame - rsp > 65536 || !quib_gdb_read_virt(quib, &session, frame, f, sizeof(f)))
            continue;
        if (f[0] == resumed_from.rip && (f[1] & 0xffff) == resumed_from.cs && f[3] == resumed_from.rsp)
            return true;
    }
    return false;
}

/* A step that gdb asked for, with nothing else to show: whether it went into, or is still in, an exception handler. */
bool stepping_through_handler(struct quib *quib)
{
    take_registers(quib, false);
    /* A handler that returns comes back to the stack it was raised on. */
    in_handler = in_handler ? session.regs.r.rsp != resumed_from.rsp : entered_handler(quib);
    return in_handler;
}

/* The stop reply of the last move through the history. */
char moved_stop[64];

/*
 * A move backwards (or, at a fault, forwards) through the history; the
 * stop it ends at is shown. fault: the fault the stop stands for. The
 * registers are the VCPU's, but for a move forwards that reaches the fault.
 */
enum quib_gdb_moved move(struct quib *quib, bool backwards, bool step, const struct kvm_regs *fault)
{
    enum quib_gdb_moved m =
        quib_gdb_history_move(quib, &session, backwards, step, fault, moved_stop, sizeof(moved_stop));
    if (m == QUIB_GDB_MOVED_FAULT)
        return m;
    if (m == QUIB_GDB_MOVED_LOST) {
        quib_gdb_put_console(&conn, "gdb: the guest went another way when run again: no history before here\n");
        snprintf(moved_stop, sizeof(moved_stop), "T%02xthread:01;", GDB_SIGTRAP);
    }
    take_registers(quib, false);
    quib_gdb_put_stop(&session, moved_stop);
    return m;
}

bool backwards(enum quib_gdb_action a)
{
    return a == QUIB_GDB_REVERSE_STEP || a == QUIB_GDB_REVERSE_CONTINUE;
}

/* Serves a stop of the running guest, moves backwards included, until gdb lets it go on or detaches. */
enum quib_gdb_action serve_stop(struct quib *quib, const char *stop)
{
    session.reverse = quib_gdb_history_on();
    for (;;) {
        enum quib_gdb_action a = quib_gdb_serve(quib, &session, stop);
        if (!backwards(a))
            return a;
        move(quib, true, a == QUIB_GDB_REVERSE_STEP, nullptr);
        stop = moved_stop;
    }
}

/* A stop: gdb sees it, and the guest goes on as gdb says. */
void stopped(struct quib *quib, const char *stop)
{
    running = 0;
    interrupted = 0;
    watch_input(false);
    quib_gdb_put_stop(&session, stop);
    enum quib_gdb_action a = serve_stop(quib, stop);
    if (a == QUIB_GDB_DETACH) {
        detach(quib);
        return;
    }
    user_step = a == QUIB_GDB_STEP;
    resume_from_stop();
    quib_gdb_refresh_watches(quib, &session);
    let_go(quib, user_step);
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
    struct kvm_guest_debug d = session.dbg;
    d.control |= KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_SINGLESTEP;
    quib_vcpu_set_guest_debug(interruptible, &d);
    errno = saved;
}

int vmexit(struct quib *quib)
{
    quib_gdb_history_exit(quib, session.dbg.control & KVM_GUESTDBG_SINGLESTEP);
    const struct kvm_run *run = quib_vcpu_exit(quib);
    if (run->exit_reason != KVM_EXIT_DEBUG || conn.fd < 0)
        return 1;
    char stop[64];
    uint64_t dr6 = run->debug.arch.dr6;
    int hit = -1;
    for (int i = 0; i < NUM_DEBUG_REGS; i++)
        if ((dr6 & (1u << i)) && session.bps[i].used)
            hit = i;
    int watched = quib_gdb_changed_watch(quib, &session);
    /* A step taken only to watch memory, with nothing to show: on to the next instruction. */
    if (watched < 0 && hit < 0 && !user_step && !interrupted)
        return 0;
    /* A step has its registers read already, to tell whether it entered a handler. */
    bool stepped = watched < 0 && hit < 0 && !interrupted;
    if (stepped && stepping_through_handler(quib))
        return 0;
    if (!stepped)
        take_registers(quib, false);
    if (watched >= 0 && !interrupted) {
        snprintf(stop, sizeof(stop), "T%02xwatch:%llx;thread:01;", GDB_SIGTRAP,
                 static_cast<unsigned long long>(session.watches[watched].addr));
    } else if (interrupted) {
        /* Take the Ctrl-C byte; a disconnect shows up in the session. */
        if (quib_gdb_input_waiting(&conn)) {
            int c = quib_gdb_get_byte(&conn);
            if (c >= 0 && c != 0x03)
                quib_gdb_unget_byte(&conn);
        }
        snprintf(stop, sizeof(stop), "T%02xthread:01;", GDB_SIGINT);
    } else if (hit >= 0 && session.bps[hit].type >= 2) {
        const quib_gdb_breakpoint &b = session.bps[hit];
        const char *kind = b.type == 2 ? "watch" : b.type == 3 ? "rwatch" : "awatch";
        snprintf(stop, sizeof(stop), "T%02x%s:%llx;thread:01;", GDB_SIGTRAP, kind,
                 static_cast<unsigned long long>(b.addr));
    } else if (hit >= 0) {
        snprintf(stop, sizeof(stop), "T%02xhwbreak:;thread:01;", GDB_SIGTRAP);
    } else {
        snprintf(stop, sizeof(stop), "T%02xthread:01;", GDB_SIGTRAP);
    }
    stopped(quib, stop);
    return 0;
}

/* A fatal stop: gdb sees it at the faulting instruction; whatever gdb does next, the run ends as it would. */
void fatal(struct quib *quib, const char *msg)
{
    if (conn.fd < 0)
        return;
    running = 0;
    watch_input(false);
    /* The run is ending with its own message: a failed read must not replace it, nor a later one. */
    if (!quib_gdb_take_registers(quib, &session, true)) {
        session.fpu_read = true;
        quib_gdb_put_console(&conn, "gdb: the registers could not be read\n");
    }
    quib_gdb_put_console(&conn, msg);
    quib_gdb_put_console(&conn, "\n");
    char stop[32];
    snprintf(stop, sizeof(stop), "T%02xthread:01;", quib_fault_signal(nullptr));
    quib_gdb_put_stop(&session, stop);
    session.reverse = false; /* the VCPU may be past running again */
    quib_gdb_serve(quib, &session, stop);
    put_str("W01");
    close(conn.fd);
    conn.fd = -1;
}

/*
 * The stop at a fault the kit reported: gdb may go back from it, and forwards
 * again up to it; going on from the fault itself ends the run.
 */
void serve_fault(struct quib *quib, const char *fault_stop)
{
    const struct quib_guest_regs at_fault = session.regs;
    const char *stop = fault_stop;
    bool behind = false, moved = false;
    session.reverse = quib_gdb_history_on();
    for (;;) {
        enum quib_gdb_action a = quib_gdb_serve(quib, &session, stop);
        if (a == QUIB_GDB_DETACH || (!behind && !backwards(a))) {
            /* The halt reads its status from guest memory as it stands now. */
            if (moved)
                quib_gdb_history_to_halt(quib);
            return;
        }
        moved = true;
        bool step = a == QUIB_GDB_STEP || a == QUIB_GDB_REVERSE_STEP;
        if (move(quib, backwards(a), step, &at_fault.r) == QUIB_GDB_MOVED_FAULT) {
            session.regs = at_fault;
            session.fpu_read = true;
            session.regs_frozen = true;
            quib_gdb_put_stop(&session, fault_stop);
            stop = fault_stop;
            behind = false;
            continue;
        }
        stop = moved_stop;
        behind = true;
    }
}

/* The guest halted: the process exits; an exception the kit caught is a stop first. */
void halt(struct quib *quib, int status, void *cookie)
{
    if (conn.fd < 0)
        return;
    running = 0;
    watch_input(false);
    if (const struct quib_fault_record *f = quib_fault_in_cookie(cookie)) {
        take_registers(quib, true);
        quib_guest_regs_from_fault(f, &session.regs);
        /* The CPU saved the trap flag the stub set for stepping; the guest's own was as it last went on. */
        if (session.dbg.control & KVM_GUESTDBG_SINGLESTEP)
            session.regs.r.rflags = (session.regs.r.rflags & ~RFLAGS_TF) | (resumed_from.rflags & RFLAGS_TF);
        session.regs_frozen = true;
        char stop[32];
        snprintf(stop, sizeof(stop), "T%02xthread:01;", quib_fault_signal(f));
        quib_gdb_put_stop(&session, stop);
        serve_fault(quib, stop);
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
    session.data_breakpoints = quib_gdb_probe_data_breakpoints(quib);
    conn.fd = quib_gdb_accept_owner(&door);
    int one = 1;
    if (!door.path)
        setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    interruptible = quib;
    struct sigaction act = {};
    act.sa_handler = on_input;
    act.sa_flags = SA_RESTART;
    sigfillset(&act.sa_mask);
    if (sigaction(SIGIO, &act, nullptr) < 0 || fcntl(conn.fd, F_SETOWN, getpid()) < 0 ||
        (conn_flags = fcntl(conn.fd, F_GETFL)) < 0)
        quib_die_errno("gdb: cannot watch the connection");
    conn_flags &= ~O_ASYNC;
    QUIB_ASSERT(quib_core_register_vmexit(vmexit) == 0);
    QUIB_ASSERT(quib_core_register_fatal_hook(quib, fatal) == 0);
    QUIB_ASSERT(quib_core_register_halt_hook(halt) == 0);
    /* A guest waiting in poll holds signals back; input from gdb ends that wait. Best effort. */
    (void)quib_core_register_pollfd(conn.fd);

    /* The first stop: the guest's first instruction, not yet executed; the history starts there. */
    if (reverse_mib)
        quib_gdb_history_start(quib, reverse_mib << 20);
    take_registers(quib, false);
    running = 0;
    enum quib_gdb_action a = serve_stop(quib, "S05");
    if (a == QUIB_GDB_DETACH) {
        detach(quib);
        return 0;
    }
    user_step = a == QUIB_GDB_STEP;
    resume_from_stop();
    let_go(quib, user_step);
    return 0;
}

} // namespace

struct quib_module quib_module_gdb = {
    .name = "gdb",
    .setup = setup,
    .handle_cmdarg = handle_cmdarg,
    .usage = usage,
};
