// The real monitor under KVM, driven through its command line. Each row of a
// table is one run: monitor options, the kernel, the guest's arguments, and
// what the process must leave behind (exit status, standard output, standard
// error). Most rows run the probe unikernel, whose scenario is its first
// argument; the probe checks guest-visible state from the inside.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "messages.h"
#include "monitor_row.h"
#include "runner.h"
#include "skip.h"
#include "usage_text.h"

namespace {

using quibtest::exact;
using quibtest::line;
using quibtest::monitor_row;
using quibtest::NO_KERNEL;
using quibtest::re;
using quibtest::row_name;
namespace msg = quibtest::msg;

// The expected usage text, which follows the diagnostic in standard error. The default is the name
// the monitor reports in rows that leave argv0 alone; InvocationName runs it as
// "/no/such/dir/quib-renamed" and expects "quib-renamed", the last path component.
std::string usage(const std::string &prog = "dravo-quib")
{
    return quibtest::usage_text(prog);
}

// Constants of one source file are initialised in the order of their definitions, and the tables
// below copy these strings while they are being built. A string used by a table must therefore
// stay above it.
const std::string missing_kernel = line(msg::missing_kernel());
// Shared by the rows whose size comes to nothing usable. MemBytesWrapToZero belongs here by
// arithmetic: 17592186044416 is 2^44, and 2^44 MiB is 2^64 bytes, which is 0 in 64 bits.
const std::string malformed_mem = line(msg::malformed_mem());

// The diagnostic comes first and the usage text after it. The argument is quoted whole, value
// included, so the row for "--net-mac=1:2:3" expects the full string here, after the separate
// warning about the address.
std::string invalid_option(const std::string &opt)
{
    return line(msg::invalid_option(opt)) + usage();
}

// A refused guest range: the check site's line varies, the rest does not.
quibtest::text refused(const std::string &gpa_hex, const std::string &sz)
{
    // The first argument is a pattern, hence the escaped dot. The address is hex without "0x" and
    // the size is decimal: a halt record at 0xffffffff is refused("ffffffff", "16").
    return re(line(msg::invalid_access("quib_core\\.cc:[0-9]+", gpa_hex, sz)));
}

// The reason is the number of the KVM exit in decimal. The rows below expect 5 after a hlt, 6 for
// an access that no memory backs and 8 after a triple fault.
quibtest::text unhandled_exit(const std::string &reason)
{
    // The second value differs from run to run of the linker, so any lowercase hex number matches.
    return re(line(msg::unhandled_exit(reason, "[0-9a-f]+")));
}

// Holds no state of its own; it exists so that every table can be instantiated against the same
// test body. GoogleTest needs the names from row_name to be unique within one table and free of
// blanks and punctuation, so a new row's name must keep to that.
class ProbeRun : public testing::TestWithParam<monitor_row> {};

TEST_P(ProbeRun, Run)
{
    const monitor_row &c = GetParam();
    // Rows with kvm = false expect the monitor to stop at its command line or memory size checks,
    // so they also run on a host without KVM. A row that gets as far as loading or running a
    // kernel must leave the flag at its default.
    if (c.kvm)
        QUIB_REQUIRE_KVM();
    quibtest::expect_row(c);
}

// ---- Command line ----------------------------------------------------------

const std::string mac_warning = line(msg::malformed_mac("1:2:3"));

// About 2,000 characters, under the system's path limit.
const std::string long_missing_path = [] {
    std::string p = "/nonexistent";
    // The length is 12 + 10 * 201 = 2022 characters. Each component stays under the 255 that Linux
    // file systems commonly allow, so opening the path fails with "No such file or directory" and
    // not with "File name too long".
    for (int i = 0; i < 10; i++)
        p += "/" + std::string(200, 'p');
    return p;
}();

// A directory holding only a link named "-probe" to the probe, for the row
// that runs a kernel of that name from its working directory; removed at exit.
struct dash_probe_dir {
    // Empty unless both the directory and the link were made; the destructor takes an empty string
    // to mean that there is nothing to remove.
    std::string dir;
    dash_probe_dir()
    {
        char tmpl[] = "/tmp/quib-int-XXXXXX";
        // mkdtemp replaces the X's in place, so tmpl must be a writable array, and the link's path
        // may only be built after the call. The && keeps that order and skips the link when there
        // is no directory.
        if (mkdtemp(tmpl) && symlink(quibtest::guest("probe").c_str(), (std::string(tmpl) + "/-probe").c_str()) == 0)
            dir = tmpl;
    }
    ~dash_probe_dir()
    {
        if (dir.empty())
            return;
        // The link has to go first, because rmdir refuses a directory that is not empty. unlink
        // removes the link itself and leaves the probe it points to.
        unlink((dir + "/-probe").c_str());
        rmdir(dir.c_str());
    }
};

// The first call comes while command_line_cases is being initialised, so the directory exists
// before main starts, whichever tests are selected. The reference stays valid until static objects
// are destroyed at exit. If the set-up failed, the string is empty.
const std::string &dash_probe_cwd()
{
    static const dash_probe_dir d;
    return d.dir;
}

/* clang-format off */
const std::vector<monitor_row> command_line_cases = {
    {.name = "NoArguments", .kernel = NO_KERNEL, .status = 1, .err = exact(missing_kernel + usage()), .net = false,
     .kvm = false},
    {.name = "OnlyOptions", .monitor = {"--mem=2"}, .kernel = NO_KERNEL, .status = 1,
     .err = exact(missing_kernel + usage()), .kvm = false},
    {.name = "HelpAlone", .monitor = {"--help"}, .kernel = NO_KERNEL, .status = 1, .err = exact(usage()),
     .net = false, .kvm = false},
    {.name = "HelpAfterOptions", .monitor = {"--mem=2", "--help"}, .status = 1, .err = exact(usage()), .kvm = false},
    {.name = "LoneDash", .monitor = {"-"}, .status = 1, .err = exact(invalid_option("-")), .kvm = false},
    {.name = "MemWithoutEquals", .monitor = {"--mem"}, .status = 1, .err = exact(invalid_option("--mem")),
     .kvm = false},
    {.name = "UnknownOption", .monitor = {"--bogus=1"}, .status = 1, .err = exact(invalid_option("--bogus=1")),
     .kvm = false},
    // A long line comes out whole, closing quote included.
    {.name = "LongUnknownOption", .monitor = {"--" + std::string(3000, 'o')}, .status = 1,
     .err = exact(invalid_option("--" + std::string(3000, 'o'))), .kvm = false},
    {.name = "DashDashAlone", .monitor = {"--"}, .kernel = NO_KERNEL, .status = 1,
     .err = exact(missing_kernel + usage()), .kvm = false},
    {.name = "MalformedMac", .monitor = {"--net-mac=1:2:3", "--mem=2"}, .status = 1,
     .err = exact(mac_warning + invalid_option("--net-mac=1:2:3")), .kvm = false},
    {.name = "MalformedMacAfterMem", .monitor = {"--mem=2", "--net-mac=1:2:3"}, .status = 1,
     .err = exact(mac_warning + invalid_option("--net-mac=1:2:3")), .kvm = false},
    {.name = "InvocationName", .kernel = NO_KERNEL, .status = 1,
     .err = exact(line(msg::missing_kernel(), "quib-renamed") + usage("quib-renamed")), .net = false,
     .kvm = false, .argv0 = "/no/such/dir/quib-renamed"},
    // "--" makes the next argument KERNEL, whatever it looks like.
    {.name = "DashDashThenDashKernel", .monitor = {"--mem=2", "--"}, .kernel = "-probe", .guest = {"echo", "x"},
     .out = exact("[echo x]\n"), .cwd = dash_probe_cwd()},
    {.name = "DashDashThenHelp", .monitor = {"--mem=2", "--"}, .kernel = "--help", .status = 1,
     .err = exact(line(msg::about("--help", "No such file or directory")))},
    {.name = "MissingKernelFile", .monitor = {"--mem=2"}, .kernel = "/nonexistent/quib-probe", .status = 1,
     .err = exact(line(msg::about("/nonexistent/quib-probe", "No such file or directory")))},
    {.name = "LongMissingKernelPath", .monitor = {"--mem=2"}, .kernel = long_missing_path, .status = 1,
     .err = exact(line(msg::about(long_missing_path, "No such file or directory")))},
    {.name = "NoNetOption", .monitor = {"--mem=2"}, .guest = {"entry", "2"}, .status = 1,
     .err = exact(msg::net_setup_failed()), .net = false},
    {.name = "NoNetOptionValidMac", .monitor = {"--mem=2", "--net-mac=02:00:00:00:00:01"}, .guest = {"entry", "2"},
     .status = 1, .err = exact(msg::net_setup_failed()), .net = false},
    {.name = "NetDescriptorNotOpen", .monitor = {"--mem=2", "--net=@99"}, .guest = {"entry", "2"}, .status = 1,
     .err = exact(line(msg::could_not_attach("@99", "Bad file descriptor"))), .net = false},
};
/* clang-format on */
INSTANTIATE_TEST_SUITE_P(CommandLine, ProbeRun, testing::ValuesIn(command_line_cases), row_name);

// ---- Memory size ---------------------------------------------------------------

const std::string adjusting_to_2mib = line(msg::adjusting_memory("2097152"));

/* clang-format off */
const std::vector<monitor_row> memory_cases = {
    {.name = "Default512MiB", .guest = {"entry", "512"}, .out = exact("entry ok\n")},
    {.name = "ThreeMiBRoundsDown", .monitor = {"--mem=3"}, .guest = {"entry", "2"}, .out = exact("entry ok\n"),
     .err = exact(adjusting_to_2mib)},
    {.name = "TrailingLettersIgnored", .monitor = {"--mem=256abc"}, .guest = {"entry", "256"},
     .out = exact("entry ok\n")},
    {.name = "BlankBeforeDigits", .monitor = {"--mem= 8"}, .guest = {"entry", "8"}, .out = exact("entry ok\n")},
    {.name = "LaterMemWins", .monitor = {"--mem=64", "--mem=4"}, .guest = {"entry", "4"}, .out = exact("entry ok\n")},
    {.name = "Max1GiB", .monitor = {"--mem=1024"}, .guest = {"paging", "1024"}, .out = exact("paging ok\n")},
    {.name = "Above1GiBRoundsToMax", .monitor = {"--mem=1025"}, .guest = {"entry", "1024"},
     .out = exact("entry ok\n"), .err = exact(line(msg::adjusting_memory("1073741824")))},
    {.name = "OneMiBRefused", .monitor = {"--mem=1"}, .status = 1,
     .err = exact(line(msg::memory_too_small("1048576"))), .kvm = false},
    {.name = "TooLarge", .monitor = {"--mem=1026"}, .status = 1,
     .err = exact(line(msg::memory_too_large("1075838976"))), .kvm = false},
    {.name = "MinusOneHitsLimit", .monitor = {"--mem=-1"}, .status = 1,
     .err = exact(line(msg::adjusting_memory("18446744073707454464")) +
                  line(msg::memory_too_large("18446744073707454464"))),
     .kvm = false},
    {.name = "MemEmpty", .monitor = {"--mem="}, .status = 1, .err = exact(malformed_mem), .kvm = false},
    {.name = "MemLetters", .monitor = {"--mem=abc"}, .status = 1, .err = exact(malformed_mem), .kvm = false},
    {.name = "MemZero", .monitor = {"--mem=0"}, .status = 1, .err = exact(malformed_mem), .kvm = false},
    {.name = "MemHexPrefix", .monitor = {"--mem=0x10"}, .status = 1, .err = exact(malformed_mem), .kvm = false},
    {.name = "MemBytesWrapToZero", .monitor = {"--mem=17592186044416"}, .status = 1, .err = exact(malformed_mem),
     .kvm = false},
    {.name = "MemLastArgument", .monitor = {"--mem=4"}, .kernel = NO_KERNEL, .status = 1,
     .err = exact(missing_kernel + usage()), .kvm = false},
};
/* clang-format on */
INSTANTIATE_TEST_SUITE_P(MemorySize, ProbeRun, testing::ValuesIn(memory_cases), row_name);

// ---- Guest command line --------------------------------------------------------

// "echo" and its arguments, padded with a run of 'x' to `total` characters
// before the trailing "y"; the separators count.
std::vector<std::string> echo_of_length(size_t total)
{
    // The fixed part is 5 + 2 = 7 characters, so total must be at least 7 or the subtraction below
    // wraps around. For 8191 the run is 8184 characters: 4 + 1 + 8184 + 1 + 1 = 8191 once joined.
    size_t fixed = strlen("echo ") + strlen(" y");
    // The final "y" makes a cut at the end visible, which a line ending in more 'x' would show
    // only by its length.
    return {"echo", std::string(total - fixed, 'x'), "y"};
}

// Mirrors what the probe's echo scenario prints: the whole command line, the word "echo" included,
// in brackets with a newline after them.
std::string bracketed(const std::vector<std::string> &args)
{
    std::string s = "[";
    // The blank goes before each argument but the first. An empty argument still gets its blank,
    // so {"a", "", "b"} gives "a  b" with two blanks.
    for (size_t i = 0; i < args.size(); i++)
        s += (i ? " " : "") + args[i];
    return s + "]\n";
}

/* clang-format off */
const std::vector<monitor_row> guest_cmdline_cases = {
    {.name = "Empty", .monitor = {"--mem=2"}, .out = exact("empty command line\n")},
    {.name = "JoinedBySingleBlanks", .monitor = {"--mem=2"}, .guest = {"echo", "a", "b", "c"},
     .out = exact("[echo a b c]\n")},
    {.name = "EmptyArgumentInside", .monitor = {"--mem=2"}, .guest = {"echo", "a", "", "b"},
     .out = exact("[echo a  b]\n")},
    {.name = "EmptyArgumentLast", .monitor = {"--mem=2"}, .guest = {"echo", "a", ""}, .out = exact("[echo a ]\n")},
    {.name = "OptionsAfterKernel", .monitor = {"--mem=2"}, .guest = {"echo", "--mem=4", "--help", "--", "--net=@9"},
     .out = exact("[echo --mem=4 --help -- --net=@9]\n")},
    {.name = "Fits8191", .monitor = {"--mem=2"}, .guest = echo_of_length(8191),
     .out = exact(bracketed(echo_of_length(8191)))},
    {.name = "Refuses8192", .monitor = {"--mem=2"}, .guest = echo_of_length(8192), .status = 1,
     .err = exact(line(msg::cmdline_too_long()))},
};
/* clang-format on */
INSTANTIATE_TEST_SUITE_P(GuestCommandLine, ProbeRun, testing::ValuesIn(guest_cmdline_cases), row_name);

// ---- Entry state ---------------------------------------------------------------

/* clang-format off */
const std::vector<monitor_row> entry_cases = {
    {.name = "Registers2MiB", .monitor = {"--mem=2"}, .guest = {"entry", "2"}, .out = exact("entry ok\n")},
    {.name = "ControlAndSegments", .monitor = {"--mem=2"}, .guest = {"cpu"}, .out = exact("cpu ok\n")},
    {.name = "Paging2MiB", .monitor = {"--mem=2"}, .guest = {"paging", "2"}, .out = exact("paging ok\n")},
    {.name = "Paging6MiB", .monitor = {"--mem=6"}, .guest = {"paging", "6"}, .out = exact("paging ok\n")},
    {.name = "LastByteMapped", .monitor = {"--mem=2"}, .guest = {"touch", "end-1"},
     .out = exact("reading 0x1fffff\nread ok\n")},
    // Nothing is mapped at mem_size: a page fault without an IDT ends in a triple fault.
    {.name = "EndNotMapped", .monitor = {"--mem=2"}, .guest = {"touch", "end"}, .status = 1,
     .out = exact("reading 0x200000\n"), .err = unhandled_exit("8")},
    {.name = "UnknownScenario", .monitor = {"--mem=2"}, .guest = {"nonesuch"}, .status = 98,
     .out = exact("probe: unknown scenario: nonesuch\n")},
};
/* clang-format on */
INSTANTIATE_TEST_SUITE_P(EntryState, ProbeRun, testing::ValuesIn(entry_cases), row_name);

// ---- Core hypercalls -----------------------------------------------------------

/* clang-format off */
const std::vector<monitor_row> hypercall_cases = {
    {.name = "PutsBytesExactly", .monitor = {"--mem=2"}, .guest = {"puts"},
     .out = exact(std::string("a\0b|no newline, continued\n", 26))},
    {.name = "PollZeroIdle", .monitor = {"--mem=2"}, .guest = {"poll", "0", "0", "0", "500"},
     .out = exact("poll ret=0\n")},
    {.name = "PollTimesOut", .monitor = {"--mem=2"}, .guest = {"poll", "300000000", "0", "300", "3000"},
     .out = exact("poll ret=0\n")},
    {.name = "PollWakesForNic", .monitor = {"--mem=2"}, .guest = {"poll", "10000000000", "1", "0", "2000"},
     .out = exact("poll ret=1\n"), .queued = true},
    // The largest timeout must become a valid time span, not an error.
    {.name = "PollLargestTimeoutWithNic", .monitor = {"--mem=2"}, .guest = {"poll", "-1", "1", "0", "2000"},
     .out = exact("poll ret=1\n"), .queued = true},
    {.name = "PollZeroSeesNic", .monitor = {"--mem=2"}, .guest = {"poll", "0", "1", "0", "500"},
     .out = exact("poll ret=1\n"), .queued = true},
};
/* clang-format on */
INSTANTIATE_TEST_SUITE_P(CoreHypercalls, ProbeRun, testing::ValuesIn(hypercall_cases), row_name);

// ---- Run loop --------------------------------------------------------------------

quibtest::text bad_port(const std::string &port)
{
    // The port is in hex without a prefix. The same message is expected for ports outside the
    // range and for a port inside it used with the wrong width or direction, such as a two-byte
    // out or a four-byte in at 0x501.
    return exact(line(msg::invalid_port(port)));
}

// The number is the port's distance from 0x500, in decimal: a four-byte out to 0x504 is reported
// as hypercall 4. It applies to ports inside the range that have no call behind them, 0x500 itself
// among them.
quibtest::text bad_hypercall(int nr)
{
    return exact(line(msg::invalid_hypercall(std::to_string(nr))));
}

// A store into a read-only segment: KVM reports it as a failed run (a
// translation fault) or, on some hosts, as an MMIO exit.
const quibtest::text read_only_store =
    re(line("(" + msg::translation_fault("[0-9a-f]+") + "|" + msg::unhandled_exit("6", "[0-9a-f]+") + ")"));

/* clang-format off */
const std::vector<monitor_row> run_loop_cases = {
    {.name = "Port500NoNumber", .monitor = {"--mem=2"}, .guest = {"out", "0x500", "4", "0"}, .status = 1,
     .err = bad_hypercall(0)},
    {.name = "Port504Unserved", .monitor = {"--mem=2"}, .guest = {"out", "0x504", "4", "0"}, .status = 1,
     .err = bad_hypercall(4)},
    {.name = "Port505Unserved", .monitor = {"--mem=2"}, .guest = {"out", "0x505", "4", "0"}, .status = 1,
     .err = bad_hypercall(5)},
    {.name = "Port506Unserved", .monitor = {"--mem=2"}, .guest = {"out", "0x506", "4", "0"}, .status = 1,
     .err = bad_hypercall(6)},
    {.name = "PortBelowRange", .monitor = {"--mem=2"}, .guest = {"out", "0x4ff", "4", "0"}, .status = 1,
     .err = bad_port("4ff")},
    {.name = "PortAboveRange", .monitor = {"--mem=2"}, .guest = {"out", "0x50b", "4", "0"}, .status = 1,
     .err = bad_port("50b")},
    {.name = "TwoByteOut", .monitor = {"--mem=2"}, .guest = {"out", "0x501", "2", "0"}, .status = 1,
     .err = bad_port("501")},
    {.name = "OneByteOut", .monitor = {"--mem=2"}, .guest = {"out", "0x50a", "1", "0"}, .status = 1,
     .err = bad_port("50a")},
    {.name = "FourByteIn", .monitor = {"--mem=2"}, .guest = {"in", "0x501", "4"}, .status = 1,
     .err = bad_port("501")},
    {.name = "WalltimeValueZeroExtended", .monitor = {"--mem=2"}, .guest = {"out", "0x501", "4", "0xffffffff"},
     .status = 1, .err = refused("ffffffff", "8")},
    {.name = "HaltValueZeroExtended", .monitor = {"--mem=2"}, .guest = {"out", "0x50a", "4", "0xffffffff"},
     .status = 1, .err = refused("ffffffff", "16")},
    {.name = "Hlt", .monitor = {"--mem=2"}, .guest = {"hlt"}, .status = 1, .out = re("hlt at 0x[0-9a-f]+\n"),
     .err = unhandled_exit("5"), .rip_slack = 1},
    {.name = "TripleFault", .monitor = {"--mem=2"}, .guest = {"triple"}, .status = 1,
     .out = re("ud2 at 0x[0-9a-f]+\n"), .err = unhandled_exit("8"), .rip_slack = 0},
    {.name = "OwnMappingBeyondMemory", .monitor = {"--mem=2"}, .guest = {"beyond"}, .status = 1,
     .out = re("reading physical 0x200000\n"), .err = unhandled_exit("6")},
    {.name = "WriteRodata", .monitor = {"--mem=2"}, .guest = {"write-rodata"}, .status = 1,
     .out = re("writing 0x[0-9a-f]+\n"), .err = read_only_store},
    {.name = "WriteText", .monitor = {"--mem=2"}, .guest = {"write-text"}, .status = 1,
     .out = re("writing 0x[0-9a-f]+\n"), .err = read_only_store},
};
/* clang-format on */
INSTANTIATE_TEST_SUITE_P(RunLoop, ProbeRun, testing::ValuesIn(run_loop_cases), row_name);

// ---- Halt status ------------------------------------------------------------------

/* clang-format off */
const std::vector<monitor_row> halt_cases = {
    {.name = "Status0", .monitor = {"--mem=2"}, .guest = {"halt", "0"}},
    {.name = "Status7", .monitor = {"--mem=2"}, .guest = {"halt", "7"}, .status = 7},
    {.name = "Status255", .monitor = {"--mem=2"}, .guest = {"halt", "255"}, .status = 255},
    {.name = "Status256IsZero", .monitor = {"--mem=2"}, .guest = {"halt", "256"}},
    {.name = "StatusMinusOne", .monitor = {"--mem=2"}, .guest = {"halt", "-1"}, .status = 255},
};
/* clang-format on */
INSTANTIATE_TEST_SUITE_P(HaltStatus, ProbeRun, testing::ValuesIn(halt_cases), row_name);

// ---- Runs that need more than a table row --------------------------------------------

uint64_t realtime_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The seconds are widened before the multiplication so that the product is computed in 64
    // unsigned bits. 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The guest's reading must fall between two host readings taken around the whole run, so no
// tolerance has to be chosen. It does assume that the host's clock is not set back while the test
// runs.
TEST(CoreHypercalls, WalltimeIsHostRealtime)
{
    QUIB_REQUIRE_KVM();
    uint64_t before = realtime_ns();
    quibtest::result r = quibtest::run_row({.monitor = {"--mem=2"}, .guest = {"walltime"}});
    uint64_t after = realtime_ns();
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test. It must be an
    // ASSERT, since the next step skips that many characters of the output without looking.
    ASSERT_EQ(r.out.rfind("walltime=", 0), 0u) << r.out;
    uint64_t t = strtoull(r.out.c_str() + strlen("walltime="), nullptr, 10);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

// ---- Console on a non-blocking standard output ---------------------------------------
//
// Event-loop supervisors hand the monitor the write end of a non-blocking
// pipe. The guest floods it with one puts far larger than the pipe holds.

constexpr size_t FLOOD_LEN = 256 * 1024; // four times what the pipe holds

// The guest has 4 MiB, ending at 0x400000, and the flood fills 0x200000 up to 0x240000, so the
// data fits. The descriptor still belongs to the caller, who closes it after the run.
monitor_row flood_into(int fd)
{
    return {.monitor = {"--mem=4"}, .guest = {"flood", "0x200000", std::to_string(FLOOD_LEN)}, .stdout_fd = fd};
}

// The bytes the probe's flood scenario prints.
std::string flood_text()
{
    std::string s(FLOOD_LEN, '\0');
    for (size_t k = 0; k < FLOOD_LEN / 8; k++) {
        // The product wraps modulo 2^64 on purpose, exactly as in the probe's flood scenario. The
        // multiplier and the order of words must stay the same on both sides.
        uint64_t w = k * 0x9e3779b97f4a7c15ull;
        // Copies the word in the host's byte order, which is little-endian on x86 like the
        // guest's. Word 0 is eight zero bytes and word 1 is 15 7c 4a 7f b9 79 37 9e, so the text
        // holds NULs and must be handled by length.
        memcpy(&s[8 * k], &w, 8);
    }
    return s + "|flood done\n";
}

// Only the write end becomes non-blocking; the read end still blocks, which the reader thread
// relies on. Close-on-exec keeps stray copies of either end out of the monitor: an extra write end
// would hold back the end of file, and an extra read end would outlive the test's own.
bool nonblocking_pipe(int p[2])
{
    return pipe2(p, O_CLOEXEC) == 0 && fcntl(p[1], F_SETFL, O_NONBLOCK) == 0;
}

// The reader takes at most 4 KiB at a time with a pause before each read, so the 256 KiB need at
// least 64 reads and the pipe fills up again and again while the monitor writes.
TEST(Console, NonBlockingPipeWithASlowReaderGetsEveryByte)
{
    QUIB_REQUIRE_KVM();
    int p[2];
    ASSERT_TRUE(nonblocking_pipe(p)) << strerror(errno);
    std::string got;
    // Reading needs a thread of its own, because run_row returns only once the monitor is done,
    // and the monitor cannot finish before somebody drains the pipe.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        // The comma operator sleeps first, then reads, and the loop tests the result of the read.
        // It ends at 0, when no write end is open any more, or on an error.
        while (usleep(500), (n = read(p[0], buf, sizeof(buf))) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    quibtest::result r = quibtest::run_row(flood_into(p[1]));
    close(p[1]); // the monitor's copy is gone with it: the reader sees the end
    // Joining before the write end is closed would wait forever, as the reader would never see the
    // end of file. The thread appends to got without a lock, so got may be examined only after
    // this join.
    reader.join();
    close(p[0]);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The size is compared on its own first, so that lost or repeated bytes show up as a number.
    EXPECT_EQ(got.size(), FLOOD_LEN + strlen("|flood done\n"));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings, 256 KiB each,
    // on a mismatch.
    EXPECT_TRUE(got == flood_text()) << "the console bytes differ";
}

// While the monitor waits for a full pipe nobody reads yet, SIGTERM still
// ends the run; the wait is a ppoll, not a loop of failing writes.
TEST(Console, SigtermEndsTheWaitForAFullPipe)
{
    QUIB_REQUIRE_KVM();
    int p[2];
    ASSERT_TRUE(nonblocking_pipe(p)) << strerror(errno);
    bool sent = false;
    // Can be called many times during the run; sent makes sure that a single SIGTERM goes out. The
    // flood scenario makes no poll call of its own, so a ppoll seen here is not one the guest
    // asked for.
    auto in_ppoll = [&](pid_t pid, const std::string &) {
        if (sent)
            return;
        std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
        long nr = -1;
        // Linux starts this file with the system call number while the process is blocked in one,
        // and with the word "running" otherwise. In that case the extraction fails, the && stops
        // there, and the next call tries again.
        if (f >> nr && nr == SYS_ppoll) {
            sent = true;
            kill(pid, SIGTERM);
        }
    };
    // The test keeps the read end open for the whole run without reading from it. Were it closed,
    // the monitor's write would fail with a broken pipe and would not have to wait.
    quibtest::result r = quibtest::run_row(flood_into(p[1]), in_ppoll, 0.02);
    close(p[1]);
    close(p[0]);
    // Without the signal the checks below would mean nothing. The ASSERT comes after both closes,
    // so that returning early here leaves no descriptor open.
    ASSERT_TRUE(sent) << r.err;
    EXPECT_FALSE(r.timed_out);
    // No terminating signal together with status 1 shows that the monitor caught SIGTERM and
    // exited by itself; the default action would have been reported as a death by signal.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line(msg::exiting_on_signal(SIGTERM)));
}

// ---- Long diagnostics ------------------------------------------------------------------

// A kernel that is no ELF image, behind a path of about 2,000 characters.
TEST(Diagnostics, LongKernelPathKeepsItsErrorText)
{
    QUIB_REQUIRE_KVM();
    char tmpl[] = "/tmp/quib-long-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::vector<std::string> dirs;
    std::string path = tmpl;
    for (int i = 0; i < 10; i++) {
        // Ten components of 200 characters add 2010 to the path, each one within the usual limit
        // of 255. A different letter per level, 'a' to 'j', shows where a shortened message was
        // cut.
        path += "/" + std::string(200, static_cast<char>('a' + i));
        // mkdir creates only the last component, so the levels are made one by one from the top.
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << strerror(errno);
        dirs.push_back(path);
    }
    path += "/kernel";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the monitor opens it. The text has 67 bytes, just more than the 64 of an ELF64
    // header, so the refusal is due to its content and not to a short read.
    std::ofstream(path) << "not an image, only text that is long enough to be read as a header\n";
    quibtest::result r = quibtest::run_row({.monitor = {"--mem=2"}, .kernel = path});
    unlink(path.c_str());
    // dirs lists parents before children, so it is walked backwards: each directory is empty by
    // the time rmdir reaches it. This clean-up precedes the checks and so does not depend on their
    // outcome.
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
        rmdir(d->c_str());
    rmdir(tmpl);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line(msg::exec_format_error(path)));
}

// The signal handler's line under an invocation name longer than any fixed buffer.
TEST(Diagnostics, LongInvocationNameKeepsTheSignalNumber)
{
    QUIB_REQUIRE_KVM();
    std::string name(300, 'q');
    double sent_at;
    // The wait scenario prints "polling" and then polls for 60 s, so the cue cannot appear before
    // the guest is up. Should the poll run out, the probe would return 97, which the status check
    // tells apart from the 1 of an exit on a signal.
    quibtest::result r = quibtest::run_row({.monitor = {"--mem=2"}, .guest = {"wait", "60"}, .argv0 = "/x/" + name},
                                           quibtest::signal_on_cue("polling\n", SIGTERM, 0.2, &sent_at));
    ASSERT_NE(sent_at, 0) << r.err;
    EXPECT_EQ(r.status, 1);
    // The message carries the 300 characters after the last slash of argv0, without the "/x/", and
    // the signal number must still follow in full.
    EXPECT_EQ(r.err, line(msg::exiting_on_signal(SIGTERM), name));
}

} // namespace
