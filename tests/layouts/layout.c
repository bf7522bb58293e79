/*
 * A guest linked with a linker's own default script, not the kit's: text,
 * read-only data, initialised data and .bss wherever that linker puts them.
 * It checks that each landed where it was linked and halts with 42.
 */
#include "quib_guest.h"

extern char _end[]; /* every linker's default script defines it after .bss */

static const char greeting[] = "layout ok\n";
int counter = 41;
static volatile uint64_t zeros[300];

void _start(const struct quib_boot_info *boot)
{
    int status = 42;
    for (int i = 0; i < 300; i++)
        if (zeros[i] != 0)
            status = 2;
    zeros[299] = 1;
    if (++counter != 42 || zeros[299] != 1)
        status = 3;
    if (boot->kernel_end < (uintptr_t)_end)
        status = 4;
    quib_puts(greeting, sizeof(greeting) - 1);
    quib_halt(status);
}
