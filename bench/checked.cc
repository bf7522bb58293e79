// Checked access over a large range: what a 512 MiB puts, netwrite or netread
// costs in the protection maps, against the page-by-page walk they used to
// take. In-process: no guest, only the header's inline check on a VM handle.
#include <cstdio>
#include <vector>
#include <sys/mman.h>

#include "bench.h"
#include "quib_guest_mem.h"

namespace bench {

namespace {

constexpr size_t MEM_SIZE = size_t{1} << 30;
constexpr quib_gpa_t GPA = 0x200000;
constexpr size_t LEN = size_t{512} << 20;

// The former test: one page bit at a time.
bool marked_page_by_page(const uint64_t *map, quib_gpa_t gpa, quib_gpa_t end)
{
    for (uint64_t page = gpa >> QUIB_PAGE_SHIFT; page <= (end - 1) >> QUIB_PAGE_SHIFT; page++)
        if (map[page / 64] & (1ull << (page % 64)))
            return true;
    return false;
}

// The former checked access, the range test included.
void *checked_page_by_page(struct quib *q, quib_gpa_t gpa, size_t sz, bool write)
{
    quib_gpa_t end;
    if (gpa >= q->mem_size || __builtin_add_overflow(gpa, sz, &end) || end >= q->mem_size)
        die("range refused");
    if (sz && (marked_page_by_page(quib_core_unreadable, gpa, end) ||
               (write && marked_page_by_page(quib_core_unwritable, gpa, end))))
        die("range refused");
    return q->mem + gpa;
}

void *volatile sink;

// Nanoseconds per check over `n` checks; the barrier keeps each one from
// being hoisted out of the loop.
template <typename F>
double ns_per_check(int n, F check)
{
    double t0 = now();
    for (int i = 0; i < n; i++) {
        asm volatile("" ::: "memory");
        sink = check();
    }
    return (now() - t0) * 1e9 / n;
}

void one_case(struct quib *q, int rounds, const char *what, bool write, const char *words)
{
    constexpr int N_NEW = 20000, N_OLD = 200;
    std::vector<double> now_ns, before_ns;
    alternate(
        rounds,
        [&] {
            now_ns.push_back(
                ns_per_check(N_NEW, [&] { return quib_checked_range(q, GPA, LEN, write, "bench", 0); }));
        },
        [&] { before_ns.push_back(ns_per_check(N_OLD, [&] { return checked_page_by_page(q, GPA, LEN, write); })); });
    row r = {.benchmark = "checked", .what = what, .unit = "ns/check", .subject = "dravo-quib",
             .s = summarize(now_ns), .reference = "page-by-page walk", .r = summarize(before_ns)};
    char note[200];
    snprintf(note, sizeof(note), "%s; the page-by-page walk tests %zu bits, %.0f x as long (medians)", words,
             (write ? 2 : 1) * (LEN >> QUIB_PAGE_SHIFT), r.r.median / r.s.median);
    r.note = note;
    add_row(r, ratios(now_ns, before_ns));
}

}  // namespace

void bench_checked(const paths &, int rounds)
{
    // Reserved, never touched: the check only computes addresses.
    void *m = mmap(nullptr, MEM_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED)
        die("mmap");
    struct quib q = {.mem = static_cast<uint8_t *>(m), .mem_size = MEM_SIZE, .b = nullptr};

    // The usual guest: its text read-only below the range, nothing unreadable.
    quib_core_forget_protections();
    quib_core_protect(0x100000, 0x80000, PROT_READ | PROT_EXEC);
    one_case(&q, rounds, "512 MiB puts", false, "no word, the unreadable map has nothing marked");
    one_case(&q, rounds, "512 MiB netread", true, "2048 words of the unwritable map");
    quib_core_forget_protections();
    munmap(m, MEM_SIZE);
}

}  // namespace bench
