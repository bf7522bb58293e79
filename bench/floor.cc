/*
 * quib-floor: the least KVM program that reaches the guest state the monitor
 * builds, used as the reference the monitor is measured against.
 *
 *   quib-floor [--net-fd=N] MEM_MIB KERNEL [ARGS...]
 *
 * It loads the ELF64 image by physical address, writes the GDT, the identity
 * page tables, the boot information and the command line, hands the VCPU the
 * host's CPUID and the long-mode registers, and runs it. The loop serves only
 * halt (0x50A) and puts (0x502); every other 4-byte OUT is a bare exit that
 * re-enters the guest at once. No options, modules, signals or range checks
 * beyond what keeps it from touching memory outside the guest.
 *
 * With --net-fd=N it also moves frames on descriptor N for netwrite (0x508),
 * netread (0x509) and poll (0x503): one write, read or poll per exit and
 * nothing else, the least a monitor can do to pass frames.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quib_abi.h"
#include "quib_cpu_x86_64.h"
#include "quib_report.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "quib-floor: %s: %s\n", what, strerror(errno));
    exit(1);
}

int xioctl(int fd, unsigned long req, unsigned long arg, const char *what)
{
    int rc = ioctl(fd, req, arg);
    if (rc < 0)
        fail(what);
    return rc;
}

/* The CPUID list as KVM exchanges it; see the monitor's backend for why it is spelled out. */
struct cpuid_buf {
    uint32_t nent;
    uint32_t padding;
    struct kvm_cpuid_entry2 entries[256];
};
constexpr unsigned long GET_SUPPORTED_CPUID = _IOWR(KVMIO, 0x05, uint64_t);
constexpr unsigned long SET_CPUID2 = _IOW(KVMIO, 0x90, uint64_t);

void load(const char *file, uint8_t *mem, size_t mem_size, uint64_t *entry, uint64_t *kend)
{
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(file);
    Elf64_Ehdr eh;
    Elf64_Phdr ph[16];
    if (pread(fd, &eh, sizeof(eh), 0) != sizeof(eh) || eh.e_phnum > 16 ||
        pread(fd, ph, eh.e_phnum * sizeof(Elf64_Phdr), static_cast<off_t>(eh.e_phoff)) !=
            static_cast<ssize_t>(eh.e_phnum * sizeof(Elf64_Phdr))) {
        fprintf(stderr, "quib-floor: %s: bad image\n", file);
        exit(1);
    }
    *kend = 0;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD)
            continue;
        if (ph[i].p_paddr + ph[i].p_memsz >= mem_size || ph[i].p_filesz > ph[i].p_memsz) {
            fprintf(stderr, "quib-floor: %s: segment outside memory\n", file);
            exit(1);
        }
        uint8_t *dst = mem + ph[i].p_paddr;
        for (uint64_t done = 0; done < ph[i].p_filesz;) {
            ssize_t n = pread(fd, dst + done, ph[i].p_filesz - done, static_cast<off_t>(ph[i].p_offset + done));
            if (n <= 0)
                fail(file);
            done += static_cast<uint64_t>(n);
        }
        uint64_t end = ph[i].p_paddr + ph[i].p_memsz;
        uint64_t align = ph[i].p_align > 1 ? ph[i].p_align : 1;
        end = (end + align - 1) & ~(align - 1);
        int prot = ((ph[i].p_flags & PF_R) ? PROT_READ : 0) | ((ph[i].p_flags & PF_W) ? PROT_WRITE : 0) |
                   ((ph[i].p_flags & PF_X) ? PROT_EXEC : 0);
        if (mprotect(dst, end - ph[i].p_paddr, prot) != 0)
            fail("mprotect");
        if (end > *kend)
            *kend = end;
    }
    close(fd);
    *entry = eh.e_entry;
}

/* The three frame-moving exits of --net-fd; false when the record lies outside memory. */
bool serve_net(uint16_t port, uint8_t *mem, size_t mem_size, uint32_t gpa, int fd)
{
    if (gpa + 24ull >= mem_size)
        return false;
    if (port == QUIB_HYPERCALL_PORT_BASE + QUIB_HYPERCALL_POLL) {
        struct quib_poll *p = reinterpret_cast<struct quib_poll *>(mem + gpa);
        struct pollfd pfd = {fd, POLLIN, 0};
        p->ret = poll(&pfd, 1, static_cast<int>(p->timeout_nsecs / 1000000));
        return true;
    }
    struct quib_netwrite *rec = reinterpret_cast<struct quib_netwrite *>(mem + gpa);
    if (rec->data >= mem_size || rec->len >= mem_size - rec->data)
        return false;
    if (port == QUIB_HYPERCALL_PORT_BASE + QUIB_HYPERCALL_NETWRITE) {
        rec->ret = write(fd, mem + rec->data, rec->len) == static_cast<ssize_t>(rec->len) ? 0 : -1;
        return true;
    }
    ssize_t n = read(fd, mem + rec->data, rec->len);
    if (n > 0) {
        rec->len = static_cast<size_t>(n);
        rec->ret = 0;
    } else {
        rec->ret = -1;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    quib_prog = "quib-floor";
    int net_fd = -1;
    if (argc > 1 && strncmp(argv[1], "--net-fd=", 9) == 0) {
        net_fd = atoi(argv[1] + 9);
        if (fcntl(net_fd, F_SETFL, O_NONBLOCK) != 0)
            fail("--net-fd");
        argc--;
        argv++;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: quib-floor [--net-fd=N] MEM_MIB KERNEL [ARGS...]\n");
        return 1;
    }
    size_t mem_size = strtoull(argv[1], nullptr, 10) << 20;

    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm < 0)
        fail("/dev/kvm");
    int vm = xioctl(kvm, KVM_CREATE_VM, 0, "KVM_CREATE_VM");
    int vcpu = xioctl(vm, KVM_CREATE_VCPU, 0, "KVM_CREATE_VCPU");
    size_t runsize = static_cast<size_t>(xioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0, "KVM_GET_VCPU_MMAP_SIZE"));
    auto *run = static_cast<struct kvm_run *>(mmap(nullptr, runsize, PROT_READ | PROT_WRITE, MAP_SHARED, vcpu, 0));
    if (run == MAP_FAILED)
        fail("mmap run");
    auto *mem = static_cast<uint8_t *>(
        mmap(nullptr, mem_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (mem == MAP_FAILED)
        fail("mmap memory");
    struct kvm_userspace_memory_region region = {};
    region.memory_size = mem_size;
    region.userspace_addr = reinterpret_cast<uint64_t>(mem);
    xioctl(vm, KVM_SET_USER_MEMORY_REGION, reinterpret_cast<unsigned long>(&region), "KVM_SET_USER_MEMORY_REGION");

    uint64_t entry, kend;
    load(argv[2], mem, mem_size, &entry, &kend);

    /* The monitor's own writers: GDT, 2 MiB identity page tables. */
    quib_x86_setup_gdt(mem);
    quib_x86_setup_pagetables(mem, mem_size);

    static struct cpuid_buf cpuid;
    cpuid.nent = 256;
    xioctl(kvm, GET_SUPPORTED_CPUID, reinterpret_cast<unsigned long>(&cpuid), "KVM_GET_SUPPORTED_CPUID");
    xioctl(vcpu, SET_CPUID2, reinterpret_cast<unsigned long>(&cpuid), "KVM_SET_CPUID2");

    /* The monitor's own entry state. */
    struct kvm_sregs sregs = quib_x86_entry_sregs();
    xioctl(vcpu, KVM_SET_SREGS, reinterpret_cast<unsigned long>(&sregs), "KVM_SET_SREGS");

    struct quib_boot_info boot = {};
    boot.mem_size = mem_size;
    boot.kernel_end = kend;
    boot.cmdline = X86_CMDLINE_GPA;
    boot.cpu.tsc_freq = static_cast<uint64_t>(xioctl(vcpu, KVM_GET_TSC_KHZ, 0, "KVM_GET_TSC_KHZ")) * 1000;
    memcpy(mem + X86_BOOT_INFO_GPA, &boot, sizeof(boot));
    char *cmdline = reinterpret_cast<char *>(mem + X86_CMDLINE_GPA);
    size_t used = 0;
    for (int i = 3; i < argc; i++)
        used += static_cast<size_t>(snprintf(cmdline + used, QUIB_CMDLINE_AREA_SIZE - used, "%s%s",
                                             argv[i], i + 1 < argc ? " " : ""));

    struct kvm_regs regs = {};
    regs.rip = entry;
    regs.rflags = X86_RFLAGS_FIXED;
    regs.rsp = mem_size - 8;
    regs.rdi = X86_BOOT_INFO_GPA;
    xioctl(vcpu, KVM_SET_REGS, reinterpret_cast<unsigned long>(&regs), "KVM_SET_REGS");

    for (;;) {
        if (ioctl(vcpu, KVM_RUN, 0) < 0) {
            if (errno == EINTR)
                continue;
            fail("KVM_RUN");
        }
        if (run->exit_reason != KVM_EXIT_IO) {
            fprintf(stderr, "quib-floor: exit reason %u\n", run->exit_reason);
            return 1;
        }
        uint16_t port = run->io.port;
        if (net_fd >= 0 && (port == QUIB_HYPERCALL_PORT_BASE + QUIB_HYPERCALL_NETWRITE ||
                            port == QUIB_HYPERCALL_PORT_BASE + QUIB_HYPERCALL_NETREAD ||
                            port == QUIB_HYPERCALL_PORT_BASE + QUIB_HYPERCALL_POLL)) {
            uint32_t gpa;
            memcpy(&gpa, reinterpret_cast<uint8_t *>(run) + run->io.data_offset, sizeof(gpa));
            if (!serve_net(port, mem, mem_size, gpa, net_fd)) {
                fprintf(stderr, "quib-floor: record outside memory\n");
                return 1;
            }
            continue;
        }
        if (port != QUIB_HYPERCALL_PORT_BASE + QUIB_HYPERCALL_HALT &&
            port != QUIB_HYPERCALL_PORT_BASE + QUIB_HYPERCALL_PUTS)
            continue; /* a bare exit: nothing served */
        uint32_t gpa;
        memcpy(&gpa, reinterpret_cast<uint8_t *>(run) + run->io.data_offset, sizeof(gpa));
        if (gpa + 16ull >= mem_size) {
            fprintf(stderr, "quib-floor: record outside memory\n");
            return 1;
        }
        if (port == QUIB_HYPERCALL_PORT_BASE + QUIB_HYPERCALL_HALT) {
            struct quib_halt h;
            memcpy(&h, mem + gpa, sizeof(h));
            return h.exit_status;
        }
        struct quib_puts p;
        memcpy(&p, mem + gpa, sizeof(p));
        if (p.data < mem_size && p.len < mem_size - p.data) {
            ssize_t ignored = write(1, mem + p.data, p.len);
            (void)ignored;
        }
    }
}
