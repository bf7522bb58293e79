/*
 * The "block" module: one block device for the guest, backed by a regular
 * file, a host block device or a descriptor inherited from the parent, and
 * its three hypercalls. I/O is synchronous: one pread or pwrite per request,
 * straight between the device and guest memory, so nothing is registered
 * for poll. Without a --block option the module registers nothing at all.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quib.h"

namespace {

constexpr uint64_t SECTOR = QUIB_BLOCK_SECTOR_SIZE;

const char *blockpath; /* last --block= or --block-ro= value; points into argv */
bool block_ro;         /* the last of them was --block-ro= */
bool block_sync;       /* --block-sync: each write reaches stable storage before it returns */
int blockfd = -1;
uint64_t num_sectors;

const char *usage(void)
{
    return "[ --block=FILE ] (file or block device for the guest's storage, or @NN fd)\n"
           "    [ --block-ro=FILE ] (the same, read-only to the guest)\n"
           "    [ --block-sync ] (writes reach stable storage before they return)";
}

int handle_cmdarg(char *cmdarg)
{
    if (strncmp(cmdarg, "--block=", 8) == 0) {
        blockpath = cmdarg + 8;
        block_ro = false;
        return 0;
    }
    if (strncmp(cmdarg, "--block-ro=", 11) == 0) {
        blockpath = cmdarg + 11;
        block_ro = true;
        return 0;
    }
    if (strcmp(cmdarg, "--block-sync") == 0) {
        block_sync = true;
        return 0;
    }
    return -1;
}

/* The descriptor behind --block=@NN, which must allow what the guest may do. */
int adopt(const char *name)
{
    int fd = atoi(name + 1);
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1)
        quib_die_errno("Could not open block device: %s", name);
    int mode = fl & O_ACCMODE;
    if (mode == O_WRONLY || (!block_ro && mode != O_RDWR))
        quib_die("Could not open block device: %s: descriptor not open for %s", name,
                 block_ro ? "reading" : "reading and writing");
    /* Appending, every pwrite would land at the end whatever its offset, and still report success. */
    if (!block_ro && (fl & O_APPEND))
        quib_die("Could not open block device: %s: descriptor open for appending", name);
    return fd;
}

/* Whole sectors only: a tail shorter than a sector is never read or written. */
uint64_t device_sectors(int fd, const char *name)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        quib_die_errno("Could not open block device: %s", name);
    uint64_t bytes;
    if (S_ISREG(st.st_mode)) {
        bytes = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            quib_die_errno("Could not open block device: %s: ioctl (BLKGETSIZE64) failed", name);
    } else {
        quib_die("Could not open block device: %s: neither a regular file nor a block device", name);
    }
    if (bytes % SECTOR)
        quib_warn("Block device %s: ignoring its last %" PRIu64 " bytes, less than a sector", name, bytes % SECTOR);
    return bytes / SECTOR;
}

/*
 * The request's rules: whole sectors, at least one, all inside the device.
 * The comparison is arranged so that sector + count cannot overflow.
 */
bool request_ok(uint64_t sector, size_t len)
{
    if (len == 0 || len % SECTOR)
        return false;
    return sector < num_sectors && len / SECTOR <= num_sectors - sector;
}

/*
 * Interrupted or short transfers go on where they stopped; anything else
 * ends the run, naming the hypercall, the call and the error.
 */
void transfer(bool write, uint8_t *buf, size_t len, uint64_t sector)
{
    const char *what = write ? "blkwrite: pwrite" : "blkread: pread";
    off_t off = static_cast<off_t>(sector * SECTOR);
    while (len) {
        ssize_t n = write ? pwrite(blockfd, buf, len, off) : pread(blockfd, buf, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            quib_die_errno("%s failed at byte %jd", what, static_cast<intmax_t>(off));
        if (n == 0)
            quib_die("%s failed at byte %jd: %s", what, static_cast<intmax_t>(off),
                     write ? "nothing written" : "the device ended early");
        buf += n;
        len -= static_cast<size_t>(n);
        off += n;
    }
    if (write && block_sync) {
        while (fdatasync(blockfd) != 0)
            if (errno != EINTR)
                quib_die_errno("blkwrite: fdatasync failed");
    }
}

void hypercall_blkinfo(struct quib *quib, quib_gpa_t gpa)
{
    void *info = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_blkinfo));
    QUIB_REC_SET(info, quib_blkinfo, sector_size, SECTOR);
    QUIB_REC_SET(info, quib_blkinfo, num_sectors, num_sectors);
    QUIB_REC_SET(info, quib_blkinfo, rw, block_ro ? 0 : 1);
}

void hypercall_blkwrite(struct quib *quib, quib_gpa_t gpa)
{
    void *wr = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_blkwrite));
    uint64_t sector = QUIB_REC_GET(wr, quib_blkwrite, sector);
    quib_gpa_t data = QUIB_REC_GET(wr, quib_blkwrite, data);
    size_t len = QUIB_REC_GET(wr, quib_blkwrite, len);
    /* The monitor only reads the data, so a read-only range may be written out. */
    auto *buf = static_cast<uint8_t *>(QUIB_CHECKED_GPA_P(quib, data, len));
    if (block_ro || !request_ok(sector, len)) {
        QUIB_REC_SET(wr, quib_blkwrite, ret, -1);
        return;
    }
    transfer(true, buf, len, sector);
    QUIB_REC_SET(wr, quib_blkwrite, ret, 0);
}

void hypercall_blkread(struct quib *quib, quib_gpa_t gpa)
{
    void *rd = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_blkread));
    uint64_t sector = QUIB_REC_GET(rd, quib_blkread, sector);
    quib_gpa_t data = QUIB_REC_GET(rd, quib_blkread, data);
    size_t len = QUIB_REC_GET(rd, quib_blkread, len);
    auto *buf = static_cast<uint8_t *>(QUIB_CHECKED_GPA_W(quib, data, len));
    if (!request_ok(sector, len)) {
        QUIB_REC_SET(rd, quib_blkread, ret, -1);
        return;
    }
    transfer(false, buf, len, sector);
    QUIB_REC_SET(rd, quib_blkread, ret, 0);
}

int setup(struct quib *)
{
    if (!blockpath || quib_core_replaying)
        return 0;
    if (blockpath[0] == '@') {
        blockfd = adopt(blockpath);
    } else {
        blockfd = open(blockpath, (block_ro ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (blockfd < 0)
            quib_die_errno("Could not open block device: %s", blockpath);
    }
    num_sectors = device_sectors(blockfd, blockpath);

    QUIB_ASSERT(quib_core_register_hypercall(QUIB_HYPERCALL_BLKINFO, hypercall_blkinfo) == 0);
    QUIB_ASSERT(quib_core_register_hypercall(QUIB_HYPERCALL_BLKWRITE, hypercall_blkwrite) == 0);
    QUIB_ASSERT(quib_core_register_hypercall(QUIB_HYPERCALL_BLKREAD, hypercall_blkread) == 0);
    return 0;
}

} // namespace

struct quib_module quib_module_block = {
    .name = "block",
    .setup = setup,
    .handle_cmdarg = handle_cmdarg,
    .usage = usage,
};
