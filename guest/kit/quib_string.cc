/*
 * The memory and string routines the compiler may call, at memory speed.
 *
 * Where the host emulates guest code, an instruction is the cost, and one
 * iteration of a rep string instruction counts as one: so copies and fills
 * move eight bytes an iteration with rep movsq and rep stosq, the last few
 * bytes with rep movsb and rep stosb, and memcmp finds the first differing
 * word with repe cmpsq. On real hardware those are the fast-string paths.
 * strlen reads aligned words, which never cross into the next page.
 *
 * Written in assembly where a loop would do, so that the compiler cannot
 * turn a loop back into a call to the very function it is in.
 */
#include "quib_guest.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

namespace {

/* A string is read a word at a time whatever the type of its bytes. */
typedef uint64_t __attribute__((may_alias)) word;

constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGHS = 0x8080808080808080ull;

/* Non-zero where v holds a zero byte; exact, whatever the other bytes are. */
inline uint64_t zero_byte(word v)
{
    return (v - ONES) & ~v & HIGHS;
}

/* Forward copy: the words, then the bytes left. Safe for overlap with dst below src. */
inline void copy_up(void *dst, const void *src, size_t n)
{
    size_t words = n >> 3;
    __asm__ __volatile__("rep movsq\n\t"
                         "mov %3, %%rcx\n\t"
                         "rep movsb"
                         : "+D"(dst), "+S"(src), "+c"(words)
                         : "r"(n & 7)
                         : "memory");
}

} // namespace

extern "C" {

void *memcpy(void *dst, const void *src, size_t n)
{
    copy_up(dst, src, n);
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    auto d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
    if (d - s >= n) {
        /* dst below src, or no overlap at all */
        copy_up(dst, src, n);
        return dst;
    }
    /* dst inside the source: from the top down, the odd bytes first, then
     * the words below them; the direction flag is clear again on return, as
     * the ABI wants. */
    auto *dp = static_cast<char *>(dst) + n - 1;
    const auto *sp = static_cast<const char *>(src) + n - 1;
    size_t tail = n & 7;
    __asm__ __volatile__("std\n\t"
                         "rep movsb\n\t"
                         "sub $7, %%rsi\n\t"
                         "sub $7, %%rdi\n\t"
                         "mov %3, %%rcx\n\t"
                         "rep movsq\n\t"
                         "cld"
                         : "+D"(dp), "+S"(sp), "+c"(tail)
                         : "r"(n >> 3)
                         : "memory", "cc");
    return dst;
}

void *memset(void *s, int c, size_t n)
{
    void *d = s;
    size_t words = n >> 3;
    uint64_t v = static_cast<uint64_t>(static_cast<unsigned char>(c)) * ONES;
    __asm__ __volatile__("rep stosq\n\t"
                         "mov %3, %%rcx\n\t"
                         "rep stosb"
                         : "+D"(d), "+c"(words)
                         : "a"(v), "r"(n & 7)
                         : "memory");
    return s;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const auto *x = static_cast<const unsigned char *>(a);
    const auto *y = static_cast<const unsigned char *>(b);
    size_t words = n >> 3;
    if (words) {
        bool differ;
        __asm__ __volatile__("repe cmpsq" : "+S"(x), "+D"(y), "+c"(words), "=@ccne"(differ) : : "memory");
        if (differ) {
            /* the bytes of the word that differs */
            x -= 8;
            y -= 8;
            n = 8;
        } else {
            n &= 7;
        }
    }
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

/* Only equality matters; compilers and Rust's core call it for == on bytes. */
int bcmp(const void *a, const void *b, size_t n)
{
    return memcmp(a, b, n);
}

size_t strlen(const char *s)
{
    const char *p = s;
    for (; reinterpret_cast<uintptr_t>(p) & 7; p++)
        if (!*p)
            return static_cast<size_t>(p - s);
    /* Aligned words up to a 64-byte boundary, then blocks of eight tested
     * as one; the word, then the byte, that holds the zero. */
    const auto *w = reinterpret_cast<const word *>(p);
    while ((reinterpret_cast<uintptr_t>(w) & 63) && !zero_byte(*w))
        w++;
    if (!zero_byte(*w)) {
        while (!(zero_byte(w[0]) | zero_byte(w[1]) | zero_byte(w[2]) | zero_byte(w[3]) | zero_byte(w[4]) |
                 zero_byte(w[5]) | zero_byte(w[6]) | zero_byte(w[7])))
            w += 8;
        while (!zero_byte(*w))
            w++;
    }
    p = reinterpret_cast<const char *>(w);
    for (int i = 0; i < 7; i++, p++)
        if (!*p)
            break;
    return static_cast<size_t>(p - s);
}

int strcmp(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        if (*a != *b || !*a)
            return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
    }
    return 0;
}

} // extern "C"
