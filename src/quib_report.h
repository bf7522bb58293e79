/*
 * Reporting: one line to standard error prefixed with the invocation name,
 * the exit every fatal report ends in, and assertions. It knows nothing of
 * the VM, so the tools that only report link this unit alone.
 */
#ifndef QUIB_REPORT_H
#define QUIB_REPORT_H

/*
 * Each writes one line to standard error prefixed with the invocation name:
 * quib_die_errno appends the system's text for errno.
 */
extern const char *quib_prog;
[[noreturn]] void quib_die_errno(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void quib_die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void quib_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/*
 * Every fatal report ends in quib_exit. A harness that must survive a fatal
 * error (a fuzzer) installs a hook that does not return, e.g. a longjmp.
 */
extern void (*quib_exit_hook)(int status);
[[noreturn]] void quib_exit(int status);

/*
 * Called on every fatal report before its line is written, with the message
 * alone (no invocation name, no newline); null until the core needs it for
 * the fatal hooks modules register, so a tool never runs any.
 */
extern void (*quib_report_fatal)(const char *msg);

/* Internal invariants: only a programming error can break them. Never compiled out. */
[[noreturn]] void quib_assert_fail(const char *cond, const char *file, int line, const char *func);
#define QUIB_ASSERT(cond) ((cond) ? (void)0 : quib_assert_fail(#cond, __FILE_NAME__, __LINE__, __func__))

#endif /* QUIB_REPORT_H */
