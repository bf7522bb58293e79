/*
 * The VCPU's requests for the modules, and the probe VM: each request is one
 * ioctl on the descriptor the backend keeps in the VM handle; where guest
 * memory holds pages is asked of the file behind it.
 */
#include <cerrno>
#include <cstdlib>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quib_kvm.h"
#include "quib_kvm_vcpu.h"
#include "quib_vm.h"

namespace {

// True only when the ioctl returns exactly 0; on failure errno is still the one ioctl set, so
// callers can report it. The get and set wrappers below differ only in the request and the struct
// it takes.
bool vcpu_request(struct quib *quib, unsigned long request, const void *arg)
{
    return ioctl(quib->b->vcpufd, request, arg) == 0;
}

/* Fills in a probe VM step by step; false, with errno, at the first step that fails. */
bool make_probe(struct quib *probe)
{
    struct quib_b *b = probe->b;
    // The result is stored before it is tested: a failed call leaves -1, which quib_probe_vm_free
    // skips.
    if ((b->vmfd = ioctl(b->kvmfd, KVM_CREATE_VM, 0)) < 0)
        return false;
    // Plain private memory with no file behind it, so memfd stays -1 and quib_vm_next_data refuses
    // a probe with EOPNOTSUPP. A mem_size of 0 fails here with EINVAL.
    void *mem = mmap(nullptr, probe->mem_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return false;
    // Stored only once the mapping is known to be good, because quib_probe_vm_free unmaps any
    // non-null pointer and MAP_FAILED is not null.
    probe->mem = static_cast<uint8_t *>(mem);
    struct kvm_userspace_memory_region region = {.slot = 0,
                                                 .flags = 0,
                                                 .guest_phys_addr = 0,
                                                 .memory_size = probe->mem_size,
                                                 .userspace_addr = reinterpret_cast<uint64_t>(mem)};
    if (ioctl(b->vmfd, KVM_SET_USER_MEMORY_REGION, &region) != 0 ||
        (b->vcpufd = ioctl(b->vmfd, KVM_CREATE_VCPU, 0)) < 0)
        return false;
    long runsize = ioctl(b->kvmfd, KVM_GET_VCPU_MMAP_SIZE, 0);
    if (runsize <= 0)
        return false;
    void *run = mmap(nullptr, static_cast<size_t>(runsize), PROT_READ | PROT_WRITE, MAP_SHARED, b->vcpufd, 0);
    if (run == MAP_FAILED)
        return false;
    // Set together with runsize, which quib_probe_vm_free needs as the length to unmap.
    b->vcpurun = static_cast<struct kvm_run *>(run);
    b->runsize = static_cast<size_t>(runsize);
    return true;
}

} // namespace

bool quib_vcpu_get_regs(struct quib *quib, struct kvm_regs *regs)
{
    return vcpu_request(quib, KVM_GET_REGS, regs);
}

bool quib_vcpu_set_regs(struct quib *quib, const struct kvm_regs *regs)
{
    return vcpu_request(quib, KVM_SET_REGS, regs);
}

bool quib_vcpu_get_sregs(struct quib *quib, struct kvm_sregs *sregs)
{
    return vcpu_request(quib, KVM_GET_SREGS, sregs);
}

bool quib_vcpu_set_sregs(struct quib *quib, const struct kvm_sregs *sregs)
{
    return vcpu_request(quib, KVM_SET_SREGS, sregs);
}

bool quib_vcpu_get_fpu(struct quib *quib, struct kvm_fpu *fpu)
{
    return vcpu_request(quib, KVM_GET_FPU, fpu);
}

bool quib_vcpu_set_fpu(struct quib *quib, const struct kvm_fpu *fpu)
{
    return vcpu_request(quib, KVM_SET_FPU, fpu);
}

bool quib_vcpu_get_debugregs(struct quib *quib, struct kvm_debugregs *dregs)
{
    return vcpu_request(quib, KVM_GET_DEBUGREGS, dregs);
}

bool quib_vcpu_set_debugregs(struct quib *quib, const struct kvm_debugregs *dregs)
{
    return vcpu_request(quib, KVM_SET_DEBUGREGS, dregs);
}

bool quib_vcpu_set_guest_debug(struct quib *quib, const struct kvm_guest_debug *dbg)
{
    return vcpu_request(quib, KVM_SET_GUEST_DEBUG, dbg);
}

// Also false when a signal interrupts the run, with EINTR in errno. After true, the reason for the
// exit is in the area quib_vcpu_exit returns.
bool quib_vcpu_run(struct quib *quib)
{
    return ioctl(quib->b->vcpufd, KVM_RUN, 0) == 0;
}

// Points into the live mapping shared with the kernel, not at a copy: the next quib_vcpu_run
// overwrites it.
const struct kvm_run *quib_vcpu_exit(struct quib *quib)
{
    return quib->b->vcpurun;
}

// Returns 1 with the next range [start, end) that holds data at or after gpa, 0 when there is
// none, -1 with errno on failure; start and end are written only for 1. With only 0x3000 to 0x4fff
// touched, gpa 0 gives 0x3000 and 0x5000, and asking again from 0x5000 gives 0.
int quib_vm_next_data(struct quib *quib, uint64_t gpa, uint64_t *start, uint64_t *end)
{
    int fd = quib->b->memfd;
    if (fd < 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (gpa >= quib->mem_size)
        return 0;
    /* The file's holes are the pages never touched; SEEK_DATA also finds those swapped out. */
    off_t data = lseek(fd, static_cast<off_t>(gpa), SEEK_DATA);
    // ENXIO means only a hole is left between gpa and the end of the file, which is an answer and
    // not an error.
    if (data < 0)
        return errno == ENXIO ? 0 : -1;
    // The end of the file counts as a hole, so this succeeds even when data runs up to the last
    // page.
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0)
        return -1;
    *start = static_cast<uint64_t>(data);
    *end = static_cast<uint64_t>(hole) < quib->mem_size ? static_cast<uint64_t>(hole) : quib->mem_size;
    return 1;
}

// Has to succeed before quib_vm_dirty_pages can fetch a log for the slot.
bool quib_vm_log_dirty(struct quib *quib)
{
    /* The slot as quib_init registered it; only its flags change. */
    struct kvm_userspace_memory_region region = {.slot = 0,
                                                 .flags = KVM_MEM_LOG_DIRTY_PAGES,
                                                 .guest_phys_addr = 0,
                                                 .memory_size = quib->mem_size,
                                                 .userspace_addr = reinterpret_cast<uint64_t>(quib->mem)};
    return ioctl(quib->b->vmfd, KVM_SET_USER_MEMORY_REGION, &region) == 0;
}

// The caller supplies the bitmap, one bit per guest page, rounded up to whole 64-bit words: 512
// MiB in 4 KiB pages is 131072 bits, or 16384 bytes.
bool quib_vm_dirty_pages(struct quib *quib, uint64_t *bitmap)
{
    struct kvm_dirty_log log = {};
    log.slot = 0;
    log.dirty_bitmap = bitmap;
    return ioctl(quib->b->vmfd, KVM_GET_DIRTY_LOG, &log) == 0;
}

// The probe borrows the kvmfd of the given VM but owns everything else, and is released with
// quib_probe_vm_free. Null on failure.
struct quib *quib_probe_vm(struct quib *quib, size_t mem_size)
{
    auto *probe = static_cast<struct quib *>(calloc(1, sizeof(struct quib)));
    auto *b = static_cast<struct quib_b *>(calloc(1, sizeof(struct quib_b)));
    if (!probe || !b) {
        free(probe);
        free(b);
        return nullptr;
    }
    *b = {.kvmfd = quib->b->kvmfd, .vmfd = -1, .vcpufd = -1, .vcpurun = nullptr, .runsize = 0, .memfd = -1};
    *probe = {.mem = nullptr, .mem_size = mem_size, .b = b};
    // The -1 descriptors and null pointers set above mark what does not exist yet, so a half-made
    // probe can be freed at whichever step failed.
    if (!make_probe(probe)) {
        quib_probe_vm_free(probe);
        return nullptr;
    }
    return probe;
}

// Undoes make_probe in reverse order. The kvmfd stays open, since the VM the probe was made from
// still uses it. The probe must not be null.
void quib_probe_vm_free(struct quib *probe)
{
    // The clean-up calls may change errno, and after a failed make_probe the caller needs the
    // error of the step that failed.
    int saved = errno;
    struct quib_b *b = probe->b;
    if (b->vcpurun)
        munmap(b->vcpurun, b->runsize);
    if (b->vcpufd >= 0)
        close(b->vcpufd);
    if (probe->mem)
        munmap(probe->mem, probe->mem_size);
    if (b->vmfd >= 0)
        close(b->vmfd);
    free(b);
    free(probe);
    errno = saved;
}
