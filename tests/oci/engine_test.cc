// The real engines run unikernel images through quib-runc: a private
// containerd driven with ctr (its runc shim hands quib-runc runc's exact
// command line), and Podman. Both live in network and mount namespaces of
// their own (engine.sh); the tests reach those through nsenter and through
// a name under /var/run/netns for the runner and for sockets.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <regex>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "messages.h"
#include "runner.h"

namespace {

// The runtime under test, used where a caller names no other. Its directory also matters: the
// refusal tests cut the file name off this path and expect the message to name quib-runc.conf in
// that same directory.
const std::string RUNTIME = QUIB_RUNTIME_PATH;
const std::string IMAGES = QUIB_IMAGE_DIR;
// A containerd namespace, which separates containers and images inside one daemon; it has nothing
// to do with the Linux namespaces entered by nsenter.
const std::string CTR_NS = "quibtest";
const std::string HELLO = "localhost/quib-hello:latest";
const std::string NETDEMO = "localhost/quib-netdemo:latest";
const std::string STATUS = "localhost/quib-status:latest";
const std::string PLAIN = "localhost/quib-plain:latest";
const std::string WANTS_FULL = "localhost/quib-wants-full:latest";

// What capreport, standing in for the monitor, prints when it holds nothing.
const std::string NO_CAPS = "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
                            "CapBnd:\t0000000000000000\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\n";

// Set once by the global environment before the first test. Empty means that nothing is missing;
// otherwise REQUIRE_ENGINE skips each test with this text, and TearDown knows that no engine was
// started.
std::string skip_reason; // set when the platform lacks what the engines need
std::string dir;         // the engine's state
// Kept as text because it only goes into command lines. It stays empty when the engine did not
// start, which REQUIRE_ENGINE turns into a failure instead of a skip.
std::string ns_pid;      // containerd's pid: its namespaces are the tests' network
std::string netns;       // its network namespace, by name, for the runner

// Seconds on the monotonic clock, so a change of the wall clock cannot disturb a timeout. Only
// differences between two values mean something.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Other helpers build on this one to start their programs. on_output is called while the program
// still runs, which lets a test act on a live container; callbacks here guard themselves against
// being called again.
quibtest::result prog(const std::string &program, std::vector<std::string> args, double timeout_s = 60,
                      std::function<void(pid_t, const std::string &)> on_output = nullptr)
{
    quibtest::options o;
    o.program = program;
    o.args = std::move(args);
    o.timeout_s = timeout_s;
    o.on_output = std::move(on_output);
    return quibtest::run(o);
}

// Runs in the test's own namespaces, not the engine's. Strings are pasted into the command without
// quoting, so a name or path with a space or a shell character would be split or interpreted.
quibtest::result sh(const std::string &cmd)
{
    return prog("/bin/sh", {"-c", cmd});
}

// Inside the engine's namespaces.
quibtest::result nsenter(std::vector<std::string> args, double timeout_s = 60,
                         std::function<void(pid_t, const std::string &)> on_output = nullptr)
{
    // The options go in front of the command, and args is a copy, so the caller's vector stays as
    // it was. Only the mount and network namespaces are entered; the others remain the test's own.
    args.insert(args.begin(), {"-t", ns_pid, "-m", "-n"});
    return prog("nsenter", std::move(args), timeout_s, std::move(on_output));
}

// Wraps a subcommand twice. {"task", "ls"} becomes nsenter -t PID -m -n ctr -a DIR/ctd.sock -n
// quibtest task ls: the first -n asks nsenter for the network namespace, the second names
// containerd's.
quibtest::result ctr(std::vector<std::string> args, double timeout_s = 60,
                     std::function<void(pid_t, const std::string &)> on_output = nullptr)
{
    args.insert(args.begin(), {"ctr", "-a", dir + "/ctd.sock", "-n", CTR_NS});
    return nsenter(std::move(args), timeout_s, std::move(on_output));
}

// `ctr run --rm` of image as container id through the runtime (or another runc).
quibtest::result ctr_run(const std::string &image, const std::string &id, std::vector<std::string> opts = {},
                         std::vector<std::string> process = {}, const std::string &runc = RUNTIME,
                         std::function<void(pid_t, const std::string &)> on_output = nullptr)
{
    // ctr takes its options before the image, then the container id, then the command. With
    // process {"/ocistatus", "exit=7"} and id "status" the line ends in IMAGE status /ocistatus
    // exit=7; with an empty process the image's own command runs.
    std::vector<std::string> a = {"run", "--rm", "--runc-binary", runc};
    a.insert(a.end(), opts.begin(), opts.end());
    a.push_back(image);
    a.push_back(id);
    a.insert(a.end(), process.begin(), process.end());
    return ctr(a, 60, std::move(on_output));
}

// Returns the first capture group, not the whole match, so re needs a pair of parentheses. No
// match gives an empty string, which callers use as "not there yet".
std::string first_match(const std::string &text, const std::string &re)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(re)) ? m[1].str() : std::string();
}

// Runs fn with this thread in the network namespace at path.
template <typename F>
auto in_netns_at(const std::string &path, F fn) -> decltype(fn())
{
    // setns moves only the calling thread, so the way back has to be this thread's namespace;
    // /proc/self would give the main thread's. Both descriptors are opened before the switch,
    // while the old view is still in place.
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (self < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0) {
        // ADD_FAILURE marks the test as failed without leaving it, so the caller still needs a
        // return value: it gets a value-initialized one, such as false for a bool. Whichever
        // descriptor did open is closed first.
        ADD_FAILURE() << "cannot enter " << path << ": " << strerror(errno);
        for (int fd : {self, there})
            if (fd >= 0)
                close(fd);
        return decltype(fn())();
    }
    // A socket belongs for its whole life to the namespace it was created in. So fn can create one
    // and return it, and the caller goes on using it after the thread is back home.
    auto r = fn();
    if (setns(self, CLONE_NEWNET) != 0)
        abort(); // every later test would run in the wrong namespace
    close(self);
    close(there);
    return r;
}

// A UDP datagram to addr:port from the engine's namespace; the echoed payload or "".
std::string udp_echo(const std::string &addr, int port, const std::string &payload)
{
    // The name under /var/run/netns was attached by the environment's SetUp. Only the creation of
    // the socket needs the switch; the sends and receives below run from the test's normal
    // namespace.
    int s = in_netns_at("/var/run/netns/" + netns, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (s < 0)
        return "";
    // Limits each recv to 300 ms. With ten attempts below, a silent peer costs about 3 s and does
    // not hang the test.
    struct timeval tv = {.tv_sec = 0, .tv_usec = 300 * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    std::string got;
    // UDP may lose a datagram, and the first may come before the peer listens, so each round sends
    // again. A timeout or an empty datagram leaves got empty and leads to the next round.
    for (int i = 0; i < 10 && got.empty(); i++) {
        sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
        char buf[2048];
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n > 0)
            got.assign(buf, static_cast<size_t>(n));
    }
    close(s);
    return got;
}

// Three echo requests, 0.2 s apart. ping exits with 0 even when only some of them are answered, so
// a caller that needs all three must look for "3 received" in the output as well.
quibtest::result ping(const std::string &addr)
{
    quibtest::options o;
    o.program = "ping";
    o.args = {"-c", "3", "-i", "0.2", "-W", "2", addr};
    o.netns = netns;
    o.timeout_s = 20;
    return quibtest::run(o);
}

// Names the first missing requirement, or returns an empty string when all are met. The result
// becomes the skip message, so each text says what to install or provide.
std::string platform_missing()
{
    if (geteuid() != 0)
        return "needs root";
    std::string kvm = quibtest::kvm_unavailable();
    if (!kvm.empty())
        return "needs /dev/kvm: " + kvm;
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return "needs /dev/net/tun";
    // command -v is built into the shell, which is why it goes through sh; its status is not 0
    // when the tool is not on the PATH.
    for (const char *tool : {"containerd", "ctr", "runc", "nsenter", "unshare", "ip", "ping"})
        if (sh(std::string("command -v ") + tool).status != 0)
            return std::string("needs ") + tool + " (Debian: containerd, runc, util-linux, iproute2, iputils-ping)";
    if (access("/usr/lib/cni/bridge", X_OK) != 0 || access("/usr/lib/cni/host-local", X_OK) != 0)
        return "needs the CNI bridge and host-local plugins (Debian: containernetworking-plugins)";
    if (sh("grep -qw overlay /proc/filesystems").status != 0)
        return "needs overlay file systems";
    if (sh("grep -q cgroup /proc/mounts").status != 0)
        return "needs mounted cgroups";
    return "";
}

// Sets up one engine for the whole run, as starting containerd and importing images for each test
// would be slow. A fatal failure in SetUp keeps gtest from running the tests, but TearDown still
// runs and has to cope with a half-finished start.
struct engines : ::testing::Environment {
    void SetUp() override
    {
        skip_reason = platform_missing();
        if (!skip_reason.empty())
            return;
        char t[] = "/tmp/quib-engine-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        // The script has to have written DIR/pid by the time it returns, because the file is read
        // straight afterwards.
        quibtest::result r = prog(QUIB_ENGINE_SH, {"start", dir});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::ifstream(dir + "/pid") >> ns_pid;
        // The pid of the test process keeps the names of two concurrent runs apart. Attaching
        // gives the engine's network namespace an entry under /var/run/netns, which in_netns_at
        // opens and the runner's netns option refers to.
        netns = "quib-engine-" + std::to_string(getpid());
        r = sh("ip netns attach " + netns + " " + ns_pid);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char *img : {"hello", "netdemo", "status", "plain", "wants-full"}) {
            r = ctr({"image", "import", IMAGES + "/" + img + ".tar"});
            ASSERT_EQ(r.status, 0) << img << ": " << r.out << r.err;
        }
    }
    void TearDown() override
    {
        // An empty dir means that mkdtemp never succeeded, so there is nothing to stop or remove.
        // Otherwise the directory goes last, since the stop script is still given its path.
        if (!skip_reason.empty() || dir.empty())
            return;
        sh("ip netns del " + netns);
        prog(QUIB_ENGINE_SH, {"stop", dir});
        sh("rm -rf " + dir);
    }
};

// The initializer registers the environment before main runs. gtest takes ownership of the object
// and deletes it, so nothing here may; the variable exists only to have something to initialize.
[[maybe_unused]] auto *const env = ::testing::AddGlobalTestEnvironment(new engines);

// This has to be a macro: GTEST_SKIP and ASSERT_FALSE return from the function they stand in, and
// inside a helper they would leave only the helper while the test body went on.
#define REQUIRE_ENGINE()                                                                                               \
    do {                                                                                                               \
        if (!skip_reason.empty())                                                                                      \
            GTEST_SKIP() << skip_reason;                                                                               \
        ASSERT_FALSE(ns_pid.empty()) << "no engine";                                                                   \
    } while (0)

// ---- containerd through ctr ------------------------------------------------

TEST(Ctr, ConsoleIsTheOutputHaltStatusIsTheExitStatus)
{
    REQUIRE_ENGINE();
    quibtest::result r = ctr_run(HELLO, "hello");
    EXPECT_EQ(r.status, 0) << r.err;
    // The rest of the output, from "guest memory" on, is left out of the comparison. If that text
    // is absent, find gives npos, substr returns the whole output and the comparison covers all of
    // it.
    EXPECT_EQ(r.out.substr(0, r.out.find("guest memory")),
              "Hello from a dravo-quib unikernel!\ncommand line: \"Hello from the image\"\n");
    EXPECT_EQ(r.err, "");

    // The container's own command replaces the image's; the guest's halt status comes back.
    r = ctr_run(STATUS, "status", {}, {"/ocistatus", "exit=7", "x"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, "mem=512 MiB\nip=none\ngw=none\nrest=\"exit=7 x\"\n");
}

// The first line of the status image's output shows the memory the guest got. 4294967296 bytes are
// 4096 MiB, yet 1024 is expected, without a message. An annotation of 300 under a 128 MiB limit
// yields 124, this time with a message, because the image or user asked for a definite size.
TEST(Ctr, MemoryLimitOrAnnotationBecomesGuestMemory)
{
    REQUIRE_ENGINE();
    struct row {
        std::vector<std::string> opts;
        std::string mem;
        std::string err; // the runtime's word when the annotation gets less than it asks
    } rows[] = {
        {{"--memory-limit", "134217728"}, "mem=124 MiB", ""}, // 128 MiB less the monitor's own share
        {{"--memory-limit", "4294967296"}, "mem=1024 MiB", ""},
        {{"--annotation", "org.dravo-quib.mem=64"}, "mem=64 MiB", ""},
        {{"--memory-limit", "134217728", "--annotation", "org.dravo-quib.mem=300"},
         "mem=124 MiB",
         "quib-runc: " + quibtest::msg::mem_above_limit("300", 134217728, 124) + "\n"},
        {{"--annotation", "org.dravo-quib.mem=5000"},
         "mem=1024 MiB",
         "quib-runc: " + quibtest::msg::mem_above_monitor("5000", 1024) + "\n"},
    };
    // Gives each row a container id of its own, mem0 to mem4.
    int n = 0;
    for (const row &r : rows) {
        quibtest::result res = ctr_run(STATUS, "mem" + std::to_string(n++), r.opts);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out.substr(0, res.out.find('\n')), r.mem) << r.opts[1];
        // The whole of stderr is compared, so rows with an empty err also check that no warning
        // appears. opts[1] is the value of the row's first option and tells the rows apart in a
        // failure.
        EXPECT_EQ(res.err, r.err) << r.opts[1];
    }
}

TEST(Ctr, OrdinaryContainerRunsAsWithRunc)
{
    REQUIRE_ENGINE();
    // The reference run, with plain runc. It is checked against fixed values first, so that two
    // runs failing in the same way cannot pass as equal.
    quibtest::result direct = ctr_run(PLAIN, "plain-runc", {}, {}, "runc");
    quibtest::result ours = ctr_run(PLAIN, "plain-quib");
    EXPECT_EQ(direct.status, 3) << direct.err;
    EXPECT_EQ(direct.out, "plain hello: from the image\n");
    EXPECT_EQ(ours.status, direct.status);
    EXPECT_EQ(ours.out, direct.out);
    EXPECT_EQ(ours.err, direct.err);
}

// A tools directory of the test's own beside a copy of the runtime, as an
// operator installs them: the launcher, `monitor' under the default
// monitor's name, and the extended monitor; conf, when given, becomes
// quib-runc.conf. The copied runtime's path.
std::string tools_copy(const std::string &name, const std::string &monitor, const std::string &conf = "")
{
    // Each caller passes a different name, so that copies do not overwrite each other within dir.
    // Whatever is given as monitor takes the name dravo-quib, and the runtime copy then starts it
    // without an annotation.
    std::string t = dir + "/" + name;
    quibtest::result r = sh("mkdir -p " + t + " && cp " + RUNTIME + " " + t + "/quib-runc && cp " + QUIB_LAUNCH_PATH +
                            " " + t + "/quib-launch && cp " + monitor + " " + t + "/dravo-quib && cp " +
                            QUIB_MONITOR_FULL_PATH + " " + t + "/dravo-quib-full");
    EXPECT_EQ(r.status, 0) << r.err;
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // runtime reads it. Without conf no file is created at all.
    if (!conf.empty())
        std::ofstream(t + "/quib-runc.conf") << conf;
    return t + "/quib-runc";
}

TEST(Ctr, RefusedUnikernelTellsTheEngineWhy)
{
    REQUIRE_ENGINE();
    struct row {
        std::string monitor;
        std::string message;
    } rows[] = {
        {"/bin/sh", "Unknown monitor in annotation org.dravo-quib.monitor: /bin/sh"},
        // Installed beside the runtime, and still not allowed without the operator's line.
        {"dravo-quib-full", quibtest::msg::monitor_not_allowed(
                                "dravo-quib-full", RUNTIME.substr(0, RUNTIME.rfind('/')) + "/quib-runc.conf")},
    };
    // The engine puts its own words around the runtime's message, so the text is searched for and
    // not compared as a whole. The empty stdout shows that no guest ran.
    for (const row &w : rows) {
        quibtest::result r = ctr_run(STATUS, "refused", {"--annotation", "org.dravo-quib.monitor=" + w.monitor});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("quib-runc: " + w.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Allowed by the operator, it runs.
    std::string runtime = tools_copy("allow-full", QUIB_MONITOR_FULL_PATH, "allow-monitor dravo-quib-full\n");
    // The same annotation that was refused above, now with a runtime whose own directory holds the
    // allowing line. The guest's status 4 proves that it really ran.
    quibtest::result r = ctr_run(STATUS, "allowed", {"--annotation", "org.dravo-quib.monitor=dravo-quib-full"},
                                 {"/ocistatus", "exit=4"}, runtime);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.out, "mem=512 MiB\nip=none\ngw=none\nrest=\"exit=4\"\n");
}

// The monitor replaced by capreport: whatever the engine grants or takes
// away, the process the launcher becomes holds no capability.
TEST(Ctr, MonitorHoldsNoCapability)
{
    REQUIRE_ENGINE();
    // capreport is installed under the default monitor's name, so the container's output is the
    // kernel's account of the process that would have been the monitor.
    std::string runtime = tools_copy("caps", QUIB_CAPREPORT_PATH);
    // ctr knows no "ALL": every capability of containerd's default set, one by one.
    std::vector<std::string> drop_all;
    // Each name adds two arguments, for example --cap-drop and CAP_CHOWN; the 14 names make 28
    // strings.
    for (const char *c : {"CHOWN", "DAC_OVERRIDE", "FSETID", "FOWNER", "MKNOD", "NET_RAW", "SETGID", "SETUID",
                          "SETFCAP", "SETPCAP", "NET_BIND_SERVICE", "SYS_CHROOT", "KILL", "AUDIT_WRITE"})
        drop_all.insert(drop_all.end(), {"--cap-drop", std::string("CAP_") + c});
    std::vector<std::string> drop_all_cni = drop_all;
    drop_all_cni.push_back("--cni");
    // The rows go from the defaults through dropping everything to --privileged, with and without
    // a network to set up. All must give exactly the same output, NoNewPrivs included, whatever
    // the process was started with.
    std::vector<std::string> rows[] = {{}, {"--cni"}, drop_all, drop_all_cni, {"--privileged"}};
    int n = 0;
    for (const auto &opts : rows) {
        quibtest::result r = ctr_run(STATUS, "caps" + std::to_string(n++), opts, {}, runtime);
        std::string what = ::testing::PrintToString(opts);
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(r.out, NO_CAPS) << what;
    }
}

TEST(Ctr, CniNetworkReachesTheGuest)
{
    REQUIRE_ENGINE();
    // The launcher's words: the container's address, prefix and gateway.
    quibtest::result r = ctr_run(STATUS, "networds", {"--cni"});
    // The host part of the address is left open because the CNI plugin assigns it; the prefix and
    // the gateway are fixed by the network's configuration.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nip=198\\.19\\.7\\.[0-9]+/24\ngw=198\\.19\\.7\\.1\nrest=\"\"\n")))
        << r.out;

    // The demo answers ping and UDP from the engine's namespace, with the interface's MAC.
    std::string addr, mac, echoed, neigh;
    quibtest::result pinged;
    bool done = false;
    // The checks have to run inside the callback, while the guest is alive, and the kill at its
    // end is what lets ctr_run return. The pattern includes the newline, so an address cut off in
    // the middle of a line is not taken; done stops a second pass.
    r = ctr_run(NETDEMO, "demo", {"--cni"}, {}, RUNTIME, [&](pid_t, const std::string &out) {
        addr = first_match(out, "IPv4 ([0-9.]+), UDP echo port 7\n");
        if (done || addr.empty())
            return;
        done = true;
        mac = first_match(out, "MAC ([0-9a-f:]+),");
        pinged = ping(addr);
        echoed = udp_echo(addr, 7, "quib over CNI");
        // Has to come after the ping and the datagram: the neighbour entry with the MAC exists
        // only once the address has been resolved for that traffic.
        neigh = sh("ip -n " + netns + " neigh show " + addr).out;
        ctr({"task", "kill", "demo"});
    });
    // Everything below was filled in by the callback, so without this stop a guest that never came
    // up would show as a row of misleading failures.
    ASSERT_TRUE(done) << r.out << r.err;
    EXPECT_EQ(pinged.status, 0) << pinged.out << pinged.err;
    EXPECT_NE(pinged.out.find("3 received"), std::string::npos) << pinged.out;
    EXPECT_EQ(echoed, "quib over CNI");
    EXPECT_NE(neigh.find("lladdr " + mac), std::string::npos) << neigh << " vs " << mac;
    EXPECT_NE(r.out.find("netdemo: UDP echo to 198.19.7.1:"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1); // the monitor's status on SIGTERM
}

// On SIGTERM the monitor ends by itself with status 1. SIGKILL gives it no chance to clean up, and
// the status is 128 + 9 = 137; the TAP has to disappear in both cases.
TEST(Ctr, KillStopsTheGuestAndRemovesItsTap)
{
    REQUIRE_ENGINE();
    struct row {
        const char *signal;
        int status;
    } rows[] = {{"SIGTERM", 1}, {"SIGKILL", 137}};
    for (const row &sig : rows) {
        std::string id = std::string("kill-") + sig.signal;
        pid_t task = 0;
        int task_ns = -1;
        bool tap_before = false, tap_after = true, gone = false;
        double killed_at = 0, gone_after = -1;
        quibtest::result r = ctr_run(NETDEMO, id, {"--cni"}, {}, RUNTIME, [&](pid_t, const std::string &out) {
            if (task || out.find("UDP echo port") == std::string::npos)
                return;
            std::string ls = ctr({"task", "ls"}).out;
            // The leading "0" covers a task that is not listed as RUNNING yet: stoi("") would
            // throw, stoi("0") gives 0, and the next output tries again. For pid 1234 the text
            // "01234" still reads as 1234.
            task = std::stoi("0" + first_match(ls, id + "\\s+([0-9]+)\\s+RUNNING"));
            if (!task)
                return;
            // Held open, the namespace outlives the container, so the TAP's fate can be seen.
            task_ns = open(("/proc/" + std::to_string(task) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            auto tap_there = [&] {
                // The path leads through the open descriptor, not through the task's /proc entry,
                // which is gone by the time of the second look.
                return in_netns_at("/proc/self/fd/" + std::to_string(task_ns),
                                   [] { return if_nametoindex("quibtap0") != 0; });
            };
            // Looked up before the kill, so that a missing TAP afterwards means it was removed and
            // not that it never existed.
            tap_before = tap_there();
            killed_at = now();
            ctr({"task", "kill", "-s", sig.signal, id});
            while (now() - killed_at < 5 && !gone) {
                // Signal 0 delivers nothing and only asks whether the process exists. A process
                // that has died but not been reaped still counts as existing, so gone also means
                // that its parent has collected it.
                gone = kill(task, 0) != 0 && errno == ESRCH;
                if (!gone)
                    usleep(5000);
            }
            // Measured from before the ctr call, so the 1 s limit below includes the time ctr
            // needs to deliver the signal.
            gone_after = now() - killed_at;
            tap_after = tap_there();
        });
        ASSERT_GT(task, 0) << r.out << r.err;
        EXPECT_TRUE(tap_before) << sig.signal;
        EXPECT_TRUE(gone) << sig.signal;
        EXPECT_LT(gone_after, 1.0) << sig.signal;
        EXPECT_FALSE(tap_after) << sig.signal;
        EXPECT_EQ(r.status, sig.status) << sig.signal << ": " << r.err;
        if (task_ns >= 0)
            close(task_ns);
        EXPECT_EQ(first_match(ctr({"task", "ls"}).out, "(" + id + ")"), "");
    }
}

// A container that joins a network namespace which outlives it, as a pod's
// does: once it has halted and ctr has deleted it, nothing of the launcher's
// is left on the namespace's interface, and a datagram to the address
// reaches a socket there again.
TEST(Ctr, HaltInAJoinedNamespaceLeavesItsInterfaceFree)
{
    REQUIRE_ENGINE();
    std::string held = "quib-held-" + std::to_string(getpid());
    // Cleans up on every way out of the test, including an ASSERT that returns early. holder must
    // be above 0 before the kill, because kill(0) would hit the test's own process group and
    // kill(-1) nearly every process.
    struct guard {
        std::string ns;
        pid_t holder = 0;
        ~guard()
        {
            if (holder > 0) {
                kill(holder, SIGKILL);
                waitpid(holder, nullptr, 0);
            }
            sh("ip netns del " + ns + " 2>/dev/null");
        }
    } g{held};
    quibtest::result r =
        sh("ip netns add " + held + " && ip -n " + held + " link add eth0 type veth peer name qheld0 netns " + netns +
           " && ip -n " + held + " addr add 198.19.6.2/24 dev eth0 && ip -n " + held + " link set eth0 up && ip -n " +
           netns + " addr add 198.19.6.1/24 dev qheld0 && ip -n " + netns + " link set qheld0 up");
    ASSERT_EQ(r.status, 0) << r.err;
    // The engine's mount namespace has no view of /run/netns: a process
    // in the namespace gives runc a path to it under /proc.
    int ready[2];
    // The pipe tells the parent that the child has entered the namespace. Reading /proc/PID/ns/net
    // earlier could still give the namespace the child was forked in.
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    std::string held_path = "/run/netns/" + held;
    g.holder = fork();
    if (g.holder == 0) {
        int fd = open(held_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            _exit(1);
        // The byte sent is the terminating NUL of the empty literal. If the child exits before
        // this, the parent's read sees the end of the pipe and returns 0, provided the parent has
        // closed its own write end, as it does below.
        ssize_t ignored = write(ready[1], "", 1);
        (void)ignored;
        // The child has to stay alive, since its /proc entry is the container's path to the
        // namespace. The guard's SIGKILL ends it.
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder could not enter " << held;
    close(ready[0]);
    std::string path = "/proc/" + std::to_string(g.holder) + "/ns/net";
    r = ctr_run(STATUS, "joined", {"--with-ns", "network:" + path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mem=512 MiB\nip=198.19.6.2/24\ngw=none\nrest=\"\"\n");
    // A filter left at ingress could take packets before the namespace's own network stack sees
    // them. Both the filters and the qdisc that carries them must be gone.
    EXPECT_EQ(sh("tc -n " + held + " filter show dev eth0 ingress").out, "");
    EXPECT_EQ(sh("tc -n " + held + " qdisc show dev eth0 ingress").out, "");

    int rx = in_netns_at(held_path, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(rx, 0);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(5353);
    inet_pton(AF_INET, "198.19.6.2", &at.sin_addr);
    ASSERT_EQ(bind(rx, reinterpret_cast<struct sockaddr *>(&at), sizeof(at)), 0) << strerror(errno);
    struct timeval tv = {.tv_sec = 0, .tv_usec = 300 * 1000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int tx = in_netns_at("/var/run/netns/" + netns, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(tx, 0);
    std::string got;
    // Sends from the engine's side and waits up to 300 ms on the receiving socket, ten times at
    // most. The first datagram that arrives ends the loop; 10 is the length of "free again".
    for (int i = 0; i < 10 && got.empty(); i++) {
        sendto(tx, "free again", 10, 0, reinterpret_cast<struct sockaddr *>(&at), sizeof(at));
        char buf[64];
        ssize_t n = recv(rx, buf, sizeof(buf), 0);
        if (n > 0)
            got.assign(buf, static_cast<size_t>(n));
    }
    close(tx);
    close(rx);
    EXPECT_EQ(got, "free again");
}

TEST(Ctr, FiftyUnikernelContainersAtOnce)
{
    REQUIRE_ENGINE();
    constexpr int N = 50;
    // Sized in advance, so the vector never moves its elements while the threads run. Each thread
    // writes only its own slot and the results are read after the joins, so no lock is needed.
    std::vector<quibtest::result> results(N);
    std::vector<std::thread> threads;
    double t0 = now();
    for (int i = 0; i < N; i++)
        threads.emplace_back([&, i] {
            // Each container gets a status of its own, from 100 to 149, so a result delivered to
            // the wrong caller would show. At 16 MiB each, the fifty guests ask for 800 MiB
            // together.
            results[i] = ctr_run(STATUS, "many-" + std::to_string(i), {"--annotation", "org.dravo-quib.mem=16"},
                                 {"/ocistatus", "exit=" + std::to_string(100 + i)});
        });
    for (auto &t : threads)
        t.join();
    double took = now() - t0;
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(results[i].status, 100 + i) << results[i].err;
        EXPECT_EQ(results[i].out, "mem=16 MiB\nip=none\ngw=none\nrest=\"exit=" + std::to_string(100 + i) + "\"\n");
    }
    // The duration goes into the test report only; no limit is checked.
    RecordProperty("seconds", std::to_string(took));
    EXPECT_EQ(ctr({"task", "ls", "-q"}).out, "");
}

// ---- Podman ------------------------------------------------------------------

std::string podman_missing()
{
    quibtest::result v = sh("podman --version");
    if (v.status != 0)
        return "needs podman (Debian: podman)";
    // The dot belongs to the pattern: "version 4.3" matches, while "version 5.0" or "version 40.1"
    // does not.
    if (v.out.find("version 4.") == std::string::npos)
        return "needs Podman 4, found " + v.out;
    return "";
}

// Podman in the engine's namespaces, with storage and CNI configuration of its own.
quibtest::result podman(std::vector<std::string> args, double timeout_s = 60, const std::string &runtime = RUNTIME)
{
    // Storage, run state, temporary files and networks all lie under dir, apart from any Podman
    // storage of the host, and go away with it in TearDown. These are global options and have to
    // precede the subcommand that args begins with.
    std::vector<std::string> a = {"podman",
                                  "--root",
                                  dir + "/pod/root",
                                  "--runroot",
                                  dir + "/pod/run",
                                  "--tmpdir",
                                  dir + "/pod/tmp",
                                  "--storage-driver",
                                  "vfs",
                                  "--cgroup-manager",
                                  "cgroupfs",
                                  "--events-backend",
                                  "file",
                                  "--network-config-dir",
                                  dir + "/pod/cni",
                                  "--runtime",
                                  runtime};
    a.insert(a.end(), args.begin(), args.end());
    return nsenter(a, timeout_s);
}

// SetUp runs before every Podman test. When it skips or fails fatally, gtest does not run the test
// body, so the tests themselves need no REQUIRE_ENGINE.
struct Podman : ::testing::Test {
    void SetUp() override
    {
        REQUIRE_ENGINE();
        std::string why = podman_missing();
        if (!why.empty())
            GTEST_SKIP() << why;
        sh("mkdir -p " + dir + "/pod/cni " + dir + "/pod/tmp");
        std::ofstream(dir + "/pod/cni/quibpod.conflist")
            << R"({"cniVersion": "0.4.0", "name": "quibpod", "plugins": [{"type": "bridge", "bridge": "quibpbr0",
               "isGateway": true, "ipam": {"type": "host-local", "dataDir": ")"
            << dir << R"(/pod/ipam", "routes": [{"dst": "0.0.0.0/0"}],
               "ranges": [[{"subnet": "198.19.8.0/24", "gateway": "198.19.8.1"}]]}}]})";
        // Podman does not see containerd's images, so the archives are loaded again into its own
        // storage.
        for (const char *img : {"hello", "netdemo", "status", "wants-full"}) {
            quibtest::result r = podman({"load", "-q", "-i", IMAGES + "/" + img + ".tar"});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
    }
};

TEST_F(Podman, HelloAndHaltStatus)
{
    std::vector<std::string> run = {"run", "--rm", "--network", "none"};
    std::vector<std::string> a = run;
    a.push_back(HELLO);
    quibtest::result r = podman(a);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("guest memory")),
              "Hello from a dravo-quib unikernel!\ncommand line: \"Hello from the image\"\n");
    a = run;
    // Podman keeps the image's entry point and replaces only the arguments, so the program's name
    // is not given here as it is with ctr. The 64 MiB limit leaves 60 for the guest, the same 4
    // MiB less as 128 to 124.
    a.insert(a.end(), {"--memory", "64m", STATUS, "exit=9"});
    r = podman(a);
    EXPECT_EQ(r.status, 9) << r.err;
    EXPECT_EQ(r.out, "mem=60 MiB\nip=none\ngw=none\nrest=\"exit=9\"\n");
}

// Podman asks for more open files and processes than a host may let the
// runtime give (runc: "error setting rlimit type 7: operation not permitted").
// Run without --ulimit, the container starts all the same, and its log says
// what was lowered where the host is such a one.
TEST_F(Podman, RlimitsAboveTheHostsAreLoweredWithAWarning)
{
    // Started detached and without --rm, because the log has to outlive the container; the test
    // removes it at the end.
    quibtest::result r = podman({"run", "-d", "--name", "quib-limits", "--network", "none", STATUS, "exit=5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(podman({"wait", "quib-limits"}).out, "5\n");
    quibtest::result logs = podman({"logs", "quib-limits"});
    EXPECT_EQ(logs.out, "mem=512 MiB\nip=none\ngw=none\nrest=\"exit=5\"\n");
    // What the runtime finds: the open files' hard limit it inherits, and whether it may raise it.
    struct rlimit nofile;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
    // Asks for a hard limit one above the inherited one and leaves the soft limit alone. The
    // kernel refuses this without CAP_SYS_RESOURCE, and also when the value would exceed
    // fs.nr_open.
    struct rlimit more = {.rlim_cur = nofile.rlim_cur, .rlim_max = nofile.rlim_max + 1};
    bool can_raise = setrlimit(RLIMIT_NOFILE, &more) == 0;
    if (can_raise) {
        // The raised limit is put back at once, so that programs started by later tests inherit
        // the original one.
        setrlimit(RLIMIT_NOFILE, &nofile);
        EXPECT_EQ(logs.err, "");
    } else {
        std::string h = std::to_string(nofile.rlim_max);
        // With an inherited hard limit of 4096 the log must contain "to 4096:4096", soft and hard
        // alike. The values Podman asked for are left open, as are any other limits named in the
        // same line.
        EXPECT_TRUE(std::regex_match(logs.err, std::regex("quib-runc: " + quibtest::msg::rlimits_lowered("") +
                                                          ".*RLIMIT_NOFILE [0-9]+:[0-9]+ to " + h + ":" + h + ".*\n")))
            << logs.err;
    }
    EXPECT_EQ(podman({"rm", "quib-limits"}).status, 0);
}

TEST_F(Podman, DemoAnswersPingAndUdp)
{
    std::vector<std::string> a = {"run", "-d", "--name", "quib-demo", "--network", "quibpod"};
    a.push_back(NETDEMO);
    quibtest::result r = podman(a);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string addr, logs;
    // run -d returns before the guest has printed its address, so the log is read again every 50
    // ms, for at most 10 s.
    for (double t0 = now(); addr.empty() && now() - t0 < 10; usleep(50000)) {
        logs = podman({"logs", "quib-demo"}).out;
        addr = first_match(logs, "IPv4 ([0-9.]+), UDP echo port 7\n");
    }
    ASSERT_FALSE(addr.empty()) << logs;
    EXPECT_EQ(first_match(addr, "^(198\\.19\\.8\\.)"), "198.19.8.");
    quibtest::result pinged = ping(addr);
    EXPECT_EQ(pinged.status, 0) << pinged.out << pinged.err;
    EXPECT_EQ(udp_echo(addr, 7, "quib over podman"), "quib over podman");
    // runc would run the ELF natively in there, where it dies of SIGSEGV.
    r = podman({"exec", "quib-demo", "/netdemo"});
    EXPECT_NE(r.status, 0);
    // Checked in two pieces because the container's identifier stands between them.
    EXPECT_NE(r.err.find("quib-runc: Cannot exec into unikernel container "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": it runs only the unikernel's virtual machine"), std::string::npos) << r.err;
    // The refused exec must not have disturbed the guest, which is still needed for the stop
    // below.
    EXPECT_EQ(podman({"inspect", "--format", "{{.State.Running}}", "quib-demo"}).out, "true\n");
    double t0 = now();
    r = podman({"stop", "-t", "5", "quib-demo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(now() - t0, 2.0); // SIGTERM ends it; the 5 s grace is not used up
    // Status 1 is the monitor's own exit on SIGTERM; a SIGKILL after the grace period would have
    // given 137.
    EXPECT_EQ(podman({"inspect", "--format", "{{.State.ExitCode}}", "quib-demo"}).out, "1\n");
    EXPECT_EQ(podman({"rm", "quib-demo"}).status, 0);
}

// The image's own annotation reaches the runtime through Podman: it may not
// pick the extended monitor unless the operator allows it.
TEST_F(Podman, ImageAsksForAMonitorTheOperatorDecides)
{
    std::vector<std::string> a = {"run", "--rm", "--network", "none"};
    a.push_back(WANTS_FULL); // its own arguments: exit=6
    quibtest::result r = podman(a);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("quib-runc: " +
                         quibtest::msg::monitor_not_allowed("dravo-quib-full",
                                                            RUNTIME.substr(0, RUNTIME.rfind('/')) + "/quib-runc.conf")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    // The command line stays the same and only the runtime changes, so the operator's file beside
    // it is all that decides between refusal and status 6.
    std::string runtime = tools_copy("pod-allow-full", QUIB_MONITOR_FULL_PATH, "allow-monitor dravo-quib-full\n");
    r = podman(a, 60, runtime);
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(r.out, "mem=512 MiB\nip=none\ngw=none\nrest=\"exit=6\"\n");
}

// Podman's ways to change the container's privileges, among them a user
// other than root and noNewPrivileges.
TEST_F(Podman, MonitorHoldsNoCapability)
{
    std::string runtime = tools_copy("pod-caps", QUIB_CAPREPORT_PATH);
    // Only some rows ask for no-new-privileges, yet the expected text has NoNewPrivs 1 in all of
    // them. The user 1000:1000 and --cap-add all start the process from opposite ends, and the
    // outcome has to be the same.
    std::vector<std::string> rows[] = {
        {"--network", "none"},
        {"--network", "quibpod"},
        {"--network", "none", "--cap-drop", "all"},
        {"--network", "quibpod", "--cap-drop", "all", "--security-opt", "no-new-privileges"},
        {"--network", "quibpod", "--user", "1000:1000"},
        {"--network", "none", "--user", "1000:1000", "--cap-drop", "all", "--security-opt", "no-new-privileges"},
        {"--network", "quibpod", "--cap-add", "all"},
    };
    for (const auto &opts : rows) {
        std::vector<std::string> a = {"run", "--rm"};
        a.insert(a.end(), opts.begin(), opts.end());
        a.push_back(STATUS);
        quibtest::result r = podman(a, 60, runtime);
        std::string what = ::testing::PrintToString(opts);
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(r.out, NO_CAPS) << what;
    }
}

} // namespace
