/*
 * The gdb remote protocol's packets over one connection: framing, checksums
 * and acknowledgements, the Ctrl-C byte, and the hex encodings packets use.
 */
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quib_gdb_packet.h"

namespace {

const char hexdigits[] = "0123456789abcdef";

} // namespace

int quib_gdb_get_byte(struct quib_gdb_conn *c)
{
    // Refills only when every buffered byte has been handed out. The buffer is unsigned, so a byte
    // of 0xff comes back as 255 and cannot be mistaken for -1.
    if (c->rpos == c->rlen) {
        ssize_t n;
        do
            n = read(c->fd, c->rbuf, sizeof(c->rbuf));
        while (n < 0 && errno == EINTR);
        // End of input and a read error look the same to callers. The buffer stays empty, so a
        // later call reads again.
        if (n <= 0)
            return -1;
        c->rpos = 0;
        c->rlen = static_cast<size_t>(n);
    }
    return c->rbuf[c->rpos++];
}

bool quib_gdb_input_waiting(struct quib_gdb_conn *c)
{
    // Buffered bytes come first: poll sees only the socket and would miss a Ctrl-C already read in
    // with an earlier packet.
    if (c->rpos < c->rlen)
        return true;
    struct pollfd p = {.fd = c->fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) > 0;
}

void quib_gdb_put_raw(struct quib_gdb_conn *c, const char *data, size_t n)
{
    // send may take only part of the data, so the loop goes on with the rest.
    while (n && c->fd >= 0) {
        ssize_t w = send(c->fd, data, n, MSG_NOSIGNAL); /* a vanished gdb must not raise SIGPIPE */
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return; /* gdb has gone; the next read says so */
        data += w;
        n -= static_cast<size_t>(w);
    }
}

void quib_gdb_put_packet(struct quib_gdb_conn *c, const char *data, size_t n)
{
    // Four bytes more than the payload: '$', '#' and two checksum digits. Being static, the buffer
    // is shared by all calls, so this must not run in two threads at once.
    static char out[QUIB_GDB_PACKET_MAX + 4];
    if (n > QUIB_GDB_PACKET_MAX)
        n = QUIB_GDB_PACKET_MAX;
    // The sum of the payload bytes modulo 256. For "OK", 0x4f + 0x4b = 0x9a, so "$OK#9a" is sent.
    uint8_t sum = 0;
    out[0] = '$';
    for (size_t i = 0; i < n; i++) {
        out[1 + i] = data[i];
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(data[i]));
    }
    out[1 + n] = '#';
    out[2 + n] = hexdigits[sum >> 4];
    out[3 + n] = hexdigits[sum & 15];
    quib_gdb_put_raw(c, out, n + 4);
}

void quib_gdb_put_str(struct quib_gdb_conn *c, const char *s)
{
    quib_gdb_put_packet(c, s, strlen(s));
}

void quib_gdb_put_console(struct quib_gdb_conn *c, const char *text)
{
    size_t len = strlen(text);
    while (len) {
        char out[QUIB_GDB_PACKET_MAX];
        // Each byte of text becomes two digits after the 'O'. At most (16384 - 1) / 2 = 8191 bytes
        // go into a piece, filling 1 + 16382 = 16383 characters, so put_packet never cuts one.
        size_t n = 0, take = len < (QUIB_GDB_PACKET_MAX - 1) / 2 ? len : (QUIB_GDB_PACKET_MAX - 1) / 2;
        out[n++] = 'O';
        quib_gdb_append_hex(out, &n, reinterpret_cast<const uint8_t *>(text), take);
        quib_gdb_put_packet(c, out, n);
        text += take;
        len -= take;
    }
}

int quib_gdb_hexval(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int quib_gdb_get_packet(struct quib_gdb_conn *conn)
{
    for (;;) {
        int c = quib_gdb_get_byte(conn);
        if (c < 0)
            return QUIB_GDB_GONE;
        if (c == 0x03)
            return QUIB_GDB_INTERRUPT;
        if (c != '$')
            continue; /* acks and noise between packets */
        uint8_t sum = 0;
        size_t n = 0;
        bool too_long = false;
        // An oversized packet is still read to its '#' and summed in full; stopping early would
        // leave its tail to be taken for new input.
        while ((c = quib_gdb_get_byte(conn)) != '#') {
            if (c < 0)
                return QUIB_GDB_GONE;
            sum = static_cast<uint8_t>(sum + c);
            if (n < QUIB_GDB_PACKET_MAX)
                conn->pkt[n++] = static_cast<char>(c);
            else
                too_long = true;
        }
        int h = quib_gdb_get_byte(conn), l = quib_gdb_get_byte(conn);
        if (h < 0 || l < 0)
            return QUIB_GDB_GONE;
        int hi = quib_gdb_hexval(h), lo = quib_gdb_hexval(l);
        // A checksum character that is not a hex digit counts as a mismatch. The '-' asks gdb to
        // send the packet again.
        if (hi < 0 || lo < 0 || (hi << 4 | lo) != sum) {
            if (!conn->noack)
                quib_gdb_put_raw(conn, "-", 1);
            continue;
        }
        if (!conn->noack)
            quib_gdb_put_raw(conn, "+", 1);
        // The packet arrived intact, so it is acknowledged before the error reply.
        if (too_long) {
            quib_gdb_put_packet(conn, "E01", 3);
            continue;
        }
        conn->pkt[n] = '\0';
        return static_cast<int>(n);
    }
}

// On failure neither *p nor *v changes. "1f,4" gives 0x1f and leaves *p at the comma.
bool quib_gdb_parse_hex(const char **p, uint64_t *v)
{
    uint64_t r = 0;
    const char *s = *p;
    int d;
    while ((d = quib_gdb_hexval(*s)) >= 0) {
        // If the top four bits are in use, one more digit would push them out. Leading zeros do
        // not count towards this limit.
        if (r >> 60)
            return false;
        r = r << 4 | static_cast<uint64_t>(d);
        s++;
    }
    if (s == *p)
        return false;
    *p = s;
    *v = r;
    return true;
}

// "1000,4" gives 0x1000 and 4. On failure *p and *addr may already have changed, and text after
// LEN is left to the caller.
bool quib_gdb_parse_range(const char **p, uint64_t *addr, uint64_t *len)
{
    if (!quib_gdb_parse_hex(p, addr) || **p != ',')
        return false;
    (*p)++;
    return quib_gdb_parse_hex(p, len);
}

// Valid for one byte, straight after a successful read: even a refill then leaves rpos at 1 or
// more.
void quib_gdb_unget_byte(struct quib_gdb_conn *c)
{
    if (c->rpos > 0)
        c->rpos--;
}

// Appends at *n and moves it on by 2 * len. The caller provides the room, and no NUL is added.
void quib_gdb_append_hex(char *out, size_t *n, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        out[(*n)++] = hexdigits[data[i] >> 4];
        out[(*n)++] = hexdigits[data[i] & 15];
    }
}

bool quib_gdb_decode_hex(const char *p, uint8_t *out, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        int h = quib_gdb_hexval(p[2 * i]);
        // The second digit is looked at only if the first was valid, so a string that ends early
        // is not read past its NUL. Bytes decoded before a bad digit remain in out.
        int l = h < 0 ? -1 : quib_gdb_hexval(p[2 * i + 1]);
        if (l < 0)
            return false;
        out[i] = static_cast<uint8_t>(h << 4 | l);
    }
    return true;
}
