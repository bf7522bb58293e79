/*
 * x86-64 guest CPU definitions: the guest memory map, the memory-size rule,
 * the segment descriptions, the GDT and page-table writers, and the entry
 * state of the VCPU.
 */
#ifndef QUIB_CPU_X86_64_H
#define QUIB_CPU_X86_64_H

#include <cstddef>
#include <cstdint>
#include <linux/kvm.h>

#include "quib_abi.h"

/*
 * Guest physical memory map. Everything the monitor writes into the guest
 * lies between X86_GDT_GPA and X86_CMDLINE_GPA + QUIB_CMDLINE_AREA_SIZE; the
 * kernel's segments must stay clear of it.
 *
 *   0x0000  4 KiB  left to the guest, never written by the monitor
 *   0x1000  GDT: null, 64-bit code, flat data (24 bytes)
 *   0x2000  PML4, entry 0 only
 *   0x3000  PDPT, entry 0 only
 *   0x4000  page directory: one 2 MiB identity entry per 2 MiB of memory
 *   0x5000  struct quib_boot_info, passed to the kernel in RDI
 *   0x6000  guest command line, 8 KiB, NUL-terminated
 *   0x100000  where the guest kit links its images (guest/kit/guest.ld); any
 *           address above 0x8000 loads, as other linkers place them
 *   top     the initial stack pointer is mem_size - 8
 */
constexpr quib_gpa_t X86_GDT_GPA = 0x1000;
constexpr quib_gpa_t X86_PML4_GPA = 0x2000;
constexpr quib_gpa_t X86_PDPT_GPA = 0x3000;
constexpr quib_gpa_t X86_PD_GPA = 0x4000;
constexpr quib_gpa_t X86_BOOT_INFO_GPA = 0x5000;
constexpr quib_gpa_t X86_CMDLINE_GPA = 0x6000;
static_assert(X86_CMDLINE_GPA + QUIB_CMDLINE_AREA_SIZE == 0x8000, "the command line ends the monitor's fixed area");

/*
 * Granule and limit of guest memory: one page directory of 2 MiB pages; and
 * its size when --mem is not given. The container tools size guests by the
 * same limit and default (oci/quib_oci.h).
 */
constexpr size_t X86_GUEST_PAGE_SIZE = 0x200000;
constexpr size_t X86_GUEST_MAX_MEM_SIZE = X86_GUEST_PAGE_SIZE * 512;
static_assert(X86_GUEST_MAX_MEM_SIZE == 0x40000000, "1 GiB");
constexpr size_t X86_GUEST_DEFAULT_MEM_SIZE = size_t{512} << 20;

enum x86_gdt_selector { X86_GDT_NULL, X86_GDT_CODE, X86_GDT_DATA, X86_GDT_MAX };

/* One segment, as both a GDT descriptor and a KVM segment register. */
struct x86_sreg {
    uint16_t selector; /* GDT slot, not a selector value */
    uint64_t base;
    uint32_t limit; /* in bytes, whatever g says */
    uint8_t type;
    uint8_t p;
    uint8_t dpl;
    uint8_t db;
    uint8_t s;
    uint8_t l;
    uint8_t g;
    uint8_t avl;
    uint8_t unusable;
};

/* One row per segment, as in the table of fields. */
/* clang-format off */
static constexpr struct x86_sreg quib_x86_sreg_code = {
    .selector = X86_GDT_CODE, .base = 0, .limit = 0xffffffff, .type = 9,
    .p = 1, .dpl = 0, .db = 0, .s = 1, .l = 1, .g = 1, .avl = 0, .unusable = 0,
};
static constexpr struct x86_sreg quib_x86_sreg_data = {
    .selector = X86_GDT_DATA, .base = 0, .limit = 0xffffffff, .type = 3,
    .p = 1, .dpl = 0, .db = 1, .s = 1, .l = 0, .g = 1, .avl = 0, .unusable = 0,
};
static constexpr struct x86_sreg quib_x86_sreg_tr = {
    .selector = 0, .base = 0, .limit = 0, .type = 11,
    .p = 1, .dpl = 0, .db = 0, .s = 0, .l = 0, .g = 0, .avl = 0, .unusable = 0,
};
static constexpr struct x86_sreg quib_x86_sreg_unusable = {
    .selector = 0, .base = 0, .limit = 0, .type = 0,
    .p = 0, .dpl = 0, .db = 0, .s = 0, .l = 0, .g = 0, .avl = 0, .unusable = 1,
};
/* clang-format on */

/* A 64-bit segment descriptor as the CPU reads it from the GDT. */
struct x86_gdt_desc {
    uint64_t limit_lo : 16;
    uint64_t base_lo : 24;
    uint64_t type : 4;
    uint64_t s : 1;
    uint64_t dpl : 2;
    uint64_t p : 1;
    uint64_t limit_hi : 4;
    uint64_t avl : 1;
    uint64_t l : 1;
    uint64_t db : 1;
    uint64_t g : 1;
    uint64_t base_hi : 8;
};
static_assert(sizeof(struct x86_gdt_desc) == 8, "one GDT descriptor");

/* Page-table entry bits. */
constexpr uint64_t X86_PTE_P = 1ull << 0;
constexpr uint64_t X86_PTE_RW = 1ull << 1;
constexpr uint64_t X86_PTE_PS = 1ull << 7;

/* Entry state of the VCPU. */
constexpr uint64_t X86_CR0_PE = 1ull << 0;
constexpr uint64_t X86_CR0_NE = 1ull << 5;
constexpr uint64_t X86_CR0_PG = 1ull << 31;
constexpr uint64_t X86_CR4_PAE = 1ull << 5;
constexpr uint64_t X86_CR4_OSFXSR = 1ull << 9;
constexpr uint64_t X86_CR4_OSXMMEXCPT = 1ull << 10;
constexpr uint64_t X86_EFER_LME = 1ull << 8;
constexpr uint64_t X86_EFER_LMA = 1ull << 10;
constexpr uint64_t X86_RFLAGS_FIXED = 0x2;

void quib_x86_mem_size(size_t *mem_size);
struct x86_gdt_desc quib_x86_sreg_to_desc(const struct x86_sreg *sreg);
void quib_x86_setup_gdt(uint8_t *mem);
void quib_x86_setup_pagetables(uint8_t *mem, size_t mem_size);

/* One segment as KVM takes it: the GDT slot becomes its selector value. */
struct kvm_segment quib_x86_sreg_to_kvm(const struct x86_sreg *sreg);

/*
 * The special registers the VCPU enters the kernel with: long mode with
 * paging on the identity page tables, the GDT's code and data segments, a
 * busy task register, no LDT and no IDT. Values only, for KVM_SET_SREGS.
 */
struct kvm_sregs quib_x86_entry_sregs(void);

#endif /* QUIB_CPU_X86_64_H */
