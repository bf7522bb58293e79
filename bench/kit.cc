// The guest kit's own cost, inside the bench guest: its memory routines
// against the string instructions, its heap against a bump allocator.
#include <string>
#include <vector>

#include "bench.h"

namespace bench {

namespace {

// One run of the bench guest; FIRST alternates who goes first inside it.
result guest_run(const paths &p, int mem_mib, std::vector<std::string> args, const char *what)
{
    std::vector<std::string> argv = {p.monitor, "--mem=" + std::to_string(mem_mib), "--net=@3", p.guest};
    argv.insert(argv.end(), args.begin(), args.end());
    result o = quibtest::run(command(argv, {{3, null_fd()}}));
    expect_status(o, 0, what);
    return o;
}

double figure(const result &o, const char *key)
{
    return static_cast<double>(field(o, key));
}

} // namespace

void bench_kit_memory(const paths &p, int rounds)
{
    // 1 MiB each: at about 2 us a guest instruction here, one call of each
    // per round is all a run can afford.
    const std::string bytes = "1048576";
    std::vector<double> movsb, stosb, cpy, move, set, cmp, len;
    int turn = 0;
    alternate(rounds, [&] {
        result o = guest_run(p, 8, {"strings", bytes, std::to_string(turn++ % 2)}, "bench guest strings");
        movsb.push_back(figure(o, "movsb"));
        stosb.push_back(figure(o, "stosb"));
        cpy.push_back(figure(o, "memcpy"));
        move.push_back(figure(o, "memmove"));
        set.push_back(figure(o, "memset"));
        cmp.push_back(figure(o, "memcmp"));
        len.push_back(figure(o, "strlen"));
    });
    // At least 0.9 x the instruction's speed: at most 1/0.9 x its time.
    struct subject {
        const char *what;
        std::vector<double> *s, *r;
        const char *reference;
    };
    const subject subjects[] = {
        {"memcpy", &cpy, &movsb, "rep movsb"},
        {"memmove, overlapping", &move, &movsb, "rep movsb"},
        {"memset", &set, &stosb, "rep stosb"},
        {"memcmp, equal", &cmp, &movsb, "rep movsb"},
        {"strlen", &len, &movsb, "rep movsb"},
    };
    for (const subject &s : subjects)
        add_row({.benchmark = "kit memory", .what = std::string(s.what) + ", 1 MiB", .unit = "cycles",
                 .subject = "kit", .s = summarize(*s.s), .reference = s.reference, .r = summarize(*s.r),
                 .kind = goal::ratio_max, .target = 1 / 0.9},
                ratios(*s.s, *s.r));
}

void bench_kit_heap(const paths &p, int rounds)
{
    std::vector<double> kit, bump;
    int turn = 0;
    alternate(rounds, [&] {
        result o = guest_run(p, 64, {"heap", "15", "300", std::to_string(turn++ % 2)}, "bench guest heap");
        kit.push_back(figure(o, "kit"));
        bump.push_back(figure(o, "bump"));
    });
    add_row({.benchmark = "kit heap", .what = "mixed malloc/free step", .unit = "cycles/step",
             .subject = "kit malloc, free", .s = summarize(kit), .reference = "bump allocator", .r = summarize(bump),
             .kind = goal::ratio_max, .target = 1.5,
             .note = "64 live blocks, 7/8 of 8-519 bytes, 1/8 of 600-8791; median of 15 batches of 300 steps"},
            ratios(kit, bump));
}

} // namespace bench
