// Network benchmarks on a real TAP device: frame rates both ways, and ping latency.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench.h"

namespace bench {

namespace {

// Sends come in batches of BATCH frames, receives are timed in batches of BATCH too;
// each run reports its median batch.
constexpr uint64_t BATCH = 100;
// A guest tx run therefore sends 100 x 100 = 10,000 frames; host_write_ns sends one batch more,
// because it throws its first away.
constexpr uint64_t TX_BATCHES = 100;
// Queued before each receive run; the interface's txqueuelen must hold them (run.sh sets it).
constexpr uint64_t RX_FRAMES = 8000;

double median_of(std::vector<double> v)
{
    return summarize(std::move(v)).median;
}

// Attaches to the existing TAP interface, as the monitor would by name.
int tap_open(const std::string &name)
{
    int raw = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (raw < 0)
        die(std::string("/dev/net/tun: ") + strerror(errno));
    struct ifreq ifr = {};
    // IFF_NO_PI leaves out the packet-information header, so each read or write on the descriptor
    // is exactly one Ethernet frame; host_write_ns relies on this when it compares the result of
    // write with len.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    // The structure starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated; a longer name is cut.
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(raw, TUNSETIFF, &ifr) < 0)
        die("TUNSETIFF " + name + ": " + strerror(errno));
    // The duplicate gets the lowest free number from 20 up, out of the way of the low numbers that
    // children are given, such as the 3 in monitor_net. Both descriptors share one open file, so
    // closing raw does not detach the interface. The caller owns the returned descriptor.
    int fd = fcntl(raw, F_DUPFD_CLOEXEC, 20);
    close(raw);
    return fd;
}

// The first 14 bytes are the Ethernet header: broadcast destination, source, EtherType. len must
// be at least 14, or the header writes run past the vector; bench_network passes 60 and 1514, the
// smallest and largest untagged frame without the checksum.
std::vector<uint8_t> test_frame(size_t len)
{
    std::vector<uint8_t> f(len, 0x5a);
    memset(f.data(), 0xff, 6);
    const uint8_t src[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(f.data() + 6, src, 6);
    f[12] = 0x88;  // local experimental EtherType: nobody on the host takes it
    f[13] = 0xb5;
    return f;
}

// Queues frames for the TAP's reader by transmitting them on the interface.
void prefill(const std::string &tap, size_t len, uint64_t n)
{
    // Protocol 0 makes this a send-only packet socket: no incoming frames are delivered to it, so
    // nothing piles up in its receive buffer.
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (s < 0)
        die(std::string("packet socket: ") + strerror(errno));
    int one = 1;
    // Frames go to the driver without passing through the interface's queueing discipline. The TAP
    // must already be attached when prefill runs, since the driver drops frames when no reader
    // holds the device; callers therefore call tap_open first.
    setsockopt(s, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one));
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = static_cast<int>(if_nametoindex(tap.c_str()));
    sll.sll_halen = 6;
    memset(sll.sll_addr, 0xff, 6);
    if (sll.sll_ifindex == 0)
        die("no interface " + tap);
    std::vector<uint8_t> f = test_frame(len);
    for (uint64_t i = 0; i < n; i++) {
        if (sendto(s, f.data(), f.size(), 0, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) < 0) {
            // A full queue is temporary: wait 100 us and send the same frame again. The decrement
            // cancels the loop's increment; at i = 0 the unsigned value wraps round and the
            // increment brings it back to 0. Any other error ends the benchmark.
            if (errno == ENOBUFS || errno == EAGAIN) {
                usleep(100);
                i--;
                continue;
            }
            die(std::string("sendto: ") + strerror(errno));
        }
    }
    close(s);
}

// The TAP call alone: ns per write of one frame.
double host_write_ns(const std::string &tap, size_t len)
{
    int fd = tap_open(tap);
    std::vector<uint8_t> f = test_frame(len);
    std::vector<double> batches;
    // Runs 101 batches and keeps 100. Each batch takes its own start time, so storing a result is
    // not part of the next measurement.
    for (uint64_t b = 0; b <= TX_BATCHES; b++) {
        double t0 = now();
        for (uint64_t i = 0; i < BATCH; i++)
            if (write(fd, f.data(), len) != static_cast<ssize_t>(len))
                die("TAP write");
        // For example, 100 writes in 50 us give 50e-6 * 1e9 / 100 = 500 ns per frame.
        if (b > 0)  // the first batch warms up
            batches.push_back((now() - t0) * 1e9 / BATCH);
    }
    close(fd);
    return median_of(batches);
}

// The TAP call alone: ns per read of one queued frame.
double host_read_ns(const std::string &tap, size_t len, uint64_t *got)
{
    int fd = tap_open(tap);
    // Without O_NONBLOCK the read after the last queued frame would wait forever; with it that
    // read fails and ends the loop below.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    prefill(tap, len, RX_FRAMES);
    uint8_t buf[1518];
    std::vector<double> batches;
    *got = 0;
    double t0 = now();
    while (read(fd, buf, sizeof(buf)) > 0) {
        // Only full batches are timed, while *got counts every frame. With 8000 frames there are
        // 80 batches; with 250 there would be two, and the last 50 frames would show only in *got.
        // The end of one batch is the start of the next, so no read falls between them.
        if (++*got % BATCH == 0) {
            double t = now();
            batches.push_back((t - t0) * 1e9 / BATCH);
            t0 = t;
        }
    }
    close(fd);
    // With no full batch there is no median to report.
    if (batches.empty())
        die("fewer frames than a batch came through " + tap);
    return median_of(batches);
}

// Runs the bench guest to its end with tapfd as descriptor 3 of the child, the number both command
// lines name. The guest's own arguments come last, after the guest's path. The caller keeps tapfd
// and closes it.
result monitor_net(const paths &p, int tapfd, const std::vector<std::string> &guest_args, bool floor = false)
{
    std::vector<std::string> argv;
    if (floor)
        argv = {p.floor, "--net-fd=3", "2", p.guest};
    else
        argv = {p.monitor, "--mem=2", "--net=@3", p.guest};
    argv.insert(argv.end(), guest_args.begin(), guest_args.end());
    return run(argv, {{3, tapfd}});
}

// Frames per second from a guest's cycles per frame.
double guest_fps(const result &o, const char *key)
{
    // Cycles per second over cycles per frame: at 3e9 Hz and 6000 cycles a frame this is 500,000
    // frames/s.
    return static_cast<double>(field(o, "tsc_hz")) / static_cast<double>(field(o, key));
}

}  // namespace

void bench_network(const paths &p, int rounds)
{
    for (size_t len : {size_t{60}, size_t{1514}}) {
        std::vector<double> tx_m, tx_f, rx_m, rx_f, tx_call, rx_call, bare_tx, bare_rx, tx_mf, rx_mf;
        uint64_t rx_short = 0;
        // Both directions under a monitor, or under the floor that moves frames itself.
        auto guest_side = [&](bool floor) {
            int fd = tap_open(p.tap);
            result o = monitor_net(p, fd, {"tx", std::to_string(len), std::to_string(TX_BATCHES),
                                           std::to_string(BATCH)}, floor);
            close(fd);
            expect_status(o, 0, "tx");
            (floor ? tx_mf : tx_m).push_back(guest_fps(o, "tx"));

            // The order matters: attach, fill the queue, then start the guest, so that it finds
            // the frames waiting and its rate is not limited by the sender.
            fd = tap_open(p.tap);
            prefill(p.tap, len, RX_FRAMES);
            o = monitor_net(p, fd, {"rx", std::to_string(BATCH)}, floor);
            close(fd);
            expect_status(o, 0, "rx");
            // A short run still counts as a sample; it only adds a remark to the receive row's
            // note.
            if (field(o, "n") < RX_FRAMES)
                rx_short++;
            (floor ? rx_mf : rx_m).push_back(guest_fps(o, "rx"));
        };
        alternate(
            rounds, [&] { guest_side(false); },
            [&] {
                uint64_t got;
                tx_call.push_back(host_write_ns(p.tap, len));
                rx_call.push_back(host_read_ns(p.tap, len, &got));
            },
            [&] {
                bare_tx.push_back(floor_bare_ns(p, "netwrite", len));
                bare_rx.push_back(floor_bare_ns(p, "netread", 0));
            },
            [&] { guest_side(true); });
        // Index i pairs the bare exit and the TAP call of the same round, which works because each
        // of the two steps pushes one value per call to each of its vectors.
        for (size_t i = 0; i < bare_tx.size(); i++) {
            // The best rate possible if a frame costs just one exit and one TAP call: 800 ns +
            // 1200 ns gives 1e9 / 2000 = 500,000 frames/s.
            tx_f.push_back(1e9 / (bare_tx[i] + tx_call[i]));
            rx_f.push_back(1e9 / (bare_rx[i] + rx_call[i]));
        }
        char note[200];
        snprintf(note, sizeof(note), "bare exit %.0f ns, TAP write %.0f ns (medians)", median_of(bare_tx),
                 median_of(tx_call));
        const std::string tx = "guest->host " + std::to_string(len) + " B";
        const std::string rx = "host->guest " + std::to_string(len) + " B";
        add_row({.benchmark = "network", .what = tx, .unit = "frames/s", .subject = "dravo-quib",
                 .s = summarize(tx_m), .reference = "floor 1/(exit+TAP)", .r = summarize(tx_f),
                 .kind = goal::ratio_min, .target = 0.9, .note = note},
                ratios(tx_m, tx_f));
        snprintf(note, sizeof(note), "bare exit %.0f ns, TAP read %.0f ns (medians)%s", median_of(bare_rx),
                 median_of(rx_call), rx_short ? "; some runs got fewer frames than were sent" : "");
        add_row({.benchmark = "network", .what = rx, .unit = "frames/s", .subject = "dravo-quib",
                 .s = summarize(rx_m), .reference = "floor 1/(exit+TAP)", .r = summarize(rx_f),
                 .kind = goal::ratio_min, .target = 0.9, .note = note},
                ratios(rx_m, rx_f));

        // The same loops under the floor that moves frames itself: what any monitor pays.
        add_row({.benchmark = "network", .what = tx, .unit = "frames/s", .subject = "dravo-quib",
                 .s = summarize(tx_m), .reference = "floor moving frames", .r = summarize(tx_mf)},
                ratios(tx_m, tx_mf));
        add_row({.benchmark = "network", .what = rx, .unit = "frames/s", .subject = "dravo-quib",
                 .s = summarize(rx_m), .reference = "floor moving frames", .r = summarize(rx_mf)},
                ratios(rx_m, rx_mf));
    }
}

namespace {

// Round-trip times in microseconds from ping's per-reply lines.
std::vector<double> ping(const std::string &addr, int count)
{
    // Fifty requests 2 ms apart take about a tenth of a second. -n avoids name lookups, which
    // would need a resolver.
    result o = run({"ping", "-n", "-c", std::to_string(count), "-i", "0.002", "-W", "1", addr});
    std::vector<double> us;
    // strtod stops at the unit, so "time=0.045 ms" becomes 45 us. The closing summary writes its
    // total time without an equals sign and is not picked up.
    for (size_t at = 0; (at = o.out.find("time=", at)) != std::string::npos; at += 5)
        us.push_back(strtod(o.out.c_str() + at + 5, nullptr) * 1e3);
    // ping exits 0 once any reply arrived, so a few lost replies only leave fewer samples; total
    // silence is fatal.
    if (o.status != 0 || us.empty())
        die("ping " + addr + " failed: " + o.out + o.err);
    return us;
}

}  // namespace

namespace {

// An empty guest selects the bench guest in its pong mode; otherwise guest is the path of a
// unikernel that takes the address as its only argument. One instance serves all rounds.
void ping_one(const paths &p, int rounds, const std::string &guest)
{
    const std::string guest_ip = "10.200.0.2", host_ip = "10.200.0.1";
    int fd = tap_open(p.tap);
    std::vector<std::string> argv = {p.monitor, "--mem=2", "--net=@3", guest, guest_ip};
    if (guest.empty())
        argv = {p.monitor, "--mem=2", "--net=@3", p.guest, "pong", guest_ip};
    quibtest::spawned pong = quibtest::spawn(command(argv, {{3, fd}}));
    // The child has its own copy; with this one closed, the interface is released when the monitor
    // exits and the next run can attach.
    close(fd);
    // Until the guest answers (the first request also resolves its address).
    bool up = false;
    for (int i = 0; i < 50 && !up; i++)
        up = run({"ping", "-n", "-c", "1", "-W", "1", guest_ip}).status == 0;
    if (!up) {
        // Stop and reap the guest before dying, so that it does not stay behind holding the TAP
        // and its output can go into the message.
        kill(pong.pid, SIGTERM);
        result o = quibtest::reap(pong);
        die("the pong guest never answered: " + o.out + o.err);
    }
    std::vector<double> g, h, g_round, h_round;  // every reply, and each round's median
    auto series = [](const std::string &addr, std::vector<double> *all, std::vector<double> *medians) {
        // With 10 rounds, all gathers up to 500 replies for the summary, while medians gets 10
        // values, one per round, for the ratios.
        std::vector<double> us = ping(addr, 50);
        all->insert(all->end(), us.begin(), us.end());
        medians->push_back(summarize(us).median);
    };
    alternate(rounds, [&] { series(guest_ip, &g, &g_round); }, [&] { series(host_ip, &h, &h_round); });
    kill(pong.pid, SIGTERM);
    result o = quibtest::reap(pong);
    // The responder does not finish by itself, so SIGTERM is its normal end, and the monitor is
    // expected to exit with status 1 after it.
    expect_status(o, 1, "dravo-quib pong after SIGTERM");

    // A path is shortened to its last part; without a slash, rfind gives npos, and npos + 1 is 0,
    // so the whole name is kept.
    add_row({.benchmark = "network", .what = "ping round trip", .unit = "us",
             .subject = guest.empty() ? "bench guest" : guest.substr(guest.rfind('/') + 1), .s = summarize(g),
             .reference = "host's own address", .r = summarize(h)},
            ratios(g_round, h_round));
}

}  // namespace

// The bench guest's minimal responder, and the demo unikernel where there is one.
void bench_ping(const paths &p, int rounds)
{
    // find_program giving back the bare name means that no path was found. The row is still added,
    // with no samples, so the table shows what was skipped.
    if (quibtest::find_program("ping") == "ping") {
        add_row({.benchmark = "network", .what = "ping round trip", .unit = "us", .subject = "bench guest",
                 .s = summarize({}), .note = "not measurable: ping is not installed (apt-get install -y iputils-ping)"});
        return;
    }
    ping_one(p, rounds, "");
    if (!p.ping_guest.empty())
        ping_one(p, rounds, p.ping_guest);
}

}  // namespace bench
