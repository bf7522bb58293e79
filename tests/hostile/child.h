// Starts a program with chosen descriptors and watches it while it runs: the
// tests here need its pid from the first moment, to look into /proc and to
// send signals at chosen points.
#ifndef QUIB_TESTS_HOSTILE_CHILD_H
#define QUIB_TESTS_HOSTILE_CHILD_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace hostile {

struct outcome {
    int status = -1; // exit status, or -1 when killed by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out, err;
};

// Called about every millisecond while the child runs, with the output so far.
using watcher = std::function<void(pid_t pid, const std::string &out)>;

// Runs argv[0] (looked up in PATH) with the (child fd, parent fd) pairs
// handed over, SIGINT and SIGTERM at their defaults and no signal blocked.
// Returns false with the reason in err when it cannot start it.
bool run(const std::vector<std::string> &argv, const std::vector<std::pair<int, int>> &fds, double timeout_s,
         const watcher &watch, outcome *o);

// Whether the process has a descriptor open on the given path.
bool has_open(pid_t pid, const std::string &path);

} // namespace hostile

#endif
