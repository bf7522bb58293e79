// Record and replay in the extended monitor: runs recorded on real KVM (the
// demos on a real TAP device and a real block device file), replayed with no
// device, compared byte for byte; divergence, refusals and damaged logs; a
// replayed run served to the real gdb.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "messages.h"
#include "quib_replay_log.h"
#include "runner.h"
#include "netns.h"
#include "skip.h"
#include "util.h"

namespace {

using quibtest::fd_guard;
using quibtest::in_netns;

using quibtest::line;
namespace msg = quibtest::msg;
using bytes = std::vector<uint8_t>;

const std::string FULL = "dravo-quib-full";
constexpr int STATUS_DIVERGED = 3, STATUS_LOG_ENDED = 4;

struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        char t[] = "/tmp/quib-replay-XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~scratch_dir()
    {
        if (!path.empty())
            quibtest::sh_quiet("rm -rf '" + path + "'");
    }
    std::string operator/(const std::string &name) const
    {
        return path + "/" + name;
    }
};

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

// The network descriptor of runs that need none: a pipe nobody writes.
int quiet_fd()
{
    static int fds[2] = {-1, -1};
    if (fds[0] < 0 && pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    return fds[0];
}

quibtest::options full(std::vector<std::string> args)
{
    quibtest::options o;
    o.program = quibtest::monitor_full();
    o.argv0 = FULL;
    o.args = std::move(args);
    o.timeout_s = 60;
    return o;
}

quibtest::result record(const std::string &log, const std::vector<std::string> &guest,
                        const std::string &mem = "--mem=8")
{
    std::vector<std::string> a = {mem, "--net=@3", "--record=" + log, quibtest::guest("replayprobe")};
    a.insert(a.end(), guest.begin(), guest.end());
    quibtest::options o = full(a);
    o.fds = {{3, quiet_fd()}};
    return quibtest::run(o);
}

quibtest::result replay(const std::string &log, const std::vector<std::string> &guest,
                        const std::string &mem = "--mem=8", const std::string &kernel = "")
{
    std::vector<std::string> a = {mem, "--replay=" + log, kernel.empty() ? quibtest::guest("replayprobe") : kernel};
    a.insert(a.end(), guest.begin(), guest.end());
    return quibtest::run(full(a));
}

// Whether the whole of text is the message, where the message's @NUM@, @RIP@,
// @NAME@ and @HEX@ stand for any number, rip, hypercall name or hash prefix.
bool matches(const std::string &text, const std::string &message)
{
    std::string pattern = "^";
    for (size_t i = 0; i < message.size(); i++) {
        static const struct {
            const char *mark, *re;
        } marks[] = {{"@NUM@", "[0-9]+"}, {"@RIP@", "0x[0-9a-f]+"}, {"@NAME@", "[a-z]+"}, {"@HEX@", "[0-9a-f]{16}"}};
        bool marked = false;
        for (const auto &m : marks) {
            if (message.compare(i, strlen(m.mark), m.mark) == 0) {
                pattern += m.re;
                i += strlen(m.mark) - 1;
                marked = true;
                break;
            }
        }
        if (marked)
            continue;
        if (strchr("\\.[]()*+?{}|^$", message[i]))
            pattern += '\\';
        pattern += message[i];
    }
    pattern += "$";
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0)
        return false;
    bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

const std::string RIP = "@RIP@";
const std::string NUM = "@NUM@";

// A log read with the monitor's own reader; rec points into data.
struct read_log {
    std::string data;
    quib_replay_log log = {};
    bool ok = false;
    char err[200] = "";
    explicit read_log(const std::string &path) : data(read_file(path))
    {
        ok = quib_replay_log_read(reinterpret_cast<const uint8_t *>(data.data()), data.size(), &log, err, sizeof(err));
    }
    ~read_log()
    {
        quib_replay_log_free(&log);
    }
    read_log(const read_log &) = delete;
    read_log &operator=(const read_log &) = delete;
    quib_replay_rec rec(uint64_t i) const
    {
        quib_replay_rec r;
        quib_replay_log_get(&log, i, &r);
        return r;
    }
    // Everything of one kind the guest handed over, in order.
    std::vector<std::string> strings(int nr) const
    {
        std::vector<std::string> v;
        for (uint64_t i = 0; i < log.count; i++)
            if (quib_replay_rec r = rec(i); r.nr == nr)
                v.emplace_back(reinterpret_cast<const char *>(r.str[0]), r.len[0]);
        return v;
    }
    std::string console() const
    {
        std::string s;
        for (const std::string &p : strings(QUIB_HYPERCALL_PUTS))
            s += p;
        return s;
    }
};

// ---- A run and its replays -------------------------------------------------------

// The console, the exit status and the wall clock the guest saw come back
// from the log alone, without the waits; a second replay is the first again.
TEST(Replay, ARunComesBackWithItsConsoleAndStatusWithoutItsWaits)
{
    QUIB_REQUIRE_KVM();
    struct row {
        std::vector<std::string> guest;
        int status;
        std::string out;
    };
    for (const row &c : {
             row{{"ticks", "4", "300"}, 0, "tick 0\ntick 1\ntick 2\ntick 3\n"},
             row{{"status", "7"}, 7, ""},
         }) {
        scratch_dir d;
        quibtest::result rec = record(d / "log", c.guest);
        ASSERT_EQ(rec.status, c.status) << rec.err;
        ASSERT_EQ(rec.out, c.out);
        ASSERT_EQ(rec.err, "");
        struct stat st;
        ASSERT_EQ(stat((d / "log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        read_log l(d / "log");
        ASSERT_TRUE(l.ok) << l.err;
        EXPECT_EQ(l.rec(l.log.count - 1).nr, QUIB_HYPERCALL_HALT);
        EXPECT_EQ(l.log.end, l.data.size()) << "the log ends in its last record";

        quibtest::result first = replay(d / "log", c.guest);
        EXPECT_EQ(first.status, c.status) << first.err;
        EXPECT_EQ(first.out, rec.out);
        EXPECT_EQ(first.err, "");
        quibtest::result second = replay(d / "log", c.guest);
        EXPECT_EQ(second.status, first.status);
        EXPECT_EQ(second.out, first.out);
        EXPECT_EQ(second.err, first.err);
        if (c.guest[0] == "ticks") {
            // The recorded run slept 1.2 s in poll; a replay that waited would too.
            EXPECT_GE(rec.wall_s, 1.2);
            EXPECT_LT(first.wall_s, 0.6) << "a replay waits for nothing";
        }
    }
}

// The same host is no other host: the CPU the monitor happens to start on
// (its APIC ID is in the CPUID table) changes nothing in the replay.
TEST(Replay, AReplayOnAnotherCpuOfTheSameHostIsQuiet)
{
    QUIB_REQUIRE_KVM();
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 2)
        GTEST_SKIP() << "needs two CPUs";
    scratch_dir d;
    const std::string probe = quibtest::guest("replayprobe"), last = std::to_string(cpus - 1);
    auto on_cpu = [&](const std::string &cpu, std::vector<std::string> args) {
        quibtest::options o = full(args);
        o.args.insert(o.args.begin(), {"-c", cpu, quibtest::monitor_full()});
        o.program = "taskset";
        o.argv0 = "";
        o.fds = {{3, quiet_fd()}};
        return quibtest::run(o);
    };
    quibtest::result rec = on_cpu("0", {"--mem=8", "--net=@3", "--record=" + (d / "log"), probe, "status", "5"});
    if (!rec.started || (rec.status != 5 && rec.err.find("taskset") != std::string::npos))
        GTEST_SKIP() << "needs taskset: " << rec.err;
    ASSERT_EQ(rec.status, 5) << rec.err;
    quibtest::result r = on_cpu(last, {"--mem=8", "--replay=" + (d / "log"), probe, "status", "5"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "");
}

// ---- What cannot replay ------------------------------------------------------------

// A guest that reads the TSC or the CPU's random numbers itself takes another
// path: the first hypercall that shows it stops the replay, before its text.
TEST(Replay, AGuestThatReadsTheTscOrRdrandDivergesAtItsNextHypercall)
{
    QUIB_REQUIRE_KVM();
    for (const char *what : {"tsc", "rdrand"}) {
        scratch_dir d;
        quibtest::result rec = record(d / "log", {what});
        if (rec.status == 77)
            GTEST_SKIP() << "this host gives the guest no rdrand";
        ASSERT_EQ(rec.status, 0) << rec.err;
        quibtest::result r = replay(d / "log", {what});
        EXPECT_EQ(r.status, STATUS_DIVERGED) << r.err;
        EXPECT_EQ(r.out, "") << "the text that differs is not put";
        std::string len = std::to_string(rec.out.size());
        EXPECT_TRUE(matches(r.err, line(msg::replay_diverged(msg::replay_at(NUM, "puts", "2", RIP),
                                                             "the text put differs at byte " + NUM + " (recorded " +
                                                                 len + " bytes, now " + NUM + ")"),
                                        FULL)))
            << r.err;
    }
}

// ---- Refusals -------------------------------------------------------------------------

TEST(Replay, AnotherStartIsRefusedSayingWhichAndNothingRuns)
{
    QUIB_REQUIRE_KVM();
    scratch_dir d;
    const std::string log = d / "log";
    ASSERT_EQ(record(log, {"status", "3"}).status, 3);
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string err; // a pattern
    };
    const std::string probe = quibtest::guest("replayprobe"), hello = QUIB_HELLO_PATH;
    for (const row &c : {
             row{"kernel",
                 {"--mem=8", "--replay=" + log, hello},
                 msg::replay_log_refused(log, "recorded with another kernel (SHA-256 @HEX@..., this one @HEX@...)")},
             row{"command line",
                 {"--mem=8", "--replay=" + log, probe, "status", "4"},
                 msg::replay_log_refused(log, "recorded with the guest command line `status 3', not `status 4'")},
             row{"memory",
                 {"--mem=16", "--replay=" + log, probe, "status", "3"},
                 msg::replay_log_refused(log, "recorded with --mem=8, not --mem=16")},
             row{"a device",
                 {"--mem=8", "--net=@3", "--replay=" + log, probe, "status", "3"},
                 msg::replay_opens_no_device("--net=@3")},
             row{"a block device",
                 {"--mem=8", "--block=" + log, "--replay=" + log, probe, "status", "3"},
                 msg::replay_opens_no_device("--block=" + log)},
             row{"both",
                 {"--mem=8", "--record=" + (d / "new"), "--replay=" + log, probe, "status", "3"},
                 msg::record_and_replay()},
             row{"a log that exists",
                 {"--mem=8", "--net=@3", "--record=" + log, probe, "status", "3"},
                 msg::replay_log_uncreatable(log, "File exists")},
         }) {
        SCOPED_TRACE(c.name);
        std::string before = read_file(log);
        quibtest::options o = full(c.args);
        o.fds = {{3, quiet_fd()}};
        quibtest::result r = quibtest::run(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(matches(r.err, line(c.err, FULL))) << r.err;
        EXPECT_EQ(read_file(log), before);
        EXPECT_EQ(access((d / "new").c_str(), F_OK), -1);
    }
    quibtest::result ok = replay(log, {"status", "3"});
    EXPECT_EQ(ok.status, 3) << ok.err;
}

// The log is its owner's alone: another user can neither read it nor have a
// recording follow a link of theirs, even in a directory open to everyone.
TEST(Replay, TheLogIsTheOwnersAlone)
{
    QUIB_REQUIRE_KVM();
    quibtest::other_user u;
    QUIB_REQUIRE_OTHER_USER(u);
    scratch_dir d;
    ASSERT_EQ(chmod(d.path.c_str(), 01777), 0);
    ASSERT_EQ(record(d / "log", {"status", "0"}).status, 0);
    quibtest::options cat;
    cat.program = "cat";
    cat.args = {d / "log"};
    cat.uid = static_cast<int>(u.uid);
    cat.gid = static_cast<int>(u.gid);
    quibtest::result r = quibtest::run(cat);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");

    // A link the other user planted where the log is to go is not followed.
    quibtest::options ln;
    ln.program = "ln";
    ln.args = {"-s", d / "victim", d / "planted"};
    ln.uid = cat.uid;
    ln.gid = cat.gid;
    ASSERT_EQ(quibtest::run(ln).status, 0);
    quibtest::result planted = record(d / "planted", {"status", "0"});
    EXPECT_EQ(planted.status, 1);
    EXPECT_EQ(planted.err, line(msg::replay_log_uncreatable(d / "planted", "File exists"), FULL));
    EXPECT_EQ(access((d / "victim").c_str(), F_OK), -1);
}

// ---- Damaged and hostile logs ----------------------------------------------------

std::string encoded(const quib_replay_rec &r)
{
    std::string s(quib_replay_encoded_size(&r), '\0');
    quib_replay_encode(&r, reinterpret_cast<uint8_t *>(s.data()));
    return s;
}

quib_replay_rec rec_of(int nr)
{
    quib_replay_rec r;
    memset(&r, 0, sizeof(r));
    r.nr = static_cast<uint8_t>(nr);
    return r;
}

TEST(Replay, ADamagedOrHostileLogGivesOneLineAndNothingElse)
{
    QUIB_REQUIRE_KVM();
    scratch_dir d;
    const std::string good = d / "good";
    ASSERT_EQ(record(good, {"ticks", "3", "1"}).status, 0);
    read_log l(good);
    ASSERT_TRUE(l.ok) << l.err;
    ASSERT_GE(l.log.count, 4u);
    const std::string &g = l.data;
    const size_t head_end = l.log.offsets[0];
    const std::string head = g.substr(0, head_end);
    auto flip = [&](size_t at) {
        std::string s = g;
        s[at] = static_cast<char>(s[at] ^ 0x10);
        return s;
    };
    // A record that checks out but breaks its rules: a MAC of 5 bytes.
    quib_replay_rec mac = rec_of(QUIB_HYPERCALL_NETINFO);
    const uint8_t five[5] = {};
    mac.str[0] = five;
    mac.len[0] = 5;
    // One for a hypercall the recorded run did not serve (it had no block device).
    quib_replay_rec blk = rec_of(QUIB_HYPERCALL_BLKINFO);
    quib_replay_rec halt = rec_of(QUIB_HYPERCALL_HALT);
    struct row {
        const char *name;
        std::string log;
        std::string why;
    };
    const size_t at2 = l.log.offsets[2];
    for (const row &c : {
             row{"empty", "", "not a replay log"},
             row{"another file",
                 std::string("\x7f"
                             "ELF\x02\x01\x01",
                             7) +
                     std::string(100, '\0'),
                 "not a replay log"},
             row{"magic alone", head.substr(0, 8), "no complete header"},
             row{"header cut short", head.substr(0, head_end - 1), "no complete header"},
             row{"header damaged", flip(12), "the header fails its check"},
             row{"record damaged", flip(at2 + 2), "record 2 at byte " + std::to_string(at2) + " fails its check"},
             row{"record malformed", head + encoded(mac),
                 "record 0 at byte " + std::to_string(head_end) + " is malformed"},
             row{"hypercall not served", head + encoded(blk),
                 "record 0 at byte " + std::to_string(head_end) +
                     " answers a hypercall the recorded run did not serve"},
             row{"after the halt", head + encoded(halt) + encoded(halt),
                 "record 1 at byte " + std::to_string(head_end + encoded(halt).size()) + " follows the halt"},
             row{"length past 64 bits", head + std::string(11, '\xff') + "x",
                 "record 0 at byte " + std::to_string(head_end) + " is malformed"},
         }) {
        SCOPED_TRACE(c.name);
        write_file(d / "bad", c.log);
        quibtest::result r = replay(d / "bad", {"ticks", "3", "1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line(msg::replay_log_refused(d / "bad", c.why), FULL));
    }
}

// A log cut anywhere inside its last record, as a run killed mid-write
// leaves it, replays up to the record before, and says where it ended.
TEST(Replay, ALogCutInsideARecordReplaysToTheRecordBefore)
{
    QUIB_REQUIRE_KVM();
    scratch_dir d;
    ASSERT_EQ(record(d / "log", {"ticks", "2", "1"}).status, 0);
    read_log l(d / "log");
    ASSERT_TRUE(l.ok) << l.err;
    // Cut inside the last puts: its text is not shown, the one before is.
    uint64_t last_puts = 0;
    for (uint64_t i = 0; i < l.log.count; i++)
        if (l.rec(i).nr == QUIB_HYPERCALL_PUTS)
            last_puts = i;
    const size_t from = l.log.offsets[last_puts], to = l.log.offsets[last_puts + 1];
    for (size_t cut = from + 1; cut < to; cut++) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        write_file(d / "cut", l.data.substr(0, cut));
        quibtest::result r = replay(d / "cut", {"ticks", "2", "1"});
        EXPECT_EQ(r.status, STATUS_LOG_ENDED);
        EXPECT_EQ(r.out, "tick 0\n");
        EXPECT_TRUE(matches(
            r.err, line(msg::replay_log_ends(msg::replay_at(std::to_string(last_puts), "puts", "2", RIP)), FULL)))
            << r.err;
    }
}

// A run killed with SIGKILL while the guest waits has its log written up to
// that wait: the buffer goes out before a poll that may wait.
TEST(Replay, ARunKilledWhileItWaitsReplaysUpToTheWait)
{
    QUIB_REQUIRE_KVM();
    scratch_dir d;
    const std::vector<std::string> guest = {"ticks", "2", "1000"};
    std::vector<std::string> args = {"--mem=8", "--net=@3", "--record=" + (d / "log"), quibtest::guest("replayprobe")};
    args.insert(args.end(), guest.begin(), guest.end());
    quibtest::options o = full(args);
    o.fds = {{3, quiet_fd()}};
    double sent_at = 0;
    o.on_output = quibtest::signal_on_cue("tick 0\n", SIGKILL, 0.3, &sent_at);
    quibtest::result rec = quibtest::run(o);
    ASSERT_EQ(rec.signal, SIGKILL) << rec.out;
    ASSERT_EQ(rec.out, "tick 0\n");
    quibtest::result r = replay(d / "log", guest);
    EXPECT_EQ(r.status, STATUS_LOG_ENDED);
    EXPECT_EQ(r.out, "tick 0\n");
    EXPECT_TRUE(matches(r.err, line(msg::replay_log_ends(msg::replay_at(NUM, "poll", "3", RIP)), FULL))) << r.err;
}

// SIGTERM while the guest computes (no poll to flush before): the records
// still buffered go out before the run ends, so the log holds the console
// the run put, all of it or but the line the signal cut in on.
TEST(Replay, ARunEndedBySigtermLogsEveryRecordUpToTheSignal)
{
    QUIB_REQUIRE_KVM();
    scratch_dir d;
    const std::vector<std::string> guest = {"ticks", "100000000", "0"};
    std::vector<std::string> args = {"--mem=8", "--net=@3", "--record=" + (d / "log"), quibtest::guest("replayprobe")};
    args.insert(args.end(), guest.begin(), guest.end());
    quibtest::options o = full(args);
    o.fds = {{3, quiet_fd()}};
    double sent_at = 0;
    o.on_output = quibtest::signal_on_cue("tick 200\n", SIGTERM, 0.2, &sent_at);
    quibtest::result rec = quibtest::run(o);
    ASSERT_EQ(rec.status, 1);
    ASSERT_EQ(rec.err, line(msg::exiting_on_signal(SIGTERM), FULL));
    read_log l(d / "log");
    ASSERT_TRUE(l.ok) << l.err;
    const std::string logged = l.console();
    std::string but_last = rec.out.substr(0, rec.out.rfind('\n', rec.out.size() - 2) + 1);
    EXPECT_TRUE(logged == rec.out || logged == but_last)
        << logged.size() << " bytes of console logged, " << rec.out.size() << " put";
    quibtest::result r = replay(d / "log", guest);
    EXPECT_EQ(r.status, STATUS_LOG_ENDED);
    EXPECT_EQ(r.out, logged);
}

// ---- The storage demo --------------------------------------------------------------

// The storage demo's burst killed with SIGKILL: the log it leaves replays to
// its last complete record, with the console the log holds, which is how the
// killed run's began.
TEST(Replay, TheStorageDemoKilledMidBurstReplaysToItsLastCompleteRecord)
{
    QUIB_REQUIRE_KVM();
    scratch_dir d;
    const std::string dev = d / "disk", log = d / "log";
    write_file(dev, std::string(4 << 20, '\0'));
    quibtest::options o =
        full({"--mem=8", "--net=@3", "--block=" + dev, "--record=" + log, QUIB_LOGDEMO_PATH, "burst", "1000000"});
    o.fds = {{3, quiet_fd()}};
    bool killed = false;
    o.on_output = [&](pid_t pid, const std::string &out) {
        if (!killed && out.find("ack 3000\n") != std::string::npos) {
            killed = true;
            kill(pid, SIGKILL);
        }
    };
    quibtest::result rec = quibtest::run(o);
    ASSERT_EQ(rec.signal, SIGKILL) << rec.err;

    read_log l(log);
    ASSERT_TRUE(l.ok) << l.err;
    const std::string logged = l.console();
    EXPECT_NE(logged.find("ack 1000\n"), std::string::npos) << "the burst reached the log";
    EXPECT_EQ(rec.out.rfind(logged, 0), 0u) << "the log holds how the run's console began";

    for (int i = 0; i < 2; i++) {
        quibtest::result r = quibtest::run(full({"--mem=8", "--replay=" + log, QUIB_LOGDEMO_PATH, "burst", "1000000"}));
        EXPECT_EQ(r.status, STATUS_LOG_ENDED);
        EXPECT_EQ(r.out, logged);
        EXPECT_TRUE(matches(
            r.err, line(msg::replay_log_ends(msg::replay_at(std::to_string(l.log.count), "@NAME@", NUM, RIP)), FULL)))
            << r.err;
    }
}

// ---- The network demo ----------------------------------------------------------------

// The demo under a ping flood and UDP echoes on a real TAP device: the log
// holds every frame it sent, as it arrived on the device and in order, and
// its replays put the same console and send the same frames (or stop).
TEST(Replay, TheNetworkDemoUnderAPingFloodReplaysFrameForFrame)
{
    QUIB_REQUIRE_TAP();
    if (quibtest::sh_quiet("command -v ping") != 0)
        GTEST_SKIP() << "needs ping (iputils-ping)";
    const std::string ns = "quibreplay-" + std::to_string(getpid());
    ASSERT_EQ(quibtest::sh("ip netns add " + ns), 0);
    struct ns_guard {
        std::string ns;
        ~ns_guard()
        {
            quibtest::sh("ip netns del " + ns);
        }
    } guard{ns};
    const std::string ip = "ip -n " + ns + " ";
    quibtest::sh("ip netns exec " + ns +
                 " sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    ASSERT_EQ(quibtest::sh(ip + "tuntap add dev qtap0 mode tap"), 0);
    ASSERT_EQ(quibtest::sh(ip + "addr add 198.18.0.1/24 dev qtap0"), 0);
    ASSERT_EQ(quibtest::sh(ip + "link set qtap0 up"), 0);

    // What the guest sends arrives on the device as input to the host.
    fd_guard cap(in_netns(ns, [] {
        int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = static_cast<int>(if_nametoindex("qtap0"));
        int big = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
        if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }));
    ASSERT_GE(cap.fd, 0) << strerror(errno);

    scratch_dir d;
    const std::string log = d / "log";
    const std::vector<std::string> demo = {QUIB_NETDEMO_PATH, "198.18.0.2", "5555"};
    std::vector<std::string> args = {"--net-mac=02:00:5e:10:00:02", "--net=qtap0", "--record=" + log};
    args.insert(args.end(), demo.begin(), demo.end());
    quibtest::options o = full(args);
    o.netns = ns;
    std::string ping_out;
    int echoes = 0;
    bool started = false;
    o.on_output = [&](pid_t pid, const std::string &out) {
        if (started || out.find('\n') == std::string::npos)
            return;
        started = true;
        usleep(200 * 1000);
        quibtest::result p = quibtest::run([&] {
            quibtest::options po;
            po.program = "ip";
            po.args = {"netns", "exec", ns, "ping", "-f", "-c", "200", "-W", "2", "-s", "57", "198.18.0.2"};
            return po;
        }());
        ping_out = p.out + p.err;
        fd_guard u(in_netns(ns, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
        struct timeval tv = {2, 0};
        setsockopt(u.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(5555);
        inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
        for (int i = 0; i < 5; i++) {
            std::string payload = "echo number " + std::to_string(i);
            sendto(u.fd, payload.data(), payload.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
            char buf[2048];
            ssize_t n = recv(u.fd, buf, sizeof(buf), 0);
            echoes += n >= 0 && std::string(buf, static_cast<size_t>(n)) == payload;
        }
        kill(pid, SIGTERM);
    };
    quibtest::result rec = quibtest::run(o);
    ASSERT_EQ(rec.status, 1);
    ASSERT_EQ(rec.err, line(msg::exiting_on_signal(SIGTERM), FULL));
    EXPECT_NE(ping_out.find("200 packets transmitted, 200 received"), std::string::npos) << ping_out;
    EXPECT_EQ(echoes, 5);

    std::vector<std::string> arrived;
    for (;;) {
        struct pollfd p = {cap.fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            break;
        char f[2048];
        struct sockaddr_ll from = {};
        socklen_t fromlen = sizeof(from);
        ssize_t n = recvfrom(cap.fd, f, sizeof(f), 0, reinterpret_cast<struct sockaddr *>(&from), &fromlen);
        if (n > 0 && from.sll_pkttype != PACKET_OUTGOING)
            arrived.emplace_back(f, static_cast<size_t>(n));
    }
    read_log l(log);
    ASSERT_TRUE(l.ok) << l.err;
    std::vector<std::string> sent;
    for (uint64_t i = 0; i < l.log.count; i++)
        if (quib_replay_rec r = l.rec(i); r.nr == QUIB_HYPERCALL_NETWRITE && r.val[0] == 0)
            sent.emplace_back(reinterpret_cast<const char *>(r.str[0]), r.len[0]);
    EXPECT_GE(sent.size(), 205u);
    EXPECT_TRUE(sent == arrived) << sent.size() << " frames logged, " << arrived.size() << " arrived";
    EXPECT_GE(l.strings(QUIB_HYPERCALL_NETREAD).size(), 205u);

    std::vector<std::string> again = {"--replay=" + log};
    again.insert(again.end(), demo.begin(), demo.end());
    quibtest::result first = quibtest::run(full(again));
    EXPECT_EQ(first.status, STATUS_LOG_ENDED);
    EXPECT_EQ(first.out, rec.out);
    EXPECT_TRUE(matches(
        first.err, line(msg::replay_log_ends(msg::replay_at(std::to_string(l.log.count), "@NAME@", NUM, RIP)), FULL)))
        << first.err;
    quibtest::result second = quibtest::run(full(again));
    EXPECT_EQ(second.status, first.status);
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(second.err, first.err);
}

// ---- Under the debugger ----------------------------------------------------------------

// gdb attached to a replay sees the recorded run: its breakpoints hit as
// often as the recorded run passed them, and the guest exits as it did.
TEST(Replay, GdbIsServedTheReplayedRun)
{
    QUIB_REQUIRE_KVM();
    if (quibtest::run([] {
            quibtest::options g;
            g.program = "gdb";
            g.args = {"--version"};
            return g;
        }())
            .status != 0)
        GTEST_SKIP() << "needs gdb";
    scratch_dir d;
    quibtest::result rec = record(d / "log", {"ticks", "3", "20"});
    ASSERT_EQ(rec.status, 0) << rec.err;
    const std::string sock = d / "gdb.sock";
    quibtest::result mon;
    std::thread t([&] {
        mon = quibtest::run(full({"--mem=8", "--gdb=unix:" + sock, "--replay=" + (d / "log"),
                                  quibtest::guest("replayprobe"), "ticks", "3", "20"}));
    });
    for (int i = 0; i < 2000 && access(sock.c_str(), F_OK) != 0; i++)
        usleep(5000);
    quibtest::options g;
    g.program = "gdb";
    g.args = {"-batch",
              "-nx",
              "-ex",
              "set pagination off",
              "-ex",
              "target remote " + sock,
              "-ex",
              "break quib_printf",
              "-ex",
              "continue",
              "-ex",
              "continue",
              "-ex",
              "continue",
              "-ex",
              "delete",
              "-ex",
              "continue",
              quibtest::guest("replayprobe")};
    quibtest::result gdb = quibtest::run(g);
    t.join();
    size_t hits = 0;
    for (size_t at = 0; (at = gdb.out.find("Breakpoint 1, quib_printf", at)) != std::string::npos; at++)
        hits++;
    EXPECT_EQ(hits, 3u) << gdb.out << gdb.err;
    EXPECT_NE(gdb.out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << gdb.out;
    EXPECT_EQ(mon.status, 0) << mon.err;
    EXPECT_EQ(mon.out, rec.out);
}

// The value after "NAME " in the kit's fault report, or after "$N = " in
// gdb's output, as a number; 0 when missing.
uint64_t hex_after(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + key.size(), nullptr, 16);
}

// A guest that faults, recorded once, stopped in its replay by gdb at the
// faulting instruction with the registers the kit's report gave.
TEST(Replay, AFaultRecordedOnceStopsGdbAtItsInstructionInTheReplay)
{
    QUIB_REQUIRE_KVM();
    if (quibtest::run([] {
            quibtest::options g;
            g.program = "gdb";
            g.args = {"--version"};
            return g;
        }())
            .status != 0)
        GTEST_SKIP() << "needs gdb";
    scratch_dir d;
    const std::string kernel = quibtest::guest("debuggee");
    quibtest::options o = full({"--mem=8", "--net=@3", "--record=" + (d / "log"), kernel, "fault"});
    o.fds = {{3, quiet_fd()}};
    quibtest::result rec = quibtest::run(o);
    ASSERT_EQ(rec.status, 128 + 14) << rec.out << rec.err;
    const uint64_t rip = hex_after(rec.out, "rip "), rsp = hex_after(rec.out, "rsp ");
    ASSERT_NE(rip, 0u) << rec.out;

    const std::string sock = d / "gdb.sock";
    quibtest::result mon;
    std::thread t([&] {
        mon = quibtest::run(full({"--mem=8", "--gdb=unix:" + sock, "--replay=" + (d / "log"), kernel, "fault"}));
    });
    for (int i = 0; i < 2000 && access(sock.c_str(), F_OK) != 0; i++)
        usleep(5000);
    quibtest::options g;
    g.program = "gdb";
    g.args = {"-batch", "-nx",
              "-ex",    "set pagination off",
              "-ex",    "target remote " + sock,
              "-ex",    "continue",
              "-ex",    "p/x $pc",
              "-ex",    "p/x $rsp",
              "-ex",    "continue",
              kernel};
    quibtest::result gdb = quibtest::run(g);
    t.join();
    EXPECT_NE(gdb.out.find("SIGSEGV"), std::string::npos) << gdb.out << gdb.err;
    EXPECT_EQ(hex_after(gdb.out, "$1 = "), rip) << gdb.out;
    EXPECT_EQ(hex_after(gdb.out, "$2 = "), rsp) << gdb.out;
    EXPECT_EQ(mon.status, rec.status) << mon.err;
    EXPECT_EQ(mon.out, rec.out);
}

// ---- The kit -------------------------------------------------------------------------

// The kit's timing goes through walltime and poll, so kit guests replay
// exactly: no instruction in it reads the TSC or the CPU's random numbers.
TEST(Replay, TheKitReadsNeitherTheTscNorRandomNumbers)
{
    quibtest::result r = quibtest::run([] {
        quibtest::options o;
        o.program = "objdump";
        o.args = {"-d", QUIB_KIT_LIBRARY};
        return o;
    }());
    if (r.status != 0 && !r.started)
        GTEST_SKIP() << "needs objdump";
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("quib_sleep_until"), std::string::npos) << "the kit was disassembled";
    ASSERT_NE(r.out.find("\tout "), std::string::npos) << "its hypercalls are seen";
    for (const char *insn : {"\trdtsc", "\trdtscp", "\trdrand", "\trdseed", "\trdpid"})
        EXPECT_EQ(r.out.find(insn), std::string::npos) << insn;
}

} // namespace
