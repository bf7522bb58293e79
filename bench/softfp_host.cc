// quib-bench-softfp-host: the soft-float row's guest loop run natively on
// the host, on the very objects of libquib_softfp.a (prefixed host_): what
// the routines cost without the guest's emulation. Reports like the guest.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util.h"

extern "C" uint64_t host___muldf3(uint64_t, uint64_t);
extern "C" uint64_t host___adddf3(uint64_t, uint64_t);

namespace {

uint64_t bits(double d)
{
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}

// The guest's loop as clang's soft-float code runs it: a call each for the
// product and the sum, the values in general registers.
uint64_t muladd(uint64_t n, uint64_t acc, uint64_t k, uint64_t x)
{
    for (uint64_t i = 0; i < n; i++)
        acc = host___adddf3(host___muldf3(acc, k), x);
    return acc;
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t n = argc == 2 ? strtoull(argv[1], nullptr, 10) : 0;
    if (n == 0) {
        fprintf(stderr, "usage: quib-bench-softfp-host N\n");
        return 2;
    }
    volatile double scale = 0.999999, step = 0.5;
    uint64_t k = bits(scale), x = bits(step);
    uint64_t acc = muladd(n / 10, bits(1.0), k, x);
    double t0 = quibtest::now();
    acc = muladd(n, acc, k, x);
    double t1 = quibtest::now();
    printf("ns=%" PRIu64 " n=%" PRIu64 " sum=%" PRIx64 "\n", uint64_t((t1 - t0) * 1e9), n, acc);
    return 0;
}
