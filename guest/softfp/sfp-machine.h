/* The machine description the soft-fp routines are built with: a 64-bit
 * word, the NaNs SSE produces, round to nearest and no exception flags (the
 * guests have no floating-point status to report them in). */
#pragma once

#define _FP_W_TYPE_SIZE 64
#define _FP_W_TYPE unsigned long long
#define _FP_WS_TYPE signed long long
#define _FP_I_TYPE long long

typedef int TItype __attribute__((mode(TI)));
typedef unsigned int UTItype __attribute__((mode(TI)));
#define TI_BITS (__CHAR_BIT__ * (int)sizeof(TItype))

/* What clang's soft-float calls test: the low 32 bits of the result. */
#define CMPtype int

/* Single and double fit one word; the 128-bit products and quotients come
 * from longlong.h's mulq and divq. */
#define _FP_MUL_MEAT_S(R, X, Y) _FP_MUL_MEAT_1_imm(_FP_WFRACBITS_S, R, X, Y)
#define _FP_MUL_MEAT_D(R, X, Y) _FP_MUL_MEAT_1_wide(_FP_WFRACBITS_D, R, X, Y, umul_ppmm)
#define _FP_DIV_MEAT_S(R, X, Y) _FP_DIV_MEAT_1_imm(S, R, X, Y, _FP_DIV_HELP_imm)
#define _FP_DIV_MEAT_D(R, X, Y) _FP_DIV_MEAT_1_udiv_norm(D, R, X, Y)

/* An invalid operation gives SSE's default NaN: sign set, quiet bit alone. */
#define _FP_NANFRAC_S _FP_QNANBIT_S
#define _FP_NANFRAC_D _FP_QNANBIT_D
#define _FP_NANSIGN_S 1
#define _FP_NANSIGN_D 1
/* A NaN operand passes through with its payload and its quiet bit set... */
#define _FP_KEEPNANFRACP 1
#define _FP_QNANNEGATEDP 0
/* ...and of two NaNs, SSE returns the first operand's, whatever the payloads
 * (x87 would pick the larger significand). */
#define _FP_CHOOSENAN(fs, wc, R, X, Y, OP)                                                                             \
    do {                                                                                                               \
        R##_s = X##_s;                                                                                                 \
        _FP_FRAC_COPY_##wc(R, X);                                                                                      \
        R##_c = FP_CLS_NAN;                                                                                            \
    } while (0)

/* Rounding and exceptions are left to soft-fp.h's defaults: round to
 * nearest, no exception flags, which is the guests' default environment and
 * nothing here changes it. */

/* Reached only on impossible classes; soft-fp.h calls abort() there for a
 * compiler that does not say it is a recent GCC, and a guest has none. */
#define abort() __builtin_unreachable()

#define _FP_TININESS_AFTER_ROUNDING 1

#define __LITTLE_ENDIAN 1234
#define __BIG_ENDIAN 4321
#define __BYTE_ORDER __LITTLE_ENDIAN

#define strong_alias(name, aliasname) extern __typeof(name) aliasname __attribute__((alias(#name)));
