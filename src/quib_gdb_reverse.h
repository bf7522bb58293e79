/*
 * The gdb stub's history of the run (quib_gdb_reverse.cc), for reverse
 * execution: checkpoints of the VM taken at hypercall boundaries and every
 * QUIB_GDB_STEPS_PER_CHECKPOINT single-steps, each with the registers, the
 * special registers, the x87/SSE state and the contents of the guest pages
 * written before the next one (from KVM's dirty log, and the pages the
 * monitor writes); and, in a live run, the hypercalls' answers since the
 * oldest checkpoint, so that the guest re-executed from a checkpoint is
 * answered as it was. A step backwards restores the nearest earlier
 * checkpoint and single-steps forward to one instruction before.
 */
#ifndef QUIB_GDB_REVERSE_H
#define QUIB_GDB_REVERSE_H

#include <cstddef>
#include <cstdint>
#include <linux/kvm.h>

struct quib;
struct quib_gdb_session;

constexpr uint64_t QUIB_GDB_STEPS_PER_CHECKPOINT = 4096;
/* What the checkpoints may hold, without the one copy of guest memory they are kept against. */
constexpr size_t QUIB_GDB_HISTORY_DEFAULT_MIB = 256;

/*
 * Starts the history at the guest's state now (its first instruction), with
 * at most budget bytes of checkpoints: the oldest go first. Dies when KVM
 * will not log dirty pages.
 */
void quib_gdb_history_start(struct quib *quib, size_t budget);
/* Whether a history is kept. */
bool quib_gdb_history_on(void);

/*
 * Called at every VM exit of the ordinary run loop before it is handled: at
 * the first, every hypercall handler registered by then is taken into the
 * history. stepped: the guest ran one single-step to get here.
 */
void quib_gdb_history_exit(struct quib *quib, bool stepped);

/* The monitor (for gdb) wrote len bytes of guest memory at gpa. */
void quib_gdb_history_wrote(uint64_t gpa, uint64_t len);

/* How a move through the history ended. */
enum quib_gdb_moved {
    QUIB_GDB_MOVED_STOP,  /* at a step's end, a breakpoint or a watchpoint: stop holds the reply */
    QUIB_GDB_MOVED_BEGIN, /* at the oldest checkpoint, nothing found on the way */
    QUIB_GDB_MOVED_FAULT, /* forward up to the fault the stop stood for */
    QUIB_GDB_MOVED_LOST,  /* the run went another way than before: the history is no longer the run's */
};

/*
 * Moves the VM one instruction (step) or to the previous, or next,
 * breakpoint or watchpoint hit of the session, backwards or forwards.
 * fault: the registers of a fault the kit reported, when the session stands
 * at it rather than where the VCPU is (the VCPU then waits at the halt);
 * forward moves are served here only then, and end at the fault. The VCPU's
 * debug controls are left for the caller to set again.
 */
enum quib_gdb_moved quib_gdb_history_move(struct quib *quib, struct quib_gdb_session *s, bool backwards, bool step,
                                          const struct kvm_regs *fault, char *stop, size_t stop_size);

/* From a stop behind the halt the VCPU waited at, forwards to it again: the run ends as it would have. */
void quib_gdb_history_to_halt(struct quib *quib);

/* What the history holds: checkpoints, their pages, the answers, and the copy of guest memory. */
struct quib_gdb_history_use {
    size_t checkpoints;
    size_t pages;
    size_t bytes;        /* of checkpoints, pages and answers: what the budget bounds */
    size_t budget;
    size_t shadow_bytes; /* the copy of guest memory at the latest checkpoint */
};
struct quib_gdb_history_use quib_gdb_history_usage(void);

#endif /* QUIB_GDB_REVERSE_H */
