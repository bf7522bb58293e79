// The benchmark driver's shared pieces: child processes, statistics, result rows.
#ifndef QUIB_BENCH_H
#define QUIB_BENCH_H

#include <cstdint>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace bench {

// Where the driver finds what it runs; filled from the command line.
struct paths {
    std::string monitor;  // dravo-quib
    std::string hardened; // dravo-quib built with QUIB_SECCOMP=ON, empty when not measured
    std::string full_monitor;  // dravo-quib-full, the extended monitor; may be empty
    std::string floor;    // quib-floor
    std::string guest;    // the benchmark unikernel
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

struct child {
    std::vector<std::string> argv;
    std::vector<std::pair<int, int>> fds;  // (child fd, parent fd)
};

struct outcome {
    int status = -1;  // exit status, -1 when killed
    int signal = 0;
    double wall_s = 0;  // from spawn to reaping
    std::string out, err;
    struct rusage ru = {};
};

double now_s();
// Spawns without waiting; the child's stdout (and stderr if wanted) come back on pipes.
pid_t spawn(const child &c, int *out_fd, int *err_fd);
// Spawns, collects all output, reaps.
outcome run(const child &c);
// Reaps a spawned child, draining its pipes first.
outcome reap(pid_t pid, int out_fd, int err_fd, double t0);
[[noreturn]] void die(const std::string &why);
// "key=value" in a guest's report, or dies naming the output.
uint64_t field(const outcome &o, const char *key);
// Dies unless the child exited with `status`.
void expect_status(const outcome &o, int status, const char *what);

struct stats {
    double median = 0, p25 = 0, p75 = 0, min = 0, max = 0;
    size_t n = 0;
};
stats summarize(std::vector<double> v);

enum class goal { none, ratio_max, ratio_min, abs_max, abs_min };

// One line of the result table: a subject, usually against a reference.
struct row {
    std::string benchmark, what, unit;
    std::string subject;
    stats s;
    std::string reference;  // empty: an absolute figure
    stats r;
    double ratio = 0;  // subject / reference: median of paired ratios when there are pairs
    goal kind = goal::none;
    double target = 0;
    std::string note;
};

// Adds a row; `pairs` are per-round subject/reference ratios (may be empty).
void add_row(row r, const std::vector<double> &pairs = {});
void print_table();
void write_csv(const std::string &path);

// The benchmarks. `rounds` is the number of alternating rounds.
void bench_hypercall(const paths &p, int rounds);
void bench_startup(const paths &p, int rounds);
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

// Nanoseconds per bare exit of the floor, measured afresh, with the guest-side code
// of one hypercall (SHAPE: walltime, netwrite, netread, blkwrite, blkread; LEN: the
// frame for netwrite, the request for the block shapes).
double floor_bare_ns(const paths &p, const std::string &shape, size_t len);

}  // namespace bench

#endif
