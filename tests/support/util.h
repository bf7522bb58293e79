// Small host-side helpers every test binary, tool and benchmark shares.
#ifndef QUIB_TESTS_UTIL_H
#define QUIB_TESTS_UTIL_H

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace quibtest {

// Seconds on the monotonic clock.
double now();

// One line on standard error, printf-style: the transcript a child (of a
// death test, say) leaves for its parent to compare.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The program's path as exec would find it in PATH; a name with a slash, or
// one not found, comes back unchanged.
std::string find_program(const std::string &name);

// Writes all of the bytes, retrying short writes; false on an error. Only
// async-signal-safe calls, so a child may use it between fork and exec.
bool write_all(int fd, const void *data, size_t size);

// Whether the process has a descriptor open on the given path.
bool has_open(pid_t pid, const std::string &path);

// Runs a shell command with its output shown; its exit status, or -1 when it
// did not exit.
int sh(const std::string &cmd);
// The same with standard output and standard error thrown away.
int sh_quiet(const std::string &cmd);

// A real second user, for tests of who may reach what: made with useradd
// under a name of this process's own (no home, no login) and removed with
// userdel when the object goes. unavailable says why there is none.
struct other_user {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string unavailable;
    other_user();
    ~other_user();
    other_user(const other_user &) = delete;
    other_user &operator=(const other_user &) = delete;
};

} // namespace quibtest

#endif
