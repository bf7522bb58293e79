/*
 * Guest kit: readable exceptions and a guarded stack.
 *
 * The start-up code installs an interrupt table whose handlers, for vectors
 * 0-31, print the exception's name, error code, rip, cr2 for a page fault,
 * the general registers and a backtrace of return addresses (resolve them
 * with `addr2line -e KERNEL ADDR...`), then halt with status
 * QUIB_FAULT_STATUS_BASE + vector (128-159), handing the monitor the fault
 * record in the halt cookie. The handlers run on a stack of their own, so a
 * stack overflow is reported too.
 *
 * It also changes the monitor's identity map: page 0 is unmapped (a null
 * dereference is a page fault at 0) and so is the page below the stack,
 * which is the top QUIB_KIT_STACK_SIZE bytes of guest memory. Memory a
 * unikernel uses for itself must stay below it. The 2 MiB holding that guard
 * page are mapped in 4 KiB pages as they are first touched (a page fault the
 * handler mends and returns from), so start-up costs a few dozen
 * instructions whatever the memory size.
 *
 * A unikernel opts out by defining either switch as 0:
 *     extern "C" const int quib_kit_fault_report = 0;
 *     extern "C" const int quib_kit_paging = 0;
 */
#ifndef QUIB_FAULT_H
#define QUIB_FAULT_H

#include "quib_fault_abi.h"

#define QUIB_KIT_STACK_SIZE (256 * 1024)

#ifdef __cplusplus
extern "C" {
#endif

extern const int quib_kit_fault_report;
extern const int quib_kit_paging;

/* Called by the start-up code before anything else. */
void quib_fault_setup(const struct quib_boot_info *boot);

#ifdef __cplusplus
}
#endif

#endif /* QUIB_FAULT_H */
