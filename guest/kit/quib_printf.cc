/*
 * Formatted output: the integer, character and string conversions of printf
 * with their flags, width, precision and lengths. Host-testable: it needs
 * nothing from the guest but quib_puts for quib_printf itself.
 */
#include "quib_guest.h"

namespace {

/* Writes into buf, keeping the count going past its end as snprintf does;
 * a console sink instead hands a full buffer to puts and starts over. */
struct sink {
    char *buf;
    size_t size;
    // Index of the next free byte in buf. For a plain buffer it stops at size - 1, which leaves
    // room for the terminator.
    size_t pos;
    // Every character produced, stored or dropped. This is what the public functions return and
    // what %n stores.
    size_t total;
    bool console;
};

// All output passes through here, so total stays right for both kinds of sink. With size 4 and the
// text "abcdef", a plain buffer keeps "abc", pos ends at 3 and total at 6.
void put(struct sink *s, char c)
{
    if (s->console) {
        // The flush comes before the store, not after it, so the last piece always stays in buf
        // and quib_printf must put it out when format returns.
        if (s->pos == s->size) {
            quib_puts(s->buf, s->pos);
            s->pos = 0;
        }
        // The test is pos + 1 < size rather than pos < size - 1, because a size of 0 would wrap
        // round in the subtraction.
        s->buf[s->pos++] = c;
    } else if (s->pos + 1 < s->size) {
        s->buf[s->pos++] = c;
    }
    s->total++;
}

void put_n(struct sink *s, char c, size_t n)
{
    while (n--)
        put(s, c);
}

struct directive {
    bool left, plus, space, alt, zero;
    // Least number of characters to fill, 0 when none is given; longer output is never cut to it.
    size_t width;
    long precision; /* -1: none */
};

/* Prefix (sign or 0x), zeros, digits, padded to the width. */
void put_number(struct sink *s, const struct directive *sp, const char *prefix, const char *digits, size_t nd)
{
    size_t np = strlen(prefix);
    // A precision is the least number of digits. For "%8.5d" and -42, nd is 2, so zeros is 3, len
    // is 1 + 3 + 2 = 6 and pad is 2, giving two blanks and then "-00042".
    size_t zeros =
        sp->precision >= 0 && static_cast<size_t>(sp->precision) > nd ? static_cast<size_t>(sp->precision) - nd : 0;
    size_t len = np + zeros + nd;
    size_t pad = sp->width > len ? sp->width - len : 0;
    /* '0' pads after the prefix, and only without precision or '-'. */
    bool zero_pad = sp->zero && !sp->left && sp->precision < 0;
    // Of the three places that write pad, exactly one runs: blanks in front, zeros after the
    // prefix, or blanks behind. "%06d" of -42 takes the second and gives "-00042".
    if (!sp->left && !zero_pad)
        put_n(s, ' ', pad);
    for (size_t i = 0; i < np; i++)
        put(s, prefix[i]);
    if (zero_pad)
        put_n(s, '0', pad);
    put_n(s, '0', zeros);
    for (size_t i = 0; i < nd; i++)
        put(s, digits[i]);
    if (sp->left)
        put_n(s, ' ', pad);
}

// Text is padded with blanks only; the '0' flag is not looked at. The length is passed in, so text
// needs no terminator and may itself hold a NUL, as "%c" of 0 does.
void put_text(struct sink *s, const struct directive *sp, const char *text, size_t len)
{
    size_t pad = sp->width > len ? sp->width - len : 0;
    if (!sp->left)
        put_n(s, ' ', pad);
    for (size_t i = 0; i < len; i++)
        put(s, text[i]);
    if (sp->left)
        put_n(s, ' ', pad);
}

/* Digits of v in base, most significant first, into out[24]; their count. */
size_t to_digits(unsigned long long v, unsigned base, bool upper, char *out)
{
    // Base 8 needs the most room of the bases used here: 22 digits for a 64-bit value.
    char rev[24];
    size_t n = 0;
    // Zero yields no digits at all. The callers add the '0' themselves, since an explicit
    // precision of 0 must leave it out.
    while (v) {
        unsigned d = static_cast<unsigned>(v % base);
        rev[n++] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
        v /= base;
    }
    for (size_t i = 0; i < n; i++)
        out[i] = rev[n - 1 - i];
    return n;
}

enum length { LEN_HH, LEN_H, LEN_INT, LEN_L, LEN_LL, LEN_J, LEN_Z, LEN_T };

// Takes the argument through a pointer to the va_list, so that the caller's list moves on too. The
// type read must be the one that was passed, or later arguments are misread.
long long signed_arg(enum length len, va_list *ap)
{
    switch (len) {
    // A char or short is promoted to int when passed through "...", so it is read as int and then
    // narrowed: "%hhd" of 200 prints -56.
    case LEN_HH:
        return static_cast<signed char>(va_arg(*ap, int));
    case LEN_H:
        return static_cast<short>(va_arg(*ap, int));
    case LEN_INT:
        return va_arg(*ap, int);
    case LEN_L:
        return va_arg(*ap, long);
    case LEN_J:
        return va_arg(*ap, intmax_t);
    case LEN_Z:
        return static_cast<long long>(va_arg(*ap, size_t));
    case LEN_T:
        return va_arg(*ap, ptrdiff_t);
    case LEN_LL:
        break;
    }
    return va_arg(*ap, long long);
}

unsigned long long unsigned_arg(enum length len, va_list *ap)
{
    switch (len) {
    case LEN_HH:
        return static_cast<unsigned char>(va_arg(*ap, unsigned));
    case LEN_H:
        return static_cast<unsigned short>(va_arg(*ap, unsigned));
    case LEN_INT:
        return va_arg(*ap, unsigned);
    case LEN_L:
        return va_arg(*ap, unsigned long);
    case LEN_J:
        return va_arg(*ap, uintmax_t);
    case LEN_Z:
        return va_arg(*ap, size_t);
    case LEN_T:
        return static_cast<unsigned long long>(va_arg(*ap, ptrdiff_t));
    case LEN_LL:
        break;
    }
    return va_arg(*ap, unsigned long long);
}

// Copies plain text and takes each directive apart in the fixed order of flags, width, precision,
// length and conversion. Arguments are consumed in that same order, so a '*' width is taken before
// a '*' precision, and both before the value.
void format(struct sink *s, const char *fmt, va_list *ap)
{
    while (*fmt) {
        if (*fmt != '%') {
            put(s, *fmt++);
            continue;
        }
        // Kept so that a directive that is not offered can be printed again from its '%'.
        const char *start = fmt++;
        struct directive sp = {false, false, false, false, false, 0, -1};
        // Flags may come in any order and repeat. A leading '0' is taken here, so "%08d" is the
        // zero flag and then width 8.
        for (;; fmt++) {
            if (*fmt == '-')
                sp.left = true;
            else if (*fmt == '+')
                sp.plus = true;
            else if (*fmt == ' ')
                sp.space = true;
            else if (*fmt == '#')
                sp.alt = true;
            else if (*fmt == '0')
                sp.zero = true;
            else
                break;
        }
        if (*fmt == '*') {
            int w = va_arg(*ap, int);
            // A negative width from the argument means '-' with its absolute value. The lowest int
            // has no positive counterpart, so it becomes the highest int instead of overflowing.
            if (w < 0) {
                sp.left = true;
                w = w == -2147483647 - 1 ? 2147483647 : -w;
            }
            sp.width = static_cast<size_t>(w);
            fmt++;
        } else {
            while (*fmt >= '0' && *fmt <= '9')
                sp.width = sp.width * 10 + static_cast<size_t>(*fmt++ - '0');
        }
        if (*fmt == '.') {
            fmt++;
            // A '.' with no digits after it means precision 0, which differs from the -1 of no
            // precision.
            sp.precision = 0;
            if (*fmt == '*') {
                int p = va_arg(*ap, int);
                sp.precision = p < 0 ? -1 : p; /* a negative one counts as none */
                fmt++;
            } else {
                while (*fmt >= '0' && *fmt <= '9')
                    sp.precision = sp.precision * 10 + (*fmt++ - '0');
            }
        }
        enum length len = LEN_INT;
        if (*fmt == 'h') {
            fmt++;
            len = LEN_H;
            if (*fmt == 'h') {
                fmt++;
                len = LEN_HH;
            }
        } else if (*fmt == 'l') {
            fmt++;
            len = LEN_L;
            if (*fmt == 'l') {
                fmt++;
                len = LEN_LL;
            }
        } else if (*fmt == 'j' || *fmt == 'z' || *fmt == 't') {
            len = *fmt == 'j' ? LEN_J : *fmt == 'z' ? LEN_Z : LEN_T;
            fmt++;
        }

        char digits[24];
        char prefix[3] = {0, 0, 0};
        size_t nd;
        char conv = *fmt;
        switch (conv) {
        case 'd':
        case 'i': {
            long long v = signed_arg(len, ap);
            // Negated as unsigned, because the lowest long long cannot be negated as signed; here
            // it gives 9223372036854775808 as it should.
            unsigned long long mag =
                v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            // '+' wins over ' ' when both are given. A 0 here leaves the prefix an empty string.
            prefix[0] = v < 0 ? '-' : sp.plus ? '+' : sp.space ? ' ' : 0;
            nd = to_digits(mag, 10, false, digits);
            if (!nd && sp.precision != 0)
                digits[nd++] = '0';
            put_number(s, &sp, prefix, digits, nd);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v = unsigned_arg(len, ap);
            unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            nd = to_digits(v, base, conv == 'X', digits);
            // The extra zero comes from raising the precision: 8 has the digits "10", so the
            // precision becomes 3 and "010" is printed. A value of 0 has no digits, gets precision
            // 1 and prints a single "0".
            if (conv == 'o' && sp.alt) {
                /* '#' makes the first digit a zero */
                if (sp.precision <= static_cast<long>(nd))
                    sp.precision = static_cast<long>(nd) + 1;
            } else if (!nd && sp.precision != 0) {
                digits[nd++] = '0';
            }
            // Zero gets no prefix, so "%#x" prints "0" for 0 but "0xff" for 255. Using conv as the
            // second character makes it "0X" for 'X'.
            if (sp.alt && v && base == 16) {
                prefix[0] = '0';
                prefix[1] = conv;
            }
            put_number(s, &sp, prefix, digits, nd);
            break;
        }
        case 'p': {
            uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(*ap, void *));
            nd = to_digits(v, 16, false, digits);
            if (!nd && sp.precision != 0)
                digits[nd++] = '0';
            // Unlike '#', this prefix is there for a null pointer too, which prints as "0x0".
            prefix[0] = '0';
            prefix[1] = 'x';
            put_number(s, &sp, prefix, digits, nd);
            break;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(*ap, int));
            put_text(s, &sp, &c, 1);
            break;
        }
        case 's': {
            const char *str = va_arg(*ap, const char *);
            if (!str)
                str = "(null)";
            /* With a precision the string need not be terminated: read no further. */
            size_t n = 0;
            // The precision is tested before str[n] is read; the other order would read one byte
            // too many. "(null)" is cut the same way.
            while ((sp.precision < 0 || n < static_cast<size_t>(sp.precision)) && str[n])
                n++;
            put_text(s, &sp, str, n);
            break;
        }
        case 'n': {
            /* stores the count so far; it takes an argument, so leaving it out would shift the rest */
            void *at = va_arg(*ap, void *);
            size_t n = s->total;
            // The length modifier names the type that the pointer points to, so it decides how
            // many bytes are written. Nothing is printed.
            switch (len) {
            case LEN_HH:
                *static_cast<signed char *>(at) = static_cast<signed char>(n);
                break;
            case LEN_H:
                *static_cast<short *>(at) = static_cast<short>(n);
                break;
            case LEN_INT:
                *static_cast<int *>(at) = static_cast<int>(n);
                break;
            case LEN_L:
                *static_cast<long *>(at) = static_cast<long>(n);
                break;
            case LEN_LL:
                *static_cast<long long *>(at) = static_cast<long long>(n);
                break;
            case LEN_J:
                *static_cast<intmax_t *>(at) = static_cast<intmax_t>(n);
                break;
            case LEN_Z:
                *static_cast<size_t *>(at) = n;
                break;
            case LEN_T:
                *static_cast<ptrdiff_t *>(at) = static_cast<ptrdiff_t>(n);
                break;
            }
            break;
        }
        case '%':
            put(s, '%');
            break;
        default:
            /* Not offered: print the directive as written, and stop at the end. */
            for (const char *c = start; c < fmt; c++)
                put(s, *c);
            // The format ended inside a directive, as in "50%", which prints as it stands.
            // Returning here keeps the fmt++ below from stepping over the terminator.
            if (!conv)
                return;
            put(s, conv);
            break;
        }
        fmt++;
    }
}

} // namespace

extern "C" {

int quib_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    struct sink s = {buf, size, 0, 0, false};
    va_list copy;
    // On x86-64 va_list is an array type, so the parameter ap is really a pointer and &ap would
    // not be a va_list *. The copy is a true va_list, and the caller's own list is left where it
    // was.
    va_copy(copy, ap);
    format(&s, fmt, &copy);
    va_end(copy);
    // With size 0 buf is never touched, so it may be null, and the call only measures.
    if (size)
        buf[s.pos] = '\0';
    // The full length without the terminator; a result of size or more means the text was cut.
    // Size 4 and "%d" of 12345 leave "123" and return 5.
    return static_cast<int>(s.total);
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
    /* Output longer than the buffer goes out in several puts, none lost. */
    char buf[512];
    // All 512 bytes can hold text, since quib_puts is given a length and no terminator is stored.
    struct sink s = {buf, sizeof(buf), 0, 0, true};
    va_list ap;
    va_start(ap, fmt);
    format(&s, fmt, &ap);
    va_end(ap);
    // Puts out what format left in the buffer; pos is 0 only when nothing was printed.
    if (s.pos)
        quib_puts(buf, s.pos);
    return static_cast<int>(s.total);
}

} // extern "C"
