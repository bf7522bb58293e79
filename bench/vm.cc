// Benchmarks of the monitor's own work: hypercalls, start-up, memory, density, loading.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "bench.h"
#include "elfgen.h"
#include "quib.h"

namespace bench {

namespace {

// A descriptor for --net=@3 in runs that send no frames: /dev/null is never a TAP,
// but the monitor only makes it non-blocking and watches it.
int null_fd()
{
    static int fd = -1;
    if (fd < 0) {
        int raw = open("/dev/null", O_RDWR | O_CLOEXEC);
        fd = fcntl(raw, F_DUPFD_CLOEXEC, 20);
        close(raw);
        if (fd < 0)
            die("cannot open /dev/null");
    }
    return fd;
}

child monitor_run(const paths &p, int mem_mib, const std::vector<std::string> &guest_args, int net_fd,
                  bool hardened = false)
{
    child c;
    c.argv = {hardened ? p.hardened : p.monitor, "--mem=" + std::to_string(mem_mib), "--net=@3", p.guest};
    c.argv.insert(c.argv.end(), guest_args.begin(), guest_args.end());
    c.fds = {{3, net_fd}};
    return c;
}

child floor_run(const paths &p, int mem_mib, const std::vector<std::string> &guest_args)
{
    child c;
    c.argv = {p.floor, std::to_string(mem_mib), p.guest};
    c.argv.insert(c.argv.end(), guest_args.begin(), guest_args.end());
    return c;
}

double cycles(const outcome &o, const char *key)
{
    return static_cast<double>(field(o, key));
}

double ms(double s)
{
    return s * 1e3;
}

}  // namespace

double floor_bare_ns(const paths &p, const std::string &shape, size_t len)
{
    outcome o = run(floor_run(p, 2, {"bare", shape, std::to_string(len), "100", "100"}));
    expect_status(o, 0, "quib-floor bare");
    return cycles(o, "bare") * 1e9 / static_cast<double>(field(o, "tsc_hz"));
}

void bench_hypercall(const paths &p, int rounds)
{
    // Per run: 200 batches of 200 calls; each run reports its median batch.
    const std::string batches = "200", per_batch = "200";
    std::vector<double> wall, puts, bare, wall_pairs, puts_pairs, hard, hard_pairs;
    const int turns = p.hardened.empty() ? 2 : 3;
    for (int i = 0; i < rounds; i++) {
        outcome m, f, h;
        // Alternate who goes first, so a drift in the machine's load hits all alike.
        for (int k = 0; k < turns; k++) {
            switch ((i + k) % turns) {
            case 0: m = run(monitor_run(p, 2, {"hcall", batches, per_batch}, null_fd())); break;
            case 1: f = run(floor_run(p, 2, {"bare", "walltime", "0", batches, per_batch})); break;
            case 2: h = run(monitor_run(p, 2, {"hcall", batches, per_batch}, null_fd(), true)); break;
            }
        }
        expect_status(m, 0, "dravo-quib hcall");
        expect_status(f, 0, "quib-floor bare");
        wall.push_back(cycles(m, "walltime"));
        puts.push_back(cycles(m, "puts"));
        bare.push_back(cycles(f, "bare"));
        wall_pairs.push_back(wall.back() / bare.back());
        puts_pairs.push_back(puts.back() / bare.back());
        if (turns == 3) {
            expect_status(h, 0, "hardened dravo-quib hcall");
            hard.push_back(cycles(h, "walltime"));
            hard_pairs.push_back(hard.back() / wall.back());
        }
    }
    row r;
    r.benchmark = "hypercall";
    r.unit = "cycles/call";
    r.subject = "dravo-quib";
    r.reference = "floor: bare OUT exit";
    r.r = summarize(bare);
    r.what = "walltime";
    r.s = summarize(wall);
    r.kind = goal::ratio_max;
    r.target = 1.05;
    add_row(r, wall_pairs);
    r.what = "puts, 0 bytes";
    r.s = summarize(puts);
    r.kind = goal::none;
    add_row(r, puts_pairs);
    if (!hard.empty()) {
        r.what = "walltime";
        r.subject = "dravo-quib hardened";
        r.s = summarize(hard);
        r.reference = "dravo-quib";
        r.r = summarize(wall);
        r.kind = goal::ratio_max;
        r.target = 1.05;
        add_row(r, hard_pairs);
    }
}

void bench_startup(const paths &p, int rounds)
{
    for (int mem : {2, 64, 512, 1024}) {
        std::vector<double> mon, flo, qemu, floor_pairs, qemu_pairs, hard, hard_pairs;
        std::string qemu_error;
        const int turns = p.hardened.empty() ? 3 : 4;
        for (int i = 0; i < rounds; i++) {
            double tm = 0, tf = 0, tq = NAN, th = NAN;
            for (int k = 0; k < turns; k++) {
                switch ((i + k) % turns) {
                case 0: {
                    outcome o = run(monitor_run(p, mem, {"halt"}, null_fd()));
                    expect_status(o, 0, "dravo-quib halt");
                    tm = o.wall_s;
                    break;
                }
                case 1: {
                    outcome o = run(floor_run(p, mem, {"halt"}));
                    expect_status(o, 0, "quib-floor halt");
                    tf = o.wall_s;
                    break;
                }
                case 2: {
                    if (p.qemu.empty() || !qemu_error.empty())
                        break;
                    child c;
                    c.argv = {p.qemu, "-M", "microvm,x-option-roms=off,rtc=off,pit=off,pic=off,isa-serial=off",
                              "-accel", "kvm", "-cpu", "host", "-m", std::to_string(mem) + "M", "-nodefaults",
                              "-no-user-config", "-nographic", "-display", "none", "-device",
                              "isa-debug-exit,iobase=0xf4,iosize=4", "-kernel", p.qemu_guest};
                    outcome o = run(c);
                    // The guest writes 1 to the exit port, which QEMU turns into status 3.
                    if (o.status != 3)
                        qemu_error = "exit status " + std::to_string(o.status) + ": " + o.err;
                    else
                        tq = o.wall_s;
                    break;
                }
                case 3: {
                    outcome o = run(monitor_run(p, mem, {"halt"}, null_fd(), true));
                    expect_status(o, 0, "hardened dravo-quib halt");
                    th = o.wall_s;
                    break;
                }
                }
            }
            if (!std::isnan(th)) {
                hard.push_back(ms(th));
                hard_pairs.push_back(th / tm);
            }
            mon.push_back(ms(tm));
            flo.push_back(ms(tf));
            floor_pairs.push_back(tm / tf);
            if (!std::isnan(tq)) {
                qemu.push_back(ms(tq));
                qemu_pairs.push_back(tq / tm);
            }
        }
        row r;
        r.benchmark = "startup";
        r.what = "--mem=" + std::to_string(mem);
        r.unit = "ms";
        r.subject = "dravo-quib";
        r.s = summarize(mon);
        r.reference = "floor";
        r.r = summarize(flo);
        r.kind = goal::ratio_max;
        r.target = 1.2;
        add_row(r, floor_pairs);
        if (!hard.empty()) {
            row h = r;
            h.subject = "dravo-quib hardened";
            h.s = summarize(hard);
            h.reference = "dravo-quib";
            h.r = summarize(mon);
            h.target = 1.05;
            add_row(h, hard_pairs);
        }

        row q;
        q.benchmark = "startup";
        q.what = "--mem=" + std::to_string(mem);
        q.unit = "ms";
        q.subject = "qemu microvm";
        q.reference = "dravo-quib";
        q.r = summarize(mon);
        q.kind = goal::ratio_min;
        q.target = 20;
        if (p.qemu.empty()) {
            q.note = "not measurable: qemu-system-x86_64 is not installed";
        } else if (!qemu_error.empty()) {
            q.note = "not measurable: " + qemu_error;
        }
        if (!q.note.empty()) {
            q.kind = goal::none;
            q.s = summarize({});
            q.ratio = NAN;
            add_row(q);
        } else {
            q.s = summarize(qemu);
            char note[160];
            snprintf(note, sizeof(note), "against the floor the peer takes %.1fx as long (medians)",
                     q.s.median / summarize(flo).median);
            q.note = note;
            add_row(q, qemu_pairs);
        }
    }
}

namespace {

// A "Name:   1234 kB" line of /proc/PID/status, in KiB.
double status_kib(pid_t pid, const char *name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::string key = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return strtod(line.c_str() + key.size(), nullptr);
    die(std::string("no ") + name + " in /proc/" + std::to_string(pid) + "/status");
}

}  // namespace

namespace {

struct resident {
    double hwm, guest, anon, file;  // KiB
};

/*
 * Runs the touch guest, which says "ready" once it has touched its pages
 * and then waits for a byte on its "TAP" (a pipe), and reads the child's
 * /proc status while it waits. `floor` runs it under quib-floor instead.
 */
resident touch_run(const paths &p, bool floor)
{
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0)
        die("pipe");
    int rd = fcntl(wake[0], F_DUPFD_CLOEXEC, 20);
    close(wake[0]);
    child c = monitor_run(p, 512, {"touch"}, rd);
    if (floor) {
        c = floor_run(p, 512, {"touch"});
        c.argv.insert(c.argv.begin() + 1, "--net-fd=3");
        c.fds = {{3, rd}};
    }
    int out, err;
    double t0 = now_s();
    pid_t pid = spawn(c, &out, &err);
    close(rd);
    std::string seen;
    char buf[256];
    while (seen.find("ready\n") == std::string::npos) {
        ssize_t n = read(out, buf, sizeof(buf));
        if (n <= 0) {
            outcome o = reap(pid, out, err, t0);
            die("touch guest ended early: " + o.out + o.err);
        }
        seen.append(buf, static_cast<size_t>(n));
    }
    resident r = {status_kib(pid, "VmHWM"), status_kib(pid, "RssShmem"), status_kib(pid, "RssAnon"),
                  status_kib(pid, "RssFile")};
    if (write(wake[1], "x", 1) != 1)
        die("cannot wake the guest");
    close(wake[1]);
    outcome o = reap(pid, out, err, t0);
    expect_status(o, 0, floor ? "quib-floor touch" : "dravo-quib touch");
    return r;
}

}  // namespace

void bench_memory(const paths &p, int rounds)
{
    std::vector<double> own, hwm, guest, anon, file, floor_own;
    for (int i = 0; i < rounds; i++) {
        resident m = touch_run(p, false);
        resident f = touch_run(p, true);
        hwm.push_back(m.hwm);
        guest.push_back(m.guest);
        anon.push_back(m.anon);
        file.push_back(m.file);
        own.push_back(m.hwm - m.guest);
        floor_own.push_back(f.hwm - f.guest);
    }
    row r;
    r.benchmark = "memory";
    r.unit = "KiB";
    r.what = "--mem=512, own pages";
    r.subject = "dravo-quib";
    r.s = summarize(own);
    r.reference = "floor";
    r.r = summarize(floor_own);
    r.kind = goal::abs_max;
    r.target = 2048;
    char note[256];
    snprintf(note, sizeof(note),
             "peak resident (VmHWM) %.0f KiB = guest pages (RssShmem) %.0f + the monitor's own %.0f; "
             "resident at the wait: %.0f KiB anonymous and %.0f KiB file-backed (binary and C library)",
             summarize(hwm).median, summarize(guest).median, summarize(own).median, summarize(anon).median,
             summarize(file).median);
    r.note = note;
    add_row(r);
}

namespace {

/*
 * Starts `burst` runs at once: one thread per run, all released together,
 * each spawning and reaping its own child. Returns the wall time from the
 * release to the last reaping; adds the children's CPU time to *cpu_s.
 */
double burst_of(const child &c, int burst, const char *what, double *cpu_s)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<outcome> results(static_cast<size_t>(burst));
    std::vector<std::thread> threads;
    for (int j = 0; j < burst; j++) {
        threads.emplace_back([&, j] {
            ready++;
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            results[static_cast<size_t>(j)] = run(c);
        });
    }
    while (ready.load() < burst)
        std::this_thread::yield();
    double t0 = now_s();
    go.store(true, std::memory_order_release);
    for (std::thread &t : threads)
        t.join();
    double wall = now_s() - t0;
    for (const outcome &o : results) {
        expect_status(o, 0, what);
        *cpu_s += static_cast<double>(o.ru.ru_utime.tv_sec + o.ru.ru_stime.tv_sec) +
                  static_cast<double>(o.ru.ru_utime.tv_usec + o.ru.ru_stime.tv_usec) * 1e-6;
    }
    return wall;
}

}  // namespace

void bench_density(const paths &p, int rounds)
{
    const int burst = 100;
    long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<double> wall_rate, cpu_rate, floor_wall_rate, pairs;
    for (int i = 0; i < rounds; i++) {
        double rate[2] = {0, 0};
        for (int k = 0; k < 2; k++) {
            bool mon = (i + k) % 2 == 0;
            double cpu = 0;
            double wall = burst_of(mon ? monitor_run(p, 2, {"halt"}, null_fd()) : floor_run(p, 2, {"halt"}), burst,
                                   mon ? "dravo-quib halt" : "quib-floor halt", &cpu);
            rate[mon ? 0 : 1] = burst / wall / static_cast<double>(ncpu);
            if (mon)
                cpu_rate.push_back(burst / cpu);
        }
        wall_rate.push_back(rate[0]);
        floor_wall_rate.push_back(rate[1]);
        pairs.push_back(rate[0] / rate[1]);
    }
    row r;
    r.benchmark = "density";
    r.what = "100 at once, --mem=2";
    r.unit = "runs/s/core";
    r.subject = "dravo-quib";
    r.s = summarize(wall_rate);
    r.reference = "floor";
    r.r = summarize(floor_wall_rate);
    r.kind = goal::abs_min;
    r.target = 100;
    char note[200];
    snprintf(note, sizeof(note),
             "100 runs over the wall time and %ld online CPUs; per CPU-second the children themselves used: "
             "%.0f runs",
             ncpu, summarize(cpu_rate).median);
    r.note = note;
    add_row(r, pairs);
}

void bench_loader(const paths &p, int rounds)
{
    constexpr size_t seg = 256u << 20;
    constexpr size_t mem_size = 512u << 20;
    // Halts with status 0: mov $0x100100, %eax (a zero halt record); mov $0x50a, %dx; out %eax, (%dx).
    elfgen::image img;
    elfgen::segment s;
    s.flags = PF_R | PF_X;
    s.data.assign(seg, 0);
    const uint8_t code[] = {0xb8, 0x00, 0x01, 0x10, 0x00, 0x66, 0xba, 0x0a, 0x05, 0xef, 0xf4};
    memcpy(s.data.data(), code, sizeof(code));
    img.segments.push_back(std::move(s));
    std::vector<uint8_t> bytes = elfgen::build(img);
    img.segments.clear();
    std::string file = p.tmpdir + "/big.elf";
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            die("cannot write " + file);
        close(fd);
    }
    size_t file_size = bytes.size();
    bytes = {};

    // Fresh guest-like memory every time: shared anonymous, as the monitor maps it.
    auto fresh = [&]() {
        void *m = mmap(nullptr, mem_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            die("mmap");
        return static_cast<uint8_t *>(m);
    };
    auto load_once = [&]() {
        uint8_t *mem = fresh();
        quib_gpa_t entry, end;
        double t0 = now_s();
        quib_elf_load(file.c_str(), mem, mem_size, &entry, &end);
        double t = now_s() - t0;
        if (entry != 0x100000 || end != 0x100000 + seg || mem[0x100000] != 0xb8)
            die("the loader did not place the image");
        munmap(mem, mem_size);
        return t;
    };
    auto pread_once = [&]() {
        uint8_t *mem = fresh();
        double t0 = now_s();
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        size_t done = 0;
        while (done < file_size) {
            ssize_t n = pread(fd, mem + done, file_size - done, static_cast<off_t>(done));
            if (n <= 0)
                die("pread");
            done += static_cast<size_t>(n);
        }
        close(fd);
        double t = now_s() - t0;
        munmap(mem, mem_size);
        return t;
    };
    pread_once();  // warm the page cache
    std::vector<double> load, rd, pairs;
    for (int i = 0; i < rounds; i++) {
        double tl = 0, tr = 0;
        for (int k = 0; k < 2; k++) {
            if ((i + k) % 2 == 0)
                tl = load_once();
            else
                tr = pread_once();
        }
        load.push_back(ms(tl));
        rd.push_back(ms(tr));
        pairs.push_back(tl / tr);
    }

    std::vector<double> whole;
    for (int i = 0; i < rounds; i++) {
        child c;
        c.argv = {p.monitor, "--mem=512", "--net=@3", file};
        c.fds = {{3, null_fd()}};
        outcome o = run(c);
        expect_status(o, 0, "dravo-quib with the 256 MiB image");
        whole.push_back(ms(o.wall_s));
    }
    unlink(file.c_str());

    row r;
    r.benchmark = "loader";
    r.what = "256 MiB segment";
    r.unit = "ms";
    r.subject = "quib_elf_load";
    r.s = summarize(load);
    r.reference = "pread alone";
    r.r = summarize(rd);
    r.kind = goal::ratio_max;
    r.target = 1.1;
    char note[160];
    snprintf(note, sizeof(note), "a whole dravo-quib run of this image (load, start, halt) takes %.1f ms (median)",
             summarize(whole).median);
    r.note = note;
    add_row(r, pairs);
}

// The extended monitor with none of its debugging options against the
// monitor itself: the optional modules must cost nothing when not asked for.
void bench_extended(const paths &p, int rounds)
{
    if (p.full_monitor.empty()) {
        fprintf(stderr, "quib-bench: extended skipped: no --full-monitor\n");
        return;
    }
    paths full = p;
    full.monitor = p.full_monitor;
    const std::string batches = "200", per_batch = "200";
    std::vector<double> call_base, call_full, call_pairs;
    for (int i = 0; i < rounds; i++) {
        outcome o[2];
        for (int k = 0; k < 2; k++) {
            int who = (i + k) % 2;
            o[who] = run(monitor_run(who ? full : p, 2, {"hcall", batches, per_batch}, null_fd()));
            expect_status(o[who], 0, who ? "dravo-quib-full hcall" : "dravo-quib hcall");
        }
        call_base.push_back(cycles(o[0], "walltime"));
        call_full.push_back(cycles(o[1], "walltime"));
        call_pairs.push_back(call_full.back() / call_base.back());
    }
    row r;
    r.benchmark = "extended";
    r.what = "walltime hypercall";
    r.unit = "cycles/call";
    r.subject = "dravo-quib-full";
    r.s = summarize(call_full);
    r.reference = "dravo-quib";
    r.r = summarize(call_base);
    r.kind = goal::ratio_max;
    r.target = 1.03;
    add_row(r, call_pairs);

    for (int mem : {2, 512}) {
        std::vector<double> base, ext, pairs;
        for (int i = 0; i < rounds * 2; i++) {
            double t[2] = {0, 0};
            for (int k = 0; k < 2; k++) {
                int who = (i + k) % 2;
                outcome o = run(monitor_run(who ? full : p, mem, {"halt"}, null_fd()));
                expect_status(o, 0, who ? "dravo-quib-full halt" : "dravo-quib halt");
                t[who] = o.wall_s;
            }
            base.push_back(ms(t[0]));
            ext.push_back(ms(t[1]));
            pairs.push_back(t[1] / t[0]);
        }
        row s;
        s.benchmark = "extended";
        s.what = "startup --mem=" + std::to_string(mem);
        s.unit = "ms";
        s.subject = "dravo-quib-full";
        s.s = summarize(ext);
        s.reference = "dravo-quib";
        s.r = summarize(base);
        s.kind = goal::ratio_max;
        s.target = 1.03;
        add_row(s, pairs);
    }
}

}  // namespace bench
