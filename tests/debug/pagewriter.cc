// A guest that leaves the debugger's history much to keep: the first byte of
// each of 600 pages written, a poll hypercall that does not wait after each
// (a checkpoint each), then pages_done(); prints "filled=600" and halts
// with 0. Built without optimisation, like the debuggee.
#include "quib_guest.h"

extern "C" {
alignas(4096) volatile unsigned char many_pages[600][4096];
int filled;
}

extern "C" __attribute__((noinline)) void pages_done(void)
{
    __asm__ __volatile__("" ::: "memory");
}

int quib_main(const struct quib_boot_info *, const char *)
{
    for (int i = 0; i < 600; i++) {
        many_pages[i][0] = 1;
        filled = i + 1;
        (void)quib_poll(0);
    }
    pages_done();
    quib_printf("filled=%d\n", filled);
    return 0;
}
