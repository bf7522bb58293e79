/* What the kit's own files share; not for unikernels. */
#ifndef QUIB_KIT_H
#define QUIB_KIT_H

#include "quib_guest.h"

extern "C" {

/* The heap between these two addresses; called once, before any constructor.
 * Weak: start-up calls it only when the kit's malloc is linked. */
__attribute__((weak)) void quib_heap_init(uintptr_t start, uintptr_t end);

/* What is left at the top of the kit's heap, and its size; weak like the init. */
__attribute__((weak)) void quib_heap_left(size_t *top, size_t *total);

/* Reports an allocation that found no memory and halts: operator new's end. */
__attribute__((noreturn)) void quib_out_of_memory(const char *what, size_t size);

/* Runs the exit handlers, then the destructor functions; once. */
void quib_run_exit_handlers(void);

/* Prints one line and halts with QUIB_KIT_FAILED. */
__attribute__((noreturn, format(printf, 1, 2))) void quib_kit_fail(const char *fmt, ...);
}

#endif
