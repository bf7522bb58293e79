// quib-soak: the monitor under load for a long time. Many monitors started at
// once; the network demo under ping and UDP echo floods; a guest that puts a
// large stream to a slow pipe. Prints the table, writes the CSV, and exits 1
// when a count is wrong: a run that did not halt with its status, a reply
// lost beyond what the kernel says it dropped, descriptors or memory that
// grew, a byte of the stream missing or out of place. Times are reported,
// never judged by the exit status.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <arpa/inet.h>
#include <unistd.h>

#include "bench.h"
#include "stream.h"

extern char **environ;

namespace {

using bench::row;
using bench::summarize;

struct config {
    std::string monitor, guest, netdemo, tap, host_ip, guest_ip, guest_mac, csv, only;
    int monitors = 1000;
    double flood_s = 600, window_s = 60;
    uint64_t stream_bytes = 1ull << 30;
};

bool failed = false;

// A count that must hold: a row whose verdict decides the exit status.
void judge(row r, bool ok, const std::string &why)
{
    if (!ok) {
        failed = true;
        fprintf(stderr, "quib-soak: FAILED: %s %s: %s\n", r.benchmark.c_str(), r.what.c_str(), why.c_str());
    }
    bench::add_row(r);
}

int null_fd()
{
    int raw = open("/dev/null", O_RDWR | O_CLOEXEC);
    int fd = fcntl(raw, F_DUPFD_CLOEXEC, 20);
    close(raw);
    if (fd < 0)
        bench::die("cannot open /dev/null");
    return fd;
}

// Reaps a child whose standard output is read elsewhere: its stderr, status and wall time.
bench::outcome finish(pid_t pid, int err_fd, double t0)
{
    bench::outcome o;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            o.err.append(buf, static_cast<size_t>(n));
    close(err_fd);
    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            bench::die(std::string("waitpid: ") + strerror(errno));
    o.wall_s = bench::now_s() - t0;
    if (WIFEXITED(st))
        o.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        o.signal = WTERMSIG(st);
    return o;
}

// ---- Many monitors at once ---------------------------------------------------

void burst(const config &c, int mem_mib)
{
    const int n = c.monitors;
    int devnull = null_fd();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<bench::outcome> results(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            bench::child ch;
            ch.argv = {c.monitor, "--mem=" + std::to_string(mem_mib), "--net=@3", c.guest, "halt",
                       std::to_string(i % 256)};
            ch.fds = {{3, devnull}};
            ready++;
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            results[static_cast<size_t>(i)] = bench::run(ch);
        });
    }
    while (ready.load() < n)
        std::this_thread::yield();
    double t0 = bench::now_s();
    go.store(true, std::memory_order_release);
    for (std::thread &t : threads)
        t.join();
    double wall = bench::now_s() - t0;
    close(devnull);

    int failures = 0;
    std::string first;
    double cpu = 0;
    for (int i = 0; i < n; i++) {
        const bench::outcome &o = results[static_cast<size_t>(i)];
        cpu += static_cast<double>(o.ru.ru_utime.tv_sec + o.ru.ru_stime.tv_sec) +
               static_cast<double>(o.ru.ru_utime.tv_usec + o.ru.ru_stime.tv_usec) * 1e-6;
        if (o.status == i % 256 && o.signal == 0 && o.err.empty())
            continue;
        if (failures++ == 0)
            first = "run " + std::to_string(i) + ": status " + std::to_string(o.status) + ", signal " +
                    std::to_string(o.signal) + ", stderr: " + o.err.substr(0, 200);
    }
    std::string what = std::to_string(n) + " at once, --mem=" + std::to_string(mem_mib);
    row r;
    r.benchmark = "soak";
    r.what = what;
    r.unit = "s";
    r.subject = "wall time";
    r.s = summarize({wall});
    char note[160];
    snprintf(note, sizeof(note), "%.0f runs/s over the wall time; the runs used %.1f s of CPU", n / wall, cpu);
    r.note = note;
    bench::add_row(r);

    row f;
    f.benchmark = "soak";
    f.what = what;
    f.unit = "runs";
    f.subject = "failures";
    f.s = summarize({static_cast<double>(failures)});
    f.kind = bench::goal::abs_max;
    f.target = 1;
    f.note = failures ? first : "every run halted with its own status (run i with i % 256), nothing on stderr";
    judge(f, failures == 0, first);
}

// ---- Floods against the network demo ------------------------------------------

// The kernel's own drop counters in this namespace, for the interface and the sockets.
uint64_t kernel_drops(const std::string &tap)
{
    uint64_t total = 0;
    std::ifstream dev("/proc/net/dev");
    std::string line;
    while (std::getline(dev, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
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
    const std::set<std::string> wanted = {"Ip:InHdrErrors", "Ip:InAddrErrors", "Ip:InDiscards", "Ip:OutDiscards",
                                          "Ip:OutNoRoutes", "Icmp:InErrors", "Icmp:OutErrors", "Udp:InErrors",
                                          "Udp:SndbufErrors"};
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        std::istringstream n(names), v(values);
        std::string proto, key, ignored;
        n >> proto;
        v >> ignored;
        uint64_t x;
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
        total += strtoull(last.c_str(), nullptr, 10);
    }
    return total;
}

struct sample {
    double t;
    double own_kib;  // resident, less guest memory (the only shared mapping)
    double fds;
    double cpu_ns;
    double replies;
};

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
    sched >> cpu;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (rss < 0 || cpu < 0 || !d) {
        if (d)
            closedir(d);
        return false;
    }
    int fds = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            fds++;
    closedir(d);
    *s = {.t = t, .own_kib = rss - shmem, .fds = static_cast<double>(fds), .cpu_ns = cpu,
          .replies = static_cast<double>(replies)};
    return true;
}

uint16_t inet_checksum(const uint8_t *p, size_t len)
{
    uint32_t sum = 0;
    for (; len > 1; p += 2, len -= 2)
        sum += static_cast<uint32_t>(p[0] << 8 | p[1]);
    if (len)
        sum += static_cast<uint32_t>(p[0] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// One flow of requests, each carrying its sequence number and a pattern made from it.
constexpr size_t PAYLOAD = 56;
constexpr size_t WINDOW = 8;        // requests in flight per flow
constexpr double GIVE_UP_S = 2.0;   // a request this old no longer holds a place in the window

void fill_payload(uint8_t *p, uint64_t seq)
{
    memcpy(p, &seq, 8);
    for (size_t i = 8; i < PAYLOAD; i++)
        p[i] = static_cast<uint8_t>(seq * 31 + i);
}

struct flow {
    const char *name;
    uint64_t next = 0, received = 0, late = 0, unknown = 0, corrupt = 0;
    std::map<uint64_t, double> in_flight;  // seq -> sent at
    std::set<uint64_t> expired;

    size_t holding() const { return in_flight.size(); }
    void sent(double t) { in_flight[next++] = t; }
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
    void expire(double now)
    {
        for (auto it = in_flight.begin(); it != in_flight.end();) {
            if (now - it->second < GIVE_UP_S)
                break;  // sequence order is sending order
            expired.insert(it->first);
            it = in_flight.erase(it);
        }
    }
    uint64_t lost() const { return in_flight.size() + expired.size(); }
};

void flood(const config &c)
{
    if (c.tap.empty()) {
        fprintf(stderr, "quib-soak: flood skipped: no --tap\n");
        return;
    }
    bench::child ch;
    ch.argv = {c.monitor, "--net=" + c.tap, "--net-mac=" + c.guest_mac, c.netdemo, c.guest_ip};
    int out_fd, err_fd;
    pid_t pid = bench::spawn(ch, &out_fd, &err_fd);

    // The demo says when it can answer; after that its lines are only counted.
    std::string head;
    char buf[65536];
    double deadline = bench::now_s() + 20;
    while (head.find("netdemo: MAC") == std::string::npos) {
        struct pollfd p = {out_fd, POLLIN, 0};
        if (bench::now_s() > deadline || poll(&p, 1, 100) < 0)
            bench::die("the network demo did not start: " + head);
        if (p.revents) {
            ssize_t n = read(out_fd, buf, sizeof(buf));
            if (n <= 0)
                bench::die("the network demo ended before it started: " + head);
            head.append(buf, static_cast<size_t>(n));
        }
    }
    std::atomic<uint64_t> lines{0};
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
    int icmp = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (icmp < 0 || udp < 0 || connect(udp, reinterpret_cast<sockaddr *>(&guest), sizeof(guest)) != 0)
        bench::die(std::string("sockets: ") + strerror(errno));
    int big = 4 << 20;
    setsockopt(icmp, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    const uint16_t ident = static_cast<uint16_t>(getpid());

    flow ping, echo;
    ping.name = "ping";
    echo.name = "UDP echo";
    uint64_t drops_before = kernel_drops(c.tap);
    std::vector<sample> samples;
    const double t0 = bench::now_s(), step = std::min(1.0, c.flood_s / 40);
    double next_sample = t0;
    bool sending = true;
    double stop_at = t0 + c.flood_s;
    for (;;) {
        double now = bench::now_s();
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
        ping.expire(now);
        echo.expire(now);
        while (sending && ping.holding() < WINDOW) {
            uint8_t pkt[8 + PAYLOAD] = {ICMP_ECHO, 0, 0, 0};
            uint16_t id = htons(ident), seq = htons(static_cast<uint16_t>(ping.next));
            memcpy(pkt + 4, &id, 2);
            memcpy(pkt + 6, &seq, 2);
            fill_payload(pkt + 8, ping.next);
            uint16_t sum = htons(inet_checksum(pkt, sizeof(pkt)));
            memcpy(pkt + 2, &sum, 2);
            if (sendto(icmp, pkt, sizeof(pkt), 0, reinterpret_cast<sockaddr *>(&guest), sizeof(guest)) < 0)
                bench::die(std::string("sendto (ICMP): ") + strerror(errno));
            ping.sent(now);
        }
        while (sending && echo.holding() < WINDOW) {
            uint8_t pkt[PAYLOAD];
            fill_payload(pkt, echo.next);
            if (send(udp, pkt, sizeof(pkt), 0) < 0)
                bench::die(std::string("send (UDP): ") + strerror(errno));
            echo.sent(now);
        }
        struct pollfd p[2] = {{icmp, POLLIN, 0}, {udp, POLLIN, 0}};
        if (poll(p, 2, 10) < 0 && errno != EINTR)
            bench::die(std::string("poll: ") + strerror(errno));
        uint8_t in[2048];
        if (p[0].revents) {
            ssize_t n = recv(icmp, in, sizeof(in), MSG_DONTWAIT);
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
            if (n >= 0)
                echo.reply(in, static_cast<size_t>(n));
        }
    }
    uint64_t dropped = kernel_drops(c.tap) - drops_before;
    close(icmp);
    close(udp);

    kill(pid, SIGTERM);
    bench::outcome o = finish(pid, err_fd, t0);
    drain.join();
    close(out_fd);
    bool ended_well = o.status == 1 && o.err.find("Exiting on signal 15\n") != std::string::npos &&
                      o.err.find('\n') == o.err.size() - 1;

    char what[64];
    snprintf(what, sizeof(what), "netdemo floods, %.0f s", c.flood_s);
    uint64_t sent = ping.next + echo.next, received = ping.received + echo.received;
    uint64_t lost = ping.lost() + echo.lost(), wrong = ping.corrupt + echo.corrupt + ping.unknown + echo.unknown;
    row r;
    r.benchmark = "soak";
    r.what = what;
    r.unit = "replies";
    r.subject = "lost beyond drops";
    r.s = summarize({static_cast<double>(lost > dropped ? lost - dropped : 0)});
    r.kind = bench::goal::abs_max;
    r.target = 1;
    char note[400];
    snprintf(note, sizeof(note),
             "ping: %lu sent, %lu answered (%lu late); UDP echo: %lu sent, %lu answered (%lu late); lost %lu, "
             "kernel drops %lu; %lu wrong or unasked-for replies; %lu lines from the demo; %.0f replies/s",
             ping.next, ping.received, ping.late, echo.next, echo.received, echo.late, lost, dropped, wrong,
             lines.load(), static_cast<double>(received) / c.flood_s);
    r.note = note;
    judge(r, lost <= dropped && wrong == 0 && received > 0 && sent > 0 && ended_well,
          std::string(note) + (ended_well ? "" : "; the monitor did not end on SIGTERM as it should: " + o.err));

    // First against last window of the run.
    double w = std::min(c.window_s, c.flood_s / 4);
    auto window = [&](bool last) {
        std::vector<sample> in;
        double end = samples.empty() ? 0 : samples.back().t;
        for (const sample &s : samples)
            if (last ? s.t >= end - w : s.t <= w)
                in.push_back(s);
        return in;
    };
    std::vector<sample> first = window(false), last = window(true);
    if (first.size() < 2 || last.size() < 2) {
        judge(r, false, "too few samples of the monitor: it ended early");
        return;
    }
    auto max_of = [](const std::vector<sample> &v, double sample::*f) {
        double m = 0;
        for (const sample &s : v)
            m = std::max(m, s.*f);
        return m;
    };
    auto per_reply = [](const std::vector<sample> &v) {
        double replies = v.back().replies - v.front().replies;
        return replies > 0 ? (v.back().cpu_ns - v.front().cpu_ns) / replies / 1e3 : NAN;
    };
    char wname[32];
    snprintf(wname, sizeof(wname), "first %.0f s", w);
    std::string last_name = "last " + std::string(wname + 6);

    row m;
    m.benchmark = "soak";
    m.what = what;
    m.unit = "KiB";
    m.subject = "own RSS, " + last_name;
    m.reference = wname;
    m.s = summarize({max_of(last, &sample::own_kib)});
    m.r = summarize({max_of(first, &sample::own_kib)});
    m.kind = bench::goal::ratio_max;
    m.target = 1.05;
    m.note = "resident memory less guest memory, the largest sample of each window";
    judge(m, m.s.median <= m.r.median * 1.05, "the monitor's own memory grew");

    row d = m;
    d.unit = "descriptors";
    d.subject = "open, " + last_name;
    d.s = summarize({max_of(last, &sample::fds)});
    d.r = summarize({max_of(first, &sample::fds)});
    d.target = 1;
    d.note = "";
    judge(d, d.s.median <= d.r.median, "the monitor holds more descriptors than at the start");

    row u = m;
    u.unit = "us/reply";
    u.subject = "CPU, " + last_name;
    u.s = summarize({per_reply(last)});
    u.r = summarize({per_reply(first)});
    u.target = 1.2;
    u.note = "the monitor's CPU time (schedstat) over the replies of the window; a time: reported, not judged";
    bench::add_row(u);
}

// ---- A large stream to a slow pipe -------------------------------------------

void stream(const config &c)
{
    constexpr size_t CHUNK = 65536, READ = 16384;
    constexpr uint64_t PAUSE_EVERY = 64ull << 20;
    bench::child ch;
    ch.argv = {c.monitor, "--mem=4", "--net=@3", c.guest, "stream", std::to_string(c.stream_bytes),
               std::to_string(CHUNK)};
    int devnull = null_fd();
    ch.fds = {{3, devnull}};
    int out_fd, err_fd;
    double t0 = bench::now_s();
    pid_t pid = bench::spawn(ch, &out_fd, &err_fd);
    close(devnull);

    std::vector<uint64_t> words((STREAM_PERIOD + READ) / 8 + 1);
    stream_fill(words.data(), words.size());
    const auto *pattern = reinterpret_cast<const uint8_t *>(words.data());
    uint64_t got = 0, wrong = 0, first_wrong = UINT64_MAX, paused_at = 0;
    uint8_t buf[READ];
    for (;;) {
        ssize_t n = read(out_fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const uint8_t *want = pattern + got % STREAM_PERIOD;
        if (memcmp(buf, want, static_cast<size_t>(n)) != 0) {
            for (ssize_t i = 0; i < n; i++)
                if (buf[i] != want[i]) {
                    wrong++;
                    first_wrong = std::min(first_wrong, got + static_cast<uint64_t>(i));
                }
        }
        got += static_cast<uint64_t>(n);
        // A slow reader: small reads, and now and then a pause with the pipe full.
        if (got - paused_at >= PAUSE_EVERY) {
            paused_at = got;
            usleep(20000);
        }
    }
    bench::outcome o = finish(pid, err_fd, t0);
    close(out_fd);

    char what[64];
    snprintf(what, sizeof(what), "%.0f MiB puts, slow pipe", static_cast<double>(c.stream_bytes) / (1 << 20));
    row r;
    r.benchmark = "soak";
    r.what = what;
    r.unit = "MiB/s";
    r.subject = "through the pipe";
    r.s = summarize({static_cast<double>(got) / (1 << 20) / o.wall_s});
    r.note = "16 KiB reads, a 20 ms pause every 64 MiB; the guest puts 64 KiB a call";
    bench::add_row(r);

    row b;
    b.benchmark = "soak";
    b.what = what;
    b.unit = "bytes";
    b.subject = "missing or wrong";
    uint64_t missing = got < c.stream_bytes ? c.stream_bytes - got : got - c.stream_bytes;
    b.s = summarize({static_cast<double>(missing + wrong)});
    b.kind = bench::goal::abs_max;
    b.target = 1;
    char note[256];
    snprintf(note, sizeof(note), "%lu of %lu bytes arrived, %lu wrong (first at %lld); exit status %d", got,
             c.stream_bytes, wrong, first_wrong == UINT64_MAX ? -1ll : static_cast<long long>(first_wrong),
             o.status);
    b.note = note;
    judge(b, missing == 0 && wrong == 0 && o.status == 0 && o.err.empty(), std::string(note) + "; stderr: " + o.err);
}

[[noreturn]] void usage()
{
    fprintf(stderr,
            "usage: quib-soak --monitor=PATH --guest=PATH --netdemo=PATH [--tap=IFNAME --guest-ip=A.B.C.D\n"
            "                 --guest-mac=MAC] [--monitors=N] [--flood-s=S] [--window-s=S] [--stream-bytes=N]\n"
            "                 [--csv=FILE] [--only=burst,flood,stream]\n"
            "--guest is the soak guest; the flood needs --tap, a TAP interface that is up in this namespace,\n"
            "with a permanent neighbour entry for the guest's address and MAC.\n");
    exit(2);
}

bool wanted(const std::string &only, const char *name)
{
    return only.empty() || ("," + only + ",").find("," + std::string(name) + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char **argv)
{
    config c;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i], v;
        auto value = [&](const char *opt, std::string *dst) {
            size_t n = strlen(opt);
            if (a.compare(0, n, opt) != 0)
                return false;
            *dst = a.substr(n);
            return true;
        };
        if (value("--monitor=", &c.monitor) || value("--guest=", &c.guest) || value("--netdemo=", &c.netdemo) ||
            value("--tap=", &c.tap) || value("--guest-ip=", &c.guest_ip) || value("--guest-mac=", &c.guest_mac) ||
            value("--csv=", &c.csv) || value("--only=", &c.only))
            continue;
        if (value("--monitors=", &v))
            c.monitors = atoi(v.c_str());
        else if (value("--flood-s=", &v))
            c.flood_s = atof(v.c_str());
        else if (value("--window-s=", &v))
            c.window_s = atof(v.c_str());
        else if (value("--stream-bytes=", &v))
            c.stream_bytes = strtoull(v.c_str(), nullptr, 10);
        else
            usage();
    }
    if (c.monitor.empty() || c.guest.empty() || c.monitors < 1 || c.flood_s <= 0 || c.window_s <= 0 ||
        (wanted(c.only, "flood") && !c.tap.empty() && (c.netdemo.empty() || c.guest_ip.empty() || c.guest_mac.empty())))
        usage();
    // Every run in flight holds two pipes here.
    struct rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    signal(SIGPIPE, SIG_IGN);

    if (wanted(c.only, "burst")) {
        burst(c, 2);
        burst(c, 512);
    }
    if (wanted(c.only, "flood"))
        flood(c);
    if (wanted(c.only, "stream"))
        stream(c);

    printf("\n");
    bench::print_table();
    if (!c.csv.empty())
        bench::write_csv(c.csv);
    printf("soak: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}
