/*
 * Guest kit: what a unikernel for dravo-quib needs to talk to the monitor.
 *
 * Define quib_main(); the start-up code calls it with the boot information
 * and the command line, and halts with its result as the exit status. Or
 * define an ordinary main(argc, argv): the kit splits the command line into
 * words (blanks separate, double quotes group, a backslash escapes a quote
 * or a backslash), argv[0] is "unikernel", environ is empty, and main's
 * result is the exit status. The C library (newlib: stdio, stdlib, string,
 * math...) is linked with the kit; its headers are on the include path.
 * Usable from freestanding C11 and C++11 or later.
 *
 * Memory: the image sits at 1 MiB; the stack is the top QUIB_STACK_SIZE bytes
 * of guest memory; the heap (malloc, operator new) is everything in between.
 */
#ifndef QUIB_GUEST_H
#define QUIB_GUEST_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "quib_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The unikernel's entry point, called by the start-up code. */
int quib_main(const struct quib_boot_info *boot, const char *cmdline);

/* The boot information, kept by the start-up code. */
extern const struct quib_boot_info *quib_boot;

/* One hypercall: a 32-bit OUT of the record's address to the hypercall's port. */
static inline void quib_hypercall_gpa(unsigned nr, uint32_t gpa)
{
    uint16_t port = (uint16_t)(QUIB_HYPERCALL_PORT_BASE + nr);
    __asm__ __volatile__("outl %0, %1" : : "a"(gpa), "Nd"(port) : "memory");
}

/* Guest addresses are identity-mapped and below 1 GiB, so a pointer is its own address. */
static inline void quib_hypercall(unsigned nr, volatile void *record)
{
    quib_hypercall_gpa(nr, (uint32_t)(uintptr_t)record);
}

static inline uint64_t quib_walltime(void)
{
    struct quib_walltime t = {0};
    quib_hypercall(QUIB_HYPERCALL_WALLTIME, &t);
    return t.nsecs;
}

static inline void quib_puts(const void *data, size_t len)
{
    struct quib_puts p = {(quib_gpa_t)(uintptr_t)data, len};
    quib_hypercall(QUIB_HYPERCALL_PUTS, &p);
}

/* Waits up to timeout_nsecs for input; returns how many host descriptors have some. */
static inline int quib_poll(uint64_t timeout_nsecs)
{
    struct quib_poll p = {timeout_nsecs, 0};
    quib_hypercall(QUIB_HYPERCALL_POLL, &p);
    return p.ret;
}

__attribute__((noreturn)) static inline void quib_halt(int exit_status)
{
    struct quib_halt h = {0, exit_status};
    quib_hypercall(QUIB_HYPERCALL_HALT, &h);
    for (;;)
        __asm__ __volatile__("hlt");
}

static inline void quib_netinfo(uint8_t mac[6])
{
    struct quib_netinfo info;
    quib_hypercall(QUIB_HYPERCALL_NETINFO, &info);
    for (int i = 0; i < 6; i++)
        mac[i] = info.mac_address[i];
}

/* Sends one Ethernet frame: 0 once sent, -1 when the host dropped it (queue full, peer gone). */
static inline int quib_netwrite(const void *frame, size_t len)
{
    struct quib_netwrite w = {(quib_gpa_t)(uintptr_t)frame, len, -1};
    quib_hypercall(QUIB_HYPERCALL_NETWRITE, &w);
    return w.ret;
}

/* Takes one frame if one is waiting: its length, or 0 when none was. */
static inline size_t quib_netread(void *buf, size_t size)
{
    struct quib_netread r = {(quib_gpa_t)(uintptr_t)buf, size, -1};
    quib_hypercall(QUIB_HYPERCALL_NETREAD, &r);
    return r.ret == 0 ? r.len : 0;
}

/*
 * Formatted output over puts, as printf for the conversions d i u o x X c s p
 * n and %%: flags - + space # 0, width and precision (also as *), and the
 * lengths hh h l ll j z t. %p prints 0x0 for a null pointer. There is no
 * floating point: code without SSE cannot take a double argument, and the
 * compilers do not refuse one (gcc passes it on the stack, clang in a general
 * register), so f e g a print as written and the arguments after them are
 * misread. Other unknown directives also print as written and take nothing.
 * The C library's printf formats floating point (in the soft-float profile,
 * built with clang).
 */
int quib_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int quib_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int quib_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* The next blank-separated word of *p, copied into buf (cut to size - 1), or NULL at the end. */
const char *quib_next_word(const char **p, char *buf, size_t size);

/* A whole decimal or 0x-prefixed lower-case hexadecimal number; 0 for anything else, NULL included. */
int quib_parse_u64(const char *s, uint64_t *v);

/*
 * The network that the container launcher (quib-launch) hands a guest, as
 * the first words of its command line: "ip=A.B.C.D/PREFIX", then
 * "gw=A.B.C.D" when the container has a default route. The guest's MAC is
 * the container interface's, from quib_netinfo.
 */
struct quib_netconf {
    uint8_t ip[4];
    uint8_t prefix;
    uint8_t gw[4];
    int has_ip;
    int has_gw;
};

/* Takes those words from the front of cmdline and returns the rest; without them cmdline comes back as it was. */
const char *quib_netconf_parse(const char *cmdline, struct quib_netconf *conf);

/* Exit status of a guest whose check failed. */
#define QUIB_CHECK_FAILED 99
/* Exit status of a guest the kit stopped: heap exhausted or misused, a pure
 * virtual call, or an image that reaches into the stack. */
#define QUIB_KIT_FAILED 96

/* The stack: the top 256 KiB of guest memory, checked at start-up to lie above the image. */
#define QUIB_STACK_SIZE (256u * 1024u)

/* Waits until walltime reaches deadline_nsecs, however often poll returns early
 * on input (each early return costs a hypercall: give a guest that does not use
 * the network a descriptor that never becomes readable). */
void quib_sleep_until(uint64_t deadline_nsecs);
void quib_sleep(uint64_t nsecs);

/*
 * The heap, between the image and the stack: power-of-two classes up to
 * 2 KiB that are reused but never merged, and first fit with merging above.
 * Blocks are 16-byte aligned. Exhaustion, a size that overflows and freeing
 * what is not an allocated block print one line and halt with QUIB_KIT_FAILED:
 * malloc never returns NULL. realloc(p, 0) returns a minimal block.
 */
#ifdef __cplusplus
/* As the C library's stdlib.h declares them for C++, which clang holds to. */
#define QUIB_NOTHROW __attribute__((__nothrow__))
#else
#define QUIB_NOTHROW
#endif
void *malloc(size_t size) QUIB_NOTHROW;
void *calloc(size_t count, size_t size) QUIB_NOTHROW;
void *realloc(void *ptr, size_t size) QUIB_NOTHROW;
void *aligned_alloc(size_t alignment, size_t size);
void free(void *ptr) QUIB_NOTHROW;

/* Runs f when quib_main returns, before the destructors of static objects
 * constructed earlier: all exit handlers run in the reverse order of their
 * registration, then the destructor functions. quib_halt skips them all. */
int atexit(void (*f)(void));

/* Reports like a test framework: "file:line: check failed: expr", then halts. */
__attribute__((noreturn)) void quib_check_failed(const char *expr, const char *file, int line);
#define QUIB_CHECK(expr) ((expr) ? (void)0 : quib_check_failed(#expr, __FILE__, __LINE__))

/* What the compiler may call even in freestanding code. */
void *memset(void *s, int c, size_t n);
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);
int bcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* QUIB_GUEST_H */
