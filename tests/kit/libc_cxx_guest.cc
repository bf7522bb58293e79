// quib_main and the C library from C++: the kit's header before stdlib.h
// (which clang++ holds to the same declarations), and stdio flushed when
// quib_main returns, its last output without a newline.
#include "quib_guest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    (void)boot;
    char *copy = strdup(cmdline);
    printf("quib_main from C++: %s, %zu bytes, no newline", copy, strlen(copy));
    free(copy);
    return 0;
}
