/*
 * Fuzz target for the kernel loader. Each input is an image file: it is
 * written to a memory file and loaded into fresh guest memory that sits
 * between two inaccessible pages, as the monitor maps it. A format or system
 * error is an expected outcome; the exit hook jumps back here instead of
 * ending the process.
 *
 * A model of the loader's rules, written pairwise over the segments rather
 * than page by page as the loader keeps them, says whether the image must be
 * accepted; the loader must agree. After a load that succeeded, the target
 * checks what the monitor relies on: the kernel end is the largest rounded
 * segment end and lies inside guest memory, the entry point is the header's,
 * the monitor's fixed area is still writable, the pages marked unwritable and
 * unreadable for the checked access are exactly those holding bytes of the
 * segments lacking the permission, and every segment that no later one
 * overlaps holds its file bytes followed by zeros. After every input, no
 * descriptor may be left open.
 */
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "guest_mem.h"
#include "quib_cpu_x86_64.h"
#include "quib_elf.h"
#include "quib_elf_diagnose.h"
#include "quib_guest_mem.h"
#include "quib_report.h"
#include "util.h"

namespace {

int image_fd = -1;
char image_path[64];
int lowest_free_fd = -1;
jmp_buf back_to_target;
/* File scope, so their values survive the jump back. */
quib_gpa_t got_entry, got_kend;

void exit_hook(int)
{
    longjmp(back_to_target, 1);
}

[[noreturn]] void broken(const char *what)
{
    fprintf(stderr, "loader fuzz: %s\n", what);
    abort();
}

void setup_once()
{
    image_fd = memfd_create("quib-fuzz-image", MFD_CLOEXEC);
    if (image_fd < 0)
        broken("memfd_create failed");
    snprintf(image_path, sizeof(image_path), "/proc/self/fd/%d", image_fd);
    lowest_free_fd = fcntl(image_fd, F_DUPFD, 0);
    if (lowest_free_fd < 0)
        broken("cannot probe the descriptor table");
    close(lowest_free_fd);
    quib_exit_hook = exit_hook;
}

/*
 * Byte 15 of the identification is padding the loader never reads; it picks
 * the guest memory size, so the same input always meets the same memory.
 */
size_t mem_size_for(const uint8_t *data, size_t size)
{
    uint8_t sel = size > 15 ? data[15] : 0;
    if (sel == 0xff)
        return X86_GUEST_MAX_MEM_SIZE;
    static const size_t sizes[] = {2u << 20, 2u << 20, 4u << 20, 64u << 20};
    return sizes[sel & 3];
}

void write_image(const uint8_t *data, size_t size)
{
    if (ftruncate(image_fd, 0) != 0 || lseek(image_fd, 0, SEEK_SET) != 0)
        broken("ftruncate failed");
    if (!quibtest::write_all(image_fd, data, size))
        broken("write failed");
}

bool add_ok(uint64_t a, uint64_t b, uint64_t *sum)
{
    return !__builtin_add_overflow(a, b, sum);
}

bool overlaps(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len)
{
    return a < b + b_len && b < a + a_len;
}

/* A segment's end rounded up to its alignment, when that is a power of two. */
uint64_t rounded_end(const Elf64_Phdr &ph)
{
    uint64_t end = ph.p_paddr + ph.p_memsz;
    if (ph.p_align && !(ph.p_align & (ph.p_align - 1)))
        end = (end + ph.p_align - 1) & ~(ph.p_align - 1);
    return end;
}

/* The kernel end the loader must report for an image it accepted. */
uint64_t expected_end(const Elf64_Ehdr &eh, const uint8_t *data)
{
    uint64_t kend = 0;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        memcpy(&ph, data + eh.e_phoff + i * sizeof(ph), sizeof(ph));
        if (ph.p_type == PT_LOAD && rounded_end(ph) > kend)
            kend = rounded_end(ph);
    }
    return kend;
}

/* The host pages holding a segment's bytes, [*first, *end); empty for an empty segment. */
void pages_of(const Elf64_Phdr &ph, uint64_t *first, uint64_t *end)
{
    *first = ph.p_paddr & ~uint64_t{4095};
    *end = ph.p_memsz == 0 ? *first : (ph.p_paddr + ph.p_memsz + 4095) & ~uint64_t{4095};
}

int prot_of(uint32_t flags)
{
    return flags & (PF_R | PF_W | PF_X);
}

/*
 * Whether the loader must accept the image: the header and the table, each
 * segment's range and rounding, its pages clear of the monitor's area, its
 * file bytes present, and against every earlier segment: no shared page with
 * another protection, and no shared page of a non-writable one unless this
 * segment starts after that one's bytes.
 */
bool predict_accepted(const uint8_t *data, size_t size, size_t mem_size)
{
    Elf64_Ehdr eh;
    if (size < sizeof(eh))
        return false;
    memcpy(&eh, data, sizeof(eh));
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_type != ET_EXEC ||
        eh.e_machine != EM_X86_64)
        return false;
    if (eh.e_phnum == 0)
        return true;
    uint64_t table_end;
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || !add_ok(eh.e_phoff, eh.e_phnum * sizeof(Elf64_Phdr), &table_end) ||
        table_end > size)
        return false;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        memcpy(&ph, data + eh.e_phoff + i * sizeof(ph), sizeof(ph));
        if (ph.p_type != PT_LOAD)
            continue;
        uint64_t file_end, mem_end, rounded;
        if (ph.p_paddr >= mem_size || !add_ok(ph.p_paddr, ph.p_filesz, &file_end) || file_end >= mem_size ||
            !add_ok(ph.p_paddr, ph.p_memsz, &mem_end) || mem_end >= mem_size || ph.p_filesz > ph.p_memsz)
            return false;
        rounded = mem_end;
        if (ph.p_align && !(ph.p_align & (ph.p_align - 1))) {
            if (!add_ok(mem_end, ph.p_align - 1, &rounded))
                return false;
            rounded &= ~(ph.p_align - 1);
        }
        if (rounded > mem_size)
            return false;
        uint64_t first, end;
        pages_of(ph, &first, &end);
        if (first < end && overlaps(first, end - first, X86_GDT_GPA, 0x7000))
            return false;
        for (unsigned j = 0; j < i && first < end; j++) {
            Elf64_Phdr earlier;
            memcpy(&earlier, data + eh.e_phoff + j * sizeof(earlier), sizeof(earlier));
            uint64_t e_first, e_end;
            pages_of(earlier, &e_first, &e_end);
            if (earlier.p_type != PT_LOAD || e_first == e_end ||
                !overlaps(first, end - first, e_first, e_end - e_first))
                continue;
            if (prot_of(earlier.p_flags) != prot_of(ph.p_flags))
                return false;
            if (!(ph.p_flags & PF_W) && ph.p_paddr < earlier.p_paddr + earlier.p_memsz)
                return false;
        }
        if (ph.p_filesz == 0 ? ph.p_offset > static_cast<uint64_t>(LLONG_MAX)
                             : !add_ok(ph.p_offset, ph.p_filesz, &file_end) || file_end > size)
            return false;
    }
    return true;
}

/*
 * The pages the checked access must refuse: every page holding bytes of a
 * segment without write permission, and for reads every page holding bytes of
 * one without any permission.
 */
void check_protection_maps(const Elf64_Ehdr &eh, const uint8_t *data)
{
    static uint64_t unwritable[QUIB_MAX_GUEST_PAGES / 64], unreadable[QUIB_MAX_GUEST_PAGES / 64];
    memset(unwritable, 0, sizeof(unwritable));
    memset(unreadable, 0, sizeof(unreadable));
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        memcpy(&ph, data + eh.e_phoff + i * sizeof(ph), sizeof(ph));
        uint64_t first, end;
        pages_of(ph, &first, &end);
        if (ph.p_type != PT_LOAD)
            continue;
        for (uint64_t page = first >> QUIB_PAGE_SHIFT; page < end >> QUIB_PAGE_SHIFT; page++) {
            if (!(ph.p_flags & PF_W))
                unwritable[page / 64] |= 1ull << (page % 64);
            if (!(ph.p_flags & (PF_R | PF_W))) /* execute-only counts as unreadable */
                unreadable[page / 64] |= 1ull << (page % 64);
        }
    }
    /* Whole maps: a mark beyond guest memory is as wrong as a missing one. */
    if (memcmp(quib_core_unwritable, unwritable, sizeof(unwritable)) != 0)
        broken("the write map disagrees with the segments");
    if (memcmp(quib_core_unreadable, unreadable, sizeof(unreadable)) != 0)
        broken("the read map disagrees with the segments");
}

void check_accepted(const uint8_t *data, size_t size, uint8_t *mem, size_t mem_size, quib_gpa_t entry, quib_gpa_t kend)
{
    Elf64_Ehdr eh;
    if (size < sizeof(eh))
        broken("accepted an image shorter than its header");
    memcpy(&eh, data, sizeof(eh));
    if (entry != eh.e_entry)
        broken("entry point differs from e_entry");
    if (kend > mem_size)
        broken("kernel end lies beyond guest memory");
    if (eh.e_phnum != 0 && (eh.e_phoff > size || size - eh.e_phoff < eh.e_phnum * sizeof(Elf64_Phdr)))
        broken("accepted an image whose table runs past the file");
    if (kend != expected_end(eh, data))
        broken("kernel end is not the largest rounded segment end");
    check_protection_maps(eh, data);

    /* The monitor writes its tables here next; that must not fault. */
    memset(mem + X86_GDT_GPA, 0xa5, X86_CMDLINE_GPA + QUIB_CMDLINE_AREA_SIZE - X86_GDT_GPA);

    if (mprotect(mem, mem_size, PROT_READ) != 0)
        broken("mprotect of guest memory failed");
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        memcpy(&ph, data + eh.e_phoff + i * sizeof(ph), sizeof(ph));
        if (ph.p_type != PT_LOAD)
            continue;
        uint64_t seg_end, file_end;
        if (!add_ok(ph.p_paddr, ph.p_memsz, &seg_end) || seg_end >= mem_size)
            broken("accepted a segment outside guest memory");
        if (ph.p_filesz && (!add_ok(ph.p_offset, ph.p_filesz, &file_end) || file_end > size))
            broken("accepted a segment that runs past the file");
        if (ph.p_filesz > ph.p_memsz)
            continue; /* how much lands there is the loader's choice */
        bool overwritten = overlaps(ph.p_paddr, ph.p_memsz, X86_GDT_GPA, 0x7000);
        for (unsigned j = i + 1; j < eh.e_phnum && !overwritten; j++) {
            Elf64_Phdr later;
            memcpy(&later, data + eh.e_phoff + j * sizeof(later), sizeof(later));
            overwritten = later.p_type == PT_LOAD && overlaps(ph.p_paddr, ph.p_memsz, later.p_paddr, later.p_memsz);
        }
        if (overwritten)
            continue;
        if (memcmp(mem + ph.p_paddr, data + ph.p_offset, ph.p_filesz) != 0)
            broken("segment bytes differ from the file");
        for (uint64_t k = ph.p_filesz; k < ph.p_memsz; k++)
            if (mem[ph.p_paddr + k] != 0)
                broken("segment tail is not zero-filled");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (image_fd < 0)
        setup_once();
    write_image(data, size);
    size_t mem_size = mem_size_for(data, size);
    quibtest::guest_mem g = quibtest::map_guest_mem(mem_size);
    if (!g.mem)
        broken("cannot map guest memory");
    uint8_t *mem = g.mem;

    bool accept = predict_accepted(data, size, mem_size);
    /*
     * The extended monitor's classifier reads the same bytes: it must stay
     * inside them, and never blame an image the loader takes for anything
     * but being a Linux program.
     */
    char why[512];
    why[sizeof(why) - 1] = 1;
    enum quib_elf_cause cause = quib_elf_diagnose(data, size, why, sizeof(why) - 1);
    if (why[sizeof(why) - 1] != 1 || strnlen(why, sizeof(why) - 1) == sizeof(why) - 1)
        broken("the classifier wrote past its buffer or left it unterminated");
    if ((cause == QUIB_ELF_NO_CAUSE) != (why[0] == 0))
        broken("the classifier's cause and text disagree");
    if (accept && cause != QUIB_ELF_NO_CAUSE && cause != QUIB_ELF_LINUX)
        broken("the classifier blamed an image the loader accepts");
    /* Byte 14, padding too, picks the explaining loader, which refuses a Linux program as well. */
    quib_elf_explain = size > 14 && (data[14] & 1);
    if (quib_elf_explain && cause == QUIB_ELF_LINUX)
        accept = false;
    got_entry = got_kend = ~0ull;
    if (setjmp(back_to_target) == 0) {
        quib_elf_load(image_path, mem, mem_size, &got_entry, &got_kend);
        if (!accept)
            broken("accepted an image the rules refuse");
        check_accepted(data, size, mem, mem_size, got_entry, got_kend);
    } else {
        if (got_entry != 0)
            broken("a refused image left an entry point"); /* it is stored last */
        if (accept)
            broken("refused an image the rules accept");
    }

    if (munmap(g.reservation, g.reservation_size) != 0)
        broken("munmap failed");
    int probe = fcntl(image_fd, F_DUPFD, 0);
    if (probe != lowest_free_fd)
        broken("the loader left a descriptor open");
    close(probe);
    return 0;
}
