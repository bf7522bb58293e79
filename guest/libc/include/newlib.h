/*
 * The configuration of newlib for dravo-quib guests, in place of the one its
 * configure script writes: one thread, so no locks and one reentrancy
 * structure; the full printf and scanf (C99 formats, long long, positional
 * arguments) but no long double, which neither profile's library takes
 * (soft-float has no x87, and both profiles share these headers); single-byte
 * characters in the C locale.
 */
#ifndef __NEWLIB_H__
#define __NEWLIB_H__ 1

#include <_newlib_version.h>

#define _WANT_IO_C99_FORMATS 1
#define _WANT_IO_LONG_LONG 1
#define _WANT_IO_POS_ARGS 1
#define _MB_LEN_MAX 1
#define _WANT_REENT_GLOBAL_STDIO_STREAMS 1
#define _REENT_GLOBAL_ATEXIT 1
#define _UNBUF_STREAM_OPT 1
#define _FVWRITE_IN_STREAMIO 1
#define _FSEEK_OPTIMIZATION 1
#define _WIDE_ORIENT 1
#define HAVE_INITFINI_ARRAY 1

/* Without SSE the compilers report x87's evaluation method (2), and math.h
 * would make float_t and double_t long double, which soft-float code cannot
 * have. Soft-float arithmetic rounds each operation to its own type: method 0. */
#if defined(__x86_64__) && !defined(__SSE__) && defined(__FLT_EVAL_METHOD__)
#undef __FLT_EVAL_METHOD__
#define __FLT_EVAL_METHOD__ 0
#endif

/* clock_gettime and nanosleep are the system layer's, on the walltime and
 * poll hypercalls. */
#ifndef _POSIX_TIMERS
#define _POSIX_TIMERS 1
#endif
#ifndef _POSIX_MONOTONIC_CLOCK
#define _POSIX_MONOTONIC_CLOCK 200112L
#endif

#endif /* !__NEWLIB_H__ */
