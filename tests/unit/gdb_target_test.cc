// The gdb stub's pure pieces: the DR7 encoding, which registers gdb may
// change and how many bytes each has, the protocol's hex numbers, and the
// signal a stop stands for (the stub's and the core writer's).
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "quib_gdb_packet.h"
#include "fake_vm.h"
#include "quib_gdb_target.h"

namespace {

TEST(GdbTarget, Dr7Encoding)
{
    struct row {
        const char *name;
        quib_gdb_debugreg slots[QUIB_GDB_DEBUG_REGS];
        uint64_t dr7;
    };
    /* clang-format off */
    const row rows[] = {
        {"none", {}, 0},
        {"execution in DR0", {{true, 0, 1}}, 0x1},
        // Execution breakpoints are one byte whatever gdb's kind says.
        {"execution in DR3", {{}, {}, {}, {true, 0, 8}}, 0x40},
        {"write 4 bytes in DR0", {{true, 1, 4}}, 0xd0001},
        {"write 8 bytes in DR1", {{}, {true, 1, 8}}, 0x900004},
        {"access 2 bytes in DR2", {{}, {}, {true, 2, 2}}, 0x7000010},
        {"write 1 byte in DR3", {{}, {}, {}, {true, 1, 1}}, 0x10000040},
        {"all four", {{true, 0, 1}, {true, 1, 4}, {true, 2, 8}, {true, 1, 2}}, 0x5bd00055},
    };
    /* clang-format on */
    for (const row &r : rows)
        EXPECT_EQ(quib_gdb_dr7(r.slots), r.dr7) << r.name;
}

// Every vector the kit reports, one past them, and a stop without a record.
TEST(FaultSignal, EachVector)
{
    for (uint64_t v = 0; v <= QUIB_FAULT_VECTORS; v++) {
        int want = v == 0 || v == 16 || v == 19 ? SIGFPE : v == 1 || v == 3 ? SIGTRAP : v == 6 ? SIGILL : SIGSEGV;
        quib_fault_record f = {};
        f.magic = QUIB_FAULT_MAGIC;
        f.vector = v;
        EXPECT_EQ(quib_fault_signal(&f), want) << "vector " << v;
    }
    EXPECT_EQ(quib_fault_signal(nullptr), SIGSEGV);
}

// gdb's 'g' packet is every register back to back: 600 bytes.
TEST(GdbTarget, RegisterSizesAndWrites)
{
    quib_guest_regs g = {};
    size_t total = 0;
    uint8_t b[16];
    for (int n = 0; n < QUIB_GDB_REG_COUNT; n++)
        total += quib_gdb_reg_read(&g, n, b);
    EXPECT_EQ(total, 600u);
    EXPECT_EQ(quib_gdb_reg_read(&g, QUIB_GDB_REG_COUNT, b), 0u);

    const uint8_t v[8] = {0x2a, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_TRUE(quib_gdb_reg_write(&g, 7, v)); // rsp
    EXPECT_EQ(g.r.rsp, 0x800000000000002aull);
    EXPECT_TRUE(quib_gdb_reg_write(&g, QUIB_GDB_REG_RIP, v));
    EXPECT_EQ(g.r.rip, 0x800000000000002aull);
    g.r.rflags = 0x1234500000002ull;
    EXPECT_TRUE(quib_gdb_reg_write(&g, QUIB_GDB_REG_EFLAGS, v)); // 32 bits; the upper half stays
    EXPECT_EQ(g.r.rflags, 0x123450000002aull);
    for (int n : {QUIB_GDB_REG_EFLAGS + 1, 24, 40, 59, QUIB_GDB_REG_COUNT, -1}) // cs, st0, xmm0, cr0, none
        EXPECT_FALSE(quib_gdb_reg_write(&g, n, v)) << n;

    g.s.cr3 = 0x10b000;
    ASSERT_EQ(quib_gdb_reg_read(&g, 61, b), 8u); // cr3
    uint64_t cr3;
    memcpy(&cr3, b, 8);
    EXPECT_EQ(cr3, 0x10b000u);
}

TEST(GdbPacket, HexNumbers)
{
    struct row {
        const char *text;
        bool ok;
        uint64_t value;
        const char *rest;
    };
    /* clang-format off */
    const row rows[] = {
        {"0", true, 0, ""},
        {"ffffffffffffffff,", true, ~0ull, ","},
        {"0000000000000000001", true, 1, ""}, // leading zeros never overflow
        {"10000000000000000", false, 0, nullptr},
        {"AbC:", true, 0xabc, ":"},
        {"", false, 0, nullptr},
        {"zz", false, 0, nullptr},
    };
    /* clang-format on */
    for (const row &r : rows) {
        const char *p = r.text;
        uint64_t v = 0;
        EXPECT_EQ(quib_gdb_parse_hex(&p, &v), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.text;
            EXPECT_STREQ(p, r.rest) << r.text;
        }
    }
}

} // namespace

// The stub's walk of the guest's page tables, on tables laid out by hand in
// 4 MiB of memory: each level's entry present or not, large pages at both
// levels that have them, the page-attribute bit of a 4 KiB entry (which is
// no size bit), flags above the address, a table or the root outside guest
// memory, and addresses the walk never starts for.
TEST(GdbTarget, PageWalk)
{
    quibtest::fake_vm vm;
    quibtest::init_vm(&vm, 0x400000);
    memset(vm.buf.data(), 0, vm.buf.size());
    auto entry = [&](uint64_t table, int index, uint64_t value) { memcpy(&vm.buf[table + 8 * index], &value, 8); };
    constexpr uint64_t P = 1, W = 2, LARGE = 0x80, NX = 1ull << 63;
    constexpr uint64_t PML4 = 0x1000, PDPT = 0x2000, PD = 0x3000, PT = 0x4000;
    entry(PML4, 0, PDPT | P | W);
    entry(PML4, 2, 0x7f00000000 | P); // a PDPT far outside memory
    entry(PML4, 3, 0x400000 | P);     // a PDPT just past the end
    entry(PDPT, 0, PD | P | W);
    entry(PDPT, 1, 0x80000000 | P | LARGE | NX); // 1 GiB
    entry(PD, 0, PT | P | W);
    entry(PD, 1, 0x600000 | P | W | LARGE); // 2 MiB
    entry(PD, 3, 0x1000000 | P);            // a page table outside memory
    entry(PT, 1, 0x9000 | P | W);
    entry(PT, 5, 0x7000 | P | NX);
    entry(PT, 7, 0x8000 | P | LARGE); // the PAT bit of a 4 KiB page

    struct row {
        const char *name;
        uint64_t cr3, va;
        bool mapped;
        uint64_t gpa, in_page;
    };
    /* clang-format off */
    const row rows[] = {
        {"page 0 unmapped", PML4, 0x0, false, 0, 0},
        {"4 KiB page", PML4, 0x1234, true, 0x9234, 0xdcc},
        {"last byte before an unmapped page", PML4 | 0x18, 0x5fff, true, 0x7fff, 1},
        {"the unmapped page after it", PML4, 0x6000, false, 0, 0},
        {"PAT bit is no size", PML4, 0x7010, true, 0x8010, 0xff0},
        {"2 MiB page", PML4, 0x201234, true, 0x601234, 0x200000 - 0x1234},
        {"page directory entry absent", PML4, 0x400000, false, 0, 0},
        {"page table outside memory", PML4, 0x600000, false, 0, 0},
        {"1 GiB page", PML4, 0x40012345, true, 0x80012345, 0x40000000 - 0x12345},
        {"PDPT entry absent", PML4, 0x80000000, false, 0, 0},
        {"PML4 entry absent", PML4, 0x8000000000, false, 0, 0},
        {"PDPT outside memory", PML4, 2ull << 39, false, 0, 0},
        {"PDPT just past the end of memory", PML4, 3ull << 39, false, 0, 0},
        {"root outside memory", 0x400000, 0x1234, false, 0, 0},
        {"non-canonical", PML4, 0x800000000000, false, 0, 0},
        {"non-canonical, low bits of a mapped one", PML4, 0xff00000000001234, false, 0, 0},
        {"canonical upper half, absent", PML4, 0xffff800000001234, false, 0, 0},
    };
    /* clang-format on */
    for (const row &r : rows) {
        uint64_t gpa = ~0ull, in_page = ~0ull;
        EXPECT_EQ(quib_gdb_page_walk(&vm.q, r.cr3, r.va, &gpa, &in_page), r.mapped) << r.name;
        if (r.mapped) {
            EXPECT_EQ(gpa, r.gpa) << r.name;
            EXPECT_EQ(in_page, r.in_page) << r.name;
        }
    }
}
