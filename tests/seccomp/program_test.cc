// The hand-written allow-list program, run in a small classic-BPF interpreter
// over every system call number and the argument values that matter: against
// the verdicts written out in this file, which is where a call added to the
// allow-list or an argument check taken off shows; and against libseccomp's
// encoding of the header's tables. No filter is installed here.
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "quib_kvm_seccomp.h"

namespace {

// Runs a seccomp program on one input; returns its verdict, or ~0u for a program fault.
uint32_t run_bpf(const std::vector<struct sock_filter> &prog, const struct seccomp_data &d)
{
    uint32_t a = 0, x = 0, mem[BPF_MEMWORDS] = {};
    auto load = [&](uint32_t off) {
        uint32_t v = ~0u;
        if (off % 4 == 0 && off + 4 <= sizeof(d))
            memcpy(&v, reinterpret_cast<const uint8_t *>(&d) + off, 4);
        return v;
    };
    for (size_t pc = 0; pc < prog.size(); pc++) {
        const struct sock_filter &f = prog[pc];
        uint32_t src = BPF_SRC(f.code) == BPF_X ? x : f.k;
        switch (BPF_CLASS(f.code)) {
        case BPF_LD:
            a = BPF_MODE(f.code) == BPF_ABS ? load(f.k) : BPF_MODE(f.code) == BPF_MEM ? mem[f.k % BPF_MEMWORDS] : f.k;
            break;
        case BPF_LDX:
            x = BPF_MODE(f.code) == BPF_MEM ? mem[f.k % BPF_MEMWORDS] : f.k;
            break;
        case BPF_ST:
            mem[f.k % BPF_MEMWORDS] = a;
            break;
        case BPF_STX:
            mem[f.k % BPF_MEMWORDS] = x;
            break;
        case BPF_ALU:
            switch (BPF_OP(f.code)) {
            case BPF_AND:
                a &= src;
                break;
            case BPF_OR:
                a |= src;
                break;
            case BPF_ADD:
                a += src;
                break;
            case BPF_SUB:
                a -= src;
                break;
            default:
                return ~0u;
            }
            break;
        case BPF_JMP: {
            bool taken;
            switch (BPF_OP(f.code)) {
            case BPF_JA:
                pc += f.k;
                continue;
            case BPF_JEQ:
                taken = a == src;
                break;
            case BPF_JGT:
                taken = a > src;
                break;
            case BPF_JGE:
                taken = a >= src;
                break;
            case BPF_JSET:
                taken = (a & src) != 0;
                break;
            default:
                return ~0u;
            }
            pc += taken ? f.jt : f.jf;
            break;
        }
        case BPF_RET:
            return BPF_RVAL(f.code) == BPF_A ? a : f.k;
        case BPF_MISC:
            if (BPF_MISCOP(f.code) == BPF_TAX)
                x = a;
            else
                a = x;
            break;
        default:
            return ~0u;
        }
    }
    return ~0u; // fell off the end
}

std::vector<struct sock_filter> ours(int vcpufd, pid_t pid, std::span<const int> netfds)
{
    std::array<struct sock_filter, QUIB_SECCOMP_MAX_INSNS> insns;
    size_t n = quib_kvm_seccomp_program(vcpufd, pid, netfds, insns);
    return {insns.begin(), insns.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The same tables, as libseccomp encodes them.
std::vector<struct sock_filter> libseccomp(int vcpufd, pid_t pid, std::span<const int> netfds)
{
    std::vector<struct sock_filter> prog;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!ctx) {
        ADD_FAILURE() << "seccomp_init failed";
        return prog;
    }
    auto check = [](int rc, const char *what) {
        if (rc < 0)
            ADD_FAILURE() << what << ": " << strerror(-rc);
    };
    // A call of another architecture, x32 included, ends the process too.
    check(seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS), "seccomp_attr_set");
    for (unsigned long req : QUIB_SECCOMP_VCPU_REQUESTS)
        check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 2,
                               SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(vcpufd)), SCMP_A1(SCMP_CMP_EQ, req)),
              "ioctl");
    for (unsigned long req : QUIB_SECCOMP_NET_REQUESTS)
        for (int fd : netfds)
            check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 2,
                                   SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd)), SCMP_A1(SCMP_CMP_EQ, req)),
                  "network ioctl");
    auto fd_call = [&](int nr, int fd) {
        bool no_address = std::find(QUIB_SECCOMP_NO_ADDRESS_CALLS.begin(), QUIB_SECCOMP_NO_ADDRESS_CALLS.end(), nr) !=
                          QUIB_SECCOMP_NO_ADDRESS_CALLS.end();
        if (no_address)
            check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 3, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd)),
                                   SCMP_A4(SCMP_CMP_EQ, 0), SCMP_A5(SCMP_CMP_EQ, 0)),
                  "call without an address");
        else
            check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd))),
                  "descriptor call");
    };
    for (int nr : QUIB_SECCOMP_CONSOLE_CALLS)
        for (int fd : {1, 2})
            fd_call(nr, fd);
    for (int nr : QUIB_SECCOMP_NET_CALLS)
        for (int fd : netfds)
            fd_call(nr, fd);
    check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, QUIB_SECCOMP_MMAP, 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)),
          "mmap");
    for (int nr : QUIB_SECCOMP_OWN_PROCESS_CALLS)
        check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(pid))),
              "call on the own process");
    for (int nr : QUIB_SECCOMP_ANY_ARGS)
        check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0), "call");
    int fd = memfd_create("bpf", 0);
    check(seccomp_export_bpf(ctx, fd), "seccomp_export_bpf");
    seccomp_release(ctx);
    off_t size = lseek(fd, 0, SEEK_END);
    prog.resize(static_cast<size_t>(size) / sizeof(struct sock_filter));
    EXPECT_EQ(pread(fd, prog.data(), static_cast<size_t>(size), 0), size);
    close(fd);
    return prog;
}

constexpr uint64_t HIGH = 1ull << 32;
constexpr int VCPUFD = 7;

struct layout {
    const char *name;
    pid_t pid;
    std::vector<int> netfds;
};

/* clang-format off */
const layout layouts[] = {
    {"TAP on its own descriptor", 4242, {5}},
    {"network descriptor is standard output", 4242, {1}},
    {"two watched descriptors", 4194303, {5, 9}},
    {"no network descriptor", 300, {}},
};
/* clang-format on */

// How the allow-list treats a call's arguments.
enum class rule {
    any,                 // any arguments
    console_or_net_fd,   // fd (arg 0) standard output, standard error or a network descriptor
    console_fd,          // standard output or standard error only
    net_fd,              // a network descriptor only
    net_fd_no_address,   // a network descriptor, with no dest_addr and no addrlen (args 4, 5)
    vcpu_or_net_request, // KVM_RUN or KVM_GET_REGS on the VCPU, FIONREAD on a network descriptor
    not_executable,      // prot (arg 2) without PROT_EXEC
    own_tgid,            // thread group (arg 0) the monitor's own pid
};

// Every native call the filter lets through: any other number is killed, whatever its arguments.
/* clang-format off */
const struct {
    long nr;
    rule r;
} allowed_calls[] = {
    {SYS_read, rule::net_fd},
    {SYS_write, rule::console_or_net_fd},
    {SYS_mmap, rule::not_executable},
    {SYS_munmap, rule::any},
    {SYS_brk, rule::any},
    {SYS_rt_sigprocmask, rule::any},
    {SYS_rt_sigreturn, rule::any},
    {SYS_ioctl, rule::vcpu_or_net_request},
    {SYS_writev, rule::console_fd},
    {SYS_getpid, rule::any},
    {SYS_sendto, rule::net_fd_no_address},
    {SYS_exit, rule::any},
    {SYS_gettid, rule::any},
    {SYS_restart_syscall, rule::any},
    {SYS_clock_gettime, rule::any},
    {SYS_exit_group, rule::any},
    {SYS_tgkill, rule::own_tgid},
    {SYS_ppoll, rule::any},
};
/* clang-format on */

// The verdict this file expects; written out here, never taken from the header's tables.
bool expected_allow(const layout &l, const struct seccomp_data &d)
{
    if (d.arch != AUDIT_ARCH_X86_64)
        return false;
    const auto &a = d.args;
    auto net = [&](uint64_t fd) {
        return std::find(l.netfds.begin(), l.netfds.end(), static_cast<int64_t>(fd)) != l.netfds.end();
    };
    auto console = [](uint64_t fd) { return fd == 1 || fd == 2; };
    for (const auto &c : allowed_calls) {
        if (d.nr != c.nr)
            continue;
        switch (c.r) {
        case rule::any:
            return true;
        case rule::console_or_net_fd:
            return console(a[0]) || net(a[0]);
        case rule::console_fd:
            return console(a[0]);
        case rule::net_fd:
            return net(a[0]);
        case rule::net_fd_no_address:
            return net(a[0]) && a[4] == 0 && a[5] == 0;
        case rule::vcpu_or_net_request:
            return (a[0] == VCPUFD && (a[1] == KVM_RUN || a[1] == KVM_GET_REGS)) || (net(a[0]) && a[1] == FIONREAD);
        case rule::not_executable:
            return (a[2] & PROT_EXEC) == 0;
        case rule::own_tgid:
            return a[0] == static_cast<uint64_t>(l.pid);
        }
    }
    return false;
}

// Argument values on both sides of every check: the descriptors, requests,
// protections, pids and addresses that pass, their neighbours, and the same
// with a high half set, which the kernel would not ignore for every call.
struct args_space {
    std::vector<uint64_t> a0, a1, a2;
    std::vector<std::array<uint64_t, 3>> a345;
};

args_space space_for(const layout &l)
{
    const uint64_t pid = static_cast<uint64_t>(l.pid), ptr = 0x7ffd0000c000;
    return {
        .a0 = {0, 1, 2, 5, VCPUFD, 9, 12, 5 | HIGH, VCPUFD | HIGH, 1 | HIGH, pid, pid + 1, pid | HIGH},
        .a1 = {0, KVM_RUN, KVM_GET_REGS, KVM_SET_REGS, KVM_RUN | HIGH, KVM_GET_REGS | HIGH, FIONREAD, FIONREAD | HIGH,
               FIONBIO, pid},
        .a2 = {PROT_READ | PROT_WRITE, PROT_READ | PROT_EXEC, PROT_EXEC, PROT_READ | HIGH, 0},
        .a345 = {{0, 0, 0},
                 {MSG_NOSIGNAL, 0, 0},
                 {MSG_NOSIGNAL, ptr, 16},
                 {0, 0, 16},
                 {0, ptr, 0},
                 {0, HIGH, 0},
                 {0, 0, HIGH}},
    };
}

template <typename F>
void for_each_args(const args_space &s, F f)
{
    struct seccomp_data d = {};
    for (uint64_t a0 : s.a0)
        for (uint64_t a1 : s.a1)
            for (uint64_t a2 : s.a2)
                for (const auto &rest : s.a345) {
                    d.args[0] = a0;
                    d.args[1] = a1;
                    d.args[2] = a2;
                    d.args[3] = rest[0];
                    d.args[4] = rest[1];
                    d.args[5] = rest[2];
                    f(d);
                }
}

std::string describe(const struct seccomp_data &d)
{
    char s[200];
    snprintf(s, sizeof(s), "nr %d arch %#x args %#llx %#llx %#llx %#llx %#llx %#llx", d.nr, d.arch,
             static_cast<unsigned long long>(d.args[0]), static_cast<unsigned long long>(d.args[1]),
             static_cast<unsigned long long>(d.args[2]), static_cast<unsigned long long>(d.args[3]),
             static_cast<unsigned long long>(d.args[4]), static_cast<unsigned long long>(d.args[5]));
    return s;
}

// Past the largest x86-64 call number with room to spare, and the ends of the range.
constexpr uint32_t NR_LIMIT = 1024;
const uint32_t far_numbers[] = {0x3fffffff, 0x7fffffff, 0xffffffff};

TEST(Program, VerdictOfEveryCallAndArgumentIsPinned)
{
    for (const layout &l : layouts) {
        SCOPED_TRACE(l.name);
        auto prog = ours(VCPUFD, l.pid, l.netfds);
        const args_space space = space_for(l);
        size_t wrong = 0;
        auto judge = [&](const struct seccomp_data &d) {
            uint32_t got = run_bpf(prog, d);
            bool want = expected_allow(l, d);
            if (got == (want ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS))
                return want;
            if (wrong++ < 8)
                ADD_FAILURE() << describe(d) << ": " << std::hex << got << ", expected " << (want ? "allow" : "kill");
            return want;
        };
        std::vector<uint32_t> numbers;
        for (uint32_t nr = 0; nr < NR_LIMIT; nr++)
            numbers.push_back(nr);
        numbers.insert(numbers.end(), std::begin(far_numbers), std::end(far_numbers));
        for (uint32_t nr : numbers) {
            size_t allowed = 0, refused = 0;
            for_each_args(space, [&](struct seccomp_data d) {
                d.nr = static_cast<int>(nr);
                d.arch = AUDIT_ARCH_X86_64;
                (judge(d) ? allowed : refused)++;
                // The same call as another architecture or by its x32 number, on the same arguments.
                struct seccomp_data other = d;
                other.arch = AUDIT_ARCH_I386;
                judge(other);
                other = d;
                other.nr = static_cast<int>(nr | 0x40000000u);
                judge(other);
            });
            // Each filtered call meets arguments it takes and arguments it refuses.
            for (const auto &c : allowed_calls)
                if (c.nr == static_cast<long>(nr) && c.r != rule::any) {
                    bool reachable = !l.netfds.empty() || (c.r != rule::net_fd && c.r != rule::net_fd_no_address);
                    EXPECT_EQ(allowed > 0, reachable) << "call " << nr << " never allowed";
                    EXPECT_GT(refused, 0u) << "call " << nr << " never refused";
                }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(Program, AgreesWithLibseccompOnEveryCall)
{
    for (const layout &l : layouts) {
        SCOPED_TRACE(l.name);
        auto mine = ours(VCPUFD, l.pid, l.netfds), theirs = libseccomp(VCPUFD, l.pid, l.netfds);
        ASSERT_FALSE(theirs.empty());
        const args_space space = space_for(l);
        size_t allowed = 0, disagreements = 0;
        for (uint32_t arch : {static_cast<uint32_t>(AUDIT_ARCH_X86_64), static_cast<uint32_t>(AUDIT_ARCH_I386)})
            for (uint32_t nr = 0; nr < 520; nr++)
                for (uint32_t x32 : {0u, 0x40000000u})
                    for_each_args(space, [&](struct seccomp_data d) {
                        d.nr = static_cast<int>(nr | x32);
                        d.arch = arch;
                        uint32_t m = run_bpf(mine, d), t = run_bpf(theirs, d);
                        ASSERT_NE(m, ~0u) << "our program faulted";
                        if (m == SECCOMP_RET_ALLOW)
                            allowed++;
                        if (m != t && disagreements++ < 5)
                            ADD_FAILURE() << describe(d) << ": ours " << std::hex << m << ", libseccomp's " << t;
                    });
        EXPECT_EQ(disagreements, 0u);
        EXPECT_GT(allowed, 0u);
    }
}

} // namespace
