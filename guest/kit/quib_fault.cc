/*
 * Guest kit: the interrupt table and its report (stubs in quib_fault.S), the
 * task state segment that gives the handlers a stack of their own, and the
 * kit's page tables with page 0 and a stack guard page left unmapped.
 *
 * Start-up is what a short-lived guest mostly spends, and where the host
 * emulates guest code every instruction counts: the tables the kit needs are
 * prepared in the image where their contents are known at build time, the
 * monitor's page directory is kept with two of its entries changed, and the
 * 2 MiB holding the guard page is mapped page by page as it is first touched.
 */
#include "quib_fault.h"
#include "quib_guest.h"

/* The operand of lgdt and lidt. */
struct __attribute__((packed)) table_reg {
    uint16_t limit;
    uint64_t base;
};

extern "C" {

__attribute__((weak)) extern const int quib_kit_fault_report = 1;
__attribute__((weak)) extern const int quib_kit_paging = 1;

/* The stubs of quib_fault.S, one per vector, STUB_SPACING bytes apart; the
 * GDT, TSS and interrupt table prepared there; and whether the kit's linker
 * script filled in what they take from it (at 1; absent, at 0, under another). */
extern const char quib_fault_stubs[];
extern uint64_t quib_fault_gdt[5];
extern uint64_t quib_fault_idt[2 * QUIB_FAULT_VECTORS];
extern const char quib_fault_tss[];
extern const struct table_reg quib_fault_gdtr, quib_fault_idtr;
__attribute__((weak)) extern const char quib_fault_prepared[];

/* What the stubs leave on the handler stack, lowest address first. */
struct fault_frame {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t vector, error_code;
    uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(struct fault_frame) == 22 * 8, "frame built by quib_fault.S");

__attribute__((used)) void quib_fault_entry(struct fault_frame *f);
__attribute__((noreturn)) void quib_fault_report(struct fault_frame *f);

} // extern "C"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t PAGE_2M = 2ull << 20;
constexpr uint64_t PRESENT = 1, WRITABLE = 2;
constexpr uint16_t KERNEL_CS = 0x08, TSS_SELECTOR = 0x18;
constexpr uint64_t STUB_SPACING = 32; /* quib_fault.S */

/* What start-up writes shares one page with the prepared tables: each page a
 * guest first touches costs the host a fault. */
#define START_UP_DATA __attribute__((section(".data.quib_start_up")))

/* Null, code and data as the monitor has them, then a 64-bit TSS (two slots),
 * whose IST1 is the handlers' stack: the report works on a bad stack too. */
uint64_t *const gdt = quib_fault_gdt;
constexpr size_t TSS_SIZE = 104;

/* 64-bit interrupt gates, two words each: offset 0-15, selector, IST, type and
 * offset 16-31 in the first; offset 32-63 in the second, zero here. */
uint64_t *const idt = quib_fault_idt;

struct __attribute__((packed)) table_reg {
    uint16_t limit;
    uint64_t base;
};

/* The first 2 MiB in 4 KiB pages, page 0 left out: known at build time. */
struct page_table {
    uint64_t e[512];
};
constexpr page_table low_table()
{
    page_table t{};
    for (uint64_t i = 1; i < 512; i++)
        t.e[i] = i * PAGE | PRESENT | WRITABLE;
    return t;
}
alignas(4096) page_table pt_low = low_table();

/* The 2 MiB holding the guard page, when above the first: its pages are
 * mapped as they are first touched (see map_on_first_touch). */
alignas(4096) uint64_t pt_top[512];
START_UP_DATA uint64_t top_base; /* the 2 MiB pt_top maps on first touch; 0 unless it does */

/* The fault record handed over in the halt cookie, which is 512 bytes. */
alignas(16) uint8_t cookie[QUIB_HALT_COOKIE_SIZE];
bool in_fault;

int enabled(const int *flag)
{
    return *static_cast<const volatile int *>(flag);
}

void setup_idt(void)
{
    /* The stubs are evenly spaced in one block that never crosses a 64 KiB
     * boundary, so only a gate's low 16 offset bits differ, by the spacing;
     * the high 32 stay zero, as guest memory ends below 4 GiB. */
    if (!quib_fault_prepared) {
        uint64_t t = reinterpret_cast<uintptr_t>(quib_fault_tss);
        gdt[3] = (TSS_SIZE - 1) | (t & 0xffffff) << 16 | 0x89ull << 40 | ((t >> 24) & 0xff) << 56;
        gdt[4] = t >> 32;
        uint64_t a = reinterpret_cast<uintptr_t>(quib_fault_stubs);
        uint64_t gate = (a & 0xffff) | uint64_t{KERNEL_CS} << 16 | uint64_t{1} << 32 | uint64_t{0x8e} << 40 |
                        ((a >> 16) & 0xffff) << 48;
#pragma GCC unroll 32
        for (int v = 0; v < QUIB_FAULT_VECTORS; v++)
            idt[2 * v] = gate + static_cast<uint64_t>(v) * STUB_SPACING;
    }
    __asm__ __volatile__("lgdt %0" : : "m"(quib_fault_gdtr) : "memory");
    __asm__ __volatile__("ltr %w0" : : "r"(TSS_SELECTOR) : "memory");
    __asm__ __volatile__("lidt %0" : : "m"(quib_fault_idtr) : "memory");
}

uint64_t guard_page(const struct quib_boot_info *boot)
{
    if (boot->mem_size < QUIB_KIT_STACK_SIZE + PAGE)
        return 0;
    uint64_t g = boot->mem_size - QUIB_KIT_STACK_SIZE - PAGE;
    return g >= boot->kernel_end ? g : 0; /* never over the image itself */
}

/* The page directory the monitor's tables end in: CR3, PML4 entry 0, PDPT entry 0. */
uint64_t *monitor_pd(void)
{
    constexpr uint64_t ADDR = ~uint64_t{0xfff}; /* no bits above the address: no NX without EFER.NXE */
    uint64_t cr3;
    __asm__ __volatile__("mov %%cr3, %0" : "=r"(cr3));
    const uint64_t *pml4 = reinterpret_cast<const uint64_t *>(cr3 & ADDR);
    const uint64_t *pdpt = reinterpret_cast<const uint64_t *>(pml4[0] & ADDR);
    return reinterpret_cast<uint64_t *>(pdpt[0] & ADDR);
}

/*
 * The monitor maps guest memory in 2 MiB pages. The first 2 MiB become the
 * prepared table without page 0; the 2 MiB holding the guard page, when
 * another, a table of 4 KiB pages with the guard page left out. Filling that
 * table costs some thousand guest instructions, so with the fault report in
 * place it starts with the stack's top page alone and the report's handler
 * maps the others on first touch, which the image's own pages must not need:
 * an image reaching into those 2 MiB gets them filled at once.
 */
void setup_paging(const struct quib_boot_info *boot)
{
    uint64_t *pd = monitor_pd();
    uint64_t guard = guard_page(boot);
    uint64_t base = guard & ~(PAGE_2M - 1);
    if (base) {
        if (enabled(&quib_kit_fault_report) && boot->kernel_end <= base) {
            /* still all zero: the guard page stays out, the others come when touched */
            pt_top[511] = (base + 511 * PAGE) | PRESENT | WRITABLE; /* the stack pointer's page */
            top_base = base;
        } else {
            for (uint64_t i = 0; i < 512; i++)
                pt_top[i] = (base + i * PAGE) | PRESENT | WRITABLE;
            pt_top[(guard % PAGE_2M) / PAGE] = 0;
        }
        pd[base / PAGE_2M] = reinterpret_cast<uintptr_t>(pt_top) | PRESENT | WRITABLE;
        __asm__ __volatile__("invlpg (%0)" : : "r"(guard) : "memory");
    } else if (guard) {
        pt_low.e[guard / PAGE] = 0;
    }
    pd[0] = reinterpret_cast<uintptr_t>(pt_low.e) | PRESENT | WRITABLE;
    /* The changed entries only: a reload of CR3 would drop every translation. */
    __asm__ __volatile__("invlpg (%0)" : : "r"(uintptr_t{0}) : "memory");
}

/* A page fault on a page of pt_top not mapped yet, other than the guard page, maps it. */
bool map_on_first_touch(const struct fault_frame *f)
{
    uint64_t cr2;
    __asm__ __volatile__("mov %%cr2, %0" : "=r"(cr2));
    if (f->vector != 14 || (f->error_code & PRESENT) || !top_base || cr2 < top_base || cr2 - top_base >= PAGE_2M)
        return false;
    uint64_t page = cr2 & ~(PAGE - 1);
    if (page == guard_page(quib_boot))
        return false;
    pt_top[(page - top_base) / PAGE] = page | PRESENT | WRITABLE;
    return true;
}

/* Whether the report may read at addr without faulting again. */
bool mapped(uint64_t addr)
{
    return !top_base || addr < top_base || addr - top_base >= PAGE_2M || pt_top[(addr - top_base) / PAGE];
}

const char *const names[QUIB_FAULT_VECTORS] = {
    "Divide error (#DE)",
    "Debug (#DB)",
    "Non-maskable interrupt (NMI)",
    "Breakpoint (#BP)",
    "Overflow (#OF)",
    "BOUND range exceeded (#BR)",
    "Invalid opcode (#UD)",
    "Device not available (#NM)",
    "Double fault (#DF)",
    "Coprocessor segment overrun",
    "Invalid TSS (#TS)",
    "Segment not present (#NP)",
    "Stack-segment fault (#SS)",
    "General protection (#GP)",
    "Page fault (#PF)",
    "Reserved vector 15",
    "x87 floating-point error (#MF)",
    "Alignment check (#AC)",
    "Machine check (#MC)",
    "SIMD floating-point (#XM)",
    "Virtualization (#VE)",
    "Control protection (#CP)",
    "Reserved vector 22",
    "Reserved vector 23",
    "Reserved vector 24",
    "Reserved vector 25",
    "Reserved vector 26",
    "Reserved vector 27",
    "Hypervisor injection (#HV)",
    "VMM communication (#VC)",
    "Security (#SX)",
    "Reserved vector 31",
};

/* A frame pointer the report may follow: mapped, inside guest memory, aligned. */
bool frame_ok(uint64_t fp)
{
    uint64_t mem = quib_boot->mem_size;
    if (fp % 8 || fp < PAGE || fp > mem - 16)
        return false;
    uint64_t guard = enabled(&quib_kit_paging) ? guard_page(quib_boot) : 0;
    return (!guard || fp + 16 <= guard || fp >= guard + PAGE) && mapped(fp) && mapped(fp + 8);
}

[[noreturn]] void put_halt(int status)
{
    struct quib_halt h = {reinterpret_cast<uintptr_t>(cookie), status};
    quib_hypercall(QUIB_HYPERCALL_HALT, &h);
    for (;;)
        __asm__ __volatile__("hlt");
}

} // namespace

extern "C" void quib_fault_setup(const struct quib_boot_info *boot)
{
    if (enabled(&quib_kit_paging))
        setup_paging(boot);
    if (enabled(&quib_kit_fault_report))
        setup_idt();
}

extern "C" void quib_fault_report(struct fault_frame *f)
{
    const int status = QUIB_FAULT_STATUS_BASE + static_cast<int>(f->vector);
    if (in_fault) {
        quib_printf("*** guest exception %s inside the exception report\n", names[f->vector]);
        quib_halt(status);
    }
    in_fault = true;
    uint64_t cr2;
    __asm__ __volatile__("mov %%cr2, %0" : "=r"(cr2));

    quib_printf("*** guest exception: %s, vector %lu, error code 0x%lx\n", names[f->vector], f->vector, f->error_code);
    if (f->vector == 14)
        quib_printf("rip 0x%lx cr2 0x%lx\n", f->rip, cr2);
    else
        quib_printf("rip 0x%lx\n", f->rip);
    quib_printf("rax 0x%016lx rbx 0x%016lx rcx 0x%016lx rdx 0x%016lx\n", f->rax, f->rbx, f->rcx, f->rdx);
    quib_printf("rsi 0x%016lx rdi 0x%016lx rbp 0x%016lx rsp 0x%016lx\n", f->rsi, f->rdi, f->rbp, f->rsp);
    quib_printf("r8  0x%016lx r9  0x%016lx r10 0x%016lx r11 0x%016lx\n", f->r8, f->r9, f->r10, f->r11);
    quib_printf("r12 0x%016lx r13 0x%016lx r14 0x%016lx r15 0x%016lx\n", f->r12, f->r13, f->r14, f->r15);
    quib_printf("rflags 0x%lx cs 0x%lx ss 0x%lx\n", f->rflags, f->cs, f->ss);
    quib_printf("backtrace: 0x%lx", f->rip);
    uint64_t fp = f->rbp;
    for (int depth = 0; depth < 32 && fp && frame_ok(fp); depth++) {
        const uint64_t *frame = reinterpret_cast<const uint64_t *>(fp);
        if (!frame[1])
            break;
        quib_printf(" 0x%lx", frame[1]);
        if (frame[0] <= fp)
            break;
        fp = frame[0];
    }
    quib_printf("\n");

    struct quib_fault_record r = {
        .magic = QUIB_FAULT_MAGIC,
        .vector = f->vector,
        .error_code = f->error_code,
        .cr2 = cr2,
        .rax = f->rax,
        .rbx = f->rbx,
        .rcx = f->rcx,
        .rdx = f->rdx,
        .rsi = f->rsi,
        .rdi = f->rdi,
        .rbp = f->rbp,
        .rsp = f->rsp,
        .r8 = f->r8,
        .r9 = f->r9,
        .r10 = f->r10,
        .r11 = f->r11,
        .r12 = f->r12,
        .r13 = f->r13,
        .r14 = f->r14,
        .r15 = f->r15,
        .rip = f->rip,
        .rflags = f->rflags,
        .cs = f->cs,
        .ss = f->ss,
    };
    memcpy(cookie, &r, sizeof(r));
    put_halt(status);
}

/* From the stubs: returns to the interrupted code when the fault is mended. */
extern "C" void quib_fault_entry(struct fault_frame *f)
{
    if (map_on_first_touch(f))
        return;
    quib_fault_report(f);
}
