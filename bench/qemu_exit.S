    .section .note.pvh, "a"
    .balign 4
    .long 4f - 3f            /* name size */
    .long 6f - 5f            /* descriptor size */
    .long 18                 /* 32-bit physical entry point */
3:  .asciz "Xen"
4:  .balign 4
5:  .long _start
6:  .balign 4

    .text
    .code32
    .globl _start
_start:
    movl $1, %eax
    outl %eax, $0xf4
1:  hlt
    jmp 1b
    .section .note.GNU-stack, "", @progbits
