/*
 * The "dump" module: with --dump-core=DIR, a guest that stops fatally leaves
 * an ELF core file in DIR, KERNEL.PID.core, that gdb opens beside the kernel
 * image: guest memory as one PT_LOAD at guest address 0 (identity-mapped, so
 * virtual and physical addresses agree), and the registers of the stop in an
 * NT_PRSTATUS note. A guest kit exception counts as a fatal stop too, with
 * the faulting instruction's registers from the halt cookie. The file is
 * sparse: pages never touched or all zero are holes.
 *
 * The name is predictable, so the core is only ever a file of its own: made
 * new and private, never a file, FIFO or link found at the name, and removed
 * again if it cannot be written whole.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <unistd.h>

#include "quib.h"
#include "quib_guest_regs.h"
#include "quib_kvm_vcpu.h"

namespace {

const char *dump_dir; /* --dump-core= value; points into argv */

static_assert(sizeof(struct user_regs_struct) == sizeof(elf_gregset_t), "pr_reg is user_regs_struct");
static_assert(sizeof(struct elf_prstatus) == 336 && offsetof(struct elf_prstatus, pr_reg) == 112,
              "NT_PRSTATUS as gdb reads it on x86-64");
static_assert(sizeof(struct elf_prpsinfo) == 136, "NT_PRPSINFO on x86-64");

const char *usage(void)
{
    return "[ --dump-core=DIR ] (on a fatal stop, write an ELF core of the guest into DIR)";
}

/* Checked now rather than at the crash, when it is too late to fix the command line. */
void check_dir(const char *dir)
{
    struct stat st;
    if (stat(dir, &st) != 0)
        quib_die_errno("--dump-core: %s", dir);
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        quib_die_errno("--dump-core: %s", dir);
    }
    if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0)
        quib_die_errno("--dump-core: %s", dir);
}

int handle_cmdarg(char *cmdarg)
{
    if (strncmp(cmdarg, "--dump-core=", 12) != 0)
        return -1;
    if (!cmdarg[12]) {
        quib_warn("Missing directory for --dump-core");
        return -1;
    }
    check_dir(cmdarg + 12);
    dump_dir = cmdarg + 12;
    quib_core_memory_file = true;
    return 0;
}

/* One note: header, name "CORE" padded to 4, description padded to 4. */
size_t put_note(uint8_t *out, uint32_t type, const void *desc, uint32_t descsz)
{
    Elf64_Nhdr nh = {.n_namesz = 5, .n_descsz = descsz, .n_type = type};
    memcpy(out, &nh, sizeof(nh));
    memcpy(out + sizeof(nh), "CORE\0\0\0", 8);
    memcpy(out + sizeof(nh) + 8, desc, descsz);
    return sizeof(nh) + 8 + ((descsz + 3) & ~3u);
}

struct user_regs_struct user_regs(const struct quib_guest_regs &g)
{
    struct user_regs_struct u = {};
    const struct kvm_regs &r = g.r;
    u.r15 = r.r15, u.r14 = r.r14, u.r13 = r.r13, u.r12 = r.r12, u.rbp = r.rbp, u.rbx = r.rbx;
    u.r11 = r.r11, u.r10 = r.r10, u.r9 = r.r9, u.r8 = r.r8, u.rax = r.rax, u.rcx = r.rcx;
    u.rdx = r.rdx, u.rsi = r.rsi, u.rdi = r.rdi, u.orig_rax = ~0ull, u.rip = r.rip;
    u.eflags = r.rflags, u.rsp = r.rsp;
    u.cs = g.s.cs.selector, u.ss = g.s.ss.selector, u.ds = g.s.ds.selector, u.es = g.s.es.selector;
    u.fs = g.s.fs.selector, u.gs = g.s.gs.selector, u.fs_base = g.s.fs.base, u.gs_base = g.s.gs.base;
    return u;
}

/* Writes len bytes at file offset off, going on after short or interrupted writes; false with errno on failure. */
bool write_at(int fd, const uint8_t *buf, size_t len, off_t off)
{
    while (len) {
        ssize_t n = pwrite(fd, buf, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        buf += n;
        off += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

/* Writes [off, off + len) of guest memory at file offset base + off. */
bool write_run(struct quib *quib, int fd, off_t base, size_t off, size_t len)
{
    return write_at(fd, quib->mem + off, len, base + static_cast<off_t>(off));
}

/* Most pages worth keeping differ from zero early: stop at the first 64 bytes that do. */
bool page_is_zero(const uint8_t *p)
{
    for (size_t i = 0; i < QUIB_PAGE_SIZE; i += 64) {
        uint64_t w[8];
        memcpy(w, p + i, sizeof(w));
        if (w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7])
            return false;
    }
    return true;
}

/*
 * Consecutive pages to keep, written with one call once the run ends or
 * reaches RUN_MAX pages: its bytes are then still in the cache from the
 * zero check when the kernel copies them.
 */
struct page_run {
    size_t first, count;
};
constexpr size_t RUN_MAX = 256; /* 1 MiB */

/* Page p joins the run or, when not kept, ends it; false with errno when a write fails. */
bool add_page(struct quib *quib, int fd, off_t base, page_run *run, size_t p, bool keep)
{
    if (keep && run->count && run->first + run->count == p && run->count < RUN_MAX) {
        run->count++;
        return true;
    }
    if (run->count && !write_run(quib, fd, base, run->first * QUIB_PAGE_SIZE, run->count * QUIB_PAGE_SIZE))
        return false;
    *run = {.first = p, .count = keep ? 1u : 0u};
    return true;
}

/* Whether page p is worth a place in the file: readable by the host and not all zero. */
bool worth_keeping(struct quib *quib, size_t p)
{
    const auto *page = static_cast<const uint8_t *>(quib_raw_gpa_p(quib, p * QUIB_PAGE_SIZE, QUIB_PAGE_SIZE));
    return page && !page_is_zero(page);
}

/*
 * Where the backend cannot tell which pages exist: mincore, a chunk at a
 * time, since reading an untouched page would only allocate it.
 */
bool resident_pages_to_file(struct quib *quib, int fd, off_t base, page_run *run, size_t from)
{
    constexpr size_t CHUNK = 512; /* pages: 2 MiB */
    unsigned char resident[CHUNK];
    const size_t pages = quib->mem_size / QUIB_PAGE_SIZE;
    for (size_t p = from; p < pages; p += CHUNK) {
        size_t n = pages - p < CHUNK ? pages - p : CHUNK;
        if (mincore(quib->mem + p * QUIB_PAGE_SIZE, n * QUIB_PAGE_SIZE, resident) < 0)
            memset(resident, 1, n);
        for (size_t i = 0; i < n; i++)
            if (!add_page(quib, fd, base, run, p + i, (resident[i] & 1) && worth_keeping(quib, p + i)))
                return false;
    }
    return true;
}

/*
 * Guest memory into the file, skipping pages that were never touched or hold
 * only zeros, and those the host cannot read (left as holes too). Only the
 * stretches that hold pages are looked at, so the cost follows what the
 * guest touched, not the size of its memory.
 */
bool memory_to_file(struct quib *quib, int fd, off_t base)
{
    page_run run = {.first = 0, .count = 0};
    uint64_t at = 0, start, end;
    int found;
    while ((found = quib_vm_next_data(quib, at, &start, &end)) > 0) {
        for (uint64_t a = start; a < end; a += QUIB_PAGE_SIZE) {
            size_t p = a / QUIB_PAGE_SIZE;
            if (!add_page(quib, fd, base, &run, p, worth_keeping(quib, p)))
                return false;
        }
        at = end;
    }
    if (found < 0 && !resident_pages_to_file(quib, fd, base, &run, at / QUIB_PAGE_SIZE))
        return false;
    return add_page(quib, fd, base, &run, 0, false);
}

void write_core(struct quib *quib, const struct quib_fault_record *fault)
{
    char name[PATH_MAX];
    snprintf(name, sizeof(name), "%s", quib_kernel_path ? quib_kernel_path : "guest");
    char path[PATH_MAX];
    if (snprintf(path, sizeof(path), "%s/%s.%d.core", dump_dir, basename(name), getpid()) >=
        static_cast<int>(sizeof(path))) {
        quib_warn("Could not write guest core in %s: file name too long", dump_dir);
        return;
    }

    struct quib_guest_regs g;
    if (!quib_guest_regs_read(quib, &g)) {
        quib_warn("Could not write guest core %s: reading the registers: %s", path, strerror(errno));
        return;
    }
    if (fault)
        quib_guest_regs_from_fault(fault, &g);

    struct elf_prstatus st = {};
    st.pr_cursig = static_cast<short>(quib_fault_signal(fault));
    st.pr_info.si_signo = st.pr_cursig;
    st.pr_pid = getpid();
    struct user_regs_struct u = user_regs(g);
    memcpy(&st.pr_reg, &u, sizeof(u));
    struct elf_prpsinfo ps = {};
    ps.pr_pid = getpid();
    snprintf(ps.pr_fname, sizeof(ps.pr_fname), "%s", basename(name));
    snprintf(ps.pr_psargs, sizeof(ps.pr_psargs), "%s", quib_kernel_path ? quib_kernel_path : "");

    uint8_t notes[1024];
    size_t nnotes = put_note(notes, NT_PRSTATUS, &st, sizeof(st));
    nnotes += put_note(notes + nnotes, NT_PRPSINFO, &ps, sizeof(ps));

    constexpr size_t headers = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
    const off_t mem_off = static_cast<off_t>((headers + nnotes + QUIB_PAGE_SIZE - 1) / QUIB_PAGE_SIZE * QUIB_PAGE_SIZE);
    Elf64_Ehdr eh = {};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
    eh.e_type = ET_CORE;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof(Elf64_Ehdr);
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 2;
    Elf64_Phdr ph[2] = {};
    ph[0].p_type = PT_NOTE;
    ph[0].p_offset = headers;
    ph[0].p_filesz = nnotes;
    ph[0].p_align = 4;
    ph[1].p_type = PT_LOAD;
    ph[1].p_flags = PF_R | PF_W | PF_X;
    ph[1].p_offset = static_cast<Elf64_Off>(mem_off);
    ph[1].p_vaddr = ph[1].p_paddr = 0;
    ph[1].p_filesz = ph[1].p_memsz = quib->mem_size;
    ph[1].p_align = QUIB_PAGE_SIZE;

    uint8_t head[headers];
    memcpy(head, &eh, sizeof(eh));
    memcpy(head + sizeof(eh), ph, sizeof(ph));

    /* O_EXCL: whatever already has the name, even a FIFO or a dangling link, is left alone and unopened. */
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        quib_warn("Could not write guest core %s: %s", path, strerror(errno));
        return;
    }
    struct stat made;
    bool have_st = fstat(fd, &made) == 0;
    const char *why = nullptr; /* a reason of our own, else errno's */
    if (have_st && !S_ISREG(made.st_mode))
        why = "not a regular file";
    /* A stricter umask would leave it unreadable to its owner; 0600 whatever the umask. */
    bool ok = have_st && !why && ((made.st_mode & 07777) == 0600 || fchmod(fd, 0600) == 0) &&
              write_at(fd, head, headers, 0) && write_at(fd, notes, nnotes, headers) &&
              memory_to_file(quib, fd, mem_off) && ftruncate(fd, mem_off + static_cast<off_t>(quib->mem_size)) == 0;
    int errnum = errno;
    if (close(fd) < 0 && ok) {
        ok = false;
        errnum = errno;
    }
    if (ok) {
        quib_warn("Guest core written to %s", path);
        return;
    }
    char reason[256];
    snprintf(reason, sizeof(reason), "%s", why ? why : strerror(errnum));
    /* A core cut short only misleads; remove it, unless the name has meanwhile been given to another file. */
    struct stat now;
    if (have_st && (lstat(path, &now) != 0 || now.st_dev != made.st_dev || now.st_ino != made.st_ino)) {
        quib_warn("Could not write guest core %s: %s; the partial file is no longer at that name", path, reason);
        return;
    }
    if (unlink(path) != 0) {
        quib_warn("Could not write guest core %s: %s; could not remove the partial file: %s", path, reason,
                  strerror(errno));
        return;
    }
    quib_warn("Could not write guest core %s: %s; the partial file was removed", path, reason);
}

/* Before its first instruction the guest has no state of its own to keep. */
void fatal(struct quib *quib, const char *)
{
    if (quib_core_guest_started)
        write_core(quib, nullptr);
}

void halt(struct quib *quib, int, void *cookie)
{
    if (const struct quib_fault_record *f = quib_fault_in_cookie(cookie))
        write_core(quib, f);
}

int setup(struct quib *quib)
{
    if (!dump_dir)
        return 0;
    QUIB_ASSERT(quib_core_register_fatal_hook(quib, fatal) == 0);
    QUIB_ASSERT(quib_core_register_halt_hook(halt) == 0);
    return 0;
}

} // namespace

struct quib_module quib_module_dump = {
    .name = "dump",
    .setup = setup,
    .handle_cmdarg = handle_cmdarg,
    .usage = usage,
};
