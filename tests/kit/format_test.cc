// The guest kit's formatter, built for the host and held against the C
// library's snprintf, format by format.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

// Most tests run one format and its arguments through both quib_snprintf and the host's snprintf
// and require the same return value and text, so expected results need not be written by hand.
// expect_like_libc makes that comparison, and the table tests call it for every pairing of format
// and value. Null pointers, stored counts and unknown directives are checked against literal text
// instead. The truncation test compares whole buffers, to see what lies past the cut as well.
extern "C" int quib_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

namespace {

// The formats come from tables, not literals: -Wformat-nonliteral is off.
template <typename... A>
void expect_like_libc(const char *fmt, A... args)
{
    char want[512], got[512];
    // The filler makes a missing terminator show up as extra text, where a chance zero on the
    // stack could hide it.
    memset(got, '#', sizeof(got));
    int wn = snprintf(want, sizeof(want), fmt, args...);
    int gn = quib_snprintf(got, sizeof(got), fmt, args...);
    EXPECT_EQ(gn, wn) << "format \"" << fmt << "\"";
    EXPECT_STREQ(got, want) << "format \"" << fmt << "\"";
}

TEST(Format, SignedIntegers)
{
    // Many of these combine flags that override each other: a precision cancels the 0 flag, so
    // "%08.3d" of 42 is five spaces and 042, and "-" beats "0". "%.0d" of 0 prints no digits,
    // while "%+.0d" still prints the sign.
    const char *formats[] = {"%d",     "%i",    "%5d",    "%-5d|",   "%05d",   "%+d",  "% d",
                             "%+ d",   "%.3d",  "%8.3d",  "%-8.3d|", "%08.3d", "%.0d", "%+.0d",
                             "%5.0d|", "% 05d", "%+-6d|", "%-05d|",  "%1d",    "%12d", "%012d"};
    // INT_MIN has no positive counterpart in int, so its digits cannot come from a plain negation.
    int values[] = {0, 1, -1, 7, 42, -42, 123456, INT_MAX, INT_MIN};
    for (const char *f : formats)
        for (int v : values)
            expect_like_libc(f, v);
}

TEST(Format, UnsignedIntegers)
{
    // Zero is the odd value here: "%#x" gives it no 0x, "%.0x" prints nothing, yet "%#.0o" still
    // prints one 0.
    const char *formats[] = {"%u",     "%x",      "%X",   "%o",     "%#x",     "%#X",   "%#o",
                             "%#.0o",  "%.0x",    "%.0o", "%#08x",  "%-#8x|",  "%#.5o", "%#5o",
                             "%08.3x", "%#5.0x|", "%10u", "%-10X|", "%#10.4x", "%+u",   "% x"};
    unsigned values[] = {0, 1, 7, 8, 255, 0x1000, 0xdeadbeef, UINT_MAX};
    for (const char *f : formats)
        for (unsigned v : values)
            expect_like_libc(f, v);
}

TEST(Format, Lengths)
{
    // The arguments arrive as int and must be narrowed first: 200 prints as -56 under %hhd, and
    // 0x1ff as ff.
    expect_like_libc("%hhd %hhu %hhx %hho", 200, 200, 0x1ff, 0777);
    expect_like_libc("%hd %hu %hx", 70000, 70000, -1);
    expect_like_libc("%ld %lu %lx %#lo", LONG_MIN, ULONG_MAX, 0x123456789abcdefl, 01234567012345670l);
    expect_like_libc("%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0xfedcba9876543210ull);
    expect_like_libc("%jd %ju", INTMAX_MIN, UINTMAX_MAX);
    expect_like_libc("%zu %zx %zd", SIZE_MAX, size_t{4096}, static_cast<ssize_t>(-5));
    expect_like_libc("%td %tx", static_cast<ptrdiff_t>(-77), static_cast<ptrdiff_t>(0x77));
    expect_like_libc("%-20lld|%020llu", -1234567890123ll, 1234567890123ull);
}

TEST(Format, StringsAndCharacters)
{
    const char *formats[] = {"%s", "%10s", "%-10s|", "%.3s", "%10.3s", "%-10.3s|", "%.0s|", "%.10s", "%2s"};
    const char *values[] = {"", "abc", "abcdef", "a longer string than any width here"};
    for (const char *f : formats)
        for (const char *v : values)
            expect_like_libc(f, v);
    expect_like_libc("%c|%3c|%-3c|%c", 'a', 'b', 'c', 0x41);
    // A precision means the string need not be terminated: nothing past it is read.
    const char unterminated[3] = {'x', 'y', 'z'};
    expect_like_libc("[%.3s] [%.2s]", unterminated, unterminated);
    // The case that shifted every later argument.
    expect_like_libc("name=%.3s count=%d", "abcdef", 7);
}

TEST(Format, StarWidthAndPrecision)
{
    // A negative width from an argument means left-justify, so -6 with 42 gives 42 and four
    // spaces.
    expect_like_libc("%*d|%-*d|%*d|", 6, 42, 6, 42, -6, 42);
    // A negative precision counts as none given: the middle string prints whole.
    expect_like_libc("%.*s|%.*s|%.*s", 2, "abc", -1, "abc", 0, "abc");
    expect_like_libc("%*.*d|%-*.*x|", 8, 3, 7, 8, 5, 0xab);
    expect_like_libc("%.*d|%.*d", -3, 5, 0, 0);
    expect_like_libc("%*s|%*c", 5, "ab", -3, 'z');
}

TEST(Format, PointersAndPercent)
{
    int x = 0;
    expect_like_libc("%p|%20p|%-20p|", static_cast<void *>(&x), static_cast<void *>(&x), static_cast<void *>(&x));
    expect_like_libc("100%% %d%%", 5);
    char buf[32];
    // The literal is needed because C libraries differ on null; glibc prints (nil).
    EXPECT_EQ(quib_snprintf(buf, sizeof(buf), "%p|%5p", nullptr, nullptr), 9);
    EXPECT_STREQ(buf, "0x0|  0x0");
}

TEST(Format, CountStoredAtEachLength)
{
    // Starting from -1, a store narrower than its variable leaves high bits set and fails the
    // check.
    int i = -1, j = -1;
    signed char hh = -1;
    short h = -1;
    long l = -1;
    long long ll = -1;
    size_t z = 0;
    char buf[64];
    // The running count is 2 after ab, 4 after cd, 9 after the five-wide number and 10 after the
    // bar.
    const char *fmt = "ab%ncd%hhn%5d%hn|%ln%lln%zn%n";
    int n = quib_snprintf(buf, sizeof(buf), fmt, &i, &hh, 42, &h, &l, &ll, &z, &j);
    EXPECT_STREQ(buf, "abcd   42|");
    EXPECT_EQ(n, 10);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(hh, 4);
    EXPECT_EQ(h, 9);
    EXPECT_EQ(l, 10);
    EXPECT_EQ(ll, 10);
    EXPECT_EQ(z, 10u);
    EXPECT_EQ(j, 10);
}

TEST(Format, CutToTheBufferCountingEverything)
{
    // The full text, 12345-abcdef-beef, has 17 characters, which is the result at every size. Size
    // 13 keeps exactly 12345-abcdef, 12 loses the f, and 0 goes with a null buffer.
    for (size_t size : {0, 1, 2, 5, 12, 13, 14, 40}) {
        char want[64], got[64];
        memset(want, '#', sizeof(want));
        memset(got, '#', sizeof(got));
        int wn = snprintf(size ? want : nullptr, size, "%d-%s-%x", 12345, "abcdef", 0xbeefu);
        int gn = quib_snprintf(size ? got : nullptr, size, "%d-%s-%x", 12345, "abcdef", 0xbeefu);
        EXPECT_EQ(gn, wn) << "size " << size;
        // All 64 bytes are compared, so a write beyond the given size would show among the filler.
        EXPECT_EQ(std::string(got, got + sizeof(got)), std::string(want, want + sizeof(want))) << "size " << size;
    }
}

TEST(Format, DirectivesNotOfferedArePrintedAsWrittenAndTakeNoArgument)
{
    const char *fmt[] = {"%q|%d", "%-5q|%d", "%d %", "%lk|%s"};
    char buf[64];
    // Had %q consumed the 5, %d would have nothing left to read.
    EXPECT_EQ(quib_snprintf(buf, sizeof(buf), fmt[0], 5), 4);
    EXPECT_STREQ(buf, "%q|5");
    quib_snprintf(buf, sizeof(buf), fmt[1], 6);
    EXPECT_STREQ(buf, "%-5q|6");
    quib_snprintf(buf, sizeof(buf), fmt[2], 7);
    EXPECT_STREQ(buf, "7 %");
    quib_snprintf(buf, sizeof(buf), fmt[3], "s");
    EXPECT_STREQ(buf, "%lk|s");
}

} // namespace
