// The soft-float library against the host's FPU, bit for bit. The objects
// are the very ones of libquib_softfp.a, their symbols prefixed with host_
// so that they do not meet the host's libgcc; they take and return values
// in general registers (the soft-float convention), so they are declared
// here on the bit patterns. Every operation runs on kOperands random
// operands or pairs, biased towards the cases that break soft arithmetic;
// the reference is the SSE instruction itself (inline asm, so the operand
// order of a NaN pair is the one written), or what compilers build from it.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runner.h"
#include "skip.h"

using u32 = uint32_t;
using u64 = uint64_t;
using i128 = __int128;
using u128 = unsigned __int128;

extern "C" {
u32 host___addsf3(u32, u32);
u32 host___subsf3(u32, u32);
u32 host___mulsf3(u32, u32);
u32 host___divsf3(u32, u32);
u32 host___negsf2(u32);
u64 host___adddf3(u64, u64);
u64 host___subdf3(u64, u64);
u64 host___muldf3(u64, u64);
u64 host___divdf3(u64, u64);
u64 host___negdf2(u64);
int host___eqsf2(u32, u32);
int host___nesf2(u32, u32);
int host___ltsf2(u32, u32);
int host___lesf2(u32, u32);
int host___gtsf2(u32, u32);
int host___gesf2(u32, u32);
int host___unordsf2(u32, u32);
int host___eqdf2(u64, u64);
int host___nedf2(u64, u64);
int host___ltdf2(u64, u64);
int host___ledf2(u64, u64);
int host___gtdf2(u64, u64);
int host___gedf2(u64, u64);
int host___unorddf2(u64, u64);
u64 host___extendsfdf2(u32);
u32 host___truncdfsf2(u64);
int32_t host___fixsfsi(u32);
int64_t host___fixsfdi(u32);
u32 host___fixunssfsi(u32);
u64 host___fixunssfdi(u32);
i128 host___fixsfti(u32);
u128 host___fixunssfti(u32);
int32_t host___fixdfsi(u64);
int64_t host___fixdfdi(u64);
u32 host___fixunsdfsi(u64);
u64 host___fixunsdfdi(u64);
i128 host___fixdfti(u64);
u128 host___fixunsdfti(u64);
u32 host___floatsisf(int32_t);
u32 host___floatunsisf(u32);
u32 host___floatdisf(int64_t);
u32 host___floatundisf(u64);
u32 host___floattisf(i128);
u32 host___floatuntisf(u128);
u64 host___floatsidf(int32_t);
u64 host___floatunsidf(u32);
u64 host___floatdidf(int64_t);
u64 host___floatundidf(u64);
u64 host___floattidf(i128);
u64 host___floatuntidf(u128);
// The host's own libgcc: what a host program's 128-bit conversions call.
i128 __fixsfti(float);
u128 __fixunssfti(float);
i128 __fixdfti(double);
u128 __fixunsdfti(double);
}

namespace {

constexpr long kOperands = 10'000'000;

// ---- Bits and the SSE reference ---------------------------------------------

float f_of(u32 b)
{
    float f;
    memcpy(&f, &b, 4);
    return f;
}
double d_of(u64 b)
{
    double d;
    memcpy(&d, &b, 8);
    return d;
}
u32 bits(float f)
{
    u32 b;
    memcpy(&b, &f, 4);
    return b;
}
u64 bits(double d)
{
    u64 b;
    memcpy(&b, &d, 8);
    return b;
}

#define SSE_BINARY(name, insn, type, letter)                                                                           \
    auto name(decltype(bits(type())) a, decltype(bits(type())) b)                                                      \
    {                                                                                                                  \
        type x = letter##_of(a), y = letter##_of(b);                                                                   \
        asm(insn " %1, %0" : "+x"(x) : "x"(y));                                                                        \
        return bits(x);                                                                                                \
    }
SSE_BINARY(sse_addss, "addss", float, f)
SSE_BINARY(sse_subss, "subss", float, f)
SSE_BINARY(sse_mulss, "mulss", float, f)
SSE_BINARY(sse_divss, "divss", float, f)
SSE_BINARY(sse_addsd, "addsd", double, d)
SSE_BINARY(sse_subsd, "subsd", double, d)
SSE_BINARY(sse_mulsd, "mulsd", double, d)
SSE_BINARY(sse_divsd, "divsd", double, d)

// Negation as compilers emit it: the sign bit flipped by xorps.
u32 sse_negss(u32 a)
{
    float x = f_of(a), m = f_of(0x80000000u);
    asm("xorps %1, %0" : "+x"(x) : "x"(m));
    return bits(x);
}
u64 sse_negsd(u64 a)
{
    double x = d_of(a), m = d_of(0x8000000000000000ull);
    asm("xorpd %1, %0" : "+x"(x) : "x"(m));
    return bits(x);
}

u64 sse_cvtss2sd(u32 a)
{
    double r;
    asm("cvtss2sd %1, %0" : "=x"(r) : "x"(f_of(a)));
    return bits(r);
}
u32 sse_cvtsd2ss(u64 a)
{
    float r;
    asm("cvtsd2ss %1, %0" : "=x"(r) : "x"(d_of(a)));
    return bits(r);
}

// Truncating conversions: NaN and out of range give the most negative value.
int32_t cvt32(double x)
{
    int32_t r;
    asm("cvttsd2si %1, %0" : "=r"(r) : "x"(x));
    return r;
}
int64_t cvt64(double x)
{
    int64_t r;
    asm("cvttsd2si %1, %0" : "=r"(r) : "x"(x));
    return r;
}
int32_t cvt32(float x)
{
    int32_t r;
    asm("cvttss2si %1, %0" : "=r"(r) : "x"(x));
    return r;
}
int64_t cvt64(float x)
{
    int64_t r;
    asm("cvttss2si %1, %0" : "=r"(r) : "x"(x));
    return r;
}
// Unsigned results as gcc and clang build them from those: 32 bits from the
// 64-bit conversion, 64 bits with 2^63 taken off and put back at and above
// 2^63 (NaN compares false and takes the plain path).
template <typename F>
u32 cvtu32(F x)
{
    return static_cast<u32>(cvt64(x));
}
template <typename F>
u64 cvtu64(F x)
{
    if (x >= F(0x1p63))
        return static_cast<u64>(cvt64(F(x - F(0x1p63)))) ^ (u64(1) << 63);
    return static_cast<u64>(cvt64(x));
}

// ---- Operands ---------------------------------------------------------------

struct rng {
    u64 s;
    u64 next()
    {
        // splitmix64
        u64 z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

// A format's layout, so one generator serves float and double.
struct layout {
    int frac_bits, exp_bits;
    u64 sign() const
    {
        return u64(1) << (frac_bits + exp_bits);
    }
    u64 exp_max() const
    {
        return (u64(1) << exp_bits) - 1;
    }
    u64 frac_mask() const
    {
        return (u64(1) << frac_bits) - 1;
    }
    u64 make(u64 s, u64 e, u64 f) const
    {
        return (s ? sign() : 0) | (e << frac_bits) | (f & frac_mask());
    }
    u64 exp_of(u64 v) const
    {
        return (v >> frac_bits) & exp_max();
    }
};
constexpr layout kSingle{23, 8}, kDouble{52, 11};

// Random bit patterns half of the time; otherwise zeros of both signs,
// infinities, quiet and signalling NaNs with payloads, subnormals, values
// near the least and the largest normal ones (whose products and quotients
// underflow or overflow), and values near 1.
u64 operand(rng &r, const layout &l)
{
    u64 x = r.next(), s = x & 1, f = r.next();
    u64 bias = l.exp_max() / 2;
    switch ((x >> 1) % 16) {
    case 0:
        return l.make(s, 0, 0);
    case 1:
        return l.make(s, l.exp_max(), 0);
    case 2:
        return l.make(s, l.exp_max(), f | (u64(1) << (l.frac_bits - 1))); // quiet NaN
    case 3:
        return l.make(s, l.exp_max(), (f & (l.frac_mask() >> 1)) | 1); // signalling NaN
    case 4:
        return l.make(s, 0, f >> ((x >> 8) % l.frac_bits)); // subnormal
    case 5:
        return l.make(s, 1 + (x >> 8) % (l.frac_bits + 2), f); // tiny
    case 6:
        return l.make(s, l.exp_max() - 1 - (x >> 8) % (l.frac_bits + 2), f); // huge
    case 7:
        return l.make(s, bias - 2 + (x >> 8) % 5, (x >> 12) & 1 ? f : f & ~u64(0xff)); // near 1
    default:
        return r.next() & (l.sign() | (l.sign() - 1));
    }
}

// The second operand of a pair: independent, or close to the first (sums
// that cancel, quotients near 1, equal values for the comparisons).
u64 second(rng &r, const layout &l, u64 a)
{
    u64 x = r.next();
    switch (x % 8) {
    case 0:
        return a;
    case 1:
        return a ^ l.sign();
    case 2:
        return a + (x >> 8) % 16 - 8;
    case 3:
        return (a ^ l.sign()) + (x >> 8) % 16 - 8;
    case 4: {
        long e = long(l.exp_of(a)) + long((x >> 8) % 120) - 60;
        e = e < 0 ? 0 : e > long(l.exp_max()) ? long(l.exp_max()) : e;
        return l.make(x >> 20 & 1, u64(e), r.next());
    }
    default:
        return operand(r, l);
    }
}

// Integers for the conversions to floating point: random bits, random
// widths (so that every magnitude occurs), and the neighbours of the values
// where rounding starts (2^24, 2^53) and of the widths' ends.
template <typename I>
I integer(rng &r)
{
    u64 x = r.next();
    constexpr int w = sizeof(I) * 8;
    u128 v = (u128(r.next()) << 64) | r.next();
    if (w < 128)
        v &= (u128(1) << (w % 128)) - 1; // the type's width, so that a shift leaves fewer bits
    switch (x % 4) {
    case 0:
        return I(v);
    case 1:
        return I(v >> (x >> 8) % w);
    case 2:
        return I(-(v >> (x >> 8) % w)); // negated unsigned: no overflow at the most negative value
    default: {
        int k = int((x >> 8) % 6);
        int shift = k == 0 ? 24 : k == 1 ? 53 : k == 2 ? 64 : w - 1 - int((x >> 16) % 2);
        if (shift >= w)
            shift = w - 1;
        return I((u128(1) << shift) + int((x >> 24) % 9) - 4);
    }
    }
}

// Values for the conversions to integers: around each width's range.
template <typename F>
u64 to_int_operand(rng &r, const layout &l)
{
    u64 x = r.next();
    if (x % 4 == 0)
        return operand(r, l);
    u64 bias = l.exp_max() / 2;
    return l.make(x >> 8 & 1, bias - 1 + (x >> 16) % 131, r.next());
}

// ---- The operations ---------------------------------------------------------

struct failure_log {
    long count = 0;
    std::string first;
    void add(const std::string &what)
    {
        if (count++ < 8)
            first += what + "\n";
    }
};

std::string hex(u128 v)
{
    char buf[48];
    if (u64(v >> 64))
        snprintf(buf, sizeof buf, "0x%" PRIx64 "%016" PRIx64, u64(v >> 64), u64(v));
    else
        snprintf(buf, sizeof buf, "0x%" PRIx64, u64(v));
    return buf;
}

struct operation {
    std::string name;
    void (*check)(rng &, failure_log &);
};

void PrintTo(const operation &o, std::ostream *os)
{
    *os << o.name;
}

template <u32 (*soft)(u32, u32), u32 (*hard)(u32, u32)>
void binary_s(rng &r, failure_log &log)
{
    u32 a = u32(operand(r, kSingle)), b = u32(second(r, kSingle, a));
    u32 got = soft(a, b), want = hard(a, b);
    if (got != want)
        log.add(hex(a) + ", " + hex(b) + ": " + hex(got) + ", SSE " + hex(want));
}
template <u64 (*soft)(u64, u64), u64 (*hard)(u64, u64)>
void binary_d(rng &r, failure_log &log)
{
    u64 a = operand(r, kDouble), b = second(r, kDouble, a);
    u64 got = soft(a, b), want = hard(a, b);
    if (got != want)
        log.add(hex(a) + ", " + hex(b) + ": " + hex(got) + ", SSE " + hex(want));
}
template <typename T, T (*soft)(T), T (*hard)(T), const layout &l>
void unary(rng &r, failure_log &log)
{
    T a = T(operand(r, l));
    T got = soft(a), want = hard(a);
    if (got != want)
        log.add(hex(a) + ": " + hex(got) + ", SSE " + hex(want));
}

// Comparisons: the library's result against zero, as clang's calls test it.
enum class cmp { eq, ne, lt, le, gt, ge, unord };
template <typename F>
bool holds(cmp c, F x, F y)
{
    switch (c) {
    case cmp::eq:
        return x == y;
    case cmp::ne:
        return x != y;
    case cmp::lt:
        return x < y;
    case cmp::le:
        return x <= y;
    case cmp::gt:
        return x > y;
    case cmp::ge:
        return x >= y;
    case cmp::unord:
        return __builtin_isunordered(x, y);
    }
    return false;
}
bool soft_holds(cmp c, int v)
{
    switch (c) {
    case cmp::eq:
        return v == 0;
    case cmp::ne:
        return v != 0;
    case cmp::lt:
        return v < 0;
    case cmp::le:
        return v <= 0;
    case cmp::gt:
        return v > 0;
    case cmp::ge:
        return v >= 0;
    case cmp::unord:
        return v != 0;
    }
    return false;
}
template <int (*soft)(u32, u32), cmp c>
void compare_s(rng &r, failure_log &log)
{
    u32 a = u32(operand(r, kSingle)), b = u32(second(r, kSingle, a));
    int v = soft(a, b);
    if (soft_holds(c, v) != holds(c, f_of(a), f_of(b)))
        log.add(hex(a) + ", " + hex(b) + ": " + std::to_string(v));
}
template <int (*soft)(u64, u64), cmp c>
void compare_d(rng &r, failure_log &log)
{
    u64 a = operand(r, kDouble), b = second(r, kDouble, a);
    int v = soft(a, b);
    if (soft_holds(c, v) != holds(c, d_of(a), d_of(b)))
        log.add(hex(a) + ", " + hex(b) + ": " + std::to_string(v));
}

// x86 has no 128-bit conversion: host programs call libgcc's, whose results
// out of range are accidents of its algorithm, so those are compared where
// C defines them.
template <typename R>
bool defined_for(double x)
{
    if constexpr (std::is_same_v<R, i128>)
        return x >= -0x1p127 && x < 0x1p127;
    else if constexpr (std::is_same_v<R, u128>)
        return x > -1.0 && x < 0x1p128;
    else
        return true;
}

template <typename R, R (*soft)(u32), R (*hard)(float)>
void to_int_s(rng &r, failure_log &log)
{
    u32 a = u32(to_int_operand<float>(r, kSingle));
    if (!defined_for<R>(f_of(a)))
        return;
    R got = soft(a), want = hard(f_of(a));
    if (got != want)
        log.add(hex(a) + ": " + hex(u128(got)) + ", host " + hex(u128(want)));
}
template <typename R, R (*soft)(u64), R (*hard)(double)>
void to_int_d(rng &r, failure_log &log)
{
    u64 a = to_int_operand<double>(r, kDouble);
    if (!defined_for<R>(d_of(a)))
        return;
    R got = soft(a), want = hard(d_of(a));
    if (got != want)
        log.add(hex(a) + ": " + hex(u128(got)) + ", host " + hex(u128(want)));
}
template <typename I, u32 (*soft)(I)>
void from_int_s(rng &r, failure_log &log)
{
    I a = integer<I>(r);
    u32 got = soft(a), want = bits(static_cast<float>(a));
    if (got != want)
        log.add(hex(u128(a)) + ": " + hex(got) + ", host " + hex(want));
}
template <typename I, u64 (*soft)(I)>
void from_int_d(rng &r, failure_log &log)
{
    I a = integer<I>(r);
    u64 got = soft(a), want = bits(static_cast<double>(a));
    if (got != want)
        log.add(hex(u128(a)) + ": " + hex(got) + ", host " + hex(want));
}

int32_t cvt32_f(float x)
{
    return cvt32(x);
}
int64_t cvt64_f(float x)
{
    return cvt64(x);
}
int32_t cvt32_d(double x)
{
    return cvt32(x);
}
int64_t cvt64_d(double x)
{
    return cvt64(x);
}

/* clang-format off */
const std::vector<operation> operations = {
    {"addsf3", binary_s<host___addsf3, sse_addss>},
    {"subsf3", binary_s<host___subsf3, sse_subss>},
    {"mulsf3", binary_s<host___mulsf3, sse_mulss>},
    {"divsf3", binary_s<host___divsf3, sse_divss>},
    {"adddf3", binary_d<host___adddf3, sse_addsd>},
    {"subdf3", binary_d<host___subdf3, sse_subsd>},
    {"muldf3", binary_d<host___muldf3, sse_mulsd>},
    {"divdf3", binary_d<host___divdf3, sse_divsd>},
    {"negsf2", unary<u32, host___negsf2, sse_negss, kSingle>},
    {"negdf2", unary<u64, host___negdf2, sse_negsd, kDouble>},
    {"extendsfdf2", [](rng &r, failure_log &log) {
        u32 a = u32(operand(r, kSingle));
        u64 got = host___extendsfdf2(a), want = sse_cvtss2sd(a);
        if (got != want) log.add(hex(a) + ": " + hex(got) + ", SSE " + hex(want)); }},
    {"truncdfsf2", [](rng &r, failure_log &log) {
        u64 a = operand(r, kDouble);
        u32 got = host___truncdfsf2(a), want = sse_cvtsd2ss(a);
        if (got != want) log.add(hex(a) + ": " + hex(got) + ", SSE " + hex(want)); }},
    {"eqsf2", compare_s<host___eqsf2, cmp::eq>},
    {"nesf2", compare_s<host___nesf2, cmp::ne>},
    {"ltsf2", compare_s<host___ltsf2, cmp::lt>},
    {"lesf2", compare_s<host___lesf2, cmp::le>},
    {"gtsf2", compare_s<host___gtsf2, cmp::gt>},
    {"gesf2", compare_s<host___gesf2, cmp::ge>},
    {"unordsf2", compare_s<host___unordsf2, cmp::unord>},
    {"eqdf2", compare_d<host___eqdf2, cmp::eq>},
    {"nedf2", compare_d<host___nedf2, cmp::ne>},
    {"ltdf2", compare_d<host___ltdf2, cmp::lt>},
    {"ledf2", compare_d<host___ledf2, cmp::le>},
    {"gtdf2", compare_d<host___gtdf2, cmp::gt>},
    {"gedf2", compare_d<host___gedf2, cmp::ge>},
    {"unorddf2", compare_d<host___unorddf2, cmp::unord>},
    {"fixsfsi", to_int_s<int32_t, host___fixsfsi, cvt32_f>},
    {"fixsfdi", to_int_s<int64_t, host___fixsfdi, cvt64_f>},
    {"fixunssfsi", to_int_s<u32, host___fixunssfsi, cvtu32<float>>},
    {"fixunssfdi", to_int_s<u64, host___fixunssfdi, cvtu64<float>>},
    {"fixsfti", to_int_s<i128, host___fixsfti, __fixsfti>},
    {"fixunssfti", to_int_s<u128, host___fixunssfti, __fixunssfti>},
    {"fixdfsi", to_int_d<int32_t, host___fixdfsi, cvt32_d>},
    {"fixdfdi", to_int_d<int64_t, host___fixdfdi, cvt64_d>},
    {"fixunsdfsi", to_int_d<u32, host___fixunsdfsi, cvtu32<double>>},
    {"fixunsdfdi", to_int_d<u64, host___fixunsdfdi, cvtu64<double>>},
    {"fixdfti", to_int_d<i128, host___fixdfti, __fixdfti>},
    {"fixunsdfti", to_int_d<u128, host___fixunsdfti, __fixunsdfti>},
    {"floatsisf", from_int_s<int32_t, host___floatsisf>},
    {"floatunsisf", from_int_s<u32, host___floatunsisf>},
    {"floatdisf", from_int_s<int64_t, host___floatdisf>},
    {"floatundisf", from_int_s<u64, host___floatundisf>},
    {"floattisf", from_int_s<i128, host___floattisf>},
    {"floatuntisf", from_int_s<u128, host___floatuntisf>},
    {"floatsidf", from_int_d<int32_t, host___floatsidf>},
    {"floatunsidf", from_int_d<u32, host___floatunsidf>},
    {"floatdidf", from_int_d<int64_t, host___floatdidf>},
    {"floatundidf", from_int_d<u64, host___floatundidf>},
    {"floattidf", from_int_d<i128, host___floattidf>},
    {"floatuntidf", from_int_d<u128, host___floatuntidf>},
};
/* clang-format on */

class SoftFloat : public testing::TestWithParam<operation> {};

TEST_P(SoftFloat, MatchesTheHostBitForBit)
{
    const operation &op = GetParam();
    rng r{0x5eed0000u + std::hash<std::string>{}(op.name)};
    failure_log log;
    for (long i = 0; i < kOperands; i++)
        op.check(r, log);
    EXPECT_EQ(log.count, 0) << "of " << kOperands << " operands, first ones:\n" << log.first;
}

INSTANTIATE_TEST_SUITE_P(Operations, SoftFloat, testing::ValuesIn(operations),
                         [](const testing::TestParamInfo<operation> &i) { return i.param.name; });

// The conversions' edges, with what x86 gives written out: NaN and values
// out of range become the most negative value in the signed conversions, and
// the unsigned ones are what compilers build from the signed 64-bit one.
struct edge {
    double value;
    int32_t i32;
    int64_t i64;
    u32 u32v;
    u64 u64v;
};
constexpr int32_t kIndef32 = INT32_MIN;
constexpr int64_t kIndef64 = INT64_MIN;
/* clang-format off */
const edge edges[] = {
    {0x1p31,                 kIndef32,   0x80000000,  0x80000000, 0x80000000},
    {-0x1p31,                INT32_MIN,  -0x80000000LL, 0x80000000, 0xffffffff80000000},
    {2147483647.5,           INT32_MAX,  INT32_MAX,   0x7fffffff, 0x7fffffff},
    {-2147483648.5,          INT32_MIN,  -0x80000000LL, 0x80000000, 0xffffffff80000000},
    {0x1p32,                 kIndef32,   0x100000000, 0,          0x100000000},
    {0x1p63,                 kIndef32,   kIndef64,    0,          0x8000000000000000},
    {-0x1p63,                kIndef32,   INT64_MIN,   0,          0x8000000000000000},
    {0x1.fffffffffffffp63,   kIndef32,   kIndef64,    0,          0xfffffffffffff800},
    {0x1p64,                 kIndef32,   kIndef64,    0,          0},
    {1e300,                  kIndef32,   kIndef64,    0,          0},
    {-1e300,                 kIndef32,   kIndef64,    0,          0x8000000000000000},
    {__builtin_inf(),        kIndef32,   kIndef64,    0,          0},
    {-__builtin_inf(),       kIndef32,   kIndef64,    0,          0x8000000000000000},
    {__builtin_nan(""),      kIndef32,   kIndef64,    0,          0x8000000000000000},
    {-__builtin_nan(""),     kIndef32,   kIndef64,    0,          0x8000000000000000},
    {-1.0,                   -1,         -1,          0xffffffff, 0xffffffffffffffff},
    {-0.75,                  0,          0,           0,          0},
    {0x1p-1074,              0,          0,           0,          0},
};
/* clang-format on */

TEST(SoftFloatConversions, EdgesGiveWhatX86Gives)
{
    for (const edge &e : edges) {
        u64 d = bits(e.value);
        SCOPED_TRACE("double " + hex(d));
        EXPECT_EQ(host___fixdfsi(d), e.i32);
        EXPECT_EQ(host___fixdfdi(d), e.i64);
        EXPECT_EQ(host___fixunsdfsi(d), e.u32v);
        EXPECT_EQ(host___fixunsdfdi(d), e.u64v);
        EXPECT_EQ(cvt32(e.value), e.i32);
        EXPECT_EQ(cvt64(e.value), e.i64);
        EXPECT_EQ(cvtu32(e.value), e.u32v);
        EXPECT_EQ(cvtu64(e.value), e.u64v);
        float f = static_cast<float>(e.value);
        if (static_cast<double>(f) != e.value && e.value == e.value)
            continue; // not a float
        u32 fb = bits(f);
        SCOPED_TRACE("float " + hex(fb));
        EXPECT_EQ(host___fixsfsi(fb), e.i32);
        EXPECT_EQ(host___fixsfdi(fb), e.i64);
        EXPECT_EQ(host___fixunssfsi(fb), e.u32v);
        EXPECT_EQ(host___fixunssfdi(fb), e.u64v);
    }
}

// The library in a real guest: softfp_guest.c, built with clang in
// soft-float mode, runs a multiply-add loop, a division and conversions and
// prints the bit patterns, which must be the host FPU's for the same code.
// On a host that refuses SSE in guests (this one), it also shows that no
// SSE instruction was linked in: the guest would stop at the first.
TEST(SoftFloatGuest, PrintsWhatTheHostComputes)
{
    QUIB_REQUIRE_KVM();
    volatile double scale = 1.0000001, step = 7.0, big = 1e19, minus_one = -1.0;
    volatile float third = 1.0f / 3.0f;
    double acc = 0.5;
    float facc = 0;
    for (int i = 1; i <= 1000; i++) {
        acc = acc * scale + i / step;
        facc = facc * third + float(i);
    }
    char want[512];
    snprintf(want, sizeof want,
             "muladd %" PRIx64 "\ndiv %" PRIx64 "\nfloat %x %" PRIx64 "\nnarrow %x\nlong %" PRIx64 "\nunsigned %" PRIx64
             " %x\nless %d\n",
             bits(acc), bits(acc / step), bits(facc), bits(double(facc)), bits(float(acc)), u64(cvt64(acc * -1000)),
             cvtu64(double(big)), cvtu32(double(minus_one)), acc / step < acc);

    quibtest::options opt;
    opt.args = {"--mem=2", "--net=@3", quibtest::guest("softfp_guest")};
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    opt.fds.push_back({3, fd});
    quibtest::result r = quibtest::run(opt);
    close(fd);
    ASSERT_TRUE(r.started) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

} // namespace
