// The demo unikernel: greets, shows its command line, halts with status 0.
#include "quib_guest.h"

int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    quib_printf("Hello from a dravo-quib unikernel!\n");
    quib_printf("command line: \"%s\"\n", cmdline);
    quib_printf("guest memory: %lu MiB, TSC: %lu kHz\n", boot->mem_size >> 20, boot->cpu.tsc_freq / 1000);
    return 0;
}
