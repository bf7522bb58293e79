// Benchmarks of the monitor's own work: hypercalls, start-up, memory, density, loading.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/mman.h>
#include <unistd.h>

#include "bench.h"
#include "elfgen.h"
#include "quib_elf.h"

namespace bench {

namespace {

// Only the binary differs between the plain and the hardened run. net_fd is handed to command
// paired with 3, the number that --net=@3 names. Guest arguments must come after the guest's path.
quibtest::options monitor_run(const paths &p, int mem_mib, const std::vector<std::string> &guest_args, int net_fd,
                              bool hardened = false)
{
    std::vector<std::string> argv = {hardened ? p.hardened : p.monitor, "--mem=" + std::to_string(mem_mib),
                                     "--net=@3", p.guest};
    argv.insert(argv.end(), guest_args.begin(), guest_args.end());
    return command(argv, {{3, net_fd}});
}

// The floor takes its memory size as a plain number and gets no network descriptor here. Guest and
// guest arguments are those of monitor_run, so paired runs do the same guest work.
quibtest::options floor_run(const paths &p, int mem_mib, const std::vector<std::string> &guest_args)
{
    std::vector<std::string> argv = {p.floor, std::to_string(mem_mib), p.guest};
    argv.insert(argv.end(), guest_args.begin(), guest_args.end());
    return command(argv);
}

double cycles(const result &o, const char *key)
{
    return static_cast<double>(field(o, key));
}

// Wall times arrive in seconds while the rows are in ms: 0.0125 becomes 12.5.
double ms(double s)
{
    return s * 1e3;
}

}  // namespace

// Cycles become nanoseconds through the tsc_hz that the same run reports: 1500 cycles at
// 3,000,000,000 Hz are 500 ns.
double floor_bare_ns(const paths &p, const std::string &shape, size_t len)
{
    result o = quibtest::run(floor_run(p, 2, {"bare", shape, std::to_string(len), "100", "100"}));
    expect_status(o, 0, "quib-floor bare");
    return cycles(o, "bare") * 1e9 / static_cast<double>(field(o, "tsc_hz"));
}

void bench_hypercall(const paths &p, int rounds)
{
    // Per run: 200 batches of 200 calls; each run reports its median batch.
    const std::string batches = "200", per_batch = "200";
    // One monitor run yields both a walltime and a puts sample. hard stays empty without a
    // hardened binary, and that later suppresses its row.
    std::vector<double> wall, puts, bare, hard;
    auto hcall = [&](bool hardened) {
        result o = quibtest::run(monitor_run(p, 2, {"hcall", batches, per_batch}, null_fd(), hardened));
        expect_status(o, 0, hardened ? "hardened dravo-quib hcall" : "dravo-quib hcall");
        return o;
    };
    // Handed to alternate even when it is empty, so alternate has to skip an empty function:
    // calling one throws std::bad_function_call.
    std::function<void()> hardened;
    if (!p.hardened.empty())
        hardened = [&] { hard.push_back(cycles(hcall(true), "walltime")); };
    alternate(
        rounds,
        [&] {
            result o = hcall(false);
            wall.push_back(cycles(o, "walltime"));
            puts.push_back(cycles(o, "puts"));
        },
        [&] {
            // Arguments are shape, length, batches and calls per batch. The batch counts must
            // match those of hcall, or the two medians would rest on different amounts of work.
            result o = quibtest::run(floor_run(p, 2, {"bare", "walltime", "0", batches, per_batch}));
            expect_status(o, 0, "quib-floor bare");
            bare.push_back(cycles(o, "bare"));
        },
        hardened);
    const char *floor = "floor: bare OUT exit";
    // The goal is on monitor over floor: with a floor of 2000 cycles, 1.05 allows 2100.
    add_row({.benchmark = "hypercall", .what = "walltime", .unit = "cycles/call", .subject = "dravo-quib",
             .s = summarize(wall), .reference = floor, .r = summarize(bare), .kind = goal::ratio_max,
             .target = 1.05},
            ratios(wall, bare));
    // No goal is set for this row. Its reference is still the bare exit of the walltime shape with
    // length 0.
    add_row({.benchmark = "hypercall", .what = "puts, 0 bytes", .unit = "cycles/call", .subject = "dravo-quib",
             .s = summarize(puts), .reference = floor, .r = summarize(bare)},
            ratios(puts, bare));
    // The reference changes from the floor to the plain monitor, so this ratio shows what
    // hardening adds.
    if (!hard.empty())
        add_row({.benchmark = "hypercall", .what = "walltime", .unit = "cycles/call",
                 .subject = "dravo-quib hardened", .s = summarize(hard), .reference = "dravo-quib",
                 .r = summarize(wall), .kind = goal::ratio_max, .target = 1.05},
                ratios(hard, wall));
}

// Each sample is the wall time of a whole process whose guest only halts, so it covers set-up,
// guest start and teardown. Each memory size gets its own vectors and rows, which shows whether
// the cost grows with --mem.
void bench_startup(const paths &p, int rounds)
{
    for (int mem : {2, 64, 512, 1024}) {
        std::vector<double> mon, flo, qemu_all, hard;  // ms; qemu_all NaN where not measured
        std::string qemu_error;
        // The exit status is checked before the time is stored, as a run that failed early would
        // otherwise look like a fast start.
        auto halt = [&](const quibtest::options &c, const char *what, std::vector<double> *into) {
            result o = quibtest::run(c);
            expect_status(o, 0, what);
            into->push_back(ms(o.wall_s));
        };
        std::function<void()> hardened;
        if (!p.hardened.empty())
            hardened = [&] { halt(monitor_run(p, mem, {"halt"}, null_fd(), true), "hardened dravo-quib halt", &hard); };
        alternate(
            rounds, [&] { halt(monitor_run(p, mem, {"halt"}, null_fd()), "dravo-quib halt", &mon); },
            [&] { halt(floor_run(p, mem, {"halt"}), "quib-floor halt", &flo); },
            [&] {
                // A round without a measurement still stores an entry, which keeps qemu_all[i] in
                // step with mon[i]. After the first failure QEMU is not started again.
                if (p.qemu.empty() || !qemu_error.empty()) {
                    qemu_all.push_back(NAN);
                    return;
                }
                // The isa-debug-exit device ends QEMU with (value << 1) | 1, so a guest can't
                // produce status 0 this way and expect_status with 0 would not fit.
                result o = run({p.qemu, "-M", "microvm,x-option-roms=off,rtc=off,pit=off,pic=off,isa-serial=off",
                                "-accel", "kvm", "-cpu", "host", "-m", std::to_string(mem) + "M", "-nodefaults",
                                "-no-user-config", "-nographic", "-display", "none", "-device",
                                "isa-debug-exit,iobase=0xf4,iosize=4", "-kernel", p.qemu_guest});
                // The guest writes 1 to the exit port, which QEMU turns into status 3.
                if (o.status != 3)
                    qemu_error = "exit status " + std::to_string(o.status) + ": " + o.err;
                qemu_all.push_back(o.status == 3 ? ms(o.wall_s) : NAN);
            },
            hardened);
        std::vector<double> qemu, qemu_pairs;
        // Pairs are formed before the gaps are dropped, so each ratio uses two times from the same
        // round: 120 ms against 4 ms gives 30.
        for (size_t i = 0; i < qemu_all.size(); i++)
            if (!std::isnan(qemu_all[i])) {
                qemu.push_back(qemu_all[i]);
                qemu_pairs.push_back(qemu_all[i] / mon[i]);
            }
        const std::string what = "--mem=" + std::to_string(mem);
        add_row({.benchmark = "startup", .what = what, .unit = "ms", .subject = "dravo-quib", .s = summarize(mon),
                 .reference = "floor", .r = summarize(flo), .kind = goal::ratio_max, .target = 1.2},
                ratios(mon, flo));
        if (!hard.empty())
            add_row({.benchmark = "startup", .what = what, .unit = "ms", .subject = "dravo-quib hardened",
                     .s = summarize(hard), .reference = "dravo-quib", .r = summarize(mon), .kind = goal::ratio_max,
                     .target = 1.05},
                    ratios(hard, mon));

        // Here the monitor is the reference and the goal is a lower bound: if the monitor takes 5
        // ms, QEMU has to take at least 100 ms.
        row q = {.benchmark = "startup", .what = what, .unit = "ms", .subject = "qemu microvm",
                 .reference = "dravo-quib", .r = summarize(mon), .kind = goal::ratio_min, .target = 20};
        if (p.qemu.empty())
            q.note = "not measurable: qemu-system-x86_64 is not installed";
        else if (!qemu_error.empty())
            q.note = "not measurable: " + qemu_error;
        // A row is added even without a result, with its goal cleared and the reason as its note.
        // One failed round is enough to come here, and samples from earlier rounds are then left
        // out too.
        if (!q.note.empty()) {
            q.kind = goal::none;
            q.s = summarize({});
            add_row(q);
        } else {
            q.s = summarize(qemu);
            // This figure divides two medians, unlike the row's own ratios, which are taken round
            // by round against the monitor.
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
    // The colon belongs to the key, so a longer field name with the same beginning can't match.
    // strtod then skips the padding and stops before "kB".
    std::string key = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return strtod(line.c_str() + key.size(), nullptr);
    // Also reached when the process is gone, since the file then can't be opened and the loop
    // reads no line.
    die(std::string("no ") + name + " in /proc/" + std::to_string(pid) + "/status");
}

}  // namespace

namespace {

// hwm is a peak over the process's life so far; the other three are the values at the moment of
// reading.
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
    // The guest reads from wake[0] and this process keeps wake[1]. Close-on-exec keeps the write
    // end from leaking into the child across exec.
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0)
        die("pipe");
    // Moves the read end to descriptor 20 or higher, clear of 3, the number under which the child
    // is to have it.
    int rd = fcntl(wake[0], F_DUPFD_CLOEXEC, 20);
    close(wake[0]);
    quibtest::options c = monitor_run(p, 512, {"touch"}, rd);
    if (floor)
        c = command({p.floor, "--net-fd=3", "512", p.guest, "touch"}, {{3, rd}});
    quibtest::spawned child = quibtest::spawn(c);
    // The options hold only the descriptor's number, so it has to stay open until spawn has
    // returned.
    close(rd);
    std::string seen;
    char buf[256];
    // Output is collected because a read may split the word: "rea" and then "dy\n" still match
    // once joined.
    while (seen.find("ready\n") == std::string::npos) {
        // A missing output pipe, a read error and end of file are treated alike: the guest stopped
        // before it was ready. Reaping it gathers the rest of its output for the message.
        ssize_t n = child.out < 0 ? -1 : read(child.out, buf, sizeof(buf));
        if (n <= 0) {
            result o = quibtest::reap(child);
            die("touch guest ended early: " + seen + o.out + o.err);
        }
        seen.append(buf, static_cast<size_t>(n));
    }
    const pid_t pid = child.pid;
    // Must happen before the byte is written, while the guest is still blocked; afterwards it may
    // exit and take these fields with it. Guest memory is a shared anonymous mapping, which Linux
    // counts under RssShmem, and this separates it from the monitor's own pages.
    resident r = {status_kib(pid, "VmHWM"), status_kib(pid, "RssShmem"), status_kib(pid, "RssAnon"),
                  status_kib(pid, "RssFile")};
    if (write(wake[1], "x", 1) != 1)
        die("cannot wake the guest");
    close(wake[1]);
    result o = quibtest::reap(child);
    expect_status(o, 0, floor ? "quib-floor touch" : "dravo-quib touch");
    return r;
}

}  // namespace

// Each round measures the monitor and then the floor with the same guest and memory size, and
// keeps the difference between peak and guest pages for both.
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
        // For example, a peak of 132,000 KiB with 131,000 KiB of guest pages leaves 1,000 KiB for
        // the monitor.
        own.push_back(m.hwm - m.guest);
        floor_own.push_back(f.hwm - f.guest);
    }
    char note[256];
    snprintf(note, sizeof(note),
             "peak resident (VmHWM) %.0f KiB = guest pages (RssShmem) %.0f + the monitor's own %.0f; "
             "resident at the wait: %.0f KiB anonymous and %.0f KiB file-backed (binary and C library)",
             summarize(hwm).median, summarize(guest).median, summarize(own).median, summarize(anon).median,
             summarize(file).median);
    // The limit of 2048 KiB, or 2 MiB, applies to the monitor's own pages directly. The floor is
    // shown for comparison and no ratios are passed.
    add_row({.benchmark = "memory", .what = "--mem=512, own pages", .unit = "KiB", .subject = "dravo-quib",
             .s = summarize(own), .reference = "floor", .r = summarize(floor_own), .kind = goal::abs_max,
             .target = 2048, .note = note});
}

namespace {

// `burst` runs of c at once: the wall time; adds the children's CPU time to *cpu.
double burst_of(const quibtest::options &c, int burst, const char *what, double *cpu)
{
    // CPU time is added to *cpu, not assigned, so the caller has to start it at zero. Each run's
    // status is checked, as a failed run must not count towards throughput.
    std::vector<result> results;
    double wall = at_once(burst, [&](int) { return c; }, &results);
    for (const result &o : results) {
        expect_status(o, 0, what);
        *cpu += cpu_s(o);
    }
    return wall;
}

}  // namespace

void bench_density(const paths &p, int rounds)
{
    const int burst = 100;
    long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<double> wall_rate, cpu_rate, floor_wall_rate;
    // Stores runs per second per online CPU and returns the CPU seconds used: 100 runs in 0.125 s
    // on 8 CPUs make 800 runs per second, or 100 per core.
    auto rate = [&](const quibtest::options &c, const char *what, std::vector<double> *into) {
        double cpu = 0;
        double wall = burst_of(c, burst, what, &cpu);
        into->push_back(burst / wall / static_cast<double>(ncpu));
        return cpu;
    };
    // The monitor's CPU seconds become a second rate: 100 runs that used 0.5 s give 200 runs per
    // CPU-second. The floor's CPU time is not kept.
    alternate(
        rounds,
        [&] { cpu_rate.push_back(burst / rate(monitor_run(p, 2, {"halt"}, null_fd()), "dravo-quib halt", &wall_rate)); },
        [&] { rate(floor_run(p, 2, {"halt"}), "quib-floor halt", &floor_wall_rate); });
    char note[200];
    snprintf(note, sizeof(note),
             "100 runs over the wall time and %ld online CPUs; per CPU-second the children themselves used: "
             "%.0f runs",
             ncpu, summarize(cpu_rate).median);
    // The goal is a minimum for the monitor's own rate per core; the ratios to the floor are
    // passed along without a goal.
    add_row({.benchmark = "density", .what = "100 at once, --mem=2", .unit = "runs/s/core", .subject = "dravo-quib",
             .s = summarize(wall_rate), .reference = "floor", .r = summarize(floor_wall_rate),
             .kind = goal::abs_min, .target = 100, .note = note},
            ratios(wall_rate, floor_wall_rate));
}

// Compares the loader with a plain read of the same file into the same kind of memory, so the
// ratio shows what parsing and placing the image add to the copy.
void bench_loader(const paths &p, int rounds)
{
    // Guest memory is twice the segment, which leaves room for the segment at its load address of
    // 1 MiB and, in pread_once, for the whole file with its headers.
    constexpr size_t seg = 256u << 20;
    constexpr size_t mem_size = 512u << 20;
    // Halts with status 0: mov $0x100100, %eax (a zero halt record); mov $0x50a, %dx; out %eax, (%dx).
    elfgen::image img;
    elfgen::segment s;
    s.flags = PF_R | PF_X;
    // The zeros are stored as real file data, so there are 256 MiB to be copied and not just
    // memory to be cleared.
    s.data.assign(seg, 0);
    const uint8_t code[] = {0xb8, 0x00, 0x01, 0x10, 0x00, 0x66, 0xba, 0x0a, 0x05, 0xef, 0xf4};
    memcpy(s.data.data(), code, sizeof(code));
    img.segments.push_back(std::move(s));
    std::vector<uint8_t> bytes = elfgen::build(img);
    // Frees the segment's 256 MiB, which the built file image no longer needs.
    img.segments.clear();
    std::string file = p.tmpdir + "/big.elf";
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !quibtest::write_all(fd, bytes.data(), bytes.size()))
            die("cannot write " + file);
        close(fd);
    }
    // Has to be taken before bytes is emptied; pread_once reads exactly this many bytes.
    size_t file_size = bytes.size();
    bytes = {};

    // Fresh guest-like memory every time: shared anonymous, as the monitor maps it.
    auto fresh = [&]() {
        // The mapping is not populated in advance, so the page faults fall into the timed part of
        // both the loader and the plain read. Reusing a mapping would hide that cost after the
        // first round.
        void *m = mmap(nullptr, mem_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            die("mmap");
        return static_cast<uint8_t *>(m);
    };
    auto load_once = [&]() {
        uint8_t *mem = fresh();
        quib_gpa_t entry, end;
        double t0 = now();
        quib_elf_load(file.c_str(), mem, mem_size, &entry, &end);
        double t = now() - t0;
        // Checked after the clock has stopped. The end must be 0x100000 + 0x10000000 = 0x10100000,
        // and the first byte must be that of the code.
        if (entry != 0x100000 || end != 0x100000 + seg || mem[0x100000] != 0xb8)
            die("the loader did not place the image");
        munmap(mem, mem_size);
        return t;
    };
    // Opening and closing the file is timed here too, because quib_elf_load is given a path and
    // has to open the file itself.
    auto pread_once = [&]() {
        uint8_t *mem = fresh();
        double t0 = now();
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        size_t done = 0;
        while (done < file_size) {
            // pread may return less than was asked for, so each pass continues at offset done. A
            // return of 0 also ends the benchmark, since the loop would otherwise never finish on
            // a file that is too short.
            ssize_t n = pread(fd, mem + done, file_size - done, static_cast<off_t>(done));
            if (n <= 0)
                die("pread");
            done += static_cast<size_t>(n);
        }
        close(fd);
        double t = now() - t0;
        munmap(mem, mem_size);
        return t;
    };
    pread_once();  // warm the page cache
    std::vector<double> load, rd;
    alternate(rounds, [&] { load.push_back(ms(load_once())); }, [&] { rd.push_back(ms(pread_once())); });

    std::vector<double> whole;
    // These complete runs feed only the note, not the ratio, and need the file to stay in place
    // until the loop ends.
    for (int i = 0; i < rounds; i++) {
        result o = run({p.monitor, "--mem=512", "--net=@3", file}, {{3, null_fd()}});
        expect_status(o, 0, "dravo-quib with the 256 MiB image");
        whole.push_back(ms(o.wall_s));
    }
    unlink(file.c_str());

    char note[160];
    snprintf(note, sizeof(note), "a whole dravo-quib run of this image (load, start, halt) takes %.1f ms (median)",
             summarize(whole).median);
    // With a plain read of 50 ms, the limit of 1.1 allows the loader 55 ms.
    add_row({.benchmark = "loader", .what = "256 MiB segment", .unit = "ms", .subject = "quib_elf_load",
             .s = summarize(load), .reference = "pread alone", .r = summarize(rd), .kind = goal::ratio_max,
             .target = 1.1, .note = note},
            ratios(load, rd));
}

// Both guests run under the same monitor with the same options, so what differs between the two
// times comes from the guest image.
void bench_kit_startup(const paths &p, int rounds)
{
    // The least guest: mov $0x100100, %eax (a zero halt record in its own
    // segment); mov $0x50a, %dx; out %eax, (%dx). Whatever a kit guest takes
    // beyond it is the kit's start-up and its larger image.
    elfgen::segment s;
    s.flags = PF_R | PF_X;
    // The image loads at 0x100000 and the halt record is at 0x100100, offset 0x100. A size of
    // 0x110 therefore puts 16 zero bytes there, inside the segment.
    s.data.assign(0x110, 0);
    const uint8_t code[] = {0xb8, 0x00, 0x01, 0x10, 0x00, 0x66, 0xba, 0x0a, 0x05, 0xef, 0xf4};
    memcpy(s.data.data(), code, sizeof(code));
    elfgen::image img;
    img.segments.push_back(std::move(s));
    std::vector<uint8_t> bytes = elfgen::build(img);
    std::string least = p.tmpdir + "/least-guest.elf";
    int fd = open(least.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !quibtest::write_all(fd, bytes.data(), bytes.size()))
        die("cannot write " + least);
    close(fd);

    for (int mem : {2, 64, 512, 1024}) {
        std::vector<double> kit, bare;  // ms
        auto halt = [&](const std::string &guest, const char *what, std::vector<double> *into) {
            result o = quibtest::run(command(
                {p.monitor, "--mem=" + std::to_string(mem), "--net=@3", guest}, {{3, null_fd()}}));
            expect_status(o, 0, what);
            into->push_back(ms(o.wall_s));
        };
        alternate(
            rounds, [&] { halt(p.kit_guest, "kit guest halt", &kit); },
            [&] { halt(least, "least guest halt", &bare); });
        // If the least guest takes 10 ms, the kit guest may take 11.5 ms.
        add_row({.benchmark = "kit start-up", .what = "--mem=" + std::to_string(mem), .unit = "ms",
                 .subject = "kit guest", .s = summarize(kit), .reference = "three-instruction guest",
                 .r = summarize(bare), .kind = goal::ratio_max, .target = 1.15},
                ratios(kit, bare));
    }
    // Removed only after the last memory size, because every round loads the file again.
    unlink(least.c_str());
}

// The extended monitor with none of its debugging options against the
// monitor itself: the optional modules must cost nothing when not asked for.
void bench_extended(const paths &p, int rounds)
{
    // The extended monitor is optional: without it no row is added, and the message goes to
    // stderr.
    if (p.full_monitor.empty()) {
        fprintf(stderr, "quib-bench: extended skipped: no --full-monitor\n");
        return;
    }
    // Only the monitor path is replaced in the copy, so monitor_run builds otherwise identical
    // commands for both sides.
    paths full = p;
    full.monitor = p.full_monitor;
    const std::string batches = "200", per_batch = "200";
    std::vector<double> call_base, call_full;
    auto hcall = [&](const paths &m, const char *what, std::vector<double> *into) {
        result o = quibtest::run(monitor_run(m, 2, {"hcall", batches, per_batch}, null_fd()));
        expect_status(o, 0, what);
        into->push_back(cycles(o, "walltime"));
    };
    alternate(
        rounds, [&] { hcall(p, "dravo-quib hcall", &call_base); },
        [&] { hcall(full, "dravo-quib-full hcall", &call_full); });
    // A base of 2000 cycles per call allows 2060 under this limit.
    add_row({.benchmark = "extended", .what = "walltime hypercall", .unit = "cycles/call",
             .subject = "dravo-quib-full", .s = summarize(call_full), .reference = "dravo-quib",
             .r = summarize(call_base), .kind = goal::ratio_max, .target = 1.03},
            ratios(call_full, call_base));

    for (int mem : {2, 512}) {
        std::vector<double> base, ext;
        auto halt = [&](const paths &m, const char *what, std::vector<double> *into) {
            result o = quibtest::run(monitor_run(m, mem, {"halt"}, null_fd()));
            expect_status(o, 0, what);
            into->push_back(ms(o.wall_s));
        };
        // Takes twice as many samples per side as the hypercall part above: 10 rounds become 20.
        alternate(
            rounds * 2, [&] { halt(p, "dravo-quib halt", &base); },
            [&] { halt(full, "dravo-quib-full halt", &ext); });
        add_row({.benchmark = "extended", .what = "startup --mem=" + std::to_string(mem), .unit = "ms",
                 .subject = "dravo-quib-full", .s = summarize(ext), .reference = "dravo-quib",
                 .r = summarize(base), .kind = goal::ratio_max, .target = 1.03},
                ratios(ext, base));
    }
}

}  // namespace bench
