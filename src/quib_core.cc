/*
 * The core: reporting helpers, the hook tables modules register with, checked
 * guest access, the halt hypercall, the module table, and the "core" module
 * with its walltime, puts and poll hypercalls.
 */
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quib.h"

/* ---- Reporting ---------------------------------------------------------- */

const char *quib_prog = program_invocation_short_name;
void (*quib_exit_hook)(int status);

void quib_exit(int status)
{
    if (quib_exit_hook)
        quib_exit_hook(status);
    exit(status);
}

/* Appends to a line buffer, keeping one byte for the newline. */
struct line_buf {
    char text[1024];
    size_t n;
};

static void vappend(struct line_buf *l, const char *fmt, va_list ap)
{
    size_t room = sizeof(l->text) - 1 - l->n;
    int rc = vsnprintf(l->text + l->n, room + 1, fmt, ap);
    if (rc > 0)
        l->n += static_cast<size_t>(rc) < room ? static_cast<size_t>(rc) : room;
}

static void append(struct line_buf *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void append(struct line_buf *l, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vappend(l, fmt, ap);
    va_end(ap);
}

static void run_fatal_hooks(const char *msg);

/* One write per line, so lines from concurrent monitors never interleave. */
static void report(const char *fmt, va_list ap, int errnum, bool fatal = false)
{
    struct line_buf l;
    l.n = 0;
    append(&l, "%s: ", quib_prog);
    size_t prefix = l.n;
    vappend(&l, fmt, ap);
    if (errnum)
        append(&l, ": %s", strerror(errnum));
    if (fatal) {
        l.text[l.n] = '\0';
        run_fatal_hooks(l.text + prefix);
    }
    l.text[l.n++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, l.text, l.n);
    (void)ignored;
}

void quib_die_errno(const char *fmt, ...)
{
    int errnum = errno;
    va_list ap;
    va_start(ap, fmt);
    report(fmt, ap, errnum, true);
    va_end(ap);
    quib_exit(1);
}

void quib_die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(fmt, ap, 0, true);
    va_end(ap);
    quib_exit(1);
}

void quib_warn(const char *fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    report(fmt, ap, 0);
    va_end(ap);
    errno = saved;
}

void quib_assert_fail(const char *cond, const char *file, int line, const char *func)
{
    fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", quib_prog, file, line, func, cond);
    abort();
}

/* ---- Hook tables -------------------------------------------------------- */

quib_hypercall_fn_t quib_core_hypercalls[QUIB_HYPERCALL_MAX];
/* The slot after the last hook stays null and ends the list. */
quib_vmexit_fn_t quib_core_vmexits[QUIB_MAX_VMEXIT_HOOKS + 1];
static int nvmexits;
static quib_halt_fn_t quib_core_halt_hooks[QUIB_MAX_HALT_HOOKS];
static int nr_halt_hooks;
static struct pollfd pollfds[QUIB_MAX_POLLFDS];
static int npollfds;
static quib_fatal_fn_t fatal_hooks[QUIB_MAX_FATAL_HOOKS];
static int nfatal_hooks;
const char *quib_kernel_path;

int quib_core_register_hypercall(int nr, quib_hypercall_fn_t fn)
{
    if (nr < 0 || nr >= QUIB_HYPERCALL_MAX || quib_core_hypercalls[nr])
        return -1;
    quib_core_hypercalls[nr] = fn;
    return 0;
}

int quib_core_register_vmexit(quib_vmexit_fn_t fn)
{
    if (nvmexits >= QUIB_MAX_VMEXIT_HOOKS)
        return -1;
    quib_core_vmexits[nvmexits++] = fn;
    return 0;
}

int quib_core_register_halt_hook(quib_halt_fn_t fn)
{
    if (nr_halt_hooks >= QUIB_MAX_HALT_HOOKS)
        return -1;
    quib_core_halt_hooks[nr_halt_hooks++] = fn;
    return 0;
}

int quib_core_register_pollfd(int fd)
{
    if (npollfds >= QUIB_MAX_POLLFDS)
        return -1;
    pollfds[npollfds++] = {.fd = fd, .events = POLLIN, .revents = 0};
    return 0;
}

int quib_core_register_fatal_hook(quib_fatal_fn_t fn)
{
    if (nfatal_hooks >= QUIB_MAX_FATAL_HOOKS)
        return -1;
    fatal_hooks[nfatal_hooks++] = fn;
    return 0;
}

/* Once only: a hook that fails fatally itself must not start them again. */
static void run_fatal_hooks(const char *msg)
{
    static bool ran;
    if (ran)
        return;
    ran = true;
    int saved = errno;
    for (int i = 0; i < nfatal_hooks; i++)
        fatal_hooks[i](msg);
    errno = saved;
}

/* ---- Checked guest access and halt -------------------------------------- */

uint64_t quib_core_unreadable[QUIB_MAX_GUEST_PAGES / 64];
uint64_t quib_core_unwritable[QUIB_MAX_GUEST_PAGES / 64];
/* Whether any page is marked: clearing untouched maps would only fault them in. */
static bool protections_noted;

static void mark_pages(uint64_t *map, quib_gpa_t gpa, uint64_t len)
{
    uint64_t last = (gpa + len - 1) >> QUIB_PAGE_SHIFT;
    for (uint64_t page = gpa >> QUIB_PAGE_SHIFT; page <= last && page < QUIB_MAX_GUEST_PAGES; page++)
        map[page / 64] |= 1ull << (page % 64);
}

void quib_core_protect(quib_gpa_t gpa, uint64_t len, int prot)
{
    if (len == 0)
        return;
    protections_noted = true;
    /* Execute-only may be unreadable too: hosts with protection keys enforce it. */
    if (!(prot & (PROT_READ | PROT_WRITE)))
        mark_pages(quib_core_unreadable, gpa, len);
    if (!(prot & PROT_WRITE))
        mark_pages(quib_core_unwritable, gpa, len);
}

void quib_core_forget_protections(void)
{
    if (!protections_noted)
        return;
    protections_noted = false;
    memset(quib_core_unreadable, 0, sizeof(quib_core_unreadable));
    memset(quib_core_unwritable, 0, sizeof(quib_core_unwritable));
}

void quib_invalid_guest_access(const char *file, int line, quib_gpa_t gpa, size_t sz)
{
    quib_die("%s:%d: Invalid guest access: gpa=0x%" PRIx64 ", sz=%zu", file, line, gpa, sz);
}

int quib_core_hypercall_halt(struct quib *quib, quib_gpa_t gpa)
{
    void *rec = QUIB_CHECKED_GPA_P(quib, gpa, sizeof(struct quib_halt));
    void *cookie = nullptr;
    quib_gpa_t cookie_gpa = QUIB_REC_GET(rec, quib_halt, cookie);
    if (cookie_gpa)
        cookie = QUIB_CHECKED_GPA_P(quib, cookie_gpa, QUIB_HALT_COOKIE_SIZE);
    for (int i = 0; i < nr_halt_hooks; i++) {
        quib_halt_fn_t fn = quib_core_halt_hooks[i];
        QUIB_ASSERT(fn != NULL);
        fn(quib, QUIB_REC_GET(rec, quib_halt, exit_status), cookie);
    }
    return QUIB_REC_GET(rec, quib_halt, exit_status);
}

/* ---- The "core" module --------------------------------------------------- */

/* What a wait in poll lets through: only the signals that end the run. */
static sigset_t pollsigmask;

static void hypercall_walltime(struct quib *quib, quib_gpa_t gpa)
{
    void *t = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_walltime));
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        quib_die("walltime: clock_gettime failed: %s", strerror(errno));
    QUIB_REC_SET(t, quib_walltime, nsecs,
                 static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec));
}

static void hypercall_puts(struct quib *quib, quib_gpa_t gpa)
{
    void *p = QUIB_CHECKED_GPA_P(quib, gpa, sizeof(struct quib_puts));
    quib_gpa_t data = QUIB_REC_GET(p, quib_puts, data);
    size_t len = QUIB_REC_GET(p, quib_puts, len);
    auto *buf = static_cast<const uint8_t *>(QUIB_CHECKED_GPA_P(quib, data, len));
    /* Normally one write; a short or interrupted one must not lose the guest's bytes. */
    for (;;) {
        ssize_t rc = write(STDOUT_FILENO, buf, len);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            quib_die("puts: write failed: %s", strerror(errno));
        }
        if (static_cast<size_t>(rc) >= len)
            return;
        buf += rc;
        len -= static_cast<size_t>(rc);
    }
}

static void hypercall_poll(struct quib *quib, quib_gpa_t gpa)
{
    void *t = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_poll));
    uint64_t timeout_nsecs = QUIB_REC_GET(t, quib_poll, timeout_nsecs);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(timeout_nsecs / 1000000000ull);
    ts.tv_nsec = static_cast<long>(timeout_nsecs % 1000000000ull);
    int rc = ppoll(pollfds, static_cast<nfds_t>(npollfds), &ts, &pollsigmask);
    if (rc < 0)
        quib_die("poll: ppoll failed: %s", strerror(errno));
    QUIB_REC_SET(t, quib_poll, ret, rc);
}

static int setup(struct quib *)
{
    QUIB_ASSERT(quib_core_register_hypercall(QUIB_HYPERCALL_WALLTIME, hypercall_walltime) == 0);
    QUIB_ASSERT(quib_core_register_hypercall(QUIB_HYPERCALL_PUTS, hypercall_puts) == 0);
    QUIB_ASSERT(quib_core_register_hypercall(QUIB_HYPERCALL_POLL, hypercall_poll) == 0);
    sigfillset(&pollsigmask);
    sigdelset(&pollsigmask, SIGTERM);
    sigdelset(&pollsigmask, SIGINT);
    return 0;
}

struct quib_module quib_module_core = {
    .name = "core",
    .setup = setup,
    .handle_cmdarg = nullptr,
    .usage = nullptr,
};

/*
 * The module table, fixed at build time. A monitor built from a module list
 * defines QUIB_MODULES as QUIB_MODULE(name)... for the modules after core.
 */
#ifndef QUIB_MODULES
#define QUIB_MODULES QUIB_MODULE(net)
#endif

#define QUIB_MODULE(name) extern struct quib_module quib_module_##name;
QUIB_MODULES
#undef QUIB_MODULE

#define QUIB_MODULE(name) &quib_module_##name,
struct quib_module *const quib_core_modules[] = {
    &quib_module_core,
    QUIB_MODULES
    nullptr,
};
#undef QUIB_MODULE
