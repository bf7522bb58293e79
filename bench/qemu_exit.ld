ENTRY(_start)
PHDRS { text PT_LOAD FLAGS(5); note PT_NOTE; }
SECTIONS {
  . = 0x100000;
  .text : { *(.text) } :text
  .note.pvh : { *(.note.pvh) } :text :note
}
