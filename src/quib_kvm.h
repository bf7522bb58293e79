/* The KVM part of the VM handle. */
#ifndef QUIB_KVM_H
#define QUIB_KVM_H

#include <linux/kvm.h>

struct quib_b {
    int kvmfd;  /* /dev/kvm: system-level requests */
    int vmfd;   /* the VM */
    int vcpufd; /* VCPU 0; backs the run-area mapping */
    struct kvm_run *vcpurun;
};

/* One segment of the guest's entry state as KVM takes it (quib_cpu_x86_64.h). */
struct x86_sreg;
struct kvm_segment quib_x86_sreg_to_kvm(const struct x86_sreg *sreg);

/* The hardened build's allow-list of system calls, installed by quib_drop_privileges. */
void quib_kvm_seccomp(int vcpufd);

#endif /* QUIB_KVM_H */
