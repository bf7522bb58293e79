/*
 * Fuzz target for the command line. An input is an argument vector, the
 * arguments separated by NUL bytes; the launcher's entry point runs on it with
 * the backend and the loader replaced by stand-ins that record what they were
 * given. The guest command line is still written into a real 8 KiB area, and
 * the module set-up is the real one. "VM started" is the stand-in run loop
 * being reached; every fatal report lands in the exit hook instead.
 *
 * Beside the code under test runs a model of the documented option loop, and
 * every run must end as the model says: the usage text after the right
 * warnings, a documented message, or a started VM with the right kernel, the
 * right memory size and exactly the guest command line that belongs to it.
 *
 * Build the launcher with QUIB_NO_MAIN and link with --wrap for fcntl:
 * "--net=@NN" must not change the harness's own descriptors. The core's
 * tables are emptied before every run.
 *
 * Built with QUIB_FUZZ_BLOCK, the table is core, net and block, and the
 * model knows the block options too. Then open is wrapped as well: the block
 * module may open only the harness's fixtures under FIXTURES and the two
 * devices the net module opens (any other path is not found, so no other host
 * file or device is ever opened), and what stays open is closed after each
 * run. Its "@NN" descriptors are the harness's own,
 * which the model examines as the module would.
 */
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "quib.h"
#include "usage_text.h"
#include "quib_cpu_x86_64.h"

extern "C" int __real_fcntl(int fd, int cmd, ...);

/* Only probes whether the descriptor exists; the harness's own stay as they are. */
extern "C" int __wrap_fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    if (cmd == F_SETFL)
        return __real_fcntl(fd, F_GETFL) == -1 ? -1 : 0;
    return __real_fcntl(fd, cmd, arg);
}

#ifdef QUIB_FUZZ_BLOCK
/* Fixtures the block module may open: a file of 64 sectors and 100 bytes, and the directory itself. */
#define FIXTURES "/tmp/quib-fuzz-block"
#define FIXTURE_IMG FIXTURES "/img"

extern "C" int __real_open(const char *path, int flags, ...);

namespace {
/* What the wrapper opened, to be closed after the run if still open and still that file. */
struct opened {
    int fd;
    dev_t dev;
    ino_t ino;
};
std::vector<opened> opened_fds;

bool openable(const std::string &path)
{
    return path == "/dev/net/tun" || path == "/dev/urandom" || path == FIXTURES || path == FIXTURE_IMG;
}
} // namespace

extern "C" int __wrap_open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = va_arg(ap, int);
    va_end(ap);
    if (!openable(path)) {
        errno = ENOENT;
        return -1;
    }
    int fd = __real_open(path, flags, mode);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0)
        opened_fds.push_back({fd, st.st_dev, st.st_ino});
    return fd;
}
#endif

namespace {

constexpr size_t ARENA = 1 << 20;
constexpr int MAX_ARGS = 256;

[[noreturn]] void broken(const std::string &what, const std::string &err)
{
    fprintf(stderr, "cmdline fuzz: %s\n--- stderr was:\n%s---\n", what.c_str(), err.c_str());
    abort();
}

/* What the stand-ins saw. File scope, so it survives the jump back. */
struct seen {
    jmp_buf back;
    int exit_status;
    bool init, loaded, vcpu, dropped;
    size_t mem_size;
    const char *kernel;
    char *cmdline;
} run;

void exit_hook(int status)
{
    run.exit_status = status;
    longjmp(run.back, 1);
}

/* Argument strings live here: the net module keeps a pointer into the last
 * "--net=" value across runs, which must stay readable. */
char *arena;
int capture_fd = -1;
int saved_stderr = -1;

const std::string PROG = "dravo-quib";
const std::string &NET_USAGE = quibtest::net_usage;
#ifdef QUIB_FUZZ_BLOCK
const std::string USAGE = quibtest::usage_text_with_block(PROG);
#else
const std::string USAGE = quibtest::usage_text(PROG);
#endif

/* One report line as the monitor writes it: prefixed, whole however long. */
std::string line(const std::string &msg)
{
    return PROG + ": " + msg + "\n";
}

bool starts(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

/* ---- The model ------------------------------------------------------------ */

/* Whether the process sits in a network namespace of its own, loopback down. */
bool isolated;

bool only_loopback_down()
{
    struct ifaddrs *list;
    if (getifaddrs(&list) != 0)
        return false;
    bool only = true;
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next)
        only = only && strcmp(ifa->ifa_name, "lo") == 0 && !(ifa->ifa_flags & (IFF_UP | IFF_RUNNING));
    freeifaddrs(list);
    return only;
}

enum class end_kind { usage, fatal, started, net_unknown };

struct prediction {
    end_kind kind;
    std::string err; /* exact standard error; for net_unknown, its start */
    int kernel = -1; /* index of KERNEL in argv */
    size_t mem_size = 0;
    /* The block module's set-up after the net module's: a fatal line, or "" and its warnings. */
    std::string block_fatal, block_warning;
};

#ifdef QUIB_FUZZ_BLOCK
/*
 * The block module keeps a pointer into the argument arena and the kind of
 * its last option across runs, as the net module does: a run without a
 * block option uses whatever text lies there now.
 */
long block_off = -1; /* arena offset of the last --block= or --block-ro= value */
bool block_ro;
struct stat capture_st;

/* The set-up's outcome for device text v, stderr holding `so_far` bytes when it runs. */
void model_block(prediction *p, const std::string &v, bool ro, size_t so_far)
{
    auto fatal = [&](const std::string &msg) { p->block_fatal = line("Could not open block device: " + v + msg); };
    int fd;
    if (!v.empty() && v[0] == '@') {
        fd = atoi(v.c_str() + 1);
        if (fd == 2) /* during the run, standard error is the capture file */
            fd = capture_fd;
        int fl = __real_fcntl(fd, F_GETFL);
        if (fl == -1)
            return fatal(std::string(": ") + strerror(errno));
        int mode = fl & O_ACCMODE;
        if (mode == O_WRONLY || (!ro && mode != O_RDWR))
            return fatal(ro ? ": descriptor not open for reading" : ": descriptor not open for reading and writing");
    } else {
        fd = -1;
    }
    struct stat st;
    if (fd < 0) {
        if (!openable(v))
            return fatal(std::string(": ") + strerror(ENOENT));
        if (stat(v.c_str(), &st) != 0)
            return fatal(std::string(": ") + strerror(errno));
        if (S_ISDIR(st.st_mode) && !ro)
            return fatal(std::string(": ") + strerror(EISDIR));
    } else if (fstat(fd, &st) != 0) {
        return fatal(std::string(": ") + strerror(errno));
    }
    uint64_t bytes;
    if (S_ISREG(st.st_mode)) {
        /* The capture file grows with every line the run writes to stderr. */
        bool capture = st.st_dev == capture_st.st_dev && st.st_ino == capture_st.st_ino;
        bytes = capture ? so_far : static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        broken("the harness holds a block device", "");
    } else {
        return fatal(": neither a regular file nor a block device");
    }
    if (bytes % 512)
        p->block_warning = line("Block device " + v + ": ignoring its last " + std::to_string(bytes % 512) +
                                " bytes, less than a sector");
}
#endif

bool valid_mac(const char *s)
{
    uint8_t mac[6];
    return sscanf(s, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
                  &mac[5]) == 6;
}

/* After a net module that attached: the block module ends the run, or the VM starts. */
end_kind block_fatal_or_started(prediction *p, const std::string &warnings)
{
    if (!p->block_fatal.empty()) {
        p->err = warnings + p->block_fatal;
        return end_kind::fatal;
    }
    p->err = warnings + p->block_warning;
    return end_kind::started;
}

prediction model(const std::vector<std::string> &args)
{
    prediction p;
#ifdef QUIB_FUZZ_BLOCK
    /* Where each argument lies in the arena, as the harness placed it. */
    std::vector<long> offset(args.size());
    for (size_t k = 1; k < args.size(); k++)
        offset[k] = offset[k - 1] + static_cast<long>(args[k - 1].size()) + 1;
#endif
    size_t mem = 512ull << 20;
    int net = -1; /* index of the last "--net=" option taken */
    size_t i = 1;
    std::string warnings;
    auto usage = [&](const std::string &before) {
        p.kind = end_kind::usage;
        p.err = warnings + before + USAGE;
        return p;
    };
    for (;;) {
        if (i >= args.size())
            return usage(line("Missing KERNEL operand"));
        const std::string &a = args[i];
        if (a.empty() || a[0] != '-') {
            p.kernel = static_cast<int>(i++);
            break;
        }
        if (a == "--help")
            return usage("");
        if (a == "--") {
            if (++i >= args.size())
                return usage(line("Missing KERNEL operand"));
            p.kernel = static_cast<int>(i++);
            break;
        }
        if (starts(a, "--mem=")) {
            ssize_t count = 0;
            int rc = sscanf(a.c_str(), "--mem=%zd", &count);
            size_t bytes = static_cast<size_t>(count) << 20;
            if (rc != 1 || bytes == 0) {
                p.kind = end_kind::fatal;
                p.err = warnings + line("Malformed argument to --mem");
                return p;
            }
            mem = bytes;
            i++;
            continue;
        }
        if (starts(a, "--net=")) {
            net = static_cast<int>(i++);
            continue;
        }
        if (starts(a, "--net-mac=")) {
            if (valid_mac(a.c_str() + 10)) {
                i++;
                continue;
            }
            warnings += line("Malformed mac address: " + a.substr(10));
        }
#ifdef QUIB_FUZZ_BLOCK
        /* Taken as soon as the loop reaches it, whatever ends the run later. */
        if (starts(a, "--block=") || starts(a, "--block-ro=")) {
            block_ro = starts(a, "--block-ro=");
            block_off = offset[i] + (block_ro ? 11 : 8);
            i++;
            continue;
        }
        if (a == "--block-sync") {
            i++;
            continue;
        }
#endif
        return usage(line("Invalid option: `" + a + "'"));
    }

    p.kind = end_kind::fatal;
    if (mem < X86_GUEST_PAGE_SIZE) {
        p.err =
            warnings + line("guest memory size " + std::to_string(mem) + " bytes is below the min size 2097152 bytes");
        return p;
    }
    size_t rounded = mem & ~(X86_GUEST_PAGE_SIZE - 1);
    if (rounded < mem)
        warnings += line("adjusting memory to " + std::to_string(rounded) + " bytes");
    p.mem_size = rounded;
    if (rounded > X86_GUEST_MAX_MEM_SIZE) {
        p.err = warnings +
                line("guest memory size " + std::to_string(rounded) + " bytes exceeds the max size 1073741824 bytes");
        return p;
    }
    size_t len = 0;
    for (size_t k = i; k < args.size(); k++)
        len += args[k].size() + (k + 1 < args.size() ? 1 : 0);
    if (len > QUIB_CMDLINE_AREA_SIZE - 1) {
        p.err = warnings + line("Guest command line too long (max=8191 characters)");
        return p;
    }
#ifdef QUIB_FUZZ_BLOCK
    if (block_off >= 0)
        model_block(&p, std::string(arena + block_off), block_ro, warnings.size());
#endif
    if (net < 0) {
        /* The value of an earlier run may still be in force. */
        p.kind = end_kind::net_unknown;
        p.err = warnings;
        return p;
    }
    const std::string v = args[static_cast<size_t>(net)].substr(6);
    if (!v.empty() && v[0] == '@') {
        int fd = atoi(v.c_str() + 1);
        if (__real_fcntl(fd, F_GETFL) == -1) {
            p.err = warnings + line("Could not attach interface: " + v + ": " + strerror(EBADF));
            return p;
        }
        p.kind = block_fatal_or_started(&p, warnings);
        return p;
    }
    if (isolated) {
        /* Only a loopback device that is down: no name can attach. */
        p.err = warnings + line("Could not attach interface: " + v + ": " + strerror(v == "lo" ? ENETDOWN : ENOENT));
        return p;
    }
    /* Otherwise names depend on the host's interfaces. */
    p.kind = end_kind::net_unknown;
    p.err = warnings;
    return p;
}

/* ---- Checks ------------------------------------------------------------------ */

std::string read_capture()
{
    std::string s;
    off_t end = lseek(capture_fd, 0, SEEK_END);
    if (end > 0) {
        s.resize(static_cast<size_t>(end));
        if (pread(capture_fd, s.data(), s.size(), 0) != end)
            broken("cannot read back stderr", "");
    }
    if (ftruncate(capture_fd, 0) != 0 || lseek(capture_fd, 0, SEEK_SET) != 0)
        broken("cannot reset the stderr capture", "");
    return s;
}

std::string joined(const std::vector<std::string> &args, size_t from)
{
    std::string s;
    for (size_t k = from; k < args.size(); k++)
        s += args[k] + (k + 1 < args.size() ? " " : "");
    return s;
}

void check_started(const prediction &p, const std::vector<std::string> &args, char **argv, const std::string &err)
{
    if (!run.init || !run.loaded || !run.vcpu || !run.dropped)
        broken("the run loop started before the VM was set up", err);
    if (run.kernel != argv[p.kernel])
        broken("the wrong argument was taken as KERNEL", err);
    if (run.mem_size != p.mem_size)
        broken("the VM got the wrong memory size", err);
    if (joined(args, static_cast<size_t>(p.kernel) + 1) != run.cmdline)
        broken("the guest command line differs from the arguments after KERNEL", err);
}

void check(const prediction &p, const std::vector<std::string> &args, char **argv, bool started, const std::string &err)
{
    const std::string attach = "dravo-quib: Could not attach interface: ";
    const std::string setup_failed =
        line("Module `net' setup failed") + line("Please check you have correctly specified:\n    " + NET_USAGE);
    if (!started && run.exit_status != 1)
        broken("a fatal end with exit status " + std::to_string(run.exit_status), err);
    switch (p.kind) {
    case end_kind::usage:
    case end_kind::fatal:
        if (started)
            broken("the VM started where the run should have ended", err);
        if (err != p.err)
            broken("standard error differs; expected:\n" + p.err, err);
        return;
    case end_kind::started:
        if (!started || err != p.err)
            broken("expected a started VM after:\n" + p.err, err);
        check_started(p, args, argv, err);
        return;
    case end_kind::net_unknown: {
        if (err.compare(0, p.err.size(), p.err) != 0)
            broken("standard error does not start with:\n" + p.err, err);
        /* If the net module attached, the block module's set-up followed. */
        std::string rest = err.substr(p.err.size());
        if (started) {
            if (!p.block_fatal.empty() || rest != p.block_warning)
                broken("a started VM with messages, or where the block device should have ended the run", err);
            check_started(p, args, argv, err);
            return;
        }
        if (!p.block_fatal.empty() && rest == p.block_fatal)
            return;
        /* The value may be stale, and then anything, line breaks included. */
        if (rest != setup_failed && (!starts(rest, attach.c_str()) || rest.back() != '\n'))
            broken("the net module ended the run with an unexpected message", err);
        return;
    }
    }
}

void setup_once()
{
    arena = static_cast<char *>(calloc(ARENA + 1, 1));
    capture_fd = memfd_create("quib-fuzz-stderr", MFD_CLOEXEC);
    saved_stderr = fcntl(2, F_DUPFD_CLOEXEC, 10);
    if (!arena || capture_fd < 0 || saved_stderr < 0)
        broken("cannot set up the harness", "");
    quib_exit_hook = exit_hook;
    isolated = only_loopback_down();
#ifdef QUIB_FUZZ_BLOCK
    if (fstat(capture_fd, &capture_st) != 0)
        broken("cannot stat the stderr capture", "");
    mkdir(FIXTURES, 0700);
    int fd = __real_open(FIXTURE_IMG, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 64 * 512 + 100) != 0)
        broken("cannot make the block fixture " FIXTURE_IMG, "");
    close(fd);
#endif
}

} // namespace

/* ---- Stand-ins for the backend and the loader ------------------------------ */

void quib_mem_size(size_t *mem_size)
{
    quib_x86_mem_size(mem_size);
}

struct quib *quib_init(size_t mem_size)
{
    static struct quib vm;
    vm.mem = nullptr;
    vm.mem_size = mem_size;
    run.init = true;
    run.mem_size = mem_size;
    return &vm;
}

void quib_elf_load(const char *file, uint8_t *, size_t, quib_gpa_t *p_entry, quib_gpa_t *p_end)
{
    run.loaded = true;
    run.kernel = file;
    *p_entry = 0x100000;
    *p_end = 0x200000;
}

void quib_vcpu_init(struct quib *, quib_gpa_t, quib_gpa_t, char **cmdline)
{
    run.vcpu = true;
    *cmdline = run.cmdline;
}

void quib_drop_privileges(void)
{
    run.dropped = true;
}

int quib_vcpu_loop(struct quib *)
{
    longjmp(run.back, 2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!arena)
        setup_once();
    if (size > ARENA - PROG.size() - 1)
        return 0;

    std::vector<std::string> args = {PROG};
    for (size_t k = 0; k < size && args.size() < MAX_ARGS;) {
        const void *nul = memchr(data + k, 0, size - k);
        size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - (data + k)) : size - k;
        args.emplace_back(reinterpret_cast<const char *>(data + k), n);
        k += n + 1;
    }
    /* The vector and the command-line area are exact allocations, so overruns show. */
    char **argv = static_cast<char **>(malloc((args.size() + 1) * sizeof(char *)));
    size_t used = 0;
    for (size_t k = 0; k < args.size(); k++) {
        argv[k] = arena + used;
        memcpy(argv[k], args[k].c_str(), args[k].size() + 1);
        used += args[k].size() + 1;
    }
    argv[args.size()] = nullptr;
    memset(arena + used, 0, ARENA + 1 - used);

    prediction p = model(args);

    quib_core_forget_registrations();
    run = {};
    run.exit_status = -1;
    run.cmdline = static_cast<char *>(malloc(QUIB_CMDLINE_AREA_SIZE));
    memset(run.cmdline, 0x55, QUIB_CMDLINE_AREA_SIZE);
    fflush(stderr);
    dup2(capture_fd, 2);
    int how = setjmp(run.back);
    if (how == 0) {
        quib_main_entry(static_cast<int>(args.size()), argv);
        how = 3;
    }
    dup2(saved_stderr, 2);
    std::string err = read_capture();
    if (how == 3)
        broken("the entry point returned", err);
    check(p, args, argv, how == 2, err);
#ifdef QUIB_FUZZ_BLOCK
    for (size_t k = 0; k < opened_fds.size(); k++) {
        struct stat st;
        const opened &o = opened_fds[k];
        bool later = false; /* a later open reused the number: that one decides */
        for (size_t j = k + 1; j < opened_fds.size(); j++)
            later = later || opened_fds[j].fd == o.fd;
        if (!later && fstat(o.fd, &st) == 0 && st.st_dev == o.dev && st.st_ino == o.ino)
            close(o.fd);
    }
    opened_fds.clear();
#endif
    free(run.cmdline);
    free(argv);
    return 0;
}
