/*
 * The monitor's internal interface: the VM handle, compiled-in modules, the
 * core's hook tables, checked guest access, and the entry points of the
 * loader and the backend; the reporting helpers come with it.
 */
#ifndef QUIB_H
#define QUIB_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quib_abi.h"
#include "quib_report.h"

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

/* Hooks modules register during setup. Results travel in the guest's record. */
typedef void (*quib_hypercall_fn_t)(struct quib *, quib_gpa_t gpa);
typedef int (*quib_vmexit_fn_t)(struct quib *);
typedef void (*quib_halt_fn_t)(struct quib *, int exit_status, void *cookie);

constexpr int QUIB_MAX_VMEXIT_HOOKS = 2;
constexpr int QUIB_MAX_HALT_HOOKS = 8;
constexpr int QUIB_MAX_POLLFDS = 2;

extern quib_hypercall_fn_t quib_core_hypercalls[QUIB_HYPERCALL_MAX];
extern quib_vmexit_fn_t quib_core_vmexits[QUIB_MAX_VMEXIT_HOOKS + 1];

int quib_core_register_hypercall(int nr, quib_hypercall_fn_t fn);
int quib_core_register_vmexit(quib_vmexit_fn_t fn);
int quib_core_register_halt_hook(quib_halt_fn_t fn);
int quib_core_register_pollfd(int fd);
/* The i-th descriptor registered to wait on, or -1 past the last. */
int quib_core_pollfd(int i);
int quib_core_hypercall_halt(struct quib *quib, quib_gpa_t gpa);
void quib_core_forget_registrations(void);

/*
 * The launcher's entry point; main only calls it. A harness that runs the
 * launcher many times builds quib_main.cc with QUIB_NO_MAIN and calls this.
 */
int quib_main_entry(int argc, char **argv);

/*
 * Fatal stops, for modules that must see a run end badly (a debugger, a core
 * writer): each hook runs once, on the first fatal report, before its line is
 * written, with the VM handle it was registered with and the message (without
 * the invocation name). Registered only on request, so a monitor without them
 * reports exactly as before.
 */
typedef void (*quib_fatal_fn_t)(struct quib *, const char *msg);
constexpr int QUIB_MAX_FATAL_HOOKS = 4;
int quib_core_register_fatal_hook(struct quib *quib, quib_fatal_fn_t fn);

/* The KERNEL operand, for modules that name files after it. */
extern const char *quib_kernel_path;

/*
 * Set by the run loop just before the guest's first instruction: a fatal stop
 * before then (a module's device that would not open) has no guest state
 * worth keeping.
 */
extern bool quib_core_guest_started;

/*
 * Pages the loader left without read or write permission, one bit a page of
 * the largest guest memory. The host mapping faults there, so a range the
 * monitor would read or write there on the guest's behalf is refused like one
 * outside guest memory.
 */
constexpr uint64_t QUIB_PAGE_SHIFT = 12;
constexpr size_t QUIB_PAGE_SIZE = size_t{1} << QUIB_PAGE_SHIFT; /* the host's page, 4 KiB */
constexpr size_t QUIB_MAX_GUEST_PAGES = (size_t{1} << 30) >> QUIB_PAGE_SHIFT;
extern uint64_t quib_core_unreadable[QUIB_MAX_GUEST_PAGES / 64];
extern uint64_t quib_core_unwritable[QUIB_MAX_GUEST_PAGES / 64];
/* Whether each map has any page marked: most guests leave the first empty, many both. */
extern bool quib_core_any_unreadable;
extern bool quib_core_any_unwritable;

/* Records the protection the loader gave [gpa, gpa + len), or forgets all of them. */
void quib_core_protect(quib_gpa_t gpa, uint64_t len, int prot);
void quib_core_forget_protections(void);

/*
 * Whether any page of the non-empty range [gpa, end) is marked in map. One
 * word covers 64 pages, so a large range costs a word per 64 pages; the
 * first and last words are masked to the pages the range touches.
 */
static inline bool quib_pages_marked(const uint64_t *map, quib_gpa_t gpa, quib_gpa_t end)
{
    uint64_t first = gpa >> QUIB_PAGE_SHIFT, last = (end - 1) >> QUIB_PAGE_SHIFT;
    uint64_t word = first / 64, last_word = last / 64;
    uint64_t head = ~0ull << (first % 64), tail = ~0ull >> (63 - last % 64);
    if (word == last_word)
        return map[word] & head & tail;
    if (map[word] & head)
        return true;
    while (++word < last_word)
        if (map[word])
            return true;
    return map[last_word] & tail;
}

/*
 * Two rules for a guest range, told apart by name. Both translate it to a
 * host pointer only where the host mapping may be touched so: no page of it
 * unreadable, and, for a write (_w), none read-only; an empty range is
 * checked for its start alone.
 *
 * The raw form is the monitor looking on its own behalf (the debugger, the
 * core writer), which may see all of guest memory up to and including its
 * last byte: it answers null for any other range and never ends the run.
 *
 * The checked form is the one translation for what a guest asks: the range
 * must also end strictly before the last byte, and any other range ends the
 * run naming the check site.
 */
static inline bool quib_pages_accessible(quib_gpa_t gpa, quib_gpa_t end, bool write)
{
    return !(quib_core_any_unreadable && quib_pages_marked(quib_core_unreadable, gpa, end)) &&
           !(write && quib_core_any_unwritable && quib_pages_marked(quib_core_unwritable, gpa, end));
}

static inline void *quib_raw_range(struct quib *quib, quib_gpa_t gpa, size_t sz, bool write)
{
    quib_gpa_t end;
    if (gpa >= quib->mem_size || __builtin_add_overflow(gpa, sz, &end) || end > quib->mem_size)
        return nullptr;
    if (sz && !quib_pages_accessible(gpa, end, write))
        return nullptr;
    return quib->mem + gpa;
}

static inline void *quib_raw_gpa_p(struct quib *quib, quib_gpa_t gpa, size_t sz)
{
    return quib_raw_range(quib, gpa, sz, false);
}

static inline void *quib_raw_gpa_w(struct quib *quib, quib_gpa_t gpa, size_t sz)
{
    return quib_raw_range(quib, gpa, sz, true);
}

[[noreturn]] void quib_invalid_guest_access(const char *file, int line, quib_gpa_t gpa, size_t sz);

static inline void *quib_checked_range(struct quib *quib, quib_gpa_t gpa, size_t sz, bool write, const char *file,
                                       int line)
{
    quib_gpa_t end;
    if (__builtin_expect(gpa >= quib->mem_size || __builtin_add_overflow(gpa, sz, &end) || end >= quib->mem_size, 0))
        quib_invalid_guest_access(file, line, gpa, sz);
    if (sz && __builtin_expect(!quib_pages_accessible(gpa, end, write), 0))
        quib_invalid_guest_access(file, line, gpa, sz);
    return quib->mem + gpa;
}

static inline void *quib_checked_gpa_p(struct quib *quib, quib_gpa_t gpa, size_t sz, const char *file, int line)
{
    return quib_checked_range(quib, gpa, sz, false, file, line);
}

static inline void *quib_checked_gpa_w(struct quib *quib, quib_gpa_t gpa, size_t sz, const char *file, int line)
{
    return quib_checked_range(quib, gpa, sz, true, file, line);
}

/*
 * A guest may place a record at any address, so handlers copy its fields in
 * and out instead of dereferencing a possibly misaligned structure; padding
 * is never touched.
 */
template <typename T>
static inline T quib_rec_get(const void *rec, size_t offset)
{
    T v;
    memcpy(&v, static_cast<const uint8_t *>(rec) + offset, sizeof(v));
    return v;
}

template <typename T>
static inline void quib_rec_set(void *rec, size_t offset, T v)
{
    memcpy(static_cast<uint8_t *>(rec) + offset, &v, sizeof(v));
}

#define QUIB_REC_GET(rec, type, field) quib_rec_get<decltype(type::field)>((rec), offsetof(type, field))
#define QUIB_REC_SET(rec, type, field, v) quib_rec_set<decltype(type::field)>((rec), offsetof(type, field), (v))

#define QUIB_CHECKED_GPA_P(quib, gpa, sz) quib_checked_gpa_p((quib), (gpa), (sz), __FILE_NAME__, __LINE__)
#define QUIB_CHECKED_GPA_W(quib, gpa, sz) quib_checked_gpa_w((quib), (gpa), (sz), __FILE_NAME__, __LINE__)

/* Kernel loader. */
/*
 * Whether the loader says why it refuses an image (the cause quib_elf_diagnose
 * finds, a Linux program among them, or the guest memory a large image
 * needs) instead of the one line "FILE: Exec format error". Set only by a
 * monitor built to explain (the extended one).
 */
extern bool quib_elf_explain;
void quib_elf_load(const char *file, uint8_t *mem, size_t mem_size, quib_gpa_t *p_entry, quib_gpa_t *p_end);

/* Backend. */
void quib_mem_size(size_t *mem_size);
struct quib *quib_init(size_t mem_size);
void quib_vcpu_init(struct quib *quib, quib_gpa_t gpa_ep, quib_gpa_t gpa_kend, char **cmdline);
void quib_drop_privileges(void);
int quib_vcpu_loop(struct quib *quib);

#endif /* QUIB_H */
