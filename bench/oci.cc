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

int null_fd()
{
    int raw = open("/dev/null", O_RDWR | O_CLOEXEC);
    int fd = fcntl(raw, F_DUPFD_CLOEXEC, 20);
    close(raw);
    if (fd < 0)
        die("cannot open /dev/null");
    return fd;
}

// The engine's namespaces are entered from the host's: the driver itself runs
// in the benchmark namespace, whose /sys hides the cgroups from runc.
struct engine {
    std::string dir, pid;
};

outcome in_host(const paths &p, std::vector<std::string> argv)
{
    child c;
    c.argv = {"nsenter", "-t", p.host_pid, "-m", "-n"};
    c.argv.insert(c.argv.end(), argv.begin(), argv.end());
    return run(c);
}

child ctr(const engine &e, std::vector<std::string> args)
{
    child c;
    c.argv = {"nsenter", "-t", e.pid, "-m", "-n", "ctr", "-a", e.dir + "/ctd.sock", "-n", "quibbench"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    return c;
}

child ctr_run(const engine &e, const std::string &runc, const std::string &image, int n)
{
    return ctr(e, {"run", "--rm", "--runc-binary", runc, image, "bench-" + std::to_string(n)});
}

// Spawn to the first byte on standard output: the hello guest's first puts,
// a few instructions after its entry. Then the run is reaped as usual.
double to_first_output(const child &c, const char *what)
{
    int out, err;
    double t0 = now_s();
    pid_t pid = spawn(c, &out, &err);
    struct pollfd pfd = {out, POLLIN, 0};
    double first = NAN;
    if (poll(&pfd, 1, 10000) == 1)
        first = now_s() - t0;
    outcome o = reap(pid, out, err, t0);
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
    outcome o = in_host(p, {p.engine, "start", e.dir});
    expect_status(o, 0, "engine.sh start");
    std::ifstream(e.dir + "/pid") >> e.pid;
    for (const char *img : {"hello", "plain"})
        expect_status(run(ctr(e, {"image", "import", p.images + "/" + img + ".tar"})), 0, "ctr image import");

    const std::string uni = "localhost/quib-bench-hello:latest", plain = "localhost/quib-bench-plain:latest";
    std::vector<double> u, s, t, up, tp;
    int n = 0;
    for (int i = -1; i < rounds; i++) { // round -1 warms the caches and is not kept
        double tu = 0, ts = 0, tt = 0;
        for (int k = 0; k < 3; k++) {
            switch ((i + 3 + k) % 3) {
            case 0:
                o = run(ctr_run(e, p.runtime, uni, n++));
                expect_status(o, 0, "unikernel container");
                tu = o.wall_s;
                break;
            case 1:
                o = run(ctr_run(e, "runc", plain, n++));
                expect_status(o, 3, "static binary under runc");
                ts = o.wall_s;
                break;
            case 2:
                o = run(ctr_run(e, p.runtime, plain, n++));
                expect_status(o, 3, "static binary under quib-runc");
                tt = o.wall_s;
                break;
            }
        }
        if (i < 0)
            continue;
        u.push_back(ms(tu));
        s.push_back(ms(ts));
        t.push_back(ms(tt));
        up.push_back(tu / ts);
        tp.push_back(tt / ts);
    }
    in_host(p, {p.engine, "stop", e.dir});

    row r;
    r.benchmark = "container";
    r.what = "ctr run --rm, start to exit";
    r.unit = "ms";
    r.subject = "hello unikernel, quib-runc";
    r.s = summarize(u);
    r.reference = "static hello, runc";
    r.r = summarize(s);
    r.kind = goal::ratio_max;
    r.target = 1.1;
    add_row(r, up);

    row q = r;
    q.what = "ctr run --rm, pass-through";
    q.subject = "static hello, quib-runc";
    q.s = summarize(t);
    q.kind = goal::none;
    q.target = 0;
    q.note = "an ordinary container through quib-runc: the runtime's own cost";
    add_row(q, tp);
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
    int quiet = null_fd();
    std::vector<double> with, without, own;
    for (int i = -1; i < rounds; i++) {
        double tl = 0, tm = 0;
        for (int k = 0; k < 2; k++) {
            child c;
            if ((i + 2 + k) % 2 == 0) {
                c.argv = {"nsenter", ns, p.launcher, "--mem=2", "--net=auto", p.monitor, p.hello};
                tl = to_first_output(c, "quib-launch hello");
            } else {
                // The same guest, the same words on its command line, the monitor alone.
                c.argv = {"nsenter", ns, p.monitor, "--mem=2", "--net=@3", p.hello, "ip=198.19.10.2/24",
                          "gw=198.19.10.1"};
                c.fds = {{3, quiet}};
                tm = to_first_output(c, "dravo-quib hello");
            }
        }
        if (i < 0)
            continue;
        with.push_back(ms(tl));
        without.push_back(ms(tm));
        own.push_back(ms(tl - tm));
    }
    close(quiet);
    in_host(p, {"sh", "-c", "ip netns del " + inner + "; ip netns del " + outer});

    row r;
    r.benchmark = "container";
    r.what = "launcher's own time";
    r.unit = "ms";
    r.subject = "quib-launch: TAP, tc, exec";
    r.s = summarize(own);
    r.kind = goal::abs_max;
    r.target = 5;
    char note[160];
    snprintf(note, sizeof(note),
             "spawn to the guest's first output, per round: launcher and monitor %.2f ms less the monitor alone %.2f ms"
             " (medians)",
             summarize(with).median, summarize(without).median);
    r.note = note;
    add_row(r);
}

} // namespace bench
