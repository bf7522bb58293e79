/* Conversions from float and double to 32- and 64-bit integers, with the
 * results SSE gives where C leaves them open. libgcc's routines saturate
 * (a large positive value gives INT_MAX); cvttsd2si gives the "integer
 * indefinite", the most negative value, for NaN and for anything out of
 * range, and the unsigned conversions that compilers build from it give
 * what follows below. A program then prints the same numbers whichever of
 * the kit's floating-point profiles it was built with. In range, the
 * result is libgcc's. */

typedef union {
    double d;
    unsigned long long u;
} dbits;

typedef union {
    float f;
    unsigned u;
} fbits;

#define INDEFINITE32 ((int)0x80000000u)
#define INDEFINITE64 ((long long)0x8000000000000000ull)

int quib_softfp_sat_fixdfsi(double);
long long quib_softfp_sat_fixdfdi(double);
unsigned long long quib_softfp_sat_fixunsdfdi(double);
int quib_softfp_sat_fixsfsi(float);
long long quib_softfp_sat_fixsfdi(float);
unsigned long long quib_softfp_sat_fixunssfdi(float);

int __fixdfsi(double);
long long __fixdfdi(double);
unsigned __fixunsdfsi(double);
unsigned long long __fixunsdfdi(double);
int __fixsfsi(float);
long long __fixsfdi(float);
unsigned __fixunssfsi(float);
unsigned long long __fixunssfdi(float);

static unsigned dexp(dbits b)
{
    return (unsigned)(b.u >> 52) & 0x7ff;
}

static unsigned fexp(fbits b)
{
    return (b.u >> 23) & 0xff;
}

/* At 2^31 and beyond in magnitude only -2^31 (and what truncates to it)
 * fits, which is the indefinite value itself; NaN has the largest exponent. */
int __fixdfsi(double a)
{
    dbits b = {.d = a};
    return dexp(b) >= 1023 + 31 ? INDEFINITE32 : quib_softfp_sat_fixdfsi(a);
}

long long __fixdfdi(double a)
{
    dbits b = {.d = a};
    return dexp(b) >= 1023 + 63 ? INDEFINITE64 : quib_softfp_sat_fixdfdi(a);
}

/* Compilers convert to unsigned 32 bits through the signed 64-bit
 * conversion and keep its low half. */
unsigned __fixunsdfsi(double a)
{
    return (unsigned)__fixdfdi(a);
}

/* ...and to unsigned 64 bits through the signed one, with 2^63 taken off
 * first (and its bit put back) when the value is at least 2^63: exact up to
 * 2^64; beyond, and at +inf, the indefinite value's bit is cleared by the
 * one put back, giving 0. NaN and negative values take the signed path. */
unsigned long long __fixunsdfdi(double a)
{
    dbits b = {.d = a};
    unsigned e = dexp(b);
    int nan = e == 0x7ff && (b.u << 12) != 0;
    if ((b.u >> 63) == 0 && !nan && e >= 1023 + 63)
        return e == 1023 + 63 ? quib_softfp_sat_fixunsdfdi(a) : 0;
    return (unsigned long long)__fixdfdi(a);
}

int __fixsfsi(float a)
{
    fbits b = {.f = a};
    return fexp(b) >= 127 + 31 ? INDEFINITE32 : quib_softfp_sat_fixsfsi(a);
}

long long __fixsfdi(float a)
{
    fbits b = {.f = a};
    return fexp(b) >= 127 + 63 ? INDEFINITE64 : quib_softfp_sat_fixsfdi(a);
}

unsigned __fixunssfsi(float a)
{
    return (unsigned)__fixsfdi(a);
}

unsigned long long __fixunssfdi(float a)
{
    fbits b = {.f = a};
    unsigned e = fexp(b);
    int nan = e == 0xff && (b.u << 9) != 0;
    if ((b.u >> 31) == 0 && !nan && e >= 127 + 63)
        return e == 127 + 63 ? quib_softfp_sat_fixunssfdi(a) : 0;
    return (unsigned long long)__fixsfdi(a);
}
