/*
 * The core's hook tables (quib_core.cc): what modules register during setup
 * for hypercalls, VM exits, the halt, fatal stops and the descriptors the
 * run loop waits on, and what the run loop reads back.
 */
#ifndef QUIB_HOOKS_H
#define QUIB_HOOKS_H

#include "quib_abi.h"

struct quib;

/* Hooks modules register during setup. Results travel in the guest's record. */
typedef void (*quib_hypercall_fn_t)(struct quib *, quib_gpa_t gpa);
typedef int (*quib_vmexit_fn_t)(struct quib *);
typedef void (*quib_halt_fn_t)(struct quib *, int exit_status, void *cookie);

constexpr int QUIB_MAX_VMEXIT_HOOKS = 2;
constexpr int QUIB_MAX_HALT_HOOKS = 8;
constexpr int QUIB_MAX_POLLFDS = 2;

extern quib_hypercall_fn_t quib_core_hypercalls[QUIB_HYPERCALL_MAX];
extern quib_vmexit_fn_t quib_core_vmexits[QUIB_MAX_VMEXIT_HOOKS + 1];

int quib_core_register_hypercall(int nr, quib_hypercall_fn_t fn);
int quib_core_register_vmexit(quib_vmexit_fn_t fn);
int quib_core_register_halt_hook(quib_halt_fn_t fn);
int quib_core_register_pollfd(int fd);
/* The i-th descriptor registered to wait on, or -1 past the last. */
int quib_core_pollfd(int i);
int quib_core_hypercall_halt(struct quib *quib, quib_gpa_t gpa);
/* Empties every table, for a harness that sets the modules up again. */
void quib_core_forget_registrations(void);

/*
 * Fatal stops, for modules that must see a run end badly (a debugger, a core
 * writer): each hook runs once, on the first fatal report, before its line is
 * written, with the VM handle it was registered with and the message (without
 * the invocation name). Registered only on request, so a monitor without them
 * reports exactly as before.
 */
typedef void (*quib_fatal_fn_t)(struct quib *, const char *msg);
constexpr int QUIB_MAX_FATAL_HOOKS = 4;
int quib_core_register_fatal_hook(struct quib *quib, quib_fatal_fn_t fn);

/*
 * Set by the run loop just before the guest's first instruction: a fatal stop
 * before then (a module's device that would not open) has no guest state
 * worth keeping.
 */
extern bool quib_core_guest_started;

/*
 * Asked for by a module while the command line is read (the core writer):
 * guest memory is then a memory file whose holes tell which pages exist.
 * Other runs keep the plain shared mapping.
 */
extern bool quib_core_memory_file;

/*
 * Set by a module while the command line is read (replay): every answer
 * comes from a log, so the device modules open nothing and register nothing.
 */
extern bool quib_core_replaying;

#endif /* QUIB_HOOKS_H */
