// The replay tests' guest; its scenario is its command line:
//   ticks N MS     N lines "tick I", quib_sleep(MS ms) before each
//   walltime N     N walltime hypercalls, then "done"
//   tsc            prints the TSC it reads itself
//   rdrand         prints a random number from the CPU, or halts 77 without one
//   status S       halts with status S
#include "quib_args.h"
#include "quib_guest.h"

namespace {

int ticks(const char *p)
{
    uint64_t n = 0, ms = 0;
    if (!quib_next_number(&p, &n) || !quib_next_number(&p, &ms))
        return 2;
    for (uint64_t i = 0; i < n; i++) {
        quib_sleep(ms * 1000000);
        quib_printf("tick %lu\n", i);
    }
    return 0;
}

int walltime(const char *p)
{
    uint64_t n = 0, sum = 0;
    if (!quib_next_number(&p, &n))
        return 2;
    for (uint64_t i = 0; i < n; i++)
        sum += quib_walltime() & 1;
    quib_printf("done %lu\n", sum > n ? 1ul : 0ul);
    return 0;
}

int tsc()
{
    uint32_t lo, hi;
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
    quib_printf("tsc %lu\n", static_cast<uint64_t>(hi) << 32 | lo);
    return 0;
}

int rdrand()
{
    uint32_t a = 1, b, c = 0, d;
    __asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    if (!(c & (1u << 30))) {
        quib_printf("no rdrand\n");
        return 77;
    }
    uint64_t r;
    unsigned char ok;
    do
        __asm__ __volatile__("rdrand %0; setc %1" : "=r"(r), "=qm"(ok) : : "cc");
    while (!ok);
    quib_printf("rdrand %lu\n", r);
    return 0;
}

} // namespace

int quib_main(const struct quib_boot_info *, const char *cmdline)
{
    const char *p = cmdline;
    char w[16];
    const char *what = quib_next_word(&p, w, sizeof(w));
    if (!what)
        return 2;
    if (!strcmp(what, "ticks"))
        return ticks(p);
    if (!strcmp(what, "walltime"))
        return walltime(p);
    if (!strcmp(what, "tsc"))
        return tsc();
    if (!strcmp(what, "rdrand"))
        return rdrand();
    if (!strcmp(what, "status")) {
        uint64_t s = 0;
        return quib_next_number(&p, &s) ? static_cast<int>(s) : 2;
    }
    return 2;
}
