// Helpers shared by the unit tests: exact-message matching for death tests,
// capture of standard error, and guest memory laid out as the monitor does.
#ifndef QUIB_TESTS_UNIT_SUPPORT_H
#define QUIB_TESTS_UNIT_SUPPORT_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expect.h"
#include "guest_mem.h"
#include "messages.h"
#include "util.h"

namespace unit {

// The monitor prefixes its messages with the invocation's short name; here
// that is the test binary's own.
inline std::string prog()
{
    return program_invocation_short_name;
}

using quibtest::regex_quote;

// A death-test pattern matching exactly `text` as the whole of standard error.
inline std::string exactly(const std::string &text)
{
    return "^" + regex_quote(text) + "$";
}

// One line in the monitor's reporting form, under this binary's name.
inline std::string report_line(const std::string &message)
{
    return quibtest::line(message, prog());
}

// Everything written to file descriptor 2 while fn runs.
inline std::string capture_stderr(const std::function<void()> &fn)
{
    fflush(stderr);
    FILE *tmp = tmpfile();
    if (!tmp) {
        ADD_FAILURE() << "tmpfile: " << strerror(errno);
        return "";
    }
    int saved = dup(STDERR_FILENO);
    dup2(fileno(tmp), STDERR_FILENO);
    fn();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::string out;
    char buf[4096];
    ssize_t n;
    off_t pos = 0;
    while ((n = pread(fileno(tmp), buf, sizeof(buf), pos)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    fclose(tmp);
    return out;
}

// Identifies this run of the test binary, and is inherited by every child
// process that a death test starts, however it starts it.
inline std::string run_id()
{
    static const char var[] = "QUIB_UNIT_RUN_ID";
    if (!getenv(var))
        setenv(var, std::to_string(getpid()).c_str(), 0);
    return getenv(var);
}

// Creates or replaces path with exactly these bytes.
inline bool write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = quibtest::write_all(fd, bytes.data(), bytes.size());
    return close(fd) == 0 && written;
}

using quibtest::guest_mem;
using quibtest::HOST_PAGE;

inline guest_mem map_guest(size_t mem_size)
{
    guest_mem g = quibtest::map_guest_mem(mem_size);
    if (!g.mem)
        ADD_FAILURE() << "mmap guest memory: " << strerror(errno);
    return g;
}

inline void unmap_guest(guest_mem *g)
{
    quibtest::unmap_guest_mem(g);
}

// The mappings of this process as /proc/self/maps lists them.
struct mapping {
    uintptr_t lo, hi;
    std::string perms; // "r-x", "---", ...
};

inline std::vector<mapping> read_maps()
{
    std::vector<mapping> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long lo, hi;
        char perms[5] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3)
            out.push_back({lo, hi, std::string(perms, 3)});
    }
    return out;
}

inline std::string perms_in(const std::vector<mapping> &maps, const void *p)
{
    auto addr = reinterpret_cast<uintptr_t>(p);
    for (const mapping &m : maps)
        if (m.lo <= addr && addr < m.hi)
            return m.perms;
    return "unmapped";
}

// The permission letters for the page holding p, or "unmapped".
inline std::string perms_at(const void *p)
{
    return perms_in(read_maps(), p);
}

// Checks that every host page of guest range [from, to) carries `perms`.
inline void expect_perms(const guest_mem &g, uint64_t from, uint64_t to, const std::string &perms)
{
    std::vector<mapping> maps = read_maps();
    for (uint64_t a = from & ~(HOST_PAGE - 1); a < to; a += HOST_PAGE)
        EXPECT_EQ(perms_in(maps, g.mem + a), perms) << "guest page 0x" << std::hex << a;
}

// Checks that the guard pages are still untouched by any protection change.
inline void expect_guards_intact(const guest_mem &g)
{
    EXPECT_EQ(perms_at(g.reservation), "---") << "guard page below guest memory";
    EXPECT_EQ(perms_at(g.mem + g.mem_size), "---") << "guard page above guest memory";
}

} // namespace unit

#endif
