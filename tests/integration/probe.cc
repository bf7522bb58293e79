// The integration probe: one unikernel, many scenarios. The first word of the
// command line names the scenario, the rest are its parameters. Checks run
// inside the guest with QUIB_CHECK, which prints "file:line: check failed: ..."
// and halts with 99; a scenario that passes prints what the host expects and
// returns 0. Scenarios that provoke a fatal error in the monitor print what
// they are about to do and return 97 if the monitor lets them go on.
//
// Numbers are in the form of quib_args.h: decimal, 0x-hex or negative (two's
// complement); "end", "end-N" and "end+N" are relative to the end of guest memory.
#include "quib_args.h"
#include "quib_guest.h"

// Faults must reach the monitor as they are, through the monitor's own page tables.
extern "C" const int quib_kit_fault_report = 0;
extern "C" const int quib_kit_paging = 0;

namespace {

constexpr int SURVIVED = 97;
constexpr int UNKNOWN = 98;

constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t PAGE_2M = 2 * MIB;

} // namespace

// ---- Raw entry state -------------------------------------------------------
//
// The kit's _start aligns RSP before calling quib_main, so the image is linked
// with probe_entry as its entry point instead: it stores every general
// register and RFLAGS as the monitor left them, then goes on to _start.

extern "C" {
struct entry_regs {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rflags;
    uint64_t captured; // set last: proves probe_entry ran
};
struct entry_regs probe_entry_regs;
extern char _end[];           // linker script: first byte past the image
extern char probe_hlt_insn[]; // labels inside the fault stubs below
extern char probe_ud2_insn[];
void probe_entry(void);
void probe_hlt(void);
void probe_ud2(void);
}

__asm__(R"(
    .text
    .globl probe_entry
    .type probe_entry, @function
probe_entry:
    movq %rax, probe_entry_regs+0(%rip)
    movq %rbx, probe_entry_regs+8(%rip)
    movq %rcx, probe_entry_regs+16(%rip)
    movq %rdx, probe_entry_regs+24(%rip)
    movq %rsi, probe_entry_regs+32(%rip)
    movq %rdi, probe_entry_regs+40(%rip)
    movq %rbp, probe_entry_regs+48(%rip)
    movq %rsp, probe_entry_regs+56(%rip)
    movq %r8, probe_entry_regs+64(%rip)
    movq %r9, probe_entry_regs+72(%rip)
    movq %r10, probe_entry_regs+80(%rip)
    movq %r11, probe_entry_regs+88(%rip)
    movq %r12, probe_entry_regs+96(%rip)
    movq %r13, probe_entry_regs+104(%rip)
    movq %r14, probe_entry_regs+112(%rip)
    movq %r15, probe_entry_regs+120(%rip)
    pushfq
    popq probe_entry_regs+128(%rip)
    movq $1, probe_entry_regs+136(%rip)
    jmp _start
    .size probe_entry, . - probe_entry

    .globl probe_hlt
    .type probe_hlt, @function
probe_hlt:
    .globl probe_hlt_insn
probe_hlt_insn:
    hlt
    ret
    .size probe_hlt, . - probe_hlt

    .globl probe_ud2
    .type probe_ud2, @function
probe_ud2:
    .globl probe_ud2_insn
probe_ud2_insn:
    ud2
    ret
    .size probe_ud2, . - probe_ud2
)");

static_assert(__builtin_offsetof(entry_regs, rflags) == 128 && __builtin_offsetof(entry_regs, captured) == 136,
              "offsets used by probe_entry");

namespace {

// ---- Parameters ------------------------------------------------------------

constexpr int MAX_WORDS = 16;
char words_buf[QUIB_CMDLINE_AREA_SIZE];
const char *words[MAX_WORDS];
int nwords;

void split(const char *cmdline)
{
    size_t n = strlen(cmdline);
    QUIB_CHECK(n < sizeof(words_buf));
    memcpy(words_buf, cmdline, n + 1);
    for (char *p = words_buf; *p && nwords < MAX_WORDS;) {
        while (*p == ' ')
            *p++ = '\0';
        if (!*p)
            break;
        words[nwords++] = p;
        while (*p && *p != ' ')
            p++;
    }
}

const char *word(int i)
{
    if (i >= nwords) {
        quib_printf("probe: missing parameter %d\n", i);
        quib_halt(UNKNOWN);
    }
    return words[i];
}

uint64_t num(int i)
{
    uint64_t v = 0;
    QUIB_CHECK(quib_parse_number(word(i), &v));
    return v;
}

// ---- Guest memory by physical address ---------------------------------------
//
// Records are placed right up to the end of guest memory; storing past it
// would end the run with an exit of its own, so a field that does not fit is
// left out. The monitor must refuse such a record before it reads anything.

template <typename T>
bool fits(uint64_t gpa)
{
    return gpa + sizeof(T) <= quib_boot->mem_size && gpa + sizeof(T) > gpa;
}

template <typename T>
void put(uint64_t gpa, T v)
{
    if (fits<T>(gpa))
        *reinterpret_cast<volatile T *>(gpa) = v;
}

template <typename T>
T get(uint64_t gpa)
{
    return *reinterpret_cast<volatile T *>(gpa);
}

// ---- CPU state ----------------------------------------------------------------

struct __attribute__((packed)) table_reg {
    uint16_t limit;
    uint64_t base;
};

#define READ_CR(n)                                                                                                     \
    ({                                                                                                                 \
        uint64_t v_;                                                                                                   \
        __asm__ __volatile__("mov %%cr" #n ", %0" : "=r"(v_));                                                         \
        v_;                                                                                                            \
    })

#define READ_SEG(s)                                                                                                    \
    ({                                                                                                                 \
        uint16_t v_;                                                                                                   \
        __asm__ __volatile__("mov %%" #s ", %0" : "=r"(v_));                                                           \
        v_;                                                                                                            \
    })

uint64_t rdmsr(uint32_t msr)
{
    uint32_t lo, hi;
    __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

void port_out(uint16_t port, unsigned size, uint32_t v)
{
    if (size == 1)
        __asm__ __volatile__("outb %b0, %w1" : : "a"(v), "d"(port) : "memory");
    else if (size == 2)
        __asm__ __volatile__("outw %w0, %w1" : : "a"(v), "d"(port) : "memory");
    else
        __asm__ __volatile__("outl %0, %w1" : : "a"(v), "d"(port) : "memory");
}

uint32_t port_in(uint16_t port, unsigned size)
{
    uint32_t v = 0;
    if (size == 1)
        __asm__ __volatile__("inb %w1, %b0" : "+a"(v) : "d"(port) : "memory");
    else if (size == 2)
        __asm__ __volatile__("inw %w1, %w0" : "+a"(v) : "d"(port) : "memory");
    else
        __asm__ __volatile__("inl %w1, %0" : "=a"(v) : "d"(port) : "memory");
    return v;
}

// ---- Scenarios -----------------------------------------------------------------

// entry MIB: the registers at the first instruction and the boot information.
int entry(const struct quib_boot_info *boot, const char *cmdline)
{
    const struct entry_regs &r = probe_entry_regs;
    uint64_t mem = num(1) * MIB;
    QUIB_CHECK(r.captured == 1);
    QUIB_CHECK(r.rdi == 0x5000);
    QUIB_CHECK(r.rsp == mem - 8);
    QUIB_CHECK(r.rflags == 0x2);
    const uint64_t zero[] = {r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rbp, r.r8,
                             r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
    for (uint64_t v : zero)
        QUIB_CHECK(v == 0);

    QUIB_CHECK(reinterpret_cast<uintptr_t>(boot) == 0x5000);
    QUIB_CHECK(boot->mem_size == mem);
    QUIB_CHECK(boot->kernel_end == reinterpret_cast<uintptr_t>(_end));
    QUIB_CHECK(boot->kernel_end % 4096 == 0);
    QUIB_CHECK(boot->cmdline == 0x6000);
    QUIB_CHECK(reinterpret_cast<uintptr_t>(cmdline) == 0x6000);
    QUIB_CHECK(boot->cpu.tsc_freq != 0);
    QUIB_CHECK(boot->cpu.tsc_freq % 1000 == 0);
    quib_printf("entry ok\n");
    return 0;
}

// cpu: long mode, segments and descriptor tables as the monitor set them.
int cpu()
{
    QUIB_CHECK(READ_CR(0) == 0x80000021);
    QUIB_CHECK(READ_CR(3) == 0x2000);
    QUIB_CHECK(READ_CR(4) == 0x620);
    QUIB_CHECK(rdmsr(0xc0000080) == 0x500); // EFER

    QUIB_CHECK(READ_SEG(cs) == 0x08);
    QUIB_CHECK(READ_SEG(ds) == 0x10);
    QUIB_CHECK(READ_SEG(es) == 0x10);
    QUIB_CHECK(READ_SEG(fs) == 0x10);
    QUIB_CHECK(READ_SEG(gs) == 0x10);
    QUIB_CHECK(READ_SEG(ss) == 0x10);

    uint16_t tr, ldtr;
    __asm__ __volatile__("str %0" : "=r"(tr));
    __asm__ __volatile__("sldt %0" : "=r"(ldtr));
    QUIB_CHECK(tr == 0);
    QUIB_CHECK(ldtr == 0);

    table_reg gdtr = {}, idtr = {};
    __asm__ __volatile__("sgdt %0" : "=m"(gdtr));
    __asm__ __volatile__("sidt %0" : "=m"(idtr));
    QUIB_CHECK(gdtr.base == 0x1000);
    QUIB_CHECK(gdtr.limit == 23);
    QUIB_CHECK(idtr.base == 0);
    QUIB_CHECK(idtr.limit == 0);

    static const uint8_t gdt[24] = {
        0,    0,    0,    0,    0,    0,    0,    0,    0xff, 0xff, 0x00, 0x00,
        0x00, 0x99, 0xaf, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x93, 0xcf, 0x00,
    };
    for (unsigned i = 0; i < sizeof(gdt); i++)
        QUIB_CHECK(get<uint8_t>(0x1000 + i) == gdt[i]);
    quib_printf("cpu ok\n");
    return 0;
}

// paging MIB: the identity map, exactly as large as guest memory.
int paging()
{
    uint64_t mem = num(1) * MIB;
    // The CPU may have set the accessed and dirty bits since start-up.
    constexpr uint64_t AD = 0x60;
    QUIB_CHECK((get<uint64_t>(0x2000) & ~AD) == 0x3003);
    QUIB_CHECK((get<uint64_t>(0x3000) & ~AD) == 0x4003);
    for (unsigned i = 1; i < 512; i++) {
        QUIB_CHECK(get<uint64_t>(0x2000 + 8 * i) == 0);
        QUIB_CHECK(get<uint64_t>(0x3000 + 8 * i) == 0);
    }
    for (uint64_t i = 0; i < 512; i++) {
        uint64_t pde = get<uint64_t>(0x4000 + 8 * i) & ~AD;
        QUIB_CHECK(pde == (i * PAGE_2M < mem ? (i * PAGE_2M) | 0x83 : 0));
    }
    // Every page is reachable through the map, up to the last byte.
    for (uint64_t a = 0x8000; a < mem; a += PAGE_2M)
        (void)get<uint8_t>(a);
    (void)get<uint8_t>(mem - 1);
    quib_printf("paging ok\n");
    return 0;
}

// echo: the whole command line, verbatim, in brackets.
int echo(const char *cmdline)
{
    quib_puts("[", 1);
    quib_puts(cmdline, strlen(cmdline));
    quib_puts("]\n", 2);
    return 0;
}

// puts: console bytes go out exactly as given.
int puts_bytes()
{
    quib_puts("not printed", 0);
    quib_puts("a\0b|", 4);
    quib_puts("no newline", 10);
    quib_puts(", continued\n", 12);
    return 0;
}

// flood ADDR LEN: LEN bytes (a multiple of 8) of a pattern the host can
// predict, word k being k * 0x9e3779b97f4a7c15, in one puts from ADDR; then
// "|flood done\n". Word stores: each guest store is dear on this host.
int flood()
{
    uint64_t data = num(1), len = num(2);
    auto *p = reinterpret_cast<volatile uint64_t *>(data);
    for (uint64_t k = 0; k < len / 8; k++)
        p[k] = k * 0x9e3779b97f4a7c15ull;
    quib_puts(reinterpret_cast<const char *>(data), len);
    quib_printf("|flood done\n");
    return 0;
}

int walltime()
{
    quib_printf("walltime=%lu\n", quib_walltime());
    return 0;
}

// poll TIMEOUT_NS RET MIN_MS MAX_MS: the result and how long the wait took.
int poll()
{
    uint64_t timeout = num(1);
    int want = static_cast<int>(num(2));
    uint64_t min_ms = num(3), max_ms = num(4);
    uint64_t t0 = quib_walltime();
    int ret = quib_poll(timeout);
    uint64_t ms = (quib_walltime() - t0) / 1000000;
    quib_printf("poll ret=%d\n", ret);
    QUIB_CHECK(ret == want);
    QUIB_CHECK(ms >= min_ms);
    QUIB_CHECK(ms <= max_ms);
    return 0;
}

// wait SECONDS: a poll that only a signal should end early.
int wait()
{
    quib_printf("polling\n");
    int ret = quib_poll(num(1) * 1000000000);
    quib_printf("poll returned %d\n", ret);
    return SURVIVED;
}

// spin MS: run for a while without a single exit to the monitor.
int spin()
{
    uint64_t ticks = quib_boot->cpu.tsc_freq / 1000 * num(1);
    quib_printf("spinning\n");
    uint32_t lo, hi;
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
    uint64_t start = (static_cast<uint64_t>(hi) << 32) | lo, now;
    do {
        __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
        now = (static_cast<uint64_t>(hi) << 32) | lo;
    } while (now - start < ticks);
    quib_printf("spun\n");
    return 0;
}

// out PORT SIZE VALUE / in PORT SIZE: raw port access.
int out()
{
    port_out(static_cast<uint16_t>(num(1)), static_cast<unsigned>(num(2)), static_cast<uint32_t>(num(3)));
    quib_printf("port access returned\n");
    return SURVIVED;
}

int in()
{
    uint32_t v = port_in(static_cast<uint16_t>(num(1)), static_cast<unsigned>(num(2)));
    quib_printf("port access returned 0x%x\n", v);
    return SURVIVED;
}

int hlt()
{
    quib_printf("hlt at 0x%lx\n", reinterpret_cast<uintptr_t>(probe_hlt_insn));
    probe_hlt();
    return SURVIVED;
}

// ud2 without an interrupt table: #UD, #GP, double fault, triple fault.
int triple()
{
    quib_printf("ud2 at 0x%lx\n", reinterpret_cast<uintptr_t>(probe_ud2_insn));
    probe_ud2();
    return SURVIVED;
}

// touch ADDR: one read through the monitor's map.
int touch()
{
    uint64_t a = num(1);
    quib_printf("reading 0x%lx\n", a);
    (void)get<uint8_t>(a);
    quib_printf("read ok\n");
    return 0;
}

// beyond: with a page-directory entry of its own, reach the guest physical
// address mem_size, which no memory backs. A first mapping of physical 0 at
// the same place proves that the edited entry is the one in use.
int beyond()
{
    constexpr uint64_t va = 511 * PAGE_2M;
    const uint64_t mem = quib_boot->mem_size;
    QUIB_CHECK(mem <= va);
    volatile uint64_t *pde = reinterpret_cast<volatile uint64_t *>(0x4000 + 8 * 511);
    *pde = 0 | 0x83;
    __asm__ __volatile__("invlpg (%0)" : : "r"(va) : "memory");
    QUIB_CHECK(get<uint64_t>(va + 0x5000) == mem); // the boot information, seen at va
    *pde = mem | 0x83;
    __asm__ __volatile__("invlpg (%0)" : : "r"(va) : "memory");
    quib_printf("reading physical 0x%lx\n", mem);
    (void)get<uint8_t>(va);
    return SURVIVED;
}

// write-rodata / write-text: a store into a segment loaded without write permission.
const uint32_t rodata_word = 0x1234;

// The address passes through an empty asm so the compiler cannot see the store's target.
void store_byte(uintptr_t addr)
{
    __asm__ __volatile__("" : "+r"(addr));
    quib_printf("writing 0x%lx\n", addr);
    *reinterpret_cast<volatile uint8_t *>(addr) = 0x90;
}

int write_rodata()
{
    store_byte(reinterpret_cast<uintptr_t>(&rodata_word));
    return SURVIVED;
}

int write_text()
{
    store_byte(reinterpret_cast<uintptr_t>(probe_hlt));
    return SURVIVED;
}

// walltime-in-rodata / poll-in-rodata: results the monitor would have to
// store into the guest's own read-only segment. puts-from-rodata: a record
// there that the monitor only reads.
const struct quib_walltime rodata_walltime = {0};
const struct quib_poll rodata_poll = {0, 0};
const char rodata_text[] = "from rodata\n";
const struct quib_puts rodata_puts = {reinterpret_cast<uintptr_t>(rodata_text), sizeof(rodata_text) - 1};

int record_in_rodata(unsigned nr, const void *record)
{
    quib_printf("record at 0x%lx\n", reinterpret_cast<uintptr_t>(record));
    quib_hypercall_gpa(nr, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)));
    return SURVIVED;
}

int puts_from_rodata()
{
    quib_hypercall_gpa(QUIB_HYPERCALL_PUTS, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&rodata_puts)));
    return 0;
}

// walltime-at ADDR: a walltime record anywhere.
int walltime_at()
{
    uint64_t a = num(1);
    put<uint64_t>(a, 0);
    quib_hypercall_gpa(QUIB_HYPERCALL_WALLTIME, static_cast<uint32_t>(a));
    QUIB_CHECK(get<uint64_t>(a) != 0);
    quib_printf("walltime served\n");
    return 0;
}

// puts-at ADDR: a puts record anywhere, printing "ok\n".
int puts_at()
{
    static const char text[] = "ok\n";
    uint64_t a = num(1);
    put<uint64_t>(a, reinterpret_cast<uintptr_t>(text));
    put<uint64_t>(a + 8, 3);
    quib_hypercall_gpa(QUIB_HYPERCALL_PUTS, static_cast<uint32_t>(a));
    return 0;
}

// puts-data DATA LEN: print LEN bytes of 'q' at DATA; the bytes are only
// stored where they fit in guest memory.
int puts_data()
{
    uint64_t data = num(1), len = num(2);
    if (len <= 4096)
        for (uint64_t i = 0; i < len; i++)
            put<uint8_t>(data + i, 'q');
    struct quib_puts p = {data, len};
    quib_hypercall(QUIB_HYPERCALL_PUTS, &p);
    quib_printf("|puts returned\n");
    return 0;
}

// poll-at ADDR: a poll record anywhere, not waiting; its padding is the guest's.
int poll_at()
{
    uint64_t a = num(1);
    put<uint64_t>(a, 0);
    put<int32_t>(a + 8, -5);
    put<uint32_t>(a + 12, 0xabcdef01);
    quib_hypercall_gpa(QUIB_HYPERCALL_POLL, static_cast<uint32_t>(a));
    QUIB_CHECK(get<int32_t>(a + 8) == 0);
    QUIB_CHECK(get<uint32_t>(a + 12) == 0xabcdef01);
    quib_printf("poll served\n");
    return 0;
}

// halt STATUS / halt-at ADDR STATUS / cookie COOKIE STATUS.
int halt_at(uint64_t rec, uint64_t cookie, int status)
{
    put<uint64_t>(rec, cookie);
    put<int32_t>(rec + 8, status);
    quib_hypercall_gpa(QUIB_HYPERCALL_HALT, static_cast<uint32_t>(rec));
    return SURVIVED;
}

int halt_here(uint64_t cookie, int status)
{
    struct quib_halt h = {cookie, status};
    quib_hypercall(QUIB_HYPERCALL_HALT, &h);
    return SURVIVED;
}

} // namespace

int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    split(cmdline);
    if (nwords == 0) {
        QUIB_CHECK(boot->cmdline == 0x6000);
        QUIB_CHECK(get<char>(0x6000) == '\0');
        quib_printf("empty command line\n");
        return 0;
    }
    const char *s = words[0];
    if (!strcmp(s, "entry"))
        return entry(boot, cmdline);
    if (!strcmp(s, "cpu"))
        return cpu();
    if (!strcmp(s, "paging"))
        return paging();
    if (!strcmp(s, "echo"))
        return echo(cmdline);
    if (!strcmp(s, "puts"))
        return puts_bytes();
    if (!strcmp(s, "flood"))
        return flood();
    if (!strcmp(s, "walltime"))
        return walltime();
    if (!strcmp(s, "poll"))
        return poll();
    if (!strcmp(s, "wait"))
        return wait();
    if (!strcmp(s, "spin"))
        return spin();
    if (!strcmp(s, "out"))
        return out();
    if (!strcmp(s, "in"))
        return in();
    if (!strcmp(s, "hlt"))
        return hlt();
    if (!strcmp(s, "triple"))
        return triple();
    if (!strcmp(s, "touch"))
        return touch();
    if (!strcmp(s, "beyond"))
        return beyond();
    if (!strcmp(s, "write-rodata"))
        return write_rodata();
    if (!strcmp(s, "write-text"))
        return write_text();
    if (!strcmp(s, "walltime-at"))
        return walltime_at();
    if (!strcmp(s, "walltime-in-rodata"))
        return record_in_rodata(QUIB_HYPERCALL_WALLTIME, &rodata_walltime);
    if (!strcmp(s, "poll-in-rodata"))
        return record_in_rodata(QUIB_HYPERCALL_POLL, &rodata_poll);
    if (!strcmp(s, "puts-from-rodata"))
        return puts_from_rodata();
    if (!strcmp(s, "puts-at"))
        return puts_at();
    if (!strcmp(s, "puts-data"))
        return puts_data();
    if (!strcmp(s, "poll-at"))
        return poll_at();
    if (!strcmp(s, "halt"))
        return halt_here(0, static_cast<int>(num(1)));
    if (!strcmp(s, "halt-at"))
        return halt_at(num(1), 0, static_cast<int>(num(2)));
    if (!strcmp(s, "cookie"))
        return halt_here(num(1), static_cast<int>(num(2)));
    quib_printf("probe: unknown scenario: %s\n", s);
    return UNKNOWN;
}
