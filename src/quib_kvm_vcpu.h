/*
 * The VCPU as the modules see it (quib_kvm_vcpu.cc): its state read and
 * written by request, its debugging controls, one run, why it last came
 * back, and which stretches of guest memory hold pages. The backend owns the descriptors behind them; a module that debugs,
 * dumps or replays the guest goes through these and never through them.
 */
#ifndef QUIB_KVM_VCPU_H
#define QUIB_KVM_VCPU_H

#include <cstddef>
#include <cstdint>
#include <linux/kvm.h>

struct quib;

/* Each false, with errno set, when KVM refuses. */
bool quib_vcpu_get_regs(struct quib *quib, struct kvm_regs *regs);
bool quib_vcpu_set_regs(struct quib *quib, const struct kvm_regs *regs);
bool quib_vcpu_get_sregs(struct quib *quib, struct kvm_sregs *sregs);
bool quib_vcpu_set_sregs(struct quib *quib, const struct kvm_sregs *sregs);
bool quib_vcpu_get_fpu(struct quib *quib, struct kvm_fpu *fpu);
bool quib_vcpu_set_fpu(struct quib *quib, const struct kvm_fpu *fpu);
bool quib_vcpu_get_debugregs(struct quib *quib, struct kvm_debugregs *dregs);
bool quib_vcpu_set_debugregs(struct quib *quib, const struct kvm_debugregs *dregs);

/* The CPUID table the VCPU was given, as KVM took it (a count, padding, the entries). */
const void *quib_vcpu_cpuid(struct quib *quib, size_t *size);

/* Breakpoints and single-stepping; one system call, so a signal handler may ask for a step. */
bool quib_vcpu_set_guest_debug(struct quib *quib, const struct kvm_guest_debug *dbg);

/* Runs the guest until it exits; false with errno set, EINTR when a signal came first. */
bool quib_vcpu_run(struct quib *quib);
/* The run area as the last exit left it: why, and what with. */
const struct kvm_run *quib_vcpu_exit(struct quib *quib);

/*
 * The first stretch [*start, *end) of guest memory at or after gpa that holds
 * pages, page-aligned: a page outside every stretch was never touched and
 * reads as zeros. 1 with the stretch, 0 when no page at or after gpa holds
 * anything, -1 with errno set when the backend cannot tell (guest memory is
 * no file): then any page may hold data. Costs two system calls, whatever
 * the size of memory.
 */
int quib_vm_next_data(struct quib *quib, uint64_t gpa, uint64_t *start, uint64_t *end);

/*
 * Which guest pages were written since the last call (or since logging
 * began): quib_vm_log_dirty turns KVM's dirty log on for guest memory, and
 * each quib_vm_dirty_pages fills bitmap (one bit per page, mem_size / 4096
 * bits rounded up to whole 64-bit words) and starts the next count. KVM
 * sees the guest's own writes and the page-table bits the CPU sets, not
 * what the monitor writes into guest memory. False, with errno, when KVM
 * refuses.
 */
bool quib_vm_log_dirty(struct quib *quib);
bool quib_vm_dirty_pages(struct quib *quib, uint64_t *bitmap);

/*
 * A scratch VM beside quib's, on the same /dev/kvm: mem_size bytes of zeroed
 * memory at guest address 0 and one VCPU in its reset state (real mode), for
 * probing what the host's KVM does. The same requests serve it. Null, with
 * errno set, when any step of making it fails.
 */
struct quib *quib_probe_vm(struct quib *quib, size_t mem_size);
void quib_probe_vm_free(struct quib *probe);

#endif /* QUIB_KVM_VCPU_H */
