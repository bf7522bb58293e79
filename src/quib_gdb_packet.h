/*
 * The gdb remote protocol's packets over one connection (quib_gdb_packet.cc).
 */
#ifndef QUIB_GDB_PACKET_H
#define QUIB_GDB_PACKET_H

#include <cstddef>
#include <cstdint>

/* Largest packet either way; advertised to gdb, so 'm' replies fit it. */
constexpr size_t QUIB_GDB_PACKET_MAX = 0x4000;

struct quib_gdb_conn {
    int fd;     /* -1 once gdb is gone */
    bool noack; /* after QStartNoAckMode */
    uint8_t rbuf[4096];
    size_t rpos, rlen;
    char pkt[QUIB_GDB_PACKET_MAX + 1]; /* the packet last read, NUL-terminated */
};

/* The next byte from gdb, or -1 when it has gone; the last one given back. */
int quib_gdb_get_byte(struct quib_gdb_conn *c);
void quib_gdb_unget_byte(struct quib_gdb_conn *c);
/* Whether a byte can be read without waiting (also true at end of input). */
bool quib_gdb_input_waiting(struct quib_gdb_conn *c);

void quib_gdb_put_raw(struct quib_gdb_conn *c, const char *data, size_t n);
/* One packet, framed and checksummed; cut to QUIB_GDB_PACKET_MAX. */
void quib_gdb_put_packet(struct quib_gdb_conn *c, const char *data, size_t n);
/* One packet holding the string s. */
void quib_gdb_put_str(struct quib_gdb_conn *c, const char *s);
/* Console output in gdb ('O' packets), in pieces that fit a packet. */
void quib_gdb_put_console(struct quib_gdb_conn *c, const char *text);

/*
 * One packet into pkt, acknowledged, with its length; QUIB_GDB_INTERRUPT for
 * a Ctrl-C byte, QUIB_GDB_GONE when gdb has disconnected. A bad checksum is
 * refused with '-' and the next packet read; an oversized one is answered E01.
 */
constexpr int QUIB_GDB_GONE = -1, QUIB_GDB_INTERRUPT = -2;
int quib_gdb_get_packet(struct quib_gdb_conn *c);

int quib_gdb_hexval(int c);
/* Hex number at *p, advancing; false when there are no digits or it overflows. */
bool quib_gdb_parse_hex(const char **p, uint64_t *v);
/* "ADDR,LEN" at *p; false when malformed. */
bool quib_gdb_parse_range(const char **p, uint64_t *addr, uint64_t *len);
void quib_gdb_append_hex(char *out, size_t *n, const uint8_t *data, size_t len);
/* Decodes 2*len hex digits; false when they are not all there. */
bool quib_gdb_decode_hex(const char *p, uint8_t *out, size_t len);

#endif /* QUIB_GDB_PACKET_H */
