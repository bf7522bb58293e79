/*
 * Command-line numbers for the test guests and the benchmarks' guests, on top
 * of the kit's quib_next_word and quib_parse_u64: one form for all of them.
 * Not part of the installed kit.
 *
 *   N, 0xN    as quib_parse_u64 takes them
 *   -N        the two's complement of N
 *   end       the end of guest memory (its size); end-N and end+N from there
 */
#ifndef QUIB_ARGS_H
#define QUIB_ARGS_H

#include "quib_guest.h"

/* One word in that form; 0 for anything else. */
static inline int quib_parse_number(const char *s, uint64_t *v)
{
    uint64_t n = 0;
    if (!s)
        return 0;
    if (s[0] == 'e' && s[1] == 'n' && s[2] == 'd') {
        uint64_t end = quib_boot->mem_size;
        if (s[3] == '\0') {
            *v = end;
            return 1;
        }
        if ((s[3] != '-' && s[3] != '+') || !quib_parse_u64(s + 4, &n))
            return 0;
        *v = s[3] == '-' ? end - n : end + n;
        return 1;
    }
    if (s[0] == '-') {
        if (!quib_parse_u64(s + 1, &n))
            return 0;
        *v = 0 - n;
        return 1;
    }
    return quib_parse_u64(s, v);
}

/* The next blank-separated word of *p in that form; 0 at the end or for anything else. */
static inline int quib_next_number(const char **p, uint64_t *v)
{
    char w[32];
    return quib_parse_number(quib_next_word(p, w, sizeof(w)), v);
}

#endif
