/*
 * Soft-float variadic doubles, for C. In soft-float mode clang passes a
 * double argument in a general register, as an integer of its bits, but its
 * va_arg(ap, double) reads the SSE save area that such a function never
 * fills. This va_arg takes a double's bits from where the caller put them.
 * The soft-float profile includes this header first (-include); it changes
 * nothing where SSE is on or in C++.
 */
#if !defined(QUIB_SOFT_VA_H) && !defined(__ASSEMBLER__)
#define QUIB_SOFT_VA_H

#include <stdarg.h>

#if !defined(__cplusplus) && !defined(__SSE__)
static __inline__ double quib_soft_va_double(unsigned long long bits)
{
    double d;
    __builtin_memcpy(&d, &bits, sizeof(d));
    return d;
}
#undef va_arg
#define va_arg(ap, type)                                                                                               \
    __builtin_choose_expr(__builtin_types_compatible_p(type, double),                                                  \
                          quib_soft_va_double(__builtin_va_arg(ap, unsigned long long)), __builtin_va_arg(ap, type))
#endif

#endif
