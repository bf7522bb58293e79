// The benchmark driver's shared pieces: child processes, statistics, result rows, alternation.
#ifndef QUIB_BENCH_H
#define QUIB_BENCH_H

#include <cstdint>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "runner.h"
#include "util.h"

namespace bench {

using quibtest::now;

// Where the driver finds what it runs; filled from the command line.
struct paths {
    std::string monitor;  // dravo-quib
    std::string hardened; // dravo-quib built with QUIB_SECCOMP=ON, empty when not measured
    std::string full_monitor;  // dravo-quib-full, the extended monitor; may be empty
    std::string floor;    // quib-floor
    std::string hits_host; // quib-hits-host, the debugger row's host process; may be empty
    std::string guest;    // the benchmark unikernel
    std::string kit_guest;  // a kit guest that halts at once
    std::string qemu;     // qemu-system-x86_64, empty when absent
    std::string qemu_guest;
    std::string tap;      // TAP interface in the current namespace, empty without one
    std::string ping_guest;  // another unikernel answering ping at the address it is given; may be empty
    std::string tmpdir;
    // The container path; empty runtime: not benchmarked.
    std::string runtime;   // quib-runc
    std::string launcher;  // quib-launch
    std::string hello;     // the hello unikernel
    std::string engine;    // tests/oci/engine.sh, which starts a private containerd
    std::string images;    // directory with hello.tar and plain.tar
    std::string host_pid;  // a process in the host's namespaces
};

// Children run through the tests' runner; a benchmark never times out on its own.
using quibtest::result;
quibtest::options command(std::vector<std::string> argv, std::vector<std::pair<int, int>> fds = {});
result run(std::vector<std::string> argv, std::vector<std::pair<int, int>> fds = {});
[[noreturn]] void die(const std::string &why);
// "key=value" in a guest's report, or dies naming the output.
uint64_t field(const result &o, const char *key);
// Dies unless the child exited with `status`.
void expect_status(const result &o, int status, const char *what);
// The child's CPU time, user and system.
double cpu_s(const result &o);
// A descriptor for --net=@3 in runs that send no frames: /dev/null is never a TAP,
// but the monitor only makes it non-blocking and watches it. Opened once, kept.
int null_fd();

struct stats {
    double median = 0, p25 = 0, p75 = 0, min = 0, max = 0;
    size_t n = 0;
};
stats summarize(std::vector<double> v);

enum class goal { none, ratio_max, ratio_min, abs_max, abs_min };

// One line of the result table: a subject, usually against a reference.
// Built with designated initializers; what a row leaves out is empty or none.
struct row {
    std::string benchmark{}, what{}, unit{};
    std::string subject{};
    stats s{};
    std::string reference{};  // empty: an absolute figure
    stats r{};
    double ratio = 0;  // subject / reference: median of paired ratios when there are pairs
    goal kind = goal::none;
    double target = 0;
    std::string note{};
};

// Starts n runs at once, the i-th from command_of(i): one thread per run, all
// released together, each spawning and reaping its own child. Returns the wall
// time from the release to the last reaping; what each run did in *results.
double at_once(int n, const std::function<quibtest::options(int)> &command_of, std::vector<result> *results);

// Per-round ratios a[i] / b[i] of two series measured in the same rounds.
std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b);

// Drops the first round, which warmed the caches, of each series.
template <typename... Series>
void drop_first(Series *...series)
{
    (series->erase(series->begin()), ...);
}

// Adds a row; `pairs` are per-round subject/reference ratios (may be empty).
void add_row(row r, const std::vector<double> &pairs = {});
void print_table();
void write_csv(const std::string &path);

// Calls every subject once a round, `rounds` times, each round starting one
// further along the list, so that a drift in the machine's load hits all
// alike. An empty subject (one not measured here) is left out of the turn.
void alternate_turns(int rounds, const std::vector<std::function<void()>> &subjects);
template <typename... Subject>
void alternate(int rounds, Subject &&...subjects)
{
    alternate_turns(rounds, {std::function<void()>(subjects)...});
}

// The benchmarks. `rounds` is the number of alternating rounds.
void bench_hypercall(const paths &p, int rounds);
void bench_startup(const paths &p, int rounds);
void bench_kit_startup(const paths &p, int rounds);
void bench_extended(const paths &p, int rounds);
void bench_memory(const paths &p, int rounds);
void bench_density(const paths &p, int rounds);
void bench_loader(const paths &p, int rounds);
void bench_checked(const paths &p, int rounds);
void bench_network(const paths &p, int rounds);
void bench_ping(const paths &p, int rounds);
void bench_container(const paths &p, int rounds);
void bench_launcher(const paths &p, int rounds);
void bench_block(const paths &p, int rounds);
void bench_debugger(const paths &p, int rounds);
void bench_replay(const paths &p, int rounds);

// Nanoseconds per bare exit of the floor, measured afresh, with the guest-side code
// of one hypercall (SHAPE: walltime, netwrite, netread, blkwrite, blkread; LEN: the
// frame for netwrite, the request for the block shapes).
double floor_bare_ns(const paths &p, const std::string &shape, size_t len);

}  // namespace bench

#endif
