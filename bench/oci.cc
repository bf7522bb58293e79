// The container path: a unikernel container from start to exit against the
// same engine running a static Linux binary under plain runc, and the
// launcher's own share of a start (network set-up up to exec of the monitor).
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <unistd.h>

#include "bench.h"

namespace bench {

namespace {

double ms(double s)
{
    return s * 1e3;
}

// The engine's namespaces are entered from the host's: the driver itself runs
// in the benchmark namespace, whose /sys hides the cgroups from runc.
struct engine {
    std::string dir, pid;
};

result in_host(const paths &p, std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"nsenter", "-t", p.host_pid, "-m", "-n"});
    return run(argv);
}

result ctr(const engine &e, std::vector<std::string> args)
{
    args.insert(args.begin(), {"nsenter", "-t", e.pid, "-m", "-n", "ctr", "-a", e.dir + "/ctd.sock", "-n", "quibbench"});
    return run(args);
}

result ctr_run(const engine &e, const std::string &runc, const std::string &image, int n,
               std::vector<std::string> opts = {})
{
    std::vector<std::string> a = {"run", "--rm", "--runc-binary", runc};
    a.insert(a.end(), opts.begin(), opts.end());
    a.insert(a.end(), {image, "bench-" + std::to_string(n)});
    return ctr(e, a);
}

// Spawn to the first byte on standard output: the hello guest's first puts,
// a few instructions after its entry. Then the run is reaped as usual.
double to_first_output(const quibtest::options &c, const char *what)
{
    quibtest::spawned child = quibtest::spawn(c);
    struct pollfd pfd = {child.out, POLLIN, 0};
    double first = NAN;
    if (poll(&pfd, 1, 10000) == 1)
        first = now() - child.started_at;
    result o = quibtest::reap(child);
    expect_status(o, 0, what);
    if (std::isnan(first) || o.out.empty())
        die(std::string(what) + ": no output");
    return first;
}

} // namespace

void bench_container(const paths &p, int rounds)
{
    engine e;
    e.dir = p.tmpdir + "/engine";
    result o = in_host(p, {p.engine, "start", e.dir});
    expect_status(o, 0, "engine.sh start");
    std::ifstream(e.dir + "/pid") >> e.pid;
    for (const char *img : {"hello", "plain"})
        expect_status(ctr(e, {"image", "import", p.images + "/" + img + ".tar"}), 0, "ctr image import");

    const std::string uni = "localhost/quib-bench-hello:latest", plain = "localhost/quib-bench-plain:latest";
    std::vector<double> u, u2, s, t;
    int n = 0;
    auto start_to_exit = [&](const std::string &runc, const std::string &image, int status, const char *what,
                             std::vector<double> *into, std::vector<std::string> opts = {}) {
        result o = ctr_run(e, runc, image, n++, opts);
        expect_status(o, status, what);
        into->push_back(ms(o.wall_s));
    };
    // The first round warms the caches and is not kept. The image's guest
    // memory is the monitor's default (512 MiB); the annotation gives 2 MiB.
    alternate(
        rounds + 1, [&] { start_to_exit(p.runtime, uni, 0, "unikernel container", &u); },
        [&] {
            start_to_exit(p.runtime, uni, 0, "unikernel container, 2 MiB", &u2,
                          {"--annotation", "org.dravo-quib.mem=2"});
        },
        [&] { start_to_exit("runc", plain, 3, "static binary under runc", &s); },
        [&] { start_to_exit(p.runtime, plain, 3, "static binary under quib-runc", &t); });
    drop_first(&u, &u2, &s, &t);
    in_host(p, {p.engine, "stop", e.dir});

    add_row({.benchmark = "container", .what = "ctr run --rm, start to exit, --mem=2", .unit = "ms",
             .subject = "hello unikernel, quib-runc", .s = summarize(u2), .reference = "static hello, runc",
             .r = summarize(s), .kind = goal::ratio_max, .target = 1.1},
            ratios(u2, s));
    add_row({.benchmark = "container", .what = "ctr run --rm, start to exit, --mem=512", .unit = "ms",
             .subject = "hello unikernel, quib-runc", .s = summarize(u), .reference = "static hello, runc",
             .r = summarize(s), .kind = goal::ratio_max, .target = 1.1},
            ratios(u, s));
    add_row({.benchmark = "container", .what = "ctr run --rm, pass-through", .unit = "ms",
             .subject = "static hello, quib-runc", .s = summarize(t), .reference = "static hello, runc",
             .r = summarize(s), .note = "an ordinary container through quib-runc: the runtime's own cost"},
            ratios(t, s));
}

void bench_launcher(const paths &p, int rounds)
{
    // The container's side of a CNI veth pair, the far end in a namespace of its own.
    std::string inner = "quib-bench-l" + std::to_string(getpid()), outer = inner + "o";
    std::string setup = "ip netns add " + inner + " && ip netns add " + outer + " && ip -n " + inner +
                        " link add name qbl type veth peer name qblo netns " + outer + " && ip -n " + inner +
                        " addr add 198.19.10.2/24 dev qbl && ip -n " + inner + " link set qbl up && ip -n " + inner +
                        " route add default via 198.19.10.1 && ip -n " + outer + " link set qblo up";
    expect_status(in_host(p, {"sh", "-c", setup}), 0, "veth set-up");
    std::string ns = "--net=/var/run/netns/" + inner;
    std::vector<double> with, without, own;
    // The first round warms the caches and is not kept.
    alternate(
        rounds + 1,
        [&] {
            with.push_back(ms(to_first_output(
                command({"nsenter", ns, p.launcher, "--mem=2", "--net=auto", p.monitor, p.hello}),
                "quib-launch hello")));
        },
        [&] {
            // The same guest, the same words on its command line, the monitor alone.
            without.push_back(ms(to_first_output(command({"nsenter", ns, p.monitor, "--mem=2", "--net=@3", p.hello,
                                                          "ip=198.19.10.2/24", "gw=198.19.10.1"},
                                                         {{3, null_fd()}}),
                                                 "dravo-quib hello")));
        });
    drop_first(&with, &without);
    for (size_t i = 0; i < with.size(); i++)
        own.push_back(with[i] - without[i]);
    in_host(p, {"sh", "-c", "ip netns del " + inner + "; ip netns del " + outer});

    char note[160];
    snprintf(note, sizeof(note),
             "spawn to the guest's first output, per round: launcher and monitor %.2f ms less the monitor alone %.2f ms"
             " (medians)",
             summarize(with).median, summarize(without).median);
    add_row({.benchmark = "container", .what = "launcher's own time", .unit = "ms",
             .subject = "quib-launch: TAP, tc, exec", .s = summarize(own), .kind = goal::abs_max, .target = 5,
             .note = note});
}

} // namespace bench
