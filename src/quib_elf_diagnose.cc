/*
 * Why a file is not a kernel the monitor runs: header checks in the loader's
 * order, then the signs of a Linux program, then position independence, each
 * with its remedy. Every read is bounded by the bytes given.
 */
#include <cstdio>
#include <cstring>
#include <elf.h>

#include "quib_elf_diagnose.h"

namespace {

const char KIT_HINT[] = "build it freestanding against the guest kit (quib_add_guest, or pkg-config dravo-quib-guest)";

struct bytes_view {
    const uint8_t *p;
    size_t len;
};

/* Whether [off, off + n) lies inside the bytes given. */
bool inside(const bytes_view &b, uint64_t off, uint64_t n)
{
    return off <= b.len && n <= b.len - off;
}

template <typename T>
T get(const bytes_view &b, uint64_t off)
{
    T v;
    memcpy(&v, b.p + off, sizeof(v));
    return v;
}

const char *machine_name(unsigned machine)
{
    switch (machine) {
    case EM_NONE:
        return "no machine";
    case EM_386:
        return "i386";
    case EM_ARM:
        return "32-bit ARM";
    case EM_AARCH64:
        return "AArch64";
    case EM_RISCV:
        return "RISC-V";
    case EM_PPC64:
        return "64-bit PowerPC";
    case EM_PPC:
        return "PowerPC";
    case EM_S390:
        return "s390";
    case EM_MIPS:
        return "MIPS";
    case 258: /* EM_LOONGARCH, missing from older headers */
        return "LoongArch";
    default:
        return "another machine";
    }
}

/* The program header table, when all of it lies inside the bytes given. */
struct phdr_table {
    uint64_t off;
    uint64_t entsize;
    unsigned num;
};

bool phdrs_of(const bytes_view &b, const Elf64_Ehdr &eh, phdr_table *t)
{
    if (eh.e_phentsize < sizeof(Elf64_Phdr) || eh.e_phnum == 0)
        return false;
    uint64_t size = uint64_t{eh.e_phentsize} * eh.e_phnum;
    if (!inside(b, eh.e_phoff, size))
        return false;
    *t = {.off = eh.e_phoff, .entsize = eh.e_phentsize, .num = eh.e_phnum};
    return true;
}

Elf64_Phdr phdr_at(const bytes_view &b, const phdr_table &t, unsigned i)
{
    return get<Elf64_Phdr>(b, t.off + i * t.entsize);
}

uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) & ~(a - 1);
}

/* A GNU ABI-tag note naming Linux in the PT_NOTE segment ph. */
bool linux_abi_note(const bytes_view &b, const Elf64_Phdr &ph)
{
    if (!inside(b, ph.p_offset, ph.p_filesz))
        return false;
    /* In a segment aligned to 8 the description and the next note start 8-aligned (from the note's start). */
    uint64_t a = ph.p_align == 8 ? 8 : 4;
    uint64_t at = ph.p_offset, end = ph.p_offset + ph.p_filesz;
    while (end - at >= sizeof(Elf64_Nhdr)) {
        auto nh = get<Elf64_Nhdr>(b, at);
        uint64_t name = at + sizeof(Elf64_Nhdr);
        uint64_t desc = at + align_up(sizeof(Elf64_Nhdr) + uint64_t{nh.n_namesz}, a);
        uint64_t next = at + align_up(desc - at + nh.n_descsz, a);
        if (next > end || next <= at)
            return false;
        if (nh.n_type == NT_GNU_ABI_TAG && nh.n_namesz == 4 && memcmp(b.p + name, "GNU", 4) == 0 && nh.n_descsz >= 4 &&
            get<uint32_t>(b, desc) == ELF_NOTE_OS_LINUX)
            return true;
        at = next;
    }
    return false;
}

/* The file offset of virtual address v, through the loadable segments. */
bool offset_of(const bytes_view &b, const phdr_table &t, uint64_t v, uint64_t *off)
{
    for (unsigned i = 0; i < t.num; i++) {
        Elf64_Phdr ph = phdr_at(b, t, i);
        if (ph.p_type == PT_LOAD && v >= ph.p_vaddr && v - ph.p_vaddr < ph.p_filesz) {
            *off = ph.p_offset + (v - ph.p_vaddr);
            return true;
        }
    }
    return false;
}

/*
 * The first shared library the PT_DYNAMIC segment ph asks for: true when it
 * asks for one, with its name in name (or empty when the name lies past the
 * bytes given).
 */
bool needed_library(const bytes_view &b, const phdr_table &t, const Elf64_Phdr &ph, char *name, size_t name_size)
{
    if (!inside(b, ph.p_offset, ph.p_filesz))
        return false;
    uint64_t strtab = 0, needed = 0;
    bool any = false, have_strtab = false;
    for (uint64_t at = ph.p_offset; ph.p_offset + ph.p_filesz - at >= sizeof(Elf64_Dyn); at += sizeof(Elf64_Dyn)) {
        auto d = get<Elf64_Dyn>(b, at);
        if (d.d_tag == DT_NULL)
            break;
        if (d.d_tag == DT_NEEDED && !any) {
            any = true;
            needed = d.d_un.d_val;
        }
        if (d.d_tag == DT_STRTAB) {
            have_strtab = true;
            strtab = d.d_un.d_ptr;
        }
    }
    name[0] = 0;
    if (!any)
        return false;
    uint64_t off;
    if (have_strtab && offset_of(b, t, strtab, &off) && !__builtin_add_overflow(off, needed, &off) && off < b.len) {
        size_t n = strnlen(reinterpret_cast<const char *>(b.p + off), b.len - off);
        if (off + n < b.len && n < name_size) {
            memcpy(name, b.p + off, n);
            name[n] = 0;
        }
    }
    return true;
}

/* Whether the image shows a sign of being a Linux program; the sign goes into sign. */
bool linux_program(const bytes_view &b, const Elf64_Ehdr &eh, char *sign, size_t sign_size)
{
    phdr_table t;
    bool have_table = phdrs_of(b, eh, &t);
    for (unsigned i = 0; have_table && i < t.num; i++) {
        Elf64_Phdr ph = phdr_at(b, t, i);
        char lib[128];
        if (ph.p_type == PT_DYNAMIC && needed_library(b, t, ph, lib, sizeof(lib))) {
            if (lib[0])
                snprintf(sign, sign_size, "it needs the shared library %s", lib);
            else
                snprintf(sign, sign_size, "it needs shared libraries");
            return true;
        }
    }
    for (unsigned i = 0; have_table && i < t.num; i++) {
        Elf64_Phdr ph = phdr_at(b, t, i);
        if (ph.p_type == PT_NOTE && linux_abi_note(b, ph)) {
            snprintf(sign, sign_size, "it carries the C library's Linux ABI note");
            return true;
        }
    }
    return false;
}

} // namespace

enum quib_elf_cause quib_elf_diagnose(const uint8_t *bytes, size_t len, char *why, size_t why_size)
{
    const bytes_view b = {.p = bytes, .len = len};
    if (why_size)
        why[0] = 0;
    if (len >= 2 && bytes[0] == '#' && bytes[1] == '!') {
        snprintf(why, why_size, "a script (#!), not an ELF executable: the monitor runs x86-64 ELF64 executables");
        return QUIB_ELF_SCRIPT;
    }
    if (len < SELFMAG || memcmp(bytes, ELFMAG, SELFMAG) != 0) {
        snprintf(why, why_size, "not an ELF file (no ELF magic number): the monitor runs x86-64 ELF64 executables");
        return QUIB_ELF_NOT_ELF;
    }
    if (len < sizeof(Elf64_Ehdr) && (len <= EI_CLASS || bytes[EI_CLASS] == ELFCLASS64)) {
        snprintf(why, why_size, "only %zu bytes, shorter than an ELF64 header (64 bytes): a truncated file", len);
        return QUIB_ELF_TOO_SHORT;
    }
    if (bytes[EI_CLASS] != ELFCLASS64) {
        if (bytes[EI_CLASS] == ELFCLASS32)
            snprintf(why, why_size,
                     "a 32-bit ELF file: the monitor runs 64-bit (ELFCLASS64) x86-64 executables; build without -m32");
        else
            snprintf(why, why_size, "an ELF file of class %u, not 64-bit (ELFCLASS64)", bytes[EI_CLASS]);
        return QUIB_ELF_32BIT;
    }
    auto eh = get<Elf64_Ehdr>(b, 0);
    /* The loader reads the header as little-endian and never looks at EI_DATA, nor does this. */
    if (eh.e_machine != EM_X86_64 && eh.e_ident[EI_DATA] == ELFDATA2MSB) {
        snprintf(why, why_size, "a big-endian ELF file, for another machine: the monitor runs x86-64 executables");
        return QUIB_ELF_BIG_ENDIAN;
    }
    if (eh.e_machine != EM_X86_64) {
        snprintf(why, why_size, "an ELF file for %s (e_machine %u), not x86-64", machine_name(eh.e_machine),
                 eh.e_machine);
        return QUIB_ELF_MACHINE;
    }
    if (eh.e_type == ET_REL) {
        snprintf(why, why_size,
                 "a relocatable object (ET_REL, a .o), not an executable: link it into one against the guest kit "
                 "(quib_add_guest, or pkg-config dravo-quib-guest)");
        return QUIB_ELF_RELOCATABLE;
    }
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) {
        if (eh.e_type == ET_CORE)
            snprintf(why, why_size, "a core file (ET_CORE), not an executable");
        else
            snprintf(why, why_size, "an ELF file of type %u, not an executable (ET_EXEC)", eh.e_type);
        return QUIB_ELF_NOT_EXEC;
    }
    char sign[192];
    if (linux_program(b, eh, sign, sizeof(sign))) {
        snprintf(why, why_size, "a Linux program (%s): it would make system calls, which a unikernel cannot; %s", sign,
                 KIT_HINT);
        return QUIB_ELF_LINUX;
    }
    if (eh.e_type == ET_DYN) {
        snprintf(why, why_size,
                 "a position-independent executable (ET_DYN), as most compilers make by default: the monitor loads "
                 "an image at the addresses it was linked for; compile with -fno-pie and link with -static -no-pie");
        return QUIB_ELF_PIE;
    }
    return QUIB_ELF_NO_CAUSE;
}
