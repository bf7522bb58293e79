/*
 * The "replay" module: --record=FILE logs every answer the monitor gives the
 * guest, and --replay=FILE runs the same image again with each hypercall
 * answered from such a log and no device opened. The guest has no
 * interrupts and one VCPU, so what it computes between hypercalls follows
 * from its memory alone: the same answers give the same run. What the guest
 * asks (a poll's time-out, the bytes it puts or sends, the sectors it reads
 * or writes) is compared with the log, and the first difference ends the
 * replay naming the hypercall. The log format is in quib_replay_log.h.
 *
 * Recording wraps the handlers the other modules registered, so it comes
 * last in the module table. The log is written through a buffer of whole
 * records, flushed before a poll that may wait, at the halt, on a fatal stop
 * and on SIGINT or SIGTERM: the file always ends in a complete record, or in
 * a torn one the reader ignores.
 */
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quib.h"
#include "quib_cpu_x86_64.h"
#include "quib_kvm_vcpu.h"
#include "quib_replay.h"
#include "quib_replay_log.h"

namespace {

/* Exit statuses of a replay that cannot go on; the guest's own are its own. */
constexpr int STATUS_DIVERGED = 3;
// The guest made one more hypercall than the log has records, which is what happens at the point
// where the recorded run was killed or stopped fatally.
constexpr int STATUS_LOG_ENDED = 4;

// At most one of the two may be set; setup() ends the run when both are.
const char *record_path, *replay_path; /* point into argv */

const char *usage(void)
{
    return "[ --record=FILE ] (log every answer given to the guest into the new file FILE)\n"
           "    [ --replay=FILE ] (run again as FILE recorded, answering from it, with no device)";
}

int handle_cmdarg(char *cmdarg)
{
    // The prefix is 9 characters long, so cmdarg[9] is the first character of the file name; an
    // empty name is not taken and falls through to -1.
    if (strncmp(cmdarg, "--record=", 9) == 0 && cmdarg[9]) {
        record_path = cmdarg + 9;
        return 0;
    }
    if (strncmp(cmdarg, "--replay=", 9) == 0 && cmdarg[9]) {
        replay_path = cmdarg + 9;
        // Set while the options are parsed, not in setup(): the net module's setup tests this flag
        // and returns before it opens anything, and it may run ahead of this module's.
        quib_core_replaying = true;
        return 0;
    }
    return -1;
}

/* ---- What fixes the start ------------------------------------------------- */

void hash_kernel(uint8_t out[QUIB_SHA256_SIZE])
{
    int fd = open(quib_kernel_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        quib_die_errno("Could not read the kernel for its hash: %s", quib_kernel_path);
    struct quib_sha256_ctx s;
    quib_sha256_init(&s);
    // Static to keep 64 KiB off the stack. The file is hashed in pieces of this size, so its
    // length does not matter; a read cut short by a signal is tried again.
    static uint8_t buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            quib_die_errno("Could not read the kernel for its hash: %s", quib_kernel_path);
        if (n == 0)
            break;
        quib_sha256_update(&s, buf, static_cast<size_t>(n));
    }
    close(fd);
    quib_sha256_final(&s, out);
}

/*
 * The table without what names the host CPU the monitor started on (the APIC
 * ID in leaf 1 and in the topology leaves), which changes from run to run.
 */
void hash_cpuid(struct quib *quib, uint8_t out[QUIB_SHA256_SIZE])
{
    size_t size;
    const auto *table = static_cast<const uint8_t *>(quib_vcpu_cpuid(quib, &size));
    struct quib_sha256_ctx s;
    quib_sha256_init(&s);
    // The table starts with an 8-byte header (entry count and padding), which is skipped, and the
    // entries follow back to back. The loop condition leaves out a partial entry at the end.
    for (size_t off = 8; off + sizeof(struct kvm_cpuid_entry2) <= size; off += sizeof(struct kvm_cpuid_entry2)) {
        struct kvm_cpuid_entry2 e;
        // The masks below change this copy; the table that quib_vcpu_cpuid returned stays as it
        // is.
        memcpy(&e, table + off, sizeof(e));
        if (e.function == 1)
            e.ebx &= 0x00ffffff;
        if (e.function == 0xb || e.function == 0x1f)
            e.edx = 0;
        quib_sha256_update(&s, &e, sizeof(e));
    }
    quib_sha256_final(&s, out);
}

// Points into guest memory and is read as a NUL-terminated string. Both callers use it during
// setup, before the guest runs and could write over it.
const char *guest_cmdline(struct quib *quib)
{
    return reinterpret_cast<const char *>(quib->mem + X86_CMDLINE_GPA);
}

// Where the guest finds its TSC frequency. Recording saves the eight bytes here in the start
// record, and a replay writes the recorded ones over its own, so that time arithmetic in the guest
// comes out the same.
constexpr quib_gpa_t TSC_FREQ_GPA = X86_BOOT_INFO_GPA + offsetof(struct quib_boot_info, cpu.tsc_freq);

/* A run's own options, without the one that records or replays it. */
bool own_option(const char *o)
{
    return strcmp(o, "--") == 0 || strncmp(o, "--record=", 9) == 0 || strncmp(o, "--replay=", 9) == 0;
}

// Needs 2 * n + 1 bytes at out. Each snprintf writes two digits and a NUL that the next one
// overwrites: the bytes 0a ff become "0a", then "0aff".
void hex(char *out, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        snprintf(out + 2 * i, 3, "%02x", p[i]);
}

/* ---- Recording -------------------------------------------------------------- */

constexpr size_t BUF_SIZE = 1 << 16;
// -1 until setup_record() has created the log, and again after a failed write; flush() and the
// signal handler then do nothing.
int logfd = -1;
uint8_t logbuf[BUF_SIZE];
/* Bytes of whole records in logbuf; what a signal handler may write out. */
volatile sig_atomic_t nbuf;
// The handlers the recorders wrap, by hypercall number. A null slot means that the hypercall is
// not wrapped, and setup_record() leaves its entry in the core's table alone.
quib_hypercall_fn_t served[QUIB_HYPERCALL_MAX];
struct sigaction exit_handlers[2]; /* the launcher's, for SIGINT and SIGTERM */

// Writes all n bytes, going on after a short write, or ends the run. A write of 0 bytes counts as
// a failure too, since the loop could otherwise spin for ever.
void write_all(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            int saved = errno;
            logfd = -1; /* a fatal stop must not try again */
            errno = saved;
            quib_die_errno("Could not write the replay log: %s", record_path);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

/* With SIGINT and SIGTERM held back, so their handler never writes the same bytes again. */
void flush(void)
{
    if (logfd < 0 || nbuf == 0)
        return;
    sigset_t hold, old;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIGTERM);
    sigprocmask(SIG_BLOCK, &hold, &old);
    write_all(logfd, logbuf, static_cast<size_t>(nbuf));
    // Cleared before the signals are let in again: a handler that ran in between would find the
    // old count and write the same records twice.
    nbuf = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

/* A frame or a block that went out must be in the log when SIGINT or
 * SIGTERM ends the run: the device's side of the hypercall and its record
 * happen with them held back. Not for puts and poll, which may wait. */
void hold_exit_signals(sigset_t *old)
{
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIGTERM);
    sigprocmask(SIG_BLOCK, &hold, old);
}

void release_exit_signals(const sigset_t *old)
{
    sigprocmask(SIG_SETMASK, old, nullptr);
}

// Adds one record to the buffer, flushing first when it does not fit. With 65000 bytes held, a
// record of 1000 flushes them and starts at offset 0, while one of 536 fills the buffer to exactly
// 65536 without a flush.
void append(const struct quib_replay_rec *rec)
{
    size_t n = quib_replay_encoded_size(rec);
    if (static_cast<size_t>(nbuf) + n > BUF_SIZE)
        flush();
    // A record larger than the whole buffer goes straight to the file. The test above has flushed
    // the buffer by then, so the order of the records is kept.
    if (n > BUF_SIZE) {
        auto *big = static_cast<uint8_t *>(malloc(n));
        if (!big)
            quib_die("Could not write the replay log: %s: no memory for a record of %zu bytes", record_path, n);
        quib_replay_encode(rec, big);
        write_all(logfd, big, n);
        free(big);
        return;
    }
    quib_replay_encode(rec, logbuf + nbuf);
    // The count goes up only after the record is complete: a signal handler that interrupts the
    // encoding still sees the old count and writes whole records only.
    nbuf = static_cast<sig_atomic_t>(nbuf + static_cast<sig_atomic_t>(n));
}

// Zeroes the whole record, so that values and strings a recorder does not set are logged as 0 and
// as empty.
struct quib_replay_rec rec_of(int nr)
{
    struct quib_replay_rec r;
    memset(&r, 0, sizeof(r));
    r.nr = static_cast<uint8_t>(nr);
    return r;
}

// The log keeps only success (0) or failure (1), and ret_of() turns that back into 0 or -1. A
// result of -1 is logged as 1 and replayed as -1.
uint64_t ret_code(int ret)
{
    return ret == 0 ? 0 : 1;
}

void rec_walltime(struct quib *quib, quib_gpa_t gpa)
{
    // As in the other recorders, the real handler runs first and the record is made from what it
    // left in guest memory. gpa is used unchecked afterwards, relying on the handler to have
    // checked it; a handler that ends the run leaves no record.
    served[QUIB_HYPERCALL_WALLTIME](quib, gpa);
    struct quib_replay_rec r = rec_of(QUIB_HYPERCALL_WALLTIME);
    r.val[0] = QUIB_REC_GET(quib->mem + gpa, quib_walltime, nsecs);
    append(&r);
}

void rec_puts(struct quib *quib, quib_gpa_t gpa)
{
    served[QUIB_HYPERCALL_PUTS](quib, gpa);
    const uint8_t *p = quib->mem + gpa;
    struct quib_replay_rec r = rec_of(QUIB_HYPERCALL_PUTS);
    // The text itself is logged, not a hash of it: a replay both compares it and prints it.
    r.len[0] = QUIB_REC_GET(p, quib_puts, len);
    r.str[0] = quib->mem + QUIB_REC_GET(p, quib_puts, data);
    append(&r);
}

uint64_t monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void rec_poll(struct quib *quib, quib_gpa_t gpa)
{
    // Read before the handler runs, because the flush depends on it; so the address has to be
    // checked here, ahead of the handler's own check.
    uint64_t timeout = QUIB_REC_GET(QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_poll)), quib_poll, timeout_nsecs);
    // A poll with a time-out may sleep for long, and the log on disk should be complete up to it.
    // One with time-out 0 returns at once and skips the write.
    if (timeout)
        flush();
    uint64_t start = monotonic_ns();
    served[QUIB_HYPERCALL_POLL](quib, gpa);
    struct quib_replay_rec r = rec_of(QUIB_HYPERCALL_POLL);
    // How long the poll took. This and the mask in val[2] are for a reader of the log; rep_poll()
    // uses neither.
    r.val[3] = monotonic_ns() - start;
    int ret = QUIB_REC_GET(quib->mem + gpa, quib_poll, ret);
    r.val[0] = timeout;
    // A negative result is sign-extended to 64 bits here, and the cast back to int in rep_poll()
    // gives the same number again.
    r.val[1] = static_cast<uint64_t>(ret);
    if (ret > 0) {
        /* Which of them had input, for the reader of the log: a look without waiting. */
        struct pollfd p[QUIB_MAX_POLLFDS];
        // Collects the registered descriptors up to the first -1. Bit i of val[2] then stands for
        // the i-th of them: input on the first and the third gives 1 | 4 = 5.
        int n = 0;
        for (int fd; n < QUIB_MAX_POLLFDS && (fd = quib_core_pollfd(n)) != -1; n++)
            p[n] = {.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(p, static_cast<nfds_t>(n), 0) > 0)
            for (int i = 0; i < n; i++)
                if (p[i].revents & POLLIN)
                    r.val[2] |= 1u << i;
    }
    append(&r);
}

void rec_blkinfo(struct quib *quib, quib_gpa_t gpa)
{
    served[QUIB_HYPERCALL_BLKINFO](quib, gpa);
    const uint8_t *p = quib->mem + gpa;
    struct quib_replay_rec r = rec_of(QUIB_HYPERCALL_BLKINFO);
    r.val[0] = QUIB_REC_GET(p, quib_blkinfo, sector_size);
    r.val[1] = QUIB_REC_GET(p, quib_blkinfo, num_sectors);
    r.val[2] = static_cast<uint64_t>(QUIB_REC_GET(p, quib_blkinfo, rw));
    append(&r);
}

void hash_data(const uint8_t *p, size_t len, uint8_t out[QUIB_REPLAY_DATA_HASH_SIZE])
{
    struct quib_sha256_ctx s;
    uint8_t full[QUIB_SHA256_SIZE];
    quib_sha256_init(&s);
    // SHA-256 over the data, of which only the first QUIB_REPLAY_DATA_HASH_SIZE bytes are kept;
    // both sides of the comparison go through this function, so they are cut alike.
    quib_sha256_update(&s, p, len);
    quib_sha256_final(&s, full);
    memcpy(out, full, QUIB_REPLAY_DATA_HASH_SIZE);
}

void rec_blkwrite(struct quib *quib, quib_gpa_t gpa)
{
    sigset_t old;
    hold_exit_signals(&old);
    served[QUIB_HYPERCALL_BLKWRITE](quib, gpa);
    const uint8_t *p = quib->mem + gpa;
    struct quib_replay_rec r = rec_of(QUIB_HYPERCALL_BLKWRITE);
    r.val[0] = QUIB_REC_GET(p, quib_blkwrite, sector);
    r.val[1] = QUIB_REC_GET(p, quib_blkwrite, len);
    r.val[2] = ret_code(QUIB_REC_GET(p, quib_blkwrite, ret));
    uint8_t hash[QUIB_REPLAY_DATA_HASH_SIZE];
    // A write is logged as a hash, not as its data: a replay has to tell only whether the guest
    // wrote the same bytes, and the data is in its own memory. The buffer is the guest's input and
    // still holds what was written.
    hash_data(quib->mem + QUIB_REC_GET(p, quib_blkwrite, data), r.val[1], hash);
    r.str[0] = hash;
    r.len[0] = sizeof(hash);
    append(&r);
    release_exit_signals(&old);
}

void rec_blkread(struct quib *quib, quib_gpa_t gpa)
{
    sigset_t old;
    hold_exit_signals(&old);
    served[QUIB_HYPERCALL_BLKREAD](quib, gpa);
    const uint8_t *p = quib->mem + gpa;
    struct quib_replay_rec r = rec_of(QUIB_HYPERCALL_BLKREAD);
    r.val[0] = QUIB_REC_GET(p, quib_blkread, sector);
    r.val[1] = QUIB_REC_GET(p, quib_blkread, len);
    r.val[2] = ret_code(QUIB_REC_GET(p, quib_blkread, ret));
    // The sectors are an answer the replay must supply, so they are logged whole. A failed read
    // logs no data, and the replay then leaves the guest's buffer as it was.
    if (r.val[2] == 0) {
        r.str[0] = quib->mem + QUIB_REC_GET(p, quib_blkread, data);
        r.len[0] = r.val[1];
    }
    append(&r);
    release_exit_signals(&old);
}

void rec_netinfo(struct quib *quib, quib_gpa_t gpa)
{
    served[QUIB_HYPERCALL_NETINFO](quib, gpa);
    struct quib_replay_rec r = rec_of(QUIB_HYPERCALL_NETINFO);
    r.str[0] = quib->mem + gpa;
    r.len[0] = 6;
    append(&r);
}

void rec_netwrite(struct quib *quib, quib_gpa_t gpa)
{
    sigset_t old;
    hold_exit_signals(&old);
    served[QUIB_HYPERCALL_NETWRITE](quib, gpa);
    const uint8_t *p = quib->mem + gpa;
    struct quib_replay_rec r = rec_of(QUIB_HYPERCALL_NETWRITE);
    r.val[0] = ret_code(QUIB_REC_GET(p, quib_netwrite, ret));
    r.str[0] = quib->mem + QUIB_REC_GET(p, quib_netwrite, data);
    r.len[0] = QUIB_REC_GET(p, quib_netwrite, len);
    append(&r);
    release_exit_signals(&old);
}

void rec_netread(struct quib *quib, quib_gpa_t gpa)
{
    /* The length is the buffer's going in and the frame's coming out. */
    size_t asked = QUIB_REC_GET(QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_netread)), quib_netread, len);
    sigset_t old;
    hold_exit_signals(&old);
    served[QUIB_HYPERCALL_NETREAD](quib, gpa);
    const uint8_t *p = quib->mem + gpa;
    struct quib_replay_rec r = rec_of(QUIB_HYPERCALL_NETREAD);
    // The size asked for is compared in a replay, the frame is its answer. A guest that offers
    // 1514 bytes and gets a frame of 60 is logged as val[0] = 1514 and len[0] = 60.
    r.val[0] = asked;
    r.val[1] = ret_code(QUIB_REC_GET(p, quib_netread, ret));
    if (r.val[1] == 0) {
        r.str[0] = quib->mem + QUIB_REC_GET(p, quib_netread, data);
        r.len[0] = QUIB_REC_GET(p, quib_netread, len);
    }
    append(&r);
    release_exit_signals(&old);
}

// Indexed by hypercall number, so the order must follow the numbers. A null entry leaves that
// hypercall unwrapped; the halt is recorded by the hook rec_halt() instead.
const quib_hypercall_fn_t recorders[QUIB_HYPERCALL_MAX] = {
    nullptr,     rec_walltime, rec_puts,     rec_poll,    rec_blkinfo, rec_blkwrite,
    rec_blkread, rec_netinfo,  rec_netwrite, rec_netread, nullptr,
};

void rec_halt(struct quib *, int exit_status, void *)
{
    struct quib_replay_rec r = rec_of(QUIB_HYPERCALL_HALT);
    // Through uint32_t, so that a negative status is not sign-extended: -1 is logged as
    // 4294967295, and rep_halt() compares in the same form.
    r.val[0] = static_cast<uint32_t>(exit_status);
    append(&r);
    flush();
}

void rec_fatal(struct quib *, const char *)
{
    // The hypercall that failed has no record. A replay that gets as far ends there with
    // STATUS_LOG_ENDED, unless it fails on its own first.
    flush();
}

/* SIGINT, SIGTERM: the whole records so far go out, then the launcher's handler ends the run. */
void on_exit_signal(int signo)
{
    // Uses write() directly and not write_all(), which could end the run through quib_die_errno(),
    // something a signal handler must not do. An error here just drops the rest of the buffer.
    if (logfd >= 0 && nbuf > 0) {
        const uint8_t *p = logbuf;
        size_t n = static_cast<size_t>(nbuf);
        while (n) {
            ssize_t w = write(logfd, p, n);
            if (w <= 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            p += w;
            n -= static_cast<size_t>(w);
        }
        nbuf = 0;
    }
    const struct sigaction &old = exit_handlers[signo == SIGINT ? 0 : 1];
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
        old.sa_handler(signo);
        return;
    }
    // The signal is blocked while its handler runs, so the raised one stays pending and ends the
    // process by the default action as soon as this function returns.
    signal(signo, SIG_DFL);
    raise(signo);
}

/* The MAC the net module will give the guest, asked of its handler on a spare spot of the boot page. */
bool recorded_mac(struct quib *quib, uint8_t mac[6])
{
    if (!served[QUIB_HYPERCALL_NETINFO])
        return false;
    constexpr quib_gpa_t spare = X86_BOOT_INFO_GPA + 0x800;
    static_assert(spare >= X86_BOOT_INFO_GPA + sizeof(struct quib_boot_info) && spare + 6 < X86_CMDLINE_GPA,
                  "inside the boot page, past the boot information");
    uint8_t saved[6];
    // The six bytes are put back after the call, so the boot page the guest sees is the same as
    // without recording.
    memcpy(saved, quib->mem + spare, 6);
    served[QUIB_HYPERCALL_NETINFO](quib, spare);
    memcpy(mac, quib->mem + spare, 6);
    memcpy(quib->mem + spare, saved, 6);
    return true;
}

void setup_record(struct quib *quib)
{
    // Bit nr is set for each hypercall that is recorded: numbers 1, 2 and 3 give 2 + 4 + 8 = 14. A
    // replay fills exactly these slots and leaves the others empty.
    uint64_t mask = 0;
    for (int nr = 1; nr < QUIB_HYPERCALL_MAX; nr++) {
        if (!quib_core_hypercalls[nr] || !recorders[nr])
            continue;
        served[nr] = quib_core_hypercalls[nr];
        mask |= 1u << nr;
    }

    // O_EXCL makes an existing file an error, so an earlier log is not overwritten. Mode 0600
    // because the log holds the guest's console text, disk sectors and network frames.
    logfd = open(record_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (logfd < 0)
        quib_die_errno("Could not create the replay log: %s", record_path);

    uint8_t kernel_hash[QUIB_SHA256_SIZE], cpuid_hash[QUIB_SHA256_SIZE], mac[6];
    hash_kernel(kernel_hash);
    hash_cpuid(quib, cpuid_hash);
    char options[QUIB_CMDLINE_AREA_SIZE];
    size_t nopt = 0;
    options[0] = 0;
    for (int i = 0; i < quib_monitor_noptions; i++) {
        const char *o = quib_monitor_options[i];
        if (own_option(o))
            continue;
        // snprintf returns the length it needed, so a value not below the room left means the text
        // was cut. After "--mem=512" nopt is 9, and " --gdb=0" adds 8 to make 17.
        int n = snprintf(options + nopt, sizeof(options) - nopt, "%s%s", nopt ? " " : "", o);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(options) - nopt)
            quib_die("--record: the monitor's options are too long to note (max=%zu characters)", sizeof(options) - 1);
        nopt += static_cast<size_t>(n);
    }
    struct quib_replay_rec h = rec_of(QUIB_REPLAY_START);
    h.val[0] = quib->mem_size;
    memcpy(&h.val[1], quib->mem + TSC_FREQ_GPA, sizeof(uint64_t));
    h.val[2] = mask;
    h.str[0] = kernel_hash;
    h.len[0] = sizeof(kernel_hash);
    h.str[1] = reinterpret_cast<const uint8_t *>(guest_cmdline(quib));
    h.len[1] = strlen(guest_cmdline(quib));
    h.str[2] = mac;
    // Length 0 when there is no net module to ask; mac is then left unset and must not be read.
    h.len[2] = recorded_mac(quib, mac) ? 6 : 0;
    h.str[3] = cpuid_hash;
    h.len[3] = sizeof(cpuid_hash);
    // A note for whoever reads the log; setup_replay() does not compare it.
    h.str[4] = reinterpret_cast<const uint8_t *>(options);
    h.len[4] = nopt;
    // Written past the buffer, which is still empty, so the magic comes first in the file. The
    // start record follows and is flushed at once: a run that ends early still leaves a log with
    // its start.
    write_all(logfd, reinterpret_cast<const uint8_t *>(QUIB_REPLAY_MAGIC), sizeof(QUIB_REPLAY_MAGIC));
    append(&h);
    flush();

    for (int nr = 1; nr < QUIB_HYPERCALL_MAX; nr++)
        if (served[nr])
            quib_core_hypercalls[nr] = recorders[nr];
    QUIB_ASSERT(quib_core_register_halt_hook(rec_halt) == 0);
    QUIB_ASSERT(quib_core_register_fatal_hook(quib, rec_fatal) == 0);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_exit_signal;
    // All signals are blocked while the handler runs, so SIGTERM cannot break into the one for
    // SIGINT and write the same bytes.
    sigfillset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, &exit_handlers[0]) == -1 || sigaction(SIGTERM, &sa, &exit_handlers[1]) == -1)
        quib_die_errno("Could not install signal handler");
}

/* ---- Replaying ------------------------------------------------------------- */

struct quib_replay_log replay_log;
// Index of the record that answers the next hypercall. The replay handlers advance it as their
// last step, so a message from stop() names the record being compared; quib_replay_seek() can set
// it back.
uint64_t position;
uint64_t printed; /* puts records below this index are on the console already */

uint64_t guest_rip(struct quib *quib)
{
    // 0 when the registers cannot be read: the message about the divergence goes out all the same.
    struct kvm_regs regs;
    return quib_vcpu_get_regs(quib, &regs) ? regs.rip : 0;
}

/* One line naming the hypercall, a stop gdb sees if it is attached, and the status. */
[[noreturn]] __attribute__((format(printf, 4, 5))) void stop(struct quib *quib, int nr, int status, const char *fmt,
                                                             ...)
{
    char what[256], line[400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof(what), fmt, ap);
    va_end(ap);
    snprintf(line, sizeof(line), "Replay %s at hypercall %" PRIu64 " (%s, num=%d, rip=0x%" PRIx64 "): %s",
             status == STATUS_DIVERGED ? "diverged" : "log ends", position, quib_replay_name(nr), nr, guest_rip(quib),
             what);
    // The reporter is optional. The line also goes out as a warning, so it is seen without a
    // debugger attached.
    if (quib_report_fatal)
        quib_report_fatal(line);
    quib_warn("%s", line);
    quib_exit(status);
}

/* The record answering this hypercall: the log's next, which must be for the same number. */
void next(struct quib *quib, int nr, struct quib_replay_rec *r)
{
    if (position >= replay_log.count)
        stop(quib, nr, STATUS_LOG_ENDED, "the recorded run stopped before it");
    // Only looks the record up. The caller advances position once its comparisons have passed.
    quib_replay_log_get(&replay_log, position, r);
    if (r->nr != nr)
        stop(quib, nr, STATUS_DIVERGED, "the recorded run made %s (num=%d) here", quib_replay_name(r->nr), r->nr);
}

/* Where two byte strings first differ, for the message. */
void compare_bytes(struct quib *quib, int nr, const char *what, const uint8_t *rec, size_t rlen, const uint8_t *now,
                   size_t nlen)
{
    // The test for two empty strings comes before memcmp, which must not be given a null pointer
    // even for 0 bytes.
    if (rlen == nlen && (rlen == 0 || memcmp(rec, now, rlen) == 0))
        return;
    // When one string is the start of the other, the difference is at the shorter one's length:
    // recorded "abc" against "abcd" gives byte 3, against "abd" byte 2.
    size_t i = 0;
    while (i < rlen && i < nlen && rec[i] == now[i])
        i++;
    stop(quib, nr, STATUS_DIVERGED, "%s differs at byte %zu (recorded %zu bytes, now %zu)", what, i, rlen, nlen);
}

void compare_value(struct quib *quib, int nr, const char *what, uint64_t rec, uint64_t now)
{
    if (rec != now)
        stop(quib, nr, STATUS_DIVERGED, "%s differs (recorded %" PRIu64 ", now %" PRIu64 ")", what, rec, now);
}

int ret_of(uint64_t code)
{
    return code ? -1 : 0;
}

void rep_walltime(struct quib *quib, quib_gpa_t gpa)
{
    void *t = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_walltime));
    struct quib_replay_rec r;
    next(quib, QUIB_HYPERCALL_WALLTIME, &r);
    QUIB_REC_SET(t, quib_walltime, nsecs, r.val[0]);
    position++;
}

void console(const uint8_t *p, size_t len)
{
    while (len) {
        ssize_t w = write(STDOUT_FILENO, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return; /* a console that takes no more: the rest is dropped, as in the recorded run */
        p += w;
        len -= static_cast<size_t>(w);
    }
}

void rep_puts(struct quib *quib, quib_gpa_t gpa)
{
    void *p = QUIB_CHECKED_GPA_P(quib, gpa, sizeof(struct quib_puts));
    quib_gpa_t data = QUIB_REC_GET(p, quib_puts, data);
    size_t len = QUIB_REC_GET(p, quib_puts, len);
    auto *buf = static_cast<const uint8_t *>(QUIB_CHECKED_GPA_P(quib, data, len));
    struct quib_replay_rec r;
    next(quib, QUIB_HYPERCALL_PUTS, &r);
    compare_bytes(quib, QUIB_HYPERCALL_PUTS, "the text put", r.str[0], r.len[0], buf, len);
    // After a seek backwards the guest puts the same text again; it is still compared but not
    // printed twice. With the last text printed from record 9, printed is 10, and going back to
    // record 4 stays silent up to there.
    if (position >= printed) {
        console(r.str[0], r.len[0]);
        printed = position + 1;
    }
    position++;
}

// Returns the recorded result at once, without waiting, so the time the guest spent idle is not
// spent again.
void rep_poll(struct quib *quib, quib_gpa_t gpa)
{
    void *t = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_poll));
    struct quib_replay_rec r;
    next(quib, QUIB_HYPERCALL_POLL, &r);
    compare_value(quib, QUIB_HYPERCALL_POLL, "the time-out", r.val[0], QUIB_REC_GET(t, quib_poll, timeout_nsecs));
    QUIB_REC_SET(t, quib_poll, ret, static_cast<int>(r.val[1]));
    position++;
}

void rep_blkinfo(struct quib *quib, quib_gpa_t gpa)
{
    void *info = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_blkinfo));
    struct quib_replay_rec r;
    next(quib, QUIB_HYPERCALL_BLKINFO, &r);
    QUIB_REC_SET(info, quib_blkinfo, sector_size, r.val[0]);
    QUIB_REC_SET(info, quib_blkinfo, num_sectors, r.val[1]);
    QUIB_REC_SET(info, quib_blkinfo, rw, static_cast<int>(r.val[2]));
    position++;
}

void rep_blkwrite(struct quib *quib, quib_gpa_t gpa)
{
    void *wr = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_blkwrite));
    uint64_t sector = QUIB_REC_GET(wr, quib_blkwrite, sector);
    size_t len = QUIB_REC_GET(wr, quib_blkwrite, len);
    auto *buf = static_cast<const uint8_t *>(QUIB_CHECKED_GPA_P(quib, QUIB_REC_GET(wr, quib_blkwrite, data), len));
    struct quib_replay_rec r;
    next(quib, QUIB_HYPERCALL_BLKWRITE, &r);
    compare_value(quib, QUIB_HYPERCALL_BLKWRITE, "the sector", r.val[0], sector);
    // Compared before the hash, so that a write of another size is reported as such and not as
    // different data. Nothing is written anywhere.
    compare_value(quib, QUIB_HYPERCALL_BLKWRITE, "the length", r.val[1], len);
    uint8_t hash[QUIB_REPLAY_DATA_HASH_SIZE];
    hash_data(buf, len, hash);
    if (memcmp(hash, r.str[0], sizeof(hash)) != 0)
        stop(quib, QUIB_HYPERCALL_BLKWRITE, STATUS_DIVERGED, "the data written differs (by its SHA-256)");
    QUIB_REC_SET(wr, quib_blkwrite, ret, ret_of(r.val[2]));
    position++;
}

void rep_blkread(struct quib *quib, quib_gpa_t gpa)
{
    void *rd = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_blkread));
    uint64_t sector = QUIB_REC_GET(rd, quib_blkread, sector);
    size_t len = QUIB_REC_GET(rd, quib_blkread, len);
    auto *buf = static_cast<uint8_t *>(QUIB_CHECKED_GPA_W(quib, QUIB_REC_GET(rd, quib_blkread, data), len));
    struct quib_replay_rec r;
    next(quib, QUIB_HYPERCALL_BLKREAD, &r);
    compare_value(quib, QUIB_HYPERCALL_BLKREAD, "the sector", r.val[0], sector);
    compare_value(quib, QUIB_HYPERCALL_BLKREAD, "the length", r.val[1], len);
    // Empty for a read that failed in the recorded run. Otherwise the length is the one the guest
    // asked for, just compared.
    if (r.len[0])
        memcpy(buf, r.str[0], r.len[0]);
    QUIB_REC_SET(rd, quib_blkread, ret, ret_of(r.val[2]));
    position++;
}

void rep_netinfo(struct quib *quib, quib_gpa_t gpa)
{
    void *info = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_netinfo));
    struct quib_replay_rec r;
    next(quib, QUIB_HYPERCALL_NETINFO, &r);
    memcpy(info, r.str[0], 6);
    position++;
}

void rep_netwrite(struct quib *quib, quib_gpa_t gpa)
{
    void *wr = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_netwrite));
    size_t len = QUIB_REC_GET(wr, quib_netwrite, len);
    auto *frame = static_cast<const uint8_t *>(QUIB_CHECKED_GPA_P(quib, QUIB_REC_GET(wr, quib_netwrite, data), len));
    struct quib_replay_rec r;
    next(quib, QUIB_HYPERCALL_NETWRITE, &r);
    compare_bytes(quib, QUIB_HYPERCALL_NETWRITE, "the frame sent", r.str[0], r.len[0], frame, len);
    QUIB_REC_SET(wr, quib_netwrite, ret, ret_of(r.val[0]));
    position++;
}

void rep_netread(struct quib *quib, quib_gpa_t gpa)
{
    void *rd = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_netread));
    quib_gpa_t data = QUIB_REC_GET(rd, quib_netread, data);
    size_t len = QUIB_REC_GET(rd, quib_netread, len);
    // Only the check matters here, and as in the real handler it is for the whole buffer without
    // asking that it be writable; that is tested below for the bytes a frame fills.
    QUIB_CHECKED_GPA_P(quib, data, len);
    struct quib_replay_rec r;
    next(quib, QUIB_HYPERCALL_NETREAD, &r);
    compare_value(quib, QUIB_HYPERCALL_NETREAD, "the buffer size", r.val[0], len);
    if (r.val[1] == 0) {
        /* Where the recorded read() met a read-only page it failed, and left no record. */
        void *buf = quib_raw_gpa_w(quib, data, r.len[0]);
        // Sets errno by hand so that the run ends with the message a failed read() gives in the
        // net module.
        if (!buf) {
            errno = EFAULT;
            quib_die_errno("netread: read failed");
        }
        memcpy(buf, r.str[0], r.len[0]);
        // The guest learns the frame's size from the field that held its buffer's size, so this
        // must come after len was read and compared.
        QUIB_REC_SET(rd, quib_netread, len, r.len[0]);
    }
    QUIB_REC_SET(rd, quib_netread, ret, ret_of(r.val[1]));
    position++;
}

// Indexed by hypercall number, in the same order as recorders; the bits of the log's mask pick the
// entries to install.
const quib_hypercall_fn_t replayers[QUIB_HYPERCALL_MAX] = {
    nullptr,     rep_walltime, rep_puts,     rep_poll,    rep_blkinfo, rep_blkwrite,
    rep_blkread, rep_netinfo,  rep_netwrite, rep_netread, nullptr,
};

void rep_halt(struct quib *quib, int exit_status, void *)
{
    struct quib_replay_rec r;
    next(quib, QUIB_HYPERCALL_HALT, &r);
    compare_value(quib, QUIB_HYPERCALL_HALT, "the exit status", static_cast<uint32_t>(r.val[0]),
                  static_cast<uint32_t>(exit_status));
    position++;
}

void setup_replay(struct quib *quib)
{
    // The net module ignores its option in a replay, so without this check a device named there
    // would be dropped without a word.
    for (int i = 0; i < quib_monitor_noptions; i++) {
        const char *o = quib_monitor_options[i];
        if (strncmp(o, "--net=", 6) == 0 || strncmp(o, "--block=", 8) == 0 || strncmp(o, "--block-ro=", 11) == 0)
            quib_die("--replay opens no device: %s is not taken with it", o);
    }
    int fd = open(replay_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        quib_die_errno("Could not open the replay log: %s", replay_path);
    struct stat st;
    if (fstat(fd, &st) != 0)
        quib_die_errno("Could not open the replay log: %s", replay_path);
    // The size from fstat is the length to map, and it says how much there is to read only for a
    // regular file.
    if (!S_ISREG(st.st_mode))
        quib_die("Replay log %s: not a regular file", replay_path);
    size_t size = static_cast<size_t>(st.st_size);
    /* Private: a log changed under the replay cannot change what was checked. */
    const uint8_t *data = nullptr;
    // mmap refuses a length of 0, so an empty file is not mapped; the parser gets a dummy pointer
    // with size 0 and makes the error message.
    if (size) {
        void *m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (m == MAP_FAILED)
            quib_die_errno("Could not read the replay log: %s", replay_path);
        data = static_cast<const uint8_t *>(m);
    }
    // The mapping outlives the descriptor and is not undone: the records are looked up from the
    // log for as long as the replay runs.
    close(fd);
    char err[200];
    static const uint8_t empty[1] = {0};
    if (!quib_replay_log_read(data ? data : empty, size, &replay_log, err, sizeof(err)))
        quib_die("Replay log %s: %s", replay_path, err);

    const struct quib_replay_rec &h = replay_log.start;
    uint8_t kernel_hash[QUIB_SHA256_SIZE], cpuid_hash[QUIB_SHA256_SIZE];
    hash_kernel(kernel_hash);
    // Another kernel would not make the same hypercalls, so this ends the run, as do another
    // memory size and another command line. A different CPUID table only warns, since the guest
    // may never look at what changed.
    if (memcmp(kernel_hash, h.str[0], QUIB_SHA256_SIZE) != 0) {
        char was[2 * QUIB_SHA256_SIZE + 1], now[2 * QUIB_SHA256_SIZE + 1];
        hex(was, h.str[0], QUIB_SHA256_SIZE);
        hex(now, kernel_hash, QUIB_SHA256_SIZE);
        quib_die("Replay log %s: recorded with another kernel (SHA-256 %.16s..., this one %.16s...)", replay_path, was,
                 now);
    }
    // Sizes are kept in bytes and shown in MiB: 536870912 >> 20 is 512.
    if (h.val[0] != quib->mem_size)
        quib_die("Replay log %s: recorded with --mem=%" PRIu64 ", not --mem=%zu", replay_path, h.val[0] >> 20,
                 quib->mem_size >> 20);
    const char *cmdline = guest_cmdline(quib);
    // The recorded command line carries its length and need not end in a NUL, hence the comparison
    // of lengths first and the %.*s in the message.
    if (h.len[1] != strlen(cmdline) || memcmp(h.str[1], cmdline, h.len[1]) != 0)
        quib_die("Replay log %s: recorded with the guest command line `%.*s', not `%s'", replay_path,
                 static_cast<int>(h.len[1]), reinterpret_cast<const char *>(h.str[1]), cmdline);
    hash_cpuid(quib, cpuid_hash);
    if (memcmp(cpuid_hash, h.str[3], QUIB_SHA256_SIZE) != 0)
        quib_warn("Replay log %s: recorded with another CPUID table; a guest that reads it may diverge", replay_path);
    /* The guest reads the TSC frequency from its boot information: it gets the recorded one. */
    memcpy(quib->mem + TSC_FREQ_GPA, &h.val[1], sizeof(uint64_t));

    /* Every slot is the log's, the core's own included: one the recorded run did not serve stays empty. */
    for (int nr = 1; nr < QUIB_HYPERCALL_MAX; nr++)
        quib_core_hypercalls[nr] = h.val[2] >> nr & 1 ? replayers[nr] : nullptr;
    // The halt is checked through this hook, as it is recorded through one; the table of handlers
    // has no entry for it.
    QUIB_ASSERT(quib_core_register_halt_hook(rep_halt) == 0);
}

int setup(struct quib *quib)
{
    if (record_path && replay_path)
        quib_die("--record and --replay exclude each other");
    if (record_path)
        setup_record(quib);
    else if (replay_path)
        setup_replay(quib);
    return 0;
}

} // namespace

bool quib_replay_active(void)
{
    return replay_path != nullptr;
}

// The number of recorded hypercalls answered so far, or 0 outside a replay.
uint64_t quib_replay_position(void)
{
    return replay_path ? position : 0;
}

// Moves only the place in the log. The caller must put the guest back to the state it had there,
// or the next hypercall is compared with the wrong record. The end itself is allowed: a hypercall
// made from there stops with STATUS_LOG_ENDED.
void quib_replay_seek(uint64_t to)
{
    QUIB_ASSERT(to <= replay_log.count);
    position = to;
}

struct quib_module quib_module_replay = {
    .name = "replay",
    .setup = setup,
    .handle_cmdarg = handle_cmdarg,
    .usage = usage,
};
