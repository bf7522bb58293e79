// One run of the real monitor as a table row: its options, the kernel, the
// guest's arguments, and what the process must leave behind. Rows name their
// fields:
//
//   {.name = "Default512MiB", .guest = {"entry", "512"}, .out = exact("entry ok\n")}
#ifndef QUIB_TESTS_MONITOR_ROW_H
#define QUIB_TESTS_MONITOR_ROW_H

#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "runner.h"

namespace quibtest {

// Kernels that are not a path.
inline const std::string PROBE = "(probe)";    // the probe unikernel
inline const std::string NO_KERNEL = "(none)"; // no KERNEL operand at all

struct monitor_row {
    std::string name{};
    std::vector<std::string> monitor{}; // options before KERNEL
    std::string kernel = PROBE;         // PROBE, NO_KERNEL or a path
    std::vector<std::string> guest{};   // ARGS
    int status = 0;
    text out{};          // standard output; default: empty
    text err{};          // standard error; default: empty
    bool net = true;     // lead with --net=@3
    bool kvm = true;     // false: ends before the VM exists
    std::string argv0{}; // default: the monitor's path
    std::string cwd{};   // default: the test's working directory
    bool queued = false; // a datagram waits on the NIC descriptor
    int rip_slack = -1;  // >= 0: rip on stderr lies this far after the address on stdout
    int stdout_fd = -1;  // >= 0: handed over as the monitor's standard output
};

// Runs the row; the NIC is one end of a datagram socket pair as fd 3.
result run_row(const monitor_row &c, std::function<void(pid_t, const std::string &)> on_output = nullptr,
               double watch_interval_s = 0);

// Runs the row and checks everything it expects.
void expect_row(const monitor_row &c);

// Failure reports name the row and its arguments, not the bytes of the struct.
void PrintTo(const monitor_row &c, std::ostream *os);

inline std::string row_name(const testing::TestParamInfo<monitor_row> &info)
{
    return info.param.name;
}

} // namespace quibtest

#endif
