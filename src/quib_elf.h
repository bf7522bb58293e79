/*
 * The kernel loader (quib_elf.cc): an ELF64 image into guest memory, with
 * its entry point and the end of what it loaded.
 */
#ifndef QUIB_ELF_H
#define QUIB_ELF_H

#include <cstddef>
#include <cstdint>

#include "quib_abi.h"

/*
 * Whether the loader says why it refuses an image (the cause quib_elf_diagnose
 * finds, a Linux program among them, or the guest memory a large image
 * needs) instead of the one line "FILE: Exec format error". Set only by a
 * monitor built to explain (the extended one).
 */
extern bool quib_elf_explain;
void quib_elf_load(const char *file, uint8_t *mem, size_t mem_size, quib_gpa_t *p_entry, quib_gpa_t *p_end);

#endif /* QUIB_ELF_H */
