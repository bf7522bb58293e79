/* The least kit guest: the kit's whole start-up, then a halt with status 0. */
#include "quib_guest.h"

int quib_main(const struct quib_boot_info *, const char *)
{
    return 0;
}
