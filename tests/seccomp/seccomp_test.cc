// The hardened build's allow-list. Each case sets a VM up in a child of its
// own as the monitor does (the VM, a network descriptor registered with the
// core), installs the filter through quib_drop_privileges, then makes one
// call. Forbidden calls must kill the child with SIGSYS; the calls a running
// monitor makes, and its fatal reports, must still work. The whole suite
// running on this build is what shows that nothing the monitor needs is missing.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quib.h"
#include "quib_kvm.h"
#include "runner.h"
#include "skip.h"

namespace {

// What a case may touch once the filter is in place.
struct hardened {
    struct quib *vm;
    int netfd; // registered with the core, as the net module registers its device
    int other; // opened before the filter but not the monitor's to use
};

struct death {
    int status = -1; // exit status, or -1 when killed
    int signal = 0;
    std::string err;
};

std::string read_all(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            s.append(buf, static_cast<size_t>(n));
    return s;
}

death in_hardened_child(void (*body)(const hardened &))
{
    int errpipe[2], net[2];
    if (pipe(errpipe) != 0 || socketpair(AF_UNIX, SOCK_DGRAM, 0, net) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(errpipe[1], STDERR_FILENO);
        close(errpipe[0]);
        close(errpipe[1]);
        hardened h = {.vm = quib_init(2u << 20), .netfd = net[0], .other = open("/dev/null", O_WRONLY)};
        if (h.other < 0 || quib_core_register_pollfd(h.netfd) != 0)
            _exit(90);
        // Something for the network descriptor to read.
        if (write(net[1], "frame", 5) != 5)
            _exit(91);
        quib_drop_privileges();
        body(h);
        _exit(0);
    }
    close(errpipe[1]);
    close(net[0]);
    close(net[1]);
    death d;
    d.err = read_all(errpipe[0]);
    close(errpipe[0]);
    int ws;
    if (waitpid(pid, &ws, 0) != pid) {
        ADD_FAILURE() << "waitpid: " << strerror(errno);
        return d;
    }
    if (WIFEXITED(ws))
        d.status = WEXITSTATUS(ws);
    else if (WIFSIGNALED(ws))
        d.signal = WTERMSIG(ws);
    return d;
}

struct forbidden_case {
    const char *name;
    void (*call)(const hardened &);
};

/* clang-format off */
const forbidden_case forbidden[] = {
    {"open", [](const hardened &) { syscall(SYS_open, "/etc/hostname", O_RDONLY); }},
    {"openat", [](const hardened &) { open("/etc/hostname", O_RDONLY); }},
    {"execve", [](const hardened &) { execl("/bin/true", "true", static_cast<char *>(nullptr)); }},
    {"socket", [](const hardened &) { socket(AF_INET, SOCK_DGRAM, 0); }},
    {"fork", [](const hardened &) { fork(); }},
    {"kill of another process", [](const hardened &) { kill(getppid(), 0); }},
    {"ioctl SET_REGS on the VCPU",
     [](const hardened &h) {
         struct kvm_regs regs = {};
         ioctl(h.vm->b->vcpufd, KVM_SET_REGS, &regs);
     }},
    {"ioctl RUN on the VM", [](const hardened &h) { ioctl(h.vm->b->vmfd, KVM_RUN, 0); }},
    {"ioctl CREATE_VM on /dev/kvm", [](const hardened &h) { ioctl(h.vm->b->kvmfd, KVM_CREATE_VM, 0); }},
    {"ioctl FIONBIO on the network descriptor",
     [](const hardened &h) {
         int on = 1;
         ioctl(h.netfd, FIONBIO, &on);
     }},
    {"ioctl FIONREAD on the VCPU",
     [](const hardened &h) {
         int n;
         ioctl(h.vm->b->vcpufd, FIONREAD, &n);
     }},
    {"write to another descriptor", [](const hardened &h) { (void)!write(h.other, "x", 1); }},
    {"read from standard input",
     [](const hardened &) {
         char c;
         (void)!read(STDIN_FILENO, &c, 1);
     }},
    {"sendto on another descriptor", [](const hardened &h) { send(h.other, "x", 1, 0); }},
    {"executable mapping",
     [](const hardened &) { mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
    {"mprotect of guest memory", [](const hardened &h) { mprotect(h.vm->mem, 4096, PROT_READ); }},
    {"close", [](const hardened &h) { close(h.other); }},
};
/* clang-format on */

TEST(Hardened, ForbiddenCallsKillTheMonitor)
{
    QUIB_REQUIRE_KVM();
    for (const forbidden_case &c : forbidden) {
        SCOPED_TRACE(c.name);
        death d = in_hardened_child(c.call);
        EXPECT_EQ(d.signal, SIGSYS) << "exit status " << d.status << ", stderr: " << d.err;
    }
}

// Every call a running monitor makes, each with an outcome that shows it ran.
TEST(Hardened, CallsOfARunningMonitorStayAllowed)
{
    QUIB_REQUIRE_KVM();
    death d = in_hardened_child([](const hardened &h) {
        int step = 10;
        auto expect = [&step](bool ok) {
            if (!ok)
                _exit(step);
            step++;
        };
        struct kvm_regs regs;
        expect(ioctl(h.vm->b->vcpufd, KVM_GET_REGS, &regs) == 0);
        expect(write(STDOUT_FILENO, "", 0) == 0);
        expect(write(STDERR_FILENO, "", 0) == 0);
        struct pollfd pfd = {.fd = h.netfd, .events = POLLIN, .revents = 0};
        struct timespec zero = {};
        expect(ppoll(&pfd, 1, &zero, nullptr) == 1);
        char frame[16];
        int queued = 0;
        expect(ioctl(h.netfd, FIONREAD, &queued) == 0 && queued == 5);
        expect(read(h.netfd, frame, sizeof(frame)) == 5);
        expect(write(h.netfd, "reply", 5) == 5);
        expect(send(h.netfd, "reply", 5, MSG_NOSIGNAL) == 5);
        struct timespec ts;
        expect(syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts) == 0 && ts.tv_sec > 0);
        void *m = mmap(nullptr, 1u << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        expect(m != MAP_FAILED);
        expect(munmap(m, 1u << 20) == 0);
        expect(syscall(SYS_brk, 0) != -1);
        expect(getpid() > 0 && gettid() > 0);
        sigset_t none;
        sigemptyset(&none);
        expect(sigprocmask(SIG_BLOCK, &none, nullptr) == 0);
        expect(syscall(SYS_tgkill, getpid(), gettid(), 0) == 0);
    });
    EXPECT_EQ(d.signal, 0) << "killed; stderr: " << d.err;
    EXPECT_EQ(d.status, 0) << "the step that failed, counted from 10";
}

// Taken before the filter, by the children that fork from the test: a process
// of the test's own and an unrelated socket, each only to be reached through a
// hole in the allow-list.
pid_t sleeper;
struct sockaddr_un unrelated;

// The monitor may signal itself (abort, above and below) but no other process.
TEST(Hardened, SignalToAnotherProcessKillsTheMonitor)
{
    QUIB_REQUIRE_KVM();
    sleeper = fork();
    ASSERT_GE(sleeper, 0) << strerror(errno);
    if (sleeper == 0) {
        for (;;)
            pause();
    }
    death d = in_hardened_child([](const hardened &) { syscall(SYS_tgkill, sleeper, sleeper, SIGTERM); });
    EXPECT_EQ(d.signal, SIGSYS) << "exit status " << d.status << ", stderr: " << d.err;
    int ws;
    EXPECT_EQ(waitpid(sleeper, &ws, WNOHANG), 0) << "the signal reached the other process";
    kill(sleeper, SIGKILL);
    waitpid(sleeper, &ws, 0);
}

// sendto on the network socket goes to its peer only, never to an address the monitor names.
TEST(Hardened, SendToAnAddressKillsTheMonitor)
{
    QUIB_REQUIRE_KVM();
    char dir[] = "/tmp/quib-sendto-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr) << strerror(errno);
    unrelated = {};
    unrelated.sun_family = AF_UNIX;
    snprintf(unrelated.sun_path, sizeof(unrelated.sun_path), "%s/sock", dir);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(bind(s, reinterpret_cast<const struct sockaddr *>(&unrelated), sizeof(unrelated)), 0) << strerror(errno);
    death d = in_hardened_child([](const hardened &h) {
        sendto(h.netfd, "frame", 5, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr *>(&unrelated),
               sizeof(unrelated));
    });
    EXPECT_EQ(d.signal, SIGSYS) << "exit status " << d.status << ", stderr: " << d.err;
    char buf[16];
    EXPECT_EQ(recv(s, buf, sizeof(buf), MSG_DONTWAIT), -1) << "the frame reached the unrelated socket";
    close(s);
    unlink(unrelated.sun_path);
    rmdir(dir);
}

struct report_case {
    const char *name;
    void (*call)(const hardened &);
    int status; // -1: killed
    int signal;
    std::string err; // after the invocation name and ": "
};

TEST(Hardened, FatalReportsReachStandardError)
{
    QUIB_REQUIRE_KVM();
    const std::string long_text(3000, 'x');
    /* clang-format off */
    const report_case cases[] = {
        {.name = "plain fatal form",
         .call = [](const hardened &) { quib_die("Invalid guest hypercall: num=%d", 4); },
         .status = 1, .signal = 0, .err = "Invalid guest hypercall: num=4\n"},
        {.name = "system-error form",
         .call =
             [](const hardened &) {
                 errno = EIO;
                 quib_die_errno("KVM: ioctl (RUN) failed");
             },
         .status = 1, .signal = 0, .err = "KVM: ioctl (RUN) failed: Input/output error\n"},
        {.name = "warning, then the run goes on to its end",
         .call = [](const hardened &) { quib_warn("Module `%s' setup failed", "net"); },
         .status = 0, .signal = 0, .err = "Module `net' setup failed\n"},
        {.name = "assertion",
         .call = [](const hardened &) { quib_assert_fail("(*m)->setup", "quib_main.cc", 7, "setup_modules"); },
         .status = -1, .signal = SIGABRT, .err = "quib_main.cc:7: setup_modules: Assertion `(*m)->setup' failed.\n"},
    };
    /* clang-format on */
    for (const report_case &c : cases) {
        SCOPED_TRACE(c.name);
        death d = in_hardened_child(c.call);
        EXPECT_EQ(d.signal, c.signal);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.err, std::string(quib_prog) + ": " + c.err);
    }

    // A diagnostic longer than any line buffer still ends the run with its start and one newline.
    death d = in_hardened_child([](const hardened &) { quib_die("%s", std::string(3000, 'x').c_str()); });
    EXPECT_EQ(d.signal, 0);
    EXPECT_EQ(d.status, 1);
    std::string prefix = std::string(quib_prog) + ": " + long_text.substr(0, 500);
    EXPECT_EQ(d.err.compare(0, prefix.size(), prefix), 0) << d.err.substr(0, 80);
    EXPECT_EQ(d.err.find('\n'), d.err.size() - 1);
}

// The shipped hardened monitor runs its guest under the filter, and SIGTERM still ends it as usual.
TEST(Hardened, MonitorRunsItsGuestFiltered)
{
    QUIB_REQUIRE_KVM();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string status;
    quibtest::options opt;
    opt.args = {"--mem=2", "--net=@3", quibtest::guest("probe"), "wait", "20"};
    opt.fds = {{3, sv[1]}};
    opt.timeout_s = 20;
    opt.on_output = [&](pid_t pid, const std::string &out) {
        if (!status.empty() || out.find("polling\n") == std::string::npos)
            return;
        int fd = open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            status = read_all(fd);
            close(fd);
        }
        kill(pid, SIGTERM);
    };
    quibtest::result r = quibtest::run(opt);
    close(sv[0]);
    close(sv[1]);
    EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nSeccomp_filters:\t1\n"), std::string::npos) << status;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dravo-quib: Exiting on signal 15\n");
}

} // namespace
