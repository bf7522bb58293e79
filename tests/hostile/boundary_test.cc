// Guest ranges at the edges. Every hypercall that takes a record or a data
// range, fed addresses and lengths from the edges of guest memory and of
// 64-bit arithmetic: a 128-bit reference decides, the request is served
// exactly when the reference accepts it, otherwise the run ends with the one
// access message and status 1. Then the probes' rows at the same edges, with
// the whole message and its check site.
#include <algorithm>
#include <atomic>
#include <map>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "messages.h"
#include "monitor_row.h"
#include "runner.h"
#include "skip.h"

namespace {

// Builds tables of requests at the edges of a 2 MiB guest, starts one monitor process for each,
// and compares its exit status and output with a model of the rules. matrix() and block_matrix()
// make the rows, expect_each() shares them out among threads, and run_one() or run_block() starts
// the guest and hands the result to check() or check_block(). Those two return an empty string for
// the right outcome and a reason otherwise. The later tests use hand-written rows with the
// expected text beside them.
typedef unsigned __int128 u128;

// Has to agree with the --mem=2 given to the monitor: 2 << 20 is 0x200000, the first address past
// guest memory.
constexpr uint64_t M = 2ull << 20; // --mem=2
constexpr uint64_t FRAME = 60;     // queued for every netread

// One hypercall as the model sees it. The record covers rec_size bytes; data_range means that it
// names a second range with a length of its own, cookie that it names a second range of a fixed
// 512 bytes. The name is also the word the guest gets after "call".
struct hc {
    const char *name;
    uint64_t rec_size;
    bool data_range;
    bool cookie;
};

/* clang-format off */
const hc hypercalls[] = {
    {"walltime", 8, false, false}, {"puts", 16, true, false},     {"poll", 16, false, false},
    {"netinfo", 6, false, false},  {"netwrite", 24, true, false}, {"netread", 24, true, false},
    {"halt", 16, false, true},
};
/* clang-format on */

struct request {
    // Points into one of the constant tables, which outlive the rows.
    const hc *h;
    // The marker ~0 cannot clash with a tested record address, since record_edges() stops at 2^32
    // - 1.
    uint64_t rec;      // record address; ~0 for the guest's own valid place
    uint64_t data = 0; // data address or cookie
    uint64_t len = 0;
    uint64_t sector = 0;   // block requests only
    bool own_data = false; // data in a buffer of the guest's own
};

// The end must lie strictly below M, so a range touching the last byte is refused: 8 bytes at M -
// 8 end at M and fail, at M - 9 they end at M - 1 and pass. An empty range passes at M - 1 but not
// at M.
bool accepted(uint64_t gpa, uint64_t sz)
{
    // In 64 bits, address 1 with length ~0 would sum to 0 and look acceptable; the wider sum keeps
    // the carry.
    return static_cast<u128>(gpa) < M && static_cast<u128>(gpa) + sz < M;
}

std::string hex(uint64_t v)
{
    char buf[24];
    snprintf(buf, sizeof(buf), "0x%" PRIx64, v);
    return buf;
}

// Record addresses travel in a 32-bit port value, so their edges stop at 2^32 - 1.
std::vector<uint64_t> record_edges(uint64_t sz)
{
    // M - sz - 1 is the last address accepted() takes and M - sz the first it refuses, so the
    // switch is tested from both sides.
    return {0, 1, M - sz - 2, M - sz - 1, M - sz, M - sz + 1, M - 1, M, M + 1, 0xffffffffull};
}

// Data addresses, lengths and cookies are 64-bit fields.
const std::vector<uint64_t> edges = {0, 1, M - 2, M - 1, M, M + 1, 0xffffffffull, 1ull << 63, ~0ull};

// Varies either the record address or what the record names, not both, so that one range alone
// decides the outcome of a row.
std::vector<request> matrix()
{
    std::vector<request> rows;
    // Data and length stay 0 here, which accepted() takes, so the record decides.
    for (const hc &h : hypercalls)
        for (uint64_t rec : record_edges(h.rec_size))
            rows.push_back({&h, rec});
    // These rows keep the guest's own valid record. Nine addresses times nine lengths give 81 rows
    // for each hypercall with a data range.
    for (const hc &h : hypercalls) {
        if (h.data_range)
            for (uint64_t data : edges)
                for (uint64_t len : edges)
                    rows.push_back({&h, ~0ull, data, len});
        if (h.cookie) {
            std::vector<uint64_t> cookies = edges;
            // The shared edges do not straddle the cookie's limit. With 512 bytes, M - 513 ends at
            // M - 1 and is the last one accepted; M - 512 is refused.
            for (uint64_t c : {M - 514, M - 513, M - 512, M - 511})
                cookies.push_back(c);
            for (uint64_t c : cookies)
                if (c != 0) // 0 means no cookie
                    rows.push_back({&h, ~0ull, c, 0});
        }
    }
    return rows;
}

std::string describe(const request &r)
{
    return std::string(r.h->name) + " rec=" + (r.rec == ~0ull ? "valid" : hex(r.rec)) +
           " data=" + (r.own_data ? "own" : hex(r.data)) + " len=" + hex(r.len) + " sector=" + hex(r.sector);
}

// Empty when the run did what the reference says, else what went wrong.
std::string check(const request &r, const quibtest::result &res, int peer)
{
    const uint64_t sz = r.h->rec_size;
    // The record is judged before what it names, because its contents matter only once it can be
    // read.
    bool rec_ok = r.rec == ~0ull || accepted(r.rec, sz);
    // These hold the range the message must name. They move on to the data or cookie only if the
    // record passed, so a bad record is the one reported.
    uint64_t bad_gpa = r.rec, bad_sz = sz;
    bool ok = rec_ok;
    if (ok && r.h->data_range) {
        ok = accepted(r.data, r.len);
        bad_gpa = r.data;
        bad_sz = r.len;
    }
    if (ok && r.h->cookie) {
        ok = accepted(r.data, 512);
        bad_gpa = r.data;
        bad_sz = 512;
    }
    // A crash or a hang is wrong whatever the model expects, so it is sorted out before the status
    // is looked at.
    if (res.signal || res.timed_out)
        return "signal " + std::to_string(res.signal) + (res.timed_out ? " (timed out)" : "");

    if (!ok) {
        // The check site is left empty, so this is only the tail of the expected line; the site in
        // the real message is free to vary.
        std::string want = quibtest::msg::invalid_access("", hex(bad_gpa).substr(2), std::to_string(bad_sz)) + "\n";
        // True when the first newline is also the last character. Empty stderr passes too, as both
        // sides are then npos, and it is match that turns it down.
        bool one_line = res.err.find('\n') == res.err.size() - 1;
        // The size comparison has to come before compare(), whose start position would otherwise
        // underflow on a short message.
        bool match = res.err.rfind("dravo-quib: ", 0) == 0 && res.err.size() > want.size() &&
                     res.err.compare(res.err.size() - want.size(), want.size(), want) == 0;
        // ACCEPTED on stdout would mean that the guest ran on after a hypercall that should have
        // ended the run.
        if (res.status != 1 || !one_line || !match || res.out.find("ACCEPTED") != std::string::npos)
            return "expected refusal with \"" + want.substr(2, want.size() - 3) + "\", got status " +
                   std::to_string(res.status) + ", stderr: " + res.err;
        return "";
    }

    if (!res.err.empty())
        return "served request left stderr: " + res.err;
    std::string name = r.h->name;
    // A served halt does not return to the guest, so the exit status 42 stands in for the ACCEPTED
    // line.
    if (name == "halt")
        return res.status == 42 ? "" : "halt not served, status " + std::to_string(res.status);
    if (res.status != 0)
        return "status " + std::to_string(res.status);
    // The bytes come from wherever the row points, so only their number and the tail after them
    // are compared. With data 0 and length M - 1 the output is 2097151 bytes plus the 10 of the
    // tail.
    if (name == "puts" && r.rec == ~0ull) {
        std::string tail = "\nACCEPTED\n";
        if (res.out.size() != r.len + tail.size() || res.out.compare(r.len, tail.size(), tail) != 0)
            return "puts printed " + std::to_string(res.out.size()) + " bytes";
        return "";
    }
    if (name == "netwrite") {
        if (res.out.find("\nACCEPTED ret=0\n") == std::string::npos)
            return "netwrite result: " + res.out;
        // With an edge record the row's length says nothing about the frame, so the size is
        // compared only for the guest's own record.
        if (r.rec == ~0ull) {
            // MSG_TRUNC gives the full length of the datagram although no buffer is passed.
            // MSG_DONTWAIT turns a missing frame into -1 instead of a hang, which differs from the
            // 0 of an empty frame.
            ssize_t got = recv(peer, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC);
            if (got != static_cast<ssize_t>(r.len))
                return "peer got a frame of " + std::to_string(got) + " bytes";
        }
        return "";
    }
    if (name == "netread" && r.rec == ~0ull) {
        // A zero-byte read counts as an empty queue; otherwise the queued frame, cut to the buffer.
        std::string want = r.len == 0 ? "\nACCEPTED ret=-1 len=0\n"
                                      : "\nACCEPTED ret=0 len=" + std::to_string(std::min(r.len, FRAME)) + "\n";
        return res.out.find(want) != std::string::npos ? "" : "netread result: " + res.out;
    }
    // Left for walltime, poll and netinfo, and for puts and netread with an edge record, where it
    // is enough that the call was served.
    return res.out.find("\nACCEPTED") != std::string::npos ? "" : "not served: " + res.out;
}

std::string run_one(const request &r)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0)
        return "socketpair failed";
    // Room for a frame as large as guest memory.
    int big = 8 << 20;
    // Set on the end the monitor sends through: the row with data 0 and length M - 1 puts 2097151
    // bytes into one datagram.
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
    uint8_t frame[FRAME];
    memset(frame, 0x77, sizeof(frame));
    // Queued before the monitor starts, so that a netread finds it at once.
    if (send(sv[1], frame, sizeof(frame), 0) != static_cast<ssize_t>(sizeof(frame)))
        return "cannot queue a frame";
    quibtest::options opt;
    // A "-" tells the guest to use its own valid record. The data word carries the cookie for
    // halt.
    opt.args = {"--mem=2",   "--net=@3", quibtest::guest("hostile"),
                "call",      r.h->name,  r.rec == ~0ull ? "-" : hex(r.rec),
                hex(r.data), hex(r.len)};
    opt.fds = {{3, sv[0]}};
    opt.timeout_s = 60;
    quibtest::result res = quibtest::run(opt);
    close(sv[0]);
    // Needs sv[1] still open, because check() reads the frame of a netwrite from it. A queued
    // datagram outlives the closing of the sending end.
    std::string why = check(r, res, sv[1]);
    close(sv[1]);
    return why;
}

// Runs every row on a few threads and reports each misjudged one; run gives "" or why.
void expect_each(const std::vector<request> &rows, const std::function<std::string(const request &)> &run,
                 const char *what)
{
    // The next row to claim. The threads share it, so run is called concurrently and must not
    // depend on the order of the rows.
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::vector<std::string> failures;
    // hardware_concurrency() may return 0, which the lower bound turns into two threads.
    unsigned jobs = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < jobs; j++)
        threads.emplace_back([&]() {
            // Fetching and advancing is one atomic step, so no row is run twice or skipped. Each
            // thread stops at the first index past the end.
            for (size_t i; (i = next++) < rows.size();) {
                std::string why = run(rows[i]);
                if (!why.empty()) {
                    std::lock_guard<std::mutex> g(lock);
                    failures.push_back(describe(rows[i]) + ": " + why);
                }
            }
        });
    for (std::thread &t : threads)
        t.join();
    // Reported after the join, from the calling thread, when nothing else touches the list. Its
    // order follows the scheduling, not the rows.
    for (const std::string &f : failures)
        ADD_FAILURE() << f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << rows.size() << " " << what << " misjudged";
}

TEST(Boundary, EveryEdgeAgainstTheReference)
{
    QUIB_REQUIRE_KVM();
    // 70 record rows, 243 data rows and 12 cookie rows: 325 monitor runs.
    std::vector<request> rows = matrix();
    expect_each(rows, run_one, "edge requests");
}

// ---- Block hypercalls, in the extended monitor with a one-sector device ----------

constexpr uint64_t DEVICE_SECTORS = 1;

/* clang-format off */
const hc block_hypercalls[] = {
    {"blkinfo", 24, false, false}, {"blkwrite", 32, true, false}, {"blkread", 32, true, false}};

std::vector<request> block_matrix()
{
    std::vector<request> rows;
    for (const hc &h : block_hypercalls)
        for (uint64_t rec : record_edges(h.rec_size))
            rows.push_back({&h, rec});
    std::vector<uint64_t> lens = edges;
    // 511 and 513 are not whole sectors and 1024 is one sector more than the device has. Where the
    // range itself is fine, such a call is served and returns -1, which separates the module's own
    // rules from the access check.
    for (uint64_t l : {511ull, 512ull, 513ull, 1024ull})
        lens.push_back(l);
    for (const hc &h : block_hypercalls) {
        if (!h.data_range)
            continue;
        for (uint64_t data : edges)
            for (uint64_t len : lens)
                rows.push_back({&h, ~0ull, data, len});
        // The device's edges and 64-bit sector arithmetic, on a buffer that is fine.
        for (uint64_t sector : {0ull, 1ull, 2ull, 1ull << 55, 1ull << 63, ~0ull - 1, ~0ull})
            for (uint64_t len : {0ull, 512ull, 1024ull})
                rows.push_back({&h, ~0ull, 0, len, sector, true});
    }
    return rows;
}

// Page ranges of the guest image that the loader leaves without write permission.
std::vector<std::pair<uint64_t, uint64_t>> read_only_pages(const std::string &image)
{
    std::vector<std::pair<uint64_t, uint64_t>> v;
    std::vector<uint8_t> f;
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t buf[65536];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0;)
        f.insert(f.end(), buf, buf + n);
    if (fd >= 0)
        close(fd);
    // A file that cannot be opened or is too short gives an empty list, which the calling test
    // treats as a failure.
    if (f.size() < sizeof(Elf64_Ehdr))
        return v;
    Elf64_Ehdr eh;
    memcpy(&eh, f.data(), sizeof(eh));
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        size_t at = eh.e_phoff + i * sizeof(ph);
        // Stops at a program header that would reach past the end of the file.
        if (at + sizeof(ph) > f.size())
            break;
        memcpy(&ph, f.data() + at, sizeof(ph));
        // Physical addresses are the ones a request uses. Permissions apply to whole pages, so the
        // range is widened both ways: 0x100 bytes at 0x100234 become 0x100000 to 0x101000, the end
        // excluded.
        if (ph.p_type == PT_LOAD && ph.p_memsz && !(ph.p_flags & PF_W))
            v.push_back({ph.p_paddr & ~4095ull, (ph.p_paddr + ph.p_memsz + 4095) & ~4095ull});
    }
    return v;
}

// The module's rules, where nothing can wrap.
bool block_request_ok(const request &r)
{
    // Decides between ret=0 and ret=-1 for a call that passed the access check. Only sector 0 with
    // 512 bytes qualifies here: 0 + 1 <= 1 holds, while sector 1 or a length of 1024 gives 2.
    return r.len > 0 && r.len % 512 == 0 &&
           static_cast<u128>(r.sector) + r.len / 512 <= static_cast<u128>(DEVICE_SECTORS);
}

std::string check_block(const request &r, const quibtest::result &res,
                        const std::vector<std::pair<uint64_t, uint64_t>> &ro)
{
    const uint64_t sz = r.h->rec_size;
    // Same order as in check(): record first, then data, and the first bad range is the one the
    // message must name.
    bool ok = r.rec == ~0ull || accepted(r.rec, sz);
    uint64_t bad_gpa = r.rec, bad_sz = sz;
    // For a buffer of its own the guest picks the address, so there is nothing to judge.
    if (ok && r.h->data_range && !r.own_data) {
        // Has to precede the overlap test: once it holds, data + len lies below M and the 64-bit
        // sum there cannot wrap. An empty read stores nothing and is exempt.
        ok = accepted(r.data, r.len);
        // A read stores into the range, so it must miss the image's read-only pages.
        if (ok && r.len && std::string(r.h->name) == "blkread")
            for (const auto &[lo, hi] : ro)
                ok = ok && (r.data + r.len <= lo || r.data >= hi);
        bad_gpa = r.data;
        bad_sz = r.len;
    }
    if (res.signal || res.timed_out)
        return "signal " + std::to_string(res.signal) + (res.timed_out ? " (timed out)" : "");
    if (!ok) {
        std::string want = ": Invalid guest access: gpa=" + hex(bad_gpa) + ", sz=" + std::to_string(bad_sz) + "\n";
        bool one_line = res.err.find('\n') == res.err.size() - 1;
        bool match = res.err.rfind("dravo-quib-full: ", 0) == 0 && res.err.size() > want.size() &&
                     res.err.compare(res.err.size() - want.size(), want.size(), want) == 0;
        if (res.status != 1 || !one_line || !match || res.out.find("ACCEPTED") != std::string::npos)
            return "expected refusal with \"" + want.substr(2, want.size() - 3) + "\", got status " +
                   std::to_string(res.status) + ", stderr: " + res.err;
        return "";
    }
    if (!res.err.empty() || res.status != 0)
        return "served request: status " + std::to_string(res.status) + ", stderr: " + res.err;
    // Rows that vary the record of blkread or blkwrite have length 0, so being served means ret=-1
    // for them. The blkinfo text has to follow DEVICE_SECTORS.
    std::string want = r.h->data_range ? "\nACCEPTED ret=" + std::string(block_request_ok(r) ? "0" : "-1") + "\n"
                                       : "\nACCEPTED size=512 sectors=1 rw=1\n";
    return res.out.find(want) != std::string::npos ? "" : "wanted" + want + "got: " + res.out;
}

std::string run_block(const request &r, const std::string &device,
                      const std::vector<std::pair<uint64_t, uint64_t>> &ro)
{
    // The monitor is given a network descriptor, but no block request sends or receives, so
    // /dev/null will do.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    quibtest::options opt;
    opt.program = quibtest::monitor_full();
    // All runs share one device file, even at the same time. That works because check_block()
    // judges return values and not the data transferred.
    opt.args = {"--mem=2", "--net=@3", "--block=" + device, quibtest::guest("hostile"), "call", r.h->name,
                r.rec == ~0ull ? "-" : hex(r.rec), r.own_data ? "-" : hex(r.data), hex(r.len), hex(r.sector)};
    opt.fds = {{3, null_fd}};
    opt.timeout_s = 60;
    quibtest::result res = quibtest::run(opt);
    close(null_fd);
    return check_block(r, res, ro);
}

TEST(Boundary, BlockHypercallsAgainstTheReference)
{
    QUIB_REQUIRE_KVM();
    std::string device = quibtest::temp_file(std::vector<uint8_t>(DEVICE_SECTORS * 512, 0), "blkedge");
    ASSERT_FALSE(device.empty());
    quibtest::removed_at_exit cleanup{device};
    std::vector<std::pair<uint64_t, uint64_t>> ro = read_only_pages(quibtest::guest("hostile"));
    // With an empty list the model would expect a blkread into read-only pages to be served.
    ASSERT_FALSE(ro.empty()) << "no read-only segment in the hostile guest";
    std::vector<request> rows = block_matrix();
    // The lambda holds references to locals, which is fine because expect_each() joins its threads
    // before it returns.
    expect_each(rows, [&](const request &r) { return run_block(r, device, ro); }, "block edge requests");
}

// ---- Records at the end of guest memory, from the probe (2 MiB: end is 0x200000) --

using quibtest::exact;
using quibtest::line;
using quibtest::monitor_row;
using quibtest::re;
namespace msg = quibtest::msg;

// A refused range: the check site's line varies, the rest does not.
quibtest::text refused(const std::string &gpa_hex, const std::string &sz)
{
    // Both arguments become part of a regular expression, so a row can pass [0-9a-f]+ for an
    // address it cannot know beforehand.
    return re(line(msg::invalid_access("quib_core\\.cc:[0-9]+", gpa_hex, sz)));
}

// Most limits come as a pair, the first refused address and the one a byte lower that is served:
// end-8 and end-9 for the 8 bytes of walltime. In PutsDataWraps the length -8 is 2^64 - 8, and
// 0x10 plus that is 8 in 64 bits.
const std::vector<monitor_row> probe_edge_cases = {
    {.name = "WalltimeLastBytes", .monitor = {"--mem=2"}, .guest = {"walltime-at", "end-8"}, .status = 1,
     .err = refused("1ffff8", "8")},
    // The host mapping of a read-only segment faults on a store, so results
    // bound there are refused like a range outside guest memory.
    {.name = "WalltimeRecordInRodata", .monitor = {"--mem=2"}, .guest = {"walltime-in-rodata"}, .status = 1,
     .out = re("record at 0x[0-9a-f]+\n"), .err = refused("[0-9a-f]+", "8")},
    {.name = "PollRecordInRodata", .monitor = {"--mem=2"}, .guest = {"poll-in-rodata"}, .status = 1,
     .out = re("record at 0x[0-9a-f]+\n"), .err = refused("[0-9a-f]+", "16")},
    {.name = "PutsRecordInRodata", .monitor = {"--mem=2"}, .guest = {"puts-from-rodata"},
     .out = exact("from rodata\n")},
    {.name = "WalltimeOneByteEarlier", .monitor = {"--mem=2"}, .guest = {"walltime-at", "end-9"},
     .out = exact("walltime served\n")},
    {.name = "WalltimeWholeRange", .monitor = {"--mem=2"}, .guest = {"walltime-at", "0xffffffff"}, .status = 1,
     .err = refused("ffffffff", "8")},
    {.name = "PutsRecordOverEnd", .monitor = {"--mem=2"}, .guest = {"puts-at", "end-8"}, .status = 1,
     .err = refused("1ffff8", "16")},
    {.name = "PutsRecordOneByteEarlier", .monitor = {"--mem=2"}, .guest = {"puts-at", "end-17"},
     .out = exact("ok\n")},
    {.name = "PutsDataLastBytes", .monitor = {"--mem=2"}, .guest = {"puts-data", "end-4", "4"}, .status = 1,
     .err = refused("1ffffc", "4")},
    {.name = "PutsDataOneByteEarlier", .monitor = {"--mem=2"}, .guest = {"puts-data", "end-5", "4"},
     .out = exact("qqqq|puts returned\n")},
    {.name = "PutsEmptyAtEnd", .monitor = {"--mem=2"}, .guest = {"puts-data", "end", "0"}, .status = 1,
     .err = refused("200000", "0")},
    {.name = "PutsEmptyBeforeEnd", .monitor = {"--mem=2"}, .guest = {"puts-data", "end-1", "0"},
     .out = exact("|puts returned\n")},
    {.name = "PutsDataWraps", .monitor = {"--mem=2"}, .guest = {"puts-data", "0x10", "-8"}, .status = 1,
     .err = refused("10", "18446744073709551608")},
    {.name = "PollRecordLastBytes", .monitor = {"--mem=2"}, .guest = {"poll-at", "end-16"}, .status = 1,
     .err = refused("1ffff0", "16")},
    {.name = "PollRecordOneByteEarlier", .monitor = {"--mem=2"}, .guest = {"poll-at", "end-17"},
     .out = exact("poll served\n")},
    {.name = "HaltRecordLastBytes", .monitor = {"--mem=2"}, .guest = {"halt-at", "end-16", "3"}, .status = 1,
     .err = refused("1ffff0", "16")},
    {.name = "HaltRecordOneByteEarlier", .monitor = {"--mem=2"}, .guest = {"halt-at", "end-17", "3"}, .status = 3},
    {.name = "HaltCookieLast512Bytes", .monitor = {"--mem=2"}, .guest = {"cookie", "end-512", "5"}, .status = 1,
     .err = refused("1ffe00", "512")},
    {.name = "HaltCookieOneByteEarlier", .monitor = {"--mem=2"}, .guest = {"cookie", "end-513", "5"}, .status = 5},
    {.name = "HaltCookieAtEnd", .monitor = {"--mem=2"}, .guest = {"cookie", "end", "5"}, .status = 1,
     .err = refused("200000", "512")},
};
/* clang-format on */

class ProbeEdge : public testing::TestWithParam<monitor_row> {};

TEST_P(ProbeEdge, Run)
{
    QUIB_REQUIRE_KVM();
    quibtest::expect_row(GetParam());
}

INSTANTIATE_TEST_SUITE_P(GuestAccess, ProbeEdge, testing::ValuesIn(probe_edge_cases), quibtest::row_name);

// ---- The net module's records and data, from the net probe -------------------------

// With --mem=2 guest memory ends at 0x200000; a range must end strictly before.
TEST(NetGuestRanges, RecordsAndDataAtTheEdgeOfMemory)
{
    QUIB_REQUIRE_KVM();
    struct {
        std::string site; // check site the refusal must name; empty when served
        std::vector<std::string> scenario;
        // In the wrapping rows 0x1000 + 0xfffffffffffff001 is 1 in 64 bits, so the sum alone would
        // seem to lie inside memory.
        std::string result; // the probe's output when served, else the refusal's gpa (hex) and sz
        /* clang-format off */
    } cases[] = {
        {"netinfo", {"edge", "netinfo", "rec", "end-6"}, "1ffffa 6"},
        {"", {"edge", "netinfo", "rec", "end-7"}, "served\n"},
        {"netwrite", {"edge", "netwrite", "rec", "end-24"}, "1fffe8 24"},
        {"netread", {"edge", "netread", "rec", "end-24"}, "1fffe8 24"},
        {"netwrite data", {"edge", "netwrite", "data", "end-16", "16"}, "1ffff0 16"},
        {"", {"edge", "netwrite", "data", "end-17", "16"}, "served ret=0 len=16\n"},
        {"netwrite data", {"edge", "netwrite", "data", "0x200000", "0"}, "200000 0"},
        {"netwrite data", {"edge", "netwrite", "data", "0x1000", "0xfffffffffffff001"},
         "1000 18446744073709547521"},
        {"netread data", {"edge", "netread", "data", "end-16", "16"}, "1ffff0 16"},
        {"", {"edge", "netread", "data", "end-17", "16"}, "served ret=-1 len=16\n"},
        {"netread data", {"edge", "netread", "data", "0x1000", "0xfffffffffffff001"},
         "1000 18446744073709547521"},
    };
    /* clang-format on */
    std::map<std::string, std::vector<int>> lines;
    for (const auto &c : cases) {
        std::string words;
        for (const std::string &w : c.scenario)
            words += " " + w;
        SCOPED_TRACE(words);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
        quibtest::options opt;
        opt.args = {"--mem=2", "--net=@3", quibtest::guest("netprobe")};
        opt.args.insert(opt.args.end(), c.scenario.begin(), c.scenario.end());
        // The other end stays open during the run, so a netwrite has a receiver. Nothing is queued
        // from it, hence the ret=-1 of the served netread.
        opt.fds = {{3, sv[1]}};
        opt.timeout_s = 20;
        quibtest::result r = quibtest::run(opt);
        close(sv[0]);
        close(sv[1]);
        if (c.site.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.result);
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::vector<std::string> m;
        // Splits at the space: "1ffffa 6" gives address 1ffffa and size 6.
        std::string gpa = c.result.substr(0, c.result.find(' ')), sz = c.result.substr(c.result.find(' ') + 1);
        // The group in the pattern captures where in the module the check sits; it is collected
        // per kind and compared after the loop.
        bool refused = quibtest::match(r.err, line(msg::invalid_access("quib_module_net\\.cc:([0-9]+)", gpa, sz)), &m);
        EXPECT_TRUE(refused) << r.err;
        if (refused)
            lines[c.site].push_back(std::stoi(m[1]));
    }
    // Every refusal of one kind comes from one check site, and the record and
    // the data of a call are checked at sites of their own.
    std::vector<int> sites;
    for (const auto &[site, at] : lines) {
        SCOPED_TRACE(site);
        ASSERT_FALSE(at.empty());
        for (int l : at)
            EXPECT_EQ(l, at[0]);
        sites.push_back(at[0]);
    }
    // Sorting puts equal sites next to each other, which is the only place adjacent_find() looks.
    std::sort(sites.begin(), sites.end());
    EXPECT_EQ(std::adjacent_find(sites.begin(), sites.end()), sites.end()) << "two kinds share a check site";
}

} // namespace
