/*
 * The hardened build's allow-list as a classic BPF program, written by hand:
 * a generated one costs the start-up a few hundred microseconds more. The
 * tables are in quib_kvm_seccomp.h.
 *
 * Installing a filter makes the kernel run it once for every call number of
 * every architecture, to learn which are always allowed, so the start-up
 * pays for the path to each number: the numbers are found through a
 * balanced tree, not a list. The one call of the hot path, ioctl, is tested
 * first.
 */
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "quib_hooks.h"
#include "quib_kvm.h"
#include "quib_kvm_seccomp.h"
#include "quib_report.h"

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

/*
 * A small assembler: conditional jumps name labels, resolved into the 8-bit
 * forward offsets of classic BPF once every label is placed.
 */
constexpr int NO_LABEL = -1;
constexpr size_t MAX_LABELS = 64;

struct assembler {
    std::span<struct sock_filter, QUIB_SECCOMP_MAX_INSNS> insns;
    size_t n;
    std::array<int, QUIB_SECCOMP_MAX_INSNS> jt_label, jf_label;
    std::array<size_t, MAX_LABELS> label_at;
    int nlabels;
};

int new_label(assembler *a)
{
    QUIB_ASSERT(a->nlabels < static_cast<int>(MAX_LABELS));
    a->label_at[static_cast<size_t>(a->nlabels)] = SIZE_MAX;
    return a->nlabels++;
}

void place(assembler *a, int label)
{
    a->label_at[static_cast<size_t>(label)] = a->n;
}

void emit(assembler *a, uint16_t code, uint32_t k, int jt = NO_LABEL, int jf = NO_LABEL)
{
    QUIB_ASSERT(a->n < a->insns.size());
    a->insns[a->n] = {code, 0, 0, k};
    a->jt_label[a->n] = jt;
    a->jf_label[a->n] = jf;
    a->n++;
}

/* Conditional jumps: NO_LABEL falls through to the next instruction. */
void jeq(assembler *a, uint32_t k, int jt, int jf)
{
    emit(a, BPF_JMP | BPF_JEQ | BPF_K, k, jt, jf);
}

void load(assembler *a, uint32_t offset)
{
    emit(a, BPF_LD | BPF_W | BPF_ABS, offset);
}

void resolve(assembler *a)
{
    for (size_t i = 0; i < a->n; i++) {
        auto offset = [&](int label) -> uint8_t {
            if (label == NO_LABEL)
                return 0;
            size_t at = a->label_at[static_cast<size_t>(label)];
            QUIB_ASSERT(at != SIZE_MAX && at > i && at - i - 1 < 256);
            return static_cast<uint8_t>(at - i - 1);
        };
        a->insns[i].jt = offset(a->jt_label[i]);
        a->insns[i].jf = offset(a->jf_label[i]);
    }
}

/* One call number and where the tree sends it. */
struct entry {
    uint32_t nr;
    int target;
};

/* Jumps to each entry's target when nr is one of entries, else to miss. */
void emit_tree(assembler *a, std::span<const entry> entries, int miss)
{
    QUIB_ASSERT(!entries.empty());
    if (entries.size() <= 4) {
        for (size_t i = 0; i < entries.size(); i++)
            jeq(a, entries[i].nr, entries[i].target, i + 1 == entries.size() ? miss : NO_LABEL);
        return;
    }
    size_t mid = entries.size() / 2;
    int right = new_label(a);
    emit(a, BPF_JMP | BPF_JGE | BPF_K, entries[mid].nr, right, NO_LABEL);
    emit_tree(a, entries.first(mid), miss);
    place(a, right);
    emit_tree(a, entries.subspan(mid), miss);
}

/* Allows when argument `arg`, all 64 bits of it, is one of values; else kills. */
void emit_arg_in(assembler *a, int arg, std::span<const uint64_t> values, int pass, int kill)
{
    load(a, arg_hi(arg));
    jeq(a, 0, NO_LABEL, kill);
    load(a, arg_lo(arg));
    for (size_t i = 0; i < values.size(); i++) {
        QUIB_ASSERT(values[i] >> 32 == 0);
        jeq(a, static_cast<uint32_t>(values[i]), pass, i + 1 == values.size() ? kill : NO_LABEL);
    }
}

template <size_t N>
bool contains(const std::array<int, N> &calls, int nr)
{
    return std::find(calls.begin(), calls.end(), nr) != calls.end();
}

/* The descriptors a console or network call may use, without duplicates. */
size_t fds_for(int nr, std::span<const int> netfds, std::span<uint64_t> out)
{
    size_t n = 0;
    auto add = [&](int fd) {
        if (std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), static_cast<uint64_t>(fd)) !=
            out.begin() + static_cast<std::ptrdiff_t>(n))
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

size_t quib_kvm_seccomp_program(int vcpufd, pid_t pid, std::span<const int> netfds,
                                std::span<struct sock_filter, QUIB_SECCOMP_MAX_INSNS> out)
{
    assembler a = {.insns = out, .n = 0, .jt_label = {}, .jf_label = {}, .label_at = {}, .nlabels = 0};
    const int kill = new_label(&a), allow = new_label(&a);

    /* Native x86-64 calls only: no other architecture, no x32 numbers. */
    load(&a, ARCH);
    jeq(&a, AUDIT_ARCH_X86_64, NO_LABEL, kill);
    load(&a, NR);
    emit(&a, BPF_JMP | BPF_JGE | BPF_K, X32_SYSCALL_BIT, kill, NO_LABEL);
    const int ioctl_rules = new_label(&a);
    jeq(&a, SYS_ioctl, ioctl_rules, NO_LABEL);

    /* Every other allowed number, and where its arguments are checked. */
    std::array<entry, QUIB_SECCOMP_ANY_ARGS.size() + QUIB_SECCOMP_OWN_PROCESS_CALLS.size() +
                          QUIB_SECCOMP_CONSOLE_CALLS.size() + QUIB_SECCOMP_NET_CALLS.size() + 1>
        entries;
    size_t nentries = 0;
    struct fd_rule {
        int label;
        std::array<uint64_t, 2 + QUIB_MAX_POLLFDS> fds;
        size_t nfds;
        bool no_address;
    };
    std::array<fd_rule, QUIB_SECCOMP_CONSOLE_CALLS.size() + QUIB_SECCOMP_NET_CALLS.size()> fd_rules;
    size_t nfd_rules = 0;
    auto add_entry = [&](int nr, int target) {
        for (size_t i = 0; i < nentries; i++)
            if (entries[i].nr == static_cast<uint32_t>(nr))
                return false;
        entries[nentries++] = {.nr = static_cast<uint32_t>(nr), .target = target};
        return true;
    };
    for (int nr : QUIB_SECCOMP_ANY_ARGS)
        add_entry(nr, allow);
    const int own_process = new_label(&a);
    for (int nr : QUIB_SECCOMP_OWN_PROCESS_CALLS)
        add_entry(nr, own_process);
    const int mmap_rules = new_label(&a);
    add_entry(QUIB_SECCOMP_MMAP, mmap_rules);
    auto add_fd_call = [&](int nr) {
        fd_rule &r = fd_rules[nfd_rules];
        r.nfds = fds_for(nr, netfds, r.fds);
        r.no_address = contains(QUIB_SECCOMP_NO_ADDRESS_CALLS, nr);
        if (r.nfds == 0)
            return; /* no descriptor: the default kills it */
        r.label = new_label(&a);
        if (add_entry(nr, r.label))
            nfd_rules++;
    };
    for (int nr : QUIB_SECCOMP_CONSOLE_CALLS)
        add_fd_call(nr);
    for (int nr : QUIB_SECCOMP_NET_CALLS)
        add_fd_call(nr);
    std::sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(nentries),
              [](const entry &x, const entry &y) { return x.nr < y.nr; });
    emit_tree(&a, std::span<const entry>(entries.data(), nentries), kill);

    /* KVM_RUN and KVM_GET_REGS on the VCPU, FIONREAD on the network descriptors, nothing else. */
    place(&a, ioctl_rules);
    const uint64_t vcpu[] = {static_cast<uint64_t>(vcpufd)};
    std::array<uint64_t, QUIB_SECCOMP_VCPU_REQUESTS.size()> requests;
    std::copy(QUIB_SECCOMP_VCPU_REQUESTS.begin(), QUIB_SECCOMP_VCPU_REQUESTS.end(), requests.begin());
    const int on_vcpu = new_label(&a);
    const int not_vcpu = netfds.empty() ? kill : new_label(&a);
    emit_arg_in(&a, 0, vcpu, on_vcpu, not_vcpu);
    place(&a, on_vcpu);
    emit_arg_in(&a, 1, requests, allow, kill);
    if (!netfds.empty()) {
        std::array<uint64_t, QUIB_MAX_POLLFDS> net;
        for (size_t i = 0; i < netfds.size(); i++)
            net[i] = static_cast<uint64_t>(netfds[i]);
        std::array<uint64_t, QUIB_SECCOMP_NET_REQUESTS.size()> net_requests;
        std::copy(QUIB_SECCOMP_NET_REQUESTS.begin(), QUIB_SECCOMP_NET_REQUESTS.end(), net_requests.begin());
        place(&a, not_vcpu);
        const int on_net = new_label(&a);
        emit_arg_in(&a, 0, std::span<const uint64_t>(net.data(), netfds.size()), on_net, kill);
        place(&a, on_net);
        emit_arg_in(&a, 1, net_requests, allow, kill);
    }

    /* mmap: allowed when prot has no PROT_EXEC. */
    place(&a, mmap_rules);
    load(&a, arg_lo(2));
    emit(&a, BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, kill, allow);

    /* tgkill: at the monitor's own threads only. */
    place(&a, own_process);
    const uint64_t self[] = {static_cast<uint64_t>(pid)};
    emit_arg_in(&a, 0, self, allow, kill);

    const uint64_t zero[] = {0};
    for (size_t i = 0; i < nfd_rules; i++) {
        const fd_rule &r = fd_rules[i];
        place(&a, r.label);
        const int fd_ok = r.no_address ? new_label(&a) : allow;
        emit_arg_in(&a, 0, std::span<const uint64_t>(r.fds.data(), r.nfds), fd_ok, kill);
        if (r.no_address) {
            /* sendto: no dest_addr and no addrlen. */
            place(&a, fd_ok);
            const int no_addr = new_label(&a);
            emit_arg_in(&a, 4, zero, no_addr, kill);
            place(&a, no_addr);
            emit_arg_in(&a, 5, zero, allow, kill);
        }
    }

    place(&a, kill);
    emit(&a, BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    place(&a, allow);
    emit(&a, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    resolve(&a);
    return a.n;
}

void quib_kvm_seccomp(int vcpufd)
{
    std::array<int, QUIB_MAX_POLLFDS> netfds;
    size_t nnet = 0;
    for (int i = 0; i < QUIB_MAX_POLLFDS && quib_core_pollfd(i) >= 0; i++)
        netfds[nnet++] = quib_core_pollfd(i);

    /* The filter is installed in the monitor itself, so this pid is the one abort() signals. */
    static std::array<struct sock_filter, QUIB_SECCOMP_MAX_INSNS> insns;
    size_t n = quib_kvm_seccomp_program(vcpufd, getpid(), std::span<const int>(netfds.data(), nnet), insns);
    struct sock_fprog prog = {.len = static_cast<unsigned short>(n), .filter = insns.data()};
    /* Without this a process lacking CAP_SYS_ADMIN may not install a filter. */
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        quib_die_errno("Could not install the system-call filter: prctl (NO_NEW_PRIVS)");
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
        quib_die_errno("Could not install the system-call filter");
}
