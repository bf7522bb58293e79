
/* What configure would find for a guest: newlib's C library, one thread, no
 * thread-local storage (nothing sets up %fs), no system calls of its own. */
#define _GLIBCXX_HOSTED 1
#define _GLIBCXX_VERBOSE 1
#define _GLIBCXX_ATOMIC_BUILTINS 1
#define _GLIBCXX_USE_LONG_LONG 1
#define _GLIBCXX_USE_WCHAR_T 1
#define _GLIBCXX_USE_C99 1
#define _GLIBCXX98_USE_C99_MATH 1
#define _GLIBCXX98_USE_C99_STDIO 1
#define _GLIBCXX98_USE_C99_STDLIB 1
#define _GLIBCXX98_USE_C99_WCHAR 1
#define _GLIBCXX11_USE_C99_MATH 1
#define _GLIBCXX11_USE_C99_STDIO 1
#define _GLIBCXX11_USE_C99_STDLIB 1
#define _GLIBCXX11_USE_C99_WCHAR 1
#define _GLIBCXX_USE_C99_CTYPE_TR1 1
#define _GLIBCXX_USE_C99_INTTYPES_TR1 1
#define _GLIBCXX_USE_C99_INTTYPES_WCHAR_T_TR1 1
#define _GLIBCXX_USE_C99_STDINT_TR1 1
#define _GLIBCXX_MANGLE_SIZE_T m
#define _GLIBCXX_STDIO_EOF -1
#define _GLIBCXX_STDIO_SEEK_CUR 1
#define _GLIBCXX_STDIO_SEEK_END 2

/* newlib's headers and functions */
#define _GLIBCXX_HAVE_ALIGNED_ALLOC 1
#define _GLIBCXX_HAVE_FLOAT_H 1
#define _GLIBCXX_HAVE_INTTYPES_H 1
#define _GLIBCXX_HAVE_LOCALE_H 1
#define _GLIBCXX_HAVE_MBSTATE_T 1
#define _GLIBCXX_HAVE_STDBOOL_H 1
#define _GLIBCXX_HAVE_STDINT_H 1
#define _GLIBCXX_HAVE_STDLIB_H 1
#define _GLIBCXX_HAVE_STRING_H 1
#define _GLIBCXX_HAVE_STRINGS_H 1
#define _GLIBCXX_HAVE_SYS_TYPES_H 1
#define _GLIBCXX_HAVE_WCHAR_H 1
#define _GLIBCXX_HAVE_WCTYPE_H 1
#define _GLIBCXX_HAVE_ISWBLANK 1
#define _GLIBCXX_HAVE_STRTOF 1
#define _GLIBCXX_HAVE_HYPOT 1
#define _GLIBCXX_HAVE_ACOSF 1
#define _GLIBCXX_HAVE_ASINF 1
#define _GLIBCXX_HAVE_ATAN2F 1
#define _GLIBCXX_HAVE_ATANF 1
#define _GLIBCXX_HAVE_CEILF 1
#define _GLIBCXX_HAVE_COSF 1
#define _GLIBCXX_HAVE_COSHF 1
#define _GLIBCXX_HAVE_EXPF 1
#define _GLIBCXX_HAVE_FABSF 1
#define _GLIBCXX_HAVE_FLOORF 1
#define _GLIBCXX_HAVE_FMODF 1
#define _GLIBCXX_HAVE_FREXPF 1
#define _GLIBCXX_HAVE_LDEXPF 1
#define _GLIBCXX_HAVE_LOG10F 1
#define _GLIBCXX_HAVE_LOGF 1
#define _GLIBCXX_HAVE_MODFF 1
#define _GLIBCXX_HAVE_POWF 1
#define _GLIBCXX_HAVE_SINF 1
#define _GLIBCXX_HAVE_SINHF 1
#define _GLIBCXX_HAVE_SQRTF 1
#define _GLIBCXX_HAVE_TANF 1
#define _GLIBCXX_HAVE_TANHF 1
#define _GLIBCXX_HAVE_WCSTOF 1

/* clang without SSE has no x87 either, and then no long double at all. */
#if defined(__clang__) && !defined(__SSE__)
#define _QUIB_NO_LONG_DOUBLE 1
#endif

/* Neither profile's C library has long double functions (newlib.h leaves
 * _HAVE_LONG_DOUBLE out), but <cstdlib> and <cwchar> name two of them:
 * declared here, they are missing only at link time, for std::stold. */
extern "C" long double strtold(const char *__restrict, char **__restrict);
extern "C" long double wcstold(const wchar_t *__restrict, wchar_t **__restrict);
