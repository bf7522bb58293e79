/*
 * ELF64 kernel loader: checks the image, reads each loadable segment straight
 * into guest memory at its physical address, zero-fills the rest of it and
 * applies its permissions to the host pages that hold it.
 */
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quib_cpu_x86_64.h"
#include "quib_elf.h"
#include "quib_elf_diagnose.h"
#include "quib_guest_mem.h"
#include "quib_report.h"

bool quib_elf_explain;

namespace {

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

uint64_t page_down(uint64_t a)
{
    return a & ~(QUIB_PAGE_SIZE - 1);
}

uint64_t page_up(uint64_t a)
{
    return (a + QUIB_PAGE_SIZE - 1) & ~(QUIB_PAGE_SIZE - 1);
}

bool overlaps(uint64_t a_start, uint64_t a_end, uint64_t b_start, uint64_t b_end)
{
    return a_start < b_end && b_start < a_end;
}

/* Whether count bytes at offset lie where a file can have bytes at all. */
bool readable_at(uint64_t offset, uint64_t count)
{
    return offset <= static_cast<uint64_t>(LLONG_MAX) && count <= static_cast<uint64_t>(LLONG_MAX) - offset;
}

/*
 * Segment end after the range checks: p_paddr + p_memsz, rounded up to
 * p_align when that is a power of two. False when the segment cannot lie
 * inside guest memory.
 */
/* Rounds *end up to align when that is a power of two (the loader's rule for p_align); false on overflow. */
bool round_to_align(uint64_t align, uint64_t *end)
{
    if (align != 0 && (align & (align - 1)) == 0) {
        if (__builtin_add_overflow(*end, align - 1, end))
            return false;
        *end &= ~(align - 1);
    }
    return true;
}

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
    if (!round_to_align(ph->p_align, &end))
        return false;
    if (end > mem_size)
        return false;
    *p_end = end;
    return true;
}

/* Enough of the file for quib_elf_diagnose: the header, the program headers and, in most images, the notes. */
constexpr size_t DIAGNOSE_PREFIX = 64 * 1024;

/* Says why the image is refused, in the explaining monitor, when its bytes show a cause. */
void explain_refusal(struct load_state *ls)
{
    auto *prefix = static_cast<uint8_t *>(malloc(DIAGNOSE_PREFIX));
    if (!prefix)
        system_error(ls);
    ssize_t n = pread_in_full(ls->fd_kernel, prefix, DIAGNOSE_PREFIX, 0);
    if (n < 0) {
        free(prefix);
        system_error(ls);
    }
    char why[512];
    enum quib_elf_cause cause = quib_elf_diagnose(prefix, static_cast<size_t>(n), why, sizeof(why));
    free(prefix);
    if (cause == QUIB_ELF_NO_CAUSE)
        return;
    release(ls);
    quib_die("%s: %s", ls->file, why);
}

/*
 * Where the image ends for the loader, the largest segment end rounded to its
 * alignment (*p_reach), and the guest memory that holds it (*p_need): a
 * multiple of the 2 MiB granule above every segment's last byte and at least
 * its rounded end. False when a segment is malformed whatever the memory
 * (more file bytes than memory bytes, an end that overflows).
 */
bool memory_needed(const Elf64_Phdr *phdr, unsigned phnum, uint64_t *p_need, uint64_t *p_reach)
{
    uint64_t need = 0, reach = 0;
    for (unsigned i = 0; i < phnum; i++) {
        const Elf64_Phdr *ph = &phdr[i];
        if (ph->p_type != PT_LOAD)
            continue;
        uint64_t end, past;
        if (ph->p_filesz > ph->p_memsz || __builtin_add_overflow(ph->p_paddr, ph->p_memsz, &end) ||
            __builtin_add_overflow(end, 1, &past))
            return false;
        if (!round_to_align(ph->p_align, &end))
            return false;
        if (end > past)
            past = end;
        if (past > need)
            need = past;
        if (end > reach)
            reach = end;
    }
    if (__builtin_add_overflow(need, X86_GUEST_PAGE_SIZE - 1, &need))
        return false;
    *p_need = need & ~(X86_GUEST_PAGE_SIZE - 1);
    *p_reach = reach;
    return true;
}

/* A segment does not fit: in the explaining monitor, says how much memory would hold the image. */
[[noreturn]] void segment_error(struct load_state *ls, const Elf64_Phdr *phdr, unsigned phnum, size_t mem_size)
{
    uint64_t need, reach;
    if (!quib_elf_explain || !memory_needed(phdr, phnum, &need, &reach) || need <= mem_size)
        format_error(ls);
    release(ls);
    if (need > X86_GUEST_MAX_MEM_SIZE)
        quib_die("%s: the image ends at 0x%" PRIx64 ", past the largest guest memory (%zu MiB)", ls->file, reach,
                 X86_GUEST_MAX_MEM_SIZE >> 20);
    quib_die("%s: the image ends at 0x%" PRIx64 ", past guest memory (%zu MiB): give it --mem=%" PRIu64 " at least",
             ls->file, reach, mem_size >> 20, need >> 20);
}

/*
 * What earlier segments left in each host page: 0 when none of their bytes
 * lie there, else the protection plus one in the low 4 bits and, above them,
 * the offset in the page of the last such byte. A segment's bytes are its
 * whole memory image, zero-filled part included: that is where the guest
 * keeps its .bss, with the segment's permissions. Kept per page because a
 * page has one protection, whichever segments share it.
 */
uint16_t page_use[QUIB_MAX_GUEST_PAGES];
uint64_t used_first, used_end; /* the pages recorded since the last clearing */

constexpr unsigned PAGE_USE_PROT_BITS = 4;

void forget_page_use()
{
    if (used_end > used_first)
        memset(page_use + used_first, 0, (used_end - used_first) * sizeof(page_use[0]));
    used_first = used_end = 0;
}

/*
 * Whether the bytes [start, end) may take protection prot in their host
 * pages. A page holding bytes of an earlier segment with another protection
 * cannot serve both, so that is refused. Where the earlier protection is the
 * same but lacks write permission, the new bytes must lie above the earlier
 * ones, in the one page they share: the loader can lift the protection of that
 * page while it writes (*p_lift), but never rewrites bytes it already made
 * non-writable. Writable pages may be overwritten.
 */
bool pages_fit(uint64_t start, uint64_t end, int prot, bool *p_lift)
{
    *p_lift = false;
    for (uint64_t page = start >> QUIB_PAGE_SHIFT; page < page_up(end) >> QUIB_PAGE_SHIFT; page++) {
        uint16_t use = page_use[page];
        if (use == 0)
            continue;
        if ((use & ((1u << PAGE_USE_PROT_BITS) - 1)) != static_cast<unsigned>(prot) + 1)
            return false;
        if (prot & PROT_WRITE)
            continue;
        uint64_t page_start = page << QUIB_PAGE_SHIFT;
        uint64_t first_free = page_start + (use >> PAGE_USE_PROT_BITS) + 1;
        if (start < first_free)
            return false;
        *p_lift = true;
    }
    return true;
}

void note_page_use(uint64_t start, uint64_t end, int prot)
{
    uint64_t first = start >> QUIB_PAGE_SHIFT, last = (end - 1) >> QUIB_PAGE_SHIFT;
    if (used_end == 0 || first < used_first)
        used_first = first;
    if (last + 1 > used_end)
        used_end = last + 1;
    for (uint64_t page = first; page <= last; page++) {
        uint64_t page_start = page << QUIB_PAGE_SHIFT;
        uint64_t last_byte = (end < page_start + QUIB_PAGE_SIZE ? end : page_start + QUIB_PAGE_SIZE) - 1 - page_start;
        if (page_use[page] != 0 && (page_use[page] >> PAGE_USE_PROT_BITS) > last_byte)
            last_byte = page_use[page] >> PAGE_USE_PROT_BITS;
        page_use[page] = static_cast<uint16_t>(last_byte << PAGE_USE_PROT_BITS | (static_cast<unsigned>(prot) + 1));
    }
}

} // namespace

void quib_elf_load(const char *file, uint8_t *mem, size_t mem_size, quib_gpa_t *p_entry, quib_gpa_t *p_end)
{
    struct load_state ls = {.file = file, .fd_kernel = -1, .phdr = nullptr};
    Elf64_Ehdr hdr;

    *p_entry = 0;
    *p_end = 0;
    QUIB_ASSERT(mem_size <= QUIB_MAX_GUEST_PAGES << QUIB_PAGE_SHIFT);
    quib_core_forget_protections();
    forget_page_use();

    ls.fd_kernel = open(file, O_RDONLY | O_CLOEXEC);
    if (ls.fd_kernel < 0)
        system_error(&ls);

    if (quib_elf_explain)
        explain_refusal(&ls);

    ssize_t n = pread_in_full(ls.fd_kernel, &hdr, sizeof(hdr), 0);
    if (n < 0)
        system_error(&ls);
    if (n != sizeof(hdr))
        format_error(&ls);
    if (hdr.e_ident[EI_MAG0] != ELFMAG0 || hdr.e_ident[EI_MAG1] != ELFMAG1 || hdr.e_ident[EI_MAG2] != ELFMAG2 ||
        hdr.e_ident[EI_MAG3] != ELFMAG3 || hdr.e_ident[EI_CLASS] != ELFCLASS64 || hdr.e_type != ET_EXEC ||
        hdr.e_machine != EM_X86_64)
        format_error(&ls);
    /* The table is walked in steps of Elf64_Phdr; any other entry size would misread it. */
    if (hdr.e_phnum != 0 && hdr.e_phentsize != sizeof(Elf64_Phdr))
        format_error(&ls);

    size_t ph_bytes = static_cast<size_t>(hdr.e_phentsize) * hdr.e_phnum;
    if (ph_bytes > 0) {
        ls.phdr = malloc(ph_bytes);
        if (!ls.phdr)
            system_error(&ls);
        if (!readable_at(hdr.e_phoff, ph_bytes))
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
            segment_error(&ls, phdr, hdr.e_phnum, mem_size);
        /*
         * A page has one protection, so a segment's protection covers the
         * host pages holding its bytes, from the page of its first byte to
         * that of its last. An empty segment has none and meets nothing.
         */
        uint64_t bytes_end = ph->p_paddr + ph->p_memsz;
        uint64_t first_page = page_down(ph->p_paddr), pages_end = page_up(bytes_end);
        int prot = prot_of(ph->p_flags);
        bool lift = false;
        if (ph->p_memsz != 0) {
            /* The monitor writes its fixed area after loading; kernel bytes there would be lost. */
            if (overlaps(first_page, pages_end, MONITOR_AREA_START, MONITOR_AREA_END))
                format_error(&ls);
            if (!pages_fit(ph->p_paddr, bytes_end, prot, &lift))
                format_error(&ls);
        }

        if (*p_end < end)
            *p_end = end;

        if (!readable_at(ph->p_offset, ph->p_filesz))
            format_error(&ls);
        /* An earlier segment of the same protection made the shared first page non-writable. */
        if (lift && mprotect(mem + first_page, QUIB_PAGE_SIZE, PROT_READ | PROT_WRITE) != 0)
            system_error(&ls);
        n = pread_in_full(ls.fd_kernel, mem + ph->p_paddr, ph->p_filesz, static_cast<off_t>(ph->p_offset));
        if (n < 0)
            system_error(&ls);
        if (static_cast<uint64_t>(n) != ph->p_filesz)
            format_error(&ls);
        memset(mem + ph->p_paddr + ph->p_filesz, 0, ph->p_memsz - ph->p_filesz);

        if ((prot & PROT_WRITE) && (prot & PROT_EXEC))
            quib_warn("%s: Warning: phdr[%u] requests WRITE and EXEC permissions", file, ph_i);
        if (ph->p_memsz == 0)
            continue;
        if (mprotect(mem + first_page, pages_end - first_page, prot) != 0)
            system_error(&ls);
        quib_core_protect(first_page, pages_end - first_page, prot);
        note_page_use(ph->p_paddr, bytes_end, prot);
    }

    release(&ls);
    *p_entry = hdr.e_entry;
}
