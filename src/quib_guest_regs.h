/*
 * The guest's registers at a stop, for the debugger and the core writer:
 * read from the VCPU, or, when the guest kit reported an exception in its
 * halt cookie, the registers of the faulting instruction; and the signal
 * that stop stands for.
 */
#ifndef QUIB_GUEST_REGS_H
#define QUIB_GUEST_REGS_H

#include <csignal>
#include <cstring>

#include "quib_fault_abi.h"
#include "quib_kvm_vcpu.h"
#include "quib_vm.h"

struct quib_guest_regs {
    struct kvm_regs r;
    struct kvm_sregs s;
    struct kvm_fpu f;
};

/* False when the VCPU cannot be read; the failed request is in errno. */
static inline bool quib_guest_regs_read(struct quib *quib, struct quib_guest_regs *g)
{
    memset(g, 0, sizeof(*g));
    return quib_vcpu_get_regs(quib, &g->r) && quib_vcpu_get_sregs(quib, &g->s) && quib_vcpu_get_fpu(quib, &g->f);
}

/* The kit's fault record in a halt cookie, or null. */
static inline const struct quib_fault_record *quib_fault_in_cookie(const void *cookie)
{
    if (!cookie)
        return nullptr;
    uint64_t magic;
    memcpy(&magic, cookie, sizeof(magic));
    return magic == QUIB_FAULT_MAGIC ? static_cast<const struct quib_fault_record *>(cookie) : nullptr;
}

/* Replaces what the fault record holds; the rest stays as read from the VCPU. */
static inline void quib_guest_regs_from_fault(const struct quib_fault_record *f, struct quib_guest_regs *g)
{
    struct quib_fault_record c;
    memcpy(&c, f, sizeof(c));
    g->r.rax = c.rax, g->r.rbx = c.rbx, g->r.rcx = c.rcx, g->r.rdx = c.rdx;
    g->r.rsi = c.rsi, g->r.rdi = c.rdi, g->r.rbp = c.rbp, g->r.rsp = c.rsp;
    g->r.r8 = c.r8, g->r.r9 = c.r9, g->r.r10 = c.r10, g->r.r11 = c.r11;
    g->r.r12 = c.r12, g->r.r13 = c.r13, g->r.r14 = c.r14, g->r.r15 = c.r15;
    g->r.rip = c.rip, g->r.rflags = c.rflags;
    g->s.cs.selector = static_cast<uint16_t>(c.cs);
    g->s.ss.selector = static_cast<uint16_t>(c.ss);
    g->s.cr2 = c.cr2;
}

/*
 * The signal a stop stands for, as the host and gdb number them: the
 * exception's, when the kit reported one, else SIGSEGV.
 */
static inline int quib_fault_signal(const struct quib_fault_record *f)
{
    if (!f)
        return SIGSEGV;
    uint64_t vector; /* the cookie may sit anywhere */
    memcpy(&vector, &f->vector, sizeof(vector));
    switch (vector) {
    case 0:  /* divide error */
    case 16: /* x87 floating point */
    case 19: /* SIMD floating point */
        return SIGFPE;
    case 1: /* debug */
    case 3: /* breakpoint */
        return SIGTRAP;
    case 6: /* invalid opcode */
        return SIGILL;
    default:
        return SIGSEGV;
    }
}

#endif /* QUIB_GUEST_REGS_H */
