/*
 * Why a file is not a kernel the monitor can run, in words a newcomer can act
 * on: a pure classifier of a file's bytes, for the extended monitor's loader
 * and for quib-pack. It knows nothing of guest memory or reporting.
 */
#ifndef QUIB_ELF_DIAGNOSE_H
#define QUIB_ELF_DIAGNOSE_H

#include <cstddef>
#include <cstdint>

enum quib_elf_cause {
    QUIB_ELF_NO_CAUSE,  /* none found: an x86-64 ELF64 executable, as far as these bytes show */
    QUIB_ELF_TOO_SHORT, /* shorter than an ELF header */
    QUIB_ELF_SCRIPT,    /* starts with #! */
    QUIB_ELF_NOT_ELF,   /* no ELF magic number */
    QUIB_ELF_32BIT,     /* ELFCLASS32 (or another class) */
    QUIB_ELF_BIG_ENDIAN,
    QUIB_ELF_MACHINE,     /* e_machine other than x86-64 */
    QUIB_ELF_RELOCATABLE, /* ET_REL: an object file */
    QUIB_ELF_NOT_EXEC,    /* ET_CORE or another type */
    QUIB_ELF_LINUX,       /* a Linux program: it will make system calls */
    QUIB_ELF_PIE,         /* ET_DYN: position-independent */
};

/*
 * Classifies the image whose first len bytes are at bytes (a prefix of the
 * file, or all of it): what lies past len is not looked at. Writes the cause
 * and its remedy into why (one line, no file name; empty for NO_CAUSE).
 *
 * A Linux program is recognised by a DT_NEEDED entry (a shared library to
 * load) or a GNU ABI-tag note naming Linux (glibc's start files put it into
 * every program, static or dynamic). A program with neither, a static musl
 * one say, is not recognised. The OS/ABI byte is no sign: the linker sets it
 * to GNU for any C++ inline function's static variable, unikernels' too.
 */
enum quib_elf_cause quib_elf_diagnose(const uint8_t *bytes, size_t len, char *why, size_t why_size);

#endif /* QUIB_ELF_DIAGNOSE_H */
