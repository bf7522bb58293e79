/*
 * The launcher: command line, start-up sequence and signals.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/uio.h>
#include <unistd.h>

#include "quib.h"
#include "quib_cpu_x86_64.h"

namespace {

// The usage text names the default memory size as a number of its own.
static_assert(X86_GUEST_DEFAULT_MEM_SIZE == size_t{512} << 20, "the usage text says --mem=512");

[[noreturn]] void usage(const char *prog)
{
    fprintf(stderr, "usage: %s [ CORE OPTIONS ] [ MODULE OPTIONS ] [ -- ] KERNEL [ ARGS ]\n", prog);
    fprintf(stderr, "KERNEL is the filename of the unikernel to run.\n");
    fprintf(stderr, "ARGS are optional arguments passed to the unikernel.\n");
    fprintf(stderr, "Core options:\n");
    fprintf(stderr, "  [ --mem=512 ] (guest memory in MB)\n");
    fprintf(stderr, "    --help (display this help)\n");
    fprintf(stderr, "Compiled-in modules: ");
    for (struct quib_module *const *m = quib_core_modules; *m; m++) {
        QUIB_ASSERT((*m)->name);
        fprintf(stderr, "%s ", (*m)->name);
    }
    fprintf(stderr, "\n");
    fprintf(stderr, "Compiled-in module options:\n");
    int nm = 0;
    for (struct quib_module *const *m = quib_core_modules; *m; m++) {
        if ((*m)->usage) {
            fprintf(stderr, "    %s\n", (*m)->usage());
            nm++;
        }
    }
    if (!nm)
        fprintf(stderr, "    (none)\n");
    quib_exit(1);
}

[[noreturn]] void missing_kernel(const char *prog)
{
    quib_warn("Missing KERNEL operand");
    usage(prog);
}

void handle_mem(char *cmdarg, size_t *mem_size)
{
    ssize_t count = 0;
    /* Lenient on purpose: trailing text is ignored and -1 wraps to a huge size the rule refuses. */
    int rc = sscanf(cmdarg, "--mem=%zd", &count);
    size_t mem = static_cast<size_t>(count) << 20;
    if (rc != 1 || mem == 0)
        quib_die("Malformed argument to --mem");
    *mem_size = mem;
}

int handle_cmdarg(char *cmdarg)
{
    for (struct quib_module *const *m = quib_core_modules; *m; m++) {
        if ((*m)->handle_cmdarg && (*m)->handle_cmdarg(cmdarg) == 0)
            return 0;
    }
    return -1;
}

void setup_cmdline(char *cmdline, int argc, char **argv)
{
    size_t cmdline_free = QUIB_CMDLINE_AREA_SIZE;
    cmdline[0] = 0;
    for (; *argv; argc--, argv++) {
        const char *sep = argc > 1 ? " " : "";
        int alen = snprintf(cmdline, cmdline_free, "%s%s", *argv, sep);
        if (static_cast<size_t>(alen) >= cmdline_free)
            quib_die("Guest command line too long (max=%d characters)", QUIB_CMDLINE_AREA_SIZE - 1);
        cmdline_free -= static_cast<size_t>(alen);
        cmdline += alen;
    }
}

/*
 * Async-signal-safe: formats the number by hand, gathers the pieces in one
 * writev (so a long invocation name cannot cut the line) and leaves with _exit.
 */
void sig_handler(int signo)
{
    static const char text[] = ": Exiting on signal ";
    char digits[12];
    size_t d = sizeof(digits);
    digits[--d] = '\n';
    unsigned v = static_cast<unsigned>(signo);
    do {
        digits[--d] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && d > 0);
    struct iovec iov[3] = {
        {const_cast<char *>(quib_prog), strlen(quib_prog)},
        {const_cast<char *>(text), sizeof(text) - 1},
        {digits + d, sizeof(digits) - d},
    };
    ssize_t ignored = writev(STDERR_FILENO, iov, 3);
    (void)ignored;
    _exit(1);
}

/*
 * A standard descriptor the caller closed would otherwise be taken by the
 * next open, /dev/kvm, and the console or the reports would go into it.
 * Called once the command line is read ("--net=@NN" notes there which
 * descriptors were handed over) and before anything is opened.
 */
void open_standard_descriptors(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int null = open("/dev/null", O_RDWR);
        if (null == -1)
            quib_die_errno("Could not open /dev/null");
        /* The lower ones are open by now, so the lowest free number is fd. */
        QUIB_ASSERT(null == fd);
    }
}

void setup_modules(struct quib *quib)
{
    for (struct quib_module *const *m = quib_core_modules; *m; m++) {
        QUIB_ASSERT((*m)->setup);
        if ((*m)->setup(quib) == 0)
            continue;
        quib_warn("Module `%s' setup failed", (*m)->name);
        if ((*m)->usage)
            quib_warn("Please check you have correctly specified:\n    %s", (*m)->usage());
        quib_exit(1);
    }
}

} // namespace

int quib_main_entry(int argc, char **argv)
{
    size_t mem_size = X86_GUEST_DEFAULT_MEM_SIZE;
    const char *prog = argc > 0 ? basename(argv[0]) : "dravo-quib";
    quib_prog = prog;
#ifdef QUIB_EXPLAIN
    quib_elf_explain = true;
#endif

    /* Options up to KERNEL; i ends at KERNEL, and what follows is the guest's. */
    int i = argc > 0 ? 1 : 0;
    for (;; i++) {
        if (i >= argc || !argv[i])
            missing_kernel(prog);
        char *arg = argv[i];
        if (arg[0] != '-')
            break;
        if (strcmp(arg, "--help") == 0)
            usage(prog);
        if (strcmp(arg, "--") == 0) {
            if (++i >= argc || !argv[i])
                missing_kernel(prog);
            break;
        }
        if (strncmp(arg, "--mem=", 6) == 0) {
            handle_mem(arg, &mem_size);
            continue;
        }
        if (handle_cmdarg(arg) != 0) {
            quib_warn("Invalid option: `%s'", arg);
            usage(prog);
        }
    }
    const char *elffile = argv[i];
    quib_monitor_options = argv + 1;
    quib_monitor_noptions = i > 0 ? i - 1 : 0;
    argc -= i + 1;
    argv += i + 1;

    open_standard_descriptors();

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = sig_handler;
    sigfillset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) == -1)
        quib_die_errno("Could not install signal handler");
    if (sigaction(SIGTERM, &sa, nullptr) == -1)
        quib_die_errno("Could not install signal handler");

    quib_kernel_path = elffile;
    quib_mem_size(&mem_size);
    struct quib *quib = quib_init(mem_size);
    quib_gpa_t gpa_ep, gpa_kend;
    quib_elf_load(elffile, quib->mem, quib->mem_size, &gpa_ep, &gpa_kend);
    char *cmdline;
    quib_vcpu_init(quib, gpa_ep, gpa_kend, &cmdline);
    setup_cmdline(cmdline, argc, argv);
    setup_modules(quib);
    quib_drop_privileges();
    return quib_vcpu_loop(quib);
}

#ifndef QUIB_NO_MAIN
int main(int argc, char **argv)
{
    return quib_main_entry(argc, argv);
}
#endif
