/*
 * The record/replay log (quib_replay_log.cc): its format, the writer's
 * encoding and the reader, which checks every record before the first is
 * used. Pure: no VM and no reporting, so the fuzz target drives it alone.
 *
 * The file is the magic "QUIBLOG" with a version byte, then records. Each
 * record is a varint length, a body of that many bytes and the body's
 * CRC-32 (4 bytes, little-endian). A body is the hypercall number (one byte;
 * 0 is the header that fixes the start), its numbers as LEB128 varints and
 * its byte strings as a varint length and the bytes, in the order of
 * quib_replay_shape. A record cut short by the end of the file is no record:
 * a log is read up to its last complete one.
 */
#ifndef QUIB_REPLAY_LOG_H
#define QUIB_REPLAY_LOG_H

#include <cstddef>
#include <cstdint>

#include "quib_abi.h"
#include "quib_sha256.h"

constexpr char QUIB_REPLAY_MAGIC[8] = {'Q', 'U', 'I', 'B', 'L', 'O', 'G', 1};
constexpr int QUIB_REPLAY_START = 0; /* the header's number */
constexpr int QUIB_REPLAY_MAX_VALS = 4;
constexpr int QUIB_REPLAY_MAX_STRS = 5;
/* What a blkwrite record keeps of the data: the first bytes of its SHA-256. */
constexpr size_t QUIB_REPLAY_DATA_HASH_SIZE = 16;

/*
 * The numbers and byte strings of each record, by hypercall number:
 *   header    mem_size, tsc_freq, hypercall mask, 0 | kernel SHA-256,
 *             command line, MAC (empty without net), CPUID SHA-256, options
 *   walltime  nsecs
 *   puts      | the bytes
 *   poll      timeout, ret, which descriptors had input (bit i: the i-th),
 *             ns it took | -
 *   blkinfo   sector_size, num_sectors, rw
 *   blkwrite  sector, len, ret | SHA-256 of the data, first 16 bytes
 *   blkread   sector, len, ret | the data when ret is 0
 *   netinfo   | MAC
 *   netwrite  ret | the frame
 *   netread   buffer size, ret | the frame when ret is 0
 *   halt      exit status
 * A ret of -1 is kept as 1, 0 as 0; an exit status as its 32 bits.
 */
struct quib_replay_shape {
    uint8_t nvals, nstrs;
};
extern const struct quib_replay_shape quib_replay_shapes[QUIB_HYPERCALL_MAX];

struct quib_replay_rec {
    uint8_t nr;
    uint64_t val[QUIB_REPLAY_MAX_VALS];
    const uint8_t *str[QUIB_REPLAY_MAX_STRS];
    size_t len[QUIB_REPLAY_MAX_STRS];
};

/* A log read whole: the header, and where each hypercall record starts. */
struct quib_replay_log {
    const uint8_t *data;
    size_t size;
    struct quib_replay_rec start;
    uint64_t *offsets; /* malloc'd, one per hypercall record */
    uint64_t count;
    size_t end; /* past the last complete record */
};

/*
 * Checks data[0, size) as a log and fills in log (offsets into data, which
 * must outlive it). On a fault: false, log holds nothing to free, and err
 * says what and where, in one line without a newline.
 */
bool quib_replay_log_read(const uint8_t *data, size_t size, struct quib_replay_log *log, char *err, size_t errlen);
void quib_replay_log_free(struct quib_replay_log *log);
/* The i-th hypercall record (i < log->count), already checked by the read. */
void quib_replay_log_get(const struct quib_replay_log *log, uint64_t i, struct quib_replay_rec *rec);

/* The writer's side: the encoded record for rec appended at out, its length returned. */
size_t quib_replay_encoded_size(const struct quib_replay_rec *rec);
size_t quib_replay_encode(const struct quib_replay_rec *rec, uint8_t *out);

uint32_t quib_crc32(const uint8_t *data, size_t len);

/* Hypercall names as messages use them; "header" for 0, null past the last. */
const char *quib_replay_name(int nr);

#endif /* QUIB_REPLAY_LOG_H */
