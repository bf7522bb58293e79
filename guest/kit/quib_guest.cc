/*
 * Guest kit runtime: start-up, check failures, waiting, command-line words.
 */
#include "quib_kit.h"
#include "quib_fault.h"

extern "C" {

const struct quib_boot_info *quib_boot;

typedef void (*init_fn)(void);
extern init_fn __init_array_start[], __init_array_end[];

__attribute__((noreturn, used)) void quib_start(const struct quib_boot_info *boot)
{
    quib_boot = boot;
    /* Nothing guards the stack: an image reaching into it would share its
     * pages with the first calls' frames. */
    uint64_t stack = boot->mem_size - QUIB_STACK_SIZE;
    if (boot->mem_size < QUIB_STACK_SIZE || boot->kernel_end > stack)
        quib_kit_fail("start-up: the image ends at 0x%lx, inside the stack (0x%lx-0x%lx): give the guest more memory",
                      static_cast<unsigned long>(boot->kernel_end),
                      static_cast<unsigned long>(boot->mem_size < QUIB_STACK_SIZE ? 0 : stack),
                      static_cast<unsigned long>(boot->mem_size));
    quib_fault_setup(boot);
    /* The heap ends below the stack's guard page, which the kit's page tables
     * leave unmapped. It is there only when something took the kit's malloc:
     * a unikernel with a malloc of its own links none of it. */
    if (quib_heap_init)
        quib_heap_init(static_cast<uintptr_t>(boot->kernel_end), static_cast<uintptr_t>(stack - 4096));
    for (init_fn *f = __init_array_start; f < __init_array_end; f++)
        (*f)();
    int status = quib_main(boot, reinterpret_cast<const char *>(boot->cmdline));
    quib_run_exit_handlers();
    quib_halt(status);
}

void quib_kit_fail(const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = quib_vsnprintf(line, sizeof(line) - 1, fmt, ap);
    va_end(ap);
    size_t len = static_cast<size_t>(n) < sizeof(line) - 2 ? static_cast<size_t>(n) : sizeof(line) - 2;
    line[len++] = '\n';
    quib_puts(line, len);
    quib_halt(QUIB_KIT_FAILED);
}

void quib_check_failed(const char *expr, const char *file, int line)
{
    quib_printf("%s:%d: check failed: %s\n", file, line, expr);
    quib_halt(QUIB_CHECK_FAILED);
}

/* ---- Waiting --------------------------------------------------------------- */

void quib_sleep_until(uint64_t deadline_nsecs)
{
    /* poll returns as soon as a watched descriptor has input; wait again for the rest. */
    for (uint64_t now = quib_walltime(); now < deadline_nsecs; now = quib_walltime())
        quib_poll(deadline_nsecs - now);
}

void quib_sleep(uint64_t nsecs)
{
    quib_sleep_until(quib_walltime() + nsecs);
}

/* ---- Command-line words ---------------------------------------------------- */

const char *quib_next_word(const char **p, char *buf, size_t size)
{
    while (**p == ' ')
        (*p)++;
    size_t n = 0;
    while (**p && **p != ' ') {
        if (n + 1 < size)
            buf[n++] = **p;
        (*p)++;
    }
    if (size)
        buf[n < size ? n : size - 1] = '\0';
    return n ? buf : nullptr;
}

} // extern "C"

namespace {

/* "A.B.C.D" followed by the end of the text or one of the characters in ends; advances *p past the address. */
int parse_ipv4(const char **p, uint8_t out[4], const char *ends)
{
    const char *s = *p;
    for (int i = 0; i < 4; i++) {
        unsigned v = 0;
        int digits = 0;
        for (; *s >= '0' && *s <= '9' && digits < 4; s++, digits++)
            v = v * 10 + static_cast<unsigned>(*s - '0');
        if (!digits || digits > 3 || v > 255 || (i < 3 && *s++ != '.'))
            return 0;
        out[i] = static_cast<uint8_t>(v);
    }
    for (const char *e = ends;; e++) {
        if (*s == *e) {
            *p = s;
            return 1;
        }
        if (!*e)
            return 0;
    }
}

} // namespace

extern "C" {

const char *quib_netconf_parse(const char *cmdline, struct quib_netconf *conf)
{
    memset(conf, 0, sizeof(*conf));
    const char *s = cmdline;
    while (*s == ' ')
        s++;
    if (strncmp(s, "ip=", 3) != 0)
        return cmdline;
    s += 3;
    if (!parse_ipv4(&s, conf->ip, "/") || *s != '/')
        return cmdline;
    s++;
    unsigned prefix = 0;
    int digits = 0;
    for (; *s >= '0' && *s <= '9' && digits < 3; s++, digits++)
        prefix = prefix * 10 + static_cast<unsigned>(*s - '0');
    if (!digits || prefix > 32 || (*s != ' ' && *s != '\0'))
        return cmdline;
    conf->prefix = static_cast<uint8_t>(prefix);
    conf->has_ip = 1;
    while (*s == ' ')
        s++;
    const char *g = s + 3;
    if (strncmp(s, "gw=", 3) == 0 && parse_ipv4(&g, conf->gw, " ")) {
        conf->has_gw = 1;
        s = g;
        while (*s == ' ')
            s++;
    }
    return s;
}

int quib_parse_u64(const char *s, uint64_t *v)
{
    if (!s)
        return 0;
    unsigned base = 10;
    if (s[0] == '0' && s[1] == 'x') {
        base = 16;
        s += 2;
    }
    if (!*s)
        return 0;
    uint64_t r = 0;
    for (; *s; s++) {
        unsigned d;
        if (*s >= '0' && *s <= '9')
            d = static_cast<unsigned>(*s - '0');
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            d = static_cast<unsigned>(*s - 'a' + 10);
        else
            return 0;
        r = r * base + d;
    }
    *v = r;
    return 1;
}

} // extern "C"
