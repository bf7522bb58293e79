/*
 * KVM backend: opens /dev/kvm, creates the VM, its one VCPU and guest memory.
 */
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "quib_backend.h"
#include "quib_guest_mem.h"
#include "quib_hooks.h"
#include "quib_kvm.h"
#include "quib_report.h"
#include "quib_vm.h"

namespace {

constexpr size_t GUARD_SIZE = QUIB_PAGE_SIZE;

/*
 * Whether guest memory is to be a file of its own: a module asked for it, and
 * no file size limit below it would refuse the file's size with SIGXFSZ.
 */
bool memory_file_allowed(size_t mem_size)
{
    struct rlimit fsize;
    return quib_core_memory_file &&
           (getrlimit(RLIMIT_FSIZE, &fsize) != 0 || fsize.rlim_cur == RLIM_INFINITY || fsize.rlim_cur >= mem_size);
}

/*
 * Guest memory with an inaccessible page on each side, so that a host-side
 * overrun of the guest mapping faults at once. Only the middle is guest
 * memory and registered with KVM. For a run that may write a core it is a
 * memory file where one can be had, so that the pages it holds can be found
 * without touching the others; *memfd is -1 when it is a plain shared mapping.
 */
uint8_t *map_guest_memory(size_t mem_size, int *memfd)
{
    *memfd = -1;
    if (mem_size == 0 || mem_size > SIZE_MAX - 2 * GUARD_SIZE) {
        errno = EINVAL;
        return nullptr;
    }
    void *area =
        mmap(nullptr, mem_size + 2 * GUARD_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED)
        return nullptr;
    uint8_t *mem = static_cast<uint8_t *>(area) + GUARD_SIZE;
    int fd = memory_file_allowed(mem_size) ? memfd_create("guest-memory", MFD_CLOEXEC) : -1;
    if (fd >= 0 && (ftruncate(fd, static_cast<off_t>(mem_size)) != 0 ||
                    mmap(mem, mem_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0 &&
        mmap(mem, mem_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
        return nullptr;
    *memfd = fd;
    return mem;
}

/* The backend owns the handle for the life of the process; volatile keeps the store. */
struct quib *volatile vm;

} // namespace

struct quib *quib_init(size_t mem_size)
{
    auto *quib = static_cast<struct quib *>(calloc(1, sizeof(struct quib)));
    if (!quib)
        quib_die_errno("malloc");
    auto *b = static_cast<struct quib_b *>(calloc(1, sizeof(struct quib_b)));
    if (!b)
        quib_die_errno("malloc");

    b->kvmfd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (b->kvmfd < 0)
        quib_die_errno("Could not open: /dev/kvm");
    int version = ioctl(b->kvmfd, KVM_GET_API_VERSION, 0);
    if (version < 0)
        quib_die_errno("KVM: ioctl (GET_API_VERSION) failed");
    if (version != 12)
        quib_die("KVM: API version is %d, dravo-quib requires version 12", version);

    b->vmfd = ioctl(b->kvmfd, KVM_CREATE_VM, 0);
    if (b->vmfd < 0)
        quib_die_errno("KVM: ioctl (CREATE_VM) failed");
    b->vcpufd = ioctl(b->vmfd, KVM_CREATE_VCPU, 0);
    if (b->vcpufd < 0)
        quib_die_errno("KVM: ioctl (CREATE_VCPU) failed");

    int rc = ioctl(b->kvmfd, KVM_GET_VCPU_MMAP_SIZE, 0);
    if (rc == -1)
        quib_die_errno("KVM: ioctl (GET_VCPU_MMAP_SIZE) failed");
    auto runsize = static_cast<size_t>(static_cast<ssize_t>(rc));
    if (runsize < sizeof(struct kvm_run))
        quib_die("KVM: invalid VCPU_MMAP_SIZE: %zd", static_cast<ssize_t>(runsize));
    void *run = mmap(nullptr, runsize, PROT_READ | PROT_WRITE, MAP_SHARED, b->vcpufd, 0);
    if (run == MAP_FAILED)
        quib_die_errno("KVM: VCPU mmap failed");
    b->vcpurun = static_cast<struct kvm_run *>(run);
    b->runsize = runsize;

    quib->mem = map_guest_memory(mem_size, &b->memfd);
    if (!quib->mem)
        quib_die_errno("Error allocating guest memory");
    quib->mem_size = mem_size;

    struct kvm_userspace_memory_region region = {
        .slot = 0,
        .flags = 0,
        .guest_phys_addr = 0,
        .memory_size = mem_size,
        .userspace_addr = reinterpret_cast<uint64_t>(quib->mem),
    };
    if (ioctl(b->vmfd, KVM_SET_USER_MEMORY_REGION, &region) < 0)
        quib_die_errno("KVM: ioctl (SET_USER_MEMORY_REGION) failed");

    quib->b = b;
    vm = quib;
    return quib;
}

/*
 * Nothing to give up on this backend, unless the monitor was built hardened:
 * then only the calls of a running guest stay allowed. The allow-list is
 * linked only into the monitors built hardened, not into one whose modules
 * need files and sockets of their own.
 */
#ifdef QUIB_SECCOMP
void quib_kvm_seccomp(int vcpufd) __attribute__((weak));
#endif

void quib_drop_privileges(void)
{
#ifdef QUIB_SECCOMP
    if (quib_kvm_seccomp)
        quib_kvm_seccomp(vm->b->vcpufd);
#endif
}
