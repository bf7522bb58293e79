// The soak's floods: the network demo on a TAP device answering an ICMP echo
// flood and a UDP echo flood, every reply accounted for against the kernel's
// drop counters, the monitor's memory, descriptors and CPU time sampled.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "quib_inet.h"
#include "soak.h"

namespace soak {

namespace {

using bench::row;
using bench::summarize;

// The kernel's own drop counters in this namespace, for the interface and the sockets.
uint64_t kernel_drops(const std::string &tap)
{
    uint64_t total = 0;
    std::ifstream dev("/proc/net/dev");
    std::string line;
    while (std::getline(dev, line)) {
        // The two heading lines of /proc/net/dev hold no colon, so this skips them along with
        // anything else that is not an interface row.
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        // The kernel pads interface names on the left to line them up; the padding has to go
        // before the comparison.
        name.erase(0, name.find_first_not_of(' '));
        if (name != tap)
            continue;
        std::istringstream in(line.substr(colon + 1));
        uint64_t v[16] = {};
        for (uint64_t &x : v)
            in >> x;
        total += v[2] + v[3] + v[4] + v[10] + v[11] + v[12]; // rx errs drop fifo, tx errs drop fifo
    }
    // "Proto: names" then "Proto: values".
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    // The names keep the colon of the protocol word, because the lookup below joins that word and
    // the column name as they stand: "Ip:" + "InDiscards". Udp:InErrors already takes in receive
    // buffer overflows, so adding Udp:RcvbufErrors would count those twice.
    const std::set<std::string> wanted = {"Ip:InHdrErrors", "Ip:InAddrErrors", "Ip:InDiscards", "Ip:OutDiscards",
                                          "Ip:OutNoRoutes", "Icmp:InErrors", "Icmp:OutErrors", "Udp:InErrors",
                                          "Udp:SndbufErrors"};
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        std::istringstream n(names), v(values);
        std::string proto, key, ignored;
        n >> proto;
        v >> ignored;
        uint64_t x;
        // Names and values are matched by position, so both streams must advance together, also
        // past the counters that are not wanted.
        while (n >> key && v >> x)
            if (wanted.count(proto + key))
                total += x;
    }
    std::ifstream raw("/proc/net/raw");
    std::getline(raw, line);
    while (std::getline(raw, line)) {
        std::istringstream in(line);
        std::string field, last;
        while (in >> field)
            last = field;
        // The last column of a /proc/net/raw row is the socket's drop count. Only open sockets
        // have a row, so a socket's drops vanish from the total once it is closed.
        total += strtoull(last.c_str(), nullptr, 10);
    }
    return total;
}

struct sample {
    // Seconds since the flood began, the scale on which the windows are cut.
    double t;
    double own_kib;  // resident, less guest memory (the only shared mapping)
    double fds;
    // Running total since the monitor started, like replies below; a rate needs the difference of
    // two samples.
    double cpu_ns;
    double replies;
};

// Reads the monitor's state from /proc and leaves *s untouched when it returns false. An exited
// monitor that is not yet reaped still has a status file, but one without a VmRSS line, so rss
// stays at -1 and the sample is refused.
bool take_sample(pid_t pid, double t, uint64_t replies, sample *s)
{
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    double rss = -1, shmem = 0;
    while (st >> key) {
        if (key == "VmRSS:")
            st >> rss;
        else if (key == "RssShmem:")
            st >> shmem;
    }
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    double cpu = -1;
    // The first number of schedstat is the time spent on a CPU, in nanoseconds.
    sched >> cpu;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (rss < 0 || cpu < 0 || !d) {
        if (d)
            closedir(d);
        return false;
    }
    int fds = 0;
    // Leaves out "." and ".."; what remains is one entry per open descriptor.
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            fds++;
    closedir(d);
    *s = {.t = t, .own_kib = rss - shmem, .fds = static_cast<double>(fds), .cpu_ns = cpu,
          .replies = static_cast<double>(replies)};
    return true;
}

// One flow of requests, each carrying its sequence number and a pattern made from it.
constexpr size_t PAYLOAD = 56;
constexpr size_t WINDOW = 8;        // requests in flight per flow
constexpr double GIVE_UP_S = 2.0;   // a request this old no longer holds a place in the window

// Makes the payload a function of seq alone, so a reply can be checked without keeping what was
// sent: seq in the first 8 bytes, then (seq * 31 + i) mod 256. For seq 3, byte 8 is 93 + 8 = 101.
// Host byte order will do, as this process both writes and reads it.
void fill_payload(uint8_t *p, uint64_t seq)
{
    memcpy(p, &seq, 8);
    for (size_t i = 8; i < PAYLOAD; i++)
        p[i] = static_cast<uint8_t>(seq * 31 + i);
}

// The books of one flow. Every number below next is in exactly one place: in in_flight, in
// expired, or counted in received; so next == received + lost() holds after each call.
struct flow {
    const char *name;
    // next doubles as the count of requests sent. received includes the late ones, and unknown
    // takes replies to numbers never sent or already answered, duplicates among them.
    uint64_t next = 0, received = 0, late = 0, unknown = 0, corrupt = 0;
    std::map<uint64_t, double> in_flight;  // seq -> sent at
    std::set<uint64_t> expired;

    size_t holding() const { return in_flight.size(); }
    void sent(double t) { in_flight[next++] = t; }
    // Checks length and pattern before trusting the number inside, so a damaged reply cannot
    // strike a request off the books: its request stays outstanding and ends up as lost.
    void reply(const uint8_t *payload, size_t len)
    {
        uint64_t seq;
        uint8_t want[PAYLOAD];
        if (len != PAYLOAD) {
            corrupt++;
            return;
        }
        memcpy(&seq, payload, 8);
        fill_payload(want, seq);
        if (memcmp(want, payload, PAYLOAD) != 0) {
            corrupt++;
            return;
        }
        if (in_flight.erase(seq)) {
            received++;
        } else if (expired.erase(seq)) {
            received++;
            late++;
        } else {
            unknown++;
        }
    }
    // Moves requests of GIVE_UP_S or older from in_flight to expired. That frees their places in
    // the window, so that lost packets cannot stall the flow, while a late reply can still be
    // matched.
    void expire(double now)
    {
        for (auto it = in_flight.begin(); it != in_flight.end();) {
            if (now - it->second < GIVE_UP_S)
                break;  // sequence order is sending order
            expired.insert(it->first);
            it = in_flight.erase(it);
        }
    }
    // Counts everything unanswered, whether given up or not: with 100 sent, 97 answered, 2 expired
    // and 1 in flight, this is 3.
    uint64_t lost() const { return in_flight.size() + expired.size(); }
};

}  // namespace

void flood(const config &c)
{
    if (c.tap.empty()) {
        fprintf(stderr, "quib-soak: flood skipped: no --tap\n");
        return;
    }
    quibtest::spawned child =
        quibtest::spawn(bench::command({c.monitor, "--net=" + c.tap, "--net-mac=" + c.guest_mac, c.netdemo, c.guest_ip}));
    // Its output is read here, and only counted once the demo is up.
    const pid_t pid = child.pid;
    // From here on this function owns the descriptor: the drain thread reads it to its end, and it
    // is closed after that thread is joined.
    const int out_fd = child.out;
    child.out = -1;

    // The demo says when it can answer; after that its lines are only counted.
    std::string head;
    char buf[65536];
    double deadline = bench::now() + 20;
    // The text is gathered in head because the marker may arrive split over two reads. The 100 ms
    // poll brings a silent demo back to the deadline check.
    while (head.find("netdemo: MAC") == std::string::npos) {
        struct pollfd p = {out_fd, POLLIN, 0};
        if (bench::now() > deadline || poll(&p, 1, 100) < 0)
            bench::die("the network demo did not start: " + head);
        if (p.revents) {
            ssize_t n = read(out_fd, buf, sizeof(buf));
            if (n <= 0)
                bench::die("the network demo ended before it started: " + head);
            head.append(buf, static_cast<size_t>(n));
        }
    }
    std::atomic<uint64_t> lines{0};
    // Keeps the pipe from filling up, which would block whoever writes to it in the middle of the
    // flood. The thread has buf to itself from here on, and it ends at end of file, once the
    // writers are gone.
    std::thread drain([&] {
        ssize_t n;
        while ((n = read(out_fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
            for (ssize_t i = 0; i < n; i++)
                if (buf[i] == '\n')
                    lines++;
    });

    struct sockaddr_in guest = {};
    guest.sin_family = AF_INET;
    guest.sin_port = htons(7);
    inet_pton(AF_INET, c.guest_ip.c_str(), &guest.sin_addr);
    // A raw socket gets a copy of the ICMP messages reaching this host, other programs' pings too,
    // hence the check of ident on every reply. The UDP socket is connected, so it takes datagrams
    // from the guest's port 7 alone.
    int icmp = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (icmp < 0 || udp < 0 || connect(udp, reinterpret_cast<sockaddr *>(&guest), sizeof(guest)) != 0)
        bench::die(std::string("sockets: ") + strerror(errno));
    // Asks for 4 MiB, which the kernel caps at net.core.rmem_max; overflows that still happen show
    // up in kernel_drops().
    int big = 4 << 20;
    setsockopt(icmp, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    const uint16_t ident = static_cast<uint16_t>(getpid());

    flow ping, echo;
    ping.name = "ping";
    echo.name = "UDP echo";
    // Taken after the sockets are open and before the first request, so that the difference at the
    // end covers the whole flood.
    uint64_t drops_before = kernel_drops(c.tap);
    std::vector<sample> samples;
    // One sample a second, or more often in a short run: a 20 s flood samples every 0.5 s, which
    // gives its 5 s windows about ten samples each.
    const double t0 = bench::now(), step = std::min(1.0, c.flood_s / 40);
    double next_sample = t0;
    bool sending = true;
    double stop_at = t0 + c.flood_s;
    // Runs in two phases: sending until flood_s is over, then only receiving, until nothing is in
    // flight or GIVE_UP_S has passed.
    for (;;) {
        double now = bench::now();
        if (sending && now >= stop_at) {
            sending = false;
            stop_at = now + GIVE_UP_S;  // the stragglers' last chance
        } else if (!sending && (now >= stop_at || (ping.holding() == 0 && echo.holding() == 0))) {
            break;
        }
        if (now >= next_sample && sending) {
            sample s;
            if (!take_sample(pid, now - t0, ping.received + echo.received, &s))
                break;  // the monitor is gone: reaped below
            samples.push_back(s);
            next_sample += step;
        }
        // Expiry comes before the refill, so places freed here are used again in the same pass.
        ping.expire(now);
        echo.expire(now);
        while (sending && ping.holding() < WINDOW) {
            // The checksum field must be zero while the checksum is computed; it is filled in
            // last, over the finished packet, because the kernel does not do it for a raw socket.
            uint8_t pkt[8 + PAYLOAD] = {ICMP_ECHO, 0, 0, 0};
            // The header's sequence field has 16 bits and wraps, so request 65536 carries 0 there.
            // Replies are matched by the 64-bit number in the payload instead.
            uint16_t id = htons(ident), seq = htons(static_cast<uint16_t>(ping.next));
            memcpy(pkt + 4, &id, 2);
            memcpy(pkt + 6, &seq, 2);
            fill_payload(pkt + 8, ping.next);
            quib_put16(pkt + 2, quib_inet_checksum(pkt, sizeof(pkt)));
            if (sendto(icmp, pkt, sizeof(pkt), 0, reinterpret_cast<sockaddr *>(&guest), sizeof(guest)) < 0)
                bench::die(std::string("sendto (ICMP): ") + strerror(errno));
            // Advances ping.next, so it must come after the packet has been built from the old
            // value.
            ping.sent(now);
        }
        while (sending && echo.holding() < WINDOW) {
            uint8_t pkt[PAYLOAD];
            fill_payload(pkt, echo.next);
            if (send(udp, pkt, sizeof(pkt), 0) < 0)
                bench::die(std::string("send (UDP): ") + strerror(errno));
            echo.sent(now);
        }
        // The 10 ms limit keeps expiry, sampling and the stop time moving when no reply comes.
        struct pollfd p[2] = {{icmp, POLLIN, 0}, {udp, POLLIN, 0}};
        if (poll(p, 2, 10) < 0 && errno != EINTR)
            bench::die(std::string("poll: ") + strerror(errno));
        uint8_t in[2048];
        if (p[0].revents) {
            ssize_t n = recv(icmp, in, sizeof(in), MSG_DONTWAIT);
            // A raw IPv4 socket delivers the IP header too, its length in 32-bit words in the low
            // four bits of the first byte. With 0x45 that is 5 * 4 = 20, so the ICMP type is at
            // in[20], the identifier at in[24] and the payload at in[28]; an 84-byte packet leaves
            // the 56 expected.
            size_t ihl = n > 0 ? (in[0] & 0xfu) * 4u : 0;
            if (n > 0 && static_cast<size_t>(n) >= ihl + 8 && in[ihl] == ICMP_ECHOREPLY) {
                uint16_t id;
                memcpy(&id, in + ihl + 4, 2);
                if (ntohs(id) == ident)
                    ping.reply(in + ihl + 8, static_cast<size_t>(n) - ihl - 8);
            }
        }
        if (p[1].revents) {
            ssize_t n = recv(udp, in, sizeof(in), MSG_DONTWAIT);
            // An empty datagram goes in as well and counts as corrupt; after a receive error the
            // request simply stays unanswered.
            if (n >= 0)
                echo.reply(in, static_cast<size_t>(n));
        }
    }
    // Read before the sockets are closed: the raw socket's own drop count goes away with it.
    uint64_t dropped = kernel_drops(c.tap) - drops_before;
    close(icmp);
    close(udp);

    // The order matters: the signal ends the monitor, its end closes the pipe, that ends the drain
    // thread, and only then may the descriptor be closed.
    kill(pid, SIGTERM);
    bench::result o = quibtest::reap(child);
    drain.join();
    close(out_fd);
    // A good end is status 1 with the signal message as the one line on stderr: the first newline
    // must also be the last character.
    bool ended_well = o.status == 1 && o.err.find("Exiting on signal 15\n") != std::string::npos &&
                      o.err.find('\n') == o.err.size() - 1;

    char what[64];
    snprintf(what, sizeof(what), "netdemo floods, %.0f s", c.flood_s);
    uint64_t sent = ping.next + echo.next, received = ping.received + echo.received;
    uint64_t lost = ping.lost() + echo.lost(), wrong = ping.corrupt + echo.corrupt + ping.unknown + echo.unknown;
    char note[400];
    snprintf(note, sizeof(note),
             "ping: %lu sent, %lu answered (%lu late); UDP echo: %lu sent, %lu answered (%lu late); lost %lu, "
             "kernel drops %lu; %lu wrong or unasked-for replies; %lu lines from the demo; %.0f replies/s",
             ping.next, ping.received, ping.late, echo.next, echo.received, echo.late, lost, dropped, wrong,
             lines.load(), static_cast<double>(received) / c.flood_s);
    // Shows the loss the kernel does not explain: 7 lost with 5 drops gives 2, while 5 lost with 7
    // drops gives 0 rather than an unsigned wrap. The goal is strict, below 1, so it is met at 0
    // alone.
    const row r = {.benchmark = "soak", .what = what, .unit = "replies", .subject = "lost beyond drops",
                   .s = summarize({static_cast<double>(lost > dropped ? lost - dropped : 0)}),
                   .kind = bench::goal::abs_max, .target = 1, .note = note};
    // Requires traffic as well, since a run without a single reply proves nothing even if the
    // drops cover its losses.
    judge(r, lost <= dropped && wrong == 0 && received > 0 && sent > 0 && ended_well,
          std::string(note) + (ended_well ? "" : "; the monitor did not end on SIGTERM as it should: " + o.err));

    // First against last window of the run.
    double w = std::min(c.window_s, c.flood_s / 4);
    // Cuts by sample time, the last window counting back from the last sample taken. As w is at
    // most a quarter of the flood, the two do not overlap in a full run.
    auto window = [&](bool last) {
        std::vector<sample> in;
        double end = samples.empty() ? 0 : samples.back().t;
        for (const sample &s : samples)
            if (last ? s.t >= end - w : s.t <= w)
                in.push_back(s);
        return in;
    };
    std::vector<sample> first = window(false), last = window(true);
    // per_reply() takes the difference of a window's ends, so each window needs two samples.
    if (first.size() < 2 || last.size() < 2) {
        judge(row{.benchmark = "soak", .what = what, .unit = "samples", .subject = "of the monitor, fewest in a window",
                  .s = summarize({static_cast<double>(std::min(first.size(), last.size()))})},
              false, "too few samples of the monitor: it ended early");
        return;
    }
    auto max_of = [](const std::vector<sample> &v, double sample::*f) {
        double m = 0;
        for (const sample &s : v)
            m = std::max(m, s.*f);
        return m;
    };
    // Turns the running totals into a cost over the window, in microseconds: 2,000,000 ns over 100
    // replies is 20. Without replies it is NAN, which the table shows as "-".
    auto per_reply = [](const std::vector<sample> &v) {
        double replies = v.back().replies - v.front().replies;
        return replies > 0 ? (v.back().cpu_ns - v.front().cpu_ns) / replies / 1e3 : NAN;
    };
    char wname[32];
    snprintf(wname, sizeof(wname), "first %.0f s", w);
    // Skips the 6 characters of "first ", so "first 60 s" becomes "last 60 s".
    std::string last_name = "last " + std::string(wname + 6);

    // The largest sample of the last window against that of the first.
    auto grown = [&](const char *unit, const char *subject, double sample::*f, double target, const char *note) {
        return row{.benchmark = "soak", .what = what, .unit = unit, .subject = subject + last_name,
                   .s = summarize({max_of(last, f)}), .reference = wname, .r = summarize({max_of(first, f)}),
                   .kind = bench::goal::ratio_max, .target = target, .note = note};
    };
    row m = grown("KiB", "own RSS, ", &sample::own_kib, 1.05,
                  "resident memory less guest memory, the largest sample of each window");
    // Each side is the summary of a single number, so its median is that number. The limit here
    // repeats the row's target and must be changed with it.
    judge(m, m.s.median <= m.r.median * 1.05, "the monitor's own memory grew");
    // A target of 1 allows no growth at all: one descriptor more at the peak fails the run.
    row d = grown("descriptors", "open, ", &sample::fds, 1, "");
    judge(d, d.s.median <= d.r.median, "the monitor holds more descriptors than at the start");
    bench::add_row({.benchmark = "soak", .what = what, .unit = "us/reply", .subject = "CPU, " + last_name,
                    .s = summarize({per_reply(last)}), .reference = wname, .r = summarize({per_reply(first)}),
                    .kind = bench::goal::ratio_max, .target = 1.2,
                    .note = "the monitor's CPU time (schedstat) over the replies of the window; a time: reported, "
                            "not judged"});
}

}  // namespace soak
