/*
 * Writes the loader's seed corpus: images a guest build would produce and
 * images broken in one way each, so the fuzzer starts next to every check.
 * Byte 15 of an image (identification padding) picks the guest memory size
 * in the fuzz target: 0 for 2 MiB, 2 for 4 MiB, 3 for 64 MiB, 0xff for 1 GiB.
 *
 *   quib_loader_seeds DIR
 */
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "elfgen.h"

namespace {

constexpr uint64_t MIB = 1 << 20;

struct seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Every add() appends here and nothing reaches the disk until main() writes the whole list. A name
// has to be unique, because it becomes the file name and a second seed with the same name would
// overwrite the first.
std::vector<seed> seeds;

// Takes the bytes by value, so stamping the memory size leaves the caller's image untouched and
// the caller can go on modifying it for the next seed.
void add(const std::string &name, std::vector<uint8_t> bytes, uint8_t mem_sel = 0)
{
    // An input of 15 bytes or fewer has no selector byte; the fuzz target then assumes 0, which is
    // 2 MiB.
    if (bytes.size() > 15)
        bytes[15] = mem_sel;
    seeds.push_back({name, std::move(bytes)});
}

elfgen::segment seg(uint64_t paddr, uint32_t flags, size_t len, uint64_t memsz = 0, uint64_t align = 0x1000)
{
    elfgen::segment s;
    s.paddr = paddr;
    s.flags = flags;
    s.memsz = memsz;
    s.align = align;
    // Neighbouring bytes differ, so data loaded at a slightly wrong offset fails the target's
    // comparison. The value wraps after 0xff: byte 111 is 0xff and byte 112 is 0.
    for (size_t i = 0; i < len; i++)
        s.data.push_back(static_cast<uint8_t>(0x90 + i));
    return s;
}

/* Text, rodata, data+bss at 1 MiB, as the guest linker script lays them out. */
elfgen::image guest_like()
{
    elfgen::image img;
    img.segments.push_back(seg(0x100000, PF_R | PF_X, 300));
    img.segments.push_back(seg(0x101000, PF_R, 64));
    // 32 file bytes in 0x3000 of memory leave a tail from 0x102020 to 0x105000 that the loader has
    // to zero.
    img.segments.push_back(seg(0x102000, PF_R | PF_W, 32, 0x3000));
    return img;
}

elfgen::image one(elfgen::segment s)
{
    elfgen::image img;
    img.segments.push_back(std::move(s));
    return img;
}

void header_seeds()
{
    std::vector<uint8_t> good = elfgen::build(guest_like());
    add("empty", {});
    // One byte short of the 64-byte Elf64_Ehdr.
    add("short-header", std::vector<uint8_t>(good.begin(), good.begin() + 63));
    add("zeros-8k", std::vector<uint8_t>(8192, 0));
    std::vector<uint8_t> b = good;
    b[0] = 0x7e;
    add("bad-magic", b);
    b = good;
    b[4] = ELFCLASS32;
    add("elf32", b);
    b = good;
    b[5] = 0x77; /* data encoding is not examined */
    b[6] = 0x55;
    add("odd-encoding-version", b);
    elfgen::image img = guest_like();
    img.type = ET_DYN;
    add("et-dyn", elfgen::build(img));
    img.type = ET_REL;
    add("et-rel", elfgen::build(img));
    img = guest_like();
    img.machine = EM_386;
    add("em-386", elfgen::build(img));
}

void table_seeds()
{
    elfgen::image img = guest_like();
    // The target's model accepts an image without program headers and expects a kernel end of 0.
    img.phnum = 0;
    add("phnum-0", elfgen::build(img));
    img = guest_like();
    img.phnum = 40; /* the table runs past the end of the file */
    std::vector<uint8_t> b = elfgen::build(img);
    // Forty headers of 56 bytes would need 2240 bytes, but the whole file is cut to 64 + 3 * 56 =
    // 232.
    b.resize(sizeof(Elf64_Ehdr) + 3 * sizeof(Elf64_Phdr));
    add("table-past-eof", b);
    b = elfgen::build(guest_like());
    // Adding the three headers' 168 bytes to this offset wraps to 159, which lies inside the file,
    // so a bounds check that ignores overflow would let it through.
    uint64_t phoff = ~0ull - 8;
    memcpy(b.data() + offsetof(Elf64_Ehdr, e_phoff), &phoff, sizeof(phoff));
    add("phoff-huge", b);
    img = guest_like();
    // 64 and, below, 32 lie on either side of the 56 bytes of an Elf64_Phdr, the one size the
    // model accepts.
    img.phentsize = 64;
    add("phentsize-64", elfgen::build(img));
    img.phentsize = 32;
    add("phentsize-32", elfgen::build(img));
    img = guest_like();
    img.segments.insert(img.segments.begin(), seg(0, PF_R, 8));
    img.segments[0].type = PT_NOTE;
    // In a PT_LOAD entry these values would be refused; here they must be ignored, as must the
    // stack entry's address beyond guest memory.
    img.segments[0].paddr = ~0ull;
    img.segments[0].memsz = ~0ull;
    elfgen::segment stack;
    stack.type = PT_GNU_STACK;
    stack.paddr = 0x7fffffff;
    img.segments.push_back(stack);
    add("non-load-entries", elfgen::build(img));
}

void range_seeds()
{
    const uint64_t mem2 = 2 * MIB;
    // A segment's end must stay strictly below the memory size: 0x200000 is refused here and
    // 0x1fffff accepted in the next seed. Alignment 0 keeps rounding out of the result.
    add("end-at-mem-size", elfgen::build(one(seg(0x100000, PF_R, 16, mem2 - 0x100000, 0))));
    add("end-below-mem-size", elfgen::build(one(seg(0x100000, PF_R, 16, mem2 - 0x100000 - 1, 0))));
    add("end-at-4m", elfgen::build(one(seg(0x100000, PF_R, 16, 4 * MIB - 0x100000, 0))), 2);
    add("end-below-4m", elfgen::build(one(seg(0x100000, PF_R, 16, 4 * MIB - 0x100000 - 1, 0))), 2);
    add("paddr-at-mem-size", elfgen::build(one(seg(mem2, PF_R, 16))));
    // The start is 2^64 - 5, so adding 32 wraps to 27, an end that looks in range on its own.
    add("paddr-wraps", elfgen::build(one(seg(~0ull - 4, PF_R, 16, 32))));
    // The end wraps to 0xfefff, below the segment's own start.
    add("memsz-wraps", elfgen::build(one(seg(0x100000, PF_R, 16, ~0ull - 0x1000))));
    elfgen::segment s = seg(0x100000, PF_R, 0);
    s.raw = true;
    s.offset = 0;
    s.filesz = ~0ull - 0x100000 + 8; /* the file part wraps */
    s.memsz = 16;
    add("filesz-wraps", elfgen::build(one(s)));
    s = seg(0x100000, PF_R, 64, 32); /* filesz above memsz */
    add("filesz-over-memsz", elfgen::build(one(s)));
    s = seg(0x100000, PF_R, 0);
    s.raw = true;
    s.offset = 0x10000;
    s.filesz = 4096; /* bytes beyond the end of the file */
    add("segment-past-eof", elfgen::build(one(s)));
    // The segment still asks for 4096 file bytes, so offset plus size wraps to 4079.
    s.offset = ~0ull - 16;
    add("offset-huge", elfgen::build(one(s)));
    s.offset = (~0ull >> 1) - 16; /* ends beyond the largest file offset */
    add("offset-below-2-63", elfgen::build(one(s)));
    add("filesz-0-bss-only", elfgen::build(one(seg(0x100000, PF_R | PF_W, 0, 0x20000))));
    add("unaligned-paddr", elfgen::build(one(seg(0x100010, PF_R, 16))));
    add("in-monitor-area", elfgen::build(one(seg(0x2000, PF_R, 16))));
    add("below-monitor-area", elfgen::build(one(seg(0, PF_R | PF_X, 16))));
    add("big-64m", elfgen::build(one(seg(0x100000, PF_R | PF_W, 64, 60 * MIB))), 3);
    // Ends at 0x3fffefff, leaving the last page of the 1 GiB guest unused.
    add("near-1g", elfgen::build(one(seg(1024 * MIB - 0x2000, PF_R, 64, 0x1000 - 1, 0))), 0xff);
}

void alignment_seeds()
{
    // The unrounded end is 0x101001. Alignments 0, 1 and 3 leave it there, and 0x1000 gives
    // 0x102000. 0x200000 gives exactly the memory size, which is still allowed for a rounded end,
    // while the two larger ones go beyond it and are refused.
    for (uint64_t align : {0ull, 1ull, 3ull, 0x1000ull, 0x200000ull, 0x400000ull, 1ull << 63})
        add("align-" + std::to_string(align), elfgen::build(one(seg(0x100000, PF_R, 16, 0x1001, align))));
    /* Rounded ends 2 MiB and 1.5 MiB, in both orders. */
    elfgen::image img;
    img.segments.push_back(seg(0x100000, PF_R, 16, 0x1000, 0x200000));
    img.segments.push_back(seg(0x140000, PF_R, 16, 0x1000, 0x80000));
    add("two-ends-a", elfgen::build(img), 2);
    // The kernel end must be 2 MiB in either order, so a loader that keeps the last end instead of
    // the largest fails one of the two.
    std::swap(img.segments[0], img.segments[1]);
    add("two-ends-b", elfgen::build(img), 2);
}

void permission_seeds()
{
    add("rwx", elfgen::build(one(seg(0x100000, PF_R | PF_W | PF_X, 16))));
    add("no-flags", elfgen::build(one(seg(0x100000, 0, 16))));
    // The model compares only the read, write and execute bits, so this counts as rwx.
    add("all-flag-bits", elfgen::build(one(seg(0x100000, ~0u, 16))));
    elfgen::image img;
    // The first segment covers 0x100000 to 0x102000, so the second starts inside it. The model
    // accepts the overlap only when both are writable with equal protection.
    img.segments.push_back(seg(0x100000, PF_R, 16, 0x2000));
    img.segments.push_back(seg(0x101000, PF_R | PF_W, 16));
    add("overlap-ro-then-rw", elfgen::build(img));
    img.segments[0].flags = PF_R | PF_W;
    add("overlap-rw-then-rw", elfgen::build(img));
    img.segments[0].flags = PF_R | PF_W;
    img.segments[1].flags = PF_R;
    add("overlap-rw-then-ro", elfgen::build(img));
}

/* Layouts the default scripts of common linkers produce, moved to 1 MiB. */
void layout_seeds()
{
    elfgen::image img;
    img.segments = {seg(0x100000, PF_R | PF_X, 0x230), seg(0x101230, PF_R | PF_W, 4, 0x970)};
    add("layout-rx-rw-mid-page", elfgen::build(img));
    img.segments = {seg(0x100000, PF_R, 0x200), seg(0x101210, PF_R | PF_X, 0x83), seg(0x102294, PF_R | PF_W, 4, 0x96c)};
    add("layout-r-rx-rw-mid-page", elfgen::build(img));
    img.segments = {seg(0x100158, PF_R, 0x5c, 0, 8), seg(0x1001c0, PF_R | PF_X, 0xa8, 0, 0x10),
                    seg(0x100268, PF_R | PF_W, 4, 0x978, 0x20)};
    add("layout-one-page-three-protections", elfgen::build(img));
    // The second segment starts at 0x100900, exactly where the first one's bytes end, so two
    // read-only segments may share the page. The next layout starts at 0x100880, inside those
    // bytes, and is refused.
    img.segments = {seg(0x100800, PF_R, 0x100, 0, 1), seg(0x100900, PF_R, 0x10, 0x1800, 1)};
    add("layout-read-only-sharing-a-page", elfgen::build(img));
    img.segments = {seg(0x100800, PF_R, 0x100, 0, 1), seg(0x100880, PF_R, 0x10, 0, 1)};
    add("layout-read-only-over-read-only", elfgen::build(img));
    // Each end rounds up to 0x200000, exactly the 2 MiB of guest memory.
    img.segments = {seg(0x100000, PF_R | PF_X, 0xc25, 0, 0x200000), seg(0x101000, PF_R, 0x1a0, 0, 0x200000),
                    seg(0x102000, PF_R | PF_W, 4, 0x988, 0x200000)};
    add("layout-2m-alignment", elfgen::build(img));
    // The address lies just above 4 MiB, hence the 64 MiB guest.
    img.segments = {seg(0x4000e8, PF_R | PF_W | PF_X, 0x110, 0xa78, 0x20)};
    add("layout-one-rwx-segment", elfgen::build(img), 3);
    // The two empty segments hold no bytes and so occupy no pages, which keeps them from being
    // refused for their addresses.
    img.segments = {seg(0x2000, PF_R, 0), seg(0x7ff0, PF_R | PF_W, 0), seg(0x100000, PF_R | PF_X, 16)};
    add("layout-empty-in-monitor-area", elfgen::build(img));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    header_seeds();
    table_seeds();
    range_seeds();
    alignment_seeds();
    permission_seeds();
    layout_seeds();
    add("guest-like", elfgen::build(guest_like()));
    add("guest-like-4m", elfgen::build(guest_like()), 2);
    add("guest-like-64m", elfgen::build(guest_like()), 3);
    add("guest-like-1g", elfgen::build(guest_like()), 0xff);
    add("code-image", elfgen::code_image({0xf4}));
    for (const seed &s : seeds) {
        std::string path = std::string(argv[1]) + "/seed-" + s.name;
        FILE *f = fopen(path.c_str(), "wb");
        // An empty seed skips fwrite but still creates its file. fclose is checked too, since
        // buffered data may fail to be written only then.
        if (!f || (!s.bytes.empty() && fwrite(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size()) ||
            fclose(f) != 0) {
            perror(path.c_str());
            return 1;
        }
    }
    printf("%zu seeds in %s\n", seeds.size(), argv[1]);
    return 0;
}
