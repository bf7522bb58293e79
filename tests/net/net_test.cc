// The "net" module end to end: the real monitor on TAP devices in network
// namespaces made for each test, or on a socket pair handed down as "@3".
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "expect.h"
#include "messages.h"
#include "quib_inet.h"
#include "runner.h"
#include "netns.h"
#include "skip.h"
#include "test_frame.h"
#include "util.h"

namespace {

using quibtest::fd_guard;
using quibtest::in_netns;

using quibtest::line;
namespace msg = quibtest::msg;
using bytes = std::vector<uint8_t>;

const uint8_t GUEST_MAC[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
const uint8_t HOST_MAC[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
const std::string GUEST_MAC_OPT = "--net-mac=02:00:5e:10:00:02";

std::string capture(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// A raw socket on the interface: sees every frame that arrives on it and
// transmits whole frames through it. Its frames skip the queueing discipline,
// which drops everything until the kernel has noticed the carrier that the
// monitor's attachment brought up.
int packet_socket(const std::string &ns, const std::string &ifname)
{
    return in_netns(ns, [&] {
        int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd < 0)
            return -1;
        int one = 1;
        if (setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one)) != 0) {
            close(fd);
            return -1;
        }
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
        if (sll.sll_ifindex == 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    });
}

// Waits up to two seconds for the interface to be running, which the host's
// own traffic needs (see packet_socket).
bool wait_running(const std::string &ns, const std::string &ifname)
{
    fd_guard s(in_netns(ns, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
    for (int i = 0; i < 200; i++) {
        struct ifreq ifr = {};
        snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname.c_str());
        if (ioctl(s.fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING))
            return true;
        usleep(10 * 1000);
    }
    return false;
}

// The probe's test frame: broadcast, from src, the test type, then a pattern.
bytes test_frame(size_t len, const uint8_t src[6])
{
    bytes f(len);
    build_test_frame(f.data(), len, src);
    return f;
}

// How the probe prints a frame it received.
std::string frame_line(const bytes &f)
{
    std::string s = "frame " + std::to_string(f.size()) + " ";
    char hex[3];
    for (uint8_t b : f) {
        snprintf(hex, sizeof(hex), "%02x", b);
        s += hex;
    }
    return s + "\n";
}

// Frames of one type (0: any) that came in on the device from the guest, not
// the host's own, waiting up to a second for each of the `want` expected ones.
std::vector<bytes> captured(int fd, size_t want, uint16_t ethertype = TEST_ETHERTYPE)
{
    std::vector<bytes> got;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, got.size() < want ? 1000 : 0) <= 0)
            return got;
        bytes f(65536);
        struct sockaddr_ll from = {};
        socklen_t fromlen = sizeof(from);
        ssize_t n = recvfrom(fd, f.data(), f.size(), 0, reinterpret_cast<struct sockaddr *>(&from), &fromlen);
        if (n < 0)
            return got;
        f.resize(static_cast<size_t>(n));
        if (from.sll_pkttype == PACKET_OUTGOING || f.size() < 14 || (ethertype && (f[12] << 8 | f[13]) != ethertype))
            continue;
        got.push_back(f);
    }
}

// CPU time, user and system (a guest's time counts as user), that a process
// has used so far, in seconds.
double cpu_seconds(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return -1;
    char line[1024];
    size_t n = fread(line, 1, sizeof(line) - 1, f);
    fclose(f);
    line[n] = 0;
    const char *close_paren = strrchr(line, ')');
    if (!close_paren)
        return -1;
    // After the name: state, then utime and stime as the 12th and 13th fields.
    std::istringstream in(close_paren + 2);
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && in >> field; i++)
        if (i >= 11)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
        n++;
    return n;
}

// The probe's "idle" guest, measured over two windows of a second: once it is
// ready, and after it has woken for one frame from send_frame and then_what
// has run. With wake_again, one more frame must wake it after the second
// window. Then SIGTERM ends the run. Returns the share of one core used in
// each window.
struct idle_cpu {
    double before = -1, after = -1;
};

idle_cpu measure_idle(quibtest::options opt, const std::function<void()> &send_frame,
                      const std::function<void()> &then_what, bool wake_again, quibtest::result *r)
{
    idle_cpu m;
    int phase = 0;
    double t0 = 0, cpu0 = 0;
    opt.watch_interval_s = 0.05;
    opt.on_output = [&](pid_t pid, const std::string &out) {
        double now = quibtest::now();
        size_t frames = count_of(out, "frame 60\n");
        switch (phase) {
        case 0:
            if (out.find("ready\n") == std::string::npos)
                return;
            break;
        case 1:
            if (now - t0 < 1)
                return;
            m.before = (cpu_seconds(pid) - cpu0) / (now - t0);
            send_frame();
            phase++;
            return;
        case 2:
            if (frames < 1)
                return;
            then_what();
            break;
        case 3:
            if (now - t0 < 1)
                return;
            m.after = (cpu_seconds(pid) - cpu0) / (now - t0);
            if (wake_again) {
                send_frame();
                phase++;
                return;
            }
            kill(pid, SIGTERM);
            phase = 5;
            return;
        case 4:
            if (frames < 2)
                return;
            kill(pid, SIGTERM);
            phase++;
            return;
        default:
            return;
        }
        // Phases 0 and 2 end by opening a window.
        t0 = quibtest::now();
        cpu0 = cpu_seconds(pid);
        phase++;
    };
    *r = quibtest::run(opt);
    return m;
}

// Both windows were measured, each under a fifth of a core.
void expect_slept(const idle_cpu &m, const char *after_what)
{
    EXPECT_GE(m.before, 0);
    EXPECT_LT(m.before, 0.2) << "busy before";
    EXPECT_GE(m.after, 0);
    EXPECT_LT(m.after, 0.2) << after_what;
}

// Each test gets a network namespace of its own with the TAP device qtap0,
// up and addressed. Deleting the namespace takes its devices with it, and the
// destructor does that also when the test failed.
class Tap : public ::testing::Test {
protected:
    std::string ns;
    const std::string tap = "qtap0";

    void SetUp() override
    {
        QUIB_REQUIRE_TAP();
        static int seq;
        std::string name = "quibnet-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
        ASSERT_EQ(quibtest::sh("ip netns add " + name), 0);
        ns = name;
        // Without IPv6 the host stack keeps quiet on the device: no router
        // solicitations or reports to wake the guest's poll.
        in_netns(ns, [] {
            for (const char *p :
                 {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
                fd_guard fd(open(p, O_WRONLY | O_CLOEXEC));
                if (fd.fd >= 0 && write(fd.fd, "1", 1) != 1)
                    ADD_FAILURE() << "cannot write " << p;
            }
            return 0;
        });
        ASSERT_EQ(ip("tuntap add dev " + tap + " mode tap"), 0);
        ASSERT_EQ(ip("addr add 198.18.0.1/24 dev " + tap), 0);
        ASSERT_EQ(ip("link set " + tap + " up"), 0);
    }

    ~Tap() override
    {
        if (!ns.empty())
            quibtest::sh("ip netns del " + ns);
    }

    int ip(const std::string &args)
    {
        return quibtest::sh("ip -n " + ns + " " + args);
    }

    quibtest::options probe(const std::vector<std::string> &scenario)
    {
        quibtest::options opt;
        opt.netns = ns;
        opt.timeout_s = 20;
        opt.args = {"--mem=2", GUEST_MAC_OPT, "--net=" + tap, quibtest::guest("netprobe")};
        opt.args.insert(opt.args.end(), scenario.begin(), scenario.end());
        return opt;
    }
};

TEST_F(Tap, GuestFramesArriveOnTheDeviceByteExact)
{
    fd_guard cap(packet_socket(ns, tap));
    ASSERT_GE(cap.fd, 0) << strerror(errno);
    quibtest::result r = quibtest::run(probe({"send", "14", "60", "1514"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sent 14\nsent 60\nsent 1514\n");
    EXPECT_EQ(r.err, "");
    std::vector<bytes> got = captured(cap.fd, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], test_frame(14, GUEST_MAC));
    EXPECT_EQ(got[1], test_frame(60, GUEST_MAC));
    EXPECT_EQ(got[2], test_frame(1514, GUEST_MAC));
}

// The probe checks that nothing past the frame's length was written.
TEST_F(Tap, HostFramesReachTheGuestByteExactWithTheirLength)
{
    fd_guard inj(packet_socket(ns, tap));
    ASSERT_GE(inj.fd, 0) << strerror(errno);
    std::vector<bytes> frames = {test_frame(60, HOST_MAC), test_frame(1514, HOST_MAC)};
    std::vector<ssize_t> sent;
    quibtest::options opt = probe({"recv", "2", "1514"});
    opt.on_output = [&](pid_t, const std::string &out) {
        if (sent.empty() && out.find("ready\n") != std::string::npos)
            for (const bytes &f : frames)
                sent.push_back(send(inj.fd, f.data(), f.size(), 0));
    };
    quibtest::result r = quibtest::run(opt);
    EXPECT_EQ(sent, (std::vector<ssize_t>{60, 1514}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ready\n" + frame_line(frames[0]) + frame_line(frames[1]));
    EXPECT_EQ(r.err, "");
}

// "ready" comes after a netread that found nothing: ret -1 and the guest's
// len kept (checked in the probe). A read that waited would never get there.
TEST_F(Tap, NetreadOfAnEmptyQueueReturnsAtOnce)
{
    quibtest::options opt = probe({"recv", "0", "1514"});
    opt.timeout_s = 10;
    quibtest::result r = quibtest::run(opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ready\n");
}

TEST_F(Tap, PollWakesWhenAFrameArrivesAndNotBefore)
{
    fd_guard inj(packet_socket(ns, tap));
    ASSERT_GE(inj.fd, 0) << strerror(errno);
    bytes frame = test_frame(60, HOST_MAC);
    ssize_t sent = -2;
    quibtest::options opt = probe({"pollwait"});
    opt.on_output = [&](pid_t, const std::string &out) {
        if (sent == -2 && out.find("ready\n") != std::string::npos) {
            usleep(300 * 1000);
            sent = send(inj.fd, frame.data(), frame.size(), 0);
        }
    };
    quibtest::result r = quibtest::run(opt);
    EXPECT_EQ(sent, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> m;
    ASSERT_TRUE(quibtest::match(r.out, "ready\npoll (-?[0-9]+) ([0-9]+) ms\n(frame [^\n]*\n)", &m)) << r.out;
    EXPECT_EQ(m[1], "1");
    // The guest's clock starts a little after the host saw "ready".
    EXPECT_GE(std::stoi(m[2]), 200) << "woke before the frame";
    EXPECT_LT(std::stoi(m[2]), 5000) << "slept through the frame";
    EXPECT_EQ(m[3], frame_line(frame));
}

TEST_F(Tap, NetdemoAnswersPingAndEchoesUdp)
{
    if (quibtest::sh_quiet("command -v ping") != 0)
        GTEST_SKIP() << "needs ping (iputils-ping)";
    std::string ping_out, echo;
    int ping_status = -1;
    struct sockaddr_in peer = {};
    // Odd lengths take the checksums' odd-byte path.
    const std::string payload = "seventeen bytes!!";
    quibtest::options opt;
    opt.netns = ns;
    opt.timeout_s = 20;
    opt.args = {GUEST_MAC_OPT, "--net=" + tap, QUIB_NETDEMO_PATH, "198.18.0.2", "5555"};
    bool done = false;
    opt.on_output = [&](pid_t pid, const std::string &out) {
        if (done || out.find('\n') == std::string::npos)
            return;
        done = true;
        if (!wait_running(ns, tap))
            ADD_FAILURE() << tap << " did not come up running";
        ping_out = capture("ip netns exec " + ns + " ping -c 3 -i 0.2 -W 2 -s 57 198.18.0.2 2>&1", &ping_status);
        fd_guard u(in_netns(ns, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
        struct timeval tv = {2, 0};
        setsockopt(u.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(5555);
        inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
        sendto(u.fd, payload.data(), payload.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
        char buf[2048];
        socklen_t peerlen = sizeof(peer);
        ssize_t n = recvfrom(u.fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&peer), &peerlen);
        if (n >= 0)
            echo.assign(buf, static_cast<size_t>(n));
        kill(pid, SIGTERM);
    };
    // ping takes replies with a bad ICMP checksum, and the host would send to
    // any MAC address the ARP reply gave: look at what the guest sent.
    fd_guard cap(packet_socket(ns, tap));
    ASSERT_GE(cap.fd, 0) << strerror(errno);
    quibtest::result r = quibtest::run(opt);

    EXPECT_EQ(ping_status, 0) << ping_out;
    EXPECT_NE(ping_out.find("3 packets transmitted, 3 received"), std::string::npos) << ping_out;
    EXPECT_EQ(echo, payload) << "the host stack drops a UDP reply with a bad checksum";
    EXPECT_EQ(peer.sin_port, htons(5555));
    char from[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, from, sizeof(from));
    EXPECT_STREQ(from, "198.18.0.2");

    const uint8_t guest_ip[4] = {198, 18, 0, 2}, host_ip[4] = {198, 18, 0, 1};
    std::vector<bytes> sent = captured(cap.fd, 0, 0);
    int arp_replies = 0, echo_replies = 0;
    for (const bytes &f : sent) {
        if ((f[12] << 8 | f[13]) != 0x0806)
            continue;
        arp_replies++;
        ASSERT_GE(f.size(), 42u);
        const uint8_t reply_head[8] = {0, 1, 8, 0, 6, 4, 0, 2}; // Ethernet, IPv4, reply
        EXPECT_EQ(memcmp(f.data() + 14, reply_head, 8), 0);
        EXPECT_EQ(memcmp(f.data() + 6, GUEST_MAC, 6), 0);
        EXPECT_EQ(memcmp(f.data() + 22, GUEST_MAC, 6), 0) << "sender hardware address";
        EXPECT_EQ(memcmp(f.data() + 28, guest_ip, 4), 0);
        EXPECT_EQ(memcmp(f.data() + 32, f.data(), 6), 0) << "target hardware address is the asker";
        EXPECT_EQ(memcmp(f.data() + 38, host_ip, 4), 0);
    }
    EXPECT_GE(arp_replies, 1);
    for (const bytes &f : sent) {
        if ((f[12] << 8 | f[13]) != 0x0800)
            continue;
        ASSERT_GE(f.size(), 34u);
        const uint8_t *h = f.data() + 14;
        size_t hlen = (h[0] & 0xf) * 4u, total = static_cast<size_t>(h[2] << 8 | h[3]);
        ASSERT_LE(14 + total, f.size());
        EXPECT_EQ(quib_inet_checksum(h, hlen), 0) << "IPv4 header checksum";
        EXPECT_EQ(memcmp(h + 12, guest_ip, 4), 0);
        EXPECT_EQ(memcmp(h + 16, host_ip, 4), 0);
        if (h[9] != 1)
            continue;
        EXPECT_EQ(total, 20u + 8 + 57);
        EXPECT_EQ(h[hlen], 0) << "echo reply";
        EXPECT_EQ(quib_inet_checksum(h + hlen, total - hlen), 0) << "ICMP checksum";
        echo_replies++;
    }
    EXPECT_EQ(echo_replies, 3);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line(msg::exiting_on_signal(SIGTERM)));
    EXPECT_EQ(r.out.rfind("netdemo: MAC 02:00:5e:10:00:02, IPv4 198.18.0.2, UDP echo port 5555\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("netdemo: ARP reply to 198.18.0.1\n"), std::string::npos) << r.out;
}

// qtap0 itself is up but not running (no carrier before a queue is
// attached): the other tests show that up alone is enough.
TEST_F(Tap, AttachFailuresNameTheValueAndTheError)
{
    ASSERT_EQ(ip("tuntap add dev qdown0 mode tap"), 0); // never brought up
    struct {
        std::string value, error;
        /* clang-format off */
    } cases[] = {
        {"qdown0", "Network is down"},
        {"nosuch0", "No such file or directory"},
        {"QTAP0", "No such file or directory"},
        {"", "No such file or directory"},
        {"@99", "Bad file descriptor"},
    };
    /* clang-format on */
    for (const auto &c : cases) {
        SCOPED_TRACE("--net=" + c.value);
        quibtest::options opt;
        opt.netns = ns;
        opt.args = {"--mem=2", "--net=" + c.value, quibtest::guest("netprobe"), "mac"};
        quibtest::result r = quibtest::run(opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line(msg::could_not_attach(c.value, c.error)));
    }
}

// The device's queue towards the guest holds one frame; the host sends a
// burst while the guest reads nothing. The queue drops the rest, and what
// the guest reads afterwards are whole frames of the burst, in order.
TEST_F(Tap, ABurstIntoAOneFrameQueueLeavesWhatTheGuestReadsIntact)
{
    ASSERT_EQ(ip("link set " + tap + " txqueuelen 1"), 0);
    fd_guard inj(packet_socket(ns, tap));
    ASSERT_GE(inj.fd, 0) << strerror(errno);
    std::vector<bytes> frames;
    for (size_t i = 0; i < 20; i++)
        frames.push_back(test_frame(60 + i, HOST_MAC));
    bool sent = false;
    quibtest::options opt = probe({"busy", "500", "1514"});
    opt.on_output = [&](pid_t, const std::string &out) {
        if (!sent && out.find("ready\n") != std::string::npos) {
            sent = true;
            for (const bytes &f : frames)
                send(inj.fd, f.data(), f.size(), 0);
        }
    };
    quibtest::result r = quibtest::run(opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.rfind("ready\n", 0), 0u) << r.out;
    ASSERT_TRUE(r.out.size() >= 4 && r.out.compare(r.out.size() - 4, 4, "end\n") == 0) << r.out;
    std::istringstream lines(r.out.substr(6, r.out.size() - 10));
    std::string line;
    size_t got = 0, next = 0;
    while (std::getline(lines, line)) {
        while (next < frames.size() && frame_line(frames[next]) != line + "\n")
            next++;
        ASSERT_LT(next, frames.size()) << "not a frame of the burst, or out of order: " << line;
        next++;
        got++;
    }
    EXPECT_GE(got, 1u);
    EXPECT_LT(got, frames.size()) << "nothing was dropped: the queue was not full";
}

// A TAP device never hangs up: an idle guest sleeps in poll, before and after
// a frame, and the descriptor stays watched.
TEST_F(Tap, AnIdleGuestSleepsAndKeepsWakingForFrames)
{
    fd_guard inj(packet_socket(ns, tap));
    ASSERT_GE(inj.fd, 0) << strerror(errno);
    bytes frame = test_frame(60, HOST_MAC);
    quibtest::result r;
    idle_cpu m = measure_idle(
        probe({"idle", "1"}), [&] { send(inj.fd, frame.data(), frame.size(), 0); }, [] {}, true, &r);
    EXPECT_EQ(r.out, "ready\nframe 60\nframe 60\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line(msg::exiting_on_signal(SIGTERM)));
    expect_slept(m, "busy after the frame");
}

// ---- A socket pair handed down as "@3" --------------------------------------

struct pair_run {
    int host = -1;  // our end
    int guest = -1; // the end the monitor gets as descriptor 3
    explicit pair_run(int type = SOCK_DGRAM)
    {
        int sp[2];
        if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sp) == 0) {
            host = sp[0];
            guest = sp[1];
        }
    }
    ~pair_run()
    {
        hang_up();
        close(guest);
    }
    void hang_up()
    {
        if (host >= 0)
            close(host);
        host = -1;
    }
    quibtest::options probe(const std::vector<std::string> &front, const std::vector<std::string> &scenario)
    {
        quibtest::options opt;
        opt.timeout_s = 20;
        opt.fds = {{3, guest}};
        opt.args = {"--mem=2"};
        opt.args.insert(opt.args.end(), front.begin(), front.end());
        opt.args.push_back("--net=@3");
        opt.args.push_back(quibtest::guest("netprobe"));
        opt.args.insert(opt.args.end(), scenario.begin(), scenario.end());
        return opt;
    }
};

TEST(InheritedFd, GuestFramesKeepTheirBoundariesAndTheFdTurnsNonBlocking)
{
    QUIB_REQUIRE_KVM();
    pair_run p;
    ASSERT_GE(p.host, 0) << strerror(errno);
    // Status flags are replaced by O_NONBLOCK, not added to.
    ASSERT_EQ(fcntl(p.guest, F_SETFL, O_APPEND), 0) << strerror(errno);
    quibtest::result r = quibtest::run(p.probe({GUEST_MAC_OPT}, {"send", "1", "60", "9000"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sent 1\nsent 60\nsent 9000\n");
    for (size_t len : {1, 60, 9000}) {
        bytes f(65536);
        ssize_t n = recv(p.host, f.data(), f.size(), MSG_DONTWAIT);
        ASSERT_EQ(n, static_cast<ssize_t>(len)) << strerror(errno);
        f.resize(len);
        EXPECT_EQ(f, test_frame(len, GUEST_MAC));
    }
    char extra;
    EXPECT_EQ(recv(p.host, &extra, 1, MSG_DONTWAIT), -1);
    // The monitor shares our open file description, so we see its flags.
    int flags = fcntl(p.guest, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_FALSE(flags & O_APPEND);
}

// A datagram of 0 bytes makes the read return 0, which counts as nothing
// waiting. One longer than the guest's buffer fills the buffer and no more.
TEST(InheritedFd, HostDatagramsArriveOneFrameEach)
{
    QUIB_REQUIRE_KVM();
    pair_run p;
    ASSERT_GE(p.host, 0) << strerror(errno);
    std::vector<bytes> frames = {bytes{}, bytes{0x42}, test_frame(60, HOST_MAC), test_frame(9000, HOST_MAC),
                                 test_frame(9100, HOST_MAC)};
    std::vector<ssize_t> sent;
    quibtest::options opt = p.probe({}, {"recv", "4", "9000"});
    opt.on_output = [&](pid_t, const std::string &out) {
        if (sent.empty() && out.find("ready\n") != std::string::npos)
            for (const bytes &f : frames)
                sent.push_back(send(p.host, f.data(), f.size(), 0));
    };
    quibtest::result r = quibtest::run(opt);
    EXPECT_EQ(sent, (std::vector<ssize_t>{0, 1, 60, 9000, 9100}));
    EXPECT_EQ(r.status, 0) << r.err;
    bytes cut(frames[4].begin(), frames[4].begin() + 9000);
    EXPECT_EQ(r.out, "ready\nempty\n" + frame_line(frames[1]) + frame_line(frames[2]) + frame_line(frames[3]) +
                         frame_line(cut));
}

// ---- Back-pressure and peers that go away ----------------------------------

// The numbered frame the probe's "flood" sends as number n.
bytes numbered_frame(size_t len, uint32_t n)
{
    bytes f = test_frame(len, GUEST_MAC);
    memcpy(f.data() + 14, &n, sizeof(n));
    return f;
}

std::vector<bytes> drain(int fd)
{
    std::vector<bytes> got;
    for (;;) {
        bytes f(65536);
        ssize_t n = recv(fd, f.data(), f.size(), MSG_DONTWAIT);
        if (n < 0)
            return got;
        f.resize(static_cast<size_t>(n));
        got.push_back(f);
    }
}

// The guest sends far more than the socket holds before anyone reads. The
// frames the host could not take are refused to the guest, the others arrive
// whole and in order, and once the reader has caught up frames go out again.
TEST(Backpressure, AFloodBeforeTheReaderStartsDropsFramesAndTheRunGoesOn)
{
    QUIB_REQUIRE_KVM();
    pair_run p;
    ASSERT_GE(p.host, 0) << strerror(errno);
    constexpr size_t COUNT = 4000, LEN = 1514;
    std::vector<bytes> got;
    bool went = false;
    quibtest::options opt = p.probe({GUEST_MAC_OPT}, {"flood", std::to_string(COUNT), std::to_string(LEN), "1"});
    opt.on_output = [&](pid_t, const std::string &out) {
        if (went || out.find('\n') == std::string::npos)
            return;
        went = true;
        got = drain(p.host);
        uint8_t go = 1;
        send(p.host, &go, 1, 0);
    };
    quibtest::result r = quibtest::run(opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> m;
    ASSERT_TRUE(quibtest::match(r.out, "refused ([0-9]+) of 4000\nrefused 0 of 1\n", &m)) << r.out;
    size_t refused = std::stoul(m[1]);
    EXPECT_GT(refused, 0u) << "the socket never filled up";
    for (bytes &f : drain(p.host))
        got.push_back(f);
    EXPECT_EQ(got.size() + refused, COUNT + 1);
    uint32_t last = 0;
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i) + " received");
        ASSERT_EQ(got[i].size(), LEN);
        uint32_t n;
        memcpy(&n, got[i].data() + 14, sizeof(n));
        ASSERT_TRUE(i == 0 || n > last) << "out of order: " << n << " after " << last;
        last = n;
        ASSERT_EQ(got[i], numbered_frame(LEN, n));
    }
    EXPECT_EQ(last, COUNT) << "the frame sent after the reader caught up";
}

// Every frame to a peer that has closed its end is dropped, whatever the kind
// of socket; a stream or a packet socket would raise SIGPIPE.
TEST(Backpressure, FramesToAVanishedPeerAreDropped)
{
    QUIB_REQUIRE_KVM();
    for (int type : {SOCK_DGRAM, SOCK_SEQPACKET, SOCK_STREAM}) {
        SCOPED_TRACE("socket type " + std::to_string(type));
        pair_run p(type);
        ASSERT_GE(p.host, 0) << strerror(errno);
        p.hang_up();
        quibtest::result r = quibtest::run(p.probe({}, {"flood", "3", "60"}));
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "refused 3 of 3\n");
        EXPECT_EQ(r.err, "");
    }
}

// The demo on a socket whose reader is late: its replies go out until the
// socket is full, the others it reports as dropped, and it keeps answering.
TEST(Backpressure, NetdemoReportsTheRepliesTheHostDropped)
{
    QUIB_REQUIRE_KVM();
    pair_run p;
    ASSERT_GE(p.host, 0) << strerror(errno);
    bytes request(42, 0);
    memset(request.data(), 0xff, 6);
    memcpy(request.data() + 6, HOST_MAC, 6);
    const uint8_t arp[] = {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 1};
    memcpy(request.data() + 12, arp, sizeof(arp));
    memcpy(request.data() + 22, HOST_MAC, 6);
    const uint8_t host_ip[4] = {198, 18, 0, 1}, guest_ip[4] = {198, 18, 0, 2};
    memcpy(request.data() + 28, host_ip, 4);
    memcpy(request.data() + 38, guest_ip, 4);
    constexpr size_t COUNT = 600; // about twice what the socket holds
    size_t sent = 0;
    const std::string reply = "netdemo: ARP reply to 198.18.0.1";
    quibtest::options opt;
    opt.timeout_s = 60;
    opt.fds = {{3, p.guest}};
    opt.args = {"--mem=2", GUEST_MAC_OPT, "--net=@3", QUIB_NETDEMO_PATH, "198.18.0.2"};
    opt.watch_interval_s = 0.01;
    // Never blocks: the demo must keep draining its console for us to go on.
    opt.on_output = [&](pid_t pid, const std::string &out) {
        if (out.find('\n') == std::string::npos)
            return;
        while (sent < COUNT && send(p.host, request.data(), request.size(), MSG_DONTWAIT) == 42)
            sent++;
        if (sent == COUNT && count_of(out, reply) == COUNT)
            kill(pid, SIGTERM);
    };
    quibtest::result r = quibtest::run(opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line(msg::exiting_on_signal(SIGTERM)));
    size_t dropped = count_of(r.out, reply + " (dropped by the host)\n");
    size_t answered = 0;
    for (const bytes &f : drain(p.host)) {
        ASSERT_EQ(f.size(), 60u);
        EXPECT_EQ(f[12] << 8 | f[13], 0x0806);
        answered++;
    }
    EXPECT_EQ(count_of(r.out, reply), COUNT);
    EXPECT_GT(dropped, 0u) << "the socket never filled up";
    EXPECT_EQ(answered + dropped, COUNT);
}

// When the peer of a packet or stream socket closes, the descriptor reports a
// hang-up for ever; an idle guest must still sleep, and can be stopped as
// usual. An unread frame left behind makes the next read fail with a reset.
// A datagram socket reports nothing when its peer goes.
TEST(LinkDown, AnIdleGuestSleepsOnAfterThePeerHangsUp)
{
    QUIB_REQUIRE_KVM();
    struct {
        int type;
        std::string sent; // frames the guest sends first, which the host leaves unread
    } cases[] = {
        {SOCK_SEQPACKET, "0"}, {SOCK_SEQPACKET, "1"}, {SOCK_STREAM, "0"}, {SOCK_STREAM, "1"}, {SOCK_DGRAM, "1"},
    };
    bytes frame = test_frame(60, HOST_MAC);
    for (const auto &c : cases) {
        SCOPED_TRACE("socket type " + std::to_string(c.type) + ", unread frames " + c.sent);
        pair_run p(c.type);
        ASSERT_GE(p.host, 0) << strerror(errno);
        quibtest::result r;
        idle_cpu m = measure_idle(
            p.probe({}, {"idle", c.sent}), [&] { send(p.host, frame.data(), frame.size(), 0); }, [&] { p.hang_up(); },
            false, &r);
        EXPECT_EQ(r.out, "ready\nframe 60\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, line(msg::exiting_on_signal(SIGTERM)));
        expect_slept(m, "busy after the hang-up");
    }
}

// ---- Descriptors the monitor opens itself ----------------------------------

// Runs the monitor through sh, so that the redirections close descriptors first.
quibtest::options through_sh(const std::string &redirections, const std::vector<std::string> &args)
{
    quibtest::options opt;
    opt.program = "sh";
    opt.args = {"-c", "exec \"$0\" \"$@\" " + redirections, quibtest::monitor()};
    opt.args.insert(opt.args.end(), args.begin(), args.end());
    opt.timeout_s = 20;
    return opt;
}

// A number that was not handed over is not open, even once the monitor's own
// descriptors (/dev/kvm, the VM, the VCPU) or /dev/null in place of a closed
// standard descriptor have taken it. Whatever the test itself inherited on 3
// to 5 is closed too, so that the monitor's own land there.
TEST(OwnDescriptors, AnNNThatWasNotHandedOverIsNotOpen)
{
    QUIB_REQUIRE_KVM();
    struct {
        std::string value, redirections;
        /* clang-format off */
    } cases[] = {
        {"@3", ""}, {"@4", ""}, {"@5", ""}, {"@0", "<&-"}, {"@1", ">&-"},
    };
    /* clang-format on */
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value + " " + c.redirections);
        quibtest::result r = quibtest::run(through_sh(
            "3<&- 4<&- 5<&- " + c.redirections, {"--mem=2", "--net=" + c.value, quibtest::guest("netprobe"), "mac"}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line(msg::could_not_attach(c.value, "Bad file descriptor")));
    }
}

// A standard descriptor the caller closed is /dev/null while the guest runs,
// not /dev/kvm; the console on a closed standard output goes nowhere.
TEST(OwnDescriptors, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
    QUIB_REQUIRE_KVM();
    for (int fd : {0, 1, 2}) {
        SCOPED_TRACE("closed: " + std::to_string(fd));
        pair_run p;
        ASSERT_GE(p.host, 0) << strerror(errno);
        quibtest::options opt =
            through_sh(std::to_string(fd) + ">&-", {"--mem=2", "--net=@3", quibtest::guest("netprobe"), "idle", "0"});
        opt.fds = {{3, p.guest}};
        opt.watch_interval_s = 0.05;
        std::string link;
        opt.on_output = [&](pid_t pid, const std::string &) {
            if (!link.empty())
                return;
            // Once the VCPU exists the monitor has opened all of its own.
            std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
            bool vcpu = false;
            for (int n = 0; n < 16 && !vcpu; n++) {
                char target[256];
                ssize_t len = readlink((dir + std::to_string(n)).c_str(), target, sizeof(target) - 1);
                vcpu = len > 0 && std::string(target, static_cast<size_t>(len)).rfind("anon_inode:kvm-vcpu", 0) == 0;
            }
            if (!vcpu)
                return;
            char target[256];
            ssize_t len = readlink((dir + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
            link = len > 0 ? std::string(target, static_cast<size_t>(len)) : "(" + std::string(strerror(errno)) + ")";
            kill(pid, SIGTERM);
        };
        quibtest::result r = quibtest::run(opt);
        EXPECT_EQ(link, "/dev/null");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fd == 2 ? "" : line(msg::exiting_on_signal(SIGTERM)));
    }
    pair_run p;
    quibtest::options opt = through_sh(">&-", {"--mem=2", "--net=@3", quibtest::guest("netprobe"), "mac"});
    opt.fds = {{3, p.guest}};
    quibtest::result r = quibtest::run(opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// ---- The guest's MAC address -------------------------------------------------

// The probe also checks that netinfo wrote six bytes and none around them.
TEST(NetMac, CommandLineAddressAsTheGuestSeesIt)
{
    QUIB_REQUIRE_KVM();
    struct {
        std::vector<std::string> opts;
        std::string mac;
    } cases[] = {
        {{"--net-mac=02:11:22:33:44:55"}, "02:11:22:33:44:55"},
        {{"--net-mac=1:2:3:4:5:6"}, "01:02:03:04:05:06"},
        {{"--net-mac=AB:cd:EF:01:23:45"}, "ab:cd:ef:01:23:45"},
        {{"--net-mac=01:00:5e:00:00:01"}, "01:00:5e:00:00:01"}, // a group address, kept as written
        {{"--net-mac=1:2:3:4:5:6:7"}, "01:02:03:04:05:06"},
        {{"--net-mac=0a:0b:0c:0d:0e:0f", "--net-mac=02:00:00:00:00:09"}, "02:00:00:00:00:09"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts.back());
        pair_run p;
        quibtest::result r = quibtest::run(p.probe(c.opts, {"mac"}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "mac=" + c.mac + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(NetMac, MalformedAddressIsAnInvalidOption)
{
    for (std::string value : {"1:2:3:4:5", "01-02-03-04-05-06", ""}) {
        SCOPED_TRACE(value);
        quibtest::options opt;
        opt.args = {"--net=@3", "--net-mac=" + value, quibtest::guest("netprobe"), "mac"};
        quibtest::result r = quibtest::run(opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line(msg::malformed_mac(value)) + line(msg::invalid_option("--net-mac=" + value)) +
                             quibtest::usage_text());
    }
}

TEST(NetMac, RandomAddressIsUnicastLocallyAdministeredAndNewEachRun)
{
    QUIB_REQUIRE_KVM();
    std::string macs[2];
    for (std::string &mac : macs) {
        pair_run p;
        quibtest::result r = quibtest::run(p.probe({}, {"mac"}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> m;
        ASSERT_TRUE(quibtest::match(r.out, "mac=(([0-9a-f]{2}:){5}[0-9a-f]{2})\n", &m)) << r.out;
        mac = m[1];
        int first = std::stoi(mac.substr(0, 2), nullptr, 16);
        EXPECT_EQ(first & 1, 0) << mac << ": group bit set";
        EXPECT_EQ(first & 2, 2) << mac << ": not locally administered";
    }
    EXPECT_NE(macs[0], macs[1]);
}

} // namespace
