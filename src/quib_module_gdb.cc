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
#include "quib_gdb_session.h"
#include "quib_kvm_vcpu.h"

namespace {

constexpr int NUM_DEBUG_REGS = QUIB_GDB_DEBUG_REGS;

/* gdb's own signal numbers, as the protocol carries them; a fault's are the host's (quib_fault_signal). */
constexpr int GDB_SIGINT = 2, GDB_SIGTRAP = 5;
static_assert(SIGINT == 2 && SIGILL == 4 && SIGTRAP == 5 && SIGFPE == 8 && SIGSEGV == 11,
              "the host numbers these signals as gdb does");

struct quib_gdb_door door = {.port = -1, .path = nullptr}; /* --gdb= value */

struct quib_gdb_session session = {
    .conn = {.fd = -1, .noack = false, .rbuf = {}, .rpos = 0, .rlen = 0, .pkt = {}},
    .data_breakpoints = false,
    .bps = {},
    .watches = {},
    .dbg = {},
    .regs = {},
    .regs_frozen = false,
};
struct quib_gdb_conn &conn = session.conn;
bool user_step; /* gdb asked for one step, not for a continue */

/* Set while the guest runs, so that input from gdb (Ctrl-C) stops it. */
volatile sig_atomic_t running;
volatile sig_atomic_t interrupted;
/* The VM whose VCPU that input stops: a signal handler is given no handle. */
struct quib *interruptible;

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

void put_str(const char *s)
{
    quib_gdb_put_str(&conn, s);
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

/* A stop: gdb sees it, and the guest goes on as gdb says. */
void stopped(struct quib *quib, const char *stop)
{
    running = 0;
    interrupted = 0;
    put_str(stop);
    enum quib_gdb_action a = quib_gdb_serve(quib, &session, stop);
    if (a == QUIB_GDB_DETACH) {
        detach(quib);
        return;
    }
    user_step = a == QUIB_GDB_STEP;
    quib_gdb_refresh_watches(quib, &session);
    if (!quib_gdb_apply_debug(quib, &session, user_step))
        quib_die_errno("KVM: ioctl (SET_GUEST_DEBUG) failed");
    /* Input that came while gdb was being served raised no signal of its own. */
    if (quib_gdb_input_waiting(&conn) && a != QUIB_GDB_STEP) {
        interrupted = 1;
        quib_gdb_apply_debug(quib, &session, true);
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
    struct kvm_guest_debug d = session.dbg;
    d.control |= KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_SINGLESTEP;
    quib_vcpu_set_guest_debug(interruptible, &d);
    errno = saved;
}

/* Reads the VCPU for a stop; a failure ends the run. */
void take_registers(struct quib *quib)
{
    session.regs_frozen = false;
    if (!quib_guest_regs_read(quib, &session.regs))
        quib_die_errno("KVM: ioctl (GET_REGS) failed for the debugger");
}

int vmexit(struct quib *quib)
{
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
    take_registers(quib);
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
    /* The run is ending with its own message: a failed read must not replace it. */
    session.regs_frozen = false;
    if (!quib_guest_regs_read(quib, &session.regs))
        quib_gdb_put_console(&conn, "gdb: the registers could not be read\n");
    quib_gdb_put_console(&conn, msg);
    quib_gdb_put_console(&conn, "\n");
    char stop[32];
    snprintf(stop, sizeof(stop), "T%02xthread:01;", quib_fault_signal(nullptr));
    put_str(stop);
    quib_gdb_serve(quib, &session, stop);
    put_str("W01");
    close(conn.fd);
    conn.fd = -1;
}

/* The guest halted: the process exits; an exception the kit caught is a stop first. */
void halt(struct quib *quib, int status, void *cookie)
{
    if (conn.fd < 0)
        return;
    running = 0;
    if (const struct quib_fault_record *f = quib_fault_in_cookie(cookie)) {
        take_registers(quib);
        quib_guest_regs_from_fault(f, &session.regs);
        session.regs_frozen = true;
        char stop[32];
        snprintf(stop, sizeof(stop), "T%02xthread:01;", quib_fault_signal(f));
        put_str(stop);
        quib_gdb_serve(quib, &session, stop);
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
        fcntl(conn.fd, F_SETFL, fcntl(conn.fd, F_GETFL) | O_ASYNC) < 0)
        quib_die_errno("gdb: cannot watch the connection");
    QUIB_ASSERT(quib_core_register_vmexit(vmexit) == 0);
    QUIB_ASSERT(quib_core_register_fatal_hook(quib, fatal) == 0);
    QUIB_ASSERT(quib_core_register_halt_hook(halt) == 0);
    /* A guest waiting in poll holds signals back; input from gdb ends that wait. Best effort. */
    (void)quib_core_register_pollfd(conn.fd);

    /* The first stop: the guest's first instruction, not yet executed. */
    take_registers(quib);
    running = 0;
    enum quib_gdb_action a = quib_gdb_serve(quib, &session, "S05");
    if (a == QUIB_GDB_DETACH) {
        detach(quib);
        return 0;
    }
    if (!quib_gdb_apply_debug(quib, &session, a == QUIB_GDB_STEP))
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
