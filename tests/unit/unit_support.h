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
#include <string_view>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace unit {

// The monitor prefixes its messages with the invocation's short name; here
// that is the test binary's own.
inline std::string prog()
{
    return program_invocation_short_name;
}

// Quotes every character a POSIX extended regular expression treats specially.
inline std::string regex_quote(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// A death-test pattern matching exactly `text` as the whole of standard error.
inline std::string exactly(const std::string &text)
{
    return "^" + regex_quote(text) + "$";
}

// One line in the monitor's reporting form.
inline std::string report_line(const std::string &message)
{
    return prog() + ": " + message + "\n";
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
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

constexpr size_t HOST_PAGE = 4096;

// Guest memory as the monitor maps it: one shared anonymous mapping, here
// with an inaccessible page on either side so that any stray access or
// protection change outside it shows.
struct guest_mem {
    uint8_t *reservation = nullptr;
    size_t reservation_size = 0;
    uint8_t *mem = nullptr;
    size_t mem_size = 0;
};

inline guest_mem map_guest(size_t mem_size)
{
    guest_mem g;
    g.reservation_size = mem_size + 2 * HOST_PAGE;
    void *r = mmap(nullptr, g.reservation_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) {
        ADD_FAILURE() << "mmap reservation: " << strerror(errno);
        return {};
    }
    g.reservation = static_cast<uint8_t *>(r);
    void *m = mmap(g.reservation + HOST_PAGE, mem_size, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (m == MAP_FAILED) {
        ADD_FAILURE() << "mmap guest memory: " << strerror(errno);
        munmap(r, g.reservation_size);
        return {};
    }
    g.mem = static_cast<uint8_t *>(m);
    g.mem_size = mem_size;
    return g;
}

inline void unmap_guest(guest_mem *g)
{
    if (g->reservation)
        munmap(g->reservation, g->reservation_size);
    *g = {};
}

// The mappings of this process as /proc/self/maps lists them.
struct mapping {
    uintptr_t lo, hi;
    std::string perms;  // "r-x", "---", ...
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
