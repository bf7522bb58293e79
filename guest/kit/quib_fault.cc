/*
 * Guest kit: the interrupt table and its report (stubs in quib_fault.S), the
 * task state segment that gives the handlers a stack of their own, and the
 * kit's page tables with page 0 and a stack guard page left unmapped.
 */
#include "quib_fault.h"
#include "quib_guest.h"

extern "C" {

__attribute__((weak)) extern const int quib_kit_fault_report = 1;
__attribute__((weak)) extern const int quib_kit_paging = 1;

extern const uint64_t quib_fault_stubs[QUIB_FAULT_VECTORS];

/* What the stubs leave on the handler stack, lowest address first. */
struct fault_frame {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t vector, error_code;
    uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(struct fault_frame) == 22 * 8, "frame built by quib_fault.S");

__attribute__((noreturn, used)) void quib_fault_report(struct fault_frame *f);

} // extern "C"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t PAGE_2M = 2ull << 20;
constexpr uint64_t PRESENT = 1, WRITABLE = 2, LARGE = 0x80;
constexpr uint16_t KERNEL_CS = 0x08, TSS_SELECTOR = 0x18;

/* Null, code and data as the monitor has them, then a 64-bit TSS (two slots). */
uint64_t gdt[5] = {0, 0x00af9b000000ffffull, 0x00cf93000000ffffull, 0, 0};

struct __attribute__((packed)) tss64 {
    uint32_t reserved0;
    uint64_t rsp[3];
    uint64_t reserved1;
    uint64_t ist[7];
    uint64_t reserved2;
    uint16_t reserved3;
    uint16_t iomap_base;
};
static_assert(sizeof(struct tss64) == 104, "64-bit task state segment");
struct tss64 tss;

struct __attribute__((packed)) idt_gate {
    uint16_t offset_low, selector;
    uint8_t ist, type;
    uint16_t offset_mid;
    uint32_t offset_high, reserved;
};
static_assert(sizeof(struct idt_gate) == 16, "64-bit interrupt gate");
idt_gate idt[QUIB_FAULT_VECTORS];

struct __attribute__((packed)) table_reg {
    uint16_t limit;
    uint64_t base;
};

/* Every handler runs on IST1, so that a fault on a bad stack is still reported. */
alignas(16) uint8_t fault_stack[16384];

alignas(4096) uint64_t pml4[512];
alignas(4096) uint64_t pdpt[512];
alignas(4096) uint64_t pd[512];
alignas(4096) uint64_t pt_low[512];   /* the first 2 MiB, without page 0 */
alignas(4096) uint64_t pt_guard[512]; /* the 2 MiB holding the guard page, if another */

/* The fault record handed over in the halt cookie, which is 512 bytes. */
alignas(16) uint8_t cookie[QUIB_HALT_COOKIE_SIZE];
bool in_fault;

int enabled(const int *flag)
{
    return *static_cast<const volatile int *>(flag);
}

void setup_idt(void)
{
    uint64_t t = reinterpret_cast<uintptr_t>(&tss);
    gdt[3] = (sizeof(tss) - 1) | (t & 0xffffff) << 16 | 0x89ull << 40 | ((t >> 24) & 0xff) << 56;
    gdt[4] = t >> 32;
    tss.ist[0] = reinterpret_cast<uintptr_t>(fault_stack + sizeof(fault_stack));
    tss.iomap_base = sizeof(tss);
    for (int v = 0; v < QUIB_FAULT_VECTORS; v++) {
        uint64_t a = quib_fault_stubs[v];
        idt[v] = {.offset_low = static_cast<uint16_t>(a),
                  .selector = KERNEL_CS,
                  .ist = 1,
                  .type = 0x8e,
                  .offset_mid = static_cast<uint16_t>(a >> 16),
                  .offset_high = static_cast<uint32_t>(a >> 32),
                  .reserved = 0};
    }
    table_reg g = {sizeof(gdt) - 1, reinterpret_cast<uintptr_t>(gdt)};
    table_reg i = {sizeof(idt) - 1, reinterpret_cast<uintptr_t>(idt)};
    __asm__ __volatile__("lgdt %0" : : "m"(g) : "memory");
    __asm__ __volatile__("ltr %w0" : : "r"(TSS_SELECTOR) : "memory");
    __asm__ __volatile__("lidt %0" : : "m"(i) : "memory");
}

uint64_t guard_page(const struct quib_boot_info *boot)
{
    if (boot->mem_size < QUIB_KIT_STACK_SIZE + PAGE)
        return 0;
    uint64_t g = boot->mem_size - QUIB_KIT_STACK_SIZE - PAGE;
    return g >= boot->kernel_end ? g : 0; /* never over the image itself */
}

void setup_paging(const struct quib_boot_info *boot)
{
    uint64_t guard = guard_page(boot);
    for (uint64_t i = 0; i < 512 && i * PAGE_2M < boot->mem_size; i++)
        pd[i] = i * PAGE_2M | PRESENT | WRITABLE | LARGE;
    for (uint64_t i = 1; i < 512; i++)
        pt_low[i] = i * PAGE | PRESENT | WRITABLE;
    pd[0] = reinterpret_cast<uintptr_t>(pt_low) | PRESENT | WRITABLE;
    if (guard) {
        uint64_t region = guard / PAGE_2M;
        uint64_t *pt = pt_low;
        if (region) {
            pt = pt_guard;
            for (uint64_t i = 0; i < 512; i++)
                pt[i] = (region * PAGE_2M + i * PAGE) | PRESENT | WRITABLE;
            pd[region] = reinterpret_cast<uintptr_t>(pt) | PRESENT | WRITABLE;
        }
        pt[(guard % PAGE_2M) / PAGE] = 0;
    }
    pdpt[0] = reinterpret_cast<uintptr_t>(pd) | PRESENT | WRITABLE;
    pml4[0] = reinterpret_cast<uintptr_t>(pdpt) | PRESENT | WRITABLE;
    __asm__ __volatile__("mov %0, %%cr3" : : "r"(reinterpret_cast<uintptr_t>(pml4)) : "memory");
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
    return !guard || fp + 16 <= guard || fp >= guard + PAGE;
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
