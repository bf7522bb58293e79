/*
 * Reporting helpers: fatal errors, warnings and assertions, one line each,
 * and the exit every fatal report ends in.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "quib_report.h"

const char *quib_prog = program_invocation_short_name;
void (*quib_exit_hook)(int status);
void (*quib_report_fatal)(const char *msg);

void quib_exit(int status)
{
    if (quib_exit_hook)
        quib_exit_hook(status);
    exit(status);
}

namespace {

/*
 * Formats one report line, "prog: message[: error]\n", into buf, cutting it
 * to size - 1 bytes, and returns the length of the whole line.
 */
size_t format_line(char *buf, size_t size, const char *fmt, va_list ap, const char *error)
{
    size_t n = 0;
    auto add = [&](int rc) {
        if (rc > 0)
            n += static_cast<size_t>(rc);
    };
    auto at = [&]() { return buf + (n < size ? n : size); };
    auto room = [&]() { return n < size ? size - n : 0; };
    va_list aq;
    va_copy(aq, ap);
    add(snprintf(at(), room(), "%s: ", quib_prog));
    add(vsnprintf(at(), room(), fmt, aq));
    va_end(aq);
    if (error)
        add(snprintf(at(), room(), ": %s", error));
    add(snprintf(at(), room(), "\n"));
    return n;
}

/*
 * One write per line, so lines from concurrent monitors never interleave.
 * A line that fits the stack buffer, as every line with ordinary names does,
 * costs no allocation; a longer one is formatted again on the heap, so that
 * its end, often the system's error text, is never lost.
 */
void report(const char *fmt, va_list ap, int errnum, bool fatal = false)
{
    char small[1024];
    const char *error = errnum ? strerror(errnum) : nullptr;
    size_t len = format_line(small, sizeof(small), fmt, ap, error);
    char *line = small;
    char *big = nullptr;
    if (len >= sizeof(small)) {
        big = static_cast<char *>(malloc(len + 1));
        if (big) {
            format_line(big, len + 1, fmt, ap, error);
            line = big;
        } else {
            /* Out of memory: the cut line is marked as cut and keeps the error text. */
            char tail[128];
            int t = snprintf(tail, sizeof(tail), "...%s%s\n", error ? ": " : "", error ? error : "");
            size_t tl = t > 0 && static_cast<size_t>(t) < sizeof(tail) ? static_cast<size_t>(t) : sizeof(tail) - 1;
            tail[tl - 1] = '\n';
            len = sizeof(small) - 1;
            memcpy(small + len - tl, tail, tl);
        }
    }
    if (fatal && quib_report_fatal) {
        /* The hooks see the message alone: no prefix, no newline. */
        line[len - 1] = '\0';
        quib_report_fatal(line + strlen(quib_prog) + 2);
        line[len - 1] = '\n';
    }
    ssize_t ignored = write(STDERR_FILENO, line, len);
    (void)ignored;
    free(big);
}

void report_f(int errnum, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void report_f(int errnum, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(fmt, ap, errnum);
    va_end(ap);
}

} // namespace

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
    report_f(0, "%s:%d: %s: Assertion `%s' failed.", file, line, func, cond);
    abort();
}
