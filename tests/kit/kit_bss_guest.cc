// An image whose .bss ends close to the top of 2 MiB of guest memory.
#include "quib_guest.h"

namespace {
char filler[900 * 1024];
}

int quib_main(const struct quib_boot_info *boot, const char *)
{
    filler[sizeof(filler) - 1] = 1;
    quib_printf("image end 0x%lx\n", static_cast<unsigned long>(boot->kernel_end));
    return filler[sizeof(filler) - 1] == 1 ? 0 : 1;
}
