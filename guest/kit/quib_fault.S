/*
 * Entry stubs for exception vectors 0-31. Each leaves the same frame for
 * quib_fault_report: the general registers, the vector, an error code (0
 * where the CPU pushes none), then the CPU's rip, cs, rflags, rsp and ss.
 * A vector that has an error code when raised by the CPU has none when
 * raised by a software INT; the stub tells them apart by where the code
 * segment selector lies. The stubs are 32 bytes apart in a block aligned to
 * 1 KiB, so that gate v is gate 0 plus 32 v, and gate 0's first word comes
 * from the kit's linker script (guest.ld); linked by another script, the
 * table here is wrong and quib_fault.cc builds it at start-up. When
 * quib_fault_entry returns, the fault has been mended and the interrupted
 * code goes on.
 */
#define KERNEL_CS 0x08

    .text

.macro stub vector, has_error
    .org quib_fault_stubs + 32 * \vector
quib_fault_stub_\vector:
.if \has_error
    cmpq $KERNEL_CS, 16(%rsp)
    je 1f
.endif
    pushq $0
1:  pushq $\vector
    jmp quib_fault_common
.endm

    .balign 1024
    .globl quib_fault_stubs
quib_fault_stubs:
    stub 0, 0
    stub 1, 0
    stub 2, 0
    stub 3, 0
    stub 4, 0
    stub 5, 0
    stub 6, 0
    stub 7, 0
    stub 8, 1
    stub 9, 0
    stub 10, 1
    stub 11, 1
    stub 12, 1
    stub 13, 1
    stub 14, 1
    stub 15, 0
    stub 16, 0
    stub 17, 1
    stub 18, 0
    stub 19, 0
    stub 20, 0
    stub 21, 1
    stub 22, 0
    stub 23, 0
    stub 24, 0
    stub 25, 0
    stub 26, 0
    stub 27, 0
    stub 28, 0
    stub 29, 1
    stub 30, 1
    stub 31, 0

quib_fault_common:
    pushq %r15
    pushq %r14
    pushq %r13
    pushq %r12
    pushq %r11
    pushq %r10
    pushq %r9
    pushq %r8
    pushq %rbp
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %rbx
    pushq %rax
    movq %rsp, %rdi
    xorl %ebp, %ebp         /* the report's own backtrace starts from the frame */
    call quib_fault_entry
    popq %rax
    popq %rbx
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    popq %rbp
    popq %r8
    popq %r9
    popq %r10
    popq %r11
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    addq $16, %rsp          /* the vector and the error code */
    iretq

    /* Beside the rest of what start-up touches (quib_fault.cc). The GDT's
     * TSS descriptor, like the first gate, comes from the linker script. */
    .section .data.quib_start_up, "aw"
    .balign 16
    .globl quib_fault_gdt
quib_fault_gdt:
    .quad 0, 0x00af9b000000ffff, 0x00cf93000000ffff
    .quad quib_fault_tss_low, quib_fault_tss_high
    .weak quib_fault_tss_low, quib_fault_tss_high

    /* 64-bit TSS: reserved, rsp0-2, reserved, ist1-7, reserved, I/O map base */
    .globl quib_fault_tss
quib_fault_tss:
    .long 0
    .quad 0, 0, 0, 0
    .quad quib_fault_stack + 16384
    .quad 0, 0, 0, 0, 0, 0, 0
    .short 0, 104

    /* The operands of lgdt and lidt */
    .globl quib_fault_gdtr, quib_fault_idtr
quib_fault_gdtr:
    .short 5 * 8 - 1
    .quad quib_fault_gdt
quib_fault_idtr:
    .short 32 * 16 - 1
    .quad quib_fault_idt
    .balign 16
    .globl quib_fault_idt
quib_fault_idt:
    .irp v, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    .quad quib_fault_gate0 + 32 * \v
    .quad 0
    .endr
    .weak quib_fault_gate0

    /* Every handler runs on IST1, so that a fault on a bad stack is still reported. */
    .bss
    .balign 16
quib_fault_stack:
    .skip 16384

    .section .note.GNU-stack, "", @progbits
