// The block module's host side without a guest: its handlers on a VM handle
// over a plain buffer, against real files. pread, pwrite and fdatasync are
// wrapped at link time: the wrappers pass every call on to the system, and
// can first fail one with EINTR or shorten it, as the kernel may.
//
// The module's options and the core's tables are process-wide, so each test
// does its work in a child (a death test) and reports a transcript.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fake_vm.h"
#include "block_pattern.h"
#include "quib_hooks.h"
#include "quib_report.h"
#include "quib_vm.h"
#include "runner.h"
#include "util.h"

// Drives the block module through its real entry points and checks what reaches the file, the
// guest buffer and standard error. A test lays down a patterned file, and a child process then
// sets up a fake VM, attaches the module with its options and issues requests through the core's
// hypercall table. The wrappers read their orders from the shared inject state and count calls
// there, so a test sets it after attach and just before the request it measures. The parent
// matches exit status and transcript, then removes the file.
extern struct quib_module quib_module_block;

namespace {

// Shared by the wrappers and zero at start, which means plain pass-through. eintr_left is one
// budget for reads and writes together, and calls counts the failed attempts too.
struct {
    int eintr_left;   // calls to fail with EINTR before any goes through
    size_t max_chunk; // 0, or the most bytes one call moves
    int calls, syncs;
} inject;

} // namespace

// The linker's wrap option turns calls of pread into __wrap_pread and binds __real_pread to the
// system's function. C linkage keeps these names unmangled so that they match.
extern "C" ssize_t __real_pread(int fd, void *buf, size_t n, off_t off);
extern "C" ssize_t __real_pwrite(int fd, const void *buf, size_t n, off_t off);
extern "C" int __real_fdatasync(int fd);

extern "C" ssize_t __wrap_pread(int fd, void *buf, size_t n, off_t off)
{
    inject.calls++;
    if (inject.eintr_left > 0) {
        inject.eintr_left--;
        errno = EINTR;
        return -1;
    }
    // Shortening the request gives a true short transfer: the file offset and the returned count
    // stay honest, so the caller has to continue from where the call stopped.
    return __real_pread(fd, buf, inject.max_chunk && n > inject.max_chunk ? inject.max_chunk : n, off);
}

extern "C" ssize_t __wrap_pwrite(int fd, const void *buf, size_t n, off_t off)
{
    inject.calls++;
    if (inject.eintr_left > 0) {
        inject.eintr_left--;
        errno = EINTR;
        return -1;
    }
    return __real_pwrite(fd, buf, inject.max_chunk && n > inject.max_chunk ? inject.max_chunk : n, off);
}

extern "C" int __wrap_fdatasync(int fd)
{
    inject.syncs++;
    return __real_fdatasync(fd);
}

namespace {

// The request record at 0x100 and the data at 0x1000 never overlap, and the largest range touched,
// 8192 bytes from DATA, ends at 0x3000, well inside the buffer. The backing file is 16 sectors of
// 512 bytes, 8192 in all.
constexpr size_t MEM_SIZE = 0x10000;
constexpr uint64_t SECTORS = 16;
constexpr quib_gpa_t REC = 0x100;
constexpr quib_gpa_t DATA = 0x1000;

using quibtest::fake_vm;
using quibtest::init_vm;
using quibtest::say;
static_assert(MEM_SIZE == 0x10000, "init_vm's default size");

// Each byte depends on its absolute file offset, so data moved to or from the wrong place shows up
// as a mismatch.
std::string pattern_file(uint64_t bytes)
{
    std::vector<uint8_t> v(bytes);
    for (uint64_t i = 0; i < bytes; i++)
        v[i] = block_pattern(i);
    return quibtest::temp_file(v, "blkio");
}

// Takes the options and sets the module up, as the launcher would.
void attach(fake_vm *vm, const std::vector<std::string> &opts)
{
    static std::vector<std::string> keep; // the module keeps pointers into its options
    // The copies are writable, as handle_cmdarg wants, and static, so they outlive this call. A
    // second attach in the same process would replace strings the module may still point to, so
    // each child attaches once.
    keep = opts;
    for (std::string &o : keep)
        if (quib_module_block.handle_cmdarg(o.data()) != 0)
            quib_die("option refused: %s", o.c_str());
    // Setup runs after all options are taken. Either failure ends the child with status 1 and a
    // message, which no expected transcript matches.
    if (quib_module_block.setup(&vm->q) != 0)
        quib_die("setup failed");
}

// Fills the three 8-byte input fields at offsets 0, 8 and 16. The result field behind them is left
// alone, so a test can tell whether the handler wrote it.
void put_request(fake_vm *vm, uint64_t sector, quib_gpa_t data, size_t len)
{
    uint8_t *r = vm->buf.data() + REC;
    memcpy(r, &sector, 8);
    memcpy(r + 8, &data, 8);
    memcpy(r + 16, &len, 8);
}

// The result is a 4-byte int at offset 24, right after the inputs; bytes 28 to 31 are padding.
int ret_of(fake_vm *vm)
{
    int ret;
    memcpy(&ret, vm->buf.data() + REC + 24, sizeof(ret));
    return ret;
}

// Needs attach first, since the request goes through the core's table to the module's handler. A
// fatal error in the handler ends the process, so this then never returns.
int call(fake_vm *vm, int nr, uint64_t sector, quib_gpa_t data, size_t len)
{
    put_request(vm, sector, data, len);
    quib_core_hypercalls[nr](&vm->q, REC);
    return ret_of(vm);
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
    // The 4096 bytes of slack let a file that grew show its larger size instead of being cut to
    // the expected one.
    std::vector<uint8_t> v(SECTORS * 512 + 4096);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Calls the system's pread directly, so that checking the file neither uses up injected faults
    // nor adds to the call count. A failed open or read yields an empty vector.
    ssize_t n = __real_pread(fd, v.data(), v.size(), 0);
    close(fd);
    v.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return v;
}

// Death-test bodies go through a call, so that their commas stay out of the macro's arguments.
template <typename F>
void child(F body)
{
    body();
}

TEST(BlockIo, InterruptedAndShortTransfersMoveEveryByte)
{
    std::string path = pattern_file(SECTORS * 512);
    // The child's changes to memory and to inject vanish with it, while its changes to the file
    // remain. The path is made and removed by the parent for that reason.
    EXPECT_EXIT((child([&] {
                    fake_vm vm;
                    init_vm(&vm);
                    attach(&vm, {"--block=" + path});
                    for (size_t i = 0; i < 4096; i++)
                        vm.buf[DATA + i] = block_written(512 + i);
                    // Two interrupted calls, then 4096 bytes in pieces of at most 1000: four full
                    // ones and one of 96. That makes the 7 calls in the transcript.
                    inject = {.eintr_left = 2, .max_chunk = 1000, .calls = 0, .syncs = 0};
                    int ret = call(&vm, QUIB_HYPERCALL_BLKWRITE, 1, DATA, 4096);
                    say("write ret=%d calls=%d", ret, inject.calls);
                    std::vector<uint8_t> f = file_bytes(path);
                    bool same = f.size() == SECTORS * 512;
                    // Sector 1 and 4096 bytes cover offsets 512 to 4607; everything around them
                    // must still hold the original pattern.
                    for (size_t i = 0; same && i < f.size(); i++)
                        same = f[i] == (i >= 512 && i < 512 + 4096 ? block_written(i) : block_pattern(i));
                    say("file %s", same ? "as written" : "differs");

                    // Clears more than the read will fill, so that the byte just past its end is
                    // known to be zero and reveals an overrun.
                    memset(vm.buf.data() + DATA, 0, 8192);
                    inject = {.eintr_left = 3, .max_chunk = 700, .calls = 0, .syncs = 0};
                    // Sector 9 starts at byte 4608, just past the earlier write, and 3584 bytes
                    // reach exactly to the end of the file. Three interruptions, five pieces of
                    // 700 and one of 84 make 9 calls.
                    ret = call(&vm, QUIB_HYPERCALL_BLKREAD, 9, DATA, 3584);
                    same = true;
                    for (size_t i = 0; i < 3584; i++)
                        same = same && vm.buf[DATA + i] == block_pattern(9 * 512 + i);
                    say("read ret=%d calls=%d %s, after it %s", ret, inject.calls, same ? "match" : "differs",
                        vm.buf[DATA + 3584] == 0 ? "untouched" : "overrun");
                    exit(0);
                })),
                testing::ExitedWithCode(0),
                "^write ret=0 calls=7\nfile as written\nread ret=0 calls=9 match, after it untouched\n$");
    unlink(path.c_str());
}

// Every handler writes its result fields and nothing else of its record.
TEST(BlockIo, PaddingAndInputFieldsUntouched)
{
    std::string path = pattern_file(SECTORS * 512);
    EXPECT_EXIT((child([&] {
                    fake_vm vm;
                    init_vm(&vm);
                    attach(&vm, {"--block-ro=" + path});
                    // The record is not prepared here: the expected padding relies on init_vm
                    // having left the buffer filled with 0x5a.
                    quib_core_hypercalls[QUIB_HYPERCALL_BLKINFO](&vm.q, REC);
                    uint64_t ss, n;
                    int rw;
                    memcpy(&ss, &vm.buf[REC], 8);
                    memcpy(&n, &vm.buf[REC + 8], 8);
                    memcpy(&rw, &vm.buf[REC + 16], 4);
                    say("info %lu %lu %d pad %02x%02x%02x%02x", ss, n, rw, vm.buf[REC + 20], vm.buf[REC + 21],
                        vm.buf[REC + 22], vm.buf[REC + 23]);
                    for (int nr : {QUIB_HYPERCALL_BLKREAD, QUIB_HYPERCALL_BLKWRITE}) {
                        // Covers the whole 32-byte record, including the result, so the previous
                        // handler's ret cannot pass for this one's.
                        memset(&vm.buf[REC], 0x5a, 32);
                        // The device is attached read-only, so the read succeeds and the write
                        // must return -1, with the inputs intact in both cases.
                        int ret = call(&vm, nr, 2, DATA, 1024);
                        uint64_t sector, data, len;
                        memcpy(&sector, &vm.buf[REC], 8);
                        memcpy(&data, &vm.buf[REC + 8], 8);
                        memcpy(&len, &vm.buf[REC + 16], 8);
                        say("%d ret=%d in %lu %#lx %lu pad %02x%02x%02x%02x", nr, ret, sector, data, len,
                            vm.buf[REC + 28], vm.buf[REC + 29], vm.buf[REC + 30], vm.buf[REC + 31]);
                    }
                    exit(0);
                })),
                testing::ExitedWithCode(0),
                "^info 512 16 0 pad 5a5a5a5a\n6 ret=0 in 2 0x1000 1024 pad 5a5a5a5a\n5 ret=-1 in 2 0x1000 1024 pad "
                "5a5a5a5a\n$");
    unlink(path.c_str());
}

TEST(BlockIo, SyncOptionFlushesEveryWriteAndNothingElse)
{
    std::string path = pattern_file(SECTORS * 512);
    // The second child gets the file as the first one changed it, which does no harm because only
    // flushes are counted.
    for (bool sync : {false, true}) {
        EXPECT_EXIT((child([&] {
                        fake_vm vm;
                        init_vm(&vm);
                        std::vector<std::string> opts = {"--block=" + path};
                        if (sync)
                            opts.push_back("--block-sync");
                        attach(&vm, opts);
                        // Drops anything counted during attach and leaves the transfers
                        // undisturbed.
                        inject = {};
                        call(&vm, QUIB_HYPERCALL_BLKWRITE, 0, DATA, 512);
                        call(&vm, QUIB_HYPERCALL_BLKWRITE, 3, DATA, 2048);
                        call(&vm, QUIB_HYPERCALL_BLKREAD, 0, DATA, 512);
                        // Sector 99 lies beyond the 16 the file has. With the option on, only the
                        // two accepted writes count, hence 2.
                        call(&vm, QUIB_HYPERCALL_BLKWRITE, 99, DATA, 512); // refused: nothing to flush
                        say("syncs=%d", inject.syncs);
                        exit(0);
                    })),
                    testing::ExitedWithCode(0), sync ? "^syncs=2\n$" : "^syncs=0\n$");
    }
    unlink(path.c_str());
}

// Fatal messages start with the invocation name, so the expected text is built from it at run
// time.
const std::string prefix = std::string(program_invocation_short_name) + ": ";

TEST(BlockIo, WriteErrorEndsTheRunNamingCallAndError)
{
    std::string path = pattern_file(SECTORS * 512);
    EXPECT_EXIT((child([&] {
                    fake_vm vm;
                    init_vm(&vm);
                    attach(&vm, {"--block=" + path});
                    // The file is 8 KiB; past a 4 KiB size limit pwrite fails with EFBIG.
                    signal(SIGXFSZ, SIG_IGN);
                    // Set after attach and only in the child. Sector 10 starts at byte 5120,
                    // already past the limit, so the very first byte fails; with SIGXFSZ ignored
                    // the process gets the error instead of being killed.
                    struct rlimit rl = {4096, 4096};
                    setrlimit(RLIMIT_FSIZE, &rl);
                    call(&vm, QUIB_HYPERCALL_BLKWRITE, 10, DATA, 512);
                    // Reached only if the handler returned to its caller; status 0 then fails the
                    // test, which wants 1.
                    exit(0);
                })),
                testing::ExitedWithCode(1), "^" + prefix + "blkwrite: pwrite failed at byte 5120: File too large\n$");
    unlink(path.c_str());
}

TEST(BlockIo, DeviceThatShrankEndsTheRunOnRead)
{
    std::string path = pattern_file(SECTORS * 512);
    EXPECT_EXIT((child([&] {
                    fake_vm vm;
                    init_vm(&vm);
                    attach(&vm, {"--block=" + path});
                    // Shrinks the file behind the module's back, after attach. Status 2 keeps a
                    // failed truncate apart from the expected exit.
                    if (truncate(path.c_str(), 2048 + 100) != 0)
                        exit(2);
                    // Sector 4 starts at byte 2048, where 100 bytes are left. The read gets those
                    // and then meets the end of the file at 2148, the offset in the message.
                    call(&vm, QUIB_HYPERCALL_BLKREAD, 4, DATA, 1024);
                    exit(0);
                })),
                testing::ExitedWithCode(1),
                "^" + prefix + "blkread: pread failed at byte 2148: the device ended early\n$");
    unlink(path.c_str());
}

} // namespace
