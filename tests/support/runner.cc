#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace quibtest {

namespace {

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Everything the child needs, made before fork: tests start children from
// several threads at once, and a child that allocated before exec could hang
// on a lock another thread held at the fork.
struct launch {
    std::string path;
    std::vector<std::string> strings;
    std::vector<char *> argv;
    std::vector<std::pair<int, int>> fds; // (child fd, parent fd)
    std::vector<int> moved;               // scratch for the child, preallocated
    int nsfd = -1;
    std::string exec_failed;
};

std::string find_program(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *env = getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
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

void write_all(int fd, const std::string &s)
{
    ssize_t ignored = write(fd, s.data(), s.size());
    (void)ignored;
}

// Only async-signal-safe calls from here to exec.
[[noreturn]] void child(launch &l, int out_w, int err_w)
{
    if (l.nsfd >= 0 && setns(l.nsfd, CLONE_NEWNET) != 0) {
        write_all(err_w, "runner: cannot enter the network namespace\n");
        _exit(127);
    }
    // Move the handed-over descriptors out of the way first, then into place.
    for (size_t i = 0; i < l.fds.size(); i++)
        l.moved[i] = fcntl(l.fds[i].second, F_DUPFD_CLOEXEC, 100);
    dup2(out_w, 1);
    dup2(err_w, 2);
    for (size_t i = 0; i < l.fds.size(); i++)
        dup2(l.moved[i], l.fds[i].first); // dup2 clears close-on-exec on the target
    // SIGINT, SIGTERM and SIGPIPE as a shell would leave them.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(l.path.c_str(), l.argv.data());
    write_all(2, l.exec_failed);
    _exit(127);
}

} // namespace

result run(const options &opt)
{
    result r;
    int out_p[2], err_p[2];
    if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0) {
        r.err = "runner: pipe failed";
        return r;
    }
    launch l;
    std::string program = opt.program.empty() ? monitor() : opt.program;
    l.path = find_program(program);
    l.strings.push_back(opt.argv0.empty() ? program : opt.argv0);
    l.strings.insert(l.strings.end(), opt.args.begin(), opt.args.end());
    for (std::string &a : l.strings)
        l.argv.push_back(a.data());
    l.argv.push_back(nullptr);
    l.fds = opt.fds;
    l.moved.resize(l.fds.size());
    l.exec_failed = "runner: exec " + l.path + " failed\n";
    if (!opt.netns.empty()) {
        std::string ns = "/var/run/netns/" + opt.netns;
        l.nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (l.nsfd < 0) {
            r.err = "runner: cannot open " + ns + ": " + strerror(errno) + "\n";
            for (int fd : {out_p[0], out_p[1], err_p[0], err_p[1]})
                close(fd);
            return r;
        }
    }
    pid_t pid = fork();
    if (pid == 0)
        child(l, out_p[1], err_p[1]);
    if (l.nsfd >= 0)
        close(l.nsfd);
    close(out_p[1]);
    close(err_p[1]);
    struct pollfd pfd[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
    int open_pipes = 2;
    double deadline = now() + opt.timeout_s;
    while (open_pipes > 0) {
        int left_ms = static_cast<int>((deadline - now()) * 1000);
        if (left_ms <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        int wait_ms = left_ms;
        if (opt.watch_interval_s > 0 && opt.on_output) {
            opt.on_output(pid, r.out);
            wait_ms = std::min(wait_ms, std::max(1, static_cast<int>(opt.watch_interval_s * 1000)));
        }
        if (poll(pfd, 2, wait_ms) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(pfd[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(pfd[i].fd);
                pfd[i].fd = -1;
                open_pipes--;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            if (i == 0 && opt.on_output)
                opt.on_output(pid, r.out);
        }
    }
    for (auto &p : pfd)
        if (p.fd >= 0)
            close(p.fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    return r;
}

std::string monitor()
{
    return QUIB_MONITOR_PATH;
}

std::string monitor_full()
{
    return QUIB_MONITOR_FULL_PATH;
}

std::string guest(const std::string &name)
{
    return std::string(QUIB_GUEST_DIR) + "/" + name;
}

std::string kvm_unavailable()
{
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    close(fd);
    return "";
}

std::string temp_file(const std::vector<uint8_t> &bytes, const std::string &tag)
{
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/quib-" + tag + "-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        return "";
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

} // namespace quibtest
