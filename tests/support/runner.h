// Runs the real monitor as a child process and collects what it did.
#ifndef QUIB_TESTS_RUNNER_H
#define QUIB_TESTS_RUNNER_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quibtest {

struct result {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // terminating signal, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct options {
    std::vector<std::string> args;             // arguments after the program name
    std::string program;                       // default: the monitor under test; PATH is searched
    std::string argv0;                         // default: program
    std::vector<std::pair<int, int>> fds;      // (child fd, parent fd) handed over
    std::string netns;                         // run inside this network namespace
    double timeout_s = 30;
    // Called with the child's pid whenever new standard output has arrived,
    // and also every watch_interval_s while the child runs when that is set.
    std::function<void(pid_t, const std::string &out)> on_output;
    double watch_interval_s = 0;
};

result run(const options &opt);

// The monitor and the test guests, as the build placed them.
std::string monitor();
// The extended monitor, with every optional module.
std::string monitor_full();
std::string guest(const std::string &name);

// Empty when /dev/kvm can be opened, else the reason.
std::string kvm_unavailable();

// Writes bytes to a fresh temporary file and returns its path.
std::string temp_file(const std::vector<uint8_t> &bytes, const std::string &tag = "img");

// Removes a file when the scope ends, however the test leaves it.
struct removed_at_exit {
    std::string path;
    ~removed_at_exit() { unlink(path.c_str()); }
};

} // namespace quibtest

// Skips, visibly, a test that needs a real KVM.
#define QUIB_REQUIRE_KVM()                                              \
    do {                                                                \
        std::string why_ = quibtest::kvm_unavailable();                 \
        if (!why_.empty())                                              \
            GTEST_SKIP() << "needs /dev/kvm: " << why_;                 \
    } while (0)

#endif
