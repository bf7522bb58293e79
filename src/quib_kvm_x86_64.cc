/*
 * KVM on x86-64: the memory-size entry point, VCPU initialisation straight
 * into long mode, and the run loop that turns VM exits into hypercalls.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>

#include "quib_backend.h"
#include "quib_cpu_x86_64.h"
#include "quib_hooks.h"
#include "quib_kvm.h"
#include "quib_kvm_vcpu.h"
#include "quib_report.h"
#include "quib_vm.h"

// Prepares one VCPU to enter a loaded kernel, then drives it until the guest halts. quib_vcpu_init
// fills guest memory with descriptor and page tables and the boot info, and gives KVM the CPUID
// list and registers that rely on them. The launcher calls it after loading the kernel, since it
// needs the entry point and kernel end, and writes the command line through the pointer it
// returns. quib_vcpu_loop then offers each exit to the module hooks before decoding it as a
// hypercall. Failures end the process instead of returning an error.
void quib_mem_size(size_t *mem_size)
{
    quib_x86_mem_size(mem_size);
}

namespace {

/*
 * The CPUID list as KVM exchanges it: a count, padding, then the entries.
 * <linux/kvm.h> declares struct kvm_cpuid2 with a flexible-array macro that
 * gives it 12 bytes in C++, which breaks the size encoded in the request
 * numbers, so the header and the two requests are spelled out here.
 */
struct cpuid_hdr {
    uint32_t nent;
    uint32_t padding;
};
static_assert(sizeof(struct cpuid_hdr) == 8, "struct kvm_cpuid2 without its entries");
constexpr unsigned long GET_SUPPORTED_CPUID = _IOWR(KVMIO, 0x05, struct cpuid_hdr);
constexpr unsigned long SET_CPUID2 = _IOW(KVMIO, 0x90, struct cpuid_hdr);
static_assert(GET_SUPPORTED_CPUID == 0xc008ae05 && SET_CPUID2 == 0x4008ae90, "KVM request numbers");
static_assert(sizeof(struct kvm_cpuid_entry2) == 40, "one CPUID entry");

/* Hosts differ in how many CPUID leaves they report; start here and grow. */
constexpr unsigned CPUID_INITIAL_ENTRIES = 100;
// Tested before doubling, so it bounds the last retry and not the largest buffer: sizes go 100,
// 200 and so on to 51200, then 102400, where E2BIG becomes fatal.
constexpr unsigned CPUID_MAX_ENTRIES = 1u << 16;

/* Handed to KVM once and kept, reachable, for the life of the process. */
struct cpuid_hdr *kvm_cpuid;

/* Give the guest exactly the host's supported CPUID list. */
void setup_cpuid(struct quib_b *b)
{
    for (unsigned max_entries = CPUID_INITIAL_ENTRIES;; max_entries *= 2) {
        size_t size = sizeof(struct cpuid_hdr) + max_entries * sizeof(struct kvm_cpuid_entry2);
        kvm_cpuid = static_cast<struct cpuid_hdr *>(calloc(1, size));
        if (!kvm_cpuid)
            quib_die("KVM: cannot allocate the CPUID buffer (%zu bytes)", size);
        // Capacity on the way in; on success KVM replaces it with the number of entries filled,
        // which SET_CPUID2 and quib_vcpu_cpuid then rely on.
        kvm_cpuid->nent = max_entries;
        if (ioctl(b->kvmfd, GET_SUPPORTED_CPUID, kvm_cpuid) < 0) {
            if (errno == E2BIG && max_entries < CPUID_MAX_ENTRIES) {
                free(kvm_cpuid);
                continue;
            }
            quib_die_errno("KVM: ioctl (GET_SUPPORTED_CPUID) failed");
        }
        if (ioctl(b->vcpufd, SET_CPUID2, kvm_cpuid) < 0)
            quib_die_errno("KVM: ioctl (SET_CPUID2) failed");
        return;
    }
}

/* Named apart from <linux/kvm.h>'s struct of the same name, which shadows it outside this namespace. */
const struct cpuid_hdr *kvm_cpuid_table(void)
{
    return kvm_cpuid;
}

} // namespace

// Before setup_cpuid has run this gives null and a size of 0. With 30 entries the size is 8 + 30 *
// 40 = 1208 bytes.
const void *quib_vcpu_cpuid(struct quib *, size_t *size)
{
    const struct cpuid_hdr *table = kvm_cpuid_table();
    *size = table ? sizeof(struct cpuid_hdr) + table->nent * sizeof(struct kvm_cpuid_entry2) : 0;
    return table;
}

void quib_vcpu_init(struct quib *quib, quib_gpa_t gpa_ep, quib_gpa_t gpa_kend, char **cmdline)
{
    struct quib_b *b = quib->b;

    quib_x86_setup_gdt(quib->mem);
    quib_x86_setup_pagetables(quib->mem, quib->mem_size);
    setup_cpuid(b);

    struct kvm_sregs sregs = quib_x86_entry_sregs();
    if (ioctl(b->vcpufd, KVM_SET_SREGS, &sregs) < 0)
        quib_die_errno("KVM: ioctl (SET_SREGS) failed");

    struct quib_boot_info boot = {};
    boot.mem_size = quib->mem_size;
    boot.kernel_end = gpa_kend;
    boot.cmdline = X86_CMDLINE_GPA;

    int rc = ioctl(b->kvmfd, KVM_CHECK_EXTENSION, KVM_CAP_GET_TSC_KHZ);
    if (rc < 0)
        quib_die_errno("KVM: ioctl (KVM_CHECK_EXTENSION) failed");
    if (rc != 1)
        quib_die("KVM: host does not support KVM_CAP_GET_TSC_KHZ");
    int tsc_khz = ioctl(b->vcpufd, KVM_GET_TSC_KHZ, 0);
    if (tsc_khz < 0) {
        if (errno == EIO)
            quib_die("KVM: host TSC is unstable, cannot continue");
        quib_die_errno("KVM: ioctl (KVM_GET_TSC_KHZ) failed");
    }
    // KVM reports kHz. Widening comes before the multiplication because 2500000 kHz becomes
    // 2500000000 Hz, too large for a 32-bit int.
    boot.cpu.tsc_freq = static_cast<uint64_t>(static_cast<int64_t>(tsc_khz)) * 1000;
    memcpy(quib->mem + X86_BOOT_INFO_GPA, &boot, sizeof(boot));

    struct kvm_regs regs = {};
    regs.rip = gpa_ep;
    regs.rflags = X86_RFLAGS_FIXED;
    // Leaves the stack as if a call had just pushed a return address: with 512 MiB, rsp starts at
    // 0x1ffffff8, 8 below a 16-byte boundary.
    regs.rsp = quib->mem_size - 8;
    // First integer argument in the System V calling convention, so the entry point receives the
    // boot info's guest address.
    regs.rdi = X86_BOOT_INFO_GPA;
    if (ioctl(b->vcpufd, KVM_SET_REGS, &regs) < 0)
        quib_die_errno("KVM: ioctl (SET_REGS) failed");

    *cmdline = reinterpret_cast<char *>(quib->mem + X86_CMDLINE_GPA);
}

namespace {

[[noreturn]] void die_with_rip(int vcpufd, const char *regs_failed, unsigned exit_reason, bool fault)
{
    struct kvm_regs regs;
    if (ioctl(vcpufd, KVM_GET_REGS, &regs) < 0)
        quib_die_errno("%s", regs_failed);
    if (fault)
        quib_die("KVM: host/guest translation fault: rip=0x%llx", regs.rip);
    quib_die("KVM: unhandled exit: exit_reason=0x%x, rip=0x%llx", exit_reason, regs.rip);
}

} // namespace

int quib_vcpu_loop(struct quib *quib)
{
    const int vcpufd = quib->b->vcpufd;
    struct kvm_run *const run = quib->b->vcpurun;

    // Set before the first KVM_RUN: the dump module's fatal hook writes no core while this is
    // false.
    quib_core_guest_started = true;
    for (;;) {
        if (__builtin_expect(ioctl(vcpufd, KVM_RUN, 0) < 0, 0)) {
            if (errno == EINTR)
                continue;
            if (errno == EFAULT)
                die_with_rip(vcpufd, "KVM: ioctl (GET_REGS) failed after guest fault", 0, true);
            quib_die_errno("KVM: ioctl (RUN) failed");
        }

        bool handled = false;
        // The table ends with a null entry. The first hook to return 0 claims the exit, so later
        // hooks and the hypercall decoding below don't see it.
        for (quib_vmexit_fn_t *hook = quib_core_vmexits; *hook; hook++) {
            if ((*hook)(quib) == 0) {
                handled = true;
                break;
            }
        }
        if (handled)
            continue;

        switch (run->exit_reason) {
        case KVM_EXIT_IO:
            break;
        case KVM_EXIT_FAIL_ENTRY:
            quib_die("KVM: entry failure: hw_entry_failure_reason=0x%llx",
                     static_cast<unsigned long long>(run->fail_entry.hardware_entry_failure_reason));
        case KVM_EXIT_INTERNAL_ERROR:
            quib_die("KVM: internal error exit: suberror=0x%x", run->internal.suberror);
        default:
            die_with_rip(vcpufd, "KVM: ioctl (GET_REGS) failed after unhandled exit", run->exit_reason, false);
        }

        if (run->io.direction != KVM_EXIT_IO_OUT || run->io.size != 4)
            quib_die("Invalid guest port access: port=0x%x", run->io.port);
        // The 16-bit cast makes a port below the base wrap to a high number, one below giving
        // 65535, so the single upper-bound test rejects both sides.
        auto nr = static_cast<uint16_t>(run->io.port - QUIB_HYPERCALL_PORT_BASE);
        if (nr > QUIB_HYPERCALL_MAX - 1)
            quib_die("Invalid guest port access: port=0x%x", run->io.port);

        uint32_t value;
        // KVM puts the written data inside the shared run area, at an offset counted from its
        // start.
        memcpy(&value, reinterpret_cast<const uint8_t *>(run) + run->io.data_offset, sizeof(value));
        quib_gpa_t gpa = value;

        // Halt is handled ahead of the table, and its result becomes the loop's return value, the
        // only way out besides dying.
        if (nr == QUIB_HYPERCALL_HALT)
            return quib_core_hypercall_halt(quib, gpa);
        quib_hypercall_fn_t fn = quib_core_hypercalls[nr];
        // An empty slot is fatal to the guest; the block calls, for example, stay unregistered
        // when no --block option was given.
        if (!fn)
            quib_die("Invalid guest hypercall: num=%d", nr);
        fn(quib, gpa);
    }
}
