// Child processes, statistics, alternation and the result table of the benchmark driver.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "bench.h"

namespace bench {

// Ends the driver with status 1. It must not return: field() has no return value to give after
// calling it.
void die(const std::string &why)
{
    fprintf(stderr, "quib-bench: %s\n", why.c_str());
    exit(1);
}

// Splits argv into program and arguments; an empty argv makes at() throw. Each pair in fds is the
// number in the child, then the descriptor here, as in bench_softfp, where {3, null_fd()} backs
// --net=@3.
quibtest::options command(std::vector<std::string> argv, std::vector<std::pair<int, int>> fds)
{
    quibtest::options o;
    o.program = argv.at(0);
    o.args.assign(argv.begin() + 1, argv.end());
    o.fds = std::move(fds);
    // Over eleven days, so in practice a benchmark is not cut short.
    o.timeout_s = 1e6;
    return o;
}

result run(std::vector<std::string> argv, std::vector<std::pair<int, int>> fds)
{
    return quibtest::run(command(std::move(argv), std::move(fds)));
}

// Opens /dev/null on the first call and hands out the same descriptor ever after; callers must not
// close it.
int null_fd()
{
    static int fd = -1;
    if (fd < 0) { // above the numbers children get, so that it is moved into place
        int raw = open("/dev/null", O_RDWR | O_CLOEXEC);
        fd = fcntl(raw, F_DUPFD_CLOEXEC, 20);
        close(raw);
        // One check covers both calls: if open failed, raw is -1 and the duplication fails too.
        if (fd < 0)
            die("cannot open /dev/null");
    }
    return fd;
}

// User plus system time. The microseconds may add up to more than a second, which the sum absorbs:
// 1.7 s and 0.6 s give 1 + 1,300,000e-6 = 2.3.
double cpu_s(const result &o)
{
    const struct rusage &u = o.usage;
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Starts n commands together and returns the seconds from the common start until the last has
// finished. Each thread prepares its command first, then waits, so preparation and thread creation
// stay out of the time. command_of is called from several threads at once and must allow that.
double at_once(int n, const std::function<quibtest::options(int)> &command_of, std::vector<result> *results)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Sized before any thread starts: each thread writes only its own slot, so no lock is needed
    // as long as the vector does not move.
    results->assign(static_cast<size_t>(n), result{});
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            quibtest::options c = command_of(i);
            ready++;
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            (*results)[static_cast<size_t>(i)] = quibtest::run(c);
        });
    }
    while (ready.load() < n)
        std::this_thread::yield();
    // The clock is read before the start signal, so no command can begin ahead of it.
    double t0 = now();
    go.store(true, std::memory_order_release);
    for (std::thread &t : threads)
        t.join();
    return now() - t0;
}

// Pairs the runs by index, so a[i] and b[i] should come from the same round; what the longer list
// has beyond the other is left out.
std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> q;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        q.push_back(a[i] / b[i]);
    return q;
}

// Calls every subject once a round, the starting one moving on by one each time, so that none
// always runs first: A B C, then B C A, then C A B. Empty functions are left out, and with no
// subject left the inner loop never reaches the modulo by zero.
void alternate_turns(int rounds, const std::vector<std::function<void()>> &subjects)
{
    std::vector<const std::function<void()> *> turn;
    for (const std::function<void()> &s : subjects)
        if (s)
            turn.push_back(&s);
    const size_t n = turn.size();
    for (int i = 0; i < rounds; i++)
        for (size_t k = 0; k < n; k++)
            (*turn[(static_cast<size_t>(i) + k) % n])();
}

// Finds "key=" where a word begins, at the start of the output or after a space or newline. For
// key "n" in "len=9 n=5", the match inside "len=" is passed over and the result is 5. A missing
// key ends the driver.
uint64_t field(const result &o, const char *key)
{
    std::string k = std::string(key) + "=";
    size_t at = 0;
    while ((at = o.out.find(k, at)) != std::string::npos) {
        if (at == 0 || o.out[at - 1] == ' ' || o.out[at - 1] == '\n')
            return strtoull(o.out.c_str() + at + k.size(), nullptr, 10);
        at += k.size();
    }
    die("no \"" + k + "\" in the output: " + o.out + o.err);
}

void expect_status(const result &o, int status, const char *what)
{
    if (o.status != status)
        die(std::string(what) + ": exit status " + std::to_string(o.status) + " (signal " +
            std::to_string(o.signal) + "), expected " + std::to_string(status) + "; stderr: " + o.err);
}

namespace {

// Interpolates between the two nearest values; the input must be in ascending order. For {10, 20,
// 30, 40} and q = 0.25, pos is 0.75, so the result is 10 * 0.25 + 20 * 0.75 = 17.5.
double quantile(const std::vector<double> &sorted, double q)
{
    if (sorted.empty())
        return NAN;
    double pos = q * static_cast<double>(sorted.size() - 1);
    size_t lo = static_cast<size_t>(pos);
    // Held at the last element, as q = 1 or a single value would otherwise read past the end.
    size_t hi = std::min(lo + 1, sorted.size() - 1);
    double frac = pos - static_cast<double>(lo);
    return sorted[lo] * (1 - frac) + sorted[hi] * frac;
}

// The result table in the order the rows were added; add_row() fills it, print_table() and
// write_csv() read it.
std::vector<row> rows;

// abs_max is strict where the other goals include their target; goal_text() prints the same signs
// and must be kept in step. A NAN fails every comparison, so a goal without a figure counts as
// missed.
bool met(const row &r)
{
    switch (r.kind) {
    case goal::ratio_max: return r.ratio <= r.target;
    case goal::ratio_min: return r.ratio >= r.target;
    case goal::abs_max: return r.s.median < r.target;
    case goal::abs_min: return r.s.median >= r.target;
    case goal::none: break;
    }
    return true;
}

std::string goal_text(const row &r)
{
    char buf[64];
    switch (r.kind) {
    case goal::ratio_max: snprintf(buf, sizeof(buf), "ratio <= %g", r.target); break;
    case goal::ratio_min: snprintf(buf, sizeof(buf), "ratio >= %g", r.target); break;
    case goal::abs_max: snprintf(buf, sizeof(buf), "< %g %s", r.target, r.unit.c_str()); break;
    case goal::abs_min: snprintf(buf, sizeof(buf), ">= %g %s", r.target, r.unit.c_str()); break;
    case goal::none: return "-";
    }
    return buf;
}

std::string verdict(const row &r)
{
    if (r.kind == goal::none)
        return "info";
    return met(r) ? "met" : "MISSED";
}

// Three significant figures, without exponents for the sizes seen here.
std::string num(double v)
{
    if (std::isnan(v))
        return "-";
    char buf[32];
    double a = std::fabs(v);
    if (a >= 1000)
        snprintf(buf, sizeof(buf), "%.0f", v);
    else if (a >= 100)
        snprintf(buf, sizeof(buf), "%.1f", v);
    else if (a >= 10)
        snprintf(buf, sizeof(buf), "%.2f", v);
    else
        snprintf(buf, sizeof(buf), "%.3f", v);
    return buf;
}

// Quotes a field only if it holds a comma or a quote, and doubles the quotes inside: 5" disk
// becomes "5"" disk".
std::string csv_field(const std::string &s)
{
    if (s.find_first_of(",\"") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

}  // namespace

// Takes a copy because it sorts. One value becomes the median, both quartiles and both extremes;
// no values give NAN throughout with n = 0.
stats summarize(std::vector<double> v)
{
    stats s;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    if (v.empty()) {
        s.median = s.p25 = s.p75 = s.min = s.max = NAN;
        return s;
    }
    s.median = quantile(v, 0.5);
    s.p25 = quantile(v, 0.25);
    s.p75 = quantile(v, 0.75);
    s.min = v.front();
    s.max = v.back();
    return s;
}

// Sets the ratio itself, replacing whatever the caller put there: NAN without a reference, else
// the median of pairs if there are any, else the ratio of the two medians. Pairs of 2, 3 and 10
// give 3, so one odd round has little weight.
void add_row(row r, const std::vector<double> &pairs)
{
    if (r.reference.empty())
        r.ratio = NAN;
    else if (!pairs.empty())
        r.ratio = summarize(pairs).median;
    else
        r.ratio = r.s.median / r.r.median;
    // Progress on stderr, so a long run shows where it is.
    fprintf(stderr, "  %-10s %-24s %s %s\n", r.benchmark.c_str(), r.what.c_str(), num(r.s.median).c_str(),
            r.unit.c_str());
    rows.push_back(r);
}

void print_table()
{
    printf("%-10s %-22s %-16s %-14s %10s %21s  %-22s %10s %21s %7s  %-18s %s\n", "benchmark", "case", "unit",
           "subject", "median", "p25-p75", "reference", "median", "p25-p75", "ratio", "goal", "verdict");
    for (const row &r : rows) {
        std::string spread = num(r.s.p25) + "-" + num(r.s.p75);
        // Without a reference its columns show "-" rather than the figures of an unset r.
        std::string rspread = r.reference.empty() ? "-" : num(r.r.p25) + "-" + num(r.r.p75);
        printf("%-10s %-22s %-16s %-14s %10s %21s  %-22s %10s %21s %7s  %-18s %s\n", r.benchmark.c_str(),
               r.what.c_str(), r.unit.c_str(), r.subject.c_str(), num(r.s.median).c_str(), spread.c_str(),
               r.reference.empty() ? "-" : r.reference.c_str(), r.reference.empty() ? "-" : num(r.r.median).c_str(),
               rspread.c_str(), num(r.ratio).c_str(), goal_text(r).c_str(), verdict(r).c_str());
    }
    for (const row &r : rows)
        if (!r.note.empty())
            printf("note: %s %s: %s\n", r.benchmark.c_str(), r.what.c_str(), r.note.c_str());
}

void write_csv(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        die("cannot write " + path + ": " + strerror(errno));
    fprintf(f, "benchmark,case,unit,subject,median,p25,p75,min,max,runs,reference,ref_median,ref_p25,ref_p75,"
               "ref_min,ref_max,ref_runs,ratio,goal,verdict,note\n");
    for (const row &r : rows) {
        fprintf(f, "%s,%s,%s,%s,%.6g,%.6g,%.6g,%.6g,%.6g,%zu,%s,", csv_field(r.benchmark).c_str(),
                csv_field(r.what).c_str(), csv_field(r.unit).c_str(), csv_field(r.subject).c_str(), r.s.median,
                r.s.p25, r.s.p75, r.s.min, r.s.max, r.s.n, csv_field(r.reference).c_str());
        // Seven commas stand for the six reference figures and the ratio, so that goal, verdict
        // and note stay in their columns.
        if (r.reference.empty())
            fprintf(f, ",,,,,,,");
        else
            fprintf(f, "%.6g,%.6g,%.6g,%.6g,%.6g,%zu,%.6g,", r.r.median, r.r.p25, r.r.p75, r.r.min, r.r.max, r.r.n,
                    r.ratio);
        fprintf(f, "%s,%s,%s\n", csv_field(goal_text(r)).c_str(), verdict(r).c_str(), csv_field(r.note).c_str());
    }
    fclose(f);
}

}  // namespace bench
