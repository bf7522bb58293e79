/*
 * Guest kit, block storage: the device of a monitor started with --block=,
 * in sectors of QUIB_BLOCK_SECTOR_SIZE bytes.
 *
 * A monitor without a block device serves none of these hypercalls, and the
 * first call ends the run ("Invalid guest hypercall"); a unikernel that can
 * run without storage learns it from its command line. A request the device
 * cannot serve (a length that is not a whole number of sectors or is zero, a
 * range past the last sector, a write to a read-only device) returns -1 and
 * changes nothing; a buffer outside guest memory, or a read into memory the
 * image keeps read-only, ends the run.
 */
#ifndef QUIB_BLOCK_H
#define QUIB_BLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "quib_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The device's sector size, capacity in sectors and whether it is writable. */
void quib_block_info(struct quib_blkinfo *info);

/* len bytes, a whole number of sectors, from `sector` on. 0 when done, -1 when refused. */
int quib_block_read(uint64_t sector, void *buf, size_t len);
int quib_block_write(uint64_t sector, const void *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* QUIB_BLOCK_H */
