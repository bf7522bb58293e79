// Soft-float arithmetic: double multiply-adds per second in a guest built in
// soft-float mode (a __muldf3 and an __adddf3 from libquib_softfp.a each)
// against the host FPU's native loop, and the same routines run natively on
// the host, which tells the routines' own cost from the guest's emulation.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"

namespace bench {

namespace {

uint64_t sum_bits(const result &o, const char *what)
{
    const char *at = strstr(o.out.c_str(), "sum=");
    uint64_t v = 0;
    if (!at || sscanf(at + 4, "%" SCNx64, &v) != 1)
        die(std::string(what) + ": no \"sum=\" in the output: " + o.out + o.err);
    return v;
}

// The guest's loop on the host FPU, with the guest's inputs; the loop is one
// dependency chain, a multiply then an add, as the guest's is.
double host_fpu(uint64_t n, uint64_t *sum)
{
    volatile double scale = 0.999999, step = 0.5;
    double k = scale, x = step, acc = 1.0;
    for (uint64_t i = 0; i < n / 10; i++)
        acc = acc * k + x;
    // The barriers keep the loop between the clock readings: without them
    // the compiler may compute it after the second.
    asm volatile("" : "+x"(acc)::"memory");
    double t0 = now();
    asm volatile("" : "+x"(acc)::"memory");
    for (uint64_t i = 0; i < n; i++)
        acc = acc * k + x;
    asm volatile("" : "+x"(acc)::"memory");
    double t1 = now();
    memcpy(sum, &acc, 8);
    return double(n) / (t1 - t0);
}

} // namespace

void bench_softfp(const paths &p, int rounds)
{
    // The guest runs some 3,500 multiply-adds a second where guest code is
    // emulated (see "This host"); 2,000 make a run of about half a second.
    const uint64_t guest_n = 2000, host_n = 20'000'000;
    std::vector<double> guest, host_soft, host_hard; // multiply-adds per second
    // Every run's result must be the host FPU's, bit for bit.
    uint64_t want_guest = 0, want_host = 0;
    host_fpu(guest_n, &want_guest);
    host_fpu(host_n, &want_host);
    auto soft = [&](const std::vector<std::string> &argv, uint64_t want, const char *what, std::vector<double> *into) {
        result o = quibtest::run(command(argv, {{3, null_fd()}}));
        expect_status(o, 0, what);
        if (sum_bits(o, what) != want)
            die(std::string(what) + ": the sum differs from the host FPU's: " + o.out);
        into->push_back(double(field(o, "n")) / (double(field(o, "ns")) * 1e-9));
    };
    alternate(
        rounds,
        [&] {
            soft({p.monitor, "--mem=2", "--net=@3", p.softfp_guest, std::to_string(guest_n)}, want_guest,
                 "soft-float guest", &guest);
        },
        [&] { soft({p.softfp_host, std::to_string(host_n)}, want_host, "soft-float on the host", &host_soft); },
        [&] {
            uint64_t sum;
            host_hard.push_back(host_fpu(host_n, &sum));
        });
    drop_first(&guest, &host_hard, &host_soft);

    stats g = summarize(guest), hs = summarize(host_soft), hh = summarize(host_hard);
    char note[256], host_note[160];
    snprintf(note, sizeof note,
             "the host FPU does %.0f x as many; the same soft-float code on the host %.0f x as many (what is left is "
             "the guest's emulation)",
             hh.median / g.median, hs.median / g.median);
    snprintf(host_note, sizeof host_note, "the host FPU does %.1f x as many: the routines' own cost",
             hh.median / hs.median);
    add_row({.benchmark = "soft-float", .what = "double multiply-add", .unit = "per second",
             .subject = "guest, libquib_softfp", .s = g, .reference = "host FPU, native loop", .r = hh,
             .ratio = g.median / hh.median, .note = note});
    add_row({.benchmark = "soft-float", .what = "double multiply-add", .unit = "per second",
             .subject = "host, libquib_softfp", .s = hs, .reference = "host FPU, native loop", .r = hh,
             .ratio = hs.median / hh.median, .note = host_note});
}

} // namespace bench
