/*
 * x86-64 guest CPU: the memory-size rule, the GDT, the identity-mapping page
 * tables and the entry registers. Pure writers into guest memory and pure
 * encoders of values, no KVM calls.
 */
#include <cstring>

#include "quib_cpu_x86_64.h"
#include "quib_guest_mem.h"
#include "quib_report.h"

// Rounds the guest memory size to what one page directory can map, then builds the state in which
// the VCPU starts in long mode. The rounding must come first, since quib_x86_setup_pagetables
// asserts its result. The GDT and the entry registers are encoded from the same x86_sreg
// constants, so the two agree. The entry registers point at the fixed addresses of the GDT and the
// PML4, so both tables must be in guest memory before the VCPU runs.
void quib_x86_mem_size(size_t *mem_size)
{
    /* Rounded down, a size below the granule would be no memory at all, which the host refuses later and less clearly. */
    if (*mem_size < X86_GUEST_PAGE_SIZE)
        quib_die("guest memory size %zu bytes is below the min size %zu bytes", *mem_size, X86_GUEST_PAGE_SIZE);
    size_t mem = *mem_size & ~(X86_GUEST_PAGE_SIZE - 1);
    QUIB_ASSERT(mem <= *mem_size);
    if (mem < *mem_size)
        quib_warn("adjusting memory to %zu bytes", mem);
    // Tested after rounding, so 1 GiB plus 1 MiB is accepted as 1 GiB.
    if (mem > X86_GUEST_MAX_MEM_SIZE)
        quib_die("guest memory size %zu bytes exceeds the max size %u bytes", mem,
                 static_cast<unsigned>(X86_GUEST_MAX_MEM_SIZE));
    *mem_size = mem;
}

struct x86_gdt_desc quib_x86_sreg_to_desc(const struct x86_sreg *sreg)
{
    // With g set the descriptor counts its limit in 4 KiB units: 0xffffffff becomes 0xfffff, split
    // below into 0xffff and 0xf.
    uint32_t limit = sreg->g ? sreg->limit >> 12 : sreg->limit;
    struct x86_gdt_desc desc = {};
    desc.limit_lo = limit & 0xffff;
    desc.limit_hi = (limit >> 16) & 0xf;
    desc.base_lo = sreg->base & 0xffffff;
    desc.base_hi = (sreg->base >> 24) & 0xff;
    desc.type = sreg->type & 0xf;
    desc.dpl = sreg->dpl & 0x3;
    desc.s = sreg->s & 1;
    desc.p = sreg->p & 1;
    desc.avl = sreg->avl & 1;
    desc.l = sreg->l & 1;
    desc.db = sreg->db & 1;
    desc.g = sreg->g & 1;
    return desc;
}

void quib_x86_setup_gdt(uint8_t *mem)
{
    struct x86_gdt_desc gdt[X86_GDT_MAX] = {};
    gdt[X86_GDT_CODE] = quib_x86_sreg_to_desc(&quib_x86_sreg_code);
    gdt[X86_GDT_DATA] = quib_x86_sreg_to_desc(&quib_x86_sreg_data);
    memcpy(mem + X86_GDT_GPA, gdt, sizeof(gdt));
}

void quib_x86_setup_pagetables(uint8_t *mem, size_t mem_size)
{
    QUIB_ASSERT((mem_size & (X86_GUEST_PAGE_SIZE - 1)) == 0);
    // More than 512 entries of 8 bytes would run past the directory's page into the boot
    // information at 0x5000.
    QUIB_ASSERT(mem_size <= (X86_GUEST_PAGE_SIZE * 512));
    constexpr size_t table = QUIB_PAGE_SIZE; /* each table fills one page */
    memset(mem + X86_PML4_GPA, 0, table);
    memset(mem + X86_PDPT_GPA, 0, table);
    memset(mem + X86_PD_GPA, 0, table);
    uint64_t pml4e = X86_PDPT_GPA | X86_PTE_P | X86_PTE_RW;
    uint64_t pdpte = X86_PD_GPA | X86_PTE_P | X86_PTE_RW;
    memcpy(mem + X86_PML4_GPA, &pml4e, sizeof(pml4e));
    memcpy(mem + X86_PDPT_GPA, &pdpte, sizeof(pdpte));
    uint8_t *pd = mem + X86_PD_GPA;
    for (uint64_t paddr = 0; paddr < mem_size; paddr += X86_GUEST_PAGE_SIZE) {
        // PS makes the entry map 2 MiB itself, with no further table. For 512 MiB the loop writes
        // 256 entries, the last 0x1fe00083.
        uint64_t pde = paddr | X86_PTE_P | X86_PTE_RW | X86_PTE_PS;
        memcpy(pd, &pde, sizeof(pde));
        pd += sizeof(pde);
    }
}

struct kvm_segment quib_x86_sreg_to_kvm(const struct x86_sreg *sreg)
{
    struct kvm_segment seg = {};
    seg.base = sreg->base;
    seg.limit = sreg->limit;
    // A selector's low three bits are privilege level and table choice, zero here for ring 0 and
    // the GDT: slot 2 gives 0x10.
    seg.selector = static_cast<uint16_t>(sreg->selector * 8);
    seg.type = sreg->type;
    seg.present = sreg->p;
    seg.dpl = sreg->dpl;
    seg.db = sreg->db;
    seg.s = sreg->s;
    seg.l = sreg->l;
    seg.g = sreg->g;
    seg.avl = sreg->avl;
    seg.unusable = sreg->unusable;
    return seg;
}

struct kvm_sregs quib_x86_entry_sregs(void)
{
    struct kvm_sregs sregs = {};
    sregs.cs = quib_x86_sreg_to_kvm(&quib_x86_sreg_code);
    sregs.ds = sregs.es = sregs.fs = sregs.gs = sregs.ss = quib_x86_sreg_to_kvm(&quib_x86_sreg_data);
    sregs.tr = quib_x86_sreg_to_kvm(&quib_x86_sreg_tr);
    sregs.ldt = quib_x86_sreg_to_kvm(&quib_x86_sreg_unusable);
    sregs.gdt.base = X86_GDT_GPA;
    // The limit is the offset of the last valid byte, 23 for three descriptors.
    sregs.gdt.limit = X86_GDT_MAX * 8 - 1;
    sregs.idt.base = 0;
    sregs.idt.limit = 0;
    sregs.cr0 = X86_CR0_PE | X86_CR0_NE | X86_CR0_PG;
    sregs.cr3 = X86_PML4_GPA;
    sregs.cr4 = X86_CR4_PAE | X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT;
    // LMA is set by hand along with LME, as these values describe a CPU already in long mode.
    sregs.efer = X86_EFER_LME | X86_EFER_LMA;
    return sregs;
}
