/*
 * The x86-64 side of the gdb stub: the target description gdb reads, the
 * registers in its numbering, the DR7 encoding of the debug registers, and
 * a probe of whether this host's debug registers fire on data accesses.
 * Pure encoders except the probe, so unit tests hold them to golden values.
 */
#include <cerrno>
#include <cstring>

#include "quib_gdb_target.h"
#include "quib_guest_mem.h"
#include "quib_kvm_vcpu.h"

/* The target description: x86-64 general, segment, x87/SSE and control registers. */
const char quib_gdb_target_xml[] =
    "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
    "<target version=\"1.0\"><architecture>i386:x86-64</architecture>"
    "<feature name=\"org.gnu.gdb.i386.core\">"
    "<flags id=\"i386_eflags\" size=\"4\">"
    "<field name=\"CF\" start=\"0\" end=\"0\"/><field name=\"\" start=\"1\" end=\"1\"/>"
    "<field name=\"PF\" start=\"2\" end=\"2\"/><field name=\"AF\" start=\"4\" end=\"4\"/>"
    "<field name=\"ZF\" start=\"6\" end=\"6\"/><field name=\"SF\" start=\"7\" end=\"7\"/>"
    "<field name=\"TF\" start=\"8\" end=\"8\"/><field name=\"IF\" start=\"9\" end=\"9\"/>"
    "<field name=\"DF\" start=\"10\" end=\"10\"/><field name=\"OF\" start=\"11\" end=\"11\"/>"
    "<field name=\"NT\" start=\"14\" end=\"14\"/><field name=\"RF\" start=\"16\" end=\"16\"/>"
    "<field name=\"VM\" start=\"17\" end=\"17\"/><field name=\"AC\" start=\"18\" end=\"18\"/>"
    "<field name=\"VIF\" start=\"19\" end=\"19\"/><field name=\"VIP\" start=\"20\" end=\"20\"/>"
    "<field name=\"ID\" start=\"21\" end=\"21\"/></flags>"
    "<reg name=\"rax\" bitsize=\"64\" type=\"int64\"/><reg name=\"rbx\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"rcx\" bitsize=\"64\" type=\"int64\"/><reg name=\"rdx\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"rsi\" bitsize=\"64\" type=\"int64\"/><reg name=\"rdi\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"rbp\" bitsize=\"64\" type=\"data_ptr\"/><reg name=\"rsp\" bitsize=\"64\" type=\"data_ptr\"/>"
    "<reg name=\"r8\" bitsize=\"64\" type=\"int64\"/><reg name=\"r9\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"r10\" bitsize=\"64\" type=\"int64\"/><reg name=\"r11\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"r12\" bitsize=\"64\" type=\"int64\"/><reg name=\"r13\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"r14\" bitsize=\"64\" type=\"int64\"/><reg name=\"r15\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"rip\" bitsize=\"64\" type=\"code_ptr\"/>"
    "<reg name=\"eflags\" bitsize=\"32\" type=\"i386_eflags\"/>"
    "<reg name=\"cs\" bitsize=\"32\" type=\"int32\"/><reg name=\"ss\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"ds\" bitsize=\"32\" type=\"int32\"/><reg name=\"es\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"fs\" bitsize=\"32\" type=\"int32\"/><reg name=\"gs\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"st0\" bitsize=\"80\" type=\"i387_ext\"/><reg name=\"st1\" bitsize=\"80\" type=\"i387_ext\"/>"
    "<reg name=\"st2\" bitsize=\"80\" type=\"i387_ext\"/><reg name=\"st3\" bitsize=\"80\" type=\"i387_ext\"/>"
    "<reg name=\"st4\" bitsize=\"80\" type=\"i387_ext\"/><reg name=\"st5\" bitsize=\"80\" type=\"i387_ext\"/>"
    "<reg name=\"st6\" bitsize=\"80\" type=\"i387_ext\"/><reg name=\"st7\" bitsize=\"80\" type=\"i387_ext\"/>"
    "<reg name=\"fctrl\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fstat\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"ftag\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fiseg\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fioff\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"foseg\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fooff\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fop\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "</feature><feature name=\"org.gnu.gdb.i386.sse\">"
    "<vector id=\"v2l\" type=\"int64\" count=\"2\"/><vector id=\"v4i\" type=\"int32\" count=\"4\"/>"
    "<vector id=\"v16u8\" type=\"uint8\" count=\"16\"/>"
    "<union id=\"vec128\"><field name=\"v4_int32\" type=\"v4i\"/><field name=\"v2_int64\" type=\"v2l\"/>"
    "<field name=\"v16_uint8\" type=\"v16u8\"/><field name=\"uint128\" type=\"uint128\"/></union>"
    "<reg name=\"xmm0\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm1\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm2\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm3\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm4\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm5\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm6\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm7\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm8\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm9\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm10\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm11\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm12\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm13\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"xmm14\" bitsize=\"128\" type=\"vec128\"/><reg name=\"xmm15\" bitsize=\"128\" type=\"vec128\"/>"
    "<reg name=\"mxcsr\" bitsize=\"32\" type=\"int\" group=\"vector\"/>"
    "</feature><feature name=\"org.gnu.gdb.i386.segments\">"
    "<reg name=\"fs_base\" bitsize=\"64\" type=\"int\"/><reg name=\"gs_base\" bitsize=\"64\" type=\"int\"/>"
    "</feature><feature name=\"org.dravo-quib.x86-64.control\">"
    "<reg name=\"cr0\" bitsize=\"64\" type=\"int64\"/><reg name=\"cr2\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"cr3\" bitsize=\"64\" type=\"int64\"/><reg name=\"cr4\" bitsize=\"64\" type=\"int64\"/>"
    "<reg name=\"cr8\" bitsize=\"64\" type=\"int64\"/><reg name=\"efer\" bitsize=\"64\" type=\"int64\"/>"
    "</feature></target>";

namespace {

/* Register numbers in the description's order, past those the header names. */
enum {
    // This makes cs 18, so cs to gs fill 18 to 23 and st0 follows at 24. gdb addresses registers
    // by their place in the XML, so a register added there shifts the numbers after it and these
    // constants must move too.
    REG_CS = QUIB_GDB_REG_EFLAGS + 1,
    REG_ST0 = 24,
    REG_FCTRL = 32,
    REG_XMM0 = 40,
    REG_MXCSR = 56,
    REG_FS_BASE,
    REG_GS_BASE,
    REG_CR0,
};
// Six control registers start at cr0, number 59, so the total is 65. The check ties this enum to
// the header's count but cannot see the XML text, which has to be kept in step by hand.
static_assert(REG_CR0 + 6 == QUIB_GDB_REG_COUNT, "the description's registers");

/* The abridged x87 tag (1 = in use) widened to the full tag word (11 = empty). */
uint32_t full_ftag(uint8_t abridged)
{
    // A register in use gets 00, the tag for a valid value, because the abridged form does not
    // tell zero or special values apart. With only bit 0 set the result is 0xfffc; with no bit set
    // it is 0xffff.
    uint32_t tag = 0;
    for (int i = 0; i < 8; i++)
        if (!(abridged & (1u << i)))
            tag |= 3u << (2 * i);
    return tag;
}

} // namespace

size_t quib_gdb_reg_read(const struct quib_guest_regs *g, int n, uint8_t out[16])
{
    const struct kvm_regs &r = g->r;
    const struct kvm_sregs &s = g->s;
    const struct kvm_fpu &f = g->f;
    // The order is the description's, with rbx second, and not the instruction encoding's, where
    // rcx comes second.
    const uint64_t gprs[16] = {r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.rsp,
                               r.r8,  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
    const uint32_t segs[6] = {s.cs.selector, s.ss.selector, s.ds.selector, s.es.selector, s.fs.selector, s.gs.selector};
    // The entries follow fctrl to fop. The two segment registers, fiseg and foseg, are reported as
    // 0, and the instruction and data pointers are cut to their low 32 bits, since the description
    // gives these registers 32 bits.
    const uint32_t x87[8] = {f.fcw,
                             f.fsw,
                             full_ftag(f.ftwx),
                             0,
                             static_cast<uint32_t>(f.last_ip),
                             0,
                             static_cast<uint32_t>(f.last_dp),
                             f.last_opcode};
    // fs_base to efer have consecutive numbers, 57 to 64, so one table serves both the segment
    // bases and the control registers.
    const uint64_t sys[8] = {s.fs.base, s.gs.base, s.cr0, s.cr2, s.cr3, s.cr4, s.cr8, s.efer};
    uint64_t v64;
    uint32_t v32;
    // n is taken to be 0 or more. From here the tests go up through the numbering, and each later
    // one relies on the lower ranges having returned already.
    if (n < 16 || n == QUIB_GDB_REG_RIP) {
        v64 = n < 16 ? gprs[n] : r.rip;
        // Target order is little-endian, as on the x86 host, so the value's bytes are copied as
        // they lie in memory.
        memcpy(out, &v64, 8);
        return 8;
    }
    if (n == QUIB_GDB_REG_EFLAGS || (n >= REG_CS && n < REG_ST0)) {
        v32 = n == QUIB_GDB_REG_EFLAGS ? static_cast<uint32_t>(r.rflags) : segs[n - REG_CS];
        memcpy(out, &v32, 4);
        return 4;
    }
    if (n < REG_FCTRL) {
        // KVM keeps each x87 register in a 16-byte slot; only the first 10 bytes hold the 80-bit
        // value the description promises.
        memcpy(out, f.fpr[n - REG_ST0], 10);
        return 10;
    }
    if (n < REG_XMM0) {
        memcpy(out, &x87[n - REG_FCTRL], 4);
        return 4;
    }
    if (n < REG_MXCSR) {
        memcpy(out, f.xmm[n - REG_XMM0], 16);
        return 16;
    }
    if (n == REG_MXCSR) {
        memcpy(out, &f.mxcsr, 4);
        return 4;
    }
    if (n < QUIB_GDB_REG_COUNT) {
        // For example, n = 61 picks entry 4, which is cr3.
        memcpy(out, &sys[n - REG_FS_BASE], 8);
        return 8;
    }
    return 0;
}

bool quib_gdb_reg_write(struct quib_guest_regs *g, int n, const uint8_t *in)
{
    // Starting from zero matters for eflags, where only four bytes are copied in and the upper
    // half must stay clear for the merge below.
    uint64_t v = 0;
    if (n < 0)
        return false;
    // The caller must supply 8 bytes for a general register or rip and 4 for eflags. A refused
    // number returns before the register set is touched.
    if (n <= QUIB_GDB_REG_RIP)
        memcpy(&v, in, 8);
    else if (n == QUIB_GDB_REG_EFLAGS)
        memcpy(&v, in, 4);
    else
        return false;
    // rip sits at index 16, its own register number, so n indexes the table directly. Only the
    // caller's copy of the registers changes here; the VCPU is not told.
    __u64 *gprs[17] = {&g->r.rax, &g->r.rbx, &g->r.rcx, &g->r.rdx, &g->r.rsi, &g->r.rdi, &g->r.rbp, &g->r.rsp, &g->r.r8,
                       &g->r.r9,  &g->r.r10, &g->r.r11, &g->r.r12, &g->r.r13, &g->r.r14, &g->r.r15, &g->r.rip};
    // gdb sends 32 bits, so the upper half of rflags is kept as it was.
    if (n == QUIB_GDB_REG_EFLAGS)
        g->r.rflags = (g->r.rflags & ~0xffffffffull) | v;
    else
        *gprs[n] = v;
    return true;
}

uint64_t quib_gdb_dr7(const struct quib_gdb_debugreg slots[QUIB_GDB_DEBUG_REGS])
{
    uint64_t v = 0;
    // Slot i always describes DRi, so a free slot leaves a gap rather than moving later ones down.
    // The addresses are not part of this value and must be placed in DR0 to DR3 under the same
    // indexes.
    for (int i = 0; i < QUIB_GDB_DEBUG_REGS; i++) {
        const struct quib_gdb_debugreg &d = slots[i];
        if (!d.used)
            continue;
        /* R/W: 00 execution, 01 write, 11 read or write; LEN: 00 1, 01 2, 11 4, 10 8 bytes. */
        uint64_t rw = d.kind == 0 ? 0 : d.kind == 1 ? 1 : 3;
        // An execution breakpoint must have length code 00 whatever len says, so that case comes
        // first. A length other than 1, 2 or 8 is encoded as 4 bytes.
        uint64_t len = d.kind == 0 || d.len == 1 ? 0 : d.len == 2 ? 1 : d.len == 8 ? 2 : 3;
        // Each slot has a local enable bit at 2i and four condition bits from 16 + 4i. Slot 1
        // watching writes to 4 bytes gives 0x4 | 0x100000 | 0xc00000 = 0xd00004.
        v |= (1ull << (2 * i)) | rw << (16 + 4 * i) | len << (18 + 4 * i);
    }
    return v;
}

bool quib_gdb_page_walk(struct quib *quib, uint64_t cr3, uint64_t va, uint64_t *gpa, uint64_t *in_page)
{
    // The mask keeps address bits 12 to 51, dropping the flag bits below and the no-execute bit
    // above. It also strips the low bits of cr3, which are not part of the table's address.
    constexpr uint64_t PRESENT = 1, LARGE = 0x80, ADDR_MASK = 0x000ffffffffff000ull;
    /* Bits 63-47 all equal: anything else faults before any table is read. */
    if (static_cast<uint64_t>(static_cast<int64_t>(va << 16) >> 16) != va)
        return false;
    uint64_t table = cr3 & ADDR_MASK;
    /* Level 3 is the PML4; a large page may end the walk at level 2 (1 GiB) or 1 (2 MiB). */
    for (int level = 3; level >= 0; level--) {
        // The shift runs 39, 30, 21, 12, and nine bits of va at each level choose one of 512
        // eight-byte entries.
        int shift = 12 + 9 * level;
        const void *at = quib_raw_gpa_p(quib, table + ((va >> shift) & 511) * 8, 8);
        if (!at)
            return false;
        uint64_t e;
        memcpy(&e, at, 8);
        if (!(e & PRESENT))
            return false;
        // Level 0 ends the walk without looking at bit 7, which is a memory-type bit in a 4 KiB
        // entry, not the large-page flag.
        if (level == 0 || ((level == 1 || level == 2) && (e & LARGE))) {
            // For a 2 MiB page at 0x600000 and va 0x40212345, the offset is 0x12345, so gpa is
            // 0x612345 with 0x1edcbb bytes left. The count is at least 1, so a copy loop advances.
            // The resulting gpa is not checked against guest memory; that is left to the caller.
            uint64_t size = 1ull << shift;
            *gpa = (e & ADDR_MASK & ~(size - 1)) | (va & (size - 1));
            *in_page = size - (va & (size - 1));
            return true;
        }
        table = e & ADDR_MASK;
    }
    return false;
}

/*
 * Whether a write watchpoint fires on this host: a probe VM in real mode
 * stores one byte under a debug register and must come back with a debug
 * exit rather than reach its hlt. Any failure counts as no.
 */
bool quib_gdb_probe_data_breakpoints(struct quib *quib)
{
    // One page is enough: the code lies at address 0 and the watched byte at 0x100, well past it.
    struct quib *probe = quib_probe_vm(quib, QUIB_PAGE_SIZE);
    if (!probe)
        return false;
    // The store carries a 16-bit address, so these bytes decode as intended only in the real mode
    // a fresh VCPU starts in.
    static const uint8_t code[] = {0xa2, 0x00, 0x01, 0xf4}; /* mov %al, 0x100; hlt */
    memcpy(probe->mem, code, sizeof(code));
    struct kvm_sregs sregs;
    // Zeroed registers put rip at 0, where the code was copied. Bit 1 of rflags is reserved and
    // must be set, hence the 2.
    struct kvm_regs regs = {};
    regs.rflags = 2;
    struct kvm_guest_debug d = {};
    // With these flags KVM uses the debug registers given here in place of the guest's own, and
    // reports a hit as an exit to the monitor instead of raising an exception in the guest.
    d.control = KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_USE_HW_BP;
    d.arch.debugreg[0] = 0x100;
    d.arch.debugreg[7] = 1 | 1ull << 16; /* DR0, write, one byte */
    bool ran = false;
    // The segment state is read first so that only cs changes. After reset its base is near 4 GiB,
    // and rip 0 would not reach the code at address 0.
    if (quib_vcpu_get_sregs(probe, &sregs)) {
        sregs.cs.base = 0;
        sregs.cs.selector = 0;
        if (quib_vcpu_set_sregs(probe, &sregs) && quib_vcpu_set_regs(probe, &regs) &&
            quib_vcpu_set_guest_debug(probe, &d)) {
            // A signal can interrupt the run before the guest gets anywhere, which says nothing
            // about the host, so the run is repeated. Another error leaves ran false.
            do
                ran = quib_vcpu_run(probe);
            while (!ran && errno == EINTR);
        }
    }
    // The exit reason counts only after a successful run, and it is read before the probe VM that
    // holds it is freed. Reaching the hlt gives a different reason, so the answer is then no.
    bool fires = ran && quib_vcpu_exit(probe)->exit_reason == KVM_EXIT_DEBUG;
    quib_probe_vm_free(probe);
    return fires;
}
