// The x86-64 pieces that need no VM: the memory-size rule, segment
// descriptors, the GDT, the identity-mapping page tables and the entry
// registers.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "quib_backend.h"
#include "quib_cpu_x86_64.h"
#include "unit_support.h"

using unit::exactly;
using unit::report_line;

namespace {

constexpr size_t MiB = size_t{1} << 20;
constexpr size_t GiB = size_t{1} << 30;

// Builds the expected rounding warning. The argument is the size after rounding, not the size the
// caller asked for, so the 3 MiB row passes 2 * MiB.
std::string adjust_warning(size_t to)
{
    return report_line(quibtest::msg::adjusting_memory(std::to_string(to)));
}

std::string too_big(size_t size)
{
    return report_line(quibtest::msg::memory_too_large(std::to_string(size)));
}

std::string too_small(size_t size)
{
    return report_line(quibtest::msg::memory_too_small(std::to_string(size)));
}

// One request and everything observable about it: the text on standard error, whether the process
// exits, and the size left behind if it does not.
struct mem_size_case {
    const char *name;
    size_t request;
    // An empty string demands silence, so a size that needs no rounding must not print a warning.
    std::string err; // expected standard error
    bool fatal;
    size_t result; // when not fatal
};

// The rows pin the order of the checks. The minimum is tested before rounding: 1 MiB gets only the
// too-small message. The maximum is tested after rounding: 1025 MiB becomes 1 GiB and passes.
// SIZE_MAX << 20 is 2^64 - 2^20, which rounds down by another MiB, so its row expects the warning
// followed by a too-large message quoting the rounded size.
std::vector<mem_size_case> mem_size_cases()
{
    return {
        {"default 512 MiB", 512 * MiB, "", false, 512 * MiB},
        {"3 MiB rounds down", 3 * MiB, adjust_warning(2 * MiB), false, 2 * MiB},
        {"one byte over 2 MiB", 2 * MiB + 1, adjust_warning(2 * MiB), false, 2 * MiB},
        {"one byte under 4 MiB", 4 * MiB - 1, adjust_warning(2 * MiB), false, 2 * MiB},
        {"exactly 1 GiB", GiB, "", false, GiB},
        {"1025 MiB rounds to the limit", 1025 * MiB, adjust_warning(GiB), false, GiB},
        {"1 MiB is refused, not rounded to nothing", 1 * MiB, too_small(1 * MiB), true, 0},
        {"one byte under 2 MiB", 2 * MiB - 1, too_small(2 * MiB - 1), true, 0},
        {"zero", 0, too_small(0), true, 0},
        {"exactly 2 MiB", 2 * MiB, "", false, 2 * MiB},
        {"1026 MiB is refused, not reduced", 1026 * MiB, too_big(1026 * MiB), true, 0},
        {"1 GiB plus 2 MiB", GiB + 2 * MiB, too_big(GiB + 2 * MiB), true, 0},
        {"a count of -1 MiB", SIZE_MAX << 20, adjust_warning((SIZE_MAX << 20) - MiB) + too_big((SIZE_MAX << 20) - MiB),
         true, 0},
        {"SIZE_MAX", SIZE_MAX, adjust_warning(SIZE_MAX & ~(2 * MiB - 1)) + too_big(SIZE_MAX & ~(2 * MiB - 1)), true, 0},
    };
}

// The backend entry point must apply exactly the x86-64 rule.
struct mem_size_fn {
    const char *name;
    // Takes the requested size and rewrites it in place.
    void (*fn)(size_t *);
};
/* clang-format off */
const mem_size_fn mem_size_fns[] = {
    {"quib_x86_mem_size", quib_x86_mem_size},
    {"quib_mem_size", quib_mem_size},
};
/* clang-format on */

TEST(MemSize, RoundsWarnsAndRefuses)
{
    for (const mem_size_fn &f : mem_size_fns) {
        for (const mem_size_case &c : mem_size_cases()) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.name);
            // Refusals end the process with status 1, so they run in the child process of a death
            // test. The size is declared inside that block because nothing the child changes
            // reaches the parent.
            if (c.fatal) {
                EXPECT_EXIT(
                    {
                        size_t m = c.request;
                        f.fn(&m);
                    },
                    testing::ExitedWithCode(1), exactly(c.err));
            } else {
                size_t m = c.request;
                std::string err = unit::capture_stderr([&] { f.fn(&m); });
                EXPECT_EQ(err, c.err);
                EXPECT_EQ(m, c.result);
            }
        }
    }
}

// Reads the eight descriptor bytes as one little-endian integer, so the first byte in memory is
// the rightmost pair of hex digits in the expected values.
uint64_t desc_bits(const struct x86_sreg &s)
{
    struct x86_gdt_desc d = quib_x86_sreg_to_desc(&s);
    uint64_t v;
    memcpy(&v, &d, sizeof(v));
    return v;
}

// Rows name only the fields they set; the language makes the others zero,
// which is the point of the row, so the warning about them is off here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
TEST(SregToDesc, GoldenValues)
{
    // A limit of 0x12345fff with g set is stored as 0x12345: 0x2345 goes in the low 16 bits, 1 in
    // bits 48 to 51, and g itself is bit 55, giving 0x0081000000002345. In the "every field" row,
    // selector and unusable leave no trace because a descriptor has no place for them. The last
    // row sets just the bit above each narrow field's width, so a missing mask would spill into a
    // neighbouring field.
    struct row {
        const char *name;
        struct x86_sreg sreg;
        uint64_t desc;
    };
    /* clang-format off */
    const row rows[] = {
        {"code", quib_x86_sreg_code, 0x00af99000000ffffull},
        {"data", quib_x86_sreg_data, 0x00cf93000000ffffull},
        {"task register", quib_x86_sreg_tr, 0x00008b0000000000ull},
        {"unusable", quib_x86_sreg_unusable, 0},
        {"byte limit keeps 20 bits", {.limit = 0xfffff}, 0x000f00000000ffffull},
        {"byte limit loses bits above 19", {.limit = 0x123456}, 0x0002000000003456ull},
        {"page limit counts 4 KiB units", {.limit = 0xffffffff, .g = 1}, 0x008f00000000ffffull},
        {"page limit drops the low 12 bits", {.limit = 0x12345fff, .g = 1}, 0x0081000000002345ull},
        {"64-bit code bit", {.l = 1}, 0x0020000000000000ull},
        {"every field",
         {.selector = 7, .base = 0x12345678, .limit = 0x123456, .type = 0x1f, .p = 1, .dpl = 7, .db = 1, .s = 1,
          .avl = 1, .unusable = 1},
         0x1252ff3456783456ull},
        {"only the low bits of each field and base bits up to 31",
         {.base = 0xabcdef0012345678ull, .type = 0x10, .p = 2, .dpl = 4, .db = 2, .s = 2, .l = 2, .avl = 2},
         0x1200003456780000ull},
    };
    /* clang-format on */
    for (const row &r : rows)
        EXPECT_EQ(desc_bits(r.sreg), r.desc) << r.name << std::hex << " got 0x" << desc_bits(r.sreg);
}
#pragma GCC diagnostic pop

// Flattens a segment into one string, so a single comparison covers all its fields and a failure
// prints the whole segment. Expected strings must follow this format exactly, including the order
// and the hex or decimal form.
std::string describe(const struct kvm_segment &g)
{
    char buf[160];
    snprintf(buf, sizeof(buf),
             "base=0x%llx limit=0x%x selector=0x%x type=%u p=%u dpl=%u db=%u s=%u l=%u g=%u avl=%u "
             "unusable=%u padding=%u",
             static_cast<unsigned long long>(g.base), g.limit, g.selector, g.type, g.present, g.dpl, g.db, g.s, g.l,
             g.g, g.avl, g.unusable, g.padding);
    return buf;
}

// What KVM_SET_SREGS receives, every field of it: a flat 64-bit code segment
// at selector 0x8 and flat data at 0x10 matching the GDT, a busy 64-bit task
// register and an unusable LDT, paging in long mode on the PML4 at 0x2000,
// SSE enabled, and nothing else (no IDT, no APIC base, no pending interrupt).
TEST(EntrySregs, GoldenValues)
{
    // Kept as a named local because the rows below hold references to its segments.
    const struct kvm_sregs s = quib_x86_entry_sregs();
    // The limit here is in bytes, 0xffffffff, while the matching GDT descriptor holds the page
    // count 0xfffff. With l set, db must be 0 in a 64-bit code segment.
    const std::string code = "base=0x0 limit=0xffffffff selector=0x8 type=9 p=1 dpl=0 db=0 s=1 l=1 g=1 avl=0 "
                             "unusable=0 padding=0";
    const std::string data = "base=0x0 limit=0xffffffff selector=0x10 type=3 p=1 dpl=0 db=1 s=1 l=0 g=1 avl=0 "
                             "unusable=0 padding=0";
    struct row {
        const char *name;
        const struct kvm_segment &seg;
        std::string want;
    };
    const row rows[] = {
        {"cs", s.cs, code},
        {"ds", s.ds, data},
        {"es", s.es, data},
        {"fs", s.fs, data},
        {"gs", s.gs, data},
        {"ss", s.ss, data},
        {"tr", s.tr, "base=0x0 limit=0x0 selector=0x0 type=11 p=1 dpl=0 db=0 s=0 l=0 g=0 avl=0 unusable=0 padding=0"},
        {"ldt", s.ldt, "base=0x0 limit=0x0 selector=0x0 type=0 p=0 dpl=0 db=0 s=0 l=0 g=0 avl=0 unusable=1 padding=0"},
    };
    for (const row &r : rows)
        EXPECT_EQ(describe(r.seg), r.want) << r.name;
    EXPECT_EQ(s.gdt.base, 0x1000u);
    // A table limit is its size minus one: three 8-byte descriptors give 23.
    EXPECT_EQ(s.gdt.limit, 23u);
    EXPECT_EQ(s.idt.base, 0u);
    EXPECT_EQ(s.idt.limit, 0u);
    // Paging (bit 31), numeric error reporting (bit 5) and protected mode (bit 0).
    EXPECT_EQ(s.cr0, 0x80000021u);
    EXPECT_EQ(s.cr2, 0u);
    EXPECT_EQ(s.cr3, 0x2000u);
    // PAE (bit 5), which long mode requires, plus the two SSE enable bits, 9 and 10.
    EXPECT_EQ(s.cr4, 0x620u);
    EXPECT_EQ(s.cr8, 0u);
    // Long mode both enabled (bit 8) and active (bit 10), since the guest starts with paging
    // already on.
    EXPECT_EQ(s.efer, 0x500u);
    EXPECT_EQ(s.apic_base, 0u);
    for (unsigned i = 0; i < sizeof(s.interrupt_bitmap) / sizeof(s.interrupt_bitmap[0]); i++)
        EXPECT_EQ(s.interrupt_bitmap[i], 0u) << "interrupt_bitmap[" << i << "]";
    const uint16_t tables[] = {s.gdt.padding[0], s.gdt.padding[1], s.gdt.padding[2],
                               s.idt.padding[0], s.idt.padding[1], s.idt.padding[2]};
    for (uint16_t p : tables)
        EXPECT_EQ(p, 0u) << "descriptor-table padding";
}

// Enough guest memory for the monitor's fixed area, filled with a marker.
constexpr size_t FIXED_AREA = 0x8000;
// Nonzero, so a byte that setup code cleared can be told apart from one it never touched.
constexpr uint8_t MARK = 0xaa;

// Checks the half-open range [from, to); an empty range counts as marked.
bool all_marked(const std::vector<uint8_t> &mem, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++)
        if (mem[i] != MARK)
            return false;
    return true;
}

// Reads entry i of the table at byte offset table. Entries are 8 bytes wide, so entry 1 lies at
// table + 8.
uint64_t entry_at(const std::vector<uint8_t> &mem, size_t table, unsigned i)
{
    uint64_t e;
    memcpy(&e, mem.data() + table + 8 * i, sizeof(e));
    return e;
}

TEST(Gdt, WritesThreeDescriptorsAndNothingElse)
{
    // The buffer stands for guest memory from address 0, so guest physical addresses serve
    // directly as indexes.
    std::vector<uint8_t> mem(FIXED_AREA, MARK);
    quib_x86_setup_gdt(mem.data());
    // A null descriptor, then the code and data descriptors from SregToDesc in little-endian byte
    // order.
    const uint8_t expected[24] = {
        0,    0,    0,    0,    0,    0,    0,    0,    0xff, 0xff, 0x00, 0x00,
        0x00, 0x99, 0xaf, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x93, 0xcf, 0x00,
    };
    EXPECT_EQ(0, memcmp(mem.data() + X86_GDT_GPA, expected, sizeof(expected)));
    EXPECT_TRUE(all_marked(mem, 0, X86_GDT_GPA));
    EXPECT_TRUE(all_marked(mem, X86_GDT_GPA + sizeof(expected), FIXED_AREA));
}

TEST(PageTables, IdentityMapInTwoMiBPages)
{
    // There is one page-directory entry per 2 MiB, and last is the final entry written out by
    // hand. For 4 MiB that is entry 1: 1 << 21 is 0x200000, and the flag bits 0x83 make it
    // 0x200083.
    struct row {
        size_t mem_size;
        unsigned entries;
        uint64_t last;
    };
    const row rows[] = {
        {2 * MiB, 1, 0x83},
        {4 * MiB, 2, 0x200083},
        {512 * MiB, 256, 0x1fe00083},
        {GiB, 512, 0x3fe00083},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("mem_size " + std::to_string(r.mem_size));
        // Only the fixed area is allocated, even for the 1 GiB row, because the setup writes the
        // tables and not the memory they map. A fresh marked buffer for each row means unused
        // entries read as zero only if the setup cleared them.
        std::vector<uint8_t> mem(FIXED_AREA, MARK);
        quib_x86_setup_pagetables(mem.data(), r.mem_size);

        // Each upper level has one entry: the address of the next table with the present and
        // writable bits, 3, added.
        EXPECT_EQ(entry_at(mem, X86_PML4_GPA, 0), 0x3003u);
        EXPECT_EQ(entry_at(mem, X86_PDPT_GPA, 0), 0x4003u);
        // ASSERT stops at the first wrong entry, where EXPECT could report hundreds.
        for (unsigned i = 1; i < 512; i++) {
            ASSERT_EQ(entry_at(mem, X86_PML4_GPA, i), 0u) << "PML4 entry " << i;
            ASSERT_EQ(entry_at(mem, X86_PDPT_GPA, i), 0u) << "PDPT entry " << i;
        }
        for (unsigned i = 0; i < 512; i++) {
            // Entry i maps the 2 MiB page at i * 2 MiB onto itself. Flags 0x83 are present,
            // writable and large page; entries past the end of memory must be zero.
            uint64_t want = i < r.entries ? (uint64_t{i} << 21) | 0x83 : 0;
            ASSERT_EQ(entry_at(mem, X86_PD_GPA, i), want) << "PD entry " << i;
        }
        // Checks against the literal as well, so a mistake in the formula above cannot hide.
        EXPECT_EQ(entry_at(mem, X86_PD_GPA, r.entries - 1), r.last);
        // The GDT page and everything after the page directory are not theirs.
        EXPECT_TRUE(all_marked(mem, 0, X86_PML4_GPA));
        EXPECT_TRUE(all_marked(mem, X86_PD_GPA + 4096, FIXED_AREA));
    }
}

TEST(PageTables, SizesOutsideTheRuleAreInvariantViolations)
{
    // Each size breaks one condition only: 3 MiB is under the maximum but misaligned, while 1 GiB
    // plus 2 MiB is aligned but too large.
    struct row {
        size_t mem_size;
        // Source text of the failing check as it appears on standard error, so rewording that
        // condition in the code means updating this row.
        const char *cond;
    };
    const row rows[] = {
        {3 * MiB, "(mem_size & (X86_GUEST_PAGE_SIZE - 1)) == 0"},
        {GiB + 2 * MiB, "mem_size <= (X86_GUEST_PAGE_SIZE * 512)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cond);
        // The setup must abort, not exit with status 1 as the memory-size rule does. The condition
        // is quoted because its parentheses, + and * would otherwise act as regex operators.
        EXPECT_EXIT(
            {
                std::vector<uint8_t> mem(FIXED_AREA, MARK);
                quib_x86_setup_pagetables(mem.data(), r.mem_size);
            },
            testing::KilledBySignal(SIGABRT), unit::regex_quote(r.cond));
    }
}

} // namespace
