/*
 * Guest side: a test guest's scenario is the first words of its command
 * line, split once with the kit's quib_next_word. Each word keeps at most 31
 * bytes; the slots past the last word are null. Needs only the kit.
 */
#ifndef QUIB_TESTS_GUEST_WORDS_H
#define QUIB_TESTS_GUEST_WORDS_H

#include "quib_guest.h"

namespace quibtest {

constexpr int GUEST_WORDS = 6;
constexpr size_t GUEST_WORD_SIZE = 32;

struct guest_words {
    const char *w[GUEST_WORDS];
    char buf[GUEST_WORDS][GUEST_WORD_SIZE];
};

inline void split_words(const char *line, struct guest_words *out)
{
    const char *p = line;
    for (int i = 0; i < GUEST_WORDS; i++)
        out->w[i] = quib_next_word(&p, out->buf[i], sizeof(out->buf[i]));
}

} // namespace quibtest

#endif
