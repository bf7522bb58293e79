/*
 * The hardened build's allow-list as a classic BPF program, written by hand:
 * a generated one costs the start-up a few hundred microseconds, this one
 * two system calls. The tables are in quib_kvm_seccomp.h.
 */
#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "quib.h"
#include "quib_kvm.h"
#include "quib_kvm_seccomp.h"

namespace {

constexpr uint32_t X32_SYSCALL_BIT = 0x40000000;
constexpr uint32_t NR = offsetof(struct seccomp_data, nr);
constexpr uint32_t ARCH = offsetof(struct seccomp_data, arch);

/* The two halves of a 64-bit argument (little-endian). */
constexpr uint32_t arg_lo(int i)
{
    return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * static_cast<size_t>(i));
}
constexpr uint32_t arg_hi(int i)
{
    return arg_lo(i) + 4;
}

constexpr struct sock_filter stmt(uint16_t code, uint32_t k)
{
    return {code, 0, 0, k};
}
constexpr struct sock_filter jump(uint16_t code, uint32_t k, size_t jt, size_t jf)
{
    return {code, static_cast<uint8_t>(jt), static_cast<uint8_t>(jf), k};
}

struct program {
    std::span<struct sock_filter, QUIB_SECCOMP_MAX_INSNS> insns;
    size_t n;

    void emit(struct sock_filter f)
    {
        QUIB_ASSERT(n < insns.size());
        insns[n++] = f;
    }
};

/* One argument must equal one of these values, all 64 bits of it. */
struct arg_rule {
    int arg;
    std::span<const uint64_t> values;
};

/*
 * "if nr == this call: allow it when every rule holds, else kill". Each rule
 * is ld hi; jeq 0; ld lo; one jeq per value. Jumps are relative to the next
 * instruction and 8 bits wide.
 */
void emit_call(program *p, int nr, std::span<const arg_rule> rules)
{
    size_t body = 2; /* ret KILL, ret ALLOW */
    for (const arg_rule &r : rules)
        body += 3 + r.values.size();
    QUIB_ASSERT(body < 256);
    p->emit(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, body));
    const size_t kill = body - 2, allow = body - 1;
    size_t at = 0;
    for (size_t j = 0; j < rules.size(); j++) {
        const arg_rule &r = rules[j];
        size_t next = at + 3 + r.values.size();
        if (j == rules.size() - 1)
            next = allow;
        p->emit(stmt(BPF_LD | BPF_W | BPF_ABS, arg_hi(r.arg)));
        p->emit(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, kill - (at + 1) - 1));
        p->emit(stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(r.arg)));
        for (size_t i = 0; i < r.values.size(); i++) {
            QUIB_ASSERT(r.values[i] >> 32 == 0);
            size_t pos = at + 3 + i;
            size_t jf = i == r.values.size() - 1 ? kill - pos - 1 : 0;
            p->emit(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.values[i]), next - pos - 1, jf));
        }
        at += 3 + r.values.size();
    }
    p->emit(stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    p->emit(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

template <size_t N>
bool contains(const std::array<int, N> &calls, int nr)
{
    for (int c : calls)
        if (c == nr)
            return true;
    return false;
}

/* The descriptors a console or network call may use, without duplicates. */
size_t fds_for(int nr, std::span<const int> netfds, std::span<uint64_t> out)
{
    size_t n = 0;
    auto add = [&](int fd) {
        for (size_t i = 0; i < n; i++)
            if (out[i] == static_cast<uint64_t>(fd))
                return;
        QUIB_ASSERT(n < out.size());
        out[n++] = static_cast<uint64_t>(fd);
    };
    if (contains(QUIB_SECCOMP_CONSOLE_CALLS, nr)) {
        add(STDOUT_FILENO);
        add(STDERR_FILENO);
    }
    if (contains(QUIB_SECCOMP_NET_CALLS, nr))
        for (int fd : netfds)
            add(fd);
    return n;
}

} // namespace

size_t quib_kvm_seccomp_program(int vcpufd, std::span<const int> netfds,
                                std::span<struct sock_filter, QUIB_SECCOMP_MAX_INSNS> out)
{
    program p = {.insns = out, .n = 0};

    /* Native x86-64 calls only: no other architecture, no x32 numbers. */
    p.emit(stmt(BPF_LD | BPF_W | BPF_ABS, ARCH));
    p.emit(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    p.emit(stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    p.emit(stmt(BPF_LD | BPF_W | BPF_ABS, NR));
    p.emit(jump(BPF_JMP | BPF_JGE | BPF_K, X32_SYSCALL_BIT, 0, 1));
    p.emit(stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));

    /* KVM_RUN comes first: it is the one call of the hot path. */
    const uint64_t vcpu[] = {static_cast<uint64_t>(vcpufd)};
    std::array<uint64_t, QUIB_SECCOMP_VCPU_REQUESTS.size()> requests;
    for (size_t i = 0; i < requests.size(); i++)
        requests[i] = QUIB_SECCOMP_VCPU_REQUESTS[i];
    const arg_rule ioctl_rules[] = {{.arg = 0, .values = vcpu}, {.arg = 1, .values = requests}};
    emit_call(&p, SYS_ioctl, ioctl_rules);

    /* Each call restricted to descriptors, once, whichever tables name it. */
    std::array<int, QUIB_SECCOMP_CONSOLE_CALLS.size() + QUIB_SECCOMP_NET_CALLS.size()> done{};
    size_t ndone = 0;
    auto fd_call = [&](int nr) {
        for (size_t i = 0; i < ndone; i++)
            if (done[i] == nr)
                return;
        done[ndone++] = nr;
        std::array<uint64_t, 2 + QUIB_MAX_POLLFDS> fds;
        size_t nfds = fds_for(nr, netfds, fds);
        if (nfds == 0)
            return; /* no descriptor: the default kills it */
        const arg_rule rule[] = {{.arg = 0, .values = std::span<const uint64_t>(fds.data(), nfds)}};
        emit_call(&p, nr, rule);
    };
    for (int nr : QUIB_SECCOMP_CONSOLE_CALLS)
        fd_call(nr);
    for (int nr : QUIB_SECCOMP_NET_CALLS)
        fd_call(nr);

    /* mmap: allowed when prot has no PROT_EXEC. */
    p.emit(jump(BPF_JMP | BPF_JEQ | BPF_K, QUIB_SECCOMP_MMAP, 0, 4));
    p.emit(stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(2)));
    p.emit(jump(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 1));
    p.emit(stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    p.emit(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

    /* The rest by number alone, jumping to the final allow. */
    const size_t n_any = QUIB_SECCOMP_ANY_ARGS.size();
    for (size_t i = 0; i < n_any; i++)
        p.emit(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(QUIB_SECCOMP_ANY_ARGS[i]), n_any - i, 0));
    p.emit(stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    p.emit(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return p.n;
}

void quib_kvm_seccomp(int vcpufd)
{
    std::array<int, QUIB_MAX_POLLFDS> netfds;
    size_t nnet = 0;
    for (int i = 0; i < QUIB_MAX_POLLFDS && quib_core_pollfd(i) >= 0; i++)
        netfds[nnet++] = quib_core_pollfd(i);

    static std::array<struct sock_filter, QUIB_SECCOMP_MAX_INSNS> insns;
    size_t n = quib_kvm_seccomp_program(vcpufd, std::span<const int>(netfds.data(), nnet), insns);
    struct sock_fprog prog = {.len = static_cast<unsigned short>(n), .filter = insns.data()};
    /* Without this a process lacking CAP_SYS_ADMIN may not install a filter. */
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        quib_die_errno("Could not install the system-call filter: prctl (NO_NEW_PRIVS)");
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
        quib_die_errno("Could not install the system-call filter");
}
