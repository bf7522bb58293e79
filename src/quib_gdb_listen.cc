/*
 * The gdb stub's door. Whoever talks to the stub can read and write the
 * guest, and through it the devices the monitor opened for it, so only the
 * monitor's own user (or root) gets past accept. A Unix socket is private by
 * its mode, and its peer's credentials are checked as well; a TCP port on
 * the loopback interface is open to every local user, so the owner of the
 * connecting socket is asked of the socket diagnostics before a byte is read.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "quib_gdb_listen.h"
#include "quib_report.h"

namespace {

// One byte of sun_path is kept back for the terminating NUL; with Linux's 108-byte array the
// longest path is 107 bytes.
constexpr size_t UNIX_PATH_MAX = sizeof(sockaddr_un::sun_path) - 1;

/* The Unix socket's path while its file exists, for the signal handlers too. */
const char *volatile made_path;
// The actions that stood before listen_unix installed its handler. They hold real values only
// while made_path is set, and remove_socket_file puts them back.
struct sigaction saved_int, saved_term;

/* SIGINT, SIGTERM while waiting: the file goes, then the run ends as it would have. */
void remove_then_leave(int sig)
{
    if (const char *p = made_path)
        unlink(p);
    const struct sigaction &was = sig == SIGINT ? saved_int : saved_term;
    // A handler installed earlier is called directly, since this one took its place. If it
    // returns, the default action below still ends the process.
    if (was.sa_handler != SIG_DFL && was.sa_handler != SIG_IGN)
        was.sa_handler(sig);
    // The signal is blocked while its handler runs, so the raised one stays pending and strikes on
    // return, with the default action. The parent then sees a death by this signal, not an
    // ordinary exit.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Does nothing for a TCP door, for which made_path stays null. The path is cleared before the old
// actions return, so a signal arriving in between finds no file to remove and just ends the run.
void remove_socket_file(void)
{
    if (!made_path)
        return;
    unlink(made_path);
    made_path = nullptr;
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
}

[[noreturn]] void die_waiting(const char *what)
{
    // The cleanup makes system calls of its own, which could overwrite the errno that the final
    // message is to report.
    int saved = errno;
    remove_socket_file();
    errno = saved;
    quib_die_errno("%s", what);
}

int listen_tcp(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        quib_die_errno("gdb: socket failed");
    int one = 1;
    // Lets a new run bind the same port while connections of an earlier one linger in time-wait.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) < 0)
        quib_die_errno("gdb: cannot listen on 127.0.0.1:%d", port);
    // Port 0 makes the kernel choose a free port, so the address is read back and the message
    // names the real one.
    socklen_t salen = sizeof(sa);
    if (listen(fd, 1) < 0 || getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &salen) < 0)
        quib_die_errno("gdb: cannot listen on 127.0.0.1:%d", port);
    quib_warn("gdb: waiting for a connection on 127.0.0.1:%d", ntohs(sa.sin_port));
    return fd;
}

int listen_unix(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        quib_die_errno("gdb: socket failed");
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The path must fit with its NUL: quib_gdb_parse_door has refused longer ones, and nothing
    // here checks again.
    memcpy(sa.sun_path, path, strlen(path) + 1);
    /* The file is born 0600: no moment in which another user could connect. */
    mode_t old = umask(0177);
    // Binding creates the file with mode 0777 less the umask: 0777 & ~0177 = 0600. The umask
    // belongs to the whole process, so it is put back at once, whether bind succeeded or not.
    int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
    int saved = errno;
    umask(old);
    // Any existing file at the path gives this error, even a socket left behind by a run that was
    // killed.
    if (rc < 0 && saved == EADDRINUSE)
        quib_die("gdb: %s already exists; not replacing it", path);
    errno = saved;
    if (rc < 0)
        quib_die_errno("gdb: cannot listen on %s", path);
    struct sigaction act = {};
    act.sa_handler = remove_then_leave;
    // With every signal blocked in the handler, a SIGTERM cannot interrupt the cleanup for a
    // SIGINT, or the reverse.
    sigfillset(&act.sa_mask);
    // Set before the handlers go in, so that the first signal they catch already finds the file to
    // remove. From here on failures must go through die_waiting, or the file would stay.
    made_path = path;
    if (sigaction(SIGINT, &act, &saved_int) < 0 || sigaction(SIGTERM, &act, &saved_term) < 0)
        die_waiting("gdb: cannot watch for signals");
    if (listen(fd, 1) < 0)
        die_waiting("gdb: cannot listen");
    quib_warn("gdb: waiting for a connection on %s", path);
    return fd;
}

/* The peer's user as the kernel recorded it at connect. */
bool unix_peer_uid(int fd, uid_t *uid)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
        return false;
    *uid = cred.uid;
    return true;
}

} // namespace

// Fills door only on success. A Unix path is not copied: door->path points into value, which must
// outlive it.
bool quib_gdb_parse_door(const char *value, struct quib_gdb_door *door)
{
    if (strncmp(value, "unix:", 5) == 0) {
        const char *path = value + 5;
        if (!*path) {
            quib_warn("Missing path for --gdb=unix:");
            return false;
        }
        if (strlen(path) > UNIX_PATH_MAX) {
            quib_warn("gdb: socket path longer than %zu bytes: %s", UNIX_PATH_MAX, path);
            return false;
        }
        *door = {.port = -1, .path = path};
        return true;
    }
    const char *p = value;
    const char *colon = strrchr(p, ':');
    if (colon) {
        size_t n = static_cast<size_t>(colon - p);
        if (n != 9 || strncmp(p, "127.0.0.1", n) != 0) {
            quib_warn("gdb: only 127.0.0.1 can be listened on: %s", p);
            return false;
        }
        p = colon + 1;
    }
    char *end;
    errno = 0;
    long v = strtol(p, &end, 10);
    // strtol would accept leading blanks and a sign, so the first character must itself be a
    // digit, which also refuses an empty string. "80x" fails at *end and "70000" on the range; "0"
    // passes and leaves the choice of port to the kernel.
    if (*p < '0' || *p > '9' || *end || errno || v > 65535) {
        quib_warn("Malformed port for --gdb: %s", p);
        return false;
    }
    *door = {.port = static_cast<int>(v), .path = nullptr};
    return true;
}

// Takes both ends of the connection from fd, asks the kernel over netlink for the socket at the
// other end, and accepts only an answer that matches those ends exactly. uid is written only on
// success.
bool quib_gdb_tcp_peer_uid(int fd, uid_t *uid)
{
    struct sockaddr_in local = {}, peer = {};
    socklen_t llen = sizeof(local), plen = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &llen) < 0 ||
        getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &plen) < 0)
        return false;
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return false;
    }
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return false;
    /* The peer's socket: its source is our peer, its destination us. */
    struct {
        struct nlmsghdr nlh;
        struct inet_diag_req_v2 req;
    } ask = {};
    ask.nlh.nlmsg_len = sizeof(ask);
    ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag this asks for one socket by its addresses, not for a list.
    ask.nlh.nlmsg_flags = NLM_F_REQUEST;
    ask.nlh.nlmsg_seq = 1;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    // Ports and addresses stay in network byte order in both structures, so they are copied
    // unconverted.
    ask.req.id.idiag_sport = peer.sin_port;
    ask.req.id.idiag_dport = local.sin_port;
    ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.req.id.idiag_dst[0] = local.sin_addr.s_addr;
    // The peer socket's cookie is not known here; this value tells the kernel not to compare it.
    ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    alignas(struct nlmsghdr) char buf[8192];
    ssize_t n;
    if (sendto(nl, &ask, sizeof(ask), 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof(kernel)) < 0)
        n = -1;
    else
        do
            n = recv(nl, buf, sizeof(buf), 0);
        while (n < 0 && errno == EINTR);
    // close may change errno, which callers report when the lookup fails.
    int saved = errno;
    close(nl);
    errno = saved;
    if (n < 0)
        return false;
    size_t left = static_cast<size_t>(n);
    for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != ask.nlh.nlmsg_seq)
            continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
            auto *e = static_cast<struct nlmsgerr *>(NLMSG_DATA(h));
            // The kernel sends errors negated: -2 becomes errno 2, ENOENT. A truncated message or
            // an error of zero carries no reason, so it becomes EPROTO.
            errno = h->nlmsg_len >= NLMSG_LENGTH(sizeof(*e)) && e->error < 0 ? -e->error : EPROTO;
            return false;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
            continue;
        auto *m = static_cast<struct inet_diag_msg *>(NLMSG_DATA(h));
        // When no such connection exists, the kernel's lookup can fall back to a socket listening
        // on the same port, whose owner says nothing about this peer.
        if (m->id.idiag_sport != peer.sin_port || m->id.idiag_dport != local.sin_port ||
            m->id.idiag_src[0] != peer.sin_addr.s_addr || m->id.idiag_dst[0] != local.sin_addr.s_addr)
            continue;
        /* Closed by its process: no file, and its uid may read as root's. */
        if (m->idiag_inode == 0) {
            errno = ENOTCONN;
            return false;
        }
        *uid = m->idiag_uid;
        return true;
    }
    errno = ENOENT;
    return false;
}

int quib_gdb_accept_owner(const struct quib_gdb_door *door)
{
    int listenfd = door->path ? listen_unix(door->path) : listen_tcp(door->port);
    // Compared with the effective user, the one whose rights the monitor acts with.
    uid_t owner = geteuid();
    for (;;) {
        int fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal interrupted the wait, or the client gave up before it was accepted; neither
            // ends the waiting.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            die_waiting("gdb: accept failed");
        }
        uid_t uid;
        bool known = door->path ? unix_peer_uid(fd, &uid) : quib_gdb_tcp_peer_uid(fd, &uid);
        // known is tested first because a failed lookup leaves uid unset.
        if (known && (uid == owner || uid == 0)) {
            // One connection is all the stub takes: the door closes, the socket file goes and the
            // earlier signal actions return before the caller gets fd, which it then owns.
            close(listenfd);
            remove_socket_file();
            return fd;
        }
        if (known)
            quib_warn("gdb: refused a connection from uid %u, not the monitor's user (uid %u) or root",
                      static_cast<unsigned>(uid), static_cast<unsigned>(owner));
        else
            quib_warn("gdb: refused a connection whose owner is unknown: %s", strerror(errno));
        // Only this connection is dropped. The listening socket and its file stay, so the right
        // user can still connect after any number of refusals.
        close(fd);
    }
}
