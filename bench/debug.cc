// The extended monitor's debugging modules, what they cost themselves:
// breakpoint hits under the real gdb against gdb on the same loop in a host
// process, and writing a core against one pwrite of the pages it holds.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench.h"

namespace bench {

namespace {

constexpr int HITS = 1000;

// "breakpoint already hit N time(s)" of the last breakpoint in gdb's `info breakpoints`, or -1.
long hit_count(const std::string &out)
{
    const std::string cue = "already hit ";
    size_t at = out.rfind(cue);
    return at == std::string::npos ? -1 : strtol(out.c_str() + at + cue.size(), nullptr, 10);
}

// gdb in batch mode, the breakpoint gdb itself counts down: each hit is a
// stop and a resume that print nothing.
std::vector<std::string> gdb_argv(const std::vector<std::string> &first, const std::string &bp,
                                  const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> g = {"gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off"};
    for (const std::string &c : first)
        g.insert(g.end(), {"-ex", c});
    g.insert(g.end(), {"-ex", "hbreak bench_hit", "-ex", "ignore " + bp + " 1000000", "-ex", "continue", "-ex",
                       "info breakpoints", "--args", program});
    g.insert(g.end(), args.begin(), args.end());
    return g;
}

void check_hits(const result &g, const char *what)
{
    if (hit_count(g.out) != HITS)
        die(std::string(what) + ": gdb did not stop at every hit: " + g.out + g.err);
}

// The first line of the monitor's standard error, read byte by byte so that
// the rest is left for the reaping.
std::string first_err_line(quibtest::spawned &c)
{
    std::string line;
    char ch;
    while (read(c.err, &ch, 1) == 1 && ch != '\n')
        line += ch;
    return line;
}

// us per hit in the guest under the stub on door ("tcp" or "unix"), as the guest timed its loop.
double guest_hits(const paths &p, const std::string &door)
{
    std::string sock = p.tmpdir + "/quib-bench-gdb.sock";
    unlink(sock.c_str());
    std::string option = door == "unix" ? "--gdb=unix:" + sock : "--gdb=0";
    quibtest::spawned mon = quibtest::spawn(
        command({p.full_monitor, "--mem=64", "--net=@3", option, p.guest, "hits", std::to_string(HITS)},
                {{3, null_fd()}}));
    if (mon.pid < 0)
        die("cannot start dravo-quib-full: " + mon.failed.err);
    // "gdb: waiting for a connection on ADDRESS"
    std::string waiting = first_err_line(mon);
    size_t on = waiting.rfind(" on ");
    if (on == std::string::npos)
        die("dravo-quib-full --gdb said: " + waiting);
    std::string target = waiting.substr(on + 4);
    result g = run(gdb_argv({"target remote " + target}, "1", p.guest, {}));
    result m = quibtest::reap(mon);
    unlink(sock.c_str());
    expect_status(m, 0, "dravo-quib-full hits under gdb");
    check_hits(g, "dravo-quib-full hits");
    return static_cast<double>(field(m, "cycles")) * 1e6 / static_cast<double>(field(m, "tsc_hz")) / HITS;
}

// us per hit of the same loop in a host process under gdb, as the process timed it.
double host_hits(const paths &p)
{
    result g = run(gdb_argv({"break main", "run"}, "2", p.hits_host, {std::to_string(HITS)}));
    check_hits(g, "quib-hits-host under gdb");
    return static_cast<double>(field(g, "ns")) * 1e-3 / HITS;
}

void gdb_rows(const paths &p, int rounds)
{
    std::vector<double> tcp, unx, host, host2;
    alternate(
        rounds, [&] { tcp.push_back(guest_hits(p, "tcp")); }, [&] { host.push_back(host_hits(p)); },
        [&] { unx.push_back(guest_hits(p, "unix")); }, [&] { host2.push_back(host_hits(p)); });
    // Each guest run is paired with the host run after it in the turn.
    auto add = [&](const char *door, const std::vector<double> &guest, const std::vector<double> &ref) {
        add_row({.benchmark = "debugger",
                 .what = std::string("gdb breakpoint hits, ") + door,
                 .unit = "us per hit",
                 .subject = "dravo-quib-full --gdb",
                 .s = summarize(guest),
                 .reference = "gdb on a host process",
                 .r = summarize(ref),
                 .kind = goal::ratio_max,
                 .target = 1.2,
                 .note = std::to_string(HITS) + " stops and resumes at a hardware breakpoint (hbreak, ignore) "
                                                "in one loop, timed by the loop itself"},
                ratios(guest, ref));
    };
    add("TCP", tcp, host);
    add("Unix socket", unx, host2);
}

/*
 * Seconds of one reverse-stepi and of one stepi after it, from a breakpoint
 * the guest ran to freely, `insns` instructions after the hypercall before
 * its loop (the last checkpoint): gdb times its own commands.
 */
void reverse_step(const paths &p, uint64_t insns, double *rev, double *fwd)
{
    uint64_t calls = insns / 5; /* call, ret, add, cmp, jne */
    quibtest::spawned mon = quibtest::spawn(command(
        {p.full_monitor, "--mem=64", "--net=@3", "--gdb=0", p.guest, "stretch", std::to_string(calls + 10)},
        {{3, null_fd()}}));
    if (mon.pid < 0)
        die("cannot start dravo-quib-full: " + mon.failed.err);
    std::string waiting = first_err_line(mon);
    size_t on = waiting.rfind(" on ");
    if (on == std::string::npos)
        die("dravo-quib-full --gdb said: " + waiting);
    const char *timed = "python import time\n"
                        "def timed(c):\n"
                        "    t = time.perf_counter(); gdb.execute(c, to_string=True); return time.perf_counter() - t\n"
                        "r = timed('reverse-stepi'); f = timed('stepi')\n"
                        "print('rev_ns=%d fwd_ns=%d' % (r * 1e9, f * 1e9))";
    std::vector<std::string> g = {"gdb",
                                  "-batch",
                                  "-nx",
                                  "-ex",
                                  "set pagination off",
                                  "-ex",
                                  "target remote " + waiting.substr(on + 4),
                                  "-ex",
                                  "hbreak bench_hit",
                                  "-ex",
                                  "ignore 1 " + std::to_string(calls - 1),
                                  "-ex",
                                  "continue",
                                  "-ex",
                                  "delete",
                                  "-ex",
                                  timed,
                                  "-ex",
                                  "continue",
                                  p.guest};
    result r = run(g);
    result m = quibtest::reap(mon);
    expect_status(m, 0, "dravo-quib-full stretch under gdb");
    if (r.out.find("rev_ns=") == std::string::npos)
        die("gdb did not time reverse-stepi: " + r.out + r.err);
    *rev = static_cast<double>(field(r, "rev_ns")) * 1e-6;
    *fwd = static_cast<double>(field(r, "fwd_ns")) * 1e-6;
}

void reverse_row(const paths &p, int rounds, uint64_t insns, const char *what)
{
    std::vector<double> rev, fwd;
    alternate(rounds, [&] {
        double r, f;
        reverse_step(p, insns, &r, &f);
        rev.push_back(r);
        fwd.push_back(f);
    });
    add_row({.benchmark = "debugger",
             .what = std::string("reverse-stepi, ") + what + " instructions after the last checkpoint",
             .unit = "ms",
             .subject = "reverse-stepi",
             .s = summarize(rev),
             .reference = "stepi at the same point",
             .r = summarize(fwd),
             .kind = goal::none,
             .target = 0,
             .note = "from a breakpoint reached by running freely: the first step back single-steps the whole "
                     "stretch since the checkpoint to find the stop, then at most 4096 instructions from the "
                     "checkpoint it took on the way; timed by gdb around each command"},
            ratios(rev, fwd));
}

constexpr uint64_t MIB = 1 << 20;

// Appends what fd has to *text; false at its end.
bool drain(int fd, std::string *text)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0)
        text->append(buf, static_cast<size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
}

/*
 * A fatal stop after writing `mib` MiB, with --dump-core: seconds from the
 * guest's last line ("dirty=") to the monitor's "Guest core written", both
 * read as they come. Between them the guest makes one refused port access
 * and the monitor writes the core, nothing else.
 */
double core_write(const paths &p, int mem_mib, uint64_t mib, bool last, const std::string &dir)
{
    quibtest::spawned c = quibtest::spawn(command({p.full_monitor, "--mem=" + std::to_string(mem_mib), "--net=@3",
                                                   "--dump-core=" + dir, p.guest, "dirty", std::to_string(mib),
                                                   last ? "last" : "first"},
                                                  {{3, null_fd()}}));
    if (c.pid < 0)
        die("cannot start dravo-quib-full: " + c.failed.err);
    std::string out, err;
    double reported = 0, written = 0;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        struct pollfd fds[2] = {{out_open ? c.out : -1, POLLIN, 0}, {err_open ? c.err : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            die(std::string("poll: ") + strerror(errno));
        double t = now();
        if (fds[0].revents && !(out_open = drain(c.out, &out)))
            close(c.out), c.out = -1;
        if (fds[1].revents && !(err_open = drain(c.err, &err)))
            close(c.err), c.err = -1;
        if (!reported && out.find("dirty=") != std::string::npos && out.back() == '\n')
            reported = t;
        if (!written && err.find("Guest core written to ") != std::string::npos)
            written = t;
    }
    result o = quibtest::reap(c);
    o.out = out;
    o.err = err;
    expect_status(o, 1, "dravo-quib-full dirty"); // the refused port access
    // "Guest core written to PATH": the name carries the monitor's pid.
    const std::string cue = "Guest core written to ";
    size_t at = err.find(cue);
    std::string core = at == std::string::npos ? "" : err.substr(at + cue.size());
    core = core.substr(0, core.find('\n'));
    struct stat st;
    bool whole = !core.empty() && stat(core.c_str(), &st) == 0 &&
                 static_cast<uint64_t>(st.st_blocks) * 512 >= mib * MIB;
    if (!core.empty())
        unlink(core.c_str());
    if (!whole || !reported || !written)
        die("no core holding the written pages: " + out + err);
    return written - reported;
}

// The floor: a new file in dir, one pwrite of the written pages, closed.
double floor_write(const std::string &dir, const std::vector<uint8_t> &pages)
{
    std::string path = dir + "/quib-bench-floor.core";
    double t0 = now();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        die(path + ": " + strerror(errno));
    if (pwrite(fd, pages.data(), pages.size(), 4096) != static_cast<ssize_t>(pages.size()))
        die(path + ": short pwrite");
    close(fd);
    double t = now() - t0;
    unlink(path.c_str());
    return t;
}

void core_row(const paths &p, int rounds, int mem_mib, uint64_t mib, bool last)
{
    std::string dir = p.tmpdir + "/quib-bench-cores";
    mkdir(dir.c_str(), 0700);
    std::vector<uint8_t> pages(mib * MIB, 0xa5);
    std::vector<double> cost, flo;
    alternate(
        rounds + 1, [&] { cost.push_back(core_write(p, mem_mib, mib, last, dir) * 1e3); },
        [&] { flo.push_back(floor_write(dir, pages) * 1e3); });
    drop_first(&cost, &flo);
    rmdir(dir.c_str());
    const char *note = "from the guest's last line to the monitor's line naming the core, read as they come; the "
                       "floor opens a new file beside it, writes the same bytes at once and closes it";
    add_row({.benchmark = "debugger",
             .what = "core, " + std::to_string(mib) + " MiB " + (last ? "written at page ends" : "written") +
                     ", --mem=" + std::to_string(mem_mib),
             .unit = "ms",
             .subject = "dravo-quib-full --dump-core",
             .s = summarize(cost),
             .reference = "one pwrite of the pages",
             .r = summarize(flo),
             .kind = goal::ratio_max,
             .target = 1.5,
             .note = note},
            ratios(cost, flo));
}

} // namespace

void bench_debugger(const paths &p, int rounds)
{
    gdb_rows(p, rounds);
    reverse_row(p, rounds, 10000, "10^4");
    reverse_row(p, rounds, 1000000, "10^6");
    core_row(p, rounds, 512, 8, false);
    core_row(p, rounds, 1024, 8, false);
    core_row(p, rounds, 1024, 32, false);
    // The zero check's worst case: every page read to its end before it is known to be kept.
    core_row(p, rounds, 1024, 8, true);
}

} // namespace bench
