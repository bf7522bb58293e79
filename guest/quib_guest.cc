/*
 * Guest kit runtime: start-up, formatted output, check failures and the few
 * memory and string routines the compiler may call.
 */
#include "quib_guest.h"
#include "quib_fault.h"

extern "C" {

// Null until quib_start stores the monitor's boot structure here, which it does before any
// constructor runs.
const struct quib_boot_info *quib_boot;

typedef void (*init_fn)(void);
extern init_fn __init_array_start[], __init_array_end[];

// The order matters: quib_boot is set and quib_fault_setup has run before the first constructor,
// and quib_main starts only after the last one, so both may rely on what came earlier. The value
// quib_main returns becomes the halt status.
__attribute__((noreturn, used)) void quib_start(const struct quib_boot_info *boot)
{
    quib_boot = boot;
    quib_fault_setup(boot);
    for (init_fn *f = __init_array_start; f < __init_array_end; f++)
        (*f)();
    quib_halt(quib_main(boot, reinterpret_cast<const char *>(boot->cmdline)));
}

/* ---- Formatting ----------------------------------------------------------- */

namespace {

struct sink {
    char *buf;
    size_t size;
    size_t n; /* characters produced, also past size */
};

void emit(struct sink *s, char c)
{
    // Written as n + 1 < size because size - 1 would wrap around for a size of 0. The last byte is
    // kept for the terminator: with size 4, only indexes 0 to 2 are filled here.
    if (s->n + 1 < s->size)
        s->buf[s->n] = c;
    s->n++;
}

// Text longer than the width is printed whole, never cut. Padding on the right is always spaces,
// since zeros after a number would change its value.
void emit_padded(struct sink *s, const char *text, size_t len, int width, bool left, char pad)
{
    size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    if (!left)
        for (size_t i = len; i < w; i++)
            emit(s, pad);
    for (size_t i = 0; i < len; i++)
        emit(s, text[i]);
    if (left)
        for (size_t i = len; i < w; i++)
            emit(s, ' ');
}

// Precision is not supported: a dot falls to the default case, so "%.3d" comes out literally and
// takes no argument.
void format(struct sink *s, const char *fmt, va_list ap)
{
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            emit(s, *fmt);
            continue;
        }
        fmt++;
        bool left = false;
        char pad = ' ';
        for (;; fmt++) {
            if (*fmt == '-')
                left = true;
            else if (*fmt == '0')
                pad = '0';
            else
                break;
        }
        int width = 0;
        while (*fmt >= '0' && *fmt <= '9')
            width = width * 10 + (*fmt++ - '0');
        // One l or z already selects the 64-bit argument, which relies on long and size_t being as
        // wide as long long. An h changes nothing, because short arguments arrive promoted to int.
        int longs = 0;
        for (;; fmt++) {
            if (*fmt == 'l' || *fmt == 'z')
                longs++;
            else if (*fmt != 'h')
                break;
        }
        // The longest results take 20 characters: 2^64-1 in decimal, or -2^63 with its sign.
        char digits[24];
        size_t nd = 0;
        unsigned base = 10;
        bool upper = false;
        bool negative = false;
        unsigned long long v = 0;
        switch (*fmt) {
        // A lone % at the end returns here, before the loop's increment could step past the
        // terminator.
        case '\0':
            return;
        case '%':
            emit(s, '%');
            continue;
        case 'c': {
            char c = static_cast<char>(va_arg(ap, int));
            emit_padded(s, &c, 1, width, left, ' ');
            continue;
        }
        case 's': {
            const char *str = va_arg(ap, const char *);
            if (!str)
                str = "(null)";
            emit_padded(s, str, strlen(str), width, left, ' ');
            continue;
        }
        case 'd':
        case 'i': {
            long long sv = longs ? va_arg(ap, long long) : va_arg(ap, int);
            negative = sv < 0;
            // Negating in unsigned arithmetic avoids signed overflow for the most negative value:
            // -2^63 gives 2^63.
            v = negative ? 0ull - static_cast<unsigned long long>(sv) : static_cast<unsigned long long>(sv);
            break;
        }
        case 'p':
            // The prefix is emitted ahead of the padding, so the width counts digits alone:
            // "%016p" prints 0x and sixteen digits.
            emit(s, '0');
            emit(s, 'x');
            v = reinterpret_cast<uintptr_t>(va_arg(ap, void *));
            base = 16;
            break;
        case 'X':
            upper = true;
            [[fallthrough]];
        case 'x':
            base = 16;
            [[fallthrough]];
        case 'u':
            v = longs ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned);
            break;
        default:
            emit(s, '%');
            emit(s, *fmt);
            continue;
        }
        // The body runs at least once so that 0 prints a digit. Digits come out lowest first and
        // are reversed into text below.
        do {
            unsigned d = static_cast<unsigned>(v % base);
            digits[nd++] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
            v /= base;
        } while (v);
        if (negative)
            digits[nd++] = '-';
        char text[24];
        for (size_t i = 0; i < nd; i++)
            text[i] = digits[nd - 1 - i];
        // The sign has to precede the zeros: -42 with "%05d" emits the minus, then pads "42" to
        // width 4, giving -0042.
        if (negative && pad == '0' && !left) {
            emit(s, '-');
            emit_padded(s, text + 1, nd - 1, width - 1, false, '0');
        } else {
            emit_padded(s, text, nd, width, left, left ? ' ' : pad);
        }
    }
}

} // namespace

int quib_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    struct sink s = {buf, size, 0};
    format(&s, fmt, ap);
    // With size 0 nothing is stored, so buf may be null. The result is the untruncated length; a
    // value of size or more means the text was cut.
    if (size)
        buf[s.n < size ? s.n : size - 1] = '\0';
    return static_cast<int>(s.n);
}

int quib_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = quib_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int quib_printf(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = quib_vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // n can exceed the buffer when the text was cut, so at most 1023 characters are sent to the
    // console, while the caller still gets the full length.
    size_t len = static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1;
    quib_puts(buf, len);
    return n;
}

void quib_check_failed(const char *expr, const char *file, int line)
{
    quib_printf("%s:%d: check failed: %s\n", file, line, expr);
    quib_halt(QUIB_CHECK_FAILED);
}

/* ---- Command-line words ---------------------------------------------------- */

const char *quib_next_word(const char **p, char *buf, size_t size)
{
    while (**p == ' ')
        (*p)++;
    size_t n = 0;
    // A word too long for buf is cut but still consumed to its end, so the next call starts at the
    // following word and not in the middle of this one.
    while (**p && **p != ' ') {
        if (n + 1 < size)
            buf[n++] = **p;
        (*p)++;
    }
    if (size)
        buf[n < size ? n : size - 1] = '\0';
    return n ? buf : nullptr;
}

// The whole string must be a number, and *v is written only on success. Hexadecimal takes
// lower-case digits only: "0x1f" gives 1 * 16 + 15 = 31, while "0x" alone fails.
int quib_parse_u64(const char *s, uint64_t *v)
{
    if (!s)
        return 0;
    unsigned base = 10;
    if (s[0] == '0' && s[1] == 'x') {
        base = 16;
        s += 2;
    }
    if (!*s)
        return 0;
    uint64_t r = 0;
    for (; *s; s++) {
        unsigned d;
        if (*s >= '0' && *s <= '9')
            d = static_cast<unsigned>(*s - '0');
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            d = static_cast<unsigned>(*s - 'a' + 10);
        else
            return 0;
        r = r * base + d;
    }
    *v = r;
    return 1;
}

/* ---- Memory and strings --------------------------------------------------- */

void *memset(void *s, int c, size_t n)
{
    // The volatile store keeps the compiler from recognising the loop as memset and replacing it
    // with a call to this very function.
    auto *p = static_cast<volatile unsigned char *>(s);
    while (n--)
        *p++ = static_cast<unsigned char>(c);
    return s;
}

void *memcpy(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<volatile unsigned char *>(dst);
    const auto *p = static_cast<const unsigned char *>(src);
    while (n--)
        *d++ = *p++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<volatile unsigned char *>(dst);
    const auto *p = static_cast<const unsigned char *>(src);
    // With overlapping ranges, each source byte must be read before it is overwritten: ascending
    // when the destination lies lower, descending otherwise.
    if (d < p) {
        while (n--)
            *d++ = *p++;
    } else {
        while (n--)
            d[n] = p[n];
    }
    return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const auto *x = static_cast<const unsigned char *>(a);
    const auto *y = static_cast<const unsigned char *>(b);
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

int strcmp(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    // Compared as unsigned char, so bytes from 0x80 up sort after ASCII even where char is signed.
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        // Testing a alone for the terminator is enough, since both characters are equal by then.
        if (*a != *b || !*a)
            return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
    }
    return 0;
}

} // extern "C"
