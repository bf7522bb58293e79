/* What the kit's own files share; not for unikernels. */
#ifndef QUIB_KIT_H
#define QUIB_KIT_H

#include "quib_guest.h"

extern "C" {

/* The heap between these two addresses; called once, before any constructor. */
void quib_heap_init(uintptr_t start, uintptr_t end);

/* Runs the exit handlers, then the destructor functions; once. */
void quib_run_exit_handlers(void);

/* Prints one line and halts with QUIB_KIT_FAILED. */
__attribute__((noreturn, format(printf, 1, 2))) void quib_kit_fail(const char *fmt, ...);
}

#endif
