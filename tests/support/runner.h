// Runs a program (by default the real monitor) as a child process and
// collects what it did. Usable outside GoogleTest: the skips are in skip.h.
#ifndef QUIB_TESTS_RUNNER_H
#define QUIB_TESTS_RUNNER_H

#include <cstdint>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quibtest {

struct result {
    bool started = false; // false: no child ran; the reason is in err
    int status = -1;      // exit status, or -1 when killed by a signal
    int signal = 0;       // terminating signal, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
    double wall_s = 0;      // from the fork to the reaping
    struct rusage usage {}; // the child's, from wait4
};

struct options {
    std::vector<std::string> args;        // arguments after the program name
    std::string program;                  // default: the monitor under test; PATH is searched
    std::string argv0;                    // default: program
    std::vector<std::pair<int, int>> fds; // (child fd, parent fd) handed over
    std::string netns;                    // run inside this network namespace
    std::string cwd;                      // run in this directory; default: ours
    int uid = -1, gid = -1;               // run as this user and group, both given (no other groups); default: ours
    double timeout_s = 30;
    // Called with the child's pid whenever new standard output has arrived,
    // and also every watch_interval_s while the child runs when that is set.
    std::function<void(pid_t, const std::string &out)> on_output;
    double watch_interval_s = 0;
};

result run(const options &opt);

// A child started and not yet reaped, for callers that act on it while it
// runs (signal it, read its output as it comes). reap reads out and err to
// their ends; a caller that reads one itself closes it and sets it to -1.
struct spawned {
    pid_t pid = -1; // -1: no child ran; the reason is in failed
    int out = -1;
    int err = -1;
    int status_r = -1;     // closed at exec, or a byte when the child failed before it
    double started_at = 0; // on now()'s clock, just before the fork
    result failed;
    double timeout_s = 30; // from the reaping's start
    std::function<void(pid_t, const std::string &out)> on_output;
    double watch_interval_s = 0;
};

spawned spawn(const options &opt);
// Collects what the child writes, waits for it and closes what spawn opened;
// run(opt) is reap(spawn(opt)).
result reap(spawned &c);

// A watcher for options::on_output that sends sig once the output holds cue,
// settle_s seconds later (a cue comes just before the moment it announces);
// the time it was sent, on now()'s clock, goes to *sent_at, which stays 0 until then.
std::function<void(pid_t, const std::string &)> signal_on_cue(std::string cue, int sig, double settle_s,
                                                              double *sent_at);

// The monitor and the test guests, as the build placed them.
std::string monitor();
// The extended monitor, with every optional module.
std::string monitor_full();
std::string guest(const std::string &name);

// Empty when /dev/kvm can be opened, else the reason.
std::string kvm_unavailable();
// Empty when TAP devices in network namespaces can be made here, else the reason.
std::string tap_unavailable();

// Writes bytes to a fresh temporary file and returns its path.
std::string temp_file(const std::vector<uint8_t> &bytes, const std::string &tag = "img");

// Removes a file when the scope ends, however the test leaves it.
struct removed_at_exit {
    std::string path;
    ~removed_at_exit()
    {
        unlink(path.c_str());
    }
};

} // namespace quibtest

#endif
