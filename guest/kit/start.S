/*
 * Guest start-up. The monitor enters here in 64-bit long mode with the
 * boot-information address in RDI and RSP at the top of guest memory.
 */
    .section .text.boot, "ax"
    .globl _start
    .type _start, @function
_start:
    xor %ebp, %ebp
    and $-16, %rsp          /* the ABI wants a 16-byte aligned stack at the call */
    call quib_start
1:  hlt                     /* quib_start halts; never reached */
    jmp 1b
    .size _start, . - _start

    .section .note.GNU-stack, "", @progbits
