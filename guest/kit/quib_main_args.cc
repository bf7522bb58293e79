/*
 * main(argc, argv) for unikernels that define it instead of quib_main. This
 * file's quib_main is linked only when the unikernel has none of its own.
 *
 * The monitor joins its arguments after KERNEL with blanks; the words come
 * back apart by the usual command-line rule: blanks (spaces and tabs) separate
 * words, double quotes group blanks into a word (and "" is an empty word), a
 * backslash takes the quote or backslash after it literally and is itself
 * literal before anything else. An unclosed quote runs to the end.
 *
 * The kernel's name is not in the boot information, so argv[0] is always
 * "unikernel". main's result is the halt status, after the exit handlers and
 * destructors have run and stdio has been flushed, as exit() does.
 */
#include "quib_kit.h"

/* C++ may not name main; the unikernel's, by its symbol. */
extern "C" int quib_user_main(int argc, char **argv) __asm__("main");

/* Outside extern "C": there, gcc gives an anonymous namespace's names external linkage. */
namespace {

const char program_name[] = "unikernel";

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* Splits s into words written one after another, each NUL-terminated, into out
 * (as long as s, plus one); returns how many. */
int split_words(const char *s, char *out)
{
    int words = 0;
    for (;;) {
        while (is_blank(*s))
            s++;
        if (!*s)
            return words;
        bool quoted = false;
        while (*s && (quoted || !is_blank(*s))) {
            if (*s == '\\' && (s[1] == '"' || s[1] == '\\')) {
                *out++ = s[1];
                s += 2;
            } else if (*s == '"') {
                quoted = !quoted;
                s++;
            } else {
                *out++ = *s++;
            }
        }
        *out++ = '\0';
        words++;
    }
}

} // namespace

extern "C" int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    (void)boot;
    size_t len = strlen(cmdline);
    char *text = static_cast<char *>(malloc(len + 1));
    int argc = text ? 1 + split_words(cmdline, text) : 0;
    char **argv = text ? static_cast<char **>(malloc(sizeof(char *) * (static_cast<size_t>(argc) + 1))) : nullptr;
    if (!argv)
        quib_kit_fail("main: no memory for the command line's %lu bytes", static_cast<unsigned long>(len));
    argv[0] = const_cast<char *>(program_name);
    char *w = text;
    for (int i = 1; i < argc; i++) {
        argv[i] = w;
        w += strlen(w) + 1;
    }
    argv[argc] = nullptr;
    return quib_user_main(argc, argv);
}
