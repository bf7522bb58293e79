/* The soft-float row's guest, built with clang in soft-float mode: N
 * multiply-adds on doubles (a __muldf3 and an __adddf3 each), timed with
 * the walltime hypercall, after a warm-up of N/10. Reports "ns=T n=N sum=X"
 * (the result's bits, so that nothing is optimised away and the driver can
 * check it against the host's). */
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

int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    (void)boot;
    char word[32];
    uint64_t n = 0;
    if (!quib_next_word(&cmdline, word, sizeof word) || !quib_parse_u64(word, &n) || n == 0) {
        quib_printf("usage: softfp-guest N\n");
        return 2;
    }
    double acc = muladd(n / 10, 1.0);
    uint64_t t0 = quib_walltime();
    acc = muladd(n, acc);
    uint64_t t1 = quib_walltime();
    quib_printf("ns=%lu n=%lu sum=%lx\n", (unsigned long)(t1 - t0), (unsigned long)n, (unsigned long)dbits(acc));
    return 0;
}
