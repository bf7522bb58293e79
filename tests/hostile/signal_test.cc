// Signals and host faults at awkward moments: SIGINT and SIGTERM while the
// kernel loads (480 MiB of it), during start-up, while the guest runs and while it waits in
// poll; other signals during poll; job control; and the TAP device vanishing under a running guest.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "elfgen.h"
#include "messages.h"
#include "monitor_row.h"
#include "runner.h"
#include "skip.h"
#include "util.h"

namespace {

struct removed_at_exit {
    std::string path;
    ~removed_at_exit()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
};

// A kernel whose one segment is hundreds of MiB of zeros after a spin loop,
// in a sparse file: loading it takes long enough to be interrupted.
std::string large_image()
{
    static removed_at_exit file;
    std::string &path = file.path;
    if (!path.empty())
        return path;
    constexpr uint64_t FILESZ = 480ull << 20;
    elfgen::image img;
    elfgen::segment s;
    s.flags = PF_R | PF_X;
    s.raw = true;
    s.offset = 0x1000;
    s.filesz = FILESZ;
    s.memsz = FILESZ;
    img.segments.push_back(s);
    std::vector<uint8_t> head = elfgen::build(img);
    path = quibtest::temp_file(head, "large");
    int fd = open(path.c_str(), O_WRONLY);
    const uint8_t spin[] = {0xeb, 0xfe}; // jmp .
    if (fd < 0 || pwrite(fd, spin, sizeof(spin), 0x1000) != sizeof(spin) ||
        ftruncate(fd, static_cast<off_t>(0x1000 + FILESZ)) != 0)
        path.clear();
    if (fd >= 0)
        close(fd);
    return path;
}

enum class moment {
    loading, // the loader has the image open
    startup, // /dev/kvm is open
    running, // the guest has printed "ready"
    polling, // the guest has printed "waiting" and sits in poll
    anytime, // a random delay after the start, perhaps before the handler exists
};

struct signal_case {
    const char *name;
    moment when;
    int signo;
};

/* clang-format off */
const signal_case signal_cases[] = {
    {"loading-int", moment::loading, SIGINT},   {"loading-term", moment::loading, SIGTERM},
    {"startup-int", moment::startup, SIGINT},   {"startup-term", moment::startup, SIGTERM},
    {"running-int", moment::running, SIGINT},   {"running-term", moment::running, SIGTERM},
    {"polling-int", moment::polling, SIGINT},   {"polling-term", moment::polling, SIGTERM},
    {"anytime-int", moment::anytime, SIGINT},   {"anytime-term", moment::anytime, SIGTERM},
};
/* clang-format on */

void PrintTo(const signal_case &c, std::ostream *os)
{
    *os << c.name;
}

class Signals : public ::testing::TestWithParam<signal_case> {};

TEST_P(Signals, EndTheRunWithTheirNumber)
{
    QUIB_REQUIRE_KVM();
    const signal_case &c = GetParam();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    quibtest::options opt;
    opt.args = {"--mem=2", "--net=@3", quibtest::guest("hostile"), "spin"};
    if (c.when == moment::polling)
        opt.args.back() = "wait";
    if (c.when == moment::loading) {
        std::string image = large_image();
        ASSERT_FALSE(image.empty()) << "cannot write the large image";
        opt.args = {"--mem=512", "--net=@3", image};
    }
    opt.fds = {{3, sv[0]}};
    opt.timeout_s = 60;
    opt.watch_interval_s = 0.001;

    std::mt19937 rng(std::random_device{}());
    int delay_ms = static_cast<int>(rng() % 30);
    bool sent = false, handler_certain = false;
    int polls = 0;
    opt.on_output = [&](pid_t pid, const std::string &out) {
        if (sent)
            return;
        bool now = false;
        switch (c.when) {
        case moment::loading:
            now = quibtest::has_open(pid, opt.args[2]);
            break;
        case moment::startup:
            now = quibtest::has_open(pid, "/dev/kvm");
            break;
        case moment::running:
            now = out.find("ready\n") != std::string::npos;
            break;
        case moment::polling:
            now = out.find("waiting\n") != std::string::npos;
            break;
        case moment::anytime:
            now = polls++ >= delay_ms;
            break;
        }
        if (!now)
            return;
        // The handler is installed before /dev/kvm is opened.
        handler_certain = c.when != moment::anytime || quibtest::has_open(pid, "/dev/kvm");
        kill(pid, c.signo);
        sent = true;
    };
    quibtest::result o = quibtest::run(opt);
    close(sv[0]);
    close(sv[1]);
    ASSERT_TRUE(o.started) << o.err;
    ASSERT_TRUE(sent) << "the moment never came; stderr: " << o.err;
    ASSERT_FALSE(o.timed_out);

    if (!handler_certain && o.signal == c.signo) {
        // Delivered before the command line was read: the default action.
        EXPECT_EQ(o.err, "");
        return;
    }
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, quibtest::line(quibtest::msg::exiting_on_signal(c.signo)));
}

INSTANTIATE_TEST_SUITE_P(Moments, Signals, ::testing::ValuesIn(signal_cases),
                         [](const ::testing::TestParamInfo<signal_case> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

char process_state(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return '?';
    char state = '?';
    // pid (comm) state ...; the program name has no blanks or parentheses here.
    if (fscanf(f, "%*d %*s %c", &state) != 1)
        state = '?';
    fclose(f);
    return state;
}

// Stopped and continued by job control, the guest carries on where it was.
TEST(JobControl, StopAndContinueLetTheGuestFinish)
{
    QUIB_REQUIRE_KVM();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    constexpr int TICKS = 40;
    int stops = 0;
    size_t ticks_at_stop = 0;
    bool stopped_seen = false, frozen = true;
    double stopped_at = 0; // 0: not stopped
    auto count_ticks = [](const std::string &out) {
        size_t n = 0;
        for (size_t p = 0; (p = out.find("tick\n", p)) != std::string::npos; p += 5)
            n++;
        return n;
    };
    quibtest::options opt;
    opt.args = {"--mem=2", "--net=@3", quibtest::guest("hostile"), "count", std::to_string(TICKS)};
    opt.fds = {{3, sv[0]}};
    opt.timeout_s = 60;
    opt.watch_interval_s = 0.001;
    opt.on_output = [&](pid_t pid, const std::string &out) {
        size_t ticks = count_ticks(out);
        double t = quibtest::now();
        if (stopped_at == 0 && stops < 3 && ticks >= static_cast<size_t>(5 + 10 * stops)) {
            kill(pid, SIGSTOP);
            stopped_at = t;
            ticks_at_stop = ticks;
            stops++;
            return;
        }
        if (stopped_at != 0) {
            double held = t - stopped_at;
            if (process_state(pid) == 'T')
                stopped_seen = true;
            if (held < 0.2)
                return;
            // A line or two may have been in the pipe already; no more than that.
            frozen = frozen && ticks <= ticks_at_stop + 2;
            kill(pid, SIGCONT);
            stopped_at = 0;
        }
    };
    quibtest::result o = quibtest::run(opt);
    ASSERT_TRUE(o.started) << o.err;
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(stops, 3);
    EXPECT_TRUE(stopped_seen) << "the process never showed as stopped";
    EXPECT_TRUE(frozen) << "the guest ran on while the monitor was stopped";
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(count_ticks(o.out), static_cast<size_t>(TICKS));
    EXPECT_NE(o.out.find("done\n"), std::string::npos);
}

// A signal once the guest has settled in a poll or in a loop without exits.
// SIGINT and SIGTERM end the run at once; during poll any other signal is
// held until the wait is over.
struct settled_case {
    int sig;
    std::vector<std::string> guest; // the probe's scenario
    std::string cue;                // the guest's output just before the moment to signal
    int status;                     // exit status, or -1 when killed
    int killed_by;                  // terminating signal, or 0
    std::string err;
    double min_s, max_s; // from the signal to the end of the run
};

TEST(SignalsWhenSettled, EndTheRunOrWaitForThePoll)
{
    QUIB_REQUIRE_KVM();
    using quibtest::line, quibtest::msg::exiting_on_signal;
    const settled_case cases[] = {
        {SIGTERM, {"wait", "60"}, "polling\n", 1, 0, line(exiting_on_signal(SIGTERM)), 0, 5},
        {SIGINT, {"wait", "60"}, "polling\n", 1, 0, line(exiting_on_signal(SIGINT)), 0, 5},
        {SIGUSR1, {"wait", "2"}, "polling\n", -1, SIGUSR1, "", 1, 10},
        {SIGTERM, {"spin", "60000"}, "spinning\n", 1, 0, line(exiting_on_signal(SIGTERM)), 0, 5},
    };
    for (const settled_case &sc : cases) {
        SCOPED_TRACE(std::string(strsignal(sc.sig)) + " during " + sc.guest[0]);
        double sent_at;
        // The cue comes just before the wait or the loop; give the guest a moment to get there.
        quibtest::result r = quibtest::run_row({.monitor = {"--mem=2"}, .guest = sc.guest},
                                               quibtest::signal_on_cue(sc.cue, sc.sig, 0.2, &sent_at));
        double took = quibtest::now() - sent_at;
        ASSERT_NE(sent_at, 0) << r.out << r.err;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, sc.status);
        EXPECT_EQ(r.signal, sc.killed_by);
        EXPECT_EQ(r.out, sc.cue);
        EXPECT_EQ(r.err, sc.err);
        EXPECT_GE(took, sc.min_s);
        EXPECT_LE(took, sc.max_s);
    }
}

// A stop and a continue while the guest computes without a single exit
// interrupt the run call, and the guest carries on.
TEST(JobControl, StopAndContinueDuringALoopWithoutExits)
{
    QUIB_REQUIRE_KVM();
    bool sent = false;
    auto stop_cont = [&](pid_t pid, const std::string &out) {
        if (!sent && out.find("spinning\n") != std::string::npos) {
            sent = true;
            usleep(100 * 1000);
            kill(pid, SIGSTOP);
            usleep(200 * 1000);
            kill(pid, SIGCONT);
        }
    };
    quibtest::result r = quibtest::run_row({.monitor = {"--mem=2"}, .guest = {"spin", "600"}}, stop_cont);
    ASSERT_TRUE(sent) << r.out << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "spinning\nspun\n");
    EXPECT_EQ(r.err, "");
}

// The TAP device is deleted while the guest polls, reads and sends on it.
TEST(TapDevice, DeletedUnderARunningGuestEndsTheRun)
{
    QUIB_REQUIRE_TAP();
    std::string ns = "quib-hostile-" + std::to_string(getpid());
    std::string tap = "qhtap0";
    if (quibtest::sh_quiet("ip netns add " + ns) != 0)
        GTEST_SKIP() << "cannot create a network namespace here";
    struct cleanup {
        std::string ns;
        ~cleanup()
        {
            quibtest::sh_quiet("ip netns del " + ns);
        }
    } guard{ns};
    if (quibtest::sh_quiet("ip netns exec " + ns + " ip tuntap add dev " + tap + " mode tap") != 0)
        GTEST_SKIP() << "cannot create a TAP device here (no /dev/net/tun?)";
    ASSERT_EQ(quibtest::sh_quiet("ip netns exec " + ns + " ip link set " + tap + " up"), 0);

    bool deleted = false;
    int del_rc = -1;
    quibtest::options opt;
    opt.program = "ip";
    opt.args = {"netns",  "exec", ns, quibtest::monitor(), "--mem=2", "--net=" + tap, quibtest::guest("hostile"),
                "netloop"};
    opt.timeout_s = 20;
    opt.watch_interval_s = 0.001;
    opt.on_output = [&](pid_t, const std::string &out) {
        if (!deleted && out.find("ready\n") != std::string::npos) {
            usleep(100000); // let it settle into its loop
            del_rc = quibtest::sh_quiet("ip netns exec " + ns + " ip link del " + tap);
            deleted = true;
        }
    };
    quibtest::result o = quibtest::run(opt);
    ASSERT_TRUE(o.started) << o.err;
    ASSERT_TRUE(deleted) << "the guest never got going; stderr: " << o.err;
    EXPECT_EQ(del_rc, 0);
    EXPECT_FALSE(o.timed_out) << "the monitor hung after its device went away";
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.rfind("dravo-quib: net", 0) == 0 && o.err.find('\n') == o.err.size() - 1) << o.err;
    EXPECT_NE(o.err.find("failed: "), std::string::npos) << o.err;
}

} // namespace
