/*
 * Guest image: loaded at physical 1 MiB, identity-mapped, so p_paddr equals
 * p_vaddr. One page-aligned PT_LOAD segment per permission.
 */
ENTRY(_start)

PHDRS
{
    text PT_LOAD FLAGS(5);   /* R+X */
    rodata PT_LOAD FLAGS(4); /* R */
    data PT_LOAD FLAGS(6);   /* R+W */
}

SECTIONS
{
    . = 0x100000;
    .text : ALIGN(4096) {
        *(.text.boot)
        *(.text .text.*)
    } :text

    . = ALIGN(4096);
    .rodata : {
        *(.rodata .rodata.*)
    } :rodata
    /* Constructor and destructor tables. Named so, the linker turns the
     * entries of each .ctors and .dtors (what compilers emit with
     * -fno-use-init-array, in the order of a table walked backwards) round
     * into the order of .init_array and .fini_array; start-up walks the
     * first forwards, exit the second backwards: the destructor function
     * registered last runs first, in either form. */
    .init_array : ALIGN(8) {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
        KEEP(*(.init_array .ctors))
        __init_array_end = .;
    } :rodata
    .fini_array : ALIGN(8) {
        __fini_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))
        KEEP(*(.fini_array .dtors))
        __fini_array_end = .;
    } :rodata

    . = ALIGN(4096);
    .data : {
        *(.data .data.*)
    } :data
    .bss : {
        *(.bss .bss.*)
        *(COMMON)
    } :data
    . = ALIGN(4096);
    _end = .;

    /* The kit's descriptors that split an address (quib_fault.S), so that
     * its GDT and interrupt table are prepared in the image: the first
     * gate's first word (the stub's offset bits 0-15 and 16-31 around the
     * code selector, IST 1 and the interrupt-gate type) and the TSS
     * descriptor (limit 103, base, type 64-bit available TSS). */
    quib_fault_gate0 = DEFINED(quib_fault_stubs)
        ? (quib_fault_stubs & 0xffff) | 0x8e0100080000 | ((quib_fault_stubs & 0xffff0000) << 32) : 0;
    quib_fault_tss_low = DEFINED(quib_fault_tss)
        ? 0x67 | ((quib_fault_tss & 0xffffff) << 16) | 0x890000000000 | (((quib_fault_tss >> 24) & 0xff) << 56) : 0;
    quib_fault_tss_high = DEFINED(quib_fault_tss) ? quib_fault_tss >> 32 : 0;
    quib_fault_prepared = DEFINED(quib_fault_tss) ? 1 : 0;

    /DISCARD/ : {
        *(.note .note.*)
        *(.comment)
        *(.eh_frame .eh_frame_hdr)
        *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
    }
}
