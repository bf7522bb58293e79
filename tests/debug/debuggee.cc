// A small unikernel to debug, built without optimisation so that gdb sees
// every local. Its first word picks the scenario:
//
//   run          add_twice over 0..3 through work(), then report(): prints
//                "value=V total=T counter=C" and halts with 3
//   spin         prints "spinning", then computes for ever
//   wait         prints "waiting", then polls for ever
//   poll         one poll of 200 ms; prints "poll ret=R" and halts with 0
//   fault        caller() calls crash_here(), which reads address 0
//   overflow     recurses until the stack meets its guard page
//   zerotop      moves its stack below, clears the top 256 KiB of memory
//                (the kit's stack), then raises #UD
//   de db ud gp ss np df
//                an exception the CPU raises: divide error, the trap flag,
//                ud2, a non-canonical address, one through the stack
//                pointer, a segment whose descriptor is not present, and a
//                general protection fault whose gate is not present (a
//                double fault). Software INT n (int3 included) cannot raise
//                one on this host's KVM: it ends in an internal-error exit.
#include "quib_fault.h"
#include "quib_guest.h"

extern "C" {
volatile int message_value = 7;
int counter;
extern const uint64_t table[8];
const uint64_t table[8] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888};
volatile uint64_t spins;
int *target; /* null: page 0 is not mapped once the kit runs */
alignas(16) unsigned char low_stack[16384];
}

extern "C" __attribute__((noinline)) int add_twice(int x)
{
    int local = x * 2;
    counter += local;
    return local;
}

extern "C" __attribute__((noinline)) int work(int n)
{
    int sum = 0;
    for (int i = 0; i < n; i++)
        sum += add_twice(i);
    return sum;
}

extern "C" __attribute__((noinline)) void report(int total)
{
    quib_printf("value=%d total=%d counter=%d\n", message_value, total, counter);
}

extern "C" __attribute__((noinline)) int crash_here(volatile int *p)
{
    return *p + 1;
}

extern "C" __attribute__((noinline)) int caller(void)
{
    volatile int *null = nullptr;
    __asm__ __volatile__("" : "+r"(null));
    return crash_here(null) + 1;
}

// The faults a debugger steps into, each the whole of its line.
extern "C" __attribute__((noinline)) void raise_ud(void)
{
    __asm__ __volatile__("ud2");
}

extern "C" __attribute__((noinline)) unsigned divide(unsigned x, unsigned by)
{
    return x / by;
}

// Runs on low_stack: nothing is left in the top pages but zeros.
extern "C" __attribute__((noreturn, used)) void clear_top_then_fault(void)
{
    memset(reinterpret_cast<void *>(quib_boot->mem_size - QUIB_KIT_STACK_SIZE), 0, QUIB_KIT_STACK_SIZE);
    raise_ud();
    for (;;)
        ;
}

// Stops only at the guard page, which the compiler cannot know.
extern "C" __attribute__((noinline)) int recurse(int depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth < 0)
        return 0;
    return recurse(depth + 1) + pad[0];
}

namespace {

struct __attribute__((packed)) table_reg {
    uint16_t limit;
    uint64_t base;
};

int cpu_exception(const char *name)
{
    if (!strcmp(name, "de"))
        return static_cast<int>(divide(10, 0));
    if (!strcmp(name, "ud"))
        raise_ud();
    if (!strcmp(name, "zerotop"))
        __asm__ __volatile__("movq %0, %%rsp; call clear_top_then_fault" : : "r"(low_stack + sizeof(low_stack)));
    if (!strcmp(name, "db")) /* the trap flag raises #DB after the next instruction */
        __asm__ __volatile__("pushfq; orq $0x100, (%%rsp); popfq; nop" : : : "memory", "cc");
    if (!strcmp(name, "gp"))
        __asm__ __volatile__("movabs $0x800000000000, %%rax; movq (%%rax), %%rax" : : : "rax", "memory");
    if (!strcmp(name, "ss"))
        __asm__ __volatile__("pushq %%rbp; movabs $0x800000000000, %%rbp; movq (%%rbp), %%rax; popq %%rbp"
                             :
                             :
                             : "rax", "memory");
    if (!strcmp(name, "np")) {
        /* A copy of the GDT with one more data descriptor, not present. */
        static uint64_t gdt[16];
        table_reg gdtr;
        __asm__ __volatile__("sgdt %0" : "=m"(gdtr));
        unsigned n = (gdtr.limit + 1u) / 8;
        QUIB_CHECK(n < 16);
        memcpy(gdt, reinterpret_cast<const void *>(gdtr.base), n * 8);
        gdt[n] = 0x00cf13000000ffffull; /* data, P clear */
        table_reg mine = {static_cast<uint16_t>((n + 1) * 8 - 1), reinterpret_cast<uintptr_t>(gdt)};
        __asm__ __volatile__("lgdt %0; movw %w1, %%fs" : : "m"(mine), "r"(n * 8) : "memory");
    }
    if (!strcmp(name, "df")) {
        table_reg idtr;
        __asm__ __volatile__("sidt %0" : "=m"(idtr));
        volatile uint8_t *type = reinterpret_cast<volatile uint8_t *>(idtr.base) + 13 * 16 + 5;
        *type = *type & 0x7f; /* the #GP gate is not present */
        __asm__ __volatile__("movabs $0x800000000000, %%rax; movq (%%rax), %%rax" : : : "rax", "memory");
    }
    return -1;
}

} // namespace

int quib_main(const struct quib_boot_info *, const char *cmdline)
{
    char word[16];
    const char *p = cmdline;
    const char *scenario = quib_next_word(&p, word, sizeof(word));
    if (!scenario)
        return 98;
    if (!strcmp(scenario, "run")) {
        int total = work(4);
        report(total);
        return 3;
    }
    if (!strcmp(scenario, "spin")) {
        quib_printf("spinning\n");
        for (;;)
            spins = spins + 1;
    }
    if (!strcmp(scenario, "wait")) {
        quib_printf("waiting\n");
        for (;;) {
            quib_poll(10ull * 1000 * 1000 * 1000);
            spins = spins + 1;
        }
    }
    if (!strcmp(scenario, "poll")) {
        quib_printf("poll ret=%d\n", quib_poll(200ull * 1000 * 1000));
        return 0;
    }
    if (!strcmp(scenario, "fault"))
        return caller();
    if (!strcmp(scenario, "overflow"))
        return recurse(0);
    cpu_exception(scenario);
    quib_printf("debuggee: unknown scenario or no exception: %s\n", scenario);
    return 97;
}
