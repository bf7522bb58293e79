// The real monitor under KVM, driven through its command line. Each row of a
// table is one run: monitor options, the kernel, the guest's arguments, and
// what the process must leave behind (exit status, standard output, standard
// error). Most rows run the probe unikernel, whose scenario is its first
// argument; the probe checks guest-visible state from the inside.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <ostream>
#include <regex.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runner.h"
#include "usage_text.h"

namespace {

// ---- Expected texts -------------------------------------------------------

struct text {
    std::string s;
    bool regex = false;
};

text exact(std::string s)
{
    return {std::move(s), false};
}

// A regular expression that must match the whole text.
text re(std::string s)
{
    return {std::move(s), true};
}

std::string usage(const std::string &prog = "dravo-quib")
{
    return quibtest::usage_text(prog);
}

const std::string missing_kernel = "dravo-quib: Missing KERNEL operand\n";
const std::string malformed_mem = "dravo-quib: Malformed argument to --mem\n";

std::string invalid_option(const std::string &opt)
{
    return "dravo-quib: Invalid option: `" + opt + "'\n" + usage();
}

// A refused guest range: the check site's line varies, the rest does not.
text refused(const std::string &gpa_hex, const std::string &sz)
{
    return re("dravo-quib: quib_core\\.cc:[0-9]+: Invalid guest access: gpa=0x" + gpa_hex + ", sz=" + sz + "\n");
}

text unhandled_exit(const std::string &reason)
{
    return re("dravo-quib: KVM: unhandled exit: exit_reason=0x" + reason + ", rip=0x[0-9a-f]+\n");
}

// ---- Runs ---------------------------------------------------------------

const char *const PROBE = "(probe)";
const char *const NO_KERNEL = "(none)";

struct probe_case {
    std::string name;
    std::vector<std::string> monitor; // options before KERNEL
    std::string kernel = PROBE;       // PROBE, NO_KERNEL or a path
    std::vector<std::string> guest;   // ARGS
    int status = 0;
    text out;                         // standard output
    text err;                         // standard error
    bool net = true;                  // lead with --net=@3
    bool kvm = true;                  // false: ends before the VM exists
    std::string argv0;                // default: the monitor's path
    bool queued = false;              // a datagram waits on the NIC descriptor
    int rip_slack = -1;               // >= 0: rip on stderr lies this far after the address on stdout
    int stdout_fd = -1;               // >= 0: handed over as the monitor's standard output
};

// Without KVM: the command line alone decides.
probe_case cli(std::string name, std::vector<std::string> monitor, std::string kernel, int status, text err)
{
    probe_case c;
    c.name = std::move(name);
    c.monitor = std::move(monitor);
    c.kernel = std::move(kernel);
    c.status = status;
    c.err = std::move(err);
    c.kvm = false;
    return c;
}

probe_case run_case(std::string name, std::vector<std::string> monitor, std::vector<std::string> guest,
                    int status, text out, text err)
{
    probe_case c;
    c.name = std::move(name);
    c.monitor = std::move(monitor);
    c.guest = std::move(guest);
    c.status = status;
    c.out = std::move(out);
    c.err = std::move(err);
    return c;
}

// Variations of a row.
probe_case with_kernel(probe_case c, std::string kernel)
{
    c.kernel = std::move(kernel);
    return c;
}

probe_case without_net(probe_case c)
{
    c.net = false;
    return c;
}

probe_case as_program(probe_case c, std::string argv0)
{
    c.argv0 = std::move(argv0);
    return c;
}

probe_case with_queued_frame(probe_case c)
{
    c.queued = true;
    return c;
}

// The argument vector of a run, and the NIC: one end of a datagram socket pair as fd 3.
quibtest::result run_monitor(const probe_case &c,
                             std::function<void(pid_t, const std::string &)> on_output = nullptr,
                             double watch_interval_s = 0)
{
    quibtest::options opt;
    if (c.net)
        opt.args.push_back("--net=@3");
    opt.args.insert(opt.args.end(), c.monitor.begin(), c.monitor.end());
    if (c.kernel == PROBE)
        opt.args.push_back(quibtest::guest("probe"));
    else if (c.kernel != NO_KERNEL)
        opt.args.push_back(c.kernel);
    opt.args.insert(opt.args.end(), c.guest.begin(), c.guest.end());
    opt.argv0 = c.argv0;
    opt.timeout_s = 20;
    opt.on_output = std::move(on_output);
    opt.watch_interval_s = watch_interval_s;
    if (c.stdout_fd >= 0)
        opt.fds.push_back({1, c.stdout_fd});

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        return {};
    }
    if (c.queued) {
        static const char frame[60] = {1};
        EXPECT_EQ(write(sv[0], frame, sizeof(frame)), static_cast<ssize_t>(sizeof(frame)));
    }
    opt.fds.push_back({3, sv[1]});
    quibtest::result r = quibtest::run(opt);
    close(sv[0]);
    close(sv[1]);
    return r;
}

// POSIX extended regular expressions, anchored at both ends of the text.
bool matches(const std::string &pattern, const std::string &s)
{
    regex_t re;
    if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "bad pattern: " << pattern;
        return false;
    }
    bool ok = regexec(&re, s.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

void expect_text(const char *what, const text &want, const std::string &got)
{
    if (want.regex)
        EXPECT_TRUE(matches(want.s, got)) << what << " was:\n" << got << "\nwanted /" << want.s << "/";
    else
        EXPECT_EQ(got, want.s) << what;
}

uint64_t hex_after(const std::string &s, const std::string &key)
{
    size_t at = s.find(key);
    if (at == std::string::npos)
        return 0;
    return strtoull(s.c_str() + at + key.size(), nullptr, 16);
}

// Failure reports name the row and its arguments, not the bytes of the struct.
void PrintTo(const probe_case &c, std::ostream *os)
{
    *os << c.name << ":";
    for (const std::string &a : c.monitor)
        *os << " " << a;
    *os << " " << (c.kernel == PROBE ? "probe" : c.kernel);
    for (const std::string &a : c.guest)
        *os << " '" << (a.size() > 40 ? a.substr(0, 40) + "..." : a) << "'";
}

class ProbeRun : public testing::TestWithParam<probe_case> {};

TEST_P(ProbeRun, Run)
{
    const probe_case &c = GetParam();
    if (c.kvm)
        QUIB_REQUIRE_KVM();
    quibtest::result r = run_monitor(c);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    expect_text("stdout", c.out, r.out);
    expect_text("stderr", c.err, r.err);
    if (c.rip_slack >= 0) {
        uint64_t printed = hex_after(r.out, " at 0x");
        uint64_t rip = hex_after(r.err, "rip=0x");
        ASSERT_NE(printed, 0u) << r.out;
        EXPECT_GE(rip, printed) << r.err;
        EXPECT_LE(rip, printed + static_cast<uint64_t>(c.rip_slack)) << r.err;
    }
}

std::string case_name(const testing::TestParamInfo<probe_case> &info)
{
    return info.param.name;
}

// ---- Command line ----------------------------------------------------------

const std::string mac_warning = "dravo-quib: Malformed mac address: 1:2:3\n";

const std::string net_setup_failed = "dravo-quib: Module `net' setup failed\n"
                                     "dravo-quib: Please check you have correctly specified:\n"
                                     "    " + quibtest::net_usage + "\n";

// About 2,000 characters, under the system's path limit.
const std::string long_missing_path = [] {
    std::string p = "/nonexistent";
    for (int i = 0; i < 10; i++)
        p += "/" + std::string(200, 'p');
    return p;
}();

const std::vector<probe_case> command_line_cases = {
    without_net(cli("NoArguments", {}, NO_KERNEL, 1, exact(missing_kernel + usage()))),
    cli("OnlyOptions", {"--mem=2"}, NO_KERNEL, 1, exact(missing_kernel + usage())),
    without_net(cli("HelpAlone", {"--help"}, NO_KERNEL, 1, exact(usage()))),
    cli("HelpAfterOptions", {"--mem=2", "--help"}, PROBE, 1, exact(usage())),
    cli("LoneDash", {"-"}, PROBE, 1, exact(invalid_option("-"))),
    cli("MemWithoutEquals", {"--mem"}, PROBE, 1, exact(invalid_option("--mem"))),
    cli("UnknownOption", {"--bogus=1"}, PROBE, 1, exact(invalid_option("--bogus=1"))),
    // A long line comes out whole, closing quote included.
    cli("LongUnknownOption", {"--" + std::string(3000, 'o')}, PROBE, 1,
        exact(invalid_option("--" + std::string(3000, 'o')))),
    cli("DashDashAlone", {"--"}, NO_KERNEL, 1, exact(missing_kernel + usage())),
    cli("MalformedMac", {"--net-mac=1:2:3", "--mem=2"}, PROBE, 1,
        exact(mac_warning + invalid_option("--net-mac=1:2:3"))),
    cli("MalformedMacAfterMem", {"--mem=2", "--net-mac=1:2:3"}, PROBE, 1,
        exact(mac_warning + invalid_option("--net-mac=1:2:3"))),
    as_program(without_net(cli("InvocationName", {}, NO_KERNEL, 1,
                               exact("quib-renamed: Missing KERNEL operand\n" + usage("quib-renamed")))),
               "/no/such/dir/quib-renamed"),
    // "--" makes the next argument KERNEL, whatever it looks like.
    with_kernel(run_case("DashDashThenDashKernel", {"--mem=2", "--"}, {"echo", "x"}, 0, exact("[echo x]\n"),
                         exact("")),
                "-probe"),
    with_kernel(run_case("DashDashThenHelp", {"--mem=2", "--"}, {}, 1, exact(""),
                         exact("dravo-quib: --help: No such file or directory\n")),
                "--help"),
    with_kernel(run_case("MissingKernelFile", {"--mem=2"}, {}, 1, exact(""),
                         exact("dravo-quib: /nonexistent/quib-probe: No such file or directory\n")),
                "/nonexistent/quib-probe"),
    with_kernel(run_case("LongMissingKernelPath", {"--mem=2"}, {}, 1, exact(""),
                         exact("dravo-quib: " + long_missing_path + ": No such file or directory\n")),
                long_missing_path),
    without_net(run_case("NoNetOption", {"--mem=2"}, {"entry", "2"}, 1, exact(""), exact(net_setup_failed))),
    without_net(run_case("NoNetOptionValidMac", {"--mem=2", "--net-mac=02:00:00:00:00:01"}, {"entry", "2"}, 1,
                         exact(""), exact(net_setup_failed))),
    without_net(run_case("NetDescriptorNotOpen", {"--mem=2", "--net=@99"}, {"entry", "2"}, 1, exact(""),
                         exact("dravo-quib: Could not attach interface: @99: Bad file descriptor\n"))),
};
INSTANTIATE_TEST_SUITE_P(CommandLine, ProbeRun, testing::ValuesIn(command_line_cases), case_name);

// The kernel named "-probe" is a link in the working directory (see main).
class DashKernel : public testing::Environment {
  public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quib-int-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(getcwd(old_, sizeof(old_)) != nullptr, true);
        ASSERT_EQ(symlink(quibtest::guest("probe").c_str(), (dir_ + "/-probe").c_str()), 0);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        if (dir_.empty())
            return;
        EXPECT_EQ(chdir(old_), 0);
        unlink((dir_ + "/-probe").c_str());
        rmdir(dir_.c_str());
    }

  private:
    std::string dir_;
    char old_[PATH_MAX] = {};
};

// ---- Memory size ---------------------------------------------------------------

const std::vector<probe_case> memory_cases = {
    run_case("Default512MiB", {}, {"entry", "512"}, 0, exact("entry ok\n"), exact("")),
    run_case("ThreeMiBRoundsDown", {"--mem=3"}, {"entry", "2"}, 0, exact("entry ok\n"),
             exact("dravo-quib: adjusting memory to 2097152 bytes\n")),
    run_case("TrailingLettersIgnored", {"--mem=256abc"}, {"entry", "256"}, 0, exact("entry ok\n"), exact("")),
    run_case("BlankBeforeDigits", {"--mem= 8"}, {"entry", "8"}, 0, exact("entry ok\n"), exact("")),
    run_case("LaterMemWins", {"--mem=64", "--mem=4"}, {"entry", "4"}, 0, exact("entry ok\n"), exact("")),
    run_case("Max1GiB", {"--mem=1024"}, {"paging", "1024"}, 0, exact("paging ok\n"), exact("")),
    run_case("Above1GiBRoundsToMax", {"--mem=1025"}, {"entry", "1024"}, 0, exact("entry ok\n"),
             exact("dravo-quib: adjusting memory to 1073741824 bytes\n")),
    run_case("OneMiBRoundsToZero", {"--mem=1"}, {"entry", "2"}, 1, exact(""),
             exact("dravo-quib: adjusting memory to 0 bytes\n"
                   "dravo-quib: Error allocating guest memory: Invalid argument\n")),
    cli("TooLarge", {"--mem=1026"}, PROBE, 1,
        exact("dravo-quib: guest memory size 1075838976 bytes exceeds the max size 1073741824 bytes\n")),
    cli("MinusOneHitsLimit", {"--mem=-1"}, PROBE, 1,
        exact("dravo-quib: adjusting memory to 18446744073707454464 bytes\n"
              "dravo-quib: guest memory size 18446744073707454464 bytes exceeds the max size 1073741824 bytes\n")),
    cli("MemEmpty", {"--mem="}, PROBE, 1, exact(malformed_mem)),
    cli("MemLetters", {"--mem=abc"}, PROBE, 1, exact(malformed_mem)),
    cli("MemZero", {"--mem=0"}, PROBE, 1, exact(malformed_mem)),
    cli("MemHexPrefix", {"--mem=0x10"}, PROBE, 1, exact(malformed_mem)),
    cli("MemBytesWrapToZero", {"--mem=17592186044416"}, PROBE, 1, exact(malformed_mem)),
    cli("MemLastArgument", {"--mem=4"}, NO_KERNEL, 1, exact(missing_kernel + usage())),
};
INSTANTIATE_TEST_SUITE_P(MemorySize, ProbeRun, testing::ValuesIn(memory_cases), case_name);

// ---- Guest command line --------------------------------------------------------

// "echo" and its arguments, padded with a run of 'x' to `total` characters
// before the trailing "y"; the separators count.
std::vector<std::string> echo_of_length(size_t total)
{
    size_t fixed = strlen("echo ") + strlen(" y");
    return {"echo", std::string(total - fixed, 'x'), "y"};
}

std::string bracketed(const std::vector<std::string> &args)
{
    std::string s = "[";
    for (size_t i = 0; i < args.size(); i++)
        s += (i ? " " : "") + args[i];
    return s + "]\n";
}

const std::vector<probe_case> guest_cmdline_cases = {
    run_case("Empty", {"--mem=2"}, {}, 0, exact("empty command line\n"), exact("")),
    run_case("JoinedBySingleBlanks", {"--mem=2"}, {"echo", "a", "b", "c"}, 0, exact("[echo a b c]\n"), exact("")),
    run_case("EmptyArgumentInside", {"--mem=2"}, {"echo", "a", "", "b"}, 0, exact("[echo a  b]\n"), exact("")),
    run_case("EmptyArgumentLast", {"--mem=2"}, {"echo", "a", ""}, 0, exact("[echo a ]\n"), exact("")),
    run_case("OptionsAfterKernel", {"--mem=2"}, {"echo", "--mem=4", "--help", "--", "--net=@9"}, 0,
             exact("[echo --mem=4 --help -- --net=@9]\n"), exact("")),
    run_case("Fits8191", {"--mem=2"}, echo_of_length(8191), 0, exact(bracketed(echo_of_length(8191))), exact("")),
    run_case("Refuses8192", {"--mem=2"}, echo_of_length(8192), 1, exact(""),
             exact("dravo-quib: Guest command line too long (max=8191 characters)\n")),
};
INSTANTIATE_TEST_SUITE_P(GuestCommandLine, ProbeRun, testing::ValuesIn(guest_cmdline_cases), case_name);

// ---- Entry state ---------------------------------------------------------------

const std::vector<probe_case> entry_cases = {
    run_case("Registers2MiB", {"--mem=2"}, {"entry", "2"}, 0, exact("entry ok\n"), exact("")),
    run_case("ControlAndSegments", {"--mem=2"}, {"cpu"}, 0, exact("cpu ok\n"), exact("")),
    run_case("Paging2MiB", {"--mem=2"}, {"paging", "2"}, 0, exact("paging ok\n"), exact("")),
    run_case("Paging6MiB", {"--mem=6"}, {"paging", "6"}, 0, exact("paging ok\n"), exact("")),
    run_case("LastByteMapped", {"--mem=2"}, {"touch", "end-1"}, 0, exact("reading 0x1fffff\nread ok\n"), exact("")),
    // Nothing is mapped at mem_size: a page fault without an IDT ends in a triple fault.
    run_case("EndNotMapped", {"--mem=2"}, {"touch", "end"}, 1, exact("reading 0x200000\n"), unhandled_exit("8")),
    run_case("UnknownScenario", {"--mem=2"}, {"nonesuch"}, 98, exact("probe: unknown scenario: nonesuch\n"),
             exact("")),
};
INSTANTIATE_TEST_SUITE_P(EntryState, ProbeRun, testing::ValuesIn(entry_cases), case_name);

// ---- Core hypercalls -----------------------------------------------------------

const std::vector<probe_case> hypercall_cases = {
    run_case("PutsBytesExactly", {"--mem=2"}, {"puts"}, 0,
             exact(std::string("a\0b|no newline, continued\n", 26)), exact("")),
    run_case("PollZeroIdle", {"--mem=2"}, {"poll", "0", "0", "0", "500"}, 0, exact("poll ret=0\n"), exact("")),
    run_case("PollTimesOut", {"--mem=2"}, {"poll", "300000000", "0", "300", "3000"}, 0, exact("poll ret=0\n"),
             exact("")),
    with_queued_frame(run_case("PollWakesForNic", {"--mem=2"}, {"poll", "10000000000", "1", "0", "2000"}, 0,
                               exact("poll ret=1\n"), exact(""))),
    // The largest timeout must become a valid time span, not an error.
    with_queued_frame(run_case("PollLargestTimeoutWithNic", {"--mem=2"}, {"poll", "-1", "1", "0", "2000"}, 0,
                               exact("poll ret=1\n"), exact(""))),
    with_queued_frame(run_case("PollZeroSeesNic", {"--mem=2"}, {"poll", "0", "1", "0", "500"}, 0,
                               exact("poll ret=1\n"), exact(""))),
};
INSTANTIATE_TEST_SUITE_P(CoreHypercalls, ProbeRun, testing::ValuesIn(hypercall_cases), case_name);

// ---- Run loop --------------------------------------------------------------------

text bad_port(const std::string &port)
{
    return exact("dravo-quib: Invalid guest port access: port=0x" + port + "\n");
}

text bad_hypercall(int nr)
{
    return exact("dravo-quib: Invalid guest hypercall: num=" + std::to_string(nr) + "\n");
}

probe_case port_case(std::string name, std::vector<std::string> guest, text err)
{
    return run_case(std::move(name), {"--mem=2"}, std::move(guest), 1, exact(""), std::move(err));
}

probe_case fault_case(std::string name, std::string scenario, std::string out, text err, int rip_slack = -1)
{
    probe_case c = run_case(std::move(name), {"--mem=2"}, {std::move(scenario)}, 1, re(std::move(out)),
                            std::move(err));
    c.rip_slack = rip_slack;
    return c;
}

// A store into a read-only segment: KVM reports it as a failed run (a
// translation fault) or, on some hosts, as an MMIO exit.
const text read_only_store = re("dravo-quib: KVM: (host/guest translation fault|unhandled exit: exit_reason=0x6,) "
                                "rip=0x[0-9a-f]+\n");

const std::vector<probe_case> run_loop_cases = {
    port_case("Port500NoNumber", {"out", "0x500", "4", "0"}, bad_hypercall(0)),
    port_case("Port504Unserved", {"out", "0x504", "4", "0"}, bad_hypercall(4)),
    port_case("Port505Unserved", {"out", "0x505", "4", "0"}, bad_hypercall(5)),
    port_case("Port506Unserved", {"out", "0x506", "4", "0"}, bad_hypercall(6)),
    port_case("PortBelowRange", {"out", "0x4ff", "4", "0"}, bad_port("4ff")),
    port_case("PortAboveRange", {"out", "0x50b", "4", "0"}, bad_port("50b")),
    port_case("TwoByteOut", {"out", "0x501", "2", "0"}, bad_port("501")),
    port_case("OneByteOut", {"out", "0x50a", "1", "0"}, bad_port("50a")),
    port_case("FourByteIn", {"in", "0x501", "4"}, bad_port("501")),
    port_case("WalltimeValueZeroExtended", {"out", "0x501", "4", "0xffffffff"}, refused("ffffffff", "8")),
    port_case("HaltValueZeroExtended", {"out", "0x50a", "4", "0xffffffff"}, refused("ffffffff", "16")),
    fault_case("Hlt", "hlt", "hlt at 0x[0-9a-f]+\n", unhandled_exit("5"), 1),
    fault_case("TripleFault", "triple", "ud2 at 0x[0-9a-f]+\n", unhandled_exit("8"), 0),
    fault_case("OwnMappingBeyondMemory", "beyond", "reading physical 0x200000\n", unhandled_exit("6")),
    fault_case("WriteRodata", "write-rodata", "writing 0x[0-9a-f]+\n", read_only_store),
    fault_case("WriteText", "write-text", "writing 0x[0-9a-f]+\n", read_only_store),
};
INSTANTIATE_TEST_SUITE_P(RunLoop, ProbeRun, testing::ValuesIn(run_loop_cases), case_name);

// ---- Records at the end of guest memory (2 MiB: end is 0x200000) ------------------

probe_case edge_case(std::string name, std::vector<std::string> guest, int status, std::string out, text err)
{
    return run_case(std::move(name), {"--mem=2"}, std::move(guest), status, exact(std::move(out)), std::move(err));
}

const std::vector<probe_case> guest_access_cases = {
    edge_case("WalltimeLastBytes", {"walltime-at", "end-8"}, 1, "", refused("1ffff8", "8")),
    // The host mapping of a read-only segment faults on a store, so results
    // bound there are refused like a range outside guest memory.
    run_case("WalltimeRecordInRodata", {"--mem=2"}, {"walltime-in-rodata"}, 1, re("record at 0x[0-9a-f]+\n"),
             refused("[0-9a-f]+", "8")),
    run_case("PollRecordInRodata", {"--mem=2"}, {"poll-in-rodata"}, 1, re("record at 0x[0-9a-f]+\n"),
             refused("[0-9a-f]+", "16")),
    edge_case("PutsRecordInRodata", {"puts-from-rodata"}, 0, "from rodata\n", exact("")),
    edge_case("WalltimeOneByteEarlier", {"walltime-at", "end-9"}, 0, "walltime served\n", exact("")),
    edge_case("WalltimeWholeRange", {"walltime-at", "0xffffffff"}, 1, "", refused("ffffffff", "8")),
    edge_case("PutsRecordOverEnd", {"puts-at", "end-8"}, 1, "", refused("1ffff8", "16")),
    edge_case("PutsRecordOneByteEarlier", {"puts-at", "end-17"}, 0, "ok\n", exact("")),
    edge_case("PutsDataLastBytes", {"puts-data", "end-4", "4"}, 1, "", refused("1ffffc", "4")),
    edge_case("PutsDataOneByteEarlier", {"puts-data", "end-5", "4"}, 0, "qqqq|puts returned\n", exact("")),
    edge_case("PutsEmptyAtEnd", {"puts-data", "end", "0"}, 1, "", refused("200000", "0")),
    edge_case("PutsEmptyBeforeEnd", {"puts-data", "end-1", "0"}, 0, "|puts returned\n", exact("")),
    edge_case("PutsDataWraps", {"puts-data", "0x10", "-8"}, 1, "", refused("10", "18446744073709551608")),
    edge_case("PollRecordLastBytes", {"poll-at", "end-16"}, 1, "", refused("1ffff0", "16")),
    edge_case("PollRecordOneByteEarlier", {"poll-at", "end-17"}, 0, "poll served\n", exact("")),
};
INSTANTIATE_TEST_SUITE_P(GuestAccess, ProbeRun, testing::ValuesIn(guest_access_cases), case_name);

// ---- Halt ---------------------------------------------------------------------------

const std::vector<probe_case> halt_cases = {
    edge_case("Status0", {"halt", "0"}, 0, "", exact("")),
    edge_case("Status7", {"halt", "7"}, 7, "", exact("")),
    edge_case("Status255", {"halt", "255"}, 255, "", exact("")),
    edge_case("Status256IsZero", {"halt", "256"}, 0, "", exact("")),
    edge_case("StatusMinusOne", {"halt", "-1"}, 255, "", exact("")),
    edge_case("RecordLastBytes", {"halt-at", "end-16", "3"}, 1, "", refused("1ffff0", "16")),
    edge_case("RecordOneByteEarlier", {"halt-at", "end-17", "3"}, 3, "", exact("")),
    edge_case("CookieLast512Bytes", {"cookie", "end-512", "5"}, 1, "", refused("1ffe00", "512")),
    edge_case("CookieOneByteEarlier", {"cookie", "end-513", "5"}, 5, "", exact("")),
    edge_case("CookieAtEnd", {"cookie", "end", "5"}, 1, "", refused("200000", "512")),
};
INSTANTIATE_TEST_SUITE_P(Halt, ProbeRun, testing::ValuesIn(halt_cases), case_name);

// ---- Runs that need more than a table row --------------------------------------------

uint64_t realtime_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(CoreHypercalls, WalltimeIsHostRealtime)
{
    QUIB_REQUIRE_KVM();
    uint64_t before = realtime_ns();
    quibtest::result r = run_monitor(run_case("walltime", {"--mem=2"}, {"walltime"}, 0, exact(""), exact("")));
    uint64_t after = realtime_ns();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("walltime=", 0), 0u) << r.out;
    uint64_t t = strtoull(r.out.c_str() + strlen("walltime="), nullptr, 10);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

// A signal arrives while the guest waits in poll or computes. SIGINT and
// SIGTERM end the run at once; during poll any other signal is held until the
// wait is over.
struct signal_case {
    int sig;
    std::vector<std::string> guest;
    std::string cue;         // the guest's output just before the moment to signal
    int status;              // exit status, or -1 when killed
    int killed_by;           // terminating signal, or 0
    std::string err;
    uint64_t min_ms, max_ms; // from the signal to the end of the run
};

const std::vector<signal_case> signal_cases = {
    {SIGTERM, {"wait", "60"}, "polling\n", 1, 0, "dravo-quib: Exiting on signal 15\n", 0, 5000},
    {SIGINT, {"wait", "60"}, "polling\n", 1, 0, "dravo-quib: Exiting on signal 2\n", 0, 5000},
    {SIGUSR1, {"wait", "2"}, "polling\n", -1, SIGUSR1, "", 1000, 10000},
    {SIGTERM, {"spin", "60000"}, "spinning\n", 1, 0, "dravo-quib: Exiting on signal 15\n", 0, 5000},
};

TEST(Signals, WhileTheGuestWaitsOrRuns)
{
    QUIB_REQUIRE_KVM();
    for (const signal_case &sc : signal_cases) {
        SCOPED_TRACE(std::string(strsignal(sc.sig)) + " during " + sc.guest[0]);
        uint64_t sent_at = 0;
        auto send = [&](pid_t pid, const std::string &out) {
            if (!sent_at && out.find(sc.cue) != std::string::npos) {
                // The cue comes just before the wait or the loop; give the guest a moment to get there.
                usleep(200 * 1000);
                sent_at = realtime_ns();
                kill(pid, sc.sig);
            }
        };
        quibtest::result r = run_monitor(run_case("signal", {"--mem=2"}, sc.guest, 0, exact(""), exact("")), send);
        uint64_t ms = (realtime_ns() - sent_at) / 1000000;
        ASSERT_NE(sent_at, 0u) << r.out << r.err;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, sc.status);
        EXPECT_EQ(r.signal, sc.killed_by);
        EXPECT_EQ(r.out, sc.cue);
        EXPECT_EQ(r.err, sc.err);
        EXPECT_GE(ms, sc.min_ms);
        EXPECT_LE(ms, sc.max_ms);
    }
}

// Job control: a stop and a continue while the guest runs interrupt the run
// call, and the guest carries on.
TEST(Signals, StopAndContinueWhileRunning)
{
    QUIB_REQUIRE_KVM();
    bool sent = false;
    auto stop_cont = [&](pid_t pid, const std::string &out) {
        if (!sent && out.find("spinning\n") != std::string::npos) {
            sent = true;
            usleep(100 * 1000);
            kill(pid, SIGSTOP);
            usleep(200 * 1000);
            kill(pid, SIGCONT);
        }
    };
    quibtest::result r =
        run_monitor(run_case("spin", {"--mem=2"}, {"spin", "600"}, 0, exact(""), exact("")), stop_cont);
    ASSERT_TRUE(sent) << r.out << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "spinning\nspun\n");
    EXPECT_EQ(r.err, "");
}

// ---- Console on a non-blocking standard output ---------------------------------------
//
// Event-loop supervisors hand the monitor the write end of a non-blocking
// pipe. The guest floods it with one puts far larger than the pipe holds.

constexpr size_t FLOOD_LEN = 256 * 1024; // four times what the pipe holds

probe_case flood_into(int fd)
{
    probe_case c = run_case("flood", {"--mem=4"}, {"flood", "0x200000", std::to_string(FLOOD_LEN)}, 0, exact(""),
                            exact(""));
    c.stdout_fd = fd;
    return c;
}

// The bytes the probe's flood scenario prints.
std::string flood_text()
{
    std::string s(FLOOD_LEN, '\0');
    for (size_t k = 0; k < FLOOD_LEN / 8; k++) {
        uint64_t w = k * 0x9e3779b97f4a7c15ull;
        memcpy(&s[8 * k], &w, 8);
    }
    return s + "|flood done\n";
}

bool nonblocking_pipe(int p[2])
{
    return pipe2(p, O_CLOEXEC) == 0 && fcntl(p[1], F_SETFL, O_NONBLOCK) == 0;
}

TEST(Console, NonBlockingPipeWithASlowReaderGetsEveryByte)
{
    QUIB_REQUIRE_KVM();
    int p[2];
    ASSERT_TRUE(nonblocking_pipe(p)) << strerror(errno);
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while (usleep(500), (n = read(p[0], buf, sizeof(buf))) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    quibtest::result r = run_monitor(flood_into(p[1]));
    close(p[1]); // the monitor's copy is gone with it: the reader sees the end
    reader.join();
    close(p[0]);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(got.size(), FLOOD_LEN + strlen("|flood done\n"));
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
    auto in_ppoll = [&](pid_t pid, const std::string &) {
        if (sent)
            return;
        std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
        long nr = -1;
        if (f >> nr && nr == SYS_ppoll) {
            sent = true;
            kill(pid, SIGTERM);
        }
    };
    quibtest::result r = run_monitor(flood_into(p[1]), in_ppoll, 0.02);
    close(p[1]);
    close(p[0]);
    ASSERT_TRUE(sent) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dravo-quib: Exiting on signal 15\n");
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
        path += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << strerror(errno);
        dirs.push_back(path);
    }
    path += "/kernel";
    std::ofstream(path) << "not an image, only text that is long enough to be read as a header\n";
    quibtest::result r = run_monitor(with_kernel(run_case("notelf", {"--mem=2"}, {}, 1, exact(""), exact("")), path));
    unlink(path.c_str());
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
        rmdir(d->c_str());
    rmdir(tmpl);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dravo-quib: " + path + ": Exec format error\n");
}

// The signal handler's line under an invocation name longer than any fixed buffer.
TEST(Diagnostics, LongInvocationNameKeepsTheSignalNumber)
{
    QUIB_REQUIRE_KVM();
    std::string name(300, 'q');
    bool sent = false;
    auto send = [&](pid_t pid, const std::string &out) {
        if (!sent && out.find("polling\n") != std::string::npos) {
            sent = true;
            usleep(200 * 1000);
            kill(pid, SIGTERM);
        }
    };
    quibtest::result r = run_monitor(
        as_program(run_case("signal", {"--mem=2"}, {"wait", "60"}, 1, exact(""), exact("")), "/x/" + name), send);
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, name + ": Exiting on signal 15\n");
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new DashKernel);
    return RUN_ALL_TESTS();
}
