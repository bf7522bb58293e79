// The guest kit's runtime in real guests on KVM: one row per scenario of the
// kit guest, with the exact console output and exit status expected.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "messages.h"
#include "runner.h"
#include "skip.h"

namespace {

constexpr int KIT_FAILED = 96; // QUIB_KIT_FAILED

// The net descriptor of a guest without a network. A FIFO opened for reading
// and writing never becomes readable; /dev/null always is.
enum class quiet { fifo, dev_null };

int open_net(quiet q)
{
    if (q == quiet::dev_null)
        return open("/dev/null", O_RDWR | O_CLOEXEC);
    std::string path = "/tmp/quib-kit-fifo-" + std::to_string(getpid()) + "-" + std::to_string(rand());
    if (mkfifo(path.c_str(), 0600) != 0)
        return -1;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    unlink(path.c_str());
    return fd;
}

quibtest::result run_guest(const std::string &guest, const std::vector<std::string> &args, int mem_mib = 4,
                           quiet q = quiet::fifo)
{
    quibtest::options opt;
    opt.args = {"--mem=" + std::to_string(mem_mib), "--net=@3", quibtest::guest(guest)};
    opt.args.insert(opt.args.end(), args.begin(), args.end());
    opt.timeout_s = 60;
    int fd = open_net(q);
    EXPECT_GE(fd, 0) << strerror(errno);
    opt.fds.push_back({3, fd});
    quibtest::result r = quibtest::run(opt);
    close(fd);
    return r;
}

struct kit_case {
    std::string name;
    std::vector<std::string> args;
    int mem_mib = 4;
    int status = 0;
    std::string out; // exact, or with regex set an anchored extended pattern
    bool regex = false;
};

void PrintTo(const kit_case &c, std::ostream *os)
{
    *os << c.name;
}

/* clang-format off */
const std::vector<kit_case> runtime_cases = {
    {.name = "ExitHandlersThenStaticDestructorsThenDestructorFunctions",
     .args = {"exit"},
     .status = 3,
     .out = "construct first\nconstruct second\nconstruct local\nmain returns\natexit handler\n"
            "destroy local\ndestroy second\ndestroy first\n"
            "third destructor function\nsecond destructor function\ndestructor function\n"},
    {.name = "VirtualDestructorsNewDeleteAndAlignedNew", .args = {"virtual"}, .out = "virtual ok\n"},
    {.name = "PureVirtualCallReportsAndHalts",
     .args = {"pure"},
     .status = KIT_FAILED,
     .out = "pure virtual function called\n"},
    {.name = "HeapKeepsContentsReusesMergesAndZeroes", .args = {"heap"}, .out = "heap ok\n"},
    {.name = "HeapExhaustionReportsAndHalts",
     .args = {"exhaust", "100000"},
     .mem_mib = 2,
     .status = KIT_FAILED,
     .out = "([0-9]+\n)+malloc: out of memory: 100000 bytes asked, [0-9]+ of [0-9]+ left at the top\n",
     .regex = true},
    {.name = "LargeRequestBeyondTheHeap",
     .args = {"exhaust", "0x10000000"},
     .mem_mib = 2,
     .status = KIT_FAILED,
     .out = "malloc: out of memory: 268435456 bytes asked, [0-9]+ of [0-9]+ left at the top\n",
     .regex = true},
    {.name = "DoubleFreeReportsAndHalts",
     .args = {"bad-free", "twice"},
     .status = KIT_FAILED,
     .out = "free: 0x[0-9a-f]+ is not an allocated block\n",
     .regex = true},
    {.name = "FreeOfAStackAddressReportsAndHalts",
     .args = {"bad-free", "stack"},
     .status = KIT_FAILED,
     .out = "free: 0x[0-9a-f]+ is not an allocated block\n",
     .regex = true},
    {.name = "CallocSizeOverflowReportsAndHalts",
     .args = {"bad-free", "calloc"},
     .status = KIT_FAILED,
     .out = "calloc: 9223372036854775807 \\* 4 bytes overflows\n",
     .regex = true},
    {.name = "FormatsAndLibgccHelpers",
     .args = {"format"},
     .out = "name=abc count=7 +5 0xff 10 [  ab] [xy    ]\n"
            "int128 123456789abcdeffedcba9876543210 / 1000000007 = 4e2fff8a480a8f47507e0e0 rem 619465712\n"
            "popcount 32 bcmp 1 1\n"},
    {.name = "PrintfOfMoreThanItsBufferLosesNothing",
     .args = {"long-line", "3000"},
     .out = "<(abcdefghijklmnopqrstuvwxyz){115}abcdefghij>\n",
     .regex = true},
};
/* clang-format on */

class KitRun : public testing::TestWithParam<kit_case> {};

TEST_P(KitRun, Run)
{
    QUIB_REQUIRE_KVM();
    const kit_case &c = GetParam();
    quibtest::result r = run_guest("kit_guest", c.args, c.mem_mib);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    quibtest::expect_text("stdout", {c.out, c.regex}, r.out);
}

INSTANTIATE_TEST_SUITE_P(Runtime, KitRun, testing::ValuesIn(runtime_cases),
                         [](const testing::TestParamInfo<kit_case> &i) { return i.param.name; });

// Plain main and the C library (tests/kit/libc_guest.c, built by the project's
// compiler: integer code; floating point is the installed kit's test, with clang).
/* clang-format off */
const std::vector<kit_case> libc_cases = {
    // The monitor joins its arguments with blanks; the kit splits them again.
    {.name = "ArgvWordsQuotesAndEscapes",
     .args = {"args", "-e", "\"print(1", "+", "1)\"", "a\\\"b", "c\\\\d", "e\\f", "\"\"", "x\"y", "z\""},
     .out = "argc 9\n[unikernel]\n[args]\n[-e]\n[print(1 + 1)]\n[a\"b]\n[c\\d]\n[e\\f]\n[]\n[xy z]\n"},
    {.name = "ArgvOnlyTheName", .args = {}, .status = 2, .out = "unknown scenario \"\"\n"},
    {.name = "UnclosedQuoteRunsToTheEnd", .args = {"args", "\"a", "b"}, .out = "argc 3\n[unikernel]\n[args]\n[a b]\n"},
    {.name = "StringCtypeStdlibStdioSetjmpErrnoLocale",
     .args = {"libc"},
     .out = "printf    007 1\nfprintf to stdout\nfputs to stderr\nfwrite\nputs\n!\n"},
    // Exit handlers, then destructor functions, then stdio's flush of what had no newline.
    {.name = "MainsResultIsTheStatusAfterHandlersAndFlush",
     .args = {"exit", "7"},
     .status = 7,
     .out = "main, no newline|atexit handler\ndestructor, no newline"},
    {.name = "ExitFromANestedCallTheSame",
     .args = {"exit-call", "5"},
     .status = 5,
     .out = "main, no newline|atexit handler\ndestructor, no newline"},
    {.name = "AbortHaltsWith128PlusSigabrt", .args = {"abort"}, .status = 134, .out = "before abort\n"},
    {.name = "FailedAssertReportsAndAborts",
     .args = {"assert"},
     .status = 134,
     .out = "assertion \"argc == 2 && strcmp\\(argv\\[1\\], \"other\"\\) == 0\" failed: file \"[^\"]*libc_guest.c\", "
            "line [0-9]+, function: main\n",
     .regex = true},
    {.name = "TimeFromWalltime", .args = {"time"}, .out = "time ok\n"},
    {.name = "NanosleepLastsItsTime", .args = {"sleep", "300"}, .out = "slept long enough\n"},
};
/* clang-format on */

class KitLibc : public testing::TestWithParam<kit_case> {};

TEST_P(KitLibc, Run)
{
    QUIB_REQUIRE_KVM();
    const kit_case &c = GetParam();
    quibtest::result r = run_guest("libc_guest", c.args, c.mem_mib);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    quibtest::expect_text("stdout", {c.out, c.regex}, r.out);
}

INSTANTIATE_TEST_SUITE_P(Main, KitLibc, testing::ValuesIn(libc_cases),
                         [](const testing::TestParamInfo<kit_case> &i) { return i.param.name; });

TEST(KitStartUp, AnImageReachingIntoTheStackIsReported)
{
    QUIB_REQUIRE_KVM();
    quibtest::result r = run_guest("kit_bss_guest", {}, 2);
    EXPECT_EQ(r.status, KIT_FAILED);
    EXPECT_TRUE(quibtest::match(r.out, "start-up: the image ends at 0x1[0-9a-f]{5}, inside the stack "
                                       "\\(0x1c0000-0x200000\\): give the guest more memory\n"))
        << r.out;
    // With room for the stack the same image runs.
    r = run_guest("kit_bss_guest", {}, 4);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(quibtest::match(r.out, "image end 0x1[0-9a-f]{5}\n")) << r.out;
}

// The kit's page tables at every memory size: the page directory of one 2 MiB
// entry, of a guard page in another 2 MiB, the largest. Page 0 and the guard
// page below the stack (the top 256 KiB) fault and are reported; every other
// page of the top 2 MiB is there, the heap's writable, and the heap ends
// exactly at the guard page.
constexpr int PAGE_FAULT = 128 + 14; // QUIB_FAULT_STATUS_BASE + #PF

std::string hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof(b), "%lx", static_cast<unsigned long>(v));
    return b;
}

// The report's first two lines, for a page fault with this error code; *cr2 gets the address.
void expect_page_fault(const quibtest::result &r, const std::string &error_hex, uint64_t *cr2)
{
    EXPECT_EQ(r.status, PAGE_FAULT) << r.out << r.err;
    std::vector<std::string> g;
    ASSERT_TRUE(quibtest::match(r.out, "(([^\n]*\n)rip 0x([0-9a-f]+) cr2 0x([0-9a-f]+)\n)(.|\n)*", &g)) << r.out;
    *cr2 = std::stoull(g[4], nullptr, 16);
    EXPECT_EQ(g[1], quibtest::msg::kit_page_fault(error_hex, g[3], g[4]));
}

class KitPaging : public testing::TestWithParam<int> {};

TEST_P(KitPaging, NullAndGuardPageFaultTheRestIsMapped)
{
    QUIB_REQUIRE_KVM();
    const int mem = GetParam();
    const uint64_t end = uint64_t(mem) << 20, guard = end - 256 * 1024 - 4096;
    uint64_t cr2 = 1;

    expect_page_fault(run_guest("kit_guest", {"read", "0"}, mem), "0", &cr2);
    EXPECT_EQ(cr2, 0u);
    expect_page_fault(run_guest("kit_guest", {"write", "end-0x41000"}, mem), "2", &cr2);
    EXPECT_EQ(cr2, guard);
    expect_page_fault(run_guest("kit_guest", {"read", "end-0x40001"}, mem), "0", &cr2);
    EXPECT_EQ(cr2, guard + 4095);
    expect_page_fault(run_guest("kit_guest", {"overflow"}, mem), "2", &cr2);
    EXPECT_GE(cr2, guard);
    EXPECT_LT(cr2, guard + 4096);

    // At 2 MiB the image takes the low part of the top 2 MiB.
    quibtest::result r = run_guest("kit_guest", {"top-pages"}, mem);
    EXPECT_EQ(r.status, 0) << r.out;
    if (mem == 2)
        EXPECT_TRUE(quibtest::match(r.out, "pages [1-9][0-9]*\n")) << r.out;
    else
        EXPECT_EQ(r.out, "pages 511\n");

    // Blocks until the heap runs out: what is left at its top ends at the guard page.
    r = run_guest("kit_guest", {"heap-end", mem == 2 ? "0x10000" : "0x100000"}, mem);
    EXPECT_EQ(r.status, KIT_FAILED);
    std::vector<std::string> g;
    ASSERT_TRUE(quibtest::match(r.out,
                                "(.|\n)*0x([0-9a-f]+)\nmalloc: out of memory: [0-9]+ bytes asked, ([0-9]+) of [0-9]+ "
                                "left at the top\n",
                                &g))
        << r.out;
    EXPECT_EQ(hex(std::stoull(g[2], nullptr, 16) + std::stoull(g[3])), hex(guard));
}

INSTANTIATE_TEST_SUITE_P(Mem, KitPaging, testing::Values(2, 64, 512, 1024),
                         [](const testing::TestParamInfo<int> &i) { return std::to_string(i.param) + "MiB"; });

TEST(KitSleep, WaitsOutTheDeadlineEvenWhenPollReturnsAtOnce)
{
    QUIB_REQUIRE_KVM();
    for (quiet q : {quiet::fifo, quiet::dev_null}) {
        quibtest::result r = run_guest("kit_guest", {"sleep", "100"}, 4, q);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "slept enough\n");
    }
}

unsigned long polls_in_100ms(quiet q)
{
    quibtest::result r = run_guest("kit_guest", {"polls", "100"}, 4, q);
    EXPECT_EQ(r.status, 0);
    unsigned long n = 0;
    EXPECT_EQ(sscanf(r.out.c_str(), "polls %lu", &n), 1) << r.out;
    return n;
}

// The descriptor recipe for guests without a network: a deadline loop over
// poll makes one or two hypercalls on a FIFO, hundreds on /dev/null.
TEST(KitSleep, AFifoDescriptorLetsPollWait)
{
    QUIB_REQUIRE_KVM();
    EXPECT_LE(polls_in_100ms(quiet::fifo), 3u);
    EXPECT_GE(polls_in_100ms(quiet::dev_null), 50u);
}

} // namespace
