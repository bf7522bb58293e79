/*
 * The hardened build's system-call allow-list, installed once set-up is done.
 * From then on the monitor only runs the guest and serves its hypercalls, so
 * the list holds exactly what the run loop, the handlers, the reporting
 * helpers, an assertion and the signal handler can call; anything else
 * kills the process with SIGSYS.
 */
#include <array>
#include <cstring>
#include <linux/kvm.h>
#include <seccomp.h>
#include <span>
#include <sys/mman.h>

#include "quib.h"
#include "quib_kvm.h"

namespace {

/* Calls whose arguments are not worth filtering. Adding a call is one line. */
constexpr std::array any_args = {
    SCMP_SYS(ppoll),           /* the poll hypercall; puts waiting for a full stdout */
    SCMP_SYS(clock_gettime),   /* walltime, when the vDSO falls back to the kernel */
    SCMP_SYS(brk),             /* the heap, for a diagnostic too long for the stack */
    SCMP_SYS(munmap),
    SCMP_SYS(exit_group),      /* exit() and _exit() */
    SCMP_SYS(exit),
    SCMP_SYS(rt_sigreturn),    /* a handler that returns */
    SCMP_SYS(restart_syscall), /* a wait resumed after a stop */
    SCMP_SYS(rt_sigprocmask),  /* abort() after a failed assertion... */
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(tgkill),          /* ...which raises SIGABRT at itself */
};

/* Calls that may touch only the guest's network descriptors. */
constexpr std::array net_fd_calls = {
    SCMP_SYS(read),   /* netread */
    SCMP_SYS(write),  /* netwrite on a TAP device or a pipe */
    SCMP_SYS(sendto), /* netwrite on a socket, without SIGPIPE */
};

/* The only requests made on the VCPU after set-up: run it, and read rip for a fatal report. */
constexpr std::array<unsigned long, 2> vcpu_requests = {KVM_RUN, KVM_GET_REGS};

[[noreturn]] void fail(const char *what, int rc)
{
    quib_die("Could not install the system-call filter: %s: %s", what, strerror(-rc));
}

void allow(scmp_filter_ctx ctx, int nr, std::span<const struct scmp_arg_cmp> args, const char *what)
{
    int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, nr, static_cast<unsigned>(args.size()), args.data());
    if (rc < 0)
        fail(what, rc);
}

void allow_on_fd(scmp_filter_ctx ctx, int nr, int fd, const char *what)
{
    const struct scmp_arg_cmp on_fd[] = {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd))};
    allow(ctx, nr, on_fd, what);
}

} // namespace

void quib_kvm_seccomp(int vcpufd)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!ctx)
        quib_die("Could not install the system-call filter: seccomp_init failed");
    /* A binary tree of calls, with the one on the hot path tested first. */
    int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    if (rc < 0)
        fail("seccomp_attr_set", rc);
    rc = seccomp_syscall_priority(ctx, SCMP_SYS(ioctl), 255);
    if (rc < 0)
        fail("seccomp_syscall_priority", rc);

    for (unsigned long req : vcpu_requests) {
        const struct scmp_arg_cmp on_vcpu[] = {
            SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(vcpufd)),
            SCMP_A1(SCMP_CMP_EQ, req),
        };
        allow(ctx, SCMP_SYS(ioctl), on_vcpu, "ioctl");
    }
    for (int nr : any_args)
        allow(ctx, nr, {}, "unconditional call");
    /* Heap memory only: no new executable mapping. */
    const struct scmp_arg_cmp no_exec[] = {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)};
    allow(ctx, SCMP_SYS(mmap), no_exec, "mmap");

    /* Console and diagnostics. */
    allow_on_fd(ctx, SCMP_SYS(write), 1, "write");
    allow_on_fd(ctx, SCMP_SYS(write), 2, "write");
    for (int i = 0; quib_core_pollfd(i) >= 0; i++) {
        int fd = quib_core_pollfd(i);
        for (int nr : net_fd_calls) {
            if (nr == SCMP_SYS(write) && (fd == 1 || fd == 2))
                continue;
            allow_on_fd(ctx, nr, fd, "descriptor call");
        }
    }

    rc = seccomp_load(ctx);
    if (rc < 0)
        fail("seccomp_load", rc);
    seccomp_release(ctx);
}
