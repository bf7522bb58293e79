// The hand-written allow-list program against libseccomp's encoding of the
// same tables: both run in a small classic-BPF interpreter over every system
// call number and the argument values that matter, and must agree on every
// verdict. No filter is installed here.
#include <cerrno>
#include <cstring>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "quib.h"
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

std::vector<struct sock_filter> ours(int vcpufd, std::span<const int> netfds)
{
    std::array<struct sock_filter, QUIB_SECCOMP_MAX_INSNS> insns;
    size_t n = quib_kvm_seccomp_program(vcpufd, netfds, insns);
    return {insns.begin(), insns.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The same tables, as libseccomp encodes them.
std::vector<struct sock_filter> libseccomp(int vcpufd, std::span<const int> netfds)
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
    for (int nr : QUIB_SECCOMP_CONSOLE_CALLS)
        for (int fd : {1, 2})
            check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd))),
                  "console call");
    for (int nr : QUIB_SECCOMP_NET_CALLS)
        for (int fd : netfds)
            check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd))),
                  "network call");
    check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, QUIB_SECCOMP_MMAP, 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)),
          "mmap");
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

TEST(Program, AgreesWithLibseccompOnEveryCall)
{
    constexpr int vcpufd = 7;
    struct layout {
        const char *name;
        std::vector<int> netfds;
    };
    /* clang-format off */
    const layout layouts[] = {
        {"TAP on its own descriptor", {5}},
        {"network descriptor is standard output", {1}},
        {"two watched descriptors", {5, 9}},
        {"no network descriptor", {}},
    };
    /* clang-format on */
    const uint64_t fds[] = {0, 1, 2, 5, vcpufd, 9, 12, 5 | HIGH, vcpufd | HIGH, 1 | HIGH};
    const uint64_t requests[] = {
        0,        KVM_RUN,         KVM_GET_REGS, KVM_SET_REGS, KVM_RUN | HIGH, KVM_GET_REGS | HIGH,
        FIONREAD, FIONREAD | HIGH, FIONBIO};
    const uint64_t prots[] = {PROT_READ | PROT_WRITE, PROT_READ | PROT_EXEC, PROT_EXEC, PROT_READ | HIGH};
    for (const layout &l : layouts) {
        SCOPED_TRACE(l.name);
        auto mine = ours(vcpufd, l.netfds), theirs = libseccomp(vcpufd, l.netfds);
        ASSERT_FALSE(theirs.empty());
        size_t allowed = 0, disagreements = 0;
        for (uint32_t arch : {static_cast<uint32_t>(AUDIT_ARCH_X86_64), static_cast<uint32_t>(AUDIT_ARCH_I386)})
            for (uint32_t nr = 0; nr < 520; nr++)
                for (uint32_t x32 : {0u, 0x40000000u})
                    for (uint64_t a0 : fds)
                        for (uint64_t a1 : requests)
                            for (uint64_t a2 : prots) {
                                struct seccomp_data d = {};
                                d.nr = static_cast<int>(nr | x32);
                                d.arch = arch;
                                d.args[0] = a0;
                                d.args[1] = a1;
                                d.args[2] = a2;
                                uint32_t m = run_bpf(mine, d), t = run_bpf(theirs, d);
                                ASSERT_NE(m, ~0u) << "our program faulted";
                                if (m == SECCOMP_RET_ALLOW)
                                    allowed++;
                                if (m != t && disagreements++ < 5)
                                    ADD_FAILURE() << "nr " << d.nr << " arch " << std::hex << arch << " args " << a0
                                                  << " " << a1 << " " << a2 << ": ours " << m << ", libseccomp's " << t;
                            }
        EXPECT_EQ(disagreements, 0u);
        EXPECT_GT(allowed, 0u);
    }
}

} // namespace
