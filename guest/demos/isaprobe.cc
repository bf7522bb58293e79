// Tries one instruction, named by the command line, to learn whether guests
// on this host may use it: prints what CPUID claims, runs the instruction and
// prints "ran" (or "wrong result", status 3). A host whose KVM cannot run it
// ends the run instead.
// "list" prints the names; scripts/isa-probe.sh makes the table.
#include "quib_guest.h"

namespace {

// Names one feature flag in CPUID's answer; the subleaf is not stored, since cpuid_says asks for
// subleaf 0 each time.
struct cpuid_bit {
    uint32_t leaf, reg, bit; // reg: 0 eax, 1 ebx, 2 ecx, 3 edx
};

// One row of the table. The name must equal the whole command line, and the cpuid bit is only
// printed: it never decides whether run is called.
struct probe {
    const char *name;
    const char *what;
    cpuid_bit cpuid;
    bool (*run)();
};

// cmpxchg16b faults on an operand that is not 16-byte aligned, hence the alignas. run_movbe relies
// on the first word being 1.
alignas(16) uint64_t scratch[4] = {1, 2, 3, 4};

// Each returns whether the instruction gave its documented result: lzcnt and
// tzcnt, say, run as bsr and bsf where they are missing.
bool run_add()
{
    uint64_t r = 20;
    __asm__ __volatile__("add %0, %0" : "+r"(r) : : "cc");
    return r == 40;
}
bool run_x87()
{
    // The fstp pops what fld1 pushed, so the x87 stack ends at the depth it had.
    __asm__ __volatile__("fld1\n\tfstp %%st(0)" ::: "memory");
    return true;
}
// Like the other probes that simply return true, this compares no result: getting past the
// instruction is the answer.
bool run_sse()
{
    __asm__ __volatile__("xorps %%xmm0, %%xmm0" ::: "memory");
    return true;
}
bool run_sse2()
{
    __asm__ __volatile__("pxor %%xmm0, %%xmm0\n\tpaddq %%xmm0, %%xmm0" ::: "memory");
    return true;
}
bool run_sse3()
{
    __asm__ __volatile__("movddup %%xmm0, %%xmm1" ::: "memory");
    return true;
}
bool run_ssse3()
{
    __asm__ __volatile__("pshufb %%xmm0, %%xmm1" ::: "memory");
    return true;
}
bool run_sse41()
{
    __asm__ __volatile__("ptest %%xmm0, %%xmm1" ::: "cc", "memory");
    return true;
}
bool run_crc32()
{
    uint64_t crc = 0, v = 1;
    __asm__ __volatile__("crc32q %1, %0" : "+r"(crc) : "r"(v));
    return crc == 0x493c7d27; // CRC-32C of the eight bytes 01 00 .. 00, no inversions
}
bool run_popcnt()
{
    uint64_t r, v = 0xf0f0;
    __asm__ __volatile__("popcnt %1, %0" : "=r"(r) : "r"(v) : "cc");
    return r == 8;
}
bool run_lzcnt()
{
    // With 1 as input the two readings differ: lzcnt counts 63 zeros above bit 0, while bsr would
    // give the bit's index, 0.
    uint64_t r, v = 1;
    __asm__ __volatile__("lzcnt %1, %0" : "=r"(r) : "r"(v) : "cc");
    return r == 63;
}
bool run_tzcnt()
{
    uint64_t r, v = 0x100;
    __asm__ __volatile__("tzcnt %1, %0" : "=r"(r) : "r"(v) : "cc");
    // 0x100 gives 8 from bsf as well, so only a zero input tells them apart: tzcnt must give the
    // operand width, 64, where bsf yields no defined count.
    uint64_t r0, zero = 0;
    __asm__ __volatile__("tzcnt %1, %0" : "=r"(r0) : "r"(zero) : "cc");
    return r == 8 && r0 == 64;
}
bool run_andn()
{
    // The operand in %1 is the inverted one: ~0xff00 & 0x0ff0 is 0x00f0. Swapped operands would
    // give 0xf000.
    uint64_t r, a = 0xff00, b = 0x0ff0;
    __asm__ __volatile__("andn %2, %1, %0" : "=r"(r) : "r"(a), "r"(b) : "cc");
    return r == 0x00f0;
}
bool run_shlx()
{
    uint64_t r, v = 3, n = 4;
    // AT&T order puts the count first: 3 << 4 is 48, whereas swapped operands would give 32.
    __asm__ __volatile__("shlx %2, %1, %0" : "=r"(r) : "r"(v), "r"(n));
    return r == 48;
}
bool run_movbe()
{
    uint64_t r;
    __asm__ __volatile__("movbe %1, %0" : "=r"(r) : "m"(scratch[0]));
    return r == 0x0100000000000000ull;
}
bool run_adx()
{
    uint64_t r = 5, v = 6;
    // adcx adds the carry flag too, so clc makes the sum 5 + 6 + 0; a leftover carry would make it
    // 12.
    __asm__ __volatile__("clc\n\tadcx %1, %0" : "+r"(r) : "r"(v) : "cc");
    return r == 11;
}
bool run_cx16()
{
    // Compares rdx:rax, zeroed here, with the 1 and 2 in scratch. They differ, so memory keeps its
    // values and the old pair lands in rdx:rax, which is why both are clobbered.
    __asm__ __volatile__("xor %%eax, %%eax\n\txor %%edx, %%edx\n\txor %%ebx, %%ebx\n\txor %%ecx, %%ecx\n\t"
                         "cmpxchg16b %0"
                         : "+m"(scratch)
                         :
                         : "rax", "rbx", "rcx", "rdx", "cc");
    return true;
}
bool run_aes()
{
    __asm__ __volatile__("aesenc %%xmm0, %%xmm1" ::: "memory");
    return true;
}
bool run_pclmul()
{
    __asm__ __volatile__("pclmulqdq $0, %%xmm0, %%xmm1" ::: "memory");
    return true;
}
bool run_rdrand()
{
    uint64_t r;
    // The carry flag, which says whether a number was delivered, is not read: true means only that
    // the instruction executed.
    __asm__ __volatile__("rdrand %0" : "=r"(r) : : "cc");
    return true;
}
bool run_rdseed()
{
    uint64_t r;
    __asm__ __volatile__("rdseed %0" : "=r"(r) : : "cc");
    return true;
}

/* clang-format off */
const probe probes[] = {
    {"add", "integer baseline", {1, 3, 0}, run_add}, // CPUID: FPU bit, always set
    {"x87", "x87 floating point (fld1)", {1, 3, 0}, run_x87},
    {"sse", "SSE (xorps)", {1, 3, 25}, run_sse},
    {"sse2", "SSE2 (pxor, paddq)", {1, 3, 26}, run_sse2},
    {"sse3", "SSE3 (movddup)", {1, 2, 0}, run_sse3},
    {"ssse3", "SSSE3 (pshufb)", {1, 2, 9}, run_ssse3},
    {"sse4.1", "SSE4.1 (ptest)", {1, 2, 19}, run_sse41},
    {"crc32", "SSE4.2 crc32 on general registers", {1, 2, 20}, run_crc32},
    {"popcnt", "popcnt", {1, 2, 23}, run_popcnt},
    {"lzcnt", "lzcnt (ABM)", {0x80000001, 2, 5}, run_lzcnt},
    {"tzcnt", "tzcnt (BMI1)", {7, 1, 3}, run_tzcnt},
    {"andn", "andn (BMI1)", {7, 1, 3}, run_andn},
    {"shlx", "shlx (BMI2)", {7, 1, 8}, run_shlx},
    {"movbe", "movbe", {1, 2, 22}, run_movbe},
    {"adx", "adcx (ADX)", {7, 1, 19}, run_adx},
    {"cx16", "cmpxchg16b", {1, 2, 13}, run_cx16},
    {"aes", "AES-NI (aesenc)", {1, 2, 25}, run_aes},
    {"pclmul", "pclmulqdq", {1, 2, 1}, run_pclmul},
    {"rdrand", "rdrand", {1, 2, 30}, run_rdrand},
    {"rdseed", "rdseed", {7, 1, 18}, run_rdseed},
};
/* clang-format on */

bool cpuid_says(cpuid_bit b)
{
    uint32_t r[4];
    // The outputs are stored in the order that cpuid_bit's reg counts, so {7, 1, 8} tests bit 8 of
    // r[1], EBX. Leaf 7 also takes a subleaf in ecx, so it has to be set.
    __asm__ __volatile__("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(b.leaf), "c"(0));
    return (r[b.reg] >> b.bit) & 1;
}

} // namespace

int quib_main(const struct quib_boot_info *, const char *cmdline)
{
    for (const probe &p : probes) {
        if (strcmp(cmdline, "list") == 0) {
            quib_printf("%s\t%s\n", p.name, p.what);
        } else if (strcmp(cmdline, p.name) == 0) {
            // Printed before the probe runs, so the claim is already out if the instruction ends
            // the run.
            quib_printf("cpuid %s\n", cpuid_says(p.cpuid) ? "yes" : "no");
            if (!p.run()) {
                quib_printf("wrong result\n");
                return 3;
            }
            quib_printf("ran\n");
            return 0;
        }
    }
    // Reached after a full listing, status 0, or when no name matched, an empty command line
    // included, status 2.
    return strcmp(cmdline, "list") == 0 ? 0 : 2;
}
