// The net module's netwrite without a guest: its handler on a VM handle over
// a plain buffer, writing to a real pipe or socket. write and send are wrapped
// at link time: the wrappers pass every call on to the system, and can first
// fail one on the network descriptor with a chosen error, as a full host
// queue does.
//
// The module's options and the core's tables are process-wide, so each case
// does its work in a child (a death test) and reports a transcript.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_vm.h"
#include "messages.h"
#include "quib_hooks.h"
#include "quib_vm.h"
#include "util.h"

namespace {

struct {
    int fd;     // the descriptor whose next write or send fails
    int errnum; // with this error; 0: none left to fail
    int calls;  // writes and sends on that descriptor
} inject = {.fd = -1, .errnum = 0, .calls = 0};

} // namespace

extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);
extern "C" ssize_t __real_send(int fd, const void *buf, size_t n, int flags);

namespace {

// Whether this call on the descriptor fails, once, with the error asked for (set in errno).
bool injected(int fd)
{
    if (fd != inject.fd)
        return false;
    inject.calls++;
    if (!inject.errnum)
        return false;
    errno = inject.errnum;
    inject.errnum = 0;
    return true;
}

} // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    return injected(fd) ? -1 : __real_write(fd, buf, n);
}

extern "C" ssize_t __wrap_send(int fd, const void *buf, size_t n, int flags)
{
    return injected(fd) ? -1 : __real_send(fd, buf, n, flags);
}

namespace {

constexpr quib_gpa_t REC = 0x100;
constexpr quib_gpa_t FRAME = 0x1000;
constexpr char frame[] = "a frame";

// One netwrite of the frame through the handler the module registered; its ret field.
int netwrite(quibtest::fake_vm *vm)
{
    uint64_t data = FRAME, len = sizeof(frame);
    memcpy(vm->buf.data() + REC, &data, 8);
    memcpy(vm->buf.data() + REC + 8, &len, 8);
    quib_core_hypercalls[QUIB_HYPERCALL_NETWRITE](&vm->q, REC);
    int ret;
    memcpy(&ret, vm->buf.data() + REC + 16, sizeof(ret));
    return ret;
}

// The module on --net=@N over a pipe (written with write) or a datagram socket
// pair (with send); the first netwrite fails with errnum, then one more goes.
void first_write_fails(bool socket, int errnum)
{
    int ends[2]; // [0] the guest's side, [1] the host's
    if (socket ? socketpair(AF_UNIX, SOCK_DGRAM, 0, ends) != 0 : pipe(ends) != 0)
        exit(2);
    int netfd = socket ? ends[0] : ends[1], peer = socket ? ends[1] : ends[0];
    quibtest::fake_vm vm;
    quibtest::init_vm(&vm);
    memcpy(vm.buf.data() + FRAME, frame, sizeof(frame));
    static std::string net, mac = "--net-mac=02:00:00:00:00:01";
    net = "--net=@" + std::to_string(netfd);
    if (quib_module_net.handle_cmdarg(net.data()) != 0 || quib_module_net.handle_cmdarg(mac.data()) != 0 ||
        quib_module_net.setup(&vm.q) != 0)
        exit(3);
    inject = {.fd = netfd, .errnum = errnum, .calls = 0};
    quibtest::say("first ret=%d", netwrite(&vm));
    int ret = netwrite(&vm);
    char got[64];
    ssize_t n = read(peer, got, sizeof(got));
    quibtest::say("then ret=%d, calls=%d, the peer got %s", ret, inject.calls,
                  n == static_cast<ssize_t>(sizeof(frame)) && memcmp(got, frame, sizeof(frame)) == 0 ? "the frame"
                                                                                                     : "no frame");
    exit(0);
}

// A full queue (EAGAIN) or no buffer space (ENOBUFS, which a TAP device or a
// socket may give under memory pressure) drops the frame: ret -1, and the run
// and the next frame go on.
TEST(NetIo, WriteTheHostCannotTakeNowDropsTheFrame)
{
    struct row {
        const char *name;
        bool socket;
        int errnum;
    };
    /* clang-format off */
    const row rows[] = {
        {.name = "pipe, EAGAIN", .socket = false, .errnum = EAGAIN},
        {.name = "pipe, ENOBUFS", .socket = false, .errnum = ENOBUFS},
        {.name = "socket, EAGAIN", .socket = true, .errnum = EAGAIN},
        {.name = "socket, ENOBUFS", .socket = true, .errnum = ENOBUFS},
    };
    /* clang-format on */
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EXIT(first_write_fails(r.socket, r.errnum), testing::ExitedWithCode(0),
                    "^first ret=-1\nthen ret=0, calls=2, the peer got the frame\n$");
    }
}

// Any other error of the host ends the run, naming it.
TEST(NetIo, OtherWriteErrorEndsTheRun)
{
    const std::string prog = program_invocation_short_name;
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        EXPECT_EXIT(first_write_fails(socket, EIO), testing::ExitedWithCode(1),
                    "^" + quibtest::line(quibtest::msg::netwrite_failed(strerror(EIO)), prog) + "$");
    }
}

} // namespace
