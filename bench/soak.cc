// quib-soak: the monitor under load for a long time. Many monitors started at
// once; the network demo under ping and UDP echo floods; a guest that puts a
// large stream to a slow pipe. Prints the table, writes the CSV, and exits 1
// when a count is wrong: a run that did not halt with its status, a reply
// lost beyond what the kernel says it dropped, descriptors or memory that
// grew, a byte of the stream missing or out of place. Times are reported,
// never judged by the exit status.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "bench.h"
#include "soak.h"
#include "stream.h"

namespace soak {

namespace {
// Set by judge and never cleared, so one wrong count anywhere makes main exit with 1, whatever
// passes later.
bool failed = false;
}

// The caller decides ok; the row's own goal plays no part in the exit status. The row is added in
// either case, so a failed check still appears in the table with its value.
void judge(const bench::row &r, bool ok, const std::string &why)
{
    if (!ok) {
        failed = true;
        fprintf(stderr, "quib-soak: FAILED: %s %s: %s\n", r.benchmark.c_str(), r.what.c_str(), why.c_str());
    }
    bench::add_row(r);
}

}  // namespace soak

namespace {

using bench::result;
using bench::row;
using bench::summarize;
using soak::config;
using soak::judge;

// ---- Many monitors at once ---------------------------------------------------

void burst(const config &c, int mem_mib)
{
    // Run i is told to halt with status i % 256, since an exit status has only 8 bits: run 300
    // must end with 44. Different statuses for neighbouring runs also reveal results that got
    // mixed up.
    const int n = c.monitors;
    std::vector<result> results;
    double wall = bench::at_once(
        n,
        [&](int i) {
            return bench::command({c.monitor, "--mem=" + std::to_string(mem_mib), "--net=@3", c.guest, "halt",
                                   std::to_string(i % 256)},
                                  {{3, bench::null_fd()}});
        },
        &results);

    int failures = 0;
    std::string first;
    double cpu = 0;
    for (int i = 0; i < n; i++) {
        const result &o = results[static_cast<size_t>(i)];
        // Added before the check, so failed runs count towards the CPU time too.
        cpu += bench::cpu_s(o);
        // A good run has its own status, was not ended by a signal and wrote nothing to stderr; a
        // correct status alone is not enough.
        if (o.status == i % 256 && o.signal == 0 && o.err.empty())
            continue;
        // Every failure is counted, but only the first is described, with at most 200 characters
        // of its stderr.
        if (failures++ == 0)
            first = "run " + std::to_string(i) + ": status " + std::to_string(o.status) + ", signal " +
                    std::to_string(o.signal) + ", stderr: " + o.err.substr(0, 200);
    }
    std::string what = std::to_string(n) + " at once, --mem=" + std::to_string(mem_mib);
    char note[160];
    snprintf(note, sizeof(note), "%.0f runs/s over the wall time; the runs used %.1f s of CPU", n / wall, cpu);
    bench::add_row({.benchmark = "soak", .what = what, .unit = "s", .subject = "wall time", .s = summarize({wall}),
                    .note = note});
    judge({.benchmark = "soak", .what = what, .unit = "runs", .subject = "failures",
           .s = summarize({static_cast<double>(failures)}), .kind = bench::goal::abs_max, .target = 1,
           .note = failures ? first : "every run halted with its own status (run i with i % 256), nothing on stderr"},
          failures == 0, first);
}

// ---- A large stream to a slow pipe -------------------------------------------

// nonblocking: the pipe's write end as a parent with an event loop may leave it.
void stream(const config &c, bool nonblocking)
{
    // The guest puts 64 KiB a call and the reader takes at most 16 KiB, so each put needs at least
    // four reads to drain.
    constexpr size_t CHUNK = 65536, READ = 16384;
    constexpr uint64_t PAUSE_EVERY = 64ull << 20;
    int pipe_fds[2];
    // Only the write end becomes non-blocking; this side keeps waiting in read. Close-on-exec
    // keeps the original descriptors out of the monitor, which gets the write end as its standard
    // output through the mapping below.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0 ||
        (nonblocking && fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK) != 0))
        bench::die(std::string("pipe: ") + strerror(errno));
    // Its standard output is the slow pipe; the runner's own stays empty.
    quibtest::spawned child = quibtest::spawn(
        bench::command({c.monitor, "--mem=4", "--net=@3", c.guest, "stream", std::to_string(c.stream_bytes),
                        std::to_string(CHUNK)},
                       {{3, bench::null_fd()}, {1, pipe_fds[1]}}));
    // This must happen before reading: while this process holds a write end, read would never
    // report the end of the stream and the loop would hang.
    close(pipe_fds[1]);
    const int out_fd = pipe_fds[0];

    // One period plus one full read, with a spare word for rounding. A read may start at the last
    // byte of the period and still be compared in one piece, without wrapping round.
    std::vector<uint64_t> words((STREAM_PERIOD + READ) / 8 + 1);
    stream_fill(words.data(), words.size());
    const auto *pattern = reinterpret_cast<const uint8_t *>(words.data());
    uint64_t got = 0, wrong = 0, first_wrong = UINT64_MAX, paused_at = 0;
    uint8_t buf[READ];
    for (;;) {
        ssize_t n = read(out_fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream and a read error both stop the loop; bytes that did not arrive are counted
        // as missing afterwards.
        if (n <= 0)
            break;
        // The expected bytes depend only on the position in the stream, so lost, repeated or
        // swapped data shows up as a mismatch. After a lost byte everything behind it is compared
        // one place off, so wrong can be far larger than the damage.
        const uint8_t *want = pattern + got % STREAM_PERIOD;
        // The whole block is compared first; the byte loop runs only on a mismatch, to count the
        // bad bytes and find the earliest.
        if (memcmp(buf, want, static_cast<size_t>(n)) != 0) {
            for (ssize_t i = 0; i < n; i++)
                if (buf[i] != want[i]) {
                    wrong++;
                    // got has not been advanced yet, so got + i is the offset from the start of
                    // the stream.
                    first_wrong = std::min(first_wrong, got + static_cast<uint64_t>(i));
                }
        }
        got += static_cast<uint64_t>(n);
        // A slow reader: small reads, and now and then a pause with the pipe full.
        if (got - paused_at >= PAUSE_EVERY) {
            // Counted from where this pause happened, so the next one comes at least 64 MiB later.
            paused_at = got;
            usleep(20000);
        }
    }
    // Reaped after the pipe has run dry; waiting for the exit earlier would deadlock, with the
    // monitor stuck on a full pipe. The run's wall time, used for the rate below, includes the
    // pauses.
    result o = quibtest::reap(child);
    close(out_fd);

    char what[64];
    snprintf(what, sizeof(what), "%.0f MiB puts, slow pipe", static_cast<double>(c.stream_bytes) / (1 << 20));
    bench::add_row({.benchmark = "soak", .what = what, .unit = "MiB/s", .subject = "through the pipe",
                    .s = summarize({static_cast<double>(got) / (1 << 20) / o.wall_s}),
                    .note = std::string(nonblocking ? "a non-blocking pipe; " : "") +
                            "16 KiB reads, a 20 ms pause every 64 MiB; the guest puts 64 KiB a call"});

    // The difference in either direction, taken so that the unsigned subtraction cannot wrap: with
    // 1000 bytes expected, 900 and 1100 both give 100.
    uint64_t missing = got < c.stream_bytes ? c.stream_bytes - got : got - c.stream_bytes;
    char note[256];
    snprintf(note, sizeof(note), "%lu of %lu bytes arrived, %lu wrong (first at %lld); exit status %d", got,
             c.stream_bytes, wrong, first_wrong == UINT64_MAX ? -1ll : static_cast<long long>(first_wrong),
             o.status);
    // The stream passes only if every byte came in its place, the guest ended with status 0 and
    // stderr stayed empty.
    judge({.benchmark = "soak", .what = what, .unit = "bytes", .subject = "missing or wrong",
           .s = summarize({static_cast<double>(missing + wrong)}), .kind = bench::goal::abs_max, .target = 1,
           .note = note},
          missing == 0 && wrong == 0 && o.status == 0 && o.err.empty(), std::string(note) + "; stderr: " + o.err);
}

// Status 2 keeps a bad command line apart from a failed soak, which exits with 1.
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

// Commas around both sides make it match whole names only: "flood" is found in ",burst,flood," but
// not in ",floods,". An empty list selects everything.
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
        // Matches a prefix and stores what follows it. The equals sign belongs to the prefix,
        // which keeps --monitor= and --monitors= apart.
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
    // atoi and atof turn text that is no number into 0, which is refused here. The flood's guest
    // options are required only when the flood is selected and a TAP is named.
    if (c.monitor.empty() || c.guest.empty() || c.monitors < 1 || c.flood_s <= 0 || c.window_s <= 0 ||
        (wanted(c.only, "flood") && !c.tap.empty() && (c.netdemo.empty() || c.guest_ip.empty() || c.guest_mac.empty())))
        usage();
    // Every run in flight holds two pipes here.
    struct rlimit nofile;
    // Raises the soft limit to the hard one, which needs no privilege. With 1000 monitors at once
    // this process holds at least 2000 descriptors, more than a soft limit of 1024 allows.
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    // Writing to a pipe whose reader has gone now fails with EPIPE instead of ending the whole
    // soak.
    signal(SIGPIPE, SIG_IGN);

    if (wanted(c.only, "burst")) {
        burst(c, 2);
        burst(c, 512);
    }
    if (wanted(c.only, "flood"))
        soak::flood(c);
    // The same stream twice, first with a blocking and then with a non-blocking write end, where a
    // full pipe makes a write fail instead of wait.
    if (wanted(c.only, "stream")) {
        stream(c, false);
        stream(c, true);
    }

    printf("\n");
    // Printed after the selected parts have run, so failures do not keep the other results from
    // being shown.
    bench::print_table();
    if (!c.csv.empty())
        bench::write_csv(c.csv);
    printf("soak: %s\n", soak::failed ? "FAILED" : "passed");
    return soak::failed ? 1 : 0;
}
