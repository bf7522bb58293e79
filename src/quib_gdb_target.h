/*
 * The x86-64 side of the gdb stub (quib_gdb_target.cc): what gdb is told
 * about the target, and the encoders the stub uses on the VCPU's state.
 */
#ifndef QUIB_GDB_TARGET_H
#define QUIB_GDB_TARGET_H

#include <cstddef>
#include <cstdint>

#include "quib_guest_regs.h"

/* The target description, qXfer:features:read:target.xml. */
extern const char quib_gdb_target_xml[];

/* gdb's register numbers, in the description's order. */
constexpr int QUIB_GDB_REG_RIP = 16;
constexpr int QUIB_GDB_REG_EFLAGS = 17;
constexpr int QUIB_GDB_REG_COUNT = 65;

/* Register n in target byte order into out; its size, 0 for no such register. */
size_t quib_gdb_reg_read(const struct quib_guest_regs *g, int n, uint8_t out[16]);
/* Register n from target-order bytes; false for one gdb may not change (only
 * the general registers, rip and eflags). */
bool quib_gdb_reg_write(struct quib_guest_regs *g, int n, const uint8_t *in);

/* One debug register: kind 0 execution, 1 write, 2 read or write; len 1, 2, 4 or 8. */
constexpr int QUIB_GDB_DEBUG_REGS = 4;
struct quib_gdb_debugreg {
    bool used;
    int kind;
    uint64_t len;
};
uint64_t quib_gdb_dr7(const struct quib_gdb_debugreg slots[QUIB_GDB_DEBUG_REGS]);

/*
 * Where the guest-virtual address va lies under the 4-level page tables at
 * cr3: its guest-physical address, and how many bytes from there on share
 * its page (4 KiB, 2 MiB or 1 GiB). False for a non-canonical address, an
 * entry that is not present, or a table that is not wholly inside guest
 * memory: every table is read through quib_raw_gpa_p. Protection bits are
 * not looked at: a debugger reads and writes what the guest itself may not.
 */
bool quib_gdb_page_walk(struct quib *quib, uint64_t cr3, uint64_t va, uint64_t *gpa, uint64_t *in_page);

/* Whether this host's debug registers fire on a data write (a probe VM beside quib's tells). */
bool quib_gdb_probe_data_breakpoints(struct quib *quib);

#endif /* QUIB_GDB_TARGET_H */
