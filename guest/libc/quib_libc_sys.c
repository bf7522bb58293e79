/*
 * The C library's system layer: what newlib asks of an operating system,
 * answered with the monitor's hypercalls. Standard output and error go to the
 * console, standard input is at its end, the clocks read walltime and sleeping
 * waits in poll. There are no files, processes or signals to deliver: those
 * calls fail with the errno a system without them gives, so that programs
 * which only mention them still link.
 *
 * The memory of a guest is the kit's heap, so sbrk has none to give (ENOMEM)
 * and newlib's reentrant allocation entry points are the kit's malloc family.
 *
 * All of them are weak: a unikernel that defines one of these names for
 * itself (its own open, say) gets its own, not a clash with this object,
 * which any use of stdio links.
 */
#include <errno.h>
#include <fcntl.h>
#include <reent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "quib_guest.h"

/* The kit's exit handlers: atexit's and __cxa_atexit's, then the destructor functions; once. */
void quib_run_exit_handlers(void);

#define WEAK __attribute__((weak))

/* The process the guest is, for getpid and kill. */
#define GUEST_PID 1

static int is_std_fd(int fd)
{
    return fd >= 0 && fd <= 2;
}

static int fail(int e)
{
    errno = e;
    return -1;
}

/* ---- Standard streams ----------------------------------------------------- */

WEAK int write(int fd, const void *buf, size_t n)
{
    if (fd != 1 && fd != 2)
        return fail(EBADF);
    quib_puts(buf, n);
    return (int)n;
}

WEAK int read(int fd, void *buf, size_t n)
{
    (void)buf;
    (void)n;
    return fd == 0 ? 0 : fail(EBADF);
}

WEAK int close(int fd)
{
    return is_std_fd(fd) ? 0 : fail(EBADF);
}

WEAK off_t lseek(int fd, off_t offset, int whence)
{
    (void)offset;
    (void)whence;
    return is_std_fd(fd) ? fail(ESPIPE) : fail(EBADF);
}

/* A character device, so that stdio buffers standard output by lines. */
WEAK int fstat(int fd, struct stat *st)
{
    if (!is_std_fd(fd))
        return fail(EBADF);
    memset(st, 0, sizeof(*st));
    st->st_mode = S_IFCHR | 0620;
    return 0;
}

WEAK int isatty(int fd)
{
    if (is_std_fd(fd))
        return 1;
    errno = EBADF;
    return 0;
}

WEAK int fcntl(int fd, int cmd, ...)
{
    if (!is_std_fd(fd))
        return fail(EBADF);
    if (cmd == F_GETFL)
        return fd == 0 ? O_RDONLY : O_WRONLY;
    if (cmd == F_GETFD || cmd == F_SETFD)
        return 0;
    return fail(EINVAL);
}

/* Written output reaches the console before the guest halts, whichever way it ends:
 * the last destructor function to run (lowest priority number). */
__attribute__((destructor(101))) static void flush_stdio(void)
{
    if (_GLOBAL_REENT->__sdidinit)
        fflush(NULL);
}

/* ---- Files: there are none ------------------------------------------------ */

WEAK int open(const char *path, int flags, ...)
{
    (void)path;
    return fail((flags & O_CREAT) ? EROFS : ENOENT);
}

WEAK int stat(const char *path, struct stat *st)
{
    (void)path;
    (void)st;
    return fail(ENOENT);
}

WEAK int link(const char *from, const char *to)
{
    (void)from;
    (void)to;
    return fail(ENOENT);
}

WEAK int unlink(const char *path)
{
    (void)path;
    return fail(ENOENT);
}

WEAK int rename(const char *from, const char *to)
{
    (void)from;
    (void)to;
    return fail(ENOENT);
}

WEAK int mkdir(const char *path, mode_t mode)
{
    (void)path;
    (void)mode;
    return fail(EROFS);
}

/* ---- Processes: the guest is the only one --------------------------------- */

WEAK int getpid(void)
{
    return GUEST_PID;
}

WEAK int fork(void)
{
    return fail(ENOSYS);
}

WEAK int execve(const char *path, char *const argv[], char *const envp[])
{
    (void)path;
    (void)argv;
    (void)envp;
    return fail(ENOSYS);
}

WEAK int wait(int *status)
{
    (void)status;
    return fail(ECHILD);
}

/* A signal the guest sends itself takes the default action, ending it as a
 * shell reports a killed process: abort() halts with 128 + SIGABRT. */
WEAK int kill(int pid, int sig)
{
    if (pid != GUEST_PID && pid != 0)
        return fail(ESRCH);
    if (sig < 0 || sig >= NSIG)
        return fail(EINVAL);
    if (sig != 0)
        quib_halt(128 + sig);
    return 0;
}

/* Nothing arrives asynchronously, so there is nothing to block. */
WEAK int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    (void)how;
    (void)set;
    if (old)
        *old = 0;
    return 0;
}

WEAK void _exit(int status)
{
    quib_halt(status);
}

/* The kit's order: exit handlers last registered first, then the destructor
 * functions, stdio's flush the very last of them. */
WEAK void exit(int status)
{
    quib_run_exit_handlers();
    _exit(status);
}

/* ---- Memory: the kit's heap ------------------------------------------------ */

WEAK void *sbrk(ptrdiff_t increment)
{
    (void)increment;
    errno = ENOMEM;
    return (void *)-1;
}

WEAK void *_malloc_r(struct _reent *r, size_t size)
{
    void *p = malloc(size);
    if (!p)
        r->_errno = ENOMEM;
    return p;
}

WEAK void _free_r(struct _reent *r, void *p)
{
    (void)r;
    free(p);
}

WEAK void *_calloc_r(struct _reent *r, size_t count, size_t size)
{
    void *p = calloc(count, size);
    if (!p)
        r->_errno = ENOMEM;
    return p;
}

WEAK void *_realloc_r(struct _reent *r, void *p, size_t size)
{
    void *q = realloc(p, size);
    if (!q && size)
        r->_errno = ENOMEM;
    return q;
}

/* There is no entropy source (arc4random asks). */
WEAK int getentropy(void *buf, size_t len)
{
    (void)buf;
    (void)len;
    return fail(ENOSYS);
}

/* Without multibyte locales newlib's wide-character case mapping calls these
 * as functions, which its own configuration makes macros elsewhere. */
WEAK wint_t _jp2uc_l(wint_t c, struct __locale_t *l)
{
    (void)l;
    return c;
}

WEAK wint_t _uc2jp_l(wint_t c, struct __locale_t *l)
{
    (void)l;
    return c;
}

/* ---- Time: walltime and poll ---------------------------------------------- */

WEAK int gettimeofday(struct timeval *tv, void *tz)
{
    (void)tz;
    uint64_t ns = quib_walltime();
    if (tv) {
        tv->tv_sec = (time_t)(ns / 1000000000u);
        tv->tv_usec = (suseconds_t)(ns % 1000000000u / 1000u);
    }
    return 0;
}

WEAK int clock_gettime(clockid_t id, struct timespec *ts)
{
    if (id != CLOCK_REALTIME && id != CLOCK_MONOTONIC)
        return fail(EINVAL);
    uint64_t ns = quib_walltime();
    ts->tv_sec = (time_t)(ns / 1000000000u);
    ts->tv_nsec = (long)(ns % 1000000000u);
    return 0;
}

WEAK int clock_getres(clockid_t id, struct timespec *res)
{
    if (id != CLOCK_REALTIME && id != CLOCK_MONOTONIC)
        return fail(EINVAL);
    if (res) {
        res->tv_sec = 0;
        res->tv_nsec = 1;
    }
    return 0;
}

/* The time since the guest started, all of it the guest's own (clock()). */
WEAK clock_t times(struct tms *t)
{
    static uint64_t start;
    uint64_t now = quib_walltime();
    if (!start)
        start = now;
    clock_t ticks = (clock_t)((now - start) / (1000000000u / CLOCKS_PER_SEC));
    if (t) {
        t->tms_utime = ticks;
        t->tms_stime = 0;
        t->tms_cutime = 0;
        t->tms_cstime = 0;
    }
    return ticks;
}

__attribute__((constructor)) static void note_start(void)
{
    times(NULL);
}

/* Nothing interrupts a guest's sleep: it lasts the whole time, and *rem is 0. */
WEAK int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (!req || req->tv_sec < 0 || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L)
        return fail(EINVAL);
    quib_sleep((uint64_t)req->tv_sec * 1000000000u + (uint64_t)req->tv_nsec);
    if (rem) {
        rem->tv_sec = 0;
        rem->tv_nsec = 0;
    }
    return 0;
}

WEAK int usleep(useconds_t usecs)
{
    quib_sleep((uint64_t)usecs * 1000u);
    return 0;
}

WEAK unsigned sleep(unsigned secs)
{
    quib_sleep((uint64_t)secs * 1000000000u);
    return 0;
}
