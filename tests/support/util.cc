/*
 * Wraps the clock, standard error, /proc, the shell and the user database for test code. Failures
 * come back as values (false, -1, the name unchanged, or a reason in unavailable) and nothing here
 * throws on purpose. Shell commands all pass through sh, and the temporary user depends on its
 * exit status to decide whether to try again.
 */
#include "util.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <pwd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace quibtest {

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

std::string find_program(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *env = getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    // With "/a:/b", start goes 0, 3, 6; passing the size of 5 ends the loop after the last entry.
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return name;
}

bool write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, or the loop could spin without progress. A size of
        // 0 succeeds without any write.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool has_open(pid_t pid, const std::string &path)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        char target[4096];
        std::string link = dir + "/" + e->d_name;
        // readlink adds no terminator, so the comparison uses n. The "." and ".." entries are not
        // links, fail here and are passed over.
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

int sh(const std::string &cmd)
{
    int st = system(cmd.c_str());
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int sh_quiet(const std::string &cmd)
{
    // The braces make the redirection cover a whole list such as "a; b", not just its last
    // command.
    return sh("{ " + cmd + "; } >/dev/null 2>&1");
}

other_user::other_user()
{
    if (geteuid() != 0) {
        unavailable = "only root can add a user";
        return;
    }
    // The counter separates objects within one process, the pid separates processes running at
    // once.
    static std::atomic<int> made{0};
    name = "quibt" + std::to_string(getpid()) + "x" + std::to_string(made++);
    if (getpwnam(name.c_str())) // left by a run that was killed, with this pid
        sh_quiet("userdel " + name);
    // useradd refuses while another holds the password files' lock: try again.
    int status = -1;
    // Any failure is retried, not just a held lock, so a lasting one costs about five seconds of
    // sleep.
    for (int tries = 0; tries < 50 && status != 0; tries++) {
        status = sh_quiet("useradd --system --no-create-home --user-group --shell /usr/sbin/nologin " + name);
        if (status != 0)
            usleep(100 * 1000);
    }
    struct passwd *pw = status == 0 ? getpwnam(name.c_str()) : nullptr;
    if (!pw) {
        unavailable = "useradd " + name + " failed";
        // An empty name tells the destructor there is no user to remove.
        name.clear();
        return;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
}

other_user::~other_user()
{
    if (name.empty())
        return;
    for (int tries = 0; tries < 50 && sh_quiet("userdel " + name) != 0; tries++)
        usleep(100 * 1000);
}

} // namespace quibtest
