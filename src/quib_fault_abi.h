/*
 * What the guest kit's exception handlers leave in the halt cookie: the
 * exception and the registers at the faulting instruction, so that the
 * monitor's debugger and core writer see the fault rather than the handler.
 * A guest that faults halts with QUIB_FAULT_STATUS_BASE + vector (128-159).
 *
 * Shared by the monitor and by guests; types and constants only.
 */
#ifndef QUIB_FAULT_ABI_H
#define QUIB_FAULT_ABI_H

#include <stdint.h>

#include "quib_abi.h"

#define QUIB_FAULT_STATUS_BASE 128
#define QUIB_FAULT_VECTORS 32
/* "QUIBFALT", little-endian. */
#define QUIB_FAULT_MAGIC 0x544c41464249555full

struct quib_fault_record {
    uint64_t magic;
    uint64_t vector;
    uint64_t error_code;
    uint64_t cr2;
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, rflags, cs, ss;
};

QUIB_STATIC_ASSERT(sizeof(struct quib_fault_record) == 192, "fault record layout");
QUIB_STATIC_ASSERT(sizeof(struct quib_fault_record) <= QUIB_HALT_COOKIE_SIZE, "fits the halt cookie");

#endif /* QUIB_FAULT_ABI_H */
