/*
 * quib-runc: a runc-compatible runtime for unikernel images. It takes runc's
 * command line, rewrites the bundle of a unikernel container on create (or
 * run) so that its process is the launcher, and then hands the very same
 * command line to the real runc. Every other bundle and command passes
 * through untouched, so it can be an engine's only runtime.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "quib_launch.h"
#include "quib_oci.h"
#include "quib_report.h"

#ifndef QUIB_RUNC_PATH
#define QUIB_RUNC_PATH "/usr/sbin/runc"
#endif
#ifndef QUIB_VERSION
#define QUIB_VERSION "0"
#endif

namespace {

std::string timestamp()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec);
    return buf;
}

// Fails the command as runc would: the message in runc's log, where the
// engine looks for it, and on standard error.
[[noreturn]] void refuse(const quib_runc_invocation &inv, const std::string &msg)
{
    if (!inv.log.empty()) {
        int fd = open(inv.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string line;
            // A path in the message may hold bytes that are not UTF-8: replaced, not fatal.
            constexpr auto replace = nlohmann::json::error_handler_t::replace;
            if (inv.log_format == "json")
                line = nlohmann::json{{"level", "error"},
                                      {"msg", quib_prog + std::string(": ") + msg},
                                      {"time", timestamp()}}
                           .dump(-1, ' ', false, replace);
            else
                line =
                    "time=\"" + timestamp() + "\" level=error msg=" + nlohmann::json(msg).dump(-1, ' ', false, replace);
            line += "\n";
            ssize_t ignored = write(fd, line.data(), line.size());
            (void)ignored;
            close(fd);
        }
    }
    quib_die("%s", msg.c_str());
}

bool read_text(const std::string &path, std::string *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    out->clear();
    while ((n = read(fd, buf, sizeof(buf))) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

std::string tools_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    char *slash = strrchr(buf, '/');
    if (slash)
        *slash = '\0';
    return buf;
}

bool char_device(const char *path, unsigned *major, unsigned *minor)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    *major = major(st.st_rdev);
    *minor = minor(st.st_rdev);
    return true;
}

// Raising a hard limit takes CAP_SYS_RESOURCE, which the runtime may lack (an
// engine inside a container): one step above the current hard limit tells,
// and is taken back at once (lowering is always allowed). runc, which the
// runtime becomes, sets the container's limits with the same rights.
uint64_t rlimit_max(const std::string &type)
{
    static const struct {
        const char *name;
        int resource;
    } names[] = {{"RLIMIT_AS", RLIMIT_AS},
                 {"RLIMIT_CORE", RLIMIT_CORE},
                 {"RLIMIT_CPU", RLIMIT_CPU},
                 {"RLIMIT_DATA", RLIMIT_DATA},
                 {"RLIMIT_FSIZE", RLIMIT_FSIZE},
                 {"RLIMIT_LOCKS", RLIMIT_LOCKS},
                 {"RLIMIT_MEMLOCK", RLIMIT_MEMLOCK},
                 {"RLIMIT_MSGQUEUE", RLIMIT_MSGQUEUE},
                 {"RLIMIT_NICE", RLIMIT_NICE},
                 {"RLIMIT_NOFILE", RLIMIT_NOFILE},
                 {"RLIMIT_NPROC", RLIMIT_NPROC},
                 {"RLIMIT_RSS", RLIMIT_RSS},
                 {"RLIMIT_RTPRIO", RLIMIT_RTPRIO},
                 {"RLIMIT_RTTIME", RLIMIT_RTTIME},
                 {"RLIMIT_SIGPENDING", RLIMIT_SIGPENDING},
                 {"RLIMIT_STACK", RLIMIT_STACK}};
    for (const auto &n : names) {
        if (type != n.name)
            continue;
        struct rlimit now;
        if (getrlimit(n.resource, &now) != 0 || now.rlim_max == RLIM_INFINITY)
            return UINT64_MAX;
        struct rlimit more = {.rlim_cur = now.rlim_cur, .rlim_max = now.rlim_max + 1};
        if (setrlimit(n.resource, &more) != 0)
            return now.rlim_max;
        setrlimit(n.resource, &now);
        return UINT64_MAX;
    }
    return UINT64_MAX; // runc's to judge
}

void prepare_bundle(const quib_runc_invocation &inv, const std::string &bundle)
{
    std::string path = bundle + "/config.json";
    std::string config;
    if (!read_text(path, &config))
        return; // runc reports a missing or unreadable bundle in its own words
    std::string dir = tools_dir();
    quib_bundle_host host{.tools_dir = dir,
                          .kvm_major = 0,
                          .kvm_minor = 0,
                          .tun_major = 0,
                          .tun_minor = 0,
                          .conf = dir + "/" + QUIB_RUNC_CONF,
                          .monitors = {},
                          .conf_error = {},
                          .rlimit_max = rlimit_max};
    quib_runc_conf_load(host.conf, &host.monitors, &host.conf_error);
    bool have_kvm = char_device("/dev/kvm", &host.kvm_major, &host.kvm_minor);
    bool have_tun = char_device("/dev/net/tun", &host.tun_major, &host.tun_minor);
    std::string out, why;
    std::vector<std::string> warnings;
    switch (quib_bundle_rewrite(config, host, &out, &why, &warnings)) {
    case QUIB_BUNDLE_PASS:
        return;
    case QUIB_BUNDLE_REFUSED:
        refuse(inv, why);
    case QUIB_BUNDLE_REWRITTEN:
        break;
    }
    if (!have_kvm)
        refuse(inv, "Unikernel container on a host without /dev/kvm");
    if (!have_tun && out.find("/dev/net/tun") != std::string::npos)
        refuse(inv, "Unikernel container with a network on a host without /dev/net/tun");
    // Replaced whole, so runc never reads a half-written configuration, and
    // through a temporary of mkstemp's, so nothing planted in the bundle is followed.
    if (!quib_replace_file(path, {reinterpret_cast<const uint8_t *>(out.data()), out.size()}, -1, false, &why))
        refuse(inv, why);
    // On create the engines hand runc the container's standard error: the
    // lines land in its output (ctr run, podman logs, the pod's log).
    for (const std::string &w : warnings)
        quib_warn("%s", w.c_str());
}

// The configuration runc keeps for a container of ours, the unikernel
// containers' only (those whose launcher it mounted); false for any other,
// or an unknown container, which runc reports in its own words.
bool unikernel_config(const quib_runc_invocation &inv, nlohmann::json *config)
{
    std::string root = inv.root.empty() ? "/run/runc" : inv.root;
    std::string state;
    if (inv.container.empty() || inv.container.find('/') != std::string::npos ||
        !read_text(root + "/" + inv.container + "/state.json", &state))
        return false;
    nlohmann::json st = nlohmann::json::parse(state, nullptr, false);
    if (st.is_discarded() || !st.is_object() || !st.contains("config") || !st["config"].is_object())
        return false;
    const nlohmann::json &mounts = st["config"].value("mounts", nlohmann::json::array());
    std::string launcher = std::string(QUIB_CONTAINER_DIR) + "/" + QUIB_LAUNCHER;
    for (const auto &m : mounts)
        if (m.is_object() && m.value("destination", "") == launcher) {
            *config = std::move(st["config"]);
            return true;
        }
    return false;
}

// runc would run the command natively in the unikernel's root file system,
// where it fails in no useful way (the unikernel itself dies of SIGSEGV).
void refuse_exec(const quib_runc_invocation &inv)
{
    nlohmann::json config;
    if (unikernel_config(inv, &config))
        refuse(inv, "Cannot exec into unikernel container " + inv.container +
                        ": it runs only the unikernel's virtual machine");
}

// Where the container's launcher joined its interface to the TAP: the path
// of the network namespace it joined; "" for the runtime's own (none asked
// for); false when it had one of its own, which went with the container.
bool launcher_netns(const nlohmann::json &config, std::string *path)
{
    const nlohmann::json &ns = config.value("namespaces", nlohmann::json::array());
    for (const auto &n : ns)
        if (n.is_object() && n.value("type", "") == "NEWNET") {
            *path = n.value("path", "");
            return !path->empty();
        }
    path->clear();
    return true;
}

void release_redirect(const quib_runc_invocation &inv, const std::string &netns)
{
    const char *step = "network namespace";
    if (!netns.empty()) {
        int fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            return; // the pod went first, and the interface with it
        bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        int e = errno;
        if (fd >= 0)
            close(fd);
        errno = e;
        if (!entered) {
            quib_warn("Could not remove the redirect of unikernel container %s (%s): %s", inv.container.c_str(), step,
                      strerror(errno));
            return;
        }
    }
    if (quib_tc_release(&step) < 0)
        quib_warn("Could not remove the redirect of unikernel container %s (%s): %s", inv.container.c_str(), step,
                  strerror(errno));
}

// The redirect the launcher left on the interface, now to no device, drops
// all that arrives there (a sidecar in the pod gets nothing) until another
// unikernel replaces it. runc deletes first, so that the monitor of a forced
// delete is gone, and its TAP with it, when the redirect is looked at; runc's
// status is the delete's. Returns only when there is no child for runc.
void delete_unikernel(const quib_runc_invocation &inv, const nlohmann::json &config, char **args)
{
    std::string netns;
    bool joined = launcher_netns(config, &netns);
    pid_t pid = fork();
    if (pid < 0) {
        quib_warn("Could not fork for the delete of unikernel container %s: %s", inv.container.c_str(),
                  strerror(errno));
        return;
    }
    if (pid == 0) {
        execv(QUIB_RUNC_PATH, args);
        refuse(inv, std::string("Could not run " QUIB_RUNC_PATH ": ") + strerror(errno));
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            quib_die_errno("Could not wait for " QUIB_RUNC_PATH);
    if (joined)
        release_redirect(inv, netns);
    quib_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

} // namespace

int main(int argc, char **argv)
{
    quib_runc_invocation inv = quib_runc_parse(argc, argv);
    if (inv.version) {
        printf("%s version %s\n", quib_prog, QUIB_VERSION);
        fflush(stdout);
    }
    if (!inv.bundle.empty())
        prepare_bundle(inv, inv.bundle);
    if (inv.command == "exec")
        refuse_exec(inv);
    std::vector<char *> args(argv, argv + argc + 1);
    args[0] = const_cast<char *>(QUIB_RUNC_PATH);
    nlohmann::json config;
    if (inv.command == "delete" && unikernel_config(inv, &config))
        delete_unikernel(inv, config, args.data()); // before runc removes the state it reads
    execv(QUIB_RUNC_PATH, args.data());
    refuse(inv, std::string("Could not run " QUIB_RUNC_PATH ": ") + strerror(errno));
}
