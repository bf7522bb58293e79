#include "runner.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace quibtest {

namespace {

// Everything the child needs, made before the clone: tests start children
// from several threads at once, and a child that allocated before exec could
// hang on a lock another thread held at the clone.
struct launch {
    std::string path;
    std::vector<std::string> strings;
    std::vector<char *> argv;
    std::vector<std::pair<int, int>> fds; // (child fd, parent fd)
    std::vector<int> moved;               // scratch for the child, preallocated
    int nsfd = -1;
    std::string cwd;
    int uid = -1, gid = -1;
    std::string exec_failed;
    int status_w = -1; // close-on-exec: a byte here means exec failed
    int out_w = -1, err_w = -1;
};

void say(int fd, const std::string &s)
{
    (void)write_all(fd, s.data(), s.size());
}

// Only async-signal-safe calls from here to exec. The child shares the
// parent's memory until then: it writes nothing the parent reads, and no
// handler of the parent's may run in it. Not instrumented by the address
// sanitizer, which would report the unknown stack on its way to _exit.
__attribute__((no_sanitize("address"))) int child(void *arg)
{
    launch &l = *static_cast<launch *>(arg);
    const int out_w = l.out_w, err_w = l.err_w;
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN)
            signal(sig, SIG_DFL);
    }
    // A process group of its own: a test that stops the child must not see
    // it hung up because some other process left the group it shared with
    // the test runner, and nothing meant for that group reaches it.
    setpgid(0, 0);
    if (l.nsfd >= 0 && setns(l.nsfd, CLONE_NEWNET) != 0) {
        say(err_w, "runner: cannot enter the network namespace\n");
        (void)write_all(l.status_w, "n", 1);
        _exit(127);
    }
    if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0) {
        say(err_w, "runner: cannot change to the working directory\n");
        (void)write_all(l.status_w, "d", 1);
        _exit(127);
    }
    // The raw calls: the libc wrappers would change the ids of every thread
    // of the parent, whose memory the child still shares.
    if (l.uid >= 0 && (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, l.gid, l.gid, l.gid) != 0 ||
                       syscall(SYS_setresuid, l.uid, l.uid, l.uid) != 0)) {
        say(err_w, "runner: cannot change to the user\n");
        (void)write_all(l.status_w, "u", 1);
        _exit(127);
    }
    // Move the handed-over descriptors, and the status pipe, out of the way
    // first, then the handed-over ones into place.
    const int status_w = fcntl(l.status_w, F_DUPFD_CLOEXEC, 100);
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
    say(2, l.exec_failed);
    (void)write_all(status_w, "x", 1);
    _exit(127);
}

// Room for the child's calls up to exec.
constexpr size_t CHILD_STACK = 256 * 1024;

} // namespace

spawned spawn(const options &opt)
{
    spawned c;
    c.timeout_s = opt.timeout_s;
    c.on_output = opt.on_output;
    c.watch_interval_s = opt.watch_interval_s;
    result &r = c.failed;
    int out_p[2], err_p[2], st_p[2];
    if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0 || pipe2(st_p, O_CLOEXEC) != 0) {
        r.err = "runner: pipe failed";
        return c;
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
    l.cwd = opt.cwd;
    l.uid = opt.uid;
    l.gid = opt.gid;
    l.status_w = st_p[1];
    if ((opt.uid < 0) != (opt.gid < 0)) {
        r.err = "runner: a user needs its group too\n";
        for (int fd : {out_p[0], out_p[1], err_p[0], err_p[1], st_p[0], st_p[1]})
            close(fd);
        return c;
    }
    if (!opt.netns.empty()) {
        std::string ns = "/var/run/netns/" + opt.netns;
        l.nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (l.nsfd < 0) {
            r.err = "runner: cannot open " + ns + ": " + strerror(errno) + "\n";
            for (int fd : {out_p[0], out_p[1], err_p[0], err_p[1], st_p[0], st_p[1]})
                close(fd);
            return c;
        }
    }
    l.out_w = out_p[1];
    l.err_w = err_p[1];
    // Like posix_spawn: the parent waits until the child has exec'd, and no
    // copy of its memory is made, which with many threads and many children
    // at once costs far more than the run measured. Signals stay blocked
    // until the child has set its own.
    void *stack = mmap(nullptr, CHILD_STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    c.started_at = now();
    pid_t pid = stack == MAP_FAILED
                    ? -1
                    : clone(child, static_cast<char *>(stack) + CHILD_STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &l);
    int clone_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (stack != MAP_FAILED)
        munmap(stack, CHILD_STACK);
    if (l.nsfd >= 0)
        close(l.nsfd);
    close(out_p[1]);
    close(err_p[1]);
    close(st_p[1]);
    if (pid < 0) {
        r.err = std::string("runner: fork failed: ") + strerror(clone_errno) + "\n";
        for (int fd : {out_p[0], err_p[0], st_p[0]})
            close(fd);
        return c;
    }
    c.pid = pid;
    c.out = out_p[0];
    c.err = err_p[0];
    c.status_r = st_p[0];
    return c;
}

result reap(spawned &c)
{
    if (c.pid < 0)
        return c.failed;
    result r;
    const pid_t pid = c.pid;
    struct pollfd pfd[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    int open_pipes = (c.out >= 0) + (c.err >= 0);
    double deadline = now() + c.timeout_s;
    while (open_pipes > 0) {
        int left_ms = static_cast<int>((deadline - now()) * 1000);
        if (left_ms <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        int wait_ms = left_ms;
        if (c.watch_interval_s > 0 && c.on_output) {
            c.on_output(pid, r.out);
            wait_ms = std::min(wait_ms, std::max(1, static_cast<int>(c.watch_interval_s * 1000)));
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
            if (i == 0 && c.on_output)
                c.on_output(pid, r.out);
        }
    }
    for (auto &p : pfd)
        if (p.fd >= 0)
            close(p.fd);
    c.out = c.err = -1;
    int st = 0;
    while (wait4(pid, &st, 0, &r.usage) < 0 && errno == EINTR) {
    }
    c.pid = -1;
    r.wall_s = now() - c.started_at;
    char why;
    ssize_t n;
    while ((n = read(c.status_r, &why, 1)) < 0 && errno == EINTR) {
    }
    close(c.status_r);
    c.status_r = -1;
    r.started = n == 0;
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    return r;
}

result run(const options &opt)
{
    spawned c = spawn(opt);
    return reap(c);
}

std::function<void(pid_t, const std::string &)> signal_on_cue(std::string cue, int sig, double settle_s,
                                                              double *sent_at)
{
    *sent_at = 0;
    return [cue = std::move(cue), sig, settle_s, sent_at](pid_t pid, const std::string &out) {
        if (*sent_at != 0 || out.find(cue) == std::string::npos)
            return;
        usleep(static_cast<useconds_t>(settle_s * 1e6));
        *sent_at = now();
        kill(pid, sig);
    };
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

std::string tap_unavailable()
{
    if (geteuid() != 0)
        return "not root";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return std::string("/dev/net/tun: ") + strerror(errno);
    if (sh_quiet("ip -V") != 0)
        return "no ip command (iproute2)";
    return "";
}

std::string temp_file(const std::vector<uint8_t> &bytes, const std::string &tag)
{
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/quib-" + tag + "-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        return "";
    bool written = write_all(fd, bytes.data(), bytes.size());
    if (close(fd) != 0 || !written) {
        unlink(path.c_str());
        return "";
    }
    return path;
}

} // namespace quibtest
