/*
 * The KVM part of the VM handle: the backend's alone (quib_kvm*.cc); modules
 * reach the VCPU through quib_kvm_vcpu.h.
 */
#ifndef QUIB_KVM_H
#define QUIB_KVM_H

#include <linux/kvm.h>

struct quib_b {
    int kvmfd;  /* /dev/kvm: system-level requests */
    int vmfd;   /* the VM */
    int vcpufd; /* VCPU 0; backs the run-area mapping */
    struct kvm_run *vcpurun;
    size_t runsize; /* of the run-area mapping */
    int memfd;      /* the file guest memory maps, or -1 for a plain shared mapping */
};

/* The hardened build's allow-list of system calls, installed by quib_drop_privileges. */
void quib_kvm_seccomp(int vcpufd);

#endif /* QUIB_KVM_H */
