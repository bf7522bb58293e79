// The debugger benchmark's reference: the bench guest's "hits N" loop in a
// static host process, which gdb debugs natively. Prints "hits=N ns=T".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" __attribute__((noinline)) void bench_hit(void)
{
    __asm__ __volatile__("" ::: "memory");
}

int main(int argc, char **argv)
{
    uint64_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1000;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (uint64_t i = 0; i < n; i++)
        bench_hit();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long long ns = (t1.tv_sec - t0.tv_sec) * 1000000000ll + (t1.tv_nsec - t0.tv_nsec);
    printf("hits=%llu ns=%lld\n", static_cast<unsigned long long>(n), ns);
    return 0;
}
