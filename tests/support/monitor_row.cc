/*
 * Turns a table row into one run of the monitor and checks what the run left behind. run_row
 * builds the command line and the descriptors, then blocks in run until the process has ended.
 * expect_row compares the signal, the exit status and both output streams with the row, and
 * PrintTo gives GoogleTest a readable form of it.
 */
#include "monitor_row.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace quibtest {

namespace {

// Returns 0 both when key is missing and when no hex digits follow its first occurrence.
uint64_t hex_after(const std::string &s, const std::string &key)
{
    size_t at = s.find(key);
    if (at == std::string::npos)
        return 0;
    return strtoull(s.c_str() + at + key.size(), nullptr, 16);
}

} // namespace

result run_row(const monitor_row &c, std::function<void(pid_t, const std::string &)> on_output, double watch_interval_s)
{
    options opt;
    if (c.net)
        opt.args.push_back("--net=@3");
    opt.args.insert(opt.args.end(), c.monitor.begin(), c.monitor.end());
    if (c.kernel == PROBE)
        opt.args.push_back(guest("probe"));
    else if (c.kernel != NO_KERNEL)
        opt.args.push_back(c.kernel);
    opt.args.insert(opt.args.end(), c.guest.begin(), c.guest.end());
    opt.argv0 = c.argv0;
    opt.cwd = c.cwd;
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
    // Written before the monitor starts, so the frame is already waiting when it first reads fd 3.
    if (c.queued) {
        static const char frame[60] = {1};
        EXPECT_EQ(write(sv[0], frame, sizeof(frame)), static_cast<ssize_t>(sizeof(frame)));
    }
    // Both ends stay open here until run returns, so the monitor's descriptor keeps its peer
    // throughout.
    opt.fds.push_back({3, sv[1]});
    result r = run(opt);
    close(sv[0]);
    close(sv[1]);
    return r;
}

void expect_row(const monitor_row &c)
{
    result r = run_row(c);
    ASSERT_TRUE(r.started) << r.err;
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    expect_text("stdout", c.out, r.out);
    expect_text("stderr", c.err, r.err);
    // With rip_slack 4 and a printed address of 0x1000, rip passes from 0x1000 to 0x1004
    // inclusive.
    if (c.rip_slack >= 0) {
        uint64_t printed = hex_after(r.out, " at 0x");
        uint64_t rip = hex_after(r.err, "rip=0x");
        ASSERT_NE(printed, 0u) << r.out;
        EXPECT_GE(rip, printed) << r.err;
        EXPECT_LE(rip, printed + static_cast<uint64_t>(c.rip_slack)) << r.err;
    }
}

void PrintTo(const monitor_row &c, std::ostream *os)
{
    *os << c.name << ":";
    for (const std::string &a : c.monitor)
        *os << " " << a;
    *os << " " << (c.kernel == PROBE ? "probe" : c.kernel);
    for (const std::string &a : c.guest)
        *os << " '" << (a.size() > 40 ? a.substr(0, 40) + "..." : a) << "'";
}

} // namespace quibtest
