/*
 * ELF64 kernel loader: checks the image, reads each loadable segment straight
 * into guest memory at its physical address, zero-fills the rest of it and
 * applies its permissions to the host mapping.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quib.h"
#include "quib_cpu_x86_64.h"

namespace {

constexpr uint64_t HOST_PAGE_SIZE = 4096;

/* The monitor writes its tables, boot information and command line here. */
constexpr quib_gpa_t MONITOR_AREA_START = X86_GDT_GPA;
constexpr quib_gpa_t MONITOR_AREA_END = X86_CMDLINE_GPA + QUIB_CMDLINE_AREA_SIZE;

/* Released on every way out, so a harness that survives fatal errors leaks nothing. */
struct load_state {
    const char *file;
    int fd_kernel;
    void *phdr;
};

void release(struct load_state *ls)
{
    free(ls->phdr);
    ls->phdr = nullptr;
    if (ls->fd_kernel >= 0)
        close(ls->fd_kernel);
    ls->fd_kernel = -1;
}

[[noreturn]] void format_error(struct load_state *ls)
{
    release(ls);
    quib_die("%s: Exec format error", ls->file);
}

[[noreturn]] void system_error(struct load_state *ls)
{
    int errnum = errno;
    release(ls);
    errno = errnum;
    quib_die_errno("%s", ls->file);
}

ssize_t pread_in_full(int fd, void *buf, size_t count, off_t offset)
{
    if (count > static_cast<size_t>(SSIZE_MAX)) {
        errno = E2BIG;
        return -1;
    }
    auto *p = static_cast<uint8_t *>(buf);
    size_t total = 0;
    while (total < count) {
        ssize_t n = pread(fd, p + total, count - total, offset + static_cast<off_t>(total));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

int prot_of(uint32_t p_flags)
{
    int prot = PROT_NONE;
    if (p_flags & PF_R)
        prot |= PROT_READ;
    if (p_flags & PF_W)
        prot |= PROT_WRITE;
    if (p_flags & PF_X)
        prot |= PROT_EXEC;
    return prot;
}

/*
 * The end of the host range a segment's protection covers: its rounded end,
 * widened to the host page that mprotect() actually changes.
 */
uint64_t protected_end(uint64_t end)
{
    return (end + HOST_PAGE_SIZE - 1) & ~(HOST_PAGE_SIZE - 1);
}

bool overlaps(uint64_t a_start, uint64_t a_end, uint64_t b_start, uint64_t b_end)
{
    return a_start < b_end && b_start < a_end;
}

/*
 * Segment end after the range checks: p_paddr + p_memsz, rounded up to
 * p_align when that is a power of two. False when the segment cannot lie
 * inside guest memory.
 */
bool segment_end(const Elf64_Phdr *ph, size_t mem_size, uint64_t *p_end)
{
    uint64_t end;
    if (ph->p_paddr >= mem_size)
        return false;
    if (__builtin_add_overflow(ph->p_paddr, ph->p_filesz, &end) || end >= mem_size)
        return false;
    if (__builtin_add_overflow(ph->p_paddr, ph->p_memsz, &end) || end >= mem_size)
        return false;
    if (ph->p_filesz > ph->p_memsz)
        return false;
    uint64_t align = ph->p_align;
    if (align != 0 && (align & (align - 1)) == 0) {
        if (__builtin_add_overflow(end, align - 1, &end))
            return false;
        end &= ~(align - 1);
    }
    if (end > mem_size)
        return false;
    *p_end = end;
    return true;
}

/*
 * Whether an earlier segment left part of the host pages [start, end) covers
 * without write permission: the core keeps those pages marked.
 */
bool hits_read_only(uint64_t start, uint64_t end)
{
    return end > start && quib_pages_marked(quib_core_unwritable, start, protected_end(end));
}

} // namespace

void quib_elf_load(const char *file, uint8_t *mem, size_t mem_size, quib_gpa_t *p_entry, quib_gpa_t *p_end)
{
    struct load_state ls = {.file = file, .fd_kernel = -1, .phdr = nullptr};
    Elf64_Ehdr hdr;

    *p_entry = 0;
    *p_end = 0;
    quib_core_forget_protections();

    ls.fd_kernel = open(file, O_RDONLY | O_CLOEXEC);
    if (ls.fd_kernel < 0)
        system_error(&ls);

    ssize_t n = pread_in_full(ls.fd_kernel, &hdr, sizeof(hdr), 0);
    if (n < 0)
        system_error(&ls);
    if (n != sizeof(hdr))
        format_error(&ls);
    if (hdr.e_ident[EI_MAG0] != ELFMAG0 || hdr.e_ident[EI_MAG1] != ELFMAG1 ||
        hdr.e_ident[EI_MAG2] != ELFMAG2 || hdr.e_ident[EI_MAG3] != ELFMAG3 ||
        hdr.e_ident[EI_CLASS] != ELFCLASS64 || hdr.e_type != ET_EXEC || hdr.e_machine != EM_X86_64)
        format_error(&ls);
    /* The table is walked in steps of Elf64_Phdr; any other entry size would misread it. */
    if (hdr.e_phnum != 0 && hdr.e_phentsize != sizeof(Elf64_Phdr))
        format_error(&ls);

    size_t ph_bytes = static_cast<size_t>(hdr.e_phentsize) * hdr.e_phnum;
    if (ph_bytes > 0) {
        ls.phdr = malloc(ph_bytes);
        if (!ls.phdr)
            system_error(&ls);
        if (hdr.e_phoff > static_cast<uint64_t>(LLONG_MAX))
            format_error(&ls);
        n = pread_in_full(ls.fd_kernel, ls.phdr, ph_bytes, static_cast<off_t>(hdr.e_phoff));
        if (n < 0)
            system_error(&ls);
        if (static_cast<size_t>(n) != ph_bytes)
            format_error(&ls);
    }

    const auto *phdr = static_cast<const Elf64_Phdr *>(ls.phdr);
    for (unsigned ph_i = 0; ph_i < hdr.e_phnum; ph_i++) {
        const Elf64_Phdr *ph = &phdr[ph_i];
        if (ph->p_type != PT_LOAD)
            continue;

        uint64_t end;
        if (!segment_end(ph, mem_size, &end))
            format_error(&ls);
        /* The monitor writes its fixed area after loading; kernel bytes there would be lost. */
        if (overlaps(ph->p_paddr, protected_end(end), MONITOR_AREA_START, MONITOR_AREA_END))
            format_error(&ls);
        /* A range already made non-writable could be neither read into nor zero-filled. */
        if (hits_read_only(ph->p_paddr, end))
            format_error(&ls);

        if (*p_end < end)
            *p_end = end;

        if (ph->p_offset > static_cast<uint64_t>(LLONG_MAX))
            format_error(&ls);
        n = pread_in_full(ls.fd_kernel, mem + ph->p_paddr, ph->p_filesz, static_cast<off_t>(ph->p_offset));
        if (n < 0)
            system_error(&ls);
        if (static_cast<uint64_t>(n) != ph->p_filesz)
            format_error(&ls);
        memset(mem + ph->p_paddr + ph->p_filesz, 0, ph->p_memsz - ph->p_filesz);

        int prot = prot_of(ph->p_flags);
        if ((prot & PROT_WRITE) && (prot & PROT_EXEC))
            quib_warn("%s: Warning: phdr[%u] requests WRITE and EXEC permissions", file, ph_i);
        if (mprotect(mem + ph->p_paddr, end - ph->p_paddr, prot) != 0)
            system_error(&ls);
        quib_core_protect(ph->p_paddr, end - ph->p_paddr, prot);
    }

    release(&ls);
    *p_entry = hdr.e_entry;
}
