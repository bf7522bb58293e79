// The kernel loader on crafted images. Guest memory is mapped as the monitor
// maps it, but between two inaccessible pages, so that any write or
// protection change outside guest memory shows up.
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "elfgen.h"
#include "quib_cpu_x86_64.h"
#include "quib_elf.h"
#include "quib_guest_mem.h"
#include "unit_support.h"

using unit::exactly;
using unit::report_line;

namespace {

constexpr size_t MiB = size_t{1} << 20;
// The value differs from 0 and from the constant fills the tests check for, so a byte that was
// left alone can be told from one that was zeroed and one that was read from the file.
constexpr uint8_t DIRTY = 0xaa;
constexpr uint64_t KERNEL = 0x100000; // where the guest kit places images

std::vector<uint8_t> bytes(size_t n, uint8_t value)
{
    return std::vector<uint8_t>(n, value);
}

// A memsz of 0 together with data stands for a memory size equal to the data, as the expected ends
// show: 0x100 bytes at 0x100000 with the default alignment end at 0x101000. A smaller nonzero
// memsz is passed on as it is, which is how the refused case of a file size above the memory size
// is made.
elfgen::segment seg(uint64_t paddr, uint32_t flags, std::vector<uint8_t> data, uint64_t memsz = 0,
                    uint64_t align = 0x1000)
{
    elfgen::segment s;
    s.paddr = paddr;
    s.flags = flags;
    s.data = std::move(data);
    s.memsz = memsz;
    s.align = align;
    return s;
}

// A segment with no file bytes at all.
elfgen::segment bss(uint64_t paddr, uint32_t flags, uint64_t memsz, uint64_t align = 0x1000)
{
    // With no data to take a size from, a memsz of 0 here gives a truly empty segment, which the
    // tests of shared pages and of the monitor's area rely on.
    return seg(paddr, flags, {}, memsz, align);
}

// The entry stays at the generator's default, which for a segment at KERNEL the tests expect to
// read back as 0x100000. Tests that need another entry set it on the result before building.
elfgen::image image_of(std::vector<elfgen::segment> segments)
{
    elfgen::image img;
    img.segments = std::move(segments);
    return img;
}

// Works on its own copy, so calls can be nested or chained without changing the source image. It
// stores the low width bytes of value in host order, which on x86-64 is the order of the ELF
// fields: 183 with width 2 becomes b7 00. There is no bounds check, so off + width must lie inside
// the image and width must be at most 8.
std::vector<uint8_t> patched(std::vector<uint8_t> b, size_t off, uint64_t value, size_t width)
{
    memcpy(b.data() + off, &value, width);
    return b;
}

// Cuts from the end, so the header at the front survives: 64 keeps exactly an ELF64 header and 63
// loses its last byte. A size above the present one would append zeros instead.
std::vector<uint8_t> truncated(std::vector<uint8_t> b, size_t size)
{
    b.resize(size);
    return b;
}

// One read-only segment of 0x100 bytes at 1 MiB: the image the refusals start from.
std::vector<uint8_t> plain_image()
{
    return elfgen::build(image_of({seg(KERNEL, PF_R, bytes(0x100, 0x11))}));
}

// Header field offsets.
constexpr size_t E_TYPE = 16, E_MACHINE = 18, E_VERSION = 20, E_ENTRY = 24, E_PHOFF = 32, E_SHOFF = 40, E_FLAGS = 48,
                 E_EHSIZE = 52, E_PHENTSIZE = 54, E_PHNUM = 56, E_SHNUM = 60;

// The fixture owns one guest mapping and the image files of the running test. A refused load ends
// the process with status 1, so refusals run in the child of a death test, while loads that
// succeed run in the test process itself, where guest memory and its page protections can be
// inspected afterwards.
class ElfLoad : public testing::Test {
protected:
    void SetUp() override
    {
        // With images at 1 MiB this leaves 1 MiB above KERNEL. Tests that need another size, or
        // fresh memory for the next row, call use_memory again.
        use_memory(2 * MiB);
    }

    void TearDown() override
    {
        // A death-test child exits inside the loader and does not get here, so the files stay in
        // place until the parent removes them.
        unit::unmap_guest(&g);
        for (const std::string &p : files)
            unlink(p.c_str());
    }

    // Fresh guest memory, dirty, so that every byte the loader leaves alone shows.
    void use_memory(size_t size)
    {
        // The old mapping goes first because g is the one record of it. On the call from SetUp g
        // is still default-constructed, so unmap_guest has to accept a guest_mem that holds no
        // mapping.
        unit::unmap_guest(&g);
        g = unit::map_guest(size);
        // This has to come before the memset, which would otherwise write through a null pointer
        // when the mapping failed.
        ASSERT_NE(g.mem, nullptr);
        memset(g.mem, DIRTY, size);
    }

    // Writes an image under a name that depends only on the run, the test and
    // the image's place in it, so that a death-test child which re-runs the
    // test from the start (the "threadsafe" style) names the same file as the
    // parent whose expected message holds that name.
    std::string file(const std::vector<uint8_t> &b)
    {
        const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
        const char *dir = getenv("TMPDIR");
        // The last part is the number of files made so far, so the first image of a test ends in
        // -0 and the next in -1. Anything that made the number of earlier calls differ between
        // parent and child would break the match of names.
        std::string path = std::string(dir ? dir : "/tmp") + "/quib-unit-" + unit::run_id() + "-" +
                           t->test_suite_name() + "." + t->name() + "-" + std::to_string(files.size());
        // ASSERT_TRUE cannot be used here, since it returns without a value and this function
        // returns a string. A failed write is therefore recorded and the test goes on with the
        // path.
        EXPECT_TRUE(unit::write_file(path, b)) << path << ": " << strerror(errno);
        // Appending after the name is built is what moves the number on for the next call, and it
        // also hands the file to TearDown for removal.
        files.push_back(path);
        return path;
    }

    // Both are guest physical addresses: the entry as the header gives it, and the largest segment
    // end after rounding to that segment's alignment.
    struct loaded {
        quib_gpa_t entry;
        quib_gpa_t end;
    };

    loaded load(const std::string &path)
    {
        // Both start at all ones, so a result that the loader did not store cannot pass for a real
        // one. That matters most for an image with no segments, where the expected end is 0.
        loaded l = {~0ull, ~0ull};
        // There is no status to check: the call returns on success, and on failure it reports to
        // stderr and exits with status 1.
        quib_elf_load(path.c_str(), g.mem, g.mem_size, &l.entry, &l.end);
        return l;
    }

    // Writes the image as a new numbered file first. Tests that compare messages call file
    // themselves instead, because they need the path for the expected text.
    loaded load(const elfgen::image &img)
    {
        return load(file(elfgen::build(img)));
    }

    void expect_format_error(const std::string &path)
    {
        // The load runs in a child process and must end it with status 1 and this message on
        // stderr. If the loader returned, the death test would fail. The caller has already
        // written the file, so parent and child agree on its name.
        EXPECT_EXIT(load(path), testing::ExitedWithCode(1),
                    exactly(report_line(quibtest::msg::exec_format_error(path))));
    }

    // Checks the half-open range from up to but not including to, so an empty range is true. It
    // reads guest memory directly, so the pages must be readable by the time it runs; on a segment
    // loaded without PF_R the test process could fault here.
    bool all(uint64_t from, uint64_t to, uint8_t value)
    {
        for (uint64_t a = from; a < to; a++)
            if (g.mem[a] != value)
                return false;
        return true;
    }

    unit::guest_mem g;
    // The paths to remove at the end; the length also serves as the counter in the next file name,
    // so entries must not be dropped during a test.
    std::vector<std::string> files;
};

TEST_F(ElfLoad, LoadsSegmentsAndReturnsEntryAndEnd)
{
    // The size is no multiple of a page: the text ends at 0x101234, so its protection has to reach
    // to 0x102000.
    std::vector<uint8_t> text(0x1234);
    // Because 7 is odd, the bytes run through 256 different values before repeating (1, 8, 15 and
    // so on). Text loaded at a shifted address would fail the comparison unless the shift were a
    // multiple of 256.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<uint8_t>(i * 7 + 1);
    elfgen::image img = image_of({
        seg(KERNEL, PF_R | PF_X, text),
        seg(0x110000, PF_R | PF_W, bytes(0x10, 0x22), 0x1800),
    });
    // The entry lies inside the text but not at its start, so returning the address of the first
    // segment would not pass.
    img.entry = 0x100040;
    loaded l = load(img);

    EXPECT_EQ(l.entry, 0x100040u);
    // The second segment ends at 0x110000 + 0x1800 = 0x111800, which its alignment of 0x1000
    // rounds up to 0x112000.
    EXPECT_EQ(l.end, 0x112000u);
    EXPECT_EQ(0, memcmp(g.mem + KERNEL, text.data(), text.size()));
    EXPECT_TRUE(all(0x110000, 0x110010, 0x22));
    EXPECT_TRUE(all(0x110010, 0x111800, 0));
    EXPECT_TRUE(all(0, KERNEL, DIRTY));
    unit::expect_perms(g, KERNEL, 0x102000, "r-x");
    // No segment has bytes in these pages between the two, so they keep the read and write access
    // of fresh guest memory.
    unit::expect_perms(g, 0x102000, 0x110000, "rw-");
    unit::expect_perms(g, 0x110000, 0x112000, "rw-");
    EXPECT_EQ(unit::perms_at(g.mem + KERNEL - 1), "rw-");
    unit::expect_guards_intact(g);
}

// The rows go through the header, the program header table, file ranges and memory ranges, and all
// must give the same one-line message. Two of them fix the upper limit: with alignment 0 a segment
// whose bytes end exactly at mem_size is refused, so at least the last byte of guest memory stays
// free of segments. EndIsRoundedToPowerOfTwoAlignments shows that a rounded end may still equal
// mem_size.
TEST_F(ElfLoad, RefusesMalformedImages)
{
    struct row {
        const char *name;
        // A function and not the bytes, so an image that takes several steps can be put together
        // within its row, and it is built when the loop reaches it.
        std::function<std::vector<uint8_t>()> make;
        // One row replaces this default. There a segment at 5 MiB ends at 0x501000, inside 6 MiB
        // of memory, but its 4 MiB alignment rounds the end to 0x800000, which is outside.
        size_t mem_size = 2 * MiB;
    };
    /* clang-format off */
    const row rows[] = {
        {"empty file", [] { return std::vector<uint8_t>(); }},
        {"63 bytes of a good header", [] { return truncated(plain_image(), 63); }},
        {"64 zero bytes", [] { return bytes(64, 0); }},
        {"magic byte 0", [] { return patched(plain_image(), 0, 0x7e, 1); }},
        {"magic byte 1", [] { return patched(plain_image(), 1, 'e', 1); }},
        {"magic byte 2", [] { return patched(plain_image(), 2, 'l', 1); }},
        {"magic byte 3", [] { return patched(plain_image(), 3, 'f', 1); }},
        {"64-byte file with bad magic", [] { return truncated(patched(plain_image(), 0, 0, 1), 64); }},
        {"ELF32", [] { return patched(plain_image(), EI_CLASS, ELFCLASS32, 1); }},
        {"class none", [] { return patched(plain_image(), EI_CLASS, ELFCLASSNONE, 1); }},
        {"ET_DYN", [] { return patched(plain_image(), E_TYPE, ET_DYN, 2); }},
        {"ET_REL", [] { return patched(plain_image(), E_TYPE, ET_REL, 2); }},
        {"ET_CORE", [] { return patched(plain_image(), E_TYPE, ET_CORE, 2); }},
        {"EM_386", [] { return patched(plain_image(), E_MACHINE, EM_386, 2); }},
        {"EM_AARCH64", [] { return patched(plain_image(), E_MACHINE, EM_AARCH64, 2); }},
        {"table past the end of the file",
         [] {
             // The header claims two table entries, 112 bytes at 56 bytes each, while the image
             // has one segment to describe, so reading the table meets the end of the file.
             elfgen::image img = image_of({bss(KERNEL, PF_R, 0x100)});
             img.phnum = 2;
             return elfgen::build(img);
         }},
        {"table one byte short",
         [] {
             // With no segment data the table is the last thing in the file, so dropping one byte
             // leaves 55 of the entry's 56 bytes.
             std::vector<uint8_t> b = elfgen::build(image_of({bss(KERNEL, PF_R, 0x100)}));
             return truncated(b, b.size() - 1);
         }},
        {"table offset beyond any file", [] { return patched(plain_image(), E_PHOFF, 1ull << 63, 8); }},
        {"table ending beyond any file", [] { return patched(plain_image(), E_PHOFF, LLONG_MAX - 8, 8); }},
        {"entry size 64", [] { return patched(plain_image(), E_PHENTSIZE, 64, 2); }},
        {"entry size 32", [] { return patched(plain_image(), E_PHENTSIZE, 32, 2); }},
        {"entry size 0", [] { return patched(plain_image(), E_PHENTSIZE, 0, 2); }},
        {"segment bytes one short",
         [] {
             // Here the segment's data comes last in the file, so the cut leaves 0xff of its 0x100
             // bytes.
             std::vector<uint8_t> b = plain_image();
             return truncated(b, b.size() - 1);
         }},
        {"segment offset past the end",
         [] {
             // With raw set, the offset and file size given here go into the table as they stand.
             // The 0x10 bytes fit the memory size of 0x100, so the position in the file is what is
             // wrong.
             elfgen::segment s = bss(KERNEL, PF_R, 0x100);
             s.raw = true;
             s.offset = 0x100000;
             s.filesz = 0x10;
             return elfgen::build(image_of({s}));
         }},
        {"segment bytes ending beyond any file",
         [] {
             // Offset plus size passes LLONG_MAX, the largest signed 64-bit file offset, by 0xef.
             // The size still fits the segment's memory, so the refusal has to come from the file
             // range.
             elfgen::segment s = bss(KERNEL, PF_R, 0x100);
             s.raw = true;
             s.offset = LLONG_MAX - 0x10;
             s.filesz = 0x100;
             return elfgen::build(image_of({s}));
         }},
        {"segment at mem_size", [] { return elfgen::build(image_of({bss(2 * MiB, PF_R, 0x10)})); }},
        {"segment far above memory", [] { return elfgen::build(image_of({bss(1ull << 40, PF_R, 0x10)})); }},
        {"memory part ends at mem_size", [] { return elfgen::build(image_of({bss(KERNEL, PF_R, MiB, 0)})); }},
        {"file part ends at mem_size",
         [] { return elfgen::build(image_of({seg(2 * MiB - 0x1000, PF_R, bytes(0x1000, 1), 0, 0)})); }},
        {"file size wraps",
         [] {
             // Address plus file size is 0x100000 + (2^64 - 0x100000), which wraps to 0. A plain
             // comparison of that sum with mem_size would accept it. The row after this one does
             // the same with the memory size, where the sum wraps to 0x10.
             elfgen::segment s = bss(KERNEL, PF_R, 0x10);
             s.raw = true;
             s.offset = 0x1000;
             s.filesz = 0ull - KERNEL;
             return elfgen::build(image_of({s}));
         }},
        {"memory size wraps", [] { return elfgen::build(image_of({seg(KERNEL, PF_R, bytes(0x10, 1), 0x10 - KERNEL)})); }},
        {"file size above memory size",
         [] { return elfgen::build(image_of({seg(KERNEL, PF_R, bytes(0x200, 1), 0x100)})); }},
        {"end rounded to 4 MiB in 2 MiB",
         [] { return elfgen::build(image_of({bss(KERNEL, PF_R, 0x1000, 4 * MiB)})); }},
        {"end rounded to 8 MiB in 6 MiB",
         [] { return elfgen::build(image_of({bss(5 * MiB, PF_R, 0x1000, 4 * MiB)})); }, 6 * MiB},
        {"alignment 2^63", [] { return elfgen::build(image_of({bss(KERNEL, PF_R, 0x1000, 1ull << 63)})); }},
    };
    /* clang-format on */
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Fresh memory for the row, in the size it asks for; the mapping has to be in place before
        // the death test starts its child.
        use_memory(r.mem_size);
        expect_format_error(file(r.make()));
    }
}

// What the glibc start files put into every Linux program: a GNU ABI-tag note naming Linux 3.2.0.
std::vector<uint8_t> linux_abi_note()
{
    // The sizes are a 12-byte header, 4 bytes of name and 16 of description, 32 in all. The name
    // is "GNU" with its terminating zero, so it needs no padding at an alignment of 4.
    std::vector<uint8_t> b(sizeof(Elf64_Nhdr) + 4 + 16);
    Elf64_Nhdr nh = {.n_namesz = 4, .n_descsz = 16, .n_type = NT_GNU_ABI_TAG};
    const uint32_t desc[4] = {ELF_NOTE_OS_LINUX, 3, 2, 0};
    memcpy(b.data(), &nh, sizeof(nh));
    memcpy(b.data() + sizeof(nh), "GNU", 4);
    memcpy(b.data() + sizeof(nh) + 4, desc, sizeof(desc));
    return b;
}

// The plain image, with its text holding a string table and a dynamic section asking for libc.so.6.
std::vector<uint8_t> needing_libc()
{
    // The table opens with a zero byte, as ELF string tables do, so the library name starts at
    // offset 1. That is the offset the DT_NEEDED entry below uses.
    std::vector<uint8_t> strtab = {0};
    for (char c : std::string("libc.so.6"))
        strtab.push_back(static_cast<uint8_t>(c));
    strtab.push_back(0);
    // DT_STRTAB holds an address, not a file offset. KERNEL is where the first segment puts the
    // string table, so whoever looks up the name has to go from that address through the loadable
    // segment to the bytes. DT_NULL ends the list.
    const Elf64_Dyn dyn[] = {{DT_NEEDED, {1}}, {DT_STRTAB, {KERNEL}}, {DT_NULL, {0}}};
    std::vector<uint8_t> d(sizeof(dyn));
    memcpy(d.data(), dyn, sizeof(dyn));
    // The dynamic section sits a page above the string table. The type is changed afterwards
    // because seg makes loadable segments.
    elfgen::segment dynamic = seg(KERNEL + 0x1000, PF_R, d);
    dynamic.type = PT_DYNAMIC;
    return elfgen::build(image_of({seg(KERNEL, PF_R, strtab), dynamic}));
}

// The plain image with a PT_NOTE entry holding the notes.
std::vector<uint8_t> with_note(std::vector<uint8_t> notes, uint64_t align = 4)
{
    // The address is clear of the text at KERNEL, and as a PT_NOTE entry it is not loaded: an
    // image made here still ends at 0x101000. The alignment matters to the caller, since it
    // decides how the notes inside are padded.
    elfgen::segment n = seg(KERNEL + 0x2000, PF_R, std::move(notes), 0, align);
    n.type = PT_NOTE;
    return elfgen::build(image_of({seg(KERNEL, PF_R, bytes(0x100, 0x11)), n}));
}

// The extended monitor's loader says why, and the plain one keeps its one line.
struct explaining {
    explaining()
    {
        // The flag is global to the process. Setting it before a death test is enough for the
        // child, which either inherits the value or runs through this constructor again.
        quib_elf_explain = true;
    }
    ~explaining()
    {
        // Sets the flag to false and does not restore an earlier value, so two of these objects
        // must not be nested. Running as a destructor, it also takes effect when a test leaves
        // early.
        quib_elf_explain = false;
    }
};

// The rows also fix which cause wins. An ET_DYN image with a Linux ABI note is reported as a Linux
// program, and without the note as position-independent. In the big-endian row EM_S390, which is
// 22, is shifted by 8 so that the two stored bytes are 00 16, the number as a big-endian file
// holds it.
TEST_F(ElfLoad, ExplainingLoaderNamesTheCause)
{
    namespace why = quibtest::msg::why;
    struct row {
        const char *name;
        std::function<std::vector<uint8_t>()> make;
        std::string why; // empty: the words "Exec format error" stay
        size_t mem_size = 2 * MiB;
    };
    auto linux_note = [] { return with_note(linux_abi_note()); };
    // In a segment aligned to 8: a note whose name (5 bytes) leaves padding before its description and after
    // it, then the ABI tag.
    auto padded_notes = [] {
        // The segment's alignment of 8 is what puts the next note at 32. A walk that padded to 4
        // would place the description at 20 and look for the next note at 24, in the zero bytes,
        // and would miss the ABI tag.
        std::vector<uint8_t> notes(32, 0); // header 12, name to 17, description at 24 to 28, next at 32
        Elf64_Nhdr nh = {.n_namesz = 5, .n_descsz = 4, .n_type = 1};
        memcpy(notes.data(), &nh, sizeof(nh));
        // Copies 5 bytes, the four letters and the terminating zero, to match n_namesz.
        memcpy(notes.data() + sizeof(nh), "CORE", 5);
        std::vector<uint8_t> abi = linux_abi_note();
        notes.insert(notes.end(), abi.begin(), abi.end());
        return with_note(notes, 8);
    };
    /* clang-format off */
    const row rows[] = {
        {"empty file", [] { return std::vector<uint8_t>(); }, why::not_elf()},
        {"64 zero bytes", [] { return bytes(64, 0); }, why::not_elf()},
        {"a shell script", [] { std::string t = "#!/bin/sh\necho hello\n"; return std::vector<uint8_t>(t.begin(), t.end()); },
         why::script()},
        {"63 bytes of a good header", [] { return truncated(plain_image(), 63); }, why::too_short("63")},
        {"ELF32", [] { return patched(plain_image(), EI_CLASS, ELFCLASS32, 1); }, why::elf32()},
        {"big-endian, for s390", [] { return patched(patched(plain_image(), EI_DATA, ELFDATA2MSB, 1), E_MACHINE, EM_S390 << 8, 2); },
         why::big_endian()},
        {"EM_AARCH64", [] { return patched(plain_image(), E_MACHINE, EM_AARCH64, 2); }, why::machine("AArch64", "183")},
        {"EM_386", [] { return patched(plain_image(), E_MACHINE, EM_386, 2); }, why::machine("i386", "3")},
        {"ET_REL", [] { return patched(plain_image(), E_TYPE, ET_REL, 2); }, why::relocatable()},
        {"ET_CORE", [] { return patched(plain_image(), E_TYPE, ET_CORE, 2); }, why::core_file()},
        {"ET_DYN", [] { return patched(plain_image(), E_TYPE, ET_DYN, 2); }, why::pie()},
        {"Linux ABI note", linux_note, why::linux_program(why::abi_note())},
        {"Linux ABI note after an 8-aligned note", padded_notes, why::linux_program(why::abi_note())},
        {"Linux ABI note in a position-independent image", [&] { return patched(linux_note(), E_TYPE, ET_DYN, 2); },
         why::linux_program(why::abi_note())},
        {"a shared library asked for", needing_libc, why::linux_program(why::needs_library("libc.so.6"))},
        // Malformed whatever the memory: the loader's one line stays.
        {"entry size 32", [] { return patched(plain_image(), E_PHENTSIZE, 32, 2); }, ""},
        {"file size above memory size", [] { return elfgen::build(image_of({seg(KERNEL, PF_R, bytes(0x200, 1), 0x100)})); }, ""},
        {"memory size wraps", [] { return elfgen::build(image_of({seg(KERNEL, PF_R, bytes(0x10, 1), 0x10 - KERNEL)})); }, ""},
    };
    /* clang-format on */
    explaining on;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        use_memory(r.mem_size);
        std::string path = file(r.make());
        // The flag is on for these rows too. An empty reason therefore asserts that the explaining
        // loader falls back to the plain message for images that are malformed whatever the
        // memory.
        std::string want =
            r.why.empty() ? quibtest::msg::exec_format_error(path) : quibtest::msg::image_refused(path, r.why);
        EXPECT_EXIT(load(path), testing::ExitedWithCode(1), exactly(report_line(want)));
    }
}

// The needed sizes in the rows are multiples of 2 MiB, so an end of 0x903000 asks for 10. Where
// the end is exactly such a multiple, it matters how it came about. Unrounded bytes ending at
// 0x200000 need 4, since the last byte of memory must stay free, while an end that was rounded up
// to 0x400000 also needs just 4.
TEST_F(ElfLoad, ExplainingLoaderNamesTheMemoryAnImageNeeds)
{
    struct row {
        const char *name;
        std::vector<uint8_t> image;
        size_t mem_size;
        std::string end_hex; // where the image ends, rounded to its alignment
        std::string need;    // the --mem= that holds them, or empty: more than the largest memory
    };
    /* clang-format off */
    const row rows[] = {
        {"segment at mem_size", elfgen::build(image_of({bss(2 * MiB, PF_R, 0x10)})), 2 * MiB, "201000", "4"},
        {"memory part ends at mem_size", elfgen::build(image_of({bss(KERNEL, PF_R, MiB, 0)})), 2 * MiB, "200000", "4"},
        {"a static Linux layout at 4 MiB", elfgen::build(image_of({seg(0x400000, PF_R | PF_X, bytes(0x2000, 0x90))})),
         2 * MiB, "402000", "6"},
        {"the largest of several, in 6 MiB",
         elfgen::build(image_of({seg(KERNEL, PF_R, bytes(0x10, 1)), bss(0x900000, PF_R | PF_W, 0x3000)})), 6 * MiB,
         "903000", "10"},
        {"end rounded to 4 MiB in 2 MiB", elfgen::build(image_of({bss(KERNEL, PF_R, 0x1000, 4 * MiB)})), 2 * MiB,
         "400000", "4"},
        {"2 MiB alignment, as linkers lay out by default",
         elfgen::build(image_of({seg(0x400000, PF_R | PF_X, bytes(0x10, 0x90), 0, 2 * MiB)})), 2 * MiB, "600000", "6"},
        {"alignment 2^63", elfgen::build(image_of({bss(KERNEL, PF_R, 0x1000, 1ull << 63)})), 2 * MiB,
         "8000000000000000", ""},
        {"far above the largest memory", elfgen::build(image_of({bss(1ull << 40, PF_R, 0x10)})), 2 * MiB,
         "10000001000", ""},
    };
    /* clang-format on */
    for (bool explain : {false, true}) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (explain ? ", explaining" : ", plain"));
            use_memory(r.mem_size);
            std::string path = file(r.image);
            // The plain loader says the same thing for every row. The explaining one replaces this
            // text below.
            std::string want = quibtest::msg::exec_format_error(path);
            // An empty need selects the message without a suggested size. Otherwise the present
            // size is given in MiB, so 0x600000 >> 20 appears as 6.
            if (explain)
                want = r.need.empty()
                           ? quibtest::msg::memory_beyond_limit(path, r.end_hex)
                           : quibtest::msg::memory_needed(path, r.end_hex, std::to_string(r.mem_size >> 20), r.need);
            // Set right before the child starts, so that it sees the value for this pass, and
            // cleared again after the check so that the flag does not stay on for later tests.
            quib_elf_explain = explain;
            EXPECT_EXIT(load(path), testing::ExitedWithCode(1), exactly(report_line(want)));
            quib_elf_explain = false;
        }
    }
}

// What only looks unusual loads under both: a unikernel's C++ inline statics make the OS/ABI byte GNU,
// and the plain loader takes even a Linux program (which then faults at its first system call).
TEST_F(ElfLoad, ExplainingLoaderTakesWhatItCannotBlame)
{
    // Both settings must give the same result, since the OS/ABI byte alone does not mark a Linux
    // program.
    for (bool explain : {false, true}) {
        SCOPED_TRACE(explain ? "explaining" : "plain");
        use_memory(2 * MiB);
        quib_elf_explain = explain;
        loaded l = load(file(patched(plain_image(), EI_OSABI, ELFOSABI_GNU, 1)));
        EXPECT_EQ(l.end, 0x101000u);
        quib_elf_explain = false;
    }
    // The flag is off from here on. The explaining loader refuses this same image in
    // ExplainingLoaderNamesTheCause.
    use_memory(2 * MiB);
    loaded l = load(file(with_note(linux_abi_note())));
    // The note's address is 0x102000, above this end, which shows that a PT_NOTE entry does not
    // count towards it.
    EXPECT_EQ(l.end, 0x101000u);
}

// Failures of the system calls on the path give the path and the system's error text and not the
// format message. A directory can be opened for reading on Linux and then fails when it is read,
// so the two rows can fail at different steps. Nothing is written here, so there is no file to
// remove.
TEST_F(ElfLoad, SystemErrorsNameThePath)
{
    struct row {
        std::string path;
        std::string text;
    };
    /* clang-format off */
    const row rows[] = {
        {"/nonexistent/quib-unit-kernel", "No such file or directory"},
        {"/", "Is a directory"},
    };
    /* clang-format on */
    for (const row &r : rows)
        EXPECT_EXIT(load(r.path), testing::ExitedWithCode(1), exactly(report_line(r.path + ": " + r.text)));
}

TEST_F(ElfLoad, OnlyTheLeadingIdentificationBytesTypeAndMachineAreChecked)
{
    // Starts from an image that loads and spoils one field after another, keeping each change. The
    // result must be that of the untouched image, so making the plain loader check one of these
    // fields would fail here.
    std::vector<uint8_t> b = plain_image();
    // The byte claims big-endian data while the other fields stay little-endian, and the plain
    // loader reads them as little-endian regardless.
    b = patched(b, EI_DATA, ELFDATA2MSB, 1);
    b = patched(b, EI_VERSION, 0, 1);
    b = patched(b, EI_OSABI, 0x61, 1);
    b = patched(b, E_VERSION, 0x12345678, 4);
    // Section headers play no part in loading, so an offset and a count that point nowhere do no
    // harm.
    b = patched(b, E_SHOFF, UINT64_MAX, 8);
    b = patched(b, E_FLAGS, 0xffffffff, 4);
    b = patched(b, E_EHSIZE, 0, 2);
    b = patched(b, E_SHNUM, 0xffff, 2);
    loaded l = load(file(b));
    EXPECT_EQ(l.entry, 0x100000u);
    EXPECT_EQ(l.end, 0x101000u);
    EXPECT_TRUE(all(KERNEL, KERNEL + 0x100, 0x11));
}

TEST_F(ElfLoad, EmptyTableLoadsNothing)
{
    // The 64 bytes left are the header alone. It still counts one segment until the loop below
    // sets the count to 0; with the count left alone, the table would be missing and the image
    // refused.
    auto bare = [] { return truncated(plain_image(), 64); };
    struct row {
        const char *name;
        std::vector<uint8_t> image;
    };
    /* clang-format off */
    const row rows[] = {
        {"bare header", bare()},
        {"entry size 0", patched(bare(), E_PHENTSIZE, 0, 2)},
        {"entry size 64", patched(bare(), E_PHENTSIZE, 64, 2)},
        {"table offset past the end of the file", patched(bare(), E_PHOFF, 1 << 20, 8)},
        {"segments present but not counted", plain_image()},
    };
    /* clang-format on */
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        use_memory(2 * MiB);
        // With a count of 0, the table's offset and entry size must not be looked at. The same
        // wrong entry sizes are refused in RefusesMalformedImages, where the count is 1.
        std::vector<uint8_t> b = patched(r.image, E_PHNUM, 0, 2);
        b = patched(b, E_ENTRY, 0xdeadbeefcafef00dull, 8); // never compared with guest memory
        loaded l = load(file(b));
        EXPECT_EQ(l.entry, 0xdeadbeefcafef00dull);
        // No segment has raised the end, so it is 0 and not the address of the image.
        EXPECT_EQ(l.end, 0u);
        EXPECT_TRUE(all(0, g.mem_size, DIRTY));
        unit::expect_perms(g, 0, g.mem_size, "rw-");
    }
}

TEST_F(ElfLoad, EndIsRoundedToPowerOfTwoAlignments)
{
    // The end is rounded up when the alignment is a power of two. For memsz 0x1001 the bytes end
    // at 0x101001, which goes to 0x101010 with 0x10 and to 0x102000 with 0x1000. Alignments of 0,
    // 1, 3 and 0x3000 leave it unchanged, and are not errors.
    struct row {
        uint64_t memsz;
        uint64_t align;
        uint64_t end;
    };
    const row rows[] = {
        {0x1001, 0x1000, 0x102000}, {0x1000, 0x1000, 0x101000}, {0x1001, 0x10, 0x101010},
        {0x1001, 0, 0x101001},      {0x1001, 1, 0x101001},      {0x1001, 3, 0x101001},
        {0x1001, 0x3000, 0x101001}, {0x1001, 2 * MiB, 2 * MiB}, // rounded exactly to mem_size
        {MiB - 1, 0, 2 * MiB - 1},                              // the last byte of memory stays free
        {MiB - 1, 0x1000, 2 * MiB},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "memsz 0x" << std::hex << r.memsz << " align 0x" << r.align);
        use_memory(2 * MiB);
        loaded l = load(image_of({bss(KERNEL, PF_R, r.memsz, r.align)}));
        EXPECT_EQ(l.end, r.end);
        // The protection covers the pages of the segment's bytes, whatever the rounding.
        uint64_t bytes_end_page = (KERNEL + r.memsz + 0xfff) & ~0xfffull;
        // For memsz 0x1001 this page end is 0x102000, also in the row where the returned end is
        // rounded to 0x200000. Protecting up to the rounded end would take pages from the guest
        // that hold no segment bytes.
        unit::expect_perms(g, KERNEL, bytes_end_page, "r--");
        // In the last two rows the segment reaches into the final page, so this range is empty.
        unit::expect_perms(g, bytes_end_page, g.mem_size, "rw-");
        unit::expect_guards_intact(g);
    }
}

// The end is the maximum over the segments, not that of the last one in the table. Taking the last
// would return 0x180000 for the order high, low. Each segment's end is rounded by its own
// alignment before the comparison.
TEST_F(ElfLoad, EndIsTheLargestInEitherOrder)
{
    elfgen::segment high = bss(0x180000, PF_R, 0x100, 0x80000); // rounds to 2 MiB
    elfgen::segment low = bss(0x100000, PF_R, 0x100, 0x80000);  // rounds to 1.5 MiB
    const std::vector<std::vector<elfgen::segment>> orders = {{high, low}, {low, high}};
    for (const auto &order : orders) {
        use_memory(4 * MiB);
        EXPECT_EQ(load(image_of(order)).end, 2 * MiB);
    }
}

TEST_F(ElfLoad, ZeroFillCoversExactlyTheMemoryTail)
{
    // The zero-filled part begins in the middle of the first page, at 0x10, and stops in the
    // middle of the second, at 0x1800, so both edges of the fill can be checked to the byte.
    loaded l = load(image_of({seg(KERNEL, PF_R | PF_W, bytes(0x10, 0x77), 0x1800)}));
    EXPECT_EQ(l.end, 0x102000u);
    EXPECT_TRUE(all(KERNEL - 0x1000, KERNEL, DIRTY));
    EXPECT_TRUE(all(KERNEL, KERNEL + 0x10, 0x77));
    EXPECT_TRUE(all(KERNEL + 0x10, KERNEL + 0x1800, 0));
    // Between p_memsz and the rounded end nothing is written.
    EXPECT_TRUE(all(KERNEL + 0x1800, KERNEL + 0x2000, DIRTY));
}

TEST_F(ElfLoad, NoFileBytesMeansNoReadAndAllZero)
{
    // An offset past the end of the file is refused when there are bytes to read, as
    // RefusesMalformedImages shows. With a file size of 0 the same kind of offset must be ignored
    // and the whole memory size zeroed.
    elfgen::segment s = bss(KERNEL, PF_R, 0x1800);
    s.raw = true;
    s.offset = 0x7fff0000; // never read: the file is far shorter
    s.filesz = 0;
    loaded l = load(image_of({s}));
    EXPECT_EQ(l.end, 0x102000u);
    EXPECT_TRUE(all(KERNEL, KERNEL + 0x1800, 0));
    EXPECT_TRUE(all(KERNEL + 0x1800, KERNEL + 0x2000, DIRTY));
}

TEST_F(ElfLoad, NonLoadableEntriesAreIgnored)
{
    // Builds an entry that could not be loaded: its sizes and offset are the largest 64-bit value
    // and its alignment is no power of two. A check applied before the entry's type is looked at
    // would refuse the image.
    auto junk = [](uint32_t type, uint32_t flags, uint64_t paddr) {
        elfgen::segment s = bss(paddr, flags, UINT64_MAX, 7);
        s.type = type;
        s.raw = true;
        s.offset = UINT64_MAX;
        s.filesz = UINT64_MAX;
        return s;
    };
    // The junk stands before, between and after the two real segments, so skipping an entry must
    // not disturb the ones that follow it.
    elfgen::image img = image_of({
        junk(PT_NULL, 0, 0),
        junk(PT_NOTE, PF_R | PF_W | PF_X, 1ull << 40),
        seg(KERNEL, PF_R, bytes(0x100, 0x11)),
        junk(PT_GNU_STACK, PF_R | PF_W | PF_X, 0),
        junk(PT_DYNAMIC, PF_R, X86_GDT_GPA), // in the monitor's area: not loaded, so no matter
        junk(PT_LOPROC + 1, PF_R, KERNEL),   // over the loaded segment, without write permission
        seg(KERNEL + 0x1000, PF_R | PF_W, bytes(0x100, 0x22)),
    });
    loaded l = {};
    // The load has to succeed, so it can run in this process. Two of the ignored entries ask for
    // write and execute, and stderr must still stay empty because the warning is for loaded
    // segments.
    std::string err = unit::capture_stderr([&] { l = load(img); });
    EXPECT_EQ(err, "");
    // The second real segment ends at 0x101100 and rounds to 0x102000. The sizes in the junk
    // entries have no part in it.
    EXPECT_EQ(l.end, 0x102000u);
    EXPECT_TRUE(all(0, KERNEL, DIRTY));
    EXPECT_TRUE(all(KERNEL, KERNEL + 0x100, 0x11));
    EXPECT_TRUE(all(KERNEL + 0x1000, KERNEL + 0x1100, 0x22));
    unit::expect_perms(g, 0, KERNEL, "rw-");
}

// The flags map one to one onto the host page protection, with nothing added: write alone does not
// bring read. The last row sets the processor and OS bits of the flags, which must be ignored.
// Some rows leave the segment unreadable, so the test looks at the protection and not at the
// bytes.
TEST_F(ElfLoad, ProtectionFollowsTheFlags)
{
    struct row {
        uint32_t flags;
        const char *perms;
    };
    const row rows[] = {
        {0, "---"},
        {PF_R, "r--"},
        {PF_W, "-w-"},
        {PF_X, "--x"},
        {PF_R | PF_W, "rw-"},
        {PF_R | PF_X, "r-x"},
        {PF_R | PF_W | PF_X, "rwx"},
        {PF_R | PF_MASKPROC | PF_MASKOS, "r--"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.perms);
        use_memory(2 * MiB);
        std::string err =
            unit::capture_stderr([&] { load(image_of({seg(KERNEL, r.flags, bytes(0x10, 0x33), 0x1800)})); });
        // The right side is false just when both PF_W and PF_X are set, so stderr must be empty
        // for the other rows and must hold something for that one.
        EXPECT_EQ(err.empty(), (r.flags & (PF_W | PF_X)) != (PF_W | PF_X)) << err;
        unit::expect_perms(g, KERNEL, KERNEL + 0x2000, r.perms);
        EXPECT_EQ(unit::perms_at(g.mem + KERNEL - 1), "rw-");
        EXPECT_EQ(unit::perms_at(g.mem + KERNEL + 0x2000), "rw-");
        unit::expect_guards_intact(g);
    }
}

TEST_F(ElfLoad, ReadOnlySegmentReallyRefusesWrites)
{
    load(image_of({seg(KERNEL, PF_R | PF_X, bytes(0x10, 0x33))}));
    // Points just past the 0x10 bytes of data but still in the segment's page, so p[-1] is the
    // last loaded byte. Being volatile, the pointer makes the compiler carry out the write below
    // although its result is not used.
    volatile uint8_t *p = g.mem + KERNEL + 0x10;
    EXPECT_EQ(p[-1], 0x33);
    // The write runs in a child, which the fault ends, so this process goes on with its memory
    // unchanged. The empty pattern accepts whatever the child prints.
    EXPECT_DEATH(*p = 1, "");
    p[0x1000] = 1; // the next page is still the guest's to write
    EXPECT_EQ(p[0x1000], 1);
}

// The monitor's own reads and writes of guest ranges must not fault on what
// the loader protected: the checked access refuses such ranges instead.
TEST_F(ElfLoad, CheckedAccessRefusesWhatTheProtectionForbids)
{
    // Reading is allowed with PF_R or PF_W, writing with PF_W alone. A write-only segment counts
    // as readable here, and an execute-only one as neither.
    struct row {
        uint32_t flags;
        bool readable;
        bool writable;
    };
    const row rows[] = {
        {0, false, false},   {PF_X, false, false}, // execute-only may be unreadable on hosts with protection keys
        {PF_R, true, false}, {PF_R | PF_X, true, false}, {PF_W, true, true}, {PF_R | PF_W, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags);
        use_memory(2 * MiB);
        load(image_of({seg(KERNEL, r.flags, bytes(0x10, 0x33), 0x1800)}));
        // Built from the mapping and its size after the load. Nothing about the segment's
        // protection is handed over in it.
        struct quib q = {g.mem, g.mem_size, nullptr};
        // This is the segment's second page, which lies past its file bytes and holds zero fill,
        // so the refusal must cover the whole memory size and not just what was read from the
        // file.
        const quib_gpa_t gpa = KERNEL + 0x1000;
        // The message gives the address in hexadecimal without a prefix and the length in decimal:
        // 0x101000 and 16 bytes.
        const std::string refused = report_line(quibtest::msg::invalid_access("site.cc:7", "101000", "16"));
        // An allowed access returns the host address of the guest range. A refused one does not
        // return but exits with status 1, and so needs a death test.
        if (r.readable)
            EXPECT_EQ(quib_checked_gpa_p(&q, gpa, 16, "site.cc", 7), g.mem + gpa);
        else
            EXPECT_EXIT(quib_checked_gpa_p(&q, gpa, 16, "site.cc", 7), testing::ExitedWithCode(1), exactly(refused));
        if (r.writable)
            EXPECT_EQ(quib_checked_gpa_w(&q, gpa, 16, "site.cc", 7), g.mem + gpa);
        else
            EXPECT_EXIT(quib_checked_gpa_w(&q, gpa, 16, "site.cc", 7), testing::ExitedWithCode(1), exactly(refused));
        // Past the segment's last page, the guest's memory is its own again.
        EXPECT_EQ(quib_checked_gpa_w(&q, KERNEL + 0x2000, 16, "site.cc", 7), g.mem + KERNEL + 0x2000);
        // A length of 0 touches nothing.
        EXPECT_EQ(quib_checked_gpa_w(&q, gpa, 0, "site.cc", 7), g.mem + gpa);
    }
}

TEST_F(ElfLoad, WriteAndExecuteIsAWarningNamingTheTableIndex)
{
    // An empty entry that is not loaded takes index 0. It makes the position in the table differ
    // from the count of loaded segments: the first writable and executable segment is the second
    // one loaded but has table index 2.
    elfgen::segment note = bss(0, PF_R, 0);
    note.type = PT_NOTE;
    elfgen::image img = image_of({
        note,
        seg(KERNEL, PF_R, bytes(0x10, 1)),
        seg(0x110000, PF_R | PF_W | PF_X, bytes(0x10, 2)),
        seg(0x120000, PF_R | PF_X, bytes(0x10, 3)),
        seg(0x130000, PF_R | PF_W, bytes(0x10, 4)),
        seg(0x140000, PF_W | PF_X, bytes(0x10, 5)),
    });
    std::string path = file(elfgen::build(img));
    loaded l = {};
    std::string err = unit::capture_stderr([&] { l = load(path); });
    // Two warnings in table order and nothing else. Index 5 has no PF_R, so write and execute
    // together are enough, while the read and execute segment and the read and write segment
    // between them stay silent.
    EXPECT_EQ(err, report_line(quibtest::msg::write_and_exec(path, 2)) +
                       report_line(quibtest::msg::write_and_exec(path, 5)));
    // A warning does not stop the load, so the last segment still counts: 0x140010 rounds up to
    // 0x141000.
    EXPECT_EQ(l.end, 0x141000u);
    unit::expect_perms(g, 0x110000, 0x111000, "rwx");
    unit::expect_perms(g, 0x140000, 0x141000, "-wx");
    EXPECT_TRUE(all(0x110000, 0x110010, 2));
}

// A segment's protection covers the host pages that hold its bytes, from the
// one where it starts; the bytes there below it are left as they were.
TEST_F(ElfLoad, UnalignedSegmentsAreProtectedFromTheirFirstPage)
{
    loaded l = load(image_of({
        seg(KERNEL + 0x10, PF_R | PF_X, bytes(0x10, 0x44)),
        seg(KERNEL + 0x1234, PF_R | PF_W, bytes(0x10, 0x55), 0x20),
    }));
    // The second segment ends at 0x101234 + 0x20 = 0x101254, which rounds up to 0x102000. The
    // first one rounds to 0x101000 and so does not decide the end.
    EXPECT_EQ(l.end, KERNEL + 0x2000);
    // The protection starts at the page, but loading writes from the segment's own address on, so
    // the 0x10 bytes below it stay dirty.
    EXPECT_TRUE(all(KERNEL, KERNEL + 0x10, DIRTY));
    EXPECT_TRUE(all(KERNEL + 0x10, KERNEL + 0x20, 0x44));
    EXPECT_TRUE(all(KERNEL + 0x1000, KERNEL + 0x1234, DIRTY));
    EXPECT_TRUE(all(KERNEL + 0x1234, KERNEL + 0x1244, 0x55));
    EXPECT_TRUE(all(KERNEL + 0x1244, KERNEL + 0x1254, 0));
    unit::expect_perms(g, KERNEL, KERNEL + 0x1000, "r-x");
    unit::expect_perms(g, KERNEL + 0x1000, KERNEL + 0x2000, "rw-");
    EXPECT_EQ(unit::perms_at(g.mem + KERNEL + 0x2000), "rw-");
    // The checked access follows the same pages.
    struct quib q = {g.mem, g.mem_size, nullptr};
    // This range lies below the segment's first byte at 0x101234 but in its page, which is
    // writable, so the access is allowed. The next check is the opposite case, a range that begins
    // below the read-only segment in its page and is refused.
    EXPECT_EQ(quib_checked_gpa_w(&q, KERNEL + 0x1000, 16, "site.cc", 7), g.mem + KERNEL + 0x1000);
    EXPECT_EXIT(quib_checked_gpa_w(&q, KERNEL, 16, "site.cc", 7), testing::ExitedWithCode(1),
                exactly(report_line(quibtest::msg::invalid_access("site.cc:7", "100000", "16"))));
}

// A host page has one protection. Segments may share one only with the same
// protection, and bytes already made non-writable are never written again.
TEST_F(ElfLoad, SegmentsShareHostPagesOnlyWithTheSameProtection)
{
    // Leaves an entry that would occupy the given pages if it were loadable. The segment after it
    // may use them with write access.
    auto note = [](uint64_t paddr, uint64_t memsz) {
        elfgen::segment s = bss(paddr, PF_R, memsz);
        s.type = PT_NOTE;
        return s;
    };
    // Three rules are at work. Segments with different protection may not share a page. Writable
    // segments may overlap freely. Non-writable ones with the same protection may share a page if
    // the later starts at or after the end of the earlier, so 0x100 bytes at 0x100000 and then at
    // 0x100100 load, while a later one that starts below or inside the earlier bytes is refused.
    struct row {
        const char *name;
        // The order in the vector is the order of the table and can decide the outcome. What
        // counts is the pages that hold bytes: a segment of 0x10 bytes aligned to 0x10000 does not
        // keep others out of 0x10f000, but one byte too many from below, 0x1001 at 0xff000,
        // reaches into the page at 0x100000. An empty segment occupies nothing.
        std::vector<elfgen::segment> segments;
        bool ok;
    };
    /* clang-format off */
    const row rows[] = {
        {"inside a read-only segment", {bss(KERNEL, PF_R, 0x2000), bss(KERNEL + 0x1000, PF_R | PF_W, 0x10)}, false},
        {"in the rest of a read-only segment's last page",
         {bss(KERNEL, PF_R, 0x100, 1), bss(KERNEL + 0x800, PF_R | PF_W, 0x10)}, false},
        {"running into a read-only segment from below",
         {bss(KERNEL, PF_R, 0x1000), bss(KERNEL - 0x1000, PF_R | PF_W, 0x1001)}, false},
        {"over an execute-only segment", {bss(KERNEL, PF_X, 0x1000), bss(KERNEL, PF_R | PF_W, 0x1000)}, false},
        {"over an inaccessible segment", {bss(KERNEL, 0, 0x1000), bss(KERNEL, PF_R, 0x10)}, false},
        {"text and data in one page", {bss(KERNEL, PF_R | PF_X, 0x100, 1), bss(KERNEL + 0x100, PF_R | PF_W, 0x10)},
         false},
        {"text and data in one page, data first",
         {bss(KERNEL + 0x100, PF_R | PF_W, 0x10), bss(KERNEL, PF_R | PF_X, 0x100, 1)}, false},
        {"a read-only segment over part of a writable one",
         {bss(KERNEL, PF_R | PF_W, 0x2000), bss(KERNEL + 0x1000, PF_R, 0x10)}, false},
        {"over a read-only segment that itself overlaid a writable one",
         {bss(KERNEL, PF_R | PF_W, 0x3000), bss(KERNEL + 0x1000, PF_R, 0x10), bss(KERNEL + 0x1000, PF_R | PF_W, 0x10)},
         false},
        {"a read-only segment over whole pages of a writable one",
         {bss(KERNEL, PF_R | PF_W, 0x3000), bss(KERNEL + 0x1000, PF_R, 0x1000)}, false},
        {"read-only over read-only bytes", {bss(KERNEL, PF_R, 0x100, 1), bss(KERNEL + 0x80, PF_R, 0x100, 1)}, false},
        {"read-only below earlier read-only bytes in their page",
         {bss(KERNEL + 0x800, PF_R, 0x100, 1), bss(KERNEL, PF_R, 0x100, 1)}, false},
        {"read-only between two earlier ones in their page",
         {bss(KERNEL, PF_R, 0x100, 1), bss(KERNEL + 0x800, PF_R, 0x100, 1), bss(KERNEL + 0x400, PF_R, 0x100, 1)},
         false},
        {"over the rounded tail of a read-only segment",
         {bss(KERNEL, PF_R, 0x10, 0x10000), bss(KERNEL + 0xf000, PF_R | PF_W, 0x10)}, true},
        {"in the page after a short read-only segment",
         {bss(KERNEL, PF_R, 0x100, 1), bss(KERNEL + 0x1000, PF_R | PF_W, 0x10)}, true},
        {"just below a read-only segment", {bss(KERNEL, PF_R, 0x1000), bss(KERNEL - 0x1000, PF_R | PF_W, 0x1000)}, true},
        {"read-only after read-only in one page",
         {bss(KERNEL, PF_R, 0x100, 1), bss(KERNEL + 0x100, PF_R, 0x100, 1), bss(KERNEL + 0x800, PF_R, 0x1000, 1)}, true},
        {"writable over writable", {bss(KERNEL, PF_R | PF_W, 0x2000), bss(KERNEL + 0x800, PF_R | PF_W, 0x10, 1)}, true},
        {"an empty segment inside a read-only one", {bss(KERNEL, PF_R, 0x2000), bss(KERNEL + 0x1000, PF_R | PF_W, 0)},
         true},
        {"over a non-loadable entry", {note(KERNEL, 0x1000), bss(KERNEL, PF_R | PF_W, 0x1000)}, true},
    };
    /* clang-format on */
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        use_memory(2 * MiB);
        std::string path = file(elfgen::build(image_of(r.segments)));
        if (r.ok) {
            // Loading in this process is itself the check, as a refusal would end the whole test
            // program.
            load(path);
            unit::expect_guards_intact(g);
        } else {
            expect_format_error(path);
        }
    }
}

// Read-only segments sharing a page each keep their own bytes: the page's
// protection is lifted while the later one is read in.
TEST_F(ElfLoad, ReadOnlySegmentsSharingAPageKeepTheirBytes)
{
    // The second segment starts right where the first ends, in a page that is already read-only by
    // then, and runs on into two further pages.
    loaded l = load(image_of({
        seg(KERNEL + 0x800, PF_R, bytes(0x100, 0x11), 0, 1),
        seg(KERNEL + 0x900, PF_R, bytes(0x10, 0x22), 0x1800, 1),
    }));
    // The end is 0x100900 + 0x1800 = 0x102100, left unrounded because the alignment is 1. The
    // protection below still covers three whole pages, up to 0x103000.
    EXPECT_EQ(l.end, KERNEL + 0x2100);
    EXPECT_TRUE(all(KERNEL, KERNEL + 0x800, DIRTY));
    EXPECT_TRUE(all(KERNEL + 0x800, KERNEL + 0x900, 0x11));
    EXPECT_TRUE(all(KERNEL + 0x900, KERNEL + 0x910, 0x22));
    EXPECT_TRUE(all(KERNEL + 0x910, KERNEL + 0x2100, 0));
    unit::expect_perms(g, KERNEL, KERNEL + 0x3000, "r--");
    EXPECT_EQ(unit::perms_at(g.mem + KERNEL + 0x3000), "rw-");
}

TEST_F(ElfLoad, LaterWritableSegmentsOverwriteEarlierOnes)
{
    // The segments are loaded in table order, and a later one replaces just its own memory size.
    // The second writes 0x10 bytes and zeroes up to 0x101800, and from there the first segment's
    // bytes must show again.
    loaded l = load(image_of({
        seg(KERNEL, PF_R | PF_W, bytes(0x3000, 0x11)),
        seg(KERNEL + 0x1000, PF_R | PF_W, bytes(0x10, 0x22), 0x800),
        seg(KERNEL + 0x2000, PF_R | PF_W, bytes(0x10, 0x33), 0x10, 1),
    }));
    // The first segment has the highest end, 0x103000. The later ones round to 0x102000 and
    // 0x102010 and must not lower it.
    EXPECT_EQ(l.end, KERNEL + 0x3000);
    EXPECT_TRUE(all(KERNEL, KERNEL + 0x1000, 0x11));
    EXPECT_TRUE(all(KERNEL + 0x1000, KERNEL + 0x1010, 0x22));
    EXPECT_TRUE(all(KERNEL + 0x1010, KERNEL + 0x1800, 0));
    EXPECT_TRUE(all(KERNEL + 0x1800, KERNEL + 0x2000, 0x11));
    EXPECT_TRUE(all(KERNEL + 0x2000, KERNEL + 0x2010, 0x33));
    EXPECT_TRUE(all(KERNEL + 0x2010, KERNEL + 0x3000, 0x11));
    unit::expect_perms(g, KERNEL, KERNEL + 0x3000, "rw-");
}

// The program headers of guests linked with the default scripts of ld.bfd,
// gold and lld (and their -z max-page-size=0x200000, -n and -N layouts), by
// gcc, clang and rustc, and of the kit's own script with 2 MiB alignment.
// Each must load with each segment's protection on exactly the pages of its
// bytes; lld -n puts text, read-only data and data into one page, which no
// single protection serves.
TEST_F(ElfLoad, LinkerDefaultLayoutsLoad)
{
    // One program header without its file offset, in the order in which the rows list the numbers.
    // The generator lays out the file itself.
    struct ph {
        uint32_t flags;
        uint64_t paddr, filesz, memsz, align;
    };
    struct row {
        const char *name;
        std::vector<ph> segments;
        // The largest end after rounding, with each segment's own alignment. In asm-bfd-N it is
        // 0x4000b0 + 0x78 = 0x400128, already a multiple of 8, while in asm-bfd-2m the data ends
        // at 0xa00040 and a 2 MiB alignment takes that to 0xc00000.
        uint64_t end;
        // Set to false for the three lld -n layouts. In asm-lld-n the segments start at 0x200120,
        // 0x20012a and 0x200168, so the page at 0x200000 would need three protections.
        bool ok = true;
    };
    /* clang-format off */
    const row rows[] = {
        {.name = "asm-bfd-2m",
         .segments = {{PF_R, 0x400000, 0x158, 0x158, 0x200000},
                       {PF_R | PF_X, 0x600000, 0x3e, 0x3e, 0x200000},
                       {PF_R, 0x800000, 0xa, 0xa, 0x200000},
                       {PF_R | PF_W, 0xa00010, 0x28, 0x30, 0x200000}},
         .end = 0xc00000},
        {.name = "asm-bfd-N",
         .segments = {{PF_R | PF_W | PF_X, 0x4000b0, 0x70, 0x78, 0x8}},
         .end = 0x400128},
        {.name = "asm-bfd-default",
         .segments = {{PF_R, 0x400000, 0x158, 0x158, 0x1000},
                       {PF_R | PF_X, 0x401000, 0x3e, 0x3e, 0x1000},
                       {PF_R, 0x402000, 0xa, 0xa, 0x1000},
                       {PF_R | PF_W, 0x403010, 0x28, 0x30, 0x1000}},
         .end = 0x404000},
        {.name = "asm-bfd-n",
         .segments = {{PF_R | PF_W | PF_X, 0x4000b0, 0x1070, 0x1078, 0x8}},
         .end = 0x401128},
        {.name = "asm-gold-2m",
         .segments = {{PF_R | PF_X, 0x400000, 0x130, 0x130, 0x200000},
                       {PF_R | PF_W, 0x600130, 0x28, 0x30, 0x200000}},
         .end = 0x800000},
        {.name = "asm-gold-N",
         .segments = {{PF_R | PF_W | PF_X, 0x400000, 0x120, 0x128, 0x8}},
         .end = 0x400128},
        {.name = "asm-gold-default",
         .segments = {{PF_R | PF_X, 0x400000, 0x130, 0x130, 0x1000},
                       {PF_R | PF_W, 0x401130, 0x28, 0x30, 0x1000}},
         .end = 0x402000},
        {.name = "asm-gold-n",
         .segments = {{PF_R | PF_X, 0x400000, 0x130, 0x130, 0x8},
                       {PF_R | PF_W, 0x401130, 0x28, 0x30, 0x8}},
         .end = 0x401160},
        {.name = "asm-lld-2m",
         .segments = {{PF_R, 0x200000, 0x162, 0x162, 0x200000},
                       {PF_R | PF_X, 0x400162, 0x3e, 0x3e, 0x200000},
                       {PF_R | PF_W, 0x6001a0, 0x28, 0x30, 0x200000}},
         .end = 0x800000},
        {.name = "asm-lld-N",
         .segments = {{PF_R | PF_W | PF_X, 0x2000b0, 0x70, 0x78, 0x8}},
         .end = 0x200128},
        {.name = "asm-lld-default",
         .segments = {{PF_R, 0x200000, 0x162, 0x162, 0x1000},
                       {PF_R | PF_X, 0x201162, 0x3e, 0x3e, 0x1000},
                       {PF_R | PF_W, 0x2021a0, 0x28, 0x30, 0x1000}},
         .end = 0x203000},
        {.name = "asm-lld-n",
         .segments = {{PF_R, 0x200120, 0xa, 0xa, 0x1},
                       {PF_R | PF_X, 0x20012a, 0x3e, 0x3e, 0x1},
                       {PF_R | PF_W, 0x200168, 0x28, 0x30, 0x8}},
         .end = 0x200198, .ok = false},
        {.name = "c-clang-bfd-2m",
         .segments = {{PF_R, 0x400000, 0x1b4, 0x1b4, 0x200000},
                       {PF_R | PF_X, 0x600000, 0x103, 0x103, 0x200000},
                       {PF_R, 0x800000, 0xb, 0xb, 0x200000},
                       {PF_R | PF_W, 0xa0000c, 0x4, 0x964, 0x200000}},
         .end = 0xc00000},
        {.name = "c-clang-bfd-N",
         .segments = {{PF_R | PF_W | PF_X, 0x4000e8, 0x13c, 0xaa8, 0x10}},
         .end = 0x400b90},
        {.name = "c-clang-bfd-default",
         .segments = {{PF_R, 0x400000, 0x1b4, 0x1b4, 0x1000},
                       {PF_R | PF_X, 0x401000, 0x103, 0x103, 0x1000},
                       {PF_R, 0x402000, 0xb, 0xb, 0x1000},
                       {PF_R | PF_W, 0x40300c, 0x4, 0x964, 0x1000}},
         .end = 0x404000},
        {.name = "c-clang-bfd-n",
         .segments = {{PF_R | PF_W | PF_X, 0x4000e8, 0x113c, 0x1aa8, 0x10}},
         .end = 0x401b90},
        {.name = "c-clang-gold-2m",
         .segments = {{PF_R | PF_X, 0x400000, 0x25e, 0x25e, 0x200000},
                       {PF_R | PF_W, 0x60025e, 0x6, 0x972, 0x200000}},
         .end = 0x800000},
        {.name = "c-clang-gold-N",
         .segments = {{PF_R | PF_W | PF_X, 0x400000, 0x224, 0xb90, 0x10}},
         .end = 0x400b90},
        {.name = "c-clang-gold-default",
         .segments = {{PF_R | PF_X, 0x400000, 0x25e, 0x25e, 0x1000},
                       {PF_R | PF_W, 0x40125e, 0x6, 0x972, 0x1000}},
         .end = 0x402000},
        {.name = "c-clang-gold-n",
         .segments = {{PF_R | PF_X, 0x400000, 0x25e, 0x25e, 0x10},
                       {PF_R | PF_W, 0x40125e, 0x4, 0x970, 0x10}},
         .end = 0x401bd0},
        {.name = "c-clang-lld-2m",
         .segments = {{PF_R, 0x200000, 0x1b3, 0x1b3, 0x200000},
                       {PF_R | PF_X, 0x4001c0, 0x103, 0x103, 0x200000},
                       {PF_R | PF_W, 0x6002c4, 0x4, 0x96c, 0x200000}},
         .end = 0x800000},
        {.name = "c-clang-lld-N",
         .segments = {{PF_R | PF_W | PF_X, 0x2000e8, 0x130, 0xa98, 0x10}},
         .end = 0x200b80},
        {.name = "c-clang-lld-default",
         .segments = {{PF_R, 0x200000, 0x1b3, 0x1b3, 0x1000},
                       {PF_R | PF_X, 0x2011c0, 0x103, 0x103, 0x1000},
                       {PF_R | PF_W, 0x2022c4, 0x4, 0x96c, 0x1000}},
         .end = 0x203000},
        {.name = "c-clang-lld-n",
         .segments = {{PF_R, 0x200158, 0x23, 0x23, 0x4},
                       {PF_R | PF_X, 0x200180, 0x103, 0x103, 0x10},
                       {PF_R | PF_W, 0x200284, 0x4, 0x96c, 0x10}},
         .end = 0x200bf0, .ok = false},
        {.name = "c-gcc-bfd-2m",
         .segments = {{PF_R, 0x400000, 0x1b4, 0x1b4, 0x200000},
                       {PF_R | PF_X, 0x600000, 0xa8, 0xa8, 0x200000},
                       {PF_R, 0x800000, 0x3c, 0x3c, 0x200000},
                       {PF_R | PF_W, 0xa00000, 0x4, 0x980, 0x200000}},
         .end = 0xc00000},
        {.name = "c-gcc-bfd-N",
         .segments = {{PF_R | PF_W | PF_X, 0x4000e8, 0x110, 0xa78, 0x20}},
         .end = 0x400b60},
        {.name = "c-gcc-bfd-default",
         .segments = {{PF_R, 0x400000, 0x1b4, 0x1b4, 0x1000},
                       {PF_R | PF_X, 0x401000, 0xa8, 0xa8, 0x1000},
                       {PF_R, 0x402000, 0x3c, 0x3c, 0x1000},
                       {PF_R | PF_W, 0x403000, 0x4, 0x980, 0x1000}},
         .end = 0x404000},
        {.name = "c-gcc-bfd-n",
         .segments = {{PF_R | PF_W | PF_X, 0x4000e8, 0xf1c, 0x1898, 0x20}},
         .end = 0x401980},
        {.name = "c-gcc-gold-2m",
         .segments = {{PF_R | PF_X, 0x400000, 0x238, 0x238, 0x200000},
                       {PF_R | PF_W, 0x600238, 0x4, 0x968, 0x200000}},
         .end = 0x800000},
        {.name = "c-gcc-gold-N",
         .segments = {{PF_R | PF_W | PF_X, 0x400000, 0x1fc, 0xb60, 0x20}},
         .end = 0x400b60},
        {.name = "c-gcc-gold-default",
         .segments = {{PF_R | PF_X, 0x400000, 0x238, 0x238, 0x1000},
                       {PF_R | PF_W, 0x401238, 0x4, 0x968, 0x1000}},
         .end = 0x402000},
        {.name = "c-gcc-gold-n",
         .segments = {{PF_R | PF_X, 0x400000, 0x238, 0x238, 0x10},
                       {PF_R | PF_W, 0x401238, 0x4, 0x980, 0x20}},
         .end = 0x401bc0},
        {.name = "c-gcc-lld-2m",
         .segments = {{PF_R, 0x200000, 0x1ec, 0x1ec, 0x200000},
                       {PF_R | PF_X, 0x4001f0, 0xa8, 0xa8, 0x200000},
                       {PF_R | PF_W, 0x600298, 0x4, 0x968, 0x200000}},
         .end = 0x800000},
        {.name = "c-gcc-lld-N",
         .segments = {{PF_R | PF_W | PF_X, 0x2000e8, 0x114, 0xa78, 0x20}},
         .end = 0x200b60},
        {.name = "c-gcc-lld-default",
         .segments = {{PF_R, 0x200000, 0x1ec, 0x1ec, 0x1000},
                       {PF_R | PF_X, 0x2011f0, 0xa8, 0xa8, 0x1000},
                       {PF_R | PF_W, 0x202298, 0x4, 0x968, 0x1000}},
         .end = 0x203000},
        {.name = "c-gcc-lld-n",
         .segments = {{PF_R, 0x200158, 0x5c, 0x5c, 0x8},
                       {PF_R | PF_X, 0x2001c0, 0xa8, 0xa8, 0x10},
                       {PF_R | PF_W, 0x200268, 0x4, 0x978, 0x20}},
         .end = 0x200be0, .ok = false},
        {.name = "kit-clang-bfd-2m, kit-clang-gold-2m, kit-clang-lld-2m",
         .segments = {{PF_R | PF_X, 0x100000, 0x15a8, 0x15a8, 0x200000},
                       {PF_R, 0x102000, 0xc98, 0xc98, 0x200000},
                       {PF_R | PF_W, 0x103000, 0x4, 0x10, 0x200000}},
         .end = 0x200000},
        {.name = "kit-gcc-bfd-2m",
         .segments = {{PF_R | PF_X, 0x100000, 0xc25, 0xc25, 0x200000},
                       {PF_R, 0x101000, 0x1a0, 0x1a0, 0x200000},
                       {PF_R | PF_W, 0x102000, 0x4, 0x988, 0x200000}},
         .end = 0x200000},
        {.name = "kit-gcc-gold-2m, kit-gcc-lld-2m",
         .segments = {{PF_R | PF_X, 0x100000, 0xc25, 0xc25, 0x200000},
                       {PF_R, 0x101000, 0x1a8, 0x1a8, 0x200000},
                       {PF_R | PF_W, 0x102000, 0x4, 0x988, 0x200000}},
         .end = 0x200000},
        {.name = "rust-bfd-default",
         .segments = {{PF_R, 0x400000, 0x1ec, 0x1ec, 0x1000},
                       {PF_R | PF_X, 0x401000, 0xb2, 0xb2, 0x1000},
                       {PF_R, 0x402000, 0x5c, 0x5c, 0x1000},
                       {PF_R | PF_W, 0x403000, 0x4, 0x968, 0x1000}},
         .end = 0x404000},
        {.name = "rust-gold-default",
         .segments = {{PF_R | PF_X, 0x400000, 0x294, 0x294, 0x1000},
                       {PF_R | PF_W, 0x401294, 0x4, 0x964, 0x1000}},
         .end = 0x402000},
        {.name = "rust-lld-default",
         .segments = {{PF_R, 0x200000, 0x250, 0x250, 0x1000},
                       {PF_R | PF_X, 0x201250, 0xb2, 0xb2, 0x1000},
                       {PF_R | PF_W, 0x202304, 0x4, 0x964, 0x1000}},
         .end = 0x203000},
    };
    /* clang-format on */
    auto perms_of = [](uint32_t flags) {
        // Gives the three-letter form that expect_perms compares with. A missing flag becomes a
        // dash, so PF_R | PF_X is r-x.
        return std::string(flags & PF_R ? "r" : "-") + (flags & PF_W ? "w" : "-") + (flags & PF_X ? "x" : "-");
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The highest end in the table is 0xc00000, 12 MiB, so a refusal here cannot be due to a
        // lack of memory.
        use_memory(16 * MiB);
        elfgen::image img;
        // Segments are filled with 0x10, 0x11 and so on in order, so data placed in the wrong
        // segment shows. The values stay clear of 0 and DIRTY.
        uint8_t fill = 0x10;
        for (const ph &p : r.segments)
            img.segments.push_back(seg(p.paddr, p.flags, bytes(p.filesz, fill++), p.memsz, p.align));
        // The entry is the start of the last segment, which in the layouts with several segments
        // is data. The loader must return it as given and not require it to lie in executable
        // memory.
        img.entry = r.segments.back().paddr;
        std::string path = file(elfgen::build(img));
        if (!r.ok) {
            expect_format_error(path);
            continue;
        }
        loaded l = {};
        unit::capture_stderr([&] { l = load(path); }); // -n and -N give one RWX segment: a warning
        EXPECT_EQ(l.entry, img.entry);
        EXPECT_EQ(l.end, r.end);
        // Starts the same sequence again, so the checks expect for each segment the byte it was
        // built with.
        fill = 0x10;
        // The end of the pages checked so far. With it the loop covers guest memory from 0 without
        // a gap, the segments' pages as well as those between them.
        uint64_t pages_done = 0;
        for (const ph &p : r.segments) {
            EXPECT_TRUE(all(p.paddr, p.paddr + p.filesz, fill++));
            EXPECT_TRUE(all(p.paddr + p.filesz, p.paddr + p.memsz, 0));
            // The start is rounded down and the end up to whole pages. The data of asm-lld-2m,
            // 0x30 bytes at 0x6001a0, gives 0x600000 to 0x601000.
            uint64_t first = p.paddr & ~0xfffull, end = (p.paddr + p.memsz + 0xfff) & ~0xfffull;
            // The pages between two segments must be untouched. This relies on the rows listing
            // segments by rising address without shared pages, which holds for the layouts that
            // load; where one segment's pages directly follow another's, the range is empty.
            unit::expect_perms(g, pages_done, first, "rw-");
            unit::expect_perms(g, first, end, perms_of(p.flags));
            pages_done = end;
        }
        unit::expect_perms(g, pages_done, g.mem_size, "rw-");
        unit::expect_guards_intact(g);
    }
}

// The monitor's own area runs from the GDT page up to 0x8000, and the page below it is free for
// the guest. A segment may touch the area neither with file bytes nor with zero fill. From 0xff0,
// 0x11 bytes end at 0x1001 and are refused, whereas 0xff0 bytes from 0x10 end at 0x1000 and load.
// Rounding does not count: 0x800 bytes aligned to 0x2000 load although their end becomes 0x2000.
TEST_F(ElfLoad, SegmentsStayClearOfTheMonitorsArea)
{
    struct row {
        const char *name;
        elfgen::segment segment;
        // An empty segment loads even with its address inside the area, since it has no bytes to
        // place there. It must not change the protection of the page it names either, which the
        // writes after the load would reveal.
        bool ok;
    };
    /* clang-format off */
    const row rows[] = {
        {"first page exactly", bss(0, PF_R, 0x1000), true},
        {"part of the first page", bss(0, PF_R, 0x800, 1), true},
        {"one byte into the GDT page", bss(0, PF_R, 0x1001, 1), false},
        {"rounded into the GDT page", bss(0, PF_R, 0x800, 0x2000), true},
        {"unaligned, within the first page", bss(0x10, PF_R, 0xff0, 1), true},
        {"unaligned, one byte into the GDT page", bss(0xff0, PF_R, 0x11, 1), false},
        {"empty, at the GDT", bss(X86_GDT_GPA, PF_R, 0), true},
        {"empty, at the page tables", bss(X86_PML4_GPA, PF_R, 0), true},
        {"empty, in the command line's last page", bss(0x7000, PF_R, 0), true},
        {"empty, unaligned in the boot information", bss(X86_BOOT_INFO_GPA + 0x10, PF_R | PF_W, 0), true},
        {"empty, right after the area", bss(0x8000, PF_R, 0), true},
        {"over the whole area", bss(0, PF_R | PF_W, 0x10000), false},
        {"the page directory", bss(X86_PD_GPA, PF_R | PF_W, 0x10), false},
        {"the command line's last page", bss(0x7000, PF_R, 0x1000, 0), false},
        {"right after the area", bss(0x8000, PF_R, 0x100), true},
    };
    /* clang-format on */
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        use_memory(2 * MiB);
        std::string path = file(elfgen::build(image_of({r.segment})));
        if (r.ok) {
            load(path);
            // What the monitor writes next must still find writable memory.
            quib_x86_setup_gdt(g.mem);
            // Writes the page tables into the area for this memory size. Had the load left a page
            // here read-only, this or the calls around it would fault and end the test program.
            quib_x86_setup_pagetables(g.mem, g.mem_size);
            // Covers the rest of the area, from the boot information through the last page of the
            // command line at 0x7000.
            memset(g.mem + X86_BOOT_INFO_GPA, 0, 0x8000 - X86_BOOT_INFO_GPA);
            unit::expect_perms(g, X86_GDT_GPA, 0x8000, "rw-");
        } else {
            expect_format_error(path);
        }
    }
}

} // namespace
