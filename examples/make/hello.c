/* The README's smallest unikernel, built by a plain Makefile. */
#include "quib_guest.h"

int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    quib_printf("hello, %s (%lu MiB)\n", cmdline, (unsigned long)(boot->mem_size >> 20));
    return 0;
}
