/* A kit guest built with clang in soft-float mode: its float and double
 * code becomes calls into libquib_softfp.a, and it prints the bit patterns
 * of the results for the host to compare with its own FPU's. The inputs come
 * through volatile variables so that none of it is folded at compile time. */
#include "quib_guest.h"

static volatile double scale = 1.0000001, step = 7.0, big = 1e19, minus_one = -1.0;
static volatile float third = 1.0f / 3.0f;
static volatile int rounds = 1000;

static unsigned long long dbits(double d)
{
    union {
        double d;
        unsigned long long u;
    } b = {.d = d};
    return b.u;
}

static unsigned fbits(float f)
{
    union {
        float f;
        unsigned u;
    } b = {.f = f};
    return b.u;
}

int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    (void)boot;
    (void)cmdline;
    double acc = 0.5;
    float facc = 0;
    for (int i = 1; i <= rounds; i++) {
        acc = acc * scale + i / step;
        facc = facc * third + (float)i;
    }
    quib_printf("muladd %lx\n", (unsigned long)dbits(acc));
    quib_printf("div %lx\n", (unsigned long)dbits(acc / step));
    quib_printf("float %x %lx\n", fbits(facc), (unsigned long)dbits(facc));
    quib_printf("narrow %x\n", fbits((float)acc));
    quib_printf("long %lx\n", (unsigned long)(long)(acc * -1000));
    quib_printf("unsigned %lx %x\n", (unsigned long)big, (unsigned)minus_one);
    quib_printf("less %d\n", acc / step < acc);
    return 0;
}
