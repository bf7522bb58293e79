/*
 * The core: the hook tables modules register with, checked guest access, the
 * halt hypercall, the module table, and the "core" module with its walltime,
 * puts and poll hypercalls.
 */
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quib_guest_mem.h"
#include "quib_hooks.h"
#include "quib_report.h"
#include "quib_vm.h"

/* ---- Hook tables -------------------------------------------------------- */

quib_hypercall_fn_t quib_core_hypercalls[QUIB_HYPERCALL_MAX];
/* The slot after the last hook stays null and ends the list. */
quib_vmexit_fn_t quib_core_vmexits[QUIB_MAX_VMEXIT_HOOKS + 1];
const char *quib_kernel_path;
char *const *quib_monitor_options;
int quib_monitor_noptions;
bool quib_core_guest_started;
bool quib_core_memory_file;
bool quib_core_replaying;

namespace {

int nvmexits;
quib_halt_fn_t quib_core_halt_hooks[QUIB_MAX_HALT_HOOKS];
int nr_halt_hooks;
struct pollfd pollfds[QUIB_MAX_POLLFDS];
int npollfds;
struct fatal_hook {
    quib_fatal_fn_t fn;
    struct quib *quib; /* a fatal report comes from anywhere, and brings no handle of its own */
};
fatal_hook fatal_hooks[QUIB_MAX_FATAL_HOOKS];
int nfatal_hooks;
void run_fatal_hooks(const char *msg);

} // namespace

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

/* For harnesses that set up many monitors in one process: empty every table. */
void quib_core_forget_registrations(void)
{
    memset(quib_core_hypercalls, 0, sizeof(quib_core_hypercalls));
    memset(quib_core_vmexits, 0, sizeof(quib_core_vmexits));
    nvmexits = 0;
    memset(quib_core_halt_hooks, 0, sizeof(quib_core_halt_hooks));
    nr_halt_hooks = 0;
    npollfds = 0;
    nfatal_hooks = 0;
    quib_core_guest_started = false;
    quib_core_memory_file = false;
    quib_core_replaying = false;
}

int quib_core_pollfd(int i)
{
    return i >= 0 && i < npollfds ? pollfds[i].fd : -1;
}

int quib_core_register_fatal_hook(struct quib *quib, quib_fatal_fn_t fn)
{
    if (nfatal_hooks >= QUIB_MAX_FATAL_HOOKS)
        return -1;
    fatal_hooks[nfatal_hooks++] = {.fn = fn, .quib = quib};
    quib_report_fatal = run_fatal_hooks;
    return 0;
}

namespace {

/* Once only: a hook that fails fatally itself must not start them again. */
void run_fatal_hooks(const char *msg)
{
    static bool ran;
    if (ran)
        return;
    ran = true;
    int saved = errno;
    for (int i = 0; i < nfatal_hooks; i++)
        fatal_hooks[i].fn(fatal_hooks[i].quib, msg);
    errno = saved;
}

} // namespace

/* ---- Checked guest access and halt -------------------------------------- */

uint64_t quib_core_unreadable[QUIB_MAX_GUEST_PAGES / 64];
uint64_t quib_core_unwritable[QUIB_MAX_GUEST_PAGES / 64];
/* Also spare clearing an untouched map, which would only fault it in. */
bool quib_core_any_unreadable;
bool quib_core_any_unwritable;

namespace {

void mark_pages(uint64_t *map, bool *any, quib_gpa_t gpa, uint64_t len)
{
    *any = true;
    uint64_t last = (gpa + len - 1) >> QUIB_PAGE_SHIFT;
    for (uint64_t page = gpa >> QUIB_PAGE_SHIFT; page <= last && page < QUIB_MAX_GUEST_PAGES; page++)
        map[page / 64] |= 1ull << (page % 64);
}

} // namespace

void quib_core_protect(quib_gpa_t gpa, uint64_t len, int prot)
{
    if (len == 0)
        return;
    /* Execute-only may be unreadable too: hosts with protection keys enforce it. */
    if (!(prot & (PROT_READ | PROT_WRITE)))
        mark_pages(quib_core_unreadable, &quib_core_any_unreadable, gpa, len);
    if (!(prot & PROT_WRITE))
        mark_pages(quib_core_unwritable, &quib_core_any_unwritable, gpa, len);
}

void quib_core_forget_protections(void)
{
    if (quib_core_any_unreadable)
        memset(quib_core_unreadable, 0, sizeof(quib_core_unreadable));
    if (quib_core_any_unwritable)
        memset(quib_core_unwritable, 0, sizeof(quib_core_unwritable));
    quib_core_any_unreadable = false;
    quib_core_any_unwritable = false;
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

namespace {

/* What a wait in poll lets through: only the signals that end the run. */
sigset_t pollsigmask;

void hypercall_walltime(struct quib *quib, quib_gpa_t gpa)
{
    void *t = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_walltime));
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        quib_die_errno("walltime: clock_gettime failed");
    QUIB_REC_SET(t, quib_walltime, nsecs,
                 static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec));
}

/* Waits until a full non-blocking standard output takes bytes again; only SIGINT and SIGTERM cut in. */
void wait_for_console(void)
{
    struct pollfd out = {.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0};
    while (ppoll(&out, 1, nullptr, &pollsigmask) < 0)
        if (errno != EINTR)
            quib_die_errno("puts: ppoll failed");
}

void hypercall_puts(struct quib *quib, quib_gpa_t gpa)
{
    void *p = QUIB_CHECKED_GPA_P(quib, gpa, sizeof(struct quib_puts));
    quib_gpa_t data = QUIB_REC_GET(p, quib_puts, data);
    size_t len = QUIB_REC_GET(p, quib_puts, len);
    auto *buf = static_cast<const uint8_t *>(QUIB_CHECKED_GPA_P(quib, data, len));
    /*
     * Normally one write. A short or interrupted one, or a non-blocking
     * descriptor that is full while its reader lives, must not lose the
     * guest's bytes; a write that takes none at all means the console takes
     * no more, and the rest is dropped.
     */
    for (;;) {
        ssize_t rc = write(STDOUT_FILENO, buf, len);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                wait_for_console();
                continue;
            }
            quib_die_errno("puts: write failed");
        }
        if (rc == 0 || static_cast<size_t>(rc) >= len)
            return;
        buf += rc;
        len -= static_cast<size_t>(rc);
    }
}

/*
 * A hang-up or error with nothing left to read is a link that went down, for
 * good (a socket whose peer has gone, a TAP device that was deleted): it would
 * wake every wait at once and turn the guest's idle loop into a busy one.
 */
bool link_down(const struct pollfd *p)
{
    if (!(p->revents & (POLLHUP | POLLERR)))
        return false;
    if (!(p->revents & POLLIN))
        return true;
    /* Sockets report their end as input too; only queued bytes are. */
    int queued;
    return ioctl(p->fd, FIONREAD, &queued) == 0 && queued == 0;
}

struct timespec timespec_sub(struct timespec a, struct timespec b)
{
    struct timespec d = {a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
    if (d.tv_nsec < 0) {
        d.tv_sec--;
        d.tv_nsec += 1000000000L;
    }
    return d;
}

void hypercall_poll(struct quib *quib, quib_gpa_t gpa)
{
    void *t = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_poll));
    uint64_t timeout_nsecs = QUIB_REC_GET(t, quib_poll, timeout_nsecs);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(timeout_nsecs / 1000000000ull);
    ts.tv_nsec = static_cast<long>(timeout_nsecs % 1000000000ull);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int ready;
    for (;;) {
        int rc = ppoll(pollfds, static_cast<nfds_t>(npollfds), &ts, &pollsigmask);
        if (rc < 0)
            quib_die_errno("poll: ppoll failed");
        /* A link that went down is watched no more; ppoll skips a negative descriptor. */
        int down = 0;
        for (int i = 0; i < npollfds; i++) {
            if (pollfds[i].fd >= 0 && link_down(&pollfds[i])) {
                pollfds[i].fd = ~pollfds[i].fd;
                down++;
            }
        }
        ready = rc - down;
        if (ready > 0 || down == 0)
            break;
        /* Only links went down: wait out the rest of the guest's time. */
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        ts = timespec_sub(ts, timespec_sub(now, start));
        start = now;
        if (ts.tv_sec < 0)
            break;
    }
    QUIB_REC_SET(t, quib_poll, ret, ready);
}

int setup(struct quib *)
{
    QUIB_ASSERT(quib_core_register_hypercall(QUIB_HYPERCALL_WALLTIME, hypercall_walltime) == 0);
    QUIB_ASSERT(quib_core_register_hypercall(QUIB_HYPERCALL_PUTS, hypercall_puts) == 0);
    QUIB_ASSERT(quib_core_register_hypercall(QUIB_HYPERCALL_POLL, hypercall_poll) == 0);
    sigfillset(&pollsigmask);
    sigdelset(&pollsigmask, SIGTERM);
    sigdelset(&pollsigmask, SIGINT);
    return 0;
}

} // namespace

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
    QUIB_MODULES nullptr,
};
#undef QUIB_MODULE
