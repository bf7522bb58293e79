/*
 * The same checks as layout.c without a compiler: text, read-only data, data
 * and .bss as each linker lays them out by default. Halts with 42.
 */
    .text
    .globl _start
_start:
    mov $puts_rec, %eax
    mov $0x502, %dx             /* puts */
    out %eax, %dx
    incl counter
    cmpl $42, counter
    jne 1f
    cmpq $0, zero
    jne 1f
    movl $42, halt_rec + 8
1:  mov $halt_rec, %eax
    mov $0x50a, %dx             /* halt */
    out %eax, %dx
2:  hlt
    jmp 2b

    .section .rodata
greeting:
    .ascii "layout ok\n"
greeting_end:

    .data
counter:
    .long 41
    .balign 8
puts_rec:
    .quad greeting, greeting_end - greeting
halt_rec:
    .quad 0                     /* cookie */
    .long 1, 0                  /* exit status until the checks pass */

    .bss
zero:
    .quad 0

    .section .note.GNU-stack, "", @progbits
