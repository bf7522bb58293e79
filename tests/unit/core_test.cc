// The core without a guest: checked guest access, the registration tables
// and the halt hypercall on a VM handle over a plain buffer.
//
// The tables are process-wide and never emptied, so every test that
// registers anything does so in a child process (a death test) and reports
// what it saw as a transcript on standard error. The parent never registers,
// which keeps the tests independent of their order and of each other.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fake_vm.h"
#include "quib.h"
#include "unit_support.h"

using unit::exactly;
using unit::regex_quote;
using unit::report_line;

namespace {

constexpr size_t MEM_SIZE = 0x10000;

using quibtest::fake_vm;
using quibtest::init_vm;
using quibtest::say;
static_assert(MEM_SIZE == 0x10000, "init_vm's default size");

std::string invalid_access(const std::string &site, uint64_t gpa, size_t sz)
{
    char gpa_hex[24];
    snprintf(gpa_hex, sizeof(gpa_hex), "%lx", gpa);
    return report_line(quibtest::msg::invalid_access(site, gpa_hex, std::to_string(sz)));
}

// The refusal as reported from a check site inside the core, whose line is
// none of our business.
std::string invalid_access_in_core(uint64_t gpa, size_t sz)
{
    std::string line = invalid_access("quib_core.cc:LINE", gpa, sz);
    std::string quoted = regex_quote(line);
    size_t at = quoted.find("LINE");
    return "^" + quoted.replace(at, 4, "[0-9]+") + "$";
}

// ---- Checked guest access ------------------------------------------------

TEST(CheckedGpa, AcceptsOnlyRangesEndingBeforeTheLastByte)
{
    struct row {
        uint64_t gpa;
        size_t sz;
        bool ok;
    };
    const row rows[] = {
        {MEM_SIZE - 17, 16, true},    {MEM_SIZE - 16, 16, false}, // its last byte is the last byte of memory
        {MEM_SIZE - 8, 16, false},    {0, MEM_SIZE - 1, true},    {0, MEM_SIZE, false},        {0, 0, true},
        {MEM_SIZE - 1, 0, true},      {MEM_SIZE, 0, false},       {0x10, SIZE_MAX - 7, false}, // gpa + sz wraps to 8
        {0x10, SIZE_MAX - 15, false},                                                          // wraps to exactly 0
        {0x10, SIZE_MAX - 16, false}, // no wrap, ends at 2^64 - 1
        {1ull << 32, 0, false},       {UINT64_MAX, 0, false},     {UINT64_MAX, 1, false},
    };
    fake_vm vm;
    init_vm(&vm);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "gpa=0x" << std::hex << r.gpa << " sz=0x" << r.sz);
        if (r.ok) {
            EXPECT_EQ(quib_checked_gpa_p(&vm.q, r.gpa, r.sz, "site.cc", 1234), vm.buf.data() + r.gpa);
        } else {
            EXPECT_EXIT(quib_checked_gpa_p(&vm.q, r.gpa, r.sz, "site.cc", 1234), testing::ExitedWithCode(1),
                        exactly(invalid_access("site.cc:1234", r.gpa, r.sz)));
        }
    }
}

TEST(CheckedGpa, CallFormNamesItsOwnSite)
{
    fake_vm vm;
    init_vm(&vm);
    int line = __LINE__ + 1;
    EXPECT_EXIT(QUIB_CHECKED_GPA_P(&vm.q, MEM_SIZE - 4, 4), testing::ExitedWithCode(1),
                exactly(invalid_access("core_test.cc:" + std::to_string(line), MEM_SIZE - 4, 4)));
}

// The two rules side by side: what the debugger and the core writer may see
// (raw: null for a refusal) and what a guest may ask for (checked: a
// refusal ends the run), reading and writing, over one memory with an
// unreadable page and a read-only one.
TEST(GuestRange, RawAndCheckedAnswerEachRange)
{
    constexpr uint64_t UNREADABLE = 0x4000, READ_ONLY = 0x8000; // one page each
    struct row {
        const char *name;
        uint64_t gpa;
        size_t sz;
        bool raw_p, raw_w, checked_p, checked_w;
    };
    /* clang-format off */
    const row rows[] = {
        {.name = "inside", .gpa = 0x100, .sz = 16, .raw_p = true, .raw_w = true, .checked_p = true, .checked_w = true},
        {.name = "ends before the last byte", .gpa = MEM_SIZE - 17, .sz = 16,
         .raw_p = true, .raw_w = true, .checked_p = true, .checked_w = true},
        {.name = "the last byte", .gpa = MEM_SIZE - 1, .sz = 1,
         .raw_p = true, .raw_w = true, .checked_p = false, .checked_w = false},
        {.name = "all of memory, end == mem_size", .gpa = 0, .sz = MEM_SIZE,
         .raw_p = false, .raw_w = false, .checked_p = false, .checked_w = false},
        {.name = "empty at the last byte", .gpa = MEM_SIZE - 1, .sz = 0,
         .raw_p = true, .raw_w = true, .checked_p = true, .checked_w = true},
        {.name = "empty at mem_size", .gpa = MEM_SIZE, .sz = 0,
         .raw_p = false, .raw_w = false, .checked_p = false, .checked_w = false},
        {.name = "across the end", .gpa = MEM_SIZE - 8, .sz = 16,
         .raw_p = false, .raw_w = false, .checked_p = false, .checked_w = false},
        {.name = "wraps past 2^64", .gpa = 0x10, .sz = SIZE_MAX - 7,
         .raw_p = false, .raw_w = false, .checked_p = false, .checked_w = false},
        {.name = "wraps from the top", .gpa = UINT64_MAX, .sz = 2,
         .raw_p = false, .raw_w = false, .checked_p = false, .checked_w = false},
        {.name = "in a read-only page", .gpa = READ_ONLY + 8, .sz = 8,
         .raw_p = true, .raw_w = false, .checked_p = true, .checked_w = false},
        {.name = "ending on a read-only page's first byte", .gpa = READ_ONLY - 8, .sz = 9,
         .raw_p = true, .raw_w = false, .checked_p = true, .checked_w = false},
        {.name = "ending just before a read-only page", .gpa = READ_ONLY - 8, .sz = 8,
         .raw_p = true, .raw_w = true, .checked_p = true, .checked_w = true},
        {.name = "an unreadable page's last byte", .gpa = UNREADABLE + 0xfff, .sz = 1,
         .raw_p = false, .raw_w = false, .checked_p = false, .checked_w = false},
        {.name = "over an unreadable page", .gpa = UNREADABLE - 0x100, .sz = 0x2000,
         .raw_p = false, .raw_w = false, .checked_p = false, .checked_w = false},
        {.name = "empty in an unreadable page", .gpa = UNREADABLE, .sz = 0,
         .raw_p = true, .raw_w = true, .checked_p = true, .checked_w = true},
    };
    /* clang-format on */
    fake_vm vm;
    init_vm(&vm);
    quib_core_protect(UNREADABLE, QUIB_PAGE_SIZE, PROT_NONE);
    quib_core_protect(READ_ONLY, QUIB_PAGE_SIZE, PROT_READ);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        void *want = r.gpa < MEM_SIZE ? vm.buf.data() + r.gpa : nullptr;
        EXPECT_EQ(quib_raw_gpa_p(&vm.q, r.gpa, r.sz), r.raw_p ? want : nullptr);
        EXPECT_EQ(quib_raw_gpa_w(&vm.q, r.gpa, r.sz), r.raw_w ? want : nullptr);
        std::string refused = exactly(invalid_access("site.cc:7", r.gpa, r.sz));
        if (r.checked_p)
            EXPECT_EQ(quib_checked_gpa_p(&vm.q, r.gpa, r.sz, "site.cc", 7), want);
        else
            EXPECT_EXIT(quib_checked_gpa_p(&vm.q, r.gpa, r.sz, "site.cc", 7), testing::ExitedWithCode(1), refused);
        if (r.checked_w)
            EXPECT_EQ(quib_checked_gpa_w(&vm.q, r.gpa, r.sz, "site.cc", 7), want);
        else
            EXPECT_EXIT(quib_checked_gpa_w(&vm.q, r.gpa, r.sz, "site.cc", 7), testing::ExitedWithCode(1), refused);
    }
    quib_core_forget_protections();
}

// Ranges over four words of a protection map, each with one page marked:
// the page must be found exactly when the range touches it, whichever words
// the range starts and ends in and wherever in its pages it starts and ends.
TEST(PagesMarked, OneMarkedPageIsFoundExactlyByTheRangesTouchingIt)
{
    constexpr uint64_t PAGES = 4 * 64, PAGE = 1ull << QUIB_PAGE_SHIFT;
    const uint64_t marked[] = {0, 1, 62, 63, 64, 65, 127, 128, 190, 191, 192, 254, 255};
    for (uint64_t m : marked) {
        SCOPED_TRACE(testing::Message() << "marked page " << m);
        uint64_t map[PAGES / 64] = {};
        map[m / 64] = 1ull << (m % 64);
        int wrong = 0;
        for (uint64_t first = 0; first < PAGES; first++) {
            for (uint64_t last = first; last < PAGES; last++) {
                // Start anywhere in the first page; end after the last page's first byte or its last.
                quib_gpa_t gpa = first * PAGE + (first * 997) % PAGE;
                quib_gpa_t end = last * PAGE + ((first + last) % 2 || first == last ? PAGE : 1);
                bool want = first <= m && m <= last;
                if (quib_pages_marked(map, gpa, end) != want && wrong++ < 5)
                    ADD_FAILURE() << "pages " << first << ".." << last << " (gpa=0x" << std::hex << gpa << ", end=0x"
                                  << end << std::dec << "): want " << want;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// Byte-exact edges: the end is exclusive, so a range ending on a page's
// first byte does not touch that page.
TEST(PagesMarked, EndIsExclusive)
{
    uint64_t map[2] = {0, 1}; // page 64 only
    const quib_gpa_t page64 = 64ull << QUIB_PAGE_SHIFT;
    EXPECT_FALSE(quib_pages_marked(map, 0, page64));
    EXPECT_TRUE(quib_pages_marked(map, 0, page64 + 1));
    EXPECT_TRUE(quib_pages_marked(map, page64 + 4095, page64 + 4096));
    EXPECT_FALSE(quib_pages_marked(map, page64 + 4096, page64 + 8192));
}

// ---- Registration tables ---------------------------------------------------

// Runs a registration sequence in the child and ends it cleanly.
#define EXPECT_CHILD_TRANSCRIPT(body, transcript)                                                                      \
    EXPECT_EXIT(                                                                                                       \
        {                                                                                                              \
            body;                                                                                                      \
            fflush(stderr);                                                                                            \
            exit(0);                                                                                                   \
        },                                                                                                             \
        testing::ExitedWithCode(0), exactly(transcript))

void hc_a(struct quib *, quib_gpa_t) {}
void hc_b(struct quib *, quib_gpa_t) {}

char hypercall_letter(quib_hypercall_fn_t fn)
{
    return fn == hc_a ? 'a' : fn == hc_b ? 'b' : fn == nullptr ? '-' : '?';
}

void dump_hypercalls()
{
    std::string t;
    for (quib_hypercall_fn_t fn : quib_core_hypercalls)
        t += hypercall_letter(fn);
    say("table %s", t.c_str());
}

TEST(Registration, HypercallNumbers)
{
    EXPECT_CHILD_TRANSCRIPT(
        {
            say("0 -> %d", quib_core_register_hypercall(0, hc_a));
            say("10 -> %d", quib_core_register_hypercall(QUIB_HYPERCALL_HALT, hc_a));
            say("11 -> %d", quib_core_register_hypercall(QUIB_HYPERCALL_MAX, hc_b));
            say("-1 -> %d", quib_core_register_hypercall(-1, hc_b));
            say("INT_MIN -> %d", quib_core_register_hypercall(INT_MIN, hc_b));
            say("INT_MAX -> %d", quib_core_register_hypercall(INT_MAX, hc_b));
            dump_hypercalls();
            say("0 again -> %d", quib_core_register_hypercall(0, hc_b));
            say("10 again -> %d", quib_core_register_hypercall(QUIB_HYPERCALL_HALT, hc_b));
            for (int nr = 1; nr < QUIB_HYPERCALL_HALT; nr++)
                if (quib_core_register_hypercall(nr, hc_b) != 0)
                    say("%d refused", nr);
            dump_hypercalls();
        },
        "0 -> 0\n10 -> 0\n11 -> -1\n-1 -> -1\nINT_MIN -> -1\nINT_MAX -> -1\n"
        "table a---------a\n"
        "0 again -> -1\n10 again -> -1\n"
        "table abbbbbbbbba\n");
}

int vx_a(struct quib *)
{
    return 1;
}
int vx_b(struct quib *)
{
    return 1;
}
int vx_c(struct quib *)
{
    return 1;
}

void dump_vmexits()
{
    std::string t;
    for (quib_vmexit_fn_t fn : quib_core_vmexits)
        t += fn == vx_a ? 'a' : fn == vx_b ? 'b' : fn == vx_c ? 'c' : fn == nullptr ? '-' : '?';
    say("vmexits %s", t.c_str());
}

TEST(Registration, VmexitHooksFillTwoOfThreeSlots)
{
    EXPECT_CHILD_TRANSCRIPT(
        {
            dump_vmexits();
            say("%d", quib_core_register_vmexit(vx_a));
            say("%d", quib_core_register_vmexit(vx_b));
            say("%d", quib_core_register_vmexit(vx_c));
            say("%d", quib_core_register_vmexit(vx_a));
            dump_vmexits();
        },
        "vmexits ---\n0\n0\n-1\n-1\nvmexits ab-\n");
    // The same hook may be registered twice.
    EXPECT_CHILD_TRANSCRIPT(
        {
            say("%d", quib_core_register_vmexit(vx_a));
            say("%d", quib_core_register_vmexit(vx_a));
            dump_vmexits();
        },
        "0\n0\nvmexits aa-\n");
}

TEST(Registration, PollfdsHoldTwo)
{
    EXPECT_CHILD_TRANSCRIPT(
        {
            say("%d", quib_core_register_pollfd(0));
            say("%d", quib_core_register_pollfd(0)); // duplicates are not examined
            say("%d", quib_core_register_pollfd(1));
            say("%d", quib_core_register_pollfd(-1));
        },
        "0\n0\n-1\n-1\n");
}

// ---- Poll ------------------------------------------------------------------

// One poll hypercall with a time-out of 300 ms: its result, and whether it
// came back at once or after waiting out the time.
void poll_once(fake_vm *vm)
{
    constexpr quib_gpa_t REC = 0x100;
    struct quib_poll p = {.timeout_nsecs = 300 * 1000000ull, .ret = -7};
    memcpy(vm->buf.data() + REC, &p, sizeof(p));
    double t0 = quibtest::now();
    quib_core_hypercalls[QUIB_HYPERCALL_POLL](&vm->q, REC);
    double waited = quibtest::now() - t0;
    memcpy(&p, vm->buf.data() + REC, sizeof(p));
    say("%d %s", p.ret, waited < 0.15 ? "at once" : waited >= 0.25 ? "waited" : "in between");
}

// A packet socket whose peer closed hangs up for ever. While a frame is still
// queued it has input; then it is watched no more, so the wait goes on and a
// datagram socket beside it is the only one that can count.
void poll_beside_a_hung_up_socket()
{
    fake_vm vm;
    init_vm(&vm);
    int a[2];
    int b[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, a) != 0 || socketpair(AF_UNIX, SOCK_DGRAM, 0, b) != 0)
        say("socketpair: %s", strerror(errno));
    quib_module_core.setup(&vm.q);
    quib_core_register_pollfd(a[0]);
    quib_core_register_pollfd(b[0]);
    char frame[60] = {1};
    char in[64];
    send(a[1], frame, sizeof(frame), 0);
    close(a[1]);
    poll_once(&vm);
    say("read %zd", read(a[0], in, sizeof(in)));
    poll_once(&vm);
    send(b[1], frame, sizeof(frame), 0);
    poll_once(&vm);
    say("read %zd", read(b[0], in, sizeof(in)));
    poll_once(&vm);
}

TEST(Poll, AHungUpDescriptorCountsOnlyWhileItHasInput)
{
    EXPECT_CHILD_TRANSCRIPT(poll_beside_a_hung_up_socket(),
                            "1 at once\nread 60\n0 waited\n1 at once\nread 60\n0 waited\n");
}

// ---- Halt ------------------------------------------------------------------

constexpr quib_gpa_t HALT_GPA = 0x100;

void put_halt(fake_vm *vm, quib_gpa_t at, quib_gpa_t cookie, int status)
{
    struct quib_halt h = {.cookie = cookie, .exit_status = status};
    memcpy(vm->buf.data() + at, &h, sizeof(h));
}

TEST(Halt, ReturnsTheGuestsStatusAndWritesNothing)
{
    const int statuses[] = {0, 42, 255, 256, -1, INT_MIN, INT_MAX};
    fake_vm vm;
    init_vm(&vm);
    for (int status : statuses) {
        SCOPED_TRACE(status);
        put_halt(&vm, HALT_GPA, 0, status);
        std::vector<uint8_t> before = vm.buf;
        EXPECT_EQ(quib_core_hypercall_halt(&vm.q, HALT_GPA), status);
        EXPECT_TRUE(vm.buf == before);
    }
}

TEST(Halt, RecordAndCookieMustLieInsideMemory)
{
    struct row {
        const char *name;
        quib_gpa_t record;
        quib_gpa_t cookie;
        bool ok;
        quib_gpa_t bad_gpa;
        size_t bad_sz;
    };
    /* clang-format off */
    const row rows[] = {
        {"record ending before the last byte", MEM_SIZE - 17, 0, true, 0, 0},
        {"record on the last byte", MEM_SIZE - 16, 0, false, MEM_SIZE - 16, 16},
        {"record past the end", MEM_SIZE, 0, false, MEM_SIZE, 16},
        {"cookie ending before the last byte", HALT_GPA, MEM_SIZE - 513, true, 0, 0},
        {"cookie on the last byte", HALT_GPA, MEM_SIZE - 512, false, MEM_SIZE - 512, 512},
        {"cookie past the end", HALT_GPA, MEM_SIZE, false, MEM_SIZE, 512},
        {"cookie near 2^64", HALT_GPA, UINT64_MAX - 100, false, UINT64_MAX - 100, 512},
    };
    /* clang-format on */
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_vm vm;
        init_vm(&vm);
        if (r.record + sizeof(struct quib_halt) <= MEM_SIZE)
            put_halt(&vm, r.record, r.cookie, 7);
        if (r.ok) {
            EXPECT_EQ(quib_core_hypercall_halt(&vm.q, r.record), 7);
        } else {
            EXPECT_EXIT(quib_core_hypercall_halt(&vm.q, r.record), testing::ExitedWithCode(1),
                        invalid_access_in_core(r.bad_gpa, r.bad_sz));
        }
    }
}

struct fake_vm *hook_vm;

std::string cookie_name(void *cookie)
{
    if (!cookie)
        return "null";
    char s[32];
    snprintf(s, sizeof(s), "mem+0x%tx", static_cast<uint8_t *>(cookie) - hook_vm->buf.data());
    return s;
}

template <int N>
void halt_hook(struct quib *q, int status, void *cookie)
{
    say("hook%d %s status=%d cookie=%s", N, q == &hook_vm->q ? "vm" : "other-vm", status, cookie_name(cookie).c_str());
}

// Changes the guest's record under the hooks that follow it.
void bump_status_hook(struct quib *, int, void *)
{
    struct quib_halt h;
    memcpy(&h, hook_vm->buf.data() + HALT_GPA, sizeof(h));
    h.exit_status++;
    memcpy(hook_vm->buf.data() + HALT_GPA, &h, sizeof(h));
}

void register_eight_hooks()
{
    const quib_halt_fn_t hooks[] = {halt_hook<0>, halt_hook<1>, halt_hook<2>, halt_hook<3>,
                                    halt_hook<4>, halt_hook<5>, halt_hook<6>, halt_hook<7>};
    for (quib_halt_fn_t h : hooks)
        if (quib_core_register_halt_hook(h) != 0)
            say("refused");
    say("ninth -> %d", quib_core_register_halt_hook(halt_hook<8>));
}

std::string eight_hook_lines(const char *status_and_cookie)
{
    std::string s;
    for (int i = 0; i < 8; i++)
        s += "hook" + std::to_string(i) + " vm " + status_and_cookie + "\n";
    return s;
}

TEST(Halt, HooksRunInOrderWithTheCookiePointer)
{
    fake_vm vm;
    init_vm(&vm);
    hook_vm = &vm;
    EXPECT_CHILD_TRANSCRIPT(
        {
            register_eight_hooks();
            put_halt(&vm, HALT_GPA, 0x200, -3);
            say("-> %d", quib_core_hypercall_halt(&vm.q, HALT_GPA));
            put_halt(&vm, HALT_GPA, 0, 9);
            say("-> %d", quib_core_hypercall_halt(&vm.q, HALT_GPA));
        },
        "ninth -> -1\n" + eight_hook_lines("status=-3 cookie=mem+0x200") + "-> -3\n" +
            eight_hook_lines("status=9 cookie=null") + "-> 9\n");
}

TEST(Halt, StatusIsReadAgainForEachHookAndAtTheEnd)
{
    fake_vm vm;
    init_vm(&vm);
    hook_vm = &vm;
    EXPECT_CHILD_TRANSCRIPT(
        {
            quib_core_register_halt_hook(halt_hook<0>);
            quib_core_register_halt_hook(bump_status_hook);
            quib_core_register_halt_hook(halt_hook<1>);
            quib_core_register_halt_hook(bump_status_hook);
            put_halt(&vm, HALT_GPA, 0, 5);
            say("-> %d", quib_core_hypercall_halt(&vm.q, HALT_GPA));
        },
        "hook0 vm status=5 cookie=null\nhook1 vm status=6 cookie=null\n-> 7\n");
}

TEST(Halt, BadCookieEndsTheRunBeforeAnyHook)
{
    fake_vm vm;
    init_vm(&vm);
    hook_vm = &vm;
    EXPECT_EXIT(
        {
            quib_core_register_halt_hook(halt_hook<0>);
            put_halt(&vm, HALT_GPA, MEM_SIZE - 512, 0);
            quib_core_hypercall_halt(&vm.q, HALT_GPA);
        },
        testing::ExitedWithCode(1), invalid_access_in_core(MEM_SIZE - 512, 512));
}

TEST(Halt, NullHookIsAnInvariantViolation)
{
    fake_vm vm;
    init_vm(&vm);
    hook_vm = &vm;
    EXPECT_EXIT(
        {
            quib_core_register_halt_hook(halt_hook<0>);
            quib_core_register_halt_hook(nullptr);
            put_halt(&vm, HALT_GPA, 0, 0);
            quib_core_hypercall_halt(&vm.q, HALT_GPA);
        },
        testing::KilledBySignal(SIGABRT), "^hook0 vm status=0 cookie=null\n.*fn != NULL");
}

// ---- Console output --------------------------------------------------------

void on_alarm(int) {}

// A console write that a signal cuts short, or a non-blocking pipe that is
// full, must still deliver every byte while the reader lives. A slow reader
// keeps the pipe full. On a blocking pipe, a timer without SA_RESTART
// interrupts the blocked write, which then returns a partial count; on a
// non-blocking one the write fails with EAGAIN until the reader catches up.
// Run in a child: the core's tables get registrations, and the timer and the
// redirected standard output must not reach the other tests.
int puts_through_a_slow_pipe(bool nonblocking)
{
    constexpr size_t LEN = 256 * 1024;
    constexpr quib_gpa_t REC = 0x100, DATA = 0x1000;
    std::vector<uint8_t> buf(DATA + LEN + 0x1000, 0);
    struct quib q = {.mem = buf.data(), .mem_size = buf.size(), .b = nullptr};
    for (size_t i = 0; i < LEN; i++)
        buf[DATA + i] = static_cast<uint8_t>(i * 131 + i / 251);
    uint64_t rec[2] = {DATA, LEN};
    memcpy(&buf[REC], rec, sizeof(rec));

    int p[2];
    if (pipe(p) != 0)
        return 10;
    pid_t reader = fork();
    if (reader == 0) {
        close(p[1]);
        std::vector<uint8_t> got;
        uint8_t chunk[4096];
        ssize_t n;
        while (usleep(2000), (n = read(p[0], chunk, sizeof(chunk))) > 0)
            got.insert(got.end(), chunk, chunk + n);
        _exit(got.size() == LEN && memcmp(got.data(), &buf[DATA], LEN) == 0 ? 0 : 11);
    }
    close(p[0]);
    if (nonblocking && fcntl(p[1], F_SETFL, O_NONBLOCK) != 0)
        return 14;
    dup2(p[1], STDOUT_FILENO);
    close(p[1]);

    if (!nonblocking) {
        struct sigaction sa = {};
        sa.sa_handler = on_alarm; // no SA_RESTART: the write returns early
        sigaction(SIGALRM, &sa, nullptr);
        struct itimerval every = {{0, 3000}, {0, 3000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }

    if (quib_module_core.setup(&q) != 0)
        return 12;
    quib_core_hypercalls[QUIB_HYPERCALL_PUTS](&q, REC);
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    close(STDOUT_FILENO);
    int st = 0;
    while (waitpid(reader, &st, 0) < 0) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 13;
}

TEST(Puts, ShortWritesStillDeliverEveryByte)
{
    EXPECT_EXIT(_exit(puts_through_a_slow_pipe(false)), testing::ExitedWithCode(0), "");
}

TEST(Puts, FullNonBlockingPipeIsWaitedFor)
{
    EXPECT_EXIT(_exit(puts_through_a_slow_pipe(true)), testing::ExitedWithCode(0), "");
}

// From here on, every write to descriptor 1 returns 0 without writing: a
// console that takes no more bytes. Other descriptors are untouched.
bool make_stdout_take_nothing()
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])), // low half
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, STDOUT_FILENO, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0), // a result of 0, not an error
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {.len = sizeof(code) / sizeof(code[0]), .filter = code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// A write that takes nothing ends that puts with the rest dropped; the run,
// and the next puts, go on. The alarm ends a child that spins instead.
void puts_twice_into_a_console_taking_nothing()
{
    fake_vm vm;
    init_vm(&vm);
    uint64_t rec[2] = {0x1000, 64};
    memcpy(&vm.buf[0x100], rec, sizeof(rec));
    if (quib_module_core.setup(&vm.q) != 0 || !make_stdout_take_nothing())
        _exit(2);
    alarm(10);
    quib_core_hypercalls[QUIB_HYPERCALL_PUTS](&vm.q, 0x100);
    quib_core_hypercalls[QUIB_HYPERCALL_PUTS](&vm.q, 0x100);
    say("both returned");
    _exit(0);
}

TEST(Puts, WriteTakingNothingDropsTheRest)
{
    if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0)
        GTEST_SKIP() << "needs seccomp filters: " << strerror(errno);
    EXPECT_EXIT(puts_twice_into_a_console_taking_nothing(), testing::ExitedWithCode(0), exactly("both returned\n"));
}

// ---- Reporting -----------------------------------------------------------------

// How a child running fn ended, and each write it made to standard error.
struct stderr_writes {
    int status = -1; // exit status, or -1 when killed
    int signal = 0;
    std::vector<std::string> writes;
};

stderr_writes writes_of(const std::function<void()> &fn)
{
    stderr_writes r;
    // A datagram socket keeps each write apart from the next.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        return r;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(sv[1], STDERR_FILENO);
        quib_exit_hook = [](int status) { _exit(status); };
        fn();
        _exit(0);
    }
    close(sv[1]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = recv(sv[0], buf.data(), buf.size(), MSG_DONTWAIT)) >= 0)
        r.writes.emplace_back(buf.data(), static_cast<size_t>(n));
    close(sv[0]);
    return r;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool own_allocator = true;
#elif defined(__has_feature)
constexpr bool own_allocator = __has_feature(address_sanitizer);
#else
constexpr bool own_allocator = false;
#endif

// The child may allocate no more: what a machine out of memory leaves.
void without_memory()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_DATA, &none);
}

void expect_one_write(const stderr_writes &w, int status, int signal, const std::string &line)
{
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.signal, signal);
    ASSERT_EQ(w.writes.size(), 1u);
    const std::string &got = w.writes[0];
    EXPECT_EQ(got.size(), line.size());
    EXPECT_TRUE(got == line) << "begins " << got.substr(0, 80) << "\nends "
                             << got.substr(got.size() > 80 ? got.size() - 80 : 0);
}

TEST(Report, EveryLineComesOutWholeInOneWrite)
{
    // Message lengths that put the line just inside, just past, and far past
    // the stack buffer of 1024 bytes.
    const size_t fits = 1023 - report_line("").size();
    const std::string path(5000, 'k');
    const std::string cond(3000, 'c');
    struct row {
        const char *name;
        std::function<void()> call;
        std::string line;
        int status;
        int signal;
    };
    /* clang-format off */
    const row rows[] = {
        {"largest line on the stack", [&] { quib_warn("%s", std::string(fits, 'w').c_str()); },
         report_line(std::string(fits, 'w')), 0, 0},
        {"one byte more", [&] { quib_warn("%s", std::string(fits + 1, 'w').c_str()); },
         report_line(std::string(fits + 1, 'w')), 0, 0},
        {"fatal, 100,000 characters", [&] { quib_die("%s|end", std::string(100000, 'd').c_str()); },
         report_line(std::string(100000, 'd') + "|end"), 1, 0},
        {"system error after a long path", [&] { errno = ENOEXEC; quib_die_errno("%s", path.c_str()); },
         report_line(quibtest::msg::exec_format_error(path)), 1, 0},
        {"assertion with a long condition", [&] { quib_assert_fail(cond.c_str(), "site.cc", 12, "fn"); },
         report_line("site.cc:12: fn: Assertion `" + cond + "' failed."), -1, SIGABRT},
    };
    /* clang-format on */
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        expect_one_write(writes_of(r.call), r.status, r.signal, r.line);
    }
}

// A line too long for the stack buffer, on a machine out of memory: cut to
// the buffer, marked as cut, the system's error text kept.
TEST(Report, OutOfMemoryCutsVisiblyAndKeepsTheErrorText)
{
    if (own_allocator)
        GTEST_SKIP() << "the sanitizer's allocator ends the process instead of failing";
    // Above the C library's largest mmap threshold, so never served from a heap freed earlier.
    const std::string huge(40 << 20, 'h');
    const std::string line = report_line(quibtest::msg::exec_format_error(huge));
    const std::string tail = "...: Exec format error\n";
    expect_one_write(writes_of([&] {
                         without_memory();
                         errno = ENOEXEC;
                         quib_die_errno("%s", huge.c_str());
                     }),
                     1, 0, line.substr(0, 1023 - tail.size()) + tail);
}

} // namespace
