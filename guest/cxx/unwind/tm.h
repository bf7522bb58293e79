/* The one target macro the unwinder reads that -fbuilding-libgcc does not
 * predefine: x86-64's DWARF register numbers are its unwind columns. */
#define DWARF_REG_TO_UNWIND_COLUMN(REGNO) (REGNO)
