/* A C unikernel: the heap, formatted output, 128-bit arithmetic and a sleep. */
#include "quib_guest.h"

struct word {
    struct word *next;
    char text[16];
};

int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    /* The words of the command line, kept on the heap in reverse. */
    struct word *words = NULL;
    size_t count = 0;
    char buf[16];
    for (const char *p = cmdline; quib_next_word(&p, buf, sizeof(buf)); count++) {
        struct word *w = calloc(1, sizeof(*w));
        memcpy(w->text, buf, sizeof(buf));
        w->next = words;
        words = w;
    }
    quib_printf("%zu words, last first:", count);
    while (words) {
        struct word *next = words->next;
        quib_printf(" %.3s", words->text);
        free(words);
        words = next;
    }
    quib_printf("\n");

    unsigned __int128 product = (unsigned __int128)boot->mem_size * 0xffffffffffffffffull;
    quib_printf("mem %lu MiB, mem * (2^64 - 1) / 3 = %#llx..., bits set in mem: %d\n",
                (unsigned long)(boot->mem_size >> 20), (unsigned long long)((product / 3) >> 64),
                __builtin_popcountll(boot->mem_size));
    quib_sleep(10 * 1000 * 1000);
    return 0;
}
