/*
 * Guest kit, block storage: the three block hypercalls.
 */
#include "quib_block.h"
#include "quib_guest.h"

extern "C" {

void quib_block_info(struct quib_blkinfo *info)
{
    struct quib_blkinfo i = {0, 0, 0};
    quib_hypercall(QUIB_HYPERCALL_BLKINFO, &i);
    *info = i;
}

int quib_block_read(uint64_t sector, void *buf, size_t len)
{
    /* ret starts as a refusal, so a monitor that left it alone cannot pass for success. */
    struct quib_blkread r = {sector, (quib_gpa_t)(uintptr_t)buf, len, -1};
    quib_hypercall(QUIB_HYPERCALL_BLKREAD, &r);
    return r.ret == 0 ? 0 : -1;
}

int quib_block_write(uint64_t sector, const void *buf, size_t len)
{
    struct quib_blkwrite w = {sector, (quib_gpa_t)(uintptr_t)buf, len, -1};
    quib_hypercall(QUIB_HYPERCALL_BLKWRITE, &w);
    return w.ret == 0 ? 0 : -1;
}

} // extern "C"
