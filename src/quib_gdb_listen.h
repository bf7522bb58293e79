/*
 * Where the gdb stub listens, and who may connect (quib_gdb_listen.cc).
 */
#ifndef QUIB_GDB_LISTEN_H
#define QUIB_GDB_LISTEN_H

#include <sys/types.h>

/* A loopback TCP port, or the path of a Unix socket made for the run. */
struct quib_gdb_door {
    int port;         /* -1 for a Unix socket, and without the option */
    const char *path; /* unix:PATH, or null */
};

/* The value of --gdb= ("PORT", "127.0.0.1:PORT", "unix:PATH"); false after a warning. */
bool quib_gdb_parse_door(const char *value, struct quib_gdb_door *door);

/*
 * Listens, says where on standard error, and returns the first connection
 * whose peer runs as the monitor's effective user or as root; any other is
 * closed with a warning before a byte of it is read. A Unix socket is made
 * new with mode 0600 (an existing path is refused) and removed once gdb has
 * connected, or when the run ends while waiting. Failures end the run.
 */
int quib_gdb_accept_owner(const struct quib_gdb_door *door);

/*
 * The owner of the peer's socket of a loopback TCP connection, asked of the
 * socket diagnostics by the connection's exact addresses. False, with errno
 * set, when it cannot be told: no answer, or a peer socket that no process
 * holds any more (one in time-wait reads as root's, and on older kernels any).
 */
bool quib_gdb_tcp_peer_uid(int fd, uid_t *uid);

#endif /* QUIB_GDB_LISTEN_H */
