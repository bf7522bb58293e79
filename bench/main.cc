// quib-bench: runs the benchmarks side by side with their references and prints the table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bench.h"
#include "quib_report.h"

namespace {

// Status 2 marks a command-line error. Since it never returns, main can call it for a bad option
// or a missing path without handling what comes after.
[[noreturn]] void usage()
{
    fprintf(stderr,
            "usage: quib-bench --monitor=PATH --floor=PATH --guest=PATH [--kit-guest=PATH] [--hardened=PATH]\n"
            "                  [--qemu=PATH --qemu-guest=PATH]\n"
            "                  [--tap=IFNAME] [--ping-guest=PATH] [--tmpdir=DIR] [--csv=FILE] [--only=a,b,...]\n"
            "                  [--rounds=N] [--full-monitor=PATH] [--hits-host=PATH] [--runtime=PATH --launcher=PATH --hello=PATH\n"
            "                  --engine=PATH --images=DIR --host-pid=PID]\n"
            "benchmarks: hypercall startup kit-startup network ping memory density loader checked extended block debugger replay container\n"
            "network and ping need --tap, an existing TAP interface that is up, in this namespace.\n"
            "container needs the container tools and a pid in the host's namespaces (--host-pid).\n");
    exit(2);
}

// Reads the first field of /proc/loadavg, the 1-minute average. If the file can't be opened or
// parsed the result is 0, so the run goes on and that end of the machine row shows 0.
double load_average()
{
    double l = 0;
    FILE *f = fopen("/proc/loadavg", "r");
    if (f) {
        if (fscanf(f, "%lf", &l) != 1)
            l = 0;
        fclose(f);
    }
    return l;
}

// Both the list and the name are wrapped in commas, so only whole entries match: with
// --only=kit-startup, ",startup," is not found in ",kit-startup,", and startup stays out. Spaces
// around a comma would defeat the match. An empty list selects everything.
bool wanted(const std::string &only, const char *name)
{
    if (only.empty())
        return true;
    std::string list = "," + only + ",";
    return list.find("," + std::string(name) + ",") != std::string::npos;
}

bool no_tap(const bench::paths &p)
{
    return p.tap.empty();
}

bool no_container(const bench::paths &p)
{
    return p.runtime.empty() || p.host_pid.empty();
}

bool no_kit_guest(const bench::paths &p)
{
    return p.kit_guest.empty();
}

bool no_full_monitor(const bench::paths &p)
{
    return p.full_monitor.empty();
}

// The debugger row runs the real gdb beside the extended monitor.
bool no_debugger(const bench::paths &p)
{
    // The path tests come first, so a shell is started only when both paths were given. A nonzero
    // status, which the shell also returns when it finds no gdb, counts as lacking.
    return p.full_monitor.empty() || p.hits_host.empty() || system("gdb --version >/dev/null 2>&1") != 0;
}

// In the order they run; --only picks by name.
struct entry {
    const char *name;
    void (*fn)(const bench::paths &, int rounds);
    int rounds;                             // unless --rounds says otherwise
    // Null when the row needs nothing beyond the paths main insists on; main tests the pointer
    // before calling it.
    bool (*lacks)(const bench::paths &);    // what it needs is missing: skipped
    const char *skip;                       // and said why, unless an earlier row of the name did
};
// A name may have several rows, and --only then picks them all. The two container rows share one
// condition, so the second has a null skip text and the reason is printed once.
const entry benchmarks[] = {
    {"hypercall", bench::bench_hypercall, 15, nullptr, nullptr},
    {"startup", bench::bench_startup, 31, nullptr, nullptr},
    {"kit-startup", bench::bench_kit_startup, 31, no_kit_guest, "no --kit-guest"},
    {"network", bench::bench_network, 11, no_tap, "no --tap"},
    {"ping", bench::bench_ping, 7, no_tap, "no --tap"},
    {"memory", bench::bench_memory, 7, nullptr, nullptr},
    {"density", bench::bench_density, 7, nullptr, nullptr},
    {"loader", bench::bench_loader, 11, nullptr, nullptr},
    {"checked", bench::bench_checked, 11, nullptr, nullptr},
    {"extended", bench::bench_extended, 15, nullptr, nullptr},
    {"container", bench::bench_launcher, 31, no_container, "no --runtime or --host-pid"},
    {"container", bench::bench_container, 11, no_container, nullptr},
    {"block", bench::bench_block, 7, no_full_monitor, "no --full-monitor"},
    {"debugger", bench::bench_debugger, 11, no_debugger, "no --full-monitor, --hits-host or gdb"},
    {"replay", bench::bench_replay, 7, no_full_monitor, "no --full-monitor"},
};

}  // namespace

int main(int argc, char **argv)
{
    quib_prog = "quib-bench";
    bench::paths p;
    p.tmpdir = "/tmp";
    std::string csv, only;
    int rounds = 0;  // 0: each benchmark's own default
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Each opt includes its "=", so "--guest=" can't claim "--guest-x=1". A match stores
        // whatever follows, possibly nothing, and a repeated option overwrites the earlier value.
        // An argument shorter than opt simply compares unequal.
        auto value = [&](const char *opt, std::string *dst) {
            size_t n = strlen(opt);
            if (a.compare(0, n, opt) != 0)
                return false;
            *dst = a.substr(n);
            return true;
        };
        std::string r;
        // The chain stops at the first option that matches, so one argument sets at most one
        // field.
        if (value("--monitor=", &p.monitor) || value("--hardened=", &p.hardened) || value("--floor=", &p.floor) ||
            value("--guest=", &p.guest) || value("--kit-guest=", &p.kit_guest) ||
            value("--qemu=", &p.qemu) || value("--qemu-guest=", &p.qemu_guest) || value("--tap=", &p.tap) ||
            value("--tmpdir=", &p.tmpdir) || value("--ping-guest=", &p.ping_guest) || value("--csv=", &csv) || value("--only=", &only) ||
            value("--runtime=", &p.runtime) || value("--launcher=", &p.launcher) || value("--hello=", &p.hello) ||
            value("--engine=", &p.engine) || value("--images=", &p.images) || value("--host-pid=", &p.host_pid) ||
            value("--full-monitor=", &p.full_monitor) || value("--hits-host=", &p.hits_host))
            continue;
        if (value("--rounds=", &r)) {
            // atoi gives 0 for text that isn't a number, which leaves the defaults in force.
            rounds = atoi(r.c_str());
            continue;
        }
        usage();
    }
    if (p.monitor.empty() || p.floor.empty() || p.guest.empty())
        usage();
    // Zero or negative rounds fall back to the table's count: --rounds=5 gives hypercall 5 rounds
    // instead of 15.
    auto n = [&](int dflt) { return rounds > 0 ? rounds : dflt; };
    // Sampled before the first benchmark, so that the run's own load isn't in the "before" figure.
    double load_before = load_average();

    for (const entry &e : benchmarks) {
        if (!wanted(only, e.name))
            continue;
        if (e.lacks && e.lacks(p)) {
            if (e.skip)
                fprintf(stderr, "quib-bench: %s skipped: %s\n", e.name, e.skip);
            continue;
        }
        e.fn(p, n(e.rounds));
    }

    // The machine is shared: how busy it was belongs with the figures.
    double load_after = load_average();
    char note[96];
    snprintf(note, sizeof(note), "1-minute load average %.1f before and %.1f after, on %ld online CPUs", load_before,
             load_after, sysconf(_SC_NPROCESSORS_ONLN));
    // Added after the loop so that it can hold both samples; it has no reference or goal, being
    // context for the other rows.
    bench::add_row({.benchmark = "machine", .what = "load during the run", .unit = "1-min load avg",
                    .subject = "before, after", .s = bench::summarize({load_before, load_after}), .note = note});

    printf("\n");
    bench::print_table();
    if (!csv.empty())
        bench::write_csv(csv);
    return 0;
}
