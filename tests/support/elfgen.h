// Builds ELF64 images in memory for loader tests, fuzz seeds and test guests.
#ifndef QUIB_TESTS_ELFGEN_H
#define QUIB_TESTS_ELFGEN_H

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <string>
#include <vector>

namespace elfgen {

struct segment {
    uint32_t type = PT_LOAD;
    uint32_t flags = PF_R;
    uint64_t paddr = 0x100000;
    uint64_t memsz = 0; // 0: same as the data size
    uint64_t align = 0x1000;
    std::vector<uint8_t> data; // the file bytes
    // Overrides for crafted images; the defaults describe data honestly.
    bool raw = false; // use offset/filesz below instead of the computed ones
    uint64_t offset = 0;
    uint64_t filesz = 0;
};

struct image {
    uint64_t entry = 0x100000;
    uint16_t type = ET_EXEC;
    uint16_t machine = EM_X86_64;
    uint8_t elf_class = ELFCLASS64;
    uint16_t phentsize = sizeof(Elf64_Phdr);
    int phnum = -1; // -1: the number of segments
    uint64_t phoff = sizeof(Elf64_Ehdr);
    std::vector<segment> segments;
};

// Header, program headers, then each segment's bytes at a 4 KiB-aligned offset.
inline std::vector<uint8_t> build(const image &img)
{
    size_t nseg = img.segments.size();
    // A crafted phoff may point anywhere; the table is only written where it fits.
    size_t table_end;
    bool table_fits =
        !__builtin_add_overflow(img.phoff, nseg * sizeof(Elf64_Phdr), &table_end) && table_end <= (size_t{1} << 32);
    if (!table_fits)
        table_end = sizeof(Elf64_Ehdr);
    size_t off = (table_end + 0xfff) & ~size_t{0xfff};
    std::vector<Elf64_Phdr> phdrs;
    std::vector<std::pair<size_t, const std::vector<uint8_t> *>> blobs;
    for (const segment &s : img.segments) {
        Elf64_Phdr ph = {};
        ph.p_type = s.type;
        ph.p_flags = s.flags;
        ph.p_vaddr = ph.p_paddr = s.paddr;
        ph.p_align = s.align;
        if (s.raw) {
            ph.p_offset = s.offset;
            ph.p_filesz = s.filesz;
        } else {
            ph.p_offset = s.data.empty() ? 0 : off;
            ph.p_filesz = s.data.size();
        }
        ph.p_memsz = s.memsz ? s.memsz : s.data.size();
        if (!s.data.empty()) {
            blobs.emplace_back(s.raw ? s.offset : off, &s.data);
            if (!s.raw)
                off = (off + s.data.size() + 0xfff) & ~size_t{0xfff};
        }
        phdrs.push_back(ph);
    }
    size_t size = table_end;
    for (auto &b : blobs)
        size = std::max(size, b.first + b.second->size());
    std::vector<uint8_t> out(size, 0);

    Elf64_Ehdr eh = {};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = img.elf_class;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = img.type;
    eh.e_machine = img.machine;
    eh.e_version = EV_CURRENT;
    eh.e_entry = img.entry;
    eh.e_phoff = img.phoff;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_phentsize = img.phentsize;
    eh.e_phnum = static_cast<uint16_t>(img.phnum >= 0 ? img.phnum : static_cast<int>(nseg));
    memcpy(out.data(), &eh, sizeof(eh));
    if (table_fits && !phdrs.empty() && table_end <= out.size())
        memcpy(out.data() + img.phoff, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr));
    for (auto &b : blobs)
        memcpy(out.data() + b.first, b.second->data(), b.second->size());
    return out;
}

// A tiny guest: `code` at 1 MiB, R+X.
inline std::vector<uint8_t> code_image(std::vector<uint8_t> code)
{
    image img;
    segment text;
    text.flags = PF_R | PF_X;
    text.data = std::move(code);
    img.segments.push_back(text);
    return build(img);
}

} // namespace elfgen

#endif
