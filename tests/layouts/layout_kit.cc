// A guest built with the kit, linked with a larger maximum page size.
#include "quib_guest.h"

namespace {
int counter = 41;
uint64_t zeros[300];
} // namespace

int quib_main(const struct quib_boot_info *boot, const char *)
{
    for (uint64_t z : zeros)
        QUIB_CHECK(z == 0);
    QUIB_CHECK(++counter == 42);
    QUIB_CHECK(boot->kernel_end % 0x200000 == 0);
    quib_printf("layout ok\n");
    return 42;
}
