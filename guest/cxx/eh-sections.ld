
    /* C++ exceptions on: the exception tables and the unwind tables, which
     * quib_cxx_eh.cc registers from __quib_eh_frame_start to the zero word. */
    .gcc_except_table : { *(.gcc_except_table .gcc_except_table.*) } :rodata
    .eh_frame : ALIGN(8) {
        __quib_eh_frame_start = .;
        KEEP(*(.eh_frame))
        LONG(0)
    } :rodata
