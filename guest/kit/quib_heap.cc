/*
 * The heap: the memory between the image and the stack.
 *
 * Blocks up to 2 KiB come in power-of-two classes, each with a free list:
 * malloc and free of a small block are a few instructions, which matters on a
 * slow (nested) host. A freed small block stays in its class. Larger blocks
 * are taken first fit from an address-ordered free list, split, and merged
 * with their free neighbours when freed; a free block that ends at the top
 * of the used part gives its memory back to it. Untouched memory is carved
 * off that top. Every block has a 16-byte header, so payloads are 16-byte
 * aligned.
 */
#include "quib_kit.h"

/* The C library's errno, when one is linked. */
extern "C" __attribute__((weak)) int *__errno(void);

namespace {

/* A header's kind and state in one word, so that free tells a used small
 * block by one comparison: the state in the high half, the class index, LARGE
 * or ALIGNED in the low. */
constexpr uint64_t USED = uint64_t{0x75736564} << 32; /* "used" */
constexpr uint64_t FREE = uint64_t{0x66726565} << 32; /* "free" */
constexpr unsigned CLASSES = 8;                       /* payloads of 16 << 0 ... 16 << 7 = 2048 */
constexpr uint64_t LARGE = CLASSES;
constexpr uint64_t ALIGNED = CLASSES + 1; /* size holds the distance back to the real payload */
constexpr size_t SMALL_MAX = size_t{16} << (CLASSES - 1);

struct head {
    size_t size;  /* payload bytes */
    uint64_t tag; /* state | kind */
};
static_assert(sizeof(struct head) == 16, "payloads stay 16-byte aligned");

struct free_block {
    struct head h;
    struct free_block *next;
};

uintptr_t heap_start, heap_top, heap_end;
uintptr_t heap_clean; /* memory from here up has never been handed out: still zero */
struct free_block *small_free[CLASSES];
struct free_block *large_free; /* address order */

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

/* The least class whose payload holds size: 16 << c >= size. */
unsigned class_of(size_t size)
{
    return size <= 16 ? 0 : 60 - static_cast<unsigned>(__builtin_clzl(size - 1));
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
        /* A rest too small for a free block's header and link stays with
         * the block: split off, its link would land on the next header. */
        if (rest >= sizeof(struct free_block)) {
            /* split: the tail stays free, in the same place in the list */
            auto *tail = reinterpret_cast<struct free_block *>(reinterpret_cast<uintptr_t>(payload(&b->h)) + size);
            tail->h.size = rest - sizeof(struct head);
            tail->h.tag = FREE | LARGE;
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
    h->tag = FREE | LARGE;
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
        struct free_block *b = small_free[c];
        if (b) {
            /* a freed small block keeps its class */
            small_free[c] = b->next;
            b->h.tag = USED | c;
            return payload(&b->h);
        }
        h = carve(size_t{16} << c);
        if (!h)
            return nullptr;
        h->tag = USED | c;
        return payload(h);
    }
    if (size > heap_end - heap_start)
        return nullptr;
    h = take_large((size + 15) & ~size_t{15});
    if (!h)
        return nullptr;
    h->tag = USED | LARGE;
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
    if (a < heap_start + sizeof(struct head) || a >= heap_top || (a & 15))
        not_allocated(what, p);
    uint64_t kind = h->tag - USED;
    if (kind == ALIGNED) {
        *inner = h;
        h = head_of(static_cast<char *>(p) - h->size);
        kind = h->tag - USED;
    }
    if (kind > LARGE)
        not_allocated(what, p);
    return h;
}

size_t capacity(struct head *h)
{
    uint64_t kind = h->tag - USED;
    return kind == LARGE ? h->size : size_t{16} << kind;
}

void release(struct head *h)
{
    uint64_t kind = h->tag - USED;
    if (kind == LARGE) {
        give_back_large(h);
        return;
    }
    auto *b = reinterpret_cast<struct free_block *>(h);
    h->tag = FREE | kind;
    b->next = small_free[kind];
    small_free[kind] = b;
}

} // namespace

extern "C" {

void quib_heap_init(uintptr_t start, uintptr_t end)
{
    heap_start = heap_top = heap_clean = (start + 15) & ~uintptr_t{15};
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

QUIB_REPLACEABLE void *malloc(size_t size)
{
    void *p = allocate(size);
    return p ? p : out_of_memory();
}

QUIB_REPLACEABLE void free(void *p)
{
    if (!p)
        return;
    struct head *inner;
    struct head *h = checked_head("free", p, &inner);
    if (inner)
        inner->tag = FREE | ALIGNED;
    release(h);
}

QUIB_REPLACEABLE void *calloc(size_t count, size_t size)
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

QUIB_REPLACEABLE void *realloc(void *p, size_t size)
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
        inner->tag = FREE | ALIGNED;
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
    inner->tag = USED | ALIGNED;
    return reinterpret_cast<void *>(a);
}

} // extern "C"
