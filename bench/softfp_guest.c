/* The soft-float row's guest, built with clang in soft-float mode: N
 * multiply-adds on doubles (a __muldf3 and an __adddf3 each), timed with
 * the walltime hypercall, after a warm-up of N/10. Reports "ns=T n=N sum=X"
 * (the result's bits, so that nothing is optimised away and the driver can
 * check it against the host's). With "snprintf N" it formats a double N
 * times with "%.17g" instead and reports "ns=T n=N text=..." (the last text). */
#include <stdio.h>
#include <string.h>

#include "quib_guest.h"

static volatile double scale = 0.999999, step = 0.5;

static unsigned long long dbits(double d)
{
    union {
        double d;
        unsigned long long u;
    } b = {.d = d};
    return b.u;
}

static double muladd(uint64_t n, double acc)
{
    double k = scale, x = step;
    for (uint64_t i = 0; i < n; i++)
        acc = acc * k + x;
    return acc;
}

static int format(uint64_t n)
{
    char text[40] = "";
    double x = step * 2.0 / 3.0;
    for (uint64_t i = 0; i < n / 10 + 1; i++)
        snprintf(text, sizeof text, "%.17g", x);
    uint64_t t0 = quib_walltime();
    for (uint64_t i = 0; i < n; i++)
        snprintf(text, sizeof text, "%.17g", x);
    uint64_t t1 = quib_walltime();
    quib_printf("ns=%lu n=%lu text=%s\n", (unsigned long)(t1 - t0), (unsigned long)n, text);
    return 0;
}

int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    (void)boot;
    char word[32];
    uint64_t n = 0;
    int formatting = 0;
    if (quib_next_word(&cmdline, word, sizeof word) && strcmp(word, "snprintf") == 0) {
        formatting = 1;
        quib_next_word(&cmdline, word, sizeof word);
    }
    if (!quib_parse_u64(word, &n) || n == 0) {
        quib_printf("usage: softfp-guest [snprintf] N\n");
        return 2;
    }
    if (formatting)
        return format(n);
    double acc = muladd(n / 10, 1.0);
    uint64_t t0 = quib_walltime();
    acc = muladd(n, acc);
    uint64_t t1 = quib_walltime();
    quib_printf("ns=%lu n=%lu sum=%lx\n", (unsigned long)(t1 - t0), (unsigned long)n, (unsigned long)dbits(acc));
    return 0;
}
