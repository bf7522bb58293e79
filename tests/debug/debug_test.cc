// The extended monitor's debugger stub, driven by the real gdb in batch mode
// and by hand-made packets, its core files opened by gdb, and the guest
// kit's exception report under the plain monitor.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "usage_text.h"
#include <vector>

#include <gtest/gtest.h>

#include "messages.h"
#include "runner.h"
#include "skip.h"

namespace {

const std::string full_monitor = QUIB_FULL_MONITOR_PATH;

quibtest::options program(const std::string &path, std::vector<std::string> args, double timeout_s = 60)
{
    quibtest::options o;
    o.program = path;
    o.args = std::move(args);
    o.timeout_s = timeout_s;
    return o;
}

std::string gdb_unavailable()
{
    quibtest::result r = quibtest::run(program("gdb", {"--version"}, 10));
    return r.status == 0 ? "" : "gdb --version failed: " + r.err;
}

#define REQUIRE_KVM_AND_GDB()                                                                                          \
    do {                                                                                                               \
        QUIB_REQUIRE_KVM();                                                                                            \
        std::string why_ = gdb_unavailable();                                                                          \
        if (!why_.empty())                                                                                             \
            GTEST_SKIP() << "needs gdb: " << why_;                                                                     \
    } while (0)

// Every piece in order, each after the one before.
::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &pieces)
{
    size_t at = 0;
    for (const std::string &p : pieces) {
        size_t found = text.find(p, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing, in order: \"" << p << "\"\n--- in ---\n" << text;
        at = found + p.size();
    }
    return ::testing::AssertionSuccess();
}

// The network descriptor: a pipe nobody writes, so a poll really waits.
// POSIX extended expressions: <regex> trips the sanitizer build's warnings.
// Group `group` of the first match of pattern in text, or "(no match)".
std::string capture(const std::string &text, const std::string &pattern, int group = 0)
{
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0)
        return "(bad pattern " + pattern + ")";
    regmatch_t m[4];
    std::string got = "(no match)";
    if (group < 4 && regexec(&re, text.c_str(), 4, m, 0) == 0 && m[group].rm_so >= 0)
        got = text.substr(static_cast<size_t>(m[group].rm_so), static_cast<size_t>(m[group].rm_eo - m[group].rm_so));
    regfree(&re);
    return got;
}

// The value the kit's report printed for a register ("rsp 0x00000000007fff38").
std::string reported(const std::string &out, const std::string &reg)
{
    return "0x" + capture(out, "(^|[[:space:]])" + reg + " +0x0*([0-9a-f]+)", 2);
}

// The whole of text matches pattern.
bool full_match(const std::string &text, const std::string &pattern)
{
    return capture(text, "^(" + pattern + ")$", 0) == text;
}

int quiet_fd()
{
    static int fds[2] = {-1, -1};
    if (fds[0] < 0 && pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    return fds[0];
}

// The loopback port a process listens on, found through its socket's inode; -1 while none.
int listen_port_of(pid_t pid)
{
    std::vector<std::string> inodes;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fds.c_str())) {
        while (struct dirent *e = readdir(d)) {
            char target[64];
            ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
            if (n > 9 && strncmp(target, "socket:[", 8) == 0)
                inodes.emplace_back(target + 8, static_cast<size_t>(n) - 9);
        }
        closedir(d);
    }
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && local.rfind("0100007F:", 0) == 0 &&
            std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
            return static_cast<int>(std::stoul(local.substr(9), nullptr, 16));
    }
    return -1;
}

// The extended monitor with --gdb=ADDR0 (a port of the system's choice) in a
// thread of its own; the guest's output so far is kept for watchers.
struct stub_monitor {
    quibtest::result result;
    std::thread thread;
    std::atomic<pid_t> pid{0};
    std::mutex out_lock;
    std::string out;
    std::vector<std::string> options; // more monitor options, before the kernel

    void start(const std::string &gdb_option, const std::string &kernel, const std::vector<std::string> &guest)
    {
        // A replay opens no device.
        bool replay = !options.empty() && options[0].rfind("--replay=", 0) == 0;
        std::vector<std::string> args = {"--mem=8"};
        if (!replay)
            args.push_back("--net=@3");
        args.push_back(gdb_option);
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(kernel);
        args.insert(args.end(), guest.begin(), guest.end());
        thread = std::thread([this, args] {
            quibtest::options o = program(full_monitor, args);
            o.fds = {{3, quiet_fd()}};
            o.watch_interval_s = 0.01;
            o.on_output = [this](pid_t child, const std::string &so_far) {
                pid = child;
                std::lock_guard<std::mutex> hold(out_lock);
                out = so_far;
            };
            result = quibtest::run(o);
        });
    }

    // Where the stub listens, once it does; -1 when it never did.
    int port(double timeout_s = 20)
    {
        for (double waited = 0; waited < timeout_s; waited += 0.01) {
            if (pid_t p = pid.load(); p > 0)
                if (int port = listen_port_of(p); port > 0)
                    return port;
            usleep(10000);
        }
        return -1;
    }

    std::string guest_out()
    {
        std::lock_guard<std::mutex> hold(out_lock);
        return out;
    }
};

// gdb in batch mode on kernel, connected to the stub at target (HOST:PORT, or a socket's path).
quibtest::options gdb_batch(const std::string &target, const std::vector<std::string> &commands,
                            const std::string &kernel)
{
    std::vector<std::string> g = {
        "-batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off", "-ex", "target remote " + target};
    for (const std::string &c : commands) {
        g.push_back("-ex");
        g.push_back(c);
    }
    g.push_back(kernel);
    return program("gdb", g);
}

struct debug_run {
    quibtest::result monitor;
    quibtest::result gdb;
};

// The monitor with --gdb on a kernel, beside a gdb that runs the commands
// against it. watch, when given, sees gdb's pid and the guest's output so far, now and then.
debug_run with_gdb(const std::string &kernel, const std::vector<std::string> &guest_args,
                   const std::vector<std::string> &commands,
                   std::function<void(pid_t, const std::string &)> watch = nullptr,
                   const std::vector<std::string> &options = {})
{
    debug_run r;
    stub_monitor mon;
    mon.options = options;
    mon.start("--gdb=0", kernel, guest_args);
    int port = mon.port();
    if (port < 0) {
        mon.thread.join();
        r.monitor = mon.result;
        r.gdb.err = "the monitor never listened";
        return r;
    }
    quibtest::options o = gdb_batch("127.0.0.1:" + std::to_string(port), commands, kernel);
    if (watch) {
        o.on_output = [&](pid_t gdb, const std::string &) { watch(gdb, mon.guest_out()); };
        o.watch_interval_s = 0.05;
    }
    r.gdb = quibtest::run(o);
    mon.thread.join();
    r.monitor = mon.result;
    return r;
}

std::string debuggee()
{
    return quibtest::guest("debuggee");
}

// ---- Options ----------------------------------------------------------------------

// The extended monitor lists its modules and their options; the stub listens
// on the loopback address only, and a refused option ends the run before the
// VM exists.
TEST(Options, ExtendedMonitor)
{
    quibtest::result help = quibtest::run(program(full_monitor, {"--help"}));
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.err, quibtest::usage_text_full());
    struct row {
        std::string option;
        std::string warning;
    };
    for (const row &c :
         {row{"--gdb=0.0.0.0:1234", "gdb: only 127.0.0.1 can be listened on: 0.0.0.0:1234"},
          row{"--gdb=localhost:1234", "gdb: only 127.0.0.1 can be listened on: localhost:1234"},
          row{"--gdb=", "Malformed port for --gdb: "}, row{"--gdb=12ab", "Malformed port for --gdb: 12ab"},
          row{"--gdb=65536", "Malformed port for --gdb: 65536"},
          row{"--gdb=127.0.0.1:-1", "Malformed port for --gdb: -1"}, row{"--gdb=unix:", "Missing path for --gdb=unix:"},
          row{"--gdb=unix:/tmp/" + std::string(103, 's'),
              "gdb: socket path longer than 107 bytes: /tmp/" + std::string(103, 's')},
          row{"--reverse-mem=", "Malformed size for --reverse-mem: "},
          row{"--reverse-mem=64M", "Malformed size for --reverse-mem: 64M"},
          row{"--reverse-mem=1048577", "Malformed size for --reverse-mem: 1048577"},
          row{"--dump-core=", "Missing directory for --dump-core"}}) {
        quibtest::result r = quibtest::run(program(full_monitor, {"--net=@3", c.option, "kernel"}));
        EXPECT_EQ(r.status, 1) << c.option;
        EXPECT_TRUE(in_order(r.err, {"dravo-quib-full: " + std::string(c.warning) + "\n",
                                     "dravo-quib-full: Invalid option: `" + std::string(c.option) + "'\n",
                                     "usage: dravo-quib-full"}))
            << r.err;
    }
}

// ---- gdb against a running guest --------------------------------------------------

// Breakpoints by name, backtrace, registers, locals and globals, next, stepi,
// finish, a watchpoint, hbreak, set var and x, in one session.
TEST(GdbSession, EverydayCommands)
{
    REQUIRE_KVM_AND_GDB();
    debug_run r = with_gdb(debuggee(), {"run"},
                           {"break add_twice",
                            "continue",
                            "bt",
                            "info registers rip",
                            "next",
                            "print local",
                            "print message_value",
                            "finish",
                            "delete",
                            "stepi",
                            "x/8gx &table",
                            "watch counter",
                            "continue",
                            "delete",
                            "hbreak report",
                            "continue",
                            "set var message_value = 42",
                            "info registers cr0 cr3 efer",
                            "delete",
                            "continue"});
    EXPECT_TRUE(in_order(r.gdb.out,
                         {
                             "Breakpoint 1, add_twice (x=0)",
                             "#0  add_twice (x=0)",
                             "#1  0x",
                             " in work (n=4)",
                             "#2  0x",
                             " in quib_main",
                             "rip            0x",
                             "<add_twice(int)+",
                             "counter += local;",
                             "$1 = 0",
                             "$2 = 7",
                             "Value returned is $3 = 0",
                             "<table>:\t0x0000000000001111\t0x0000000000002222",
                             "<table+48>:\t0x0000000000007777\t0x0000000000008888",
                             "watchpoint 2: counter",
                             "Old value = 0",
                             "New value = 2",
                             "add_twice (x=1)",
                             "Hardware assisted breakpoint 3 at",
                             "Breakpoint 3, report (total=12)",
                             "cr0            0x80000021",
                             "efer           0x500",
                             "exited with code 03]",
                         }))
        << r.gdb.err;
    EXPECT_EQ(r.monitor.out, "value=42 total=12 counter=12\n");
    EXPECT_EQ(r.monitor.status, 3);
}

// gdb goes away in each of its ways; the guest runs on, or does not.
TEST(GdbSession, DetachLetsTheGuestRunOn)
{
    REQUIRE_KVM_AND_GDB();
    debug_run r = with_gdb(debuggee(), {"run"}, {"break report", "continue", "detach"});
    EXPECT_TRUE(in_order(r.gdb.out, {"Breakpoint 1, report (total=12)", "[Inferior 1 (Remote target) detached]"}))
        << r.gdb.err;
    EXPECT_EQ(r.monitor.out, "value=7 total=12 counter=12\n");
    EXPECT_EQ(r.monitor.status, 3);
    // After gdb has gone, its connection no longer wakes the guest's poll.
    debug_run waits = with_gdb(debuggee(), {"poll"}, {"detach"});
    EXPECT_EQ(waits.monitor.out, "poll ret=0\n");
    EXPECT_EQ(waits.monitor.status, 0);
    EXPECT_TRUE(full_match(r.monitor.err, "dravo-quib-full: gdb: waiting for a connection on "
                                          "127\\.0\\.0\\.1:[0-9]+\n"))
        << r.monitor.err;
}

TEST(GdbSession, KillEndsTheRun)
{
    REQUIRE_KVM_AND_GDB();
    debug_run r = with_gdb(debuggee(), {"run"}, {"break work", "continue", "kill"});
    EXPECT_TRUE(in_order(r.gdb.out, {"Breakpoint 1, work (n=4)"})) << r.gdb.err;
    EXPECT_EQ(r.monitor.status, 1);
    EXPECT_EQ(r.monitor.out, "");
    EXPECT_TRUE(in_order(r.monitor.err, {"dravo-quib-full: gdb: guest killed by the debugger\n"}));
}

// Ctrl-C in gdb stops a guest that computes, and one that waits in poll
// before its ten seconds are out (it has not counted its first wake-up yet).
TEST(GdbSession, InterruptStopsARunningGuest)
{
    REQUIRE_KVM_AND_GDB();
    struct row {
        const char *scenario;
        const char *print;
        const char *printed;
    };
    for (const row &c : {row{"spin", "print spins > 0", "$1 = true"}, row{"wait", "print spins", "$1 = 0"}}) {
        SCOPED_TRACE(c.scenario);
        bool sent = false;
        auto interrupt = [&](pid_t gdb, const std::string &out) {
            if (!sent && !out.empty()) {
                usleep(200000);
                kill(gdb, SIGINT);
                sent = true;
            }
        };
        debug_run r = with_gdb(debuggee(), {c.scenario}, {"continue", c.print, "bt", "kill"}, interrupt);
        EXPECT_TRUE(sent);
        EXPECT_TRUE(in_order(r.gdb.out, {"Program received signal SIGINT", c.printed, "#0  ", "quib_main"}))
            << r.gdb.err;
        EXPECT_EQ(r.monitor.status, 1);
    }
}

// A fault stops gdb at the faulting instruction, whether the kit caught it
// or the monitor met it; continuing ends the run as without gdb.
TEST(GdbSession, FaultStopsAtTheFault)
{
    REQUIRE_KVM_AND_GDB();
    debug_run kit = with_gdb(debuggee(), {"fault"}, {"continue", "bt", "print/x $rip", "continue"});
    EXPECT_TRUE(in_order(kit.gdb.out, {"Program received signal SIGSEGV", "crash_here", "#0  ", "crash_here", "#1  ",
                                       "caller", "exited with code 0216]"}))
        << kit.gdb.err;
    EXPECT_EQ(kit.monitor.status, 142);

    debug_run raw = with_gdb(quibtest::guest("probe"), {"triple"}, {"continue", "x/i $pc", "continue"});
    EXPECT_TRUE(in_order(raw.gdb.out, {"Program received signal SIGSEGV", "<probe_ud2>:\tud2", "exited with code 01]"}))
        << raw.gdb.err;
    // The monitor's reason reaches gdb's console too.
    EXPECT_TRUE(in_order(raw.gdb.err, {"KVM: unhandled exit: exit_reason=0x8, rip=0x"})) << raw.gdb.err;
    EXPECT_EQ(raw.monitor.status, 1);
    EXPECT_TRUE(full_match(raw.monitor.err, "dravo-quib-full: gdb: waiting[^\n]*\n"
                                            "dravo-quib-full: KVM: unhandled exit: exit_reason=0x8, rip=0x[0-9a-f]+\n"))
        << raw.monitor.err;
}

// gdb's addresses are the guest's: once the kit's page tables are in, page 0
// and the stack's guard page answer as unmapped memory does on any target,
// and so does memory past the end; the monitor's own identity map, at the
// first instruction, still shows page 0. Mapped memory reads and writes on.
// The 2 MiB holding the guard page are mapped as the guest first touches
// their pages: the stack's top page is there, the heap's page below the
// guard page not yet.
TEST(GdbSession, AddressesAreTheGuests)
{
    REQUIRE_KVM_AND_GDB();
    const std::string guard = "0x7bf000"; // below the top 256 KiB of 8 MiB
    debug_run r = with_gdb(debuggee(), {"run"},
                           {"print *(long *)0", "break report", "continue", "print *target", "print *(char *)" + guard,
                            "x/2gx " + guard + " - 8", "x/2gx 0x7ffff0", "print *(char *)0x800000",
                            "print message_value", "set var message_value = 9", "continue"});
    EXPECT_TRUE(in_order(r.gdb.out, {"$1 = 0\n", "Breakpoint 1, report (total=12)"})) << r.gdb.out;
    EXPECT_TRUE(in_order(r.gdb.err,
                         {"Cannot access memory at address 0x0\n", "Cannot access memory at address " + guard + "\n",
                          "Cannot access memory at address 0x7beff8\n", "Cannot access memory at address 0x800000\n"}))
        << r.gdb.err;
    EXPECT_TRUE(in_order(r.gdb.out, {"0x7ffff0:\t0x", "$2 = 7", "exited with code 03]"})) << r.gdb.out;
    EXPECT_EQ(r.gdb.out.find("$3"), std::string::npos) << r.gdb.out; // nothing was read where nothing is
    EXPECT_EQ(r.monitor.out, "value=9 total=12 counter=12\n");
    EXPECT_EQ(r.monitor.status, 3);
}

// A step into a faulting line, or a continue into it, stops at the faulting
// instruction with the fault's signal and the registers the kit reports; the
// kit's handler never shows. Going on ends the run as without gdb.
TEST(GdbSession, StepIntoAFault)
{
    REQUIRE_KVM_AND_GDB();
    struct row {
        const char *scenario;
        const char *function; // whose one line faults
        const char *signal;
        int vector;
    };
    for (const row &c : {row{"fault", "crash_here", "SIGSEGV", 14}, row{"ud", "raise_ud", "SIGILL", 6},
                         row{"de", "divide", "SIGFPE", 0}}) {
        char exit_code[8]; // gdb's, in octal
        snprintf(exit_code, sizeof(exit_code), "0%o", 128 + c.vector);
        for (bool step : {true, false}) {
            SCOPED_TRACE(std::string(c.scenario) + (step ? " step" : " continue"));
            std::vector<std::string> commands = {"break " + std::string(c.function), "continue"};
            commands.push_back(step ? "step" : "continue");
            commands.insert(commands.end(), {"bt", "info registers rip rsp rbp eflags", "continue"});
            debug_run r = with_gdb(debuggee(), {c.scenario}, commands);
            EXPECT_TRUE(in_order(r.gdb.out,
                                 {"Breakpoint 1, ", "Program received signal " + std::string(c.signal), "#0  ",
                                  c.function, "#1  ", "quib_main", "exited with code " + std::string(exit_code) + "]"}))
                << r.gdb.out << r.gdb.err;
            EXPECT_EQ(r.gdb.out.find("quib_fault"), std::string::npos) << r.gdb.out;
            for (const char *reg : {"rip", "rsp", "rbp"})
                EXPECT_EQ(capture(r.gdb.out, std::string("\n") + reg + " +(0x[0-9a-f]+)", 1),
                          reported(r.monitor.out, reg))
                    << reg;
            std::string eflags = capture(r.gdb.out, "\neflags +[^\n]*");
            EXPECT_NE(eflags, "(no match)") << r.gdb.out;
            EXPECT_EQ(eflags.find("TF"), std::string::npos) << eflags; // the stub's stepping is not the guest's
            EXPECT_EQ(r.monitor.status, 128 + c.vector);
        }
    }
}

// ---- Hand-made packets ----------------------------------------------------------

std::string packet(const std::string &body)
{
    unsigned sum = 0;
    for (unsigned char c : body)
        sum += c;
    char cs[3];
    snprintf(cs, sizeof(cs), "%02x", sum & 0xff);
    return "$" + body + "#" + cs;
}

// A raw connection to the stub.
struct stub_client {
    int fd = -1;
    std::string pending;

    bool connect_to(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    }

    // Sends raw bytes; returns the acknowledgements and the reply packet's
    // body, "(none)" when no packet came within the wait.
    std::pair<std::string, std::string> exchange(const std::string &raw, double wait_s = 5)
    {
        for (size_t off = 0; off < raw.size();) {
            ssize_t n = write(fd, raw.data() + off, raw.size() - off);
            if (n <= 0)
                return {"", "(write failed)"};
            off += static_cast<size_t>(n);
        }
        std::string acks;
        for (double waited = 0;; waited += 0.01) {
            while (!pending.empty() && (pending[0] == '+' || pending[0] == '-')) {
                acks += pending[0];
                pending.erase(0, 1);
            }
            size_t hash = pending.find('#');
            if (!pending.empty() && pending[0] == '$' && hash != std::string::npos && pending.size() >= hash + 3) {
                std::string body = pending.substr(1, hash - 1);
                pending.erase(0, hash + 3);
                return {acks, body};
            }
            if (waited > wait_s)
                return {acks, "(none)"};
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[65536];
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n <= 0)
                    return {acks, "(closed)"};
                pending.append(buf, static_cast<size_t>(n));
            }
        }
    }
};

struct packet_case {
    std::string name;
    std::string raw;   // bytes sent, usually packet(...)
    std::string acks;  // acknowledgements expected
    std::string reply; // the reply's body; "hex:N" for N hex digits, "prefix:..." for its start
    double wait_s = 5;
};

// Guest memory is 8 MiB (0x800000); the image's text starts at 0x100000 and
// is read-only; 0x200000 is free, writable memory.
/* clang-format off */
const std::vector<packet_case> packet_cases = {
    {.name = "StopReason", .raw = packet("?"), .acks = "+", .reply = "S05"},
    {.name = "BadChecksum", .raw = "$?#00", .acks = "-", .reply = "(none)", .wait_s = 0.3},
    {.name = "ChecksumNotHex", .raw = "$?#zz", .acks = "-", .reply = "(none)", .wait_s = 0.3},
    {.name = "NoiseBeforePacket", .raw = "xyz+-" + packet("?"), .acks = "+", .reply = "S05"},
    {.name = "EmptyPacket", .raw = packet(""), .acks = "+", .reply = ""},
    {.name = "Unknown", .raw = packet("qFooBar"), .acks = "+", .reply = ""},
    {.name = "UnknownV", .raw = packet("vFoo;1"), .acks = "+", .reply = ""},
    {.name = "MustReplyEmpty", .raw = packet("vMustReplyEmpty"), .acks = "+", .reply = ""},
    {.name = "Oversized", .raw = packet(std::string(20000, 'm')), .acks = "+", .reply = "E01"},
    {.name = "ReadPageZero", .raw = packet("m0,8"), .acks = "+", .reply = "0000000000000000"},
    {.name = "ReadAcrossEnd", .raw = packet("m7ffffc,8"), .acks = "+", .reply = "E14"},
    {.name = "ReadLastByte", .raw = packet("m7fffff,1"), .acks = "+", .reply = "hex:2"},
    {.name = "ReadAtEnd", .raw = packet("m800000,1"), .acks = "+", .reply = "E14"},
    {.name = "ReadWrapping", .raw = packet("mffffffffffffffff,2"), .acks = "+", .reply = "E14"},
    {.name = "ReadHugeLength", .raw = packet("m0,ffffffffffffffff"), .acks = "+", .reply = "E14"},
    {.name = "ReadAddressOverflow", .raw = packet("m10000000000000000,1"), .acks = "+", .reply = "E01"},
    {.name = "ReadNotHex", .raw = packet("mzz,4"), .acks = "+", .reply = "E01"},
    {.name = "ReadMissingLength", .raw = packet("m100000"), .acks = "+", .reply = "E01"},
    // A long read inside memory is cut to what fits a packet.
    {.name = "ReadLongCut", .raw = packet("m100000,100000"), .acks = "+", .reply = "hex:16384"},
    {.name = "WriteAcrossEnd", .raw = packet("M7fffff,2:0000"), .acks = "+", .reply = "E14"},
    {.name = "WriteReadOnlyText", .raw = packet("M100000,1:90"), .acks = "+", .reply = "E14"},
    {.name = "WriteShortData", .raw = packet("M200000,4:0102"), .acks = "+", .reply = "E01"},
    {.name = "WriteBadHex", .raw = packet("M200000,1:zz"), .acks = "+", .reply = "E01"},
    // The body's limit is 0x4000 bytes: "X200000,3ff3:" is 13 of them.
    {.name = "WriteMaxLength", .raw = packet("X200000,3ff3:" + std::string(0x3ff3, 'A')), .acks = "+",
     .reply = "OK"},
    {.name = "WriteMaxLengthEnd", .raw = packet("m203ff1,2"), .acks = "+", .reply = "4141"},
    {.name = "WriteMaxLengthPlusOne", .raw = packet("X200000,3ff4:" + std::string(0x3ff4, 'B')), .acks = "+",
     .reply = "E01"},
    {.name = "WriteMaxLengthPlusOneChangedNothing", .raw = packet("m200000,2"), .acks = "+", .reply = "4141"},
    {.name = "Write", .raw = packet("M200000,2:0102"), .acks = "+", .reply = "OK"},
    {.name = "WriteReadBack", .raw = packet("m200000,2"), .acks = "+", .reply = "0102"},
    {.name = "WriteBinaryEscaped", .raw = packet(std::string("X200000,2:}\x03" "a")), .acks = "+", .reply = "OK"},
    {.name = "WriteBinaryReadBack", .raw = packet("m200000,2"), .acks = "+", .reply = "2361"},
    {.name = "WriteBinaryDanglingEscape", .raw = packet("X200000,1:}"), .acks = "+", .reply = "E01"},
    {.name = "Registers", .raw = packet("g"), .acks = "+", .reply = "hex:1200"},
    {.name = "RegistersWriteShort", .raw = packet("G00"), .acks = "+", .reply = "E01"},
    {.name = "RegisterRip", .raw = packet("p10"), .acks = "+", .reply = "hex:16"},
    {.name = "RegisterUnknown", .raw = packet("p999"), .acks = "+", .reply = "E01"},
    {.name = "RegisterNotHex", .raw = packet("pzz"), .acks = "+", .reply = "E01"},
    {.name = "RegisterWriteBadValue", .raw = packet("P10=zz"), .acks = "+", .reply = "E01"},
    {.name = "RegisterWriteSegment", .raw = packet("P12=08000000"), .acks = "+", .reply = "E01"},
    {.name = "RegisterWriteRax", .raw = packet("P0=2a00000000000000"), .acks = "+", .reply = "OK"},
    {.name = "RegisterReadRax", .raw = packet("p0"), .acks = "+", .reply = "2a00000000000000"},
    {.name = "Break1", .raw = packet("Z0,100000,1"), .acks = "+", .reply = "OK"},
    {.name = "Break2", .raw = packet("Z0,100001,1"), .acks = "+", .reply = "OK"},
    {.name = "Break3", .raw = packet("Z1,100002,1"), .acks = "+", .reply = "OK"},
    {.name = "Break4", .raw = packet("Z0,100003,1"), .acks = "+", .reply = "OK"},
    {.name = "BreakFifthRefused", .raw = packet("Z0,100004,1"), .acks = "+", .reply = "E28"},
    {.name = "BreakRemoved", .raw = packet("z0,100000,1"), .acks = "+", .reply = "OK"},
    {.name = "BreakAgain", .raw = packet("Z0,100004,1"), .acks = "+", .reply = "OK"},
    {.name = "BreakMalformed", .raw = packet("Z0,zz"), .acks = "+", .reply = "E01"},
    {.name = "BreakUnknownType", .raw = packet("Z9,0,1"), .acks = "+", .reply = ""},
    {.name = "WatchMisaligned", .raw = packet("Z2,200001,4"), .acks = "+", .reply = "E22"},
    {.name = "WatchOddLength", .raw = packet("Z2,200000,3"), .acks = "+", .reply = "E22"},
    {.name = "FeaturesStart", .raw = packet("qXfer:features:read:target.xml:0,20"), .acks = "+",
     .reply = "prefix:m<?xml version="},
    {.name = "FeaturesPastEnd", .raw = packet("qXfer:features:read:target.xml:ffffff,10"), .acks = "+",
     .reply = "l"},
    {.name = "FeaturesOtherFile", .raw = packet("qXfer:features:read:other.xml:0,10"), .acks = "+",
     .reply = "E00"},
    {.name = "ContinueBadAddress", .raw = packet("czz"), .acks = "+", .reply = "E01"},
    {.name = "VContBadAction", .raw = packet("vCont;x"), .acks = "+", .reply = "E01"},
};
/* clang-format on */

// Connects c to the stub m started on a TCP port; when there is none, waits
// for the run to end (its result then says why) and answers false.
bool connect_stub(stub_monitor &m, stub_client &c)
{
    int port = m.port();
    if (port >= 0 && c.connect_to(port))
        return true;
    m.thread.join();
    return false;
}

// One connection takes the whole table in order, the way gdb would send it;
// then "k" ends the run, which must end as the stub says and never crash.
TEST(StubPackets, AnsweredAsTheProtocolSays)
{
    REQUIRE_KVM_AND_GDB();
    stub_monitor m;
    m.start("--gdb=127.0.0.1:0", debuggee(), {"run"});
    stub_client c;
    ASSERT_TRUE(connect_stub(m, c)) << "no stub to connect to: " << m.result.err;
    for (const packet_case &pc : packet_cases) {
        auto [acks, reply] = c.exchange(pc.raw, pc.wait_s);
        EXPECT_EQ(acks, pc.acks) << pc.name;
        bool ok = pc.reply.rfind("hex:", 0) == 0 ? reply.size() == std::stoul(pc.reply.substr(4)) &&
                                                       reply.find_first_not_of("0123456789abcdef") == std::string::npos
                  : pc.reply.rfind("prefix:", 0) == 0 ? reply.rfind(pc.reply.substr(7), 0) == 0
                                                      : reply == pc.reply;
        EXPECT_TRUE(ok) << pc.name << ": " << reply.substr(0, 200);
    }
    c.exchange(packet("k"), 0.2);
    m.thread.join();
    close(c.fd);
    const quibtest::result &mon = m.result;
    EXPECT_EQ(mon.signal, 0);
    EXPECT_EQ(mon.status, 1);
    EXPECT_TRUE(in_order(mon.err, {"dravo-quib-full: gdb: guest killed by the debugger\n"})) << mon.err;
}

// A debugger that goes away, while the guest stands or while it runs,
// leaves the guest running.
TEST(StubPackets, DisconnectLetsTheGuestRun)
{
    REQUIRE_KVM_AND_GDB();
    for (const char *last : {"?", "c"}) {
        SCOPED_TRACE(last);
        stub_monitor m;
        m.start("--gdb=0", debuggee(), {"run"});
        stub_client c;
        ASSERT_TRUE(connect_stub(m, c)) << "no stub to connect to: " << m.result.err;
        c.exchange(packet(last), 0.1);
        close(c.fd);
        m.thread.join();
        const quibtest::result &mon = m.result;
        EXPECT_EQ(mon.out, "value=7 total=12 counter=12\n");
        EXPECT_EQ(mon.status, 3);
        EXPECT_EQ(mon.signal, 0);
    }
}

// The O_ASYNC bit of each socket the process holds, from its fdinfo; -1 where it has none.
int async_of_socket(pid_t pid)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    int found = -1;
    if (DIR *d = opendir(fds.c_str())) {
        while (struct dirent *e = readdir(d)) {
            char target[64];
            ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
            if (n <= 8 || strncmp(target, "socket:[", 8) != 0)
                continue;
            std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
            std::string key, flags;
            while (info >> key >> flags)
                if (key == "flags:")
                    found = (std::stoul(flags, nullptr, 8) & O_ASYNC) != 0;
        }
        closedir(d);
    }
    return found;
}

// A stop reply names the registers gdb reads at every stop, with the values
// the register packets give; the first stop's step is one instruction. Input
// from gdb raises SIGIO only while the guest runs, not for each packet of a stop.
TEST(StubPackets, StopsAsGdbReadsThem)
{
    REQUIRE_KVM_AND_GDB();
    stub_monitor m;
    m.start("--gdb=0", debuggee(), {"spin"});
    stub_client c;
    ASSERT_TRUE(connect_stub(m, c)) << "no stub to connect to: " << m.result.err;
    c.exchange("+" + packet("QStartNoAckMode"));
    EXPECT_EQ(async_of_socket(m.pid), 0) << "at the first stop";
    std::string entry = c.exchange(packet("p10")).second;
    std::string step = c.exchange(packet("vCont;s:1")).second;
    std::string rbp = c.exchange(packet("p6")).second, rsp = c.exchange(packet("p7")).second,
                rip = c.exchange(packet("p10")).second;
    EXPECT_NE(rip, entry);
    EXPECT_EQ(step, "T05thread:01;06:" + rbp + ";07:" + rsp + ";10:" + rip + ";");
    EXPECT_EQ(c.exchange(packet("?")).second, step);
    // A register gdb writes shows in the next answer to '?'.
    EXPECT_EQ(c.exchange(packet("P6=2a00000000000000")).second, "OK");
    EXPECT_EQ(c.exchange(packet("?")).second, "T05thread:01;06:2a00000000000000;07:" + rsp + ";10:" + rip + ";");
    EXPECT_EQ(c.exchange(packet("P6=" + rbp)).second, "OK");

    c.exchange(packet("c"), 0.3); // the guest spins
    EXPECT_EQ(async_of_socket(m.pid), 1) << "while the guest runs";
    auto [acks, stop] = c.exchange("\x03");
    EXPECT_TRUE(full_match(stop, "T02thread:01;06:[0-9a-f]{16};07:[0-9a-f]{16};10:[0-9a-f]{16};")) << stop;
    EXPECT_EQ(async_of_socket(m.pid), 0) << "at the stop Ctrl-C made";
    EXPECT_EQ(c.exchange(packet("g")).second.size(), 1200u); // the rest of the registers, read now
    c.exchange(packet("k"), 0.2);
    m.thread.join();
    close(c.fd);
    EXPECT_EQ(m.result.status, 1);
}

// A symbol's address in the debuggee, as nm gives it; 0 when it has none.
uint64_t symbol(const std::string &name)
{
    quibtest::result nm = quibtest::run(program("nm", {debuggee()}));
    std::string hex = capture(nm.out, "(^|\n)([0-9a-f]+) [A-Za-z] " + name + "\n", 2);
    return hex == "(no match)" ? 0 : std::stoull(hex, nullptr, 16);
}

std::string hex_of(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof(b), "%llx", static_cast<unsigned long long>(v));
    return b;
}

// A debugger that detaches with its breakpoint, watchpoint and step still
// set (it sends no z first) leaves none of them armed: the function it broke
// in is called three more times and the run ends as without gdb.
TEST(StubPackets, DetachDisarmsEverything)
{
    REQUIRE_KVM_AND_GDB();
    uint64_t add_twice = symbol("add_twice"), counter = symbol("counter");
    ASSERT_NE(add_twice, 0u);
    ASSERT_NE(counter, 0u);
    stub_monitor m;
    m.start("--gdb=0", debuggee(), {"run"});
    stub_client c;
    ASSERT_TRUE(connect_stub(m, c)) << "no stub to connect to: " << m.result.err;
    EXPECT_EQ(c.exchange(packet("Z1," + hex_of(add_twice) + ",1")).second, "OK");
    EXPECT_EQ(c.exchange(packet("c")).second.rfind("T05hwbreak:;thread:01;", 0), 0u);
    EXPECT_EQ(c.exchange(packet("Z2," + hex_of(counter) + ",4")).second, "OK");
    EXPECT_EQ(c.exchange(packet("s")).second.rfind("T05", 0), 0u); // the armed breakpoint may stop it again
    EXPECT_EQ(c.exchange(packet("D")).second, "OK");
    m.thread.join();
    close(c.fd);
    EXPECT_EQ(m.result.out, "value=7 total=12 counter=12\n");
    EXPECT_EQ(m.result.status, 3);
    EXPECT_EQ(m.result.signal, 0);
}

// G carries all registers as g gives them, or changes none: a packet short of
// them, one digit short or over, or with a digit that is not hex, leaves every
// register as it was; the whole set is taken.
TEST(StubPackets, RegisterWriteIsWholeOrNothing)
{
    REQUIRE_KVM_AND_GDB();
    stub_monitor m;
    m.start("--gdb=0", debuggee(), {"run"});
    stub_client c;
    ASSERT_TRUE(connect_stub(m, c)) << "no stub to connect to: " << m.result.err;
    const std::string before = c.exchange(packet("g")).second;
    ASSERT_EQ(before.size(), 1200u);
    std::string changed = before;
    changed.replace(0, 16, "2a00000000000000");       // rax
    changed.replace(15 * 16, 16, "0700000000000000"); // r15
    std::string bad_flags = changed;
    bad_flags[17 * 16 + 3] = 'z'; // inside eflags, after every general register
    struct row {
        const char *name;
        std::string body;
    };
    for (const row &w : {row{"the writable block only", changed.substr(0, 17 * 16 + 8)},
                         row{"one digit short", changed.substr(0, 1199)}, row{"one byte over", changed + "00"},
                         row{"not hex in eflags", bad_flags}}) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(c.exchange(packet("G" + w.body)).second, "E01");
        EXPECT_EQ(c.exchange(packet("g")).second, before);
    }
    EXPECT_EQ(c.exchange(packet("G" + changed)).second, "OK");
    EXPECT_EQ(c.exchange(packet("g")).second, changed);
    EXPECT_EQ(c.exchange(packet("p0")).second, "2a00000000000000");
    c.exchange(packet("k"), 0.2);
    m.thread.join();
    close(c.fd);
    EXPECT_EQ(m.result.status, 1);
}

// ---- Reverse execution -------------------------------------------------------------

// Back from the fault the kit reported: one instruction (the load of the null
// pointer, in the faulting frame), then to the breakpoint hit before it; on
// again, the same fault with the same registers, and the run ends as it
// would. The kit's report, printed after the fault, is printed once: the
// hypercalls run again are answered from the history, not served again.
TEST(Reverse, BackFromAFault)
{
    REQUIRE_KVM_AND_GDB();
    debug_run r =
        with_gdb(debuggee(), {"fault"},
                 {"break caller", "continue", "continue", "reverse-stepi", "x/i $pc", "info registers rip rsp",
                  "reverse-continue", "continue", "info registers rip rsp rax", "continue"});
    EXPECT_TRUE(in_order(r.gdb.out, {"Breakpoint 1, caller ()", "Program received signal SIGSEGV", "crash_here",
                                     "<crash_here(int volatile*)+12>:\tmov    -0x8(%rbp),%rax", "\nrsp  ",
                                     "Breakpoint 1, caller ()", "Program received signal SIGSEGV", "crash_here",
                                     "exited with code 0216]"}))
        << r.gdb.out << r.gdb.err;
    EXPECT_EQ(capture(r.gdb.out, "\nrsp +(0x[0-9a-f]+)", 1), reported(r.monitor.out, "rsp")) << r.gdb.out;
    std::string again = r.gdb.out.substr(r.gdb.out.rfind("Program received signal SIGSEGV"));
    for (const char *reg : {"rip", "rsp", "rax"})
        EXPECT_EQ(capture(again, std::string("\n") + reg + " +(0x[0-9a-f]+)", 1), reported(r.monitor.out, reg)) << reg;
    EXPECT_EQ(capture(r.gdb.out, "\nrip +(0x[0-9a-f]+)", 1), "0x" + hex_of(symbol("crash_here") + 12)) << r.gdb.out;
    size_t report = r.monitor.out.find("*** guest exception");
    ASSERT_NE(report, std::string::npos) << r.monitor.out;
    EXPECT_EQ(r.monitor.out.find("*** guest exception", report + 1), std::string::npos) << r.monitor.out;
    EXPECT_EQ(r.monitor.status, 142);
}

// reverse-continue to the breakpoint hit before, and to the write a
// watchpoint saw last (the variable's previous value); going back undoes
// what gdb wrote too; forwards again, the run ends as without gdb.
TEST(Reverse, BreakpointAndWatchpointHitsBefore)
{
    REQUIRE_KVM_AND_GDB();
    debug_run r =
        with_gdb(debuggee(), {"run"},
                 {"break add_twice", "continue", "continue", "reverse-continue", "print x", "delete", "break report",
                  "continue", "watch counter", "reverse-continue", "print counter", "print x", "delete",
                  "set var message_value = 42", "reverse-stepi", "print message_value", "continue"});
    EXPECT_TRUE(in_order(r.gdb.out, {"Breakpoint 1, add_twice (x=1)", "Breakpoint 1, add_twice (x=0)", "$1 = 0",
                                     "Breakpoint 2, report (total=12)", "watchpoint 3: counter", "Old value = 12",
                                     "New value = 6", "$2 = 6", "$3 = 3", "$4 = 7", "exited with code 03]"}))
        << r.gdb.out << r.gdb.err;
    EXPECT_EQ(r.monitor.out, "value=7 total=12 counter=12\n");
    EXPECT_EQ(r.monitor.status, 3);
}

// reverse-finish goes back to the call in the caller; before the first
// instruction there is no history, and with --reverse-mem=0 none is kept.
TEST(Reverse, FinishAndTheBeginning)
{
    REQUIRE_KVM_AND_GDB();
    debug_run r = with_gdb(debuggee(), {"run"},
                           {"reverse-stepi", "break add_twice", "continue", "continue", "delete", "reverse-finish",
                            "x/i $pc", "bt 1", "continue"});
    EXPECT_TRUE(in_order(r.gdb.out, {"No more reverse-execution history.", "_start ()", "Breakpoint 1, add_twice (x=1)",
                                     "in work (n=4)", "call   0x", "<add_twice(int)>", "#0  0x", " in work (n=4)",
                                     "exited with code 03]"}))
        << r.gdb.out << r.gdb.err;
    EXPECT_EQ(r.monitor.status, 3);
    debug_run none = with_gdb(debuggee(), {"run"}, {"reverse-stepi", "continue"}, nullptr, {"--reverse-mem=0"});
    EXPECT_TRUE(in_order(none.gdb.err, {"Remote failure reply: E01"})) << none.gdb.err;
    EXPECT_EQ(none.monitor.out, "value=7 total=12 counter=12\n");
    EXPECT_EQ(none.monitor.status, 3);
}

// --reverse-mem bounds the checkpoints: with 1 MiB the oldest go, and going
// back ends at the oldest kept, part-way through the guest's 600 hypercalls
// (each after a page written); with the default all are kept, back to the
// first instruction. Either way the run then goes on as without gdb.
TEST(Reverse, BoundedByReverseMem)
{
    REQUIRE_KVM_AND_GDB();
    struct row {
        std::vector<std::string> options;
        const char *allowed;
        bool all_kept;
    };
    for (const row &c : {row{{"--reverse-mem=1"}, "1024", false}, row{{}, "262144", true}}) {
        SCOPED_TRACE(c.allowed);
        debug_run r = with_gdb(quibtest::guest("pagewriter"), {},
                               {"break pages_done", "continue", "monitor history", "reverse-continue", "print filled",
                                "delete", "continue"},
                               nullptr, c.options);
        EXPECT_TRUE(in_order(r.gdb.out, {"Breakpoint 1, pages_done ()", "No more reverse-execution history.",
                                         "$1 = ", "exited normally]"}))
            << r.gdb.out << r.gdb.err;
        std::string use = capture(r.gdb.out + r.gdb.err,
                                  "history: ([0-9]+) checkpoints, [0-9]+ saved pages, ([0-9]+) KiB of ([0-9]+) KiB "
                                  "allowed, and a 8192 KiB copy of guest memory",
                                  0);
        ASSERT_NE(use, "(no match)") << r.gdb.out << r.gdb.err;
        EXPECT_EQ(capture(use, "of ([0-9]+) KiB", 1), c.allowed);
        long used = atol(capture(use, "([0-9]+) KiB of", 1).c_str());
        long checkpoints = atol(capture(use, "([0-9]+) checkpoints", 1).c_str());
        EXPECT_LE(used, atol(c.allowed));
        long filled = atol(capture(r.gdb.out, "\\$1 = ([0-9]+)", 1).c_str());
        if (c.all_kept) {
            EXPECT_EQ(checkpoints, 601); // the first instruction and one per hypercall
            EXPECT_EQ(filled, 0);
        } else {
            EXPECT_LT(checkpoints, 601);
            EXPECT_GT(filled, 0);
            EXPECT_LT(filled, 600);
        }
        EXPECT_EQ(r.monitor.out, "filled=600\n");
        EXPECT_EQ(r.monitor.status, 0);
    }
}

// The same on a recorded run replayed: the log answers every hypercall run
// again, and finds no difference (the stub's stepping leaves no trap flag in
// the exception frame the kit's report prints), up to the same fault and status.
TEST(Reverse, OnAReplayedRun)
{
    REQUIRE_KVM_AND_GDB();
    char dir[] = "/tmp/quib-reverse-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string log = std::string(dir) + "/fault.log";
    quibtest::options rec = program(full_monitor, {"--mem=8", "--net=@3", "--record=" + log, debuggee(), "fault"});
    rec.fds = {{3, quiet_fd()}};
    quibtest::result recorded = quibtest::run(rec);
    ASSERT_EQ(recorded.status, 142) << recorded.err;
    debug_run r = with_gdb(debuggee(), {"fault"},
                           {"break caller", "continue", "continue", "reverse-stepi", "x/i $pc", "reverse-continue",
                            "continue", "info registers rip rsp", "continue"},
                           nullptr, {"--replay=" + log});
    unlink(log.c_str());
    rmdir(dir);
    EXPECT_TRUE(
        in_order(r.gdb.out, {"Breakpoint 1, caller ()", "Program received signal SIGSEGV",
                             "<crash_here(int volatile*)+12>:\tmov    -0x8(%rbp),%rax", "Breakpoint 1, caller ()",
                             "Program received signal SIGSEGV", "exited with code 0216]"}))
        << r.gdb.out << r.gdb.err;
    EXPECT_EQ(capture(r.gdb.out, "\nrsp +(0x[0-9a-f]+)", 1), reported(recorded.out, "rsp")) << r.gdb.out;
    EXPECT_EQ(r.monitor.out, recorded.out);
    EXPECT_EQ(r.monitor.err.find("diverged"), std::string::npos) << r.monitor.err;
    EXPECT_EQ(r.monitor.status, 142);
}

// ---- Core files ------------------------------------------------------------------

std::string temp_dir()
{
    char tmpl[] = "/tmp/quib-cores-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

std::string file_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The only file in dir, or "" unless there is exactly one.
std::string only_file(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return names.size() == 1 ? names[0] : "";
}

void remove_dir(const std::string &dir)
{
    std::string f;
    while (!(f = only_file(dir)).empty())
        unlink(f.c_str());
    rmdir(dir.c_str());
}

struct dump_run {
    std::string dir;
    std::string kernel;
    std::string scenario;
    std::vector<std::string> options = {}; // more monitor options
    // Shell commands run first, with $dir set and $core the name the core
    // will get: the shell's pid is the monitor's once it execs.
    std::string prelude = "";
    int uid = -1, gid = -1;
    double timeout_s = 60;
};

quibtest::result with_dump(const dump_run &d)
{
    std::vector<std::string> monitor = {"--mem=8", "--net=@3", "--dump-core=" + d.dir};
    monitor.insert(monitor.end(), d.options.begin(), d.options.end());
    monitor.push_back(d.kernel);
    monitor.push_back(d.scenario);
    quibtest::options o = program(full_monitor, monitor, d.timeout_s);
    if (!d.prelude.empty()) {
        std::string name = d.kernel.substr(d.kernel.rfind('/') + 1);
        o = program("/bin/sh",
                    {"-c",
                     "set -e; dir='" + d.dir + "'; core=\"$dir/" + name + ".$$.core\"; " + d.prelude + "; exec \"$@\"",
                     "sh", full_monitor},
                    d.timeout_s);
        o.args.insert(o.args.end(), monitor.begin(), monitor.end());
    }
    o.uid = d.uid;
    o.gid = d.gid;
    o.fds = {{3, quiet_fd()}};
    return quibtest::run(o);
}

quibtest::result gdb_on_core(const std::string &kernel, const std::string &core, std::vector<std::string> commands)
{
    std::vector<std::string> args = {"-batch", "-nx"};
    for (const std::string &c : commands) {
        args.push_back("-ex");
        args.push_back(c);
    }
    args.push_back(kernel);
    args.push_back(core);
    return quibtest::run(program("gdb", args));
}

// A fault the kit caught: the core has the faulting function, its caller,
// the registers the report printed, and the guest's globals.
TEST(DumpCore, KitFaultOpensInGdb)
{
    REQUIRE_KVM_AND_GDB();
    std::string dir = temp_dir();
    quibtest::result r = with_dump({.dir = dir, .kernel = debuggee(), .scenario = "fault"});
    std::string core = only_file(dir);
    EXPECT_EQ(r.status, 142);
    EXPECT_TRUE(full_match(r.err, "dravo-quib-full: Guest core written to " + dir + "/debuggee\\.[0-9]+\\.core\n"))
        << r.err;
    ASSERT_FALSE(core.empty());
    quibtest::result g = gdb_on_core(
        debuggee(), core, {"bt", "info registers rip rsp rbp rcx rsi", "print message_value", "x/2gx &table"});
    EXPECT_TRUE(in_order(g.out, {"#0  0x", " in crash_here (p=0x0)", "#1  0x", " in caller ()", "#2  ", "quib_main"}))
        << g.out << g.err;
    EXPECT_TRUE(in_order(g.err + g.out, {"Program terminated with signal SIGSEGV"}));
    for (const char *reg : {"rip", "rsp", "rbp", "rcx", "rsi"}) {
        EXPECT_EQ(capture(g.out, std::string("\n") + reg + " +(0x[0-9a-f]+)", 1), reported(r.out, reg)) << reg;
    }
    EXPECT_TRUE(in_order(g.out, {"$1 = 7", "<table>:\t0x0000000000001111\t0x0000000000002222"}));
    remove_dir(dir);
}

// The core carries the fault's signal, as gdb would have been told; and it
// covers the whole of guest memory even when the top pages are all zeros (the
// file's holes reach its end: the last address reads back as zero).
TEST(DumpCore, SignalAndWholeMemory)
{
    REQUIRE_KVM_AND_GDB();
    struct row {
        const char *scenario;
        const char *signal;
        int status;
    };
    for (const row &c : {row{"ud", "SIGILL", 134}, row{"de", "SIGFPE", 128}, row{"zerotop", "SIGILL", 134}}) {
        SCOPED_TRACE(c.scenario);
        std::string dir = temp_dir();
        quibtest::result r = with_dump({.dir = dir, .kernel = debuggee(), .scenario = c.scenario});
        EXPECT_EQ(r.status, c.status);
        std::string core = only_file(dir);
        ASSERT_FALSE(core.empty()) << r.err;
        quibtest::result g = gdb_on_core(debuggee(), core, {"x/gx 0x7ffff8", "x/gx 0x800000"});
        EXPECT_TRUE(in_order(g.err + g.out, {"Program terminated with signal " + std::string(c.signal)}))
            << g.out << g.err;
        EXPECT_TRUE(in_order(g.out, {"0x7ffff8:\t0x0000000000000000"})) << g.out << g.err;
        EXPECT_TRUE(in_order(g.err, {"Cannot access memory at address 0x800000"})) << g.err;
        // One PT_LOAD of all 8 MiB, and the file reaches its end.
        std::string text = file_text(core);
        Elf64_Ehdr eh;
        ASSERT_GE(text.size(), sizeof(eh));
        memcpy(&eh, text.data(), sizeof(eh));
        Elf64_Phdr load = {};
        for (int i = 0; i < eh.e_phnum; i++) {
            Elf64_Phdr ph;
            ASSERT_GE(text.size(), eh.e_phoff + (i + 1) * sizeof(ph));
            memcpy(&ph, text.data() + eh.e_phoff + i * sizeof(ph), sizeof(ph));
            if (ph.p_type == PT_LOAD)
                load = ph;
        }
        EXPECT_EQ(load.p_filesz, 8u << 20);
        EXPECT_EQ(text.size(), load.p_offset + load.p_filesz);
        remove_dir(dir);
    }
}

// A fatal stop of the monitor's own: the core line comes before the usual message.
TEST(DumpCore, MonitorFatalStop)
{
    REQUIRE_KVM_AND_GDB();
    std::string dir = temp_dir();
    quibtest::result r = with_dump({.dir = dir, .kernel = quibtest::guest("probe"), .scenario = "triple"});
    std::string core = only_file(dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(full_match(r.err, "dravo-quib-full: Guest core written to " + dir +
                                      "/probe\\.[0-9]+\\.core\n"
                                      "dravo-quib-full: KVM: unhandled exit: exit_reason=0x8, rip=0x[0-9a-f]+\n"))
        << r.err;
    ASSERT_FALSE(core.empty());
    quibtest::result g = gdb_on_core(quibtest::guest("probe"), core, {"x/i $pc"});
    EXPECT_TRUE(in_order(g.out, {"<probe_ud2>:\tud2"})) << g.out << g.err;
    remove_dir(dir);
}

const std::string FULL = "dravo-quib-full";

// The line of the one core a run in dir may name.
std::string core_pattern(const std::string &dir, const std::string &kernel = "probe")
{
    return dir + "/" + kernel + "\\.[0-9]+\\.core";
}

std::string triple_fault_line()
{
    return quibtest::line(quibtest::msg::unhandled_exit("8", "[0-9a-f]+"), FULL);
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Guest memory is a file only where the file size limit allows its size:
// under a lower limit the guest runs as before, and a core that would pass
// the limit is refused and removed like any failed write.
TEST(DumpCore, FileSizeLimitBelowMemory)
{
    QUIB_REQUIRE_KVM();
    std::string dir = temp_dir();
    quibtest::result runs =
        with_dump({.dir = dir, .kernel = debuggee(), .scenario = "run", .prelude = "ulimit -f 1024"});
    EXPECT_EQ(runs.signal, 0);
    EXPECT_EQ(runs.status, 3);
    EXPECT_EQ(runs.out, "value=7 total=12 counter=12\n");
    EXPECT_EQ(runs.err, "");
    quibtest::result faults =
        with_dump({.dir = dir, .kernel = debuggee(), .scenario = "fault", .prelude = "trap '' XFSZ; ulimit -f 1024"});
    EXPECT_EQ(faults.status, 142);
    EXPECT_TRUE(full_match(
        faults.err,
        quibtest::line(quibtest::msg::core_not_written_removed(core_pattern(dir, "debuggee"), "File too large"), FULL)))
        << faults.err;
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
    remove_dir(dir);
}

// A new core is its owner's alone, whatever the umask: a laxer one adds no
// bit, a stricter one takes none away.
TEST(DumpCore, NewCoreIsPrivate)
{
    QUIB_REQUIRE_KVM();
    for (const char *mask : {"0", "022", "0277"}) {
        SCOPED_TRACE(std::string("umask ") + mask);
        std::string dir = temp_dir();
        quibtest::result r = with_dump({.dir = dir,
                                        .kernel = quibtest::guest("probe"),
                                        .scenario = "triple",
                                        .prelude = std::string("umask ") + mask});
        EXPECT_TRUE(full_match(r.err, quibtest::line(quibtest::msg::core_written(core_pattern(dir)), FULL) +
                                          triple_fault_line()))
            << r.err;
        std::string core = only_file(dir);
        struct stat st;
        ASSERT_EQ(lstat(core.c_str(), &st), 0) << core;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        remove_dir(dir);
    }
}

// What another user left at the core's predictable name, in a directory
// both may write, is never opened: not written into (their file would hold
// root's guest memory, readable to them), not truncated through a hard link,
// not followed, and a FIFO does not block the monitor in open for ever. The
// run says so in one line and ends as it would have.
struct planted_case {
    const char *name;
    const char *plant;   // shell commands that put something at $core; all of $dir is then theirs
    mode_t type;         // what $core still is afterwards
    const char *content; // a regular file's content afterwards
    size_t entries;      // in $dir afterwards: nothing added
};

TEST(DumpCore, NameTakenByAnotherUser)
{
    QUIB_REQUIRE_KVM();
    quibtest::other_user u;
    QUIB_REQUIRE_OTHER_USER(u);
    const planted_case cases[] = {
        {.name = "empty file",
         .plant = ": > \"$core\"; chmod 644 \"$core\"",
         .type = S_IFREG,
         .content = "",
         .entries = 1},
        {.name = "fifo", .plant = "mkfifo -m 644 \"$core\"", .type = S_IFIFO, .content = nullptr, .entries = 1},
        {.name = "symbolic link",
         .plant = "ln -s \"$dir/target\" \"$core\"",
         .type = S_IFLNK,
         .content = nullptr,
         .entries = 1},
        {.name = "hard link",
         .plant = "printf precious > \"$dir/theirs\"; ln \"$dir/theirs\" \"$core\"",
         .type = S_IFREG,
         .content = "precious",
         .entries = 2},
    };
    const std::string owner = std::to_string(u.uid) + ":" + std::to_string(u.gid);
    for (const planted_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = temp_dir();
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        quibtest::result r = with_dump({.dir = dir,
                                        .kernel = quibtest::guest("probe"),
                                        .scenario = "triple",
                                        .prelude = std::string(c.plant) + "; chown -h " + owner + " \"$dir\"/*",
                                        .timeout_s = 20});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(
            full_match(r.err, quibtest::line(quibtest::msg::core_not_written(core_pattern(dir), "File exists"), FULL) +
                                  triple_fault_line()))
            << r.err;
        std::vector<std::string> names = entries(dir);
        EXPECT_EQ(names.size(), c.entries);
        auto core = std::find_if(names.begin(), names.end(),
                                 [](const std::string &n) { return n.size() > 5 && n.ends_with(".core"); });
        ASSERT_NE(core, names.end());
        std::string path = dir + "/" + *core;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        EXPECT_EQ(st.st_uid, u.uid);
        if (c.content) {
            EXPECT_EQ(file_text(path), c.content);
        }
        quibtest::sh_quiet("rm -rf '" + dir + "'");
    }
}

// A tmpfs of the test's own, in a mount namespace of its own that the
// children share, so that no mount outlives the test or shows outside it.
struct scratch_mount {
    std::string dir;
    std::string unavailable;
    explicit scratch_mount(const std::string &options)
    {
        dir = temp_dir();
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            unavailable = std::string("a mount namespace: ") + strerror(errno);
        else if (mount("quib-cores", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            unavailable = "mount -t tmpfs -o " + options + ": " + strerror(errno);
    }
    ~scratch_mount()
    {
        if (unavailable.empty())
            umount(dir.c_str());
        rmdir(dir.c_str());
    }
};

// A core that does not fit leaves nothing behind (a header with no memory
// misleads), and the one line says so; the run ends as it would have.
TEST(DumpCore, FullFilesystemLeavesNoPartialCore)
{
    QUIB_REQUIRE_KVM();
    scratch_mount m("size=16k,mode=700");
    if (!m.unavailable.empty())
        GTEST_SKIP() << "needs " << m.unavailable;
    quibtest::result r = with_dump({.dir = m.dir, .kernel = quibtest::guest("probe"), .scenario = "triple"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(full_match(
        r.err,
        quibtest::line(quibtest::msg::core_not_written_removed(core_pattern(m.dir), "No space left on device"), FULL) +
            triple_fault_line()))
        << r.err;
    EXPECT_EQ(entries(m.dir), std::vector<std::string>{});
}

// DIR is checked with the command line: one line, status 1, and no guest
// runs, instead of a run whose crash finds nowhere to leave its core.
struct refused_dir_case {
    const char *name;
    std::string dir;
    int uid = -1, gid = -1; // the monitor's user
    const char *error;
};

TEST(DumpCore, UnusableDirRefusedAtStart)
{
    QUIB_REQUIRE_KVM();
    quibtest::other_user u;
    QUIB_REQUIRE_OTHER_USER(u);
    scratch_mount ro("ro,size=16k");
    if (!ro.unavailable.empty())
        GTEST_SKIP() << "needs " << ro.unavailable;
    std::string file = quibtest::temp_file({'x'}, "notdir");
    quibtest::removed_at_exit file_cleanup{file};
    std::string roots = temp_dir();
    ASSERT_EQ(chmod(roots.c_str(), 0755), 0);
    const refused_dir_case cases[] = {
        {.name = "missing", .dir = "/nonexistent/quib-cores", .error = "No such file or directory"},
        {.name = "a file", .dir = file, .error = "Not a directory"},
        {.name = "another user's", .dir = roots, .uid = int(u.uid), .gid = int(u.gid), .error = "Permission denied"},
        {.name = "read-only filesystem", .dir = ro.dir, .error = "Read-only file system"},
    };
    for (const refused_dir_case &c : cases) {
        SCOPED_TRACE(c.name);
        quibtest::result r = with_dump(
            {.dir = c.dir, .kernel = quibtest::guest("probe"), .scenario = "triple", .uid = c.uid, .gid = c.gid});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, quibtest::line(quibtest::msg::dump_dir_refused(c.dir, c.error), FULL));
    }
    EXPECT_EQ(entries(roots), std::vector<std::string>{});
    rmdir(roots.c_str());
}

// A run that ends before the guest's first instruction (here a block device
// that would not open, after the dump module was set up) has no guest to dump.
TEST(DumpCore, NoCoreBeforeTheGuestRuns)
{
    QUIB_REQUIRE_KVM();
    std::string dir = temp_dir();
    struct row {
        const char *device;
        const char *reason;
    };
    for (const row &c : {row{"/nonexistent/quib.img", "No such file or directory"},
                         row{"/dev/null", "neither a regular file nor a block device"}}) {
        SCOPED_TRACE(c.device);
        quibtest::result r = with_dump({.dir = dir,
                                        .kernel = quibtest::guest("probe"),
                                        .scenario = "triple",
                                        .options = {std::string("--block=") + c.device}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, quibtest::line(quibtest::msg::block_not_opened(c.device, c.reason), FULL));
    }
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
    remove_dir(dir);
}

// ---- Who may connect ------------------------------------------------------------

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::string full_line(const std::string &message)
{
    return "dravo-quib-full: " + message;
}

// Waits until the process is stopped by a signal, so that nothing it does can race what follows.
bool wait_stopped(pid_t pid)
{
    for (int i = 0; i < 500; i++) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t paren = all.rfind(')');
        if (paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'T')
            return true;
        usleep(10000);
    }
    return false;
}

// The monitor's socket at path once it is there; false when none came.
bool wait_socket(stub_monitor &m, const std::string &path, struct stat *st)
{
    for (int i = 0; i < 2000; i++) {
        if (m.pid.load() > 0 && lstat(path.c_str(), st) == 0 && S_ISSOCK(st->st_mode))
            return true;
        usleep(10000);
    }
    return false;
}

// Ends a monitor that waits for gdb; never signals anything else.
void stop_waiting(stub_monitor &m)
{
    if (pid_t pid = m.pid.load(); pid > 0)
        kill(pid, SIGTERM);
}

quibtest::options as_user(quibtest::options o, const quibtest::other_user &u)
{
    o.uid = static_cast<int>(u.uid);
    o.gid = static_cast<int>(u.gid);
    return o;
}

// A second user's gdb reaches the loopback port and is refused before the
// stub reads a byte; so is a second user's connection that sent a kill and
// was closed before the stub looked (the kernel may then report its socket
// as root's). The owner's gdb still gets the guest afterwards.
TEST(StubOwner, TcpRefusesOtherUsers)
{
    REQUIRE_KVM_AND_GDB();
    quibtest::other_user u;
    QUIB_REQUIRE_OTHER_USER(u);
    stub_monitor m;
    m.start("--gdb=0", debuggee(), {"run"});
    int port = m.port();
    if (port < 0) {
        m.thread.join();
        FAIL() << "no stub to connect to: " << m.result.err;
    }
    std::string target = "127.0.0.1:" + std::to_string(port);
    quibtest::result stranger = quibtest::run(as_user(gdb_batch(target, {"print $pc"}, debuggee()), u));
    EXPECT_NE(stranger.status, 0);
    EXPECT_TRUE(in_order(stranger.err, {"Remote communication error.  Target disconnected."})) << stranger.err;
    EXPECT_EQ(stranger.out.find("$1"), std::string::npos) << stranger.out;

    pid_t pid = m.pid.load();
    kill(pid, SIGSTOP);
    EXPECT_TRUE(wait_stopped(pid));
    quibtest::result sent = quibtest::run(
        as_user(program("bash", {"-c", "printf '$k#6b' >/dev/tcp/127.0.0.1/" + std::to_string(port)}), u));
    EXPECT_EQ(sent.status, 0) << sent.err;
    kill(pid, SIGCONT);

    quibtest::result owner = quibtest::run(gdb_batch(target, {"break report", "continue", "continue"}, debuggee()));
    m.thread.join();
    EXPECT_TRUE(in_order(owner.out, {"Breakpoint 1, report (total=12)", "exited with code 03]"})) << owner.err;
    EXPECT_EQ(m.result.out, "value=7 total=12 counter=12\n");
    EXPECT_EQ(m.result.status, 3);
    std::vector<std::string> lines = lines_of(m.result.err);
    ASSERT_EQ(lines.size(), 3u) << m.result.err;
    EXPECT_EQ(lines[0], full_line(quibtest::msg::gdb_waiting(target)));
    EXPECT_EQ(lines[1], full_line(quibtest::msg::gdb_refused_uid(std::to_string(u.uid), std::to_string(geteuid()))));
    EXPECT_EQ(lines[2].rfind(full_line(quibtest::msg::gdb_refused_unknown("")), 0), 0u) << lines[2];
}

// With --gdb=unix:PATH the socket is new, 0600 and the monitor's user's: a
// second user cannot connect, one that gets past the mode (CAP_DAC_OVERRIDE)
// is refused by its credentials, and the owner's gdb debugs through
// `target remote PATH`. The file is gone once gdb has connected.
TEST(StubOwner, UnixSocketIsPrivate)
{
    REQUIRE_KVM_AND_GDB();
    quibtest::other_user u;
    QUIB_REQUIRE_OTHER_USER(u);
    std::string dir = temp_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0); // only the socket's own mode keeps the second user out
    std::string path = dir + "/gdb.sock";
    stub_monitor m;
    m.start("--gdb=unix:" + path, debuggee(), {"run"});
    struct stat st;
    if (!wait_socket(m, path, &st)) {
        stop_waiting(m);
        m.thread.join();
        rmdir(dir.c_str());
        FAIL() << "no socket at " << path << ": " << m.result.err;
    }
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    quibtest::result stranger = quibtest::run(as_user(gdb_batch(path, {"print $pc"}, debuggee()), u));
    EXPECT_NE(stranger.status, 0);
    EXPECT_TRUE(in_order(stranger.err, {path + ": Permission denied."})) << stranger.err;

    quibtest::options bypass = gdb_batch(path, {"print $pc"}, debuggee());
    std::vector<std::string> args = {
        "--reuid=" + std::to_string(u.uid), "--regid=" + std::to_string(u.gid), "--clear-groups",
        "--inh-caps=+dac_override",         "--ambient-caps=+dac_override",     "gdb"};
    args.insert(args.end(), bypass.args.begin(), bypass.args.end());
    bypass.program = "setpriv";
    bypass.args = args;
    quibtest::result capable = quibtest::run(bypass);
    EXPECT_NE(capable.status, 0);
    EXPECT_TRUE(in_order(capable.err, {"Remote communication error.  Target disconnected."})) << capable.err;
    EXPECT_EQ(capable.out.find("$1"), std::string::npos) << capable.out;

    quibtest::result owner =
        quibtest::run(gdb_batch(path, {"break add_twice", "continue", "bt 2", "delete", "continue"}, debuggee()));
    m.thread.join();
    EXPECT_TRUE(
        in_order(owner.out, {"Breakpoint 1, add_twice (x=0)", "#1  0x", " in work (n=4)", "exited with code 03]"}))
        << owner.err;
    EXPECT_EQ(m.result.out, "value=7 total=12 counter=12\n");
    EXPECT_EQ(m.result.status, 3);
    EXPECT_EQ(m.result.err,
              quibtest::line(quibtest::msg::gdb_waiting(path), "dravo-quib-full") +
                  quibtest::line(quibtest::msg::gdb_refused_uid(std::to_string(u.uid), std::to_string(geteuid())),
                                 "dravo-quib-full"));
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    rmdir(dir.c_str());
}

// An existing PATH, whatever it is, is refused and left as it was; a run
// that ends on a signal while it waits removes the socket it made.
TEST(StubOwner, UnixSocketPathIsNew)
{
    QUIB_REQUIRE_KVM();
    std::string dir = temp_dir();
    std::string file = dir + "/file", link = dir + "/link", old = dir + "/old";
    {
        std::ofstream(file) << "keep";
    }
    ASSERT_EQ(symlink((dir + "/nowhere").c_str(), link.c_str()), 0);
    int left = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); // a socket a killed run left behind
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", old.c_str());
    ASSERT_EQ(bind(left, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    close(left);
    for (const std::string &path : {file, link, old}) {
        SCOPED_TRACE(path);
        struct stat before, after;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        quibtest::options o = program(full_monitor, {"--mem=8", "--net=@3", "--gdb=unix:" + path, debuggee(), "run"});
        o.fds = {{3, quiet_fd()}};
        quibtest::result r = quibtest::run(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, quibtest::line(quibtest::msg::gdb_path_exists(path), "dravo-quib-full"));
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
    }
    std::ifstream kept(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "keep");
    struct stat st;
    EXPECT_NE(lstat((dir + "/nowhere").c_str(), &st), 0);

    std::string path = dir + "/gdb.sock";
    stub_monitor m;
    m.start("--gdb=unix:" + path, debuggee(), {"run"});
    EXPECT_TRUE(wait_socket(m, path, &st));
    stop_waiting(m);
    m.thread.join();
    EXPECT_EQ(m.result.status, 1);
    EXPECT_EQ(m.result.err, quibtest::line(quibtest::msg::gdb_waiting(path), "dravo-quib-full") +
                                quibtest::line(quibtest::msg::exiting_on_signal(SIGTERM), "dravo-quib-full"));
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    for (const std::string &p : {file, link, old})
        unlink(p.c_str());
    rmdir(dir.c_str());
}

// ---- The kit's exception report, under the plain monitor ---------------------------

struct vector_case {
    const char *scenario;
    int vector;
    const char *name;
};

// Every exception a guest can raise on this host; software INT n cannot.
/* clang-format off */
const vector_case vector_cases[] = {
    {"de", 0, "Divide error (#DE)"},
    {"db", 1, "Debug (#DB)"},
    {"ud", 6, "Invalid opcode (#UD)"},
    {"df", 8, "Double fault (#DF)"},
    {"np", 11, "Segment not present (#NP)"},
    {"ss", 12, "Stack-segment fault (#SS)"},
    {"gp", 13, "General protection (#GP)"},
    {"fault", 14, "Page fault (#PF)"},
    {"overflow", 14, "Page fault (#PF)"},
};
/* clang-format on */

TEST(KitFaultReport, EachVectorByName)
{
    QUIB_REQUIRE_KVM();
    for (const vector_case &c : vector_cases) {
        SCOPED_TRACE(c.scenario);
        quibtest::options o = program(quibtest::monitor(), {"--mem=8", "--net=@3", debuggee(), c.scenario});
        o.fds = {{3, quiet_fd()}};
        quibtest::result r = quibtest::run(o);
        EXPECT_EQ(r.status, 128 + c.vector);
        EXPECT_EQ(r.err, "");
        std::string first =
            "*** guest exception: " + std::string(c.name) + ", vector " + std::to_string(c.vector) + ", error code 0x";
        EXPECT_EQ(r.out.rfind(first, 0), 0u) << r.out;
        EXPECT_TRUE(in_order(r.out, {"\nrip 0x", "\nrax 0x", "\nr12 0x", "\nrflags 0x", "\nbacktrace: 0x"})) << r.out;
    }
}

// The details that make a fault readable: the faulting address of a null
// dereference and of a stack overflow (the guard page below the stack, the
// top 256 KiB), the selector a segment fault names, and return addresses
// that addr2line turns into the faulting function and its callers.
TEST(KitFaultReport, Details)
{
    QUIB_REQUIRE_KVM();
    auto run = [](const char *scenario) {
        quibtest::options o = program(quibtest::monitor(), {"--mem=8", "--net=@3", debuggee(), scenario});
        o.fds = {{3, quiet_fd()}};
        return quibtest::run(o);
    };
    quibtest::result null = run("fault");
    EXPECT_TRUE(in_order(null.out, {"error code 0x0\n", "cr2 0x0\n"})) << null.out;

    quibtest::result overflow = run("overflow");
    std::string cr2_text = capture(overflow.out, "cr2 0x([0-9a-f]+)", 1);
    ASSERT_NE(cr2_text, "(no match)") << overflow.out;
    uint64_t cr2 = std::stoull(cr2_text, nullptr, 16);
    const uint64_t guard = 8 * 1024 * 1024 - 256 * 1024 - 4096;
    EXPECT_GE(cr2, guard);
    EXPECT_LT(cr2, guard + 4096);

    EXPECT_TRUE(in_order(run("np").out, {"error code 0x28\n"}));

    std::string backtrace = capture(null.out, "backtrace:(( 0x[0-9a-f]+)+)", 1);
    ASSERT_NE(backtrace, "(no match)") << null.out;
    std::vector<std::string> args = {"-f", "-e", debuggee()};
    std::istringstream addrs(backtrace);
    for (std::string a; addrs >> a;)
        args.push_back(a);
    quibtest::result lines = quibtest::run(program("addr2line", args));
    EXPECT_TRUE(in_order(lines.out, {"crash_here\n", "debuggee.cc:", "caller\n", "debuggee.cc:", "quib_main\n"}))
        << lines.out << lines.err;
}

} // namespace
