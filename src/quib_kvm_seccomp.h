/*
 * The hardened build's system-call allow-list: what the run loop, every
 * handler, the reporting helpers, an assertion and the signal handler can
 * call once set-up is done. Anything else kills the process with SIGSYS.
 * Adding a call is one line in one of these tables.
 */
#ifndef QUIB_KVM_SECCOMP_H
#define QUIB_KVM_SECCOMP_H

#include <array>
#include <cstddef>
#include <linux/filter.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <span>
#include <sys/syscall.h>
#include <sys/types.h>

/* Calls whose arguments are not worth filtering. */
constexpr std::array QUIB_SECCOMP_ANY_ARGS = {
    SYS_ppoll,         /* the poll hypercall; puts waiting for a full stdout */
    SYS_clock_gettime, /* walltime, when the vDSO falls back to the kernel */
    SYS_brk,           /* the heap, for a diagnostic too long for the stack */
    SYS_munmap,
    SYS_exit_group, /* exit() and _exit() */
    SYS_exit,
    SYS_rt_sigreturn,    /* a handler that returns */
    SYS_restart_syscall, /* a wait resumed after a stop */
    SYS_rt_sigprocmask,  /* abort() after a failed assertion... */
    SYS_getpid,
    SYS_gettid,
};

/* Calls allowed only with the monitor's own pid as their first argument: it cannot signal another process. */
constexpr std::array QUIB_SECCOMP_OWN_PROCESS_CALLS = {
    SYS_tgkill, /* abort() raises SIGABRT at itself */
};

/* Calls allowed on standard output and standard error only (besides the network descriptors). */
constexpr std::array QUIB_SECCOMP_CONSOLE_CALLS = {
    SYS_write,  /* puts and diagnostics */
    SYS_writev, /* the signal handler's one line */
};

/* Calls allowed on the descriptors registered to wait on: the guest's network device. */
constexpr std::array QUIB_SECCOMP_NET_CALLS = {
    SYS_read,   /* netread */
    SYS_write,  /* netwrite on a TAP device or a pipe */
    SYS_sendto, /* netwrite on a socket, without SIGPIPE */
};

/*
 * Of the calls above, those allowed only without a destination address
 * (arguments 4 and 5 zero): the frame goes to the socket's own peer, never to
 * an address the monitor names.
 */
constexpr std::array QUIB_SECCOMP_NO_ADDRESS_CALLS = {
    SYS_sendto,
};

/* The only requests on the VCPU after set-up: run it, and read rip for a fatal report. */
constexpr auto QUIB_SECCOMP_VCPU_REQUESTS = std::to_array<unsigned long>({KVM_RUN, KVM_GET_REGS});

/* The only request on the network descriptors: is anything left to read after a hang-up. */
constexpr auto QUIB_SECCOMP_NET_REQUESTS = std::to_array<unsigned long>({FIONREAD});

/* mmap only without PROT_EXEC: heap memory, never new code. */
constexpr int QUIB_SECCOMP_MMAP = SYS_mmap;

constexpr size_t QUIB_SECCOMP_MAX_INSNS = 160;

/*
 * Encodes the allow-list for these descriptors and the monitor's pid as a
 * classic BPF program into out and returns its length. Pure: no system call,
 * so a test can run it on inputs of its own.
 */
size_t quib_kvm_seccomp_program(int vcpufd, pid_t pid, std::span<const int> netfds,
                                std::span<struct sock_filter, QUIB_SECCOMP_MAX_INSNS> out);

#endif /* QUIB_KVM_SECCOMP_H */
