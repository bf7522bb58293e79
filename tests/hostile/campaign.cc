/*
 * Runs the hostile guest's "fuzz" scenario for a range of seeds, in parallel,
 * and judges every run: no signal, exit status 0 or 1, every line on standard
 * error one of the monitor's documented messages, no sanitizer report, and
 * the outcome the guest predicted for its malformed request.
 *
 *   quib_hostile_campaign --monitor=PATH --guest=PATH [--seeds=FIRST:COUNT]
 *       [--jobs=N] [--timeout=SECONDS] [--wrap="valgrind --error-exitcode=3 ..."]
 *       [--block=FILE]
 *
 * With --block (a monitor with the block module) the scenario is "blkfuzz"
 * on FILE as the guest's device, read-only for every fourth seed.
 *
 * The guest's network device is one end of a datagram socket pair, handed
 * over as descriptor 3, with two frames already queued for it. Exit status:
 * 0 when every run passed, 1 otherwise, 77 when /dev/kvm is not usable.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <regex.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "messages.h"
#include "runner.h"
#include "util.h"

namespace {

using quibtest::now;

// Worker threads claim seed offsets from one atomic counter, start the monitor once per seed
// through run_seed and pass the captured output to judge, where an empty string means a pass.
// Tallies, the failure list and the report lines are shared under one mutex. The message prefix
// and the compiled patterns are globals: main sets the prefix first, because the patterns have it
// built in, and compiles them before any worker starts. Workers only read both, and the patterns
// are freed after the last join.
struct config {
    std::string monitor;
    std::string guest;
    uint64_t first = 1;
    uint64_t count = 300;
    unsigned jobs = 0;
    double timeout = 30;
    std::vector<std::string> wrap;
    std::string block;
};

/* The monitor's message prefix: its invocation name. */
std::string prefix = "dravo-quib: ";

/* Guest memory cycles through 2, 4 and 6 MiB so that its end moves. */
unsigned mem_mib(uint64_t seed)
{
    // Seeds 300, 301 and 302 give 2, 4 and 6. The size depends on the seed alone, so repeating a
    // failed seed repeats its memory layout.
    return 2 * static_cast<unsigned>(1 + seed % 3);
}

bool run_seed(const config &cfg, uint64_t seed, quibtest::result *o)
{
    int sv[2];
    // Close-on-exec keeps both ends out of the monitors that other workers start at the same
    // moment. Datagrams keep each write below a separate frame.
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
    uint8_t frame[1514];
    memset(frame, 0xee, sizeof(frame));
    if (write(sv[1], frame, 60) != 60 || write(sv[1], frame, sizeof(frame)) != sizeof(frame))
        return false;
    quibtest::options opt;
    opt.args = cfg.wrap;
    opt.args.insert(opt.args.end(), {cfg.monitor, "--mem=" + std::to_string(mem_mib(seed)), "--net=@3"});
    // Seeds 3, 7 and 11 get the read-only device. They leave 0, 1 and 2 modulo 3, so twelve
    // consecutive seeds pair every memory size with both device modes.
    if (!cfg.block.empty())
        opt.args.push_back((seed % 4 == 3 ? "--block-ro=" : "--block=") + cfg.block);
    opt.args.insert(opt.args.end(), {cfg.guest, cfg.block.empty() ? "fuzz" : "blkfuzz", std::to_string(seed)});
    // The first word is the wrapper's when there is one, else the monitor's path. It moves from
    // the argument list to the program field, because the runner takes the two separately.
    opt.program = opt.args.front();
    opt.args.erase(opt.args.begin());
    opt.fds = {{3, sv[0]}};
    opt.timeout_s = cfg.timeout;
    *o = quibtest::run(opt);
    // Both ends stay open until the run is over; with sv[1] closed earlier, the monitor's sends
    // would have no peer.
    close(sv[0]);
    close(sv[1]);
    return o->started;
}

/* Every line the monitor may leave on standard error in these runs, as patterns. */
const std::string documented_patterns[] = {
    quibtest::msg::invalid_access("[A-Za-z0-9_.]+:[0-9]+", "[0-9a-f]+", "[0-9]+"),
    quibtest::msg::invalid_port("[0-9a-f]+"),
    quibtest::msg::invalid_hypercall("[0-9]+"),
    quibtest::msg::translation_fault("[0-9a-f]+"),
    quibtest::msg::unhandled_exit("6", "[0-9a-f]+"),
    /* A frame the host will not take whole: an accepted range, a host limit. */
    "netwrite: (write failed: .+|short write .+)",
};

std::vector<regex_t> documented;

bool compile_patterns()
{
    for (const std::string &p : documented_patterns) {
        regex_t re;
        // The anchors demand a whole-line match, so a known message with extra text around it
        // still counts as undocumented.
        if (regcomp(&re, ("^" + prefix + p + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
            return false;
        documented.push_back(re);
    }
    return true;
}

bool is_documented(const std::string &line)
{
    for (const regex_t &re : documented)
        if (regexec(&re, line.c_str(), 0, nullptr, 0) == 0)
            return true;
    return false;
}

bool is_tool_line(const std::string &line)
{
    /* valgrind's own lines: ==PID== ... */
    return line.size() > 2 && line[0] == '=' && line[1] == '=';
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A last line without a newline is still returned. Blank lines are kept as empty strings,
    // which no pattern matches, so they fail the run.
    while (std::getline(in, line))
        if (!is_tool_line(line))
            lines.push_back(line);
    return lines;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

/* Empty when the run is acceptable, else why not. Sets the outcome's category. */
std::string judge(uint64_t seed, const quibtest::result &o, std::string *category)
{
    // The timeout is tested first, so a run stopped by the limit is reported as such whatever
    // signal or status it ended with.
    if (o.timed_out)
        return "timed out";
    if (o.signal)
        return "killed by signal " + std::to_string(o.signal);
    // This searches the unfiltered text and comes before the status test, so a report fails the
    // run even when the exit status is 0 or 1.
    for (const char *marker : {"Sanitizer", "runtime error:", "Assertion `"})
        if (o.err.find(marker) != std::string::npos)
            return std::string("report on stderr: ") + marker;
    // A wrapper's own error status, such as 3 from the usage example, is caught here. That matters
    // because valgrind's report lines are dropped below.
    if (o.status != 0 && o.status != 1)
        return "exit status " + std::to_string(o.status);
    std::vector<std::string> lines = lines_of(o.err);
    for (const std::string &line : lines) {
        if (!is_documented(line))
            return "undocumented message: " + line;
    }

    char tag[40];
    // The tag is in hex, as the guest prints it: seed 300 looks for "EXPECT-12c " at the start of
    // a line.
    snprintf(tag, sizeof(tag), "\nEXPECT-%llx ", static_cast<unsigned long long>(seed));
    size_t at = o.out.find(tag);
    if (at == std::string::npos)
        return "the guest made no prediction";
    size_t from = at + strlen(tag);
    // If the output ends before a newline, npos - from still exceeds what is left, and substr
    // takes the rest.
    std::string expect = o.out.substr(from, o.out.find('\n', from) - from);
    std::string last = lines.empty() ? "" : lines.back();

    if (expect == "EXIT 0") {
        *category = "halt accepted";
        // No DONE is required here, because a halt that is served ends the guest before it could
        // print one.
        return o.status == 0 && lines.empty() ? "" : "expected exit 0";
    }
    if (expect.rfind("ACCEPT ", 0) == 0) {
        *category = "edge request accepted";
        // The guest prints DONE after its last request, so this ending shows that it kept running
        // once the request was served.
        if (o.status == 0 && lines.empty() && ends_with(o.out, "\nDONE\n"))
            return "";
        // A netwrite whose range is valid can still fail in the host, so a single netwrite message
        // with status 1 passes too.
        if (expect == "ACCEPT netwrite" && o.status == 1 && lines.size() == 1 &&
            last.rfind(prefix + "netwrite: ", 0) == 0)
            return "";
        return "expected the request to be served (" + expect + ")";
    }
    // Every prediction left is a refusal, which must stop the monitor with exactly one message.
    if (o.status != 1 || lines.size() != 1)
        return "expected one message and exit status 1 for: " + expect;
    if (expect == "FAULT") {
        *category = "store into read-only segment";
        return last.find("KVM: host/guest translation fault: ") != std::string::npos ||
                       last.find("KVM: unhandled exit: exit_reason=0x6, ") != std::string::npos
                   ? ""
                   : "expected a fault, got: " + last;
    }
    // The category only labels the tally; the comparison below decides the verdict.
    if (expect.rfind("Invalid guest access", 0) == 0)
        *category = "invalid guest access";
    else if (expect.rfind("Invalid guest port access", 0) == 0)
        *category = "invalid port access";
    else
        *category = "invalid hypercall";
    // Only the text before the message may vary. The predicted numbers must match to the last
    // digit, so "num=4" does not accept "num=40".
    return ends_with(last, ": " + expect) ? "" : "expected \"" + expect + "\", got: " + last;
}

bool parse_args(int argc, char **argv, config *cfg)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Returns the text after the key, or null when the argument does not start with it. An
        // empty value is a non-null empty string, and the pointer stays valid because it points
        // into argv.
        auto val = [&](const char *key) -> const char * {
            size_t n = strlen(key);
            return a.compare(0, n, key) == 0 ? argv[i] + n : nullptr;
        };
        if (const char *v = val("--monitor="))
            cfg->monitor = v;
        else if (const char *v = val("--guest="))
            cfg->guest = v;
        else if (const char *v = val("--seeds=")) {
            unsigned long long f, c;
            if (sscanf(v, "%llu:%llu", &f, &c) != 2)
                return false;
            cfg->first = f;
            cfg->count = c;
        } else if (const char *v = val("--jobs="))
            cfg->jobs = static_cast<unsigned>(atoi(v));
        else if (const char *v = val("--timeout="))
            cfg->timeout = atof(v);
        else if (const char *v = val("--block="))
            cfg->block = v;
        else if (const char *v = val("--wrap=")) {
            std::istringstream in(v);
            std::string w;
            // Words are split at whitespace with no quoting, so a wrapper argument cannot contain
            // a space.
            while (in >> w)
                cfg->wrap.push_back(w);
        } else
            return false;
    }
    return !cfg->monitor.empty() && !cfg->guest.empty() && cfg->count > 0;
}

} // namespace

int main(int argc, char **argv)
{
    config cfg;
    if (!parse_args(argc, argv, &cfg)) {
        fprintf(stderr,
                "usage: %s --monitor=PATH --guest=PATH [--seeds=FIRST:COUNT] [--jobs=N] [--timeout=S] [--wrap=CMD]"
                " [--block=FILE]\n",
                argv[0]);
        // Status 2 keeps usage and setup errors apart from failed runs (1) and a skip (77).
        return 2;
    }
    std::string no_kvm = quibtest::kvm_unavailable();
    if (!no_kvm.empty()) {
        printf("SKIPPED: needs /dev/kvm: %s\n", no_kvm.c_str());
        return 77;
    }
    signal(SIGPIPE, SIG_IGN);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is used whole.
    prefix = cfg.monitor.substr(cfg.monitor.rfind('/') + 1) + ": ";
    if (!compile_patterns()) {
        fprintf(stderr, "bad message pattern\n");
        return 2;
    }
    // hardware_concurrency may return 0 when the count is unknown; at least one worker must run.
    if (cfg.jobs == 0)
        cfg.jobs = std::max(1u, std::thread::hardware_concurrency());

    std::atomic<uint64_t> next{0};
    std::mutex lock;
    std::map<std::string, uint64_t> categories;
    std::vector<std::string> failures;
    double start = now();
    auto worker = [&]() {
        for (;;) {
            // The atomic increment gives each index to one worker, though runs may finish out of
            // seed order.
            uint64_t i = next++;
            if (i >= cfg.count)
                return;
            uint64_t seed = cfg.first + i;
            quibtest::result o;
            std::string category = "?", why;
            if (!run_seed(cfg, seed, &o))
                why = "could not run: " + o.err;
            else
                why = judge(seed, o, &category);
            // Taken only after the run and its verdict, so runs overlap freely. It is held to the
            // end of the iteration, which keeps one failure's lines together.
            std::lock_guard<std::mutex> g(lock);
            if (why.empty()) {
                categories[category]++;
                continue;
            }
            std::string line =
                "seed " + std::to_string(seed) + " (--mem=" + std::to_string(mem_mib(seed)) + "): " + why;
            failures.push_back(line);
            fprintf(stderr, "FAIL %s\n", line.c_str());
            if (!o.err.empty())
                fprintf(stderr, "  stderr: %s\n", o.err.substr(0, 2000).c_str());
            // The min stops the subtraction from wrapping: 120 bytes of output start at 0, 1000
            // bytes at 700.
            std::string tail = o.out.substr(o.out.size() - std::min<size_t>(o.out.size(), 300));
            // Guest output can include raw memory, so everything but printable ASCII and newlines
            // becomes a dot before it reaches the terminal.
            for (char &c : tail)
                if ((c < ' ' || c > '~') && c != '\n')
                    c = '.';
            if (!tail.empty())
                fprintf(stderr, "  stdout ends: %s\n", tail.c_str());
        }
    };
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < cfg.jobs; j++)
        threads.emplace_back(worker);
    // After the joins no worker is left, so the results below are read without the lock.
    for (std::thread &t : threads)
        t.join();

    printf("seeds %llu..%llu: %llu runs, %zu failed, %.1f s, %u jobs\n", static_cast<unsigned long long>(cfg.first),
           static_cast<unsigned long long>(cfg.first + cfg.count - 1), static_cast<unsigned long long>(cfg.count),
           failures.size(), now() - start, cfg.jobs);
    for (auto &[name, n] : categories)
        printf("  %-30s %llu\n", name.c_str(), static_cast<unsigned long long>(n));
    for (regex_t &re : documented)
        regfree(&re);
    return failures.empty() ? 0 : 1;
}
