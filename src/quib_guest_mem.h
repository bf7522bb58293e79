/*
 * Guest memory as the monitor touches it (quib_core.cc): the pages the
 * loader left without read or write permission, the raw and the checked
 * translation of a guest range to a host pointer, and the accessors for the
 * records a guest hands over.
 */
#ifndef QUIB_GUEST_MEM_H
#define QUIB_GUEST_MEM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quib_abi.h"
#include "quib_vm.h"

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

#endif /* QUIB_GUEST_MEM_H */
