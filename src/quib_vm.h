/*
 * The VM handle every hook and handler receives, and the compiled-in
 * modules: what a monitor is made of, fixed at build time.
 */
#ifndef QUIB_VM_H
#define QUIB_VM_H

#include <cstddef>
#include <cstdint>

/* The VM handle; guest physical address gpa lies at mem + gpa. */
struct quib {
    uint8_t *mem;
    size_t mem_size;
    struct quib_b *b;
};

/* A compiled-in module. handle_cmdarg and usage may be null. */
struct quib_module {
    const char *name;
    int (*setup)(struct quib *);
    int (*handle_cmdarg)(char *cmdarg);
    const char *(*usage)(void);
};

/* Null-terminated, fixed at build time: core, then net (or a monitor's own list). */
extern struct quib_module *const quib_core_modules[];
extern struct quib_module quib_module_core;
extern struct quib_module quib_module_net;

/* The KERNEL operand, for modules that name files after it. */
extern const char *quib_kernel_path;

/* The options before KERNEL as given, for modules that note how a run was started. */
extern char *const *quib_monitor_options;
extern int quib_monitor_noptions;

#endif /* QUIB_VM_H */
