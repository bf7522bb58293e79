/*
 * Guest interface: hypercall numbers, argument records and boot information.
 *
 * Shared by the monitor and by guests; types and constants only. Usable from
 * freestanding C and C++ alike. A guest issues a hypercall with a 32-bit OUT
 * of the record's guest physical address to QUIB_HYPERCALL_PORT_BASE + number.
 */
#ifndef QUIB_ABI_H
#define QUIB_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QUIB_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QUIB_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define QUIB_HYPERCALL_PORT_BASE 0x500
#define QUIB_HALT_COOKIE_SIZE 512
#define QUIB_CMDLINE_AREA_SIZE 8192
#define QUIB_BLOCK_SECTOR_SIZE 512

typedef uint64_t quib_gpa_t;

enum quib_hypercall {
    /* 0 is in the port range but has no number and no handler. */
    QUIB_HYPERCALL_WALLTIME = 1,
    QUIB_HYPERCALL_PUTS,
    QUIB_HYPERCALL_POLL,
    QUIB_HYPERCALL_BLKINFO,
    QUIB_HYPERCALL_BLKWRITE,
    QUIB_HYPERCALL_BLKREAD,
    QUIB_HYPERCALL_NETINFO,
    QUIB_HYPERCALL_NETWRITE,
    QUIB_HYPERCALL_NETREAD,
    QUIB_HYPERCALL_HALT,
    QUIB_HYPERCALL_MAX /* number of hypercall slots */
};

struct quib_walltime {
    uint64_t nsecs; /* out: wall-clock time, ns since the Unix epoch */
};

struct quib_puts {
    quib_gpa_t data; /* in: first byte to print */
    size_t len;      /* in: number of bytes */
};

/* A descriptor whose link went down (its peer hung up) is no input: the wait goes on. */
struct quib_poll {
    uint64_t timeout_nsecs; /* in: longest wait; 0 checks without waiting */
    int ret;                /* out: descriptors with input; 0 on time-out */
};

struct quib_halt {
    quib_gpa_t cookie; /* in: 0 or a QUIB_HALT_COOKIE_SIZE area for halt hooks */
    int exit_status;   /* in: the monitor's exit status */
};

/*
 * Block storage, served only by a monitor built with the block module and
 * given a device. A blkwrite or blkread moves len bytes, a whole number of
 * sectors and at least one, between the data range and the device from
 * sector on; one that breaks a rule (length, capacity, a write to a
 * read-only device) gets ret -1 and changes nothing.
 */
struct quib_blkinfo {
    uint64_t sector_size; /* out: QUIB_BLOCK_SECTOR_SIZE */
    uint64_t num_sectors; /* out: capacity in sectors */
    int rw;               /* out: 1 writable, 0 read-only */
};

struct quib_blkwrite {
    uint64_t sector; /* in: first sector */
    quib_gpa_t data; /* in: bytes to write */
    size_t len;      /* in: number of bytes */
    int ret;         /* out: 0 written, -1 refused */
};

struct quib_blkread {
    uint64_t sector; /* in: first sector */
    quib_gpa_t data; /* in: buffer */
    size_t len;      /* in: number of bytes */
    int ret;         /* out: 0 read, -1 refused */
};

struct quib_netinfo {
    uint8_t mac_address[6]; /* out: the guest's MAC, first octet first */
};

struct quib_netwrite {
    quib_gpa_t data; /* in: frame */
    size_t len;      /* in: frame length */
    /*
     * out: 0 once sent; -1 when the host could not take the frame now (its
     * queue is full, or the peer of a socket has gone): the frame is dropped,
     * as a NIC drops on a full queue, and the guest may send again later.
     */
    int ret;
};

struct quib_netread {
    quib_gpa_t data; /* in: receive buffer */
    size_t len;      /* in: buffer size; out: frame length when ret is 0 */
    int ret;         /* out: 0 a frame was received, -1 none was waiting */
};

struct quib_cpu_boot_info {
    uint64_t tsc_freq; /* TSC frequency in Hz */
};

struct quib_boot_info {
    uint64_t mem_size;   /* bytes of guest memory */
    uint64_t kernel_end; /* first address past the loaded kernel */
    quib_gpa_t cmdline;  /* guest command line, NUL-terminated */
    struct quib_cpu_boot_info cpu;
};

QUIB_STATIC_ASSERT(sizeof(struct quib_walltime) == 8, "walltime size");
QUIB_STATIC_ASSERT(offsetof(struct quib_walltime, nsecs) == 0, "walltime.nsecs");
QUIB_STATIC_ASSERT(sizeof(struct quib_puts) == 16, "puts size");
QUIB_STATIC_ASSERT(offsetof(struct quib_puts, data) == 0, "puts.data");
QUIB_STATIC_ASSERT(offsetof(struct quib_puts, len) == 8, "puts.len");
QUIB_STATIC_ASSERT(sizeof(struct quib_poll) == 16, "poll size");
QUIB_STATIC_ASSERT(offsetof(struct quib_poll, timeout_nsecs) == 0, "poll.timeout_nsecs");
QUIB_STATIC_ASSERT(offsetof(struct quib_poll, ret) == 8, "poll.ret");
QUIB_STATIC_ASSERT(sizeof(struct quib_halt) == 16, "halt size");
QUIB_STATIC_ASSERT(offsetof(struct quib_halt, cookie) == 0, "halt.cookie");
QUIB_STATIC_ASSERT(offsetof(struct quib_halt, exit_status) == 8, "halt.exit_status");
QUIB_STATIC_ASSERT(sizeof(struct quib_blkinfo) == 24, "blkinfo size");
QUIB_STATIC_ASSERT(offsetof(struct quib_blkinfo, sector_size) == 0, "blkinfo.sector_size");
QUIB_STATIC_ASSERT(offsetof(struct quib_blkinfo, num_sectors) == 8, "blkinfo.num_sectors");
QUIB_STATIC_ASSERT(offsetof(struct quib_blkinfo, rw) == 16, "blkinfo.rw");
QUIB_STATIC_ASSERT(sizeof(struct quib_blkwrite) == 32, "blkwrite size");
QUIB_STATIC_ASSERT(offsetof(struct quib_blkwrite, sector) == 0, "blkwrite.sector");
QUIB_STATIC_ASSERT(offsetof(struct quib_blkwrite, data) == 8, "blkwrite.data");
QUIB_STATIC_ASSERT(offsetof(struct quib_blkwrite, len) == 16, "blkwrite.len");
QUIB_STATIC_ASSERT(offsetof(struct quib_blkwrite, ret) == 24, "blkwrite.ret");
QUIB_STATIC_ASSERT(sizeof(struct quib_blkread) == 32, "blkread size");
QUIB_STATIC_ASSERT(offsetof(struct quib_blkread, sector) == 0, "blkread.sector");
QUIB_STATIC_ASSERT(offsetof(struct quib_blkread, data) == 8, "blkread.data");
QUIB_STATIC_ASSERT(offsetof(struct quib_blkread, len) == 16, "blkread.len");
QUIB_STATIC_ASSERT(offsetof(struct quib_blkread, ret) == 24, "blkread.ret");
QUIB_STATIC_ASSERT(sizeof(struct quib_netinfo) == 6, "netinfo size");
QUIB_STATIC_ASSERT(offsetof(struct quib_netinfo, mac_address) == 0, "netinfo.mac_address");
QUIB_STATIC_ASSERT(sizeof(struct quib_netwrite) == 24, "netwrite size");
QUIB_STATIC_ASSERT(offsetof(struct quib_netwrite, data) == 0, "netwrite.data");
QUIB_STATIC_ASSERT(offsetof(struct quib_netwrite, len) == 8, "netwrite.len");
QUIB_STATIC_ASSERT(offsetof(struct quib_netwrite, ret) == 16, "netwrite.ret");
QUIB_STATIC_ASSERT(sizeof(struct quib_netread) == 24, "netread size");
QUIB_STATIC_ASSERT(offsetof(struct quib_netread, data) == 0, "netread.data");
QUIB_STATIC_ASSERT(offsetof(struct quib_netread, len) == 8, "netread.len");
QUIB_STATIC_ASSERT(offsetof(struct quib_netread, ret) == 16, "netread.ret");
QUIB_STATIC_ASSERT(sizeof(struct quib_cpu_boot_info) == 8, "cpu boot info size");
QUIB_STATIC_ASSERT(offsetof(struct quib_cpu_boot_info, tsc_freq) == 0, "cpu.tsc_freq");
QUIB_STATIC_ASSERT(sizeof(struct quib_boot_info) == 32, "boot info size");
QUIB_STATIC_ASSERT(offsetof(struct quib_boot_info, mem_size) == 0, "boot.mem_size");
QUIB_STATIC_ASSERT(offsetof(struct quib_boot_info, kernel_end) == 8, "boot.kernel_end");
QUIB_STATIC_ASSERT(offsetof(struct quib_boot_info, cmdline) == 16, "boot.cmdline");
QUIB_STATIC_ASSERT(offsetof(struct quib_boot_info, cpu) == 24, "boot.cpu");

#endif /* QUIB_ABI_H */
