#include "child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace hostile {

namespace {

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

bool run(const std::vector<std::string> &argv_s, const std::vector<std::pair<int, int>> &fds, double timeout_s,
         const watcher &watch, outcome *o)
{
    int out_p[2], err_p[2];
    if (pipe2(out_p, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err_p, O_CLOEXEC) != 0) {
        close(out_p[0]);
        close(out_p[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    /* Copies above every target first, so that no target overwrites a source. */
    std::vector<int> moved;
    for (auto [cfd, pfd] : fds)
        moved.push_back(fcntl(pfd, F_DUPFD_CLOEXEC, 64));
    posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
    for (size_t i = 0; i < fds.size(); i++)
        posix_spawn_file_actions_adddup2(&fa, moved[i], fds[i].first);
    posix_spawnattr_t sa;
    posix_spawnattr_init(&sa);
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGINT);
    sigaddset(&dfl, SIGTERM);
    sigaddset(&dfl, SIGPIPE);
    posix_spawnattr_setsigmask(&sa, &none);
    posix_spawnattr_setsigdefault(&sa, &dfl);
    posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> args = argv_s;
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, &sa, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&sa);
    for (int m : moved)
        close(m);
    close(out_p[1]);
    close(err_p[1]);
    if (rc != 0) {
        close(out_p[0]);
        close(err_p[0]);
        o->err = std::string("spawn failed: ") + strerror(rc);
        return false;
    }

    struct pollfd pfd[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
    int open_pipes = 2;
    double deadline = now() + timeout_s;
    while (open_pipes > 0) {
        if (now() > deadline) {
            o->timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (watch)
            watch(pid, o->out);
        if (poll(pfd, 2, watch ? 1 : 100) < 0 && errno != EINTR)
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
            (i == 0 ? o->out : o->err).append(buf, static_cast<size_t>(n));
        }
    }
    for (auto &p : pfd)
        if (p.fd >= 0)
            close(p.fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        o->status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        o->signal = WTERMSIG(st);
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
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace hostile
