/*
 * The heap: the memory between the image and the stack.
 *
 * Blocks up to 4 KiB come in power-of-two classes, each with a free list:
 * malloc and free of a small block are a dozen instructions, which is their
 * cost where the host emulates guest code. A freed small block stays in its
 * class. Larger blocks are taken first fit from an address-ordered free
 * list, split when the rest makes a large block, and merged with their free
 * neighbours when freed; a free block that ends at the top of the used part
 * gives its memory back to it. Untouched memory is carved off that top.
 * Every block has a 16-byte header, so payloads are 16-byte aligned.
 */
#include "quib_kit.h"

/* The C library's errno, when one is linked. */
extern "C" __attribute__((weak)) int *__errno(void);

namespace {

/* A header's state: a used small block's and a used large one's differ, so
 * that free tells the common case by one comparison. */
constexpr uint32_t SMALL_USED = 0x75736564; /* "used" */
constexpr uint32_t LARGE_USED = 0x55534544; /* "USED" */
constexpr uint32_t FREE = 0x66726565;       /* "free" */
constexpr unsigned CLASSES = 9;             /* payloads of 16 << 0 ... 16 << 8 = 4096 */
constexpr uint32_t LARGE = CLASSES;
constexpr uint32_t ALIGNED = CLASSES + 1; /* size holds the distance back to the real payload */
constexpr size_t SMALL_MAX = size_t{16} << (CLASSES - 1);

struct head {
    size_t size;   /* payload bytes */
    uint32_t kind; /* class index, LARGE or ALIGNED; a small block keeps its class */
    uint32_t state;
};
static_assert(sizeof(struct head) == 16, "payloads stay 16-byte aligned");

void set(struct head *h, uint32_t kind, uint32_t state)
{
    h->kind = kind;
    h->state = state;
}

struct free_block {
    struct head h;
    struct free_block *next;
};

uintptr_t heap_start, heap_top, heap_end;
uintptr_t heap_first; /* the lowest payload: heap_start and a header */
uintptr_t heap_clean; /* memory from here up has never been handed out: still zero */
/* The free small blocks of each class by their payloads, each payload's
 * first word the next; the large ones by their headers, in address order. */
void *small_free[CLASSES];
struct free_block *large_free;

struct head *head_of(void *p)
{
    return reinterpret_cast<struct head *>(static_cast<char *>(p) - sizeof(struct head));
}

void *payload(struct head *h)
{
    return reinterpret_cast<char *>(h) + sizeof(struct head);
}

uintptr_t end_of(struct head *h)
{
    return reinterpret_cast<uintptr_t>(payload(h)) + h->size;
}

/* The least class whose payload holds a size, by its sixteenths rounded up. */
struct class_table {
    uint8_t of[SMALL_MAX / 16 + 1];
};
constexpr class_table make_class_table()
{
    class_table t{};
    for (size_t i = 0; i <= SMALL_MAX / 16; i++)
        for (unsigned c = 0; c < CLASSES; c++)
            if ((size_t{16} << c) >= i * 16) {
                t.of[i] = static_cast<uint8_t>(c);
                break;
            }
    return t;
}
constexpr class_table classes = make_class_table();

unsigned class_of(size_t size)
{
    return classes.of[(size + 15) >> 4];
}

void *pop_small(unsigned c)
{
    void *p = small_free[c];
    if (p) {
        small_free[c] = *static_cast<void **>(p);
        head_of(p)->state = SMALL_USED;
    }
    return p;
}

void push_small(struct head *h)
{
    void *p = payload(h);
    h->state = FREE;
    *static_cast<void **>(p) = small_free[h->kind];
    small_free[h->kind] = p;
}

bool used(const struct head *h)
{
    return (h->state == SMALL_USED && h->kind < CLASSES) ||
           (h->state == LARGE_USED && (h->kind == LARGE || h->kind == ALIGNED));
}

/* Carves a block of this payload size off the top, or gives null. */
struct head *carve(size_t size)
{
    if (size > heap_end - heap_top || heap_end - heap_top - size < sizeof(struct head))
        return nullptr;
    auto *h = reinterpret_cast<struct head *>(heap_top);
    heap_top += sizeof(struct head) + size;
    if (heap_top > heap_clean)
        heap_clean = heap_top;
    h->size = size;
    return h;
}

struct head *take_large(size_t size)
{
    for (struct free_block **link = &large_free; *link; link = &(*link)->next) {
        struct free_block *b = *link;
        if (b->h.size < size)
            continue;
        size_t rest = b->h.size - size;
        /* A rest too small for a large block stays with the block: no
         * request could take it before it merges, and until then it would
         * lengthen every walk of the list (and a rest too small for a free
         * block's header and link, split off, would have its link land on
         * the next header). */
        if (rest >= sizeof(struct head) + SMALL_MAX + 16) {
            /* split: the tail stays free, in the same place in the list */
            auto *tail = reinterpret_cast<struct free_block *>(reinterpret_cast<uintptr_t>(payload(&b->h)) + size);
            tail->h.size = rest - sizeof(struct head);
            set(&tail->h, LARGE, FREE);
            tail->next = b->next;
            *link = tail;
            b->h.size = size;
        } else {
            *link = b->next;
        }
        return &b->h;
    }
    return carve(size);
}

void give_back_large(struct head *h)
{
    auto *b = reinterpret_cast<struct free_block *>(h);
    set(h, LARGE, FREE);
    struct free_block *prev = nullptr;
    struct free_block **link = &large_free;
    while (*link && *link < b) {
        prev = *link;
        link = &(*link)->next;
    }
    b->next = *link;
    *link = b;
    if (b->next && end_of(&b->h) == reinterpret_cast<uintptr_t>(b->next)) {
        b->h.size += sizeof(struct head) + b->next->h.size;
        b->next = b->next->next;
    }
    if (prev && end_of(&prev->h) == reinterpret_cast<uintptr_t>(b)) {
        prev->h.size += sizeof(struct head) + b->h.size;
        prev->next = b->next;
        b = prev;
    }
    /* the last block in address order may touch the top: lower the top instead */
    if (!b->next && end_of(&b->h) == heap_top) {
        heap_top = reinterpret_cast<uintptr_t>(b);
        if (prev == b) {
            /* b merged into prev: find the block before it again */
            prev = nullptr;
            for (struct free_block *f = large_free; f != b; f = f->next)
                prev = f;
        }
        if (prev)
            prev->next = nullptr;
        else
            large_free = nullptr;
    }
}

/* A block of at least size bytes, 16-byte aligned, or null when memory ran out. */
void *allocate(size_t size)
{
    struct head *h;
    if (size <= SMALL_MAX) {
        unsigned c = class_of(size);
        /* a freed small block keeps its class */
        if (void *p = pop_small(c))
            return p;
        h = carve(size_t{16} << c);
        if (!h)
            return nullptr;
        set(h, c, SMALL_USED);
        return payload(h);
    }
    if (size > heap_end - heap_start)
        return nullptr;
    h = take_large((size + 15) & ~size_t{15});
    if (!h)
        return nullptr;
    set(h, LARGE, LARGE_USED);
    return payload(h);
}

/* malloc's answer when memory ran out. */
void *out_of_memory(void)
{
    /* errno is the C library's; with one linked, it says why. */
    if (__errno)
        *__errno() = 12; /* ENOMEM */
    return nullptr;
}

/* malloc beyond its common case, apart so that the common case needs no frame. */
__attribute__((noinline)) void *malloc_slow(size_t size)
{
    void *p = allocate(size);
    return p ? p : out_of_memory();
}

[[noreturn]] void not_allocated(const char *what, void *p)
{
    quib_kit_fail("%s: %p is not an allocated block", what, p);
}

/* The header of the block p lies in, or a halt when p is no allocated block;
 * *inner is the header just below an aligned payload, or null. */
struct head *checked_head(const char *what, void *p, struct head **inner)
{
    auto a = reinterpret_cast<uintptr_t>(p);
    struct head *h = head_of(p);
    *inner = nullptr;
    if (a < heap_first || a >= heap_top || (a & 15) || !used(h))
        not_allocated(what, p);
    if (h->kind == ALIGNED) {
        *inner = h;
        h = head_of(static_cast<char *>(p) - h->size);
        if (!used(h) || h->kind == ALIGNED)
            not_allocated(what, p);
    }
    return h;
}

size_t capacity(struct head *h)
{
    return h->kind == LARGE ? h->size : size_t{16} << h->kind;
}

void release(struct head *h)
{
    if (h->kind == LARGE)
        give_back_large(h);
    else
        push_small(h);
}

/* free beyond its common case. */
__attribute__((noinline)) void free_slow(void *p)
{
    if (!p)
        return;
    struct head *inner;
    struct head *h = checked_head("free", p, &inner);
    if (inner)
        inner->state = FREE;
    release(h);
}

} // namespace

extern "C" {

void quib_heap_init(uintptr_t start, uintptr_t end)
{
    heap_start = heap_top = heap_clean = (start + 15) & ~uintptr_t{15};
    heap_first = heap_start + sizeof(struct head);
    heap_end = end > heap_start ? end : heap_start;
}

void quib_heap_left(size_t *top, size_t *total)
{
    *top = heap_end - heap_top;
    *total = heap_end - heap_start;
}

/* Weak: a unikernel's own malloc, free, calloc and realloc (and
 * aligned_alloc when it calls that) replace them, and then nothing links
 * this file, start-up included. */
#define QUIB_REPLACEABLE __attribute__((weak))

/* The common cases of malloc and free are a few instructions, which is what
 * they cost where the host emulates guest code: without a frame of their own
 * (a fault report's backtrace goes from the caller's). */
#if defined(__GNUC__) && !defined(__clang__)
#define QUIB_FRAMELESS __attribute__((optimize("omit-frame-pointer")))
#else
#define QUIB_FRAMELESS
#endif

QUIB_REPLACEABLE QUIB_FRAMELESS QUIB_NOTHROW void *malloc(size_t size)
{
    /* The common case inline: a small block that was freed before. */
    if (size <= SMALL_MAX) {
        if (void *p = pop_small(class_of(size)))
            return p;
    }
    return malloc_slow(size);
}

QUIB_REPLACEABLE QUIB_FRAMELESS QUIB_NOTHROW void free(void *p)
{
    /* The common case inline: a used small block, told by its header's
     * state alone (null and what lies below the heap go the slow way, whose
     * checks are complete). */
    struct head *h = head_of(p);
    if (reinterpret_cast<uintptr_t>(p) >= heap_first && h->state == SMALL_USED) {
        push_small(h);
        return;
    }
    free_slow(p);
}

QUIB_REPLACEABLE QUIB_NOTHROW void *calloc(size_t count, size_t size)
{
    if (size && count > SIZE_MAX / size)
        return out_of_memory();
    size_t n = count * size;
    /* memory never handed out before is still as the monitor zeroed it */
    uintptr_t clean = heap_clean;
    void *p = allocate(n);
    if (!p)
        return out_of_memory();
    if (reinterpret_cast<uintptr_t>(p) < clean)
        memset(p, 0, n);
    return p;
}

QUIB_REPLACEABLE QUIB_NOTHROW void *realloc(void *p, size_t size)
{
    if (!p)
        return malloc(size);
    struct head *inner;
    struct head *h = checked_head("realloc", p, &inner);
    size_t have = capacity(h) - static_cast<size_t>(static_cast<char *>(p) - static_cast<char *>(payload(h)));
    if (size <= have)
        return p;
    /* without memory for the new block the old one stays as it was */
    void *q = allocate(size);
    if (!q)
        return out_of_memory();
    memcpy(q, p, have);
    if (inner)
        inner->state = FREE;
    release(h);
    return q;
}

QUIB_REPLACEABLE void *aligned_alloc(size_t alignment, size_t size)
{
    if (alignment <= 16)
        return malloc(size);
    if (alignment & (alignment - 1))
        quib_kit_fail("aligned_alloc: alignment %zu is not a power of two", alignment);
    if (size > SIZE_MAX - alignment - sizeof(struct head))
        return out_of_memory();
    /* an inner header just below the aligned payload points back to the real one */
    char *real = static_cast<char *>(allocate(size + alignment + sizeof(struct head)));
    if (!real)
        return out_of_memory();
    auto a = (reinterpret_cast<uintptr_t>(real) + sizeof(struct head) + alignment - 1) & ~(alignment - 1);
    struct head *inner = head_of(reinterpret_cast<void *>(a));
    inner->size = a - reinterpret_cast<uintptr_t>(real);
    set(inner, ALIGNED, LARGE_USED);
    return reinterpret_cast<void *>(a);
}

} // extern "C"
