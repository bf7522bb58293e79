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
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(raw, TUNSETIFF, &ifr) < 0)
        die("TUNSETIFF " + name + ": " + strerror(errno));
    int fd = fcntl(raw, F_DUPFD_CLOEXEC, 20);
    close(raw);
    return fd;
}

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
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (s < 0)
        die(std::string("packet socket: ") + strerror(errno));
    int one = 1;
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
    for (uint64_t b = 0; b <= TX_BATCHES; b++) {
        double t0 = now_s();
        for (uint64_t i = 0; i < BATCH; i++)
            if (write(fd, f.data(), len) != static_cast<ssize_t>(len))
                die("TAP write");
        if (b > 0)  // the first batch warms up
            batches.push_back((now_s() - t0) * 1e9 / BATCH);
    }
    close(fd);
    return median_of(batches);
}

// The TAP call alone: ns per read of one queued frame.
double host_read_ns(const std::string &tap, size_t len, uint64_t *got)
{
    int fd = tap_open(tap);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    prefill(tap, len, RX_FRAMES);
    uint8_t buf[1518];
    std::vector<double> batches;
    *got = 0;
    double t0 = now_s();
    while (read(fd, buf, sizeof(buf)) > 0) {
        if (++*got % BATCH == 0) {
            double t = now_s();
            batches.push_back((t - t0) * 1e9 / BATCH);
            t0 = t;
        }
    }
    close(fd);
    if (batches.empty())
        die("fewer frames than a batch came through " + tap);
    return median_of(batches);
}

outcome monitor_net(const paths &p, int tapfd, const std::vector<std::string> &guest_args, bool floor = false)
{
    child c;
    if (floor)
        c.argv = {p.floor, "--net-fd=3", "2", p.guest};
    else
        c.argv = {p.monitor, "--mem=2", "--net=@3", p.guest};
    c.argv.insert(c.argv.end(), guest_args.begin(), guest_args.end());
    c.fds = {{3, tapfd}};
    return run(c);
}

// Frames per second from a guest's cycles per frame.
double guest_fps(const outcome &o, const char *key)
{
    return static_cast<double>(field(o, "tsc_hz")) / static_cast<double>(field(o, key));
}

}  // namespace

void bench_network(const paths &p, int rounds)
{
    for (size_t len : {size_t{60}, size_t{1514}}) {
        std::vector<double> tx_m, tx_f, rx_m, rx_f, tx_pairs, rx_pairs, tx_call, rx_call, bare_tx, bare_rx;
        std::vector<double> tx_mf, rx_mf, tx_mf_pairs, rx_mf_pairs;
        uint64_t rx_short = 0;
        for (int i = 0; i < rounds; i++) {
            double fm_tx = 0, fm_rx = 0, w = 0, r = 0, btx = 0, brx = 0, ff_tx = 0, ff_rx = 0;
            for (int k = 0; k < 4; k++) {
                switch ((i + k) % 4) {
                case 0:
                case 3: {
                    bool floor = (i + k) % 4 == 3;
                    int fd = tap_open(p.tap);
                    outcome o = monitor_net(p, fd, {"tx", std::to_string(len), std::to_string(TX_BATCHES),
                                                    std::to_string(BATCH)}, floor);
                    close(fd);
                    expect_status(o, 0, "tx");
                    (floor ? ff_tx : fm_tx) = guest_fps(o, "tx");

                    fd = tap_open(p.tap);
                    prefill(p.tap, len, RX_FRAMES);
                    o = monitor_net(p, fd, {"rx", std::to_string(BATCH)}, floor);
                    close(fd);
                    expect_status(o, 0, "rx");
                    if (field(o, "n") < RX_FRAMES)
                        rx_short++;
                    (floor ? ff_rx : fm_rx) = guest_fps(o, "rx");
                    break;
                }
                case 1: {
                    uint64_t got;
                    w = host_write_ns(p.tap, len);
                    r = host_read_ns(p.tap, len, &got);
                    break;
                }
                case 2:
                    btx = floor_bare_ns(p, "netwrite", len);
                    brx = floor_bare_ns(p, "netread", 0);
                    break;
                }
            }
            tx_m.push_back(fm_tx);
            rx_m.push_back(fm_rx);
            tx_call.push_back(w);
            rx_call.push_back(r);
            bare_tx.push_back(btx);
            bare_rx.push_back(brx);
            tx_f.push_back(1e9 / (btx + w));
            rx_f.push_back(1e9 / (brx + r));
            tx_pairs.push_back(tx_m.back() / tx_f.back());
            rx_pairs.push_back(rx_m.back() / rx_f.back());
            tx_mf.push_back(ff_tx);
            rx_mf.push_back(ff_rx);
            tx_mf_pairs.push_back(fm_tx / ff_tx);
            rx_mf_pairs.push_back(fm_rx / ff_rx);
        }
        char note[200];
        snprintf(note, sizeof(note), "bare exit %.0f ns, TAP write %.0f ns (medians)", median_of(bare_tx),
                 median_of(tx_call));
        row r;
        r.benchmark = "network";
        r.unit = "frames/s";
        r.subject = "dravo-quib";
        r.reference = "floor 1/(exit+TAP)";
        r.kind = goal::ratio_min;
        r.target = 0.9;
        r.what = "guest->host " + std::to_string(len) + " B";
        r.s = summarize(tx_m);
        r.r = summarize(tx_f);
        r.note = note;
        add_row(r, tx_pairs);
        snprintf(note, sizeof(note), "bare exit %.0f ns, TAP read %.0f ns (medians)%s", median_of(bare_rx),
                 median_of(rx_call), rx_short ? "; some runs got fewer frames than were sent" : "");
        r.what = "host->guest " + std::to_string(len) + " B";
        r.s = summarize(rx_m);
        r.r = summarize(rx_f);
        r.note = note;
        add_row(r, rx_pairs);

        // The same loops under the floor that moves frames itself: what any monitor pays.
        r.reference = "floor moving frames";
        r.kind = goal::none;
        r.note.clear();
        r.what = "guest->host " + std::to_string(len) + " B";
        r.s = summarize(tx_m);
        r.r = summarize(tx_mf);
        add_row(r, tx_mf_pairs);
        r.what = "host->guest " + std::to_string(len) + " B";
        r.s = summarize(rx_m);
        r.r = summarize(rx_mf);
        add_row(r, rx_mf_pairs);
    }
}

namespace {

// Round-trip times in microseconds from ping's per-reply lines.
std::vector<double> ping(const std::string &addr, int count)
{
    child c;
    c.argv = {"ping", "-n", "-c", std::to_string(count), "-i", "0.002", "-W", "1", addr};
    outcome o = run(c);
    std::vector<double> us;
    for (size_t at = 0; (at = o.out.find("time=", at)) != std::string::npos; at += 5)
        us.push_back(strtod(o.out.c_str() + at + 5, nullptr) * 1e3);
    if (o.status != 0 || us.empty())
        die("ping " + addr + " failed: " + o.out + o.err);
    return us;
}

}  // namespace

namespace {

void ping_one(const paths &p, int rounds, const std::string &guest)
{
    const std::string guest_ip = "10.200.0.2", host_ip = "10.200.0.1";
    int fd = tap_open(p.tap);
    child c;
    if (guest.empty())
        c.argv = {p.monitor, "--mem=2", "--net=@3", p.guest, "pong", guest_ip};
    else
        c.argv = {p.monitor, "--mem=2", "--net=@3", guest, guest_ip};
    c.fds = {{3, fd}};
    int out, err;
    double t0 = now_s();
    pid_t pid = spawn(c, &out, &err);
    close(fd);
    // Until the guest answers (the first request also resolves its address).
    bool up = false;
    for (int i = 0; i < 50 && !up; i++) {
        child probe;
        probe.argv = {"ping", "-n", "-c", "1", "-W", "1", guest_ip};
        up = run(probe).status == 0;
    }
    if (!up) {
        kill(pid, SIGTERM);
        outcome o = reap(pid, out, err, t0);
        die("the pong guest never answered: " + o.out + o.err);
    }
    std::vector<double> g, h, pairs;
    for (int i = 0; i < rounds; i++) {
        std::vector<double> a, b;
        for (int k = 0; k < 2; k++) {
            if ((i + k) % 2 == 0)
                a = ping(guest_ip, 50);
            else
                b = ping(host_ip, 50);
        }
        g.insert(g.end(), a.begin(), a.end());
        h.insert(h.end(), b.begin(), b.end());
        pairs.push_back(summarize(a).median / summarize(b).median);
    }
    kill(pid, SIGTERM);
    outcome o = reap(pid, out, err, t0);
    expect_status(o, 1, "dravo-quib pong after SIGTERM");

    row r;
    r.benchmark = "network";
    r.what = "ping round trip";
    r.unit = "us";
    r.subject = guest.empty() ? "bench guest" : guest.substr(guest.rfind('/') + 1);
    r.s = summarize(g);
    r.reference = "host's own address";
    r.r = summarize(h);
    add_row(r, pairs);
}

bool in_path(const char *prog)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string file = dirs.substr(start, end - start) + "/" + prog;
        if (access(file.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// The bench guest's minimal responder, and the demo unikernel where there is one.
void bench_ping(const paths &p, int rounds)
{
    if (!in_path("ping")) {
        row r;
        r.benchmark = "network";
        r.what = "ping round trip";
        r.unit = "us";
        r.subject = "bench guest";
        r.s = summarize({});
        r.note = "not measurable: ping is not installed (apt-get install -y iputils-ping)";
        add_row(r);
        return;
    }
    ping_one(p, rounds, "");
    if (!p.ping_guest.empty())
        ping_one(p, rounds, p.ping_guest);
}

}  // namespace bench
