// A descriptor closed with its scope, and running code inside a network
// namespace the test made: for the tests that talk to a TAP device.
#ifndef QUIBTEST_NETNS_H
#define QUIBTEST_NETNS_H

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace quibtest {

struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Runs fn with this thread inside the namespace; sockets it opens stay there.
template <typename F>
auto in_netns(const std::string &ns, F fn) -> decltype(fn())
{
    fd_guard self(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    fd_guard there(open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (self.fd < 0 || there.fd < 0 || setns(there.fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter netns " << ns << ": " << strerror(errno);
        return decltype(fn())();
    }
    auto r = fn();
    // Staying in there would leave every later test in the wrong namespace.
    if (setns(self.fd, CLONE_NEWNET) != 0)
        abort();
    return r;
}

} // namespace quibtest

#endif
