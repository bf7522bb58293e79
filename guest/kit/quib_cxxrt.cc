/*
 * What C and C++ code expects of a runtime beyond the hypercalls: exit
 * handlers (static destructors, atexit), destructor functions, the
 * pure-virtual trap and operator new/delete over malloc and free.
 *
 * When quib_main returns, the handlers registered with atexit or, for static
 * objects, __cxa_atexit run in the reverse order of their registration (a
 * static object constructed later is destroyed earlier), then the functions
 * of .fini_array and .dtors (destructor attributes), last first.
 */
#include <new>

#include "quib_kit.h"

/* There is one module, so one handle; static destructors name it. */
extern "C" void *__dso_handle;
void *__dso_handle = &__dso_handle;

namespace {

struct exit_handler {
    void (*fn)(void *);
    void *arg;
    struct exit_handler *next;
};

/* Most unikernels register a few: those live here, the rest on the heap. */
struct exit_handler fixed_handlers[32];
size_t fixed_used;
struct exit_handler *handlers; /* latest first */

void call_plain(void *f)
{
    reinterpret_cast<void (*)(void)>(f)();
}

int add_handler(void (*fn)(void *), void *arg)
{
    struct exit_handler *h = fixed_used < sizeof(fixed_handlers) / sizeof(fixed_handlers[0])
                                 ? &fixed_handlers[fixed_used++]
                                 : static_cast<struct exit_handler *>(malloc(sizeof(struct exit_handler)));
    if (!h)
        return -1;
    h->fn = fn;
    h->arg = arg;
    h->next = handlers;
    handlers = h;
    return 0;
}

typedef void (*fini_fn)(void);

} // namespace

extern "C" {

extern fini_fn __fini_array_start[], __fini_array_end[];

int __cxa_atexit(void (*fn)(void *), void *arg, void *dso)
{
    (void)dso;
    return add_handler(fn, arg);
}

int atexit(void (*f)(void))
{
    return add_handler(call_plain, reinterpret_cast<void *>(f));
}

} // extern "C"

namespace {

__attribute__((noinline)) void run_exit_handlers(void)
{
    /* a handler may register another: it runs next */
    while (handlers) {
        struct exit_handler *h = handlers;
        handlers = h->next;
        h->fn(h->arg);
    }
    for (fini_fn *f = __fini_array_end; f > __fini_array_start;)
        (*--f)();
}

} // namespace

extern "C" {

/* Where the host emulates guest code, a guest that registered nothing should
 * not pay for the loops' frame. */
void quib_run_exit_handlers(void)
{
    if (handlers || +__fini_array_end != +__fini_array_start)
        run_exit_handlers();
}

void quib_out_of_memory(const char *what, size_t size)
{
    if (quib_heap_left) {
        size_t top, total;
        quib_heap_left(&top, &total);
        quib_kit_fail("%s: out of memory: %zu bytes asked, %zu of %zu left at the top", what, size, top, total);
    }
    quib_kit_fail("%s: out of memory: %zu bytes asked", what, size);
}

void __cxa_pure_virtual(void)
{
    quib_kit_fail("pure virtual function called");
}

void __cxa_deleted_virtual(void)
{
    quib_kit_fail("deleted virtual function called");
}

} // extern "C"

/* Without exceptions, operator new cannot throw std::bad_alloc: it reports and halts. */
namespace {

void *new_block(size_t size)
{
    void *p = malloc(size);
    if (!p)
        quib_out_of_memory("operator new", size);
    return p;
}

/* Over malloc, not aligned_alloc: a unikernel's own malloc and free are then
 * all that new and delete need. The block malloc gave lies in the word just
 * below the aligned one; an alignment new takes, delete is given again. */
void *new_aligned_block(size_t size, std::align_val_t al)
{
    auto a = static_cast<size_t>(al);
    if (a <= 16)
        return new_block(size);
    if (a & (a - 1))
        quib_kit_fail("operator new: alignment %zu is not a power of two", a);
    if (size > SIZE_MAX - a - sizeof(void *))
        quib_out_of_memory("operator new", size);
    auto *real = static_cast<char *>(new_block(size + a + sizeof(void *)));
    auto aligned = (reinterpret_cast<uintptr_t>(real) + sizeof(void *) + a - 1) & ~(a - 1);
    reinterpret_cast<void **>(aligned)[-1] = real;
    return reinterpret_cast<void *>(aligned);
}

void delete_aligned_block(void *p, std::align_val_t al)
{
    if (p && static_cast<size_t>(al) > 16)
        p = static_cast<void **>(p)[-1];
    free(p);
}

} // namespace

/* Weak, so that a unikernel may still replace any of them. */
#define QUIB_REPLACEABLE __attribute__((weak))

/* The tag of new (std::nothrow), which lives in the C++ runtime library. */
namespace std {
QUIB_REPLACEABLE extern const nothrow_t nothrow;
const nothrow_t nothrow{};
} // namespace std

QUIB_REPLACEABLE void *operator new(size_t size)
{
    return new_block(size);
}
QUIB_REPLACEABLE void *operator new[](size_t size)
{
    return new_block(size);
}
QUIB_REPLACEABLE void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return malloc(size);
}
QUIB_REPLACEABLE void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return malloc(size);
}
QUIB_REPLACEABLE void *operator new(size_t size, std::align_val_t a)
{
    return new_aligned_block(size, a);
}
QUIB_REPLACEABLE void *operator new[](size_t size, std::align_val_t a)
{
    return new_aligned_block(size, a);
}
QUIB_REPLACEABLE void operator delete(void *p) noexcept
{
    free(p);
}
QUIB_REPLACEABLE void operator delete[](void *p) noexcept
{
    free(p);
}
QUIB_REPLACEABLE void operator delete(void *p, size_t) noexcept
{
    free(p);
}
QUIB_REPLACEABLE void operator delete[](void *p, size_t) noexcept
{
    free(p);
}
QUIB_REPLACEABLE void operator delete(void *p, std::align_val_t a) noexcept
{
    delete_aligned_block(p, a);
}
QUIB_REPLACEABLE void operator delete[](void *p, std::align_val_t a) noexcept
{
    delete_aligned_block(p, a);
}
QUIB_REPLACEABLE void operator delete(void *p, size_t, std::align_val_t a) noexcept
{
    delete_aligned_block(p, a);
}
QUIB_REPLACEABLE void operator delete[](void *p, size_t, std::align_val_t a) noexcept
{
    delete_aligned_block(p, a);
}
