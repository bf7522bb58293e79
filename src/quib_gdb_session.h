/*
 * A gdb session while the guest stands still (quib_gdb_session.cc): the
 * connection, the breakpoints and watchpoints the guest runs with, the
 * registers of the stop, and the packets gdb may send, each to its handler.
 */
#ifndef QUIB_GDB_SESSION_H
#define QUIB_GDB_SESSION_H

#include <cstdint>

#include "quib_gdb_packet.h"
#include "quib_gdb_target.h"
#include "quib_guest_regs.h"
#include "quib_vm.h"

/* A debug register as gdb set it; type is the Z packet's: 0/1 execution, 2 write, 3 read, 4 access. */
struct quib_gdb_breakpoint {
    bool used;
    int type;
    uint64_t addr;
    uint64_t len;
};

/* A write watchpoint served by stepping, with the bytes last seen there. */
constexpr int QUIB_GDB_STEP_WATCHES = 4;
struct quib_gdb_step_watch {
    bool used;
    uint64_t addr; /* as gdb gave it */
    uint64_t gpa;  /* where it lay when it was set */
    uint64_t len;
    uint8_t seen[8];
};

struct quib_gdb_session {
    struct quib_gdb_conn conn;
    bool data_breakpoints; /* whether the host's debug registers fire on data accesses */
    struct quib_gdb_breakpoint bps[QUIB_GDB_DEBUG_REGS];
    struct quib_gdb_step_watch watches[QUIB_GDB_STEP_WATCHES];
    struct kvm_guest_debug dbg;  /* what the guest runs with, as last given to the VCPU */
    struct quib_guest_regs regs; /* what gdb sees at a stop */
    bool fpu_read;               /* regs.f read for this stop too, not only regs.r and regs.s */
    bool regs_frozen;            /* the fault's, from the kit's record: not the VCPU's to change */
    bool reverse;                /* bs and bc are served at this stop */
};

/*
 * A stop's registers: the general, segment and control ones now (the page
 * tables are needed to read memory), the x87/SSE state only if gdb asks,
 * so that a stop gdb resumes at once costs two requests; whole reads them
 * all. False, with errno, when the VCPU refuses.
 */
bool quib_gdb_take_registers(struct quib *quib, struct quib_gdb_session *s, bool whole);

/*
 * Sends a stop reply; a 'T' reply also carries the registers gdb reads at
 * every stop (frame, stack pointer, rip), so that it need not ask for them.
 */
void quib_gdb_put_stop(struct quib_gdb_session *s, const char *stop);

enum quib_gdb_action {
    QUIB_GDB_CONTINUE,
    QUIB_GDB_STEP,
    QUIB_GDB_DETACH,
    QUIB_GDB_REVERSE_CONTINUE,
    QUIB_GDB_REVERSE_STEP,
};

/*
 * Answers gdb's packets, stop being the reply to '?', until gdb resumes the
 * guest (forwards, or backwards where s->reverse allows), detaches or goes
 * away. A kill request ends the run.
 */
enum quib_gdb_action quib_gdb_serve(struct quib *quib, struct quib_gdb_session *s, const char *stop);

/*
 * Gives the VCPU the breakpoints, and single-stepping when step is asked or
 * a stepped watchpoint is set; false, with errno, when the VCPU refuses.
 */
bool quib_gdb_apply_debug(struct quib *quib, struct quib_gdb_session *s, bool step);

/*
 * Copies len bytes between buf and guest-virtual memory at va, under the
 * page tables of the stop (s->regs), at most QUIB_GDB_PACKET_MAX bytes; false,
 * with nothing copied, when any byte is unmapped, outside guest memory, or
 * for a write not writable.
 */
bool quib_gdb_read_virt(struct quib *quib, const struct quib_gdb_session *s, uint64_t va, void *buf, size_t len);
bool quib_gdb_write_virt(struct quib *quib, const struct quib_gdb_session *s, uint64_t va, const void *buf, size_t len);

/* Remembers what every stepped watchpoint's bytes hold now. */
void quib_gdb_refresh_watches(struct quib *quib, struct quib_gdb_session *s);
/* The first stepped watchpoint whose bytes changed since last seen, or -1; all are brought up to date. */
int quib_gdb_changed_watch(struct quib *quib, struct quib_gdb_session *s);

#endif /* QUIB_GDB_SESSION_H */
