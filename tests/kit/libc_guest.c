/*
 * The kit's C library and plain main in a real guest. The scenario is argv[1]:
 *   args ...     prints argc and each argv[i] in brackets
 *   libc         string.h, ctype, stdlib, stdio, setjmp, errno, locale
 *   exit N       main returns N after an atexit handler and a destructor
 *                function have printed, the last output without a newline
 *   exit-call N  exit(N) from a nested call
 *   abort        abort()
 *   assert       a failed assert()
 *   time         time(), gettimeofday and clock_gettime against walltime
 *   sleep MS     nanosleep, measured with clock_gettime
 *   float        (built with QUIB_TEST_FLOAT, soft-float with clang) printf,
 *                strtod and libm on doubles
 * A failed check prints "libc_guest.c:LINE: check failed: EXPR" and halts with 99.
 */
#undef NDEBUG /* assert is a scenario */
#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "quib_guest.h"

#ifdef QUIB_TEST_FLOAT
int libc_float(void);
#endif

extern char **environ;

/* A name the system layer defines too (stdio links it): the unikernel's own wins. */
int link(const char *from, const char *to)
{
    return from == to ? 42 : 43;
}

static int by_value(const void *a, const void *b)
{
    int x = *(const int *)a, y = *(const int *)b;
    return (x > y) - (x < y);
}

static jmp_buf jump;

static void jump_back(int depth);
/* Through a pointer, so that the frames are real and gcc sees no endless recursion. */
static void (*volatile deeper)(int) = jump_back;

static void jump_back(int depth)
{
    if (depth > 0)
        deeper(depth - 1);
    longjmp(jump, 42);
}

static int libc(void)
{
    /* string.h beyond what the kit had */
    const char *text = "the quick brown fox";
    QUIB_CHECK(strchr(text, 'q') == text + 4 && strrchr(text, 'o') == text + 17);
    QUIB_CHECK(strstr(text, "brown") == text + 10 && strstr(text, "cat") == NULL);
    QUIB_CHECK(memchr(text, 'k', 19) == text + 8 && strspn(text, "eht") == 3 && strcspn(text, "q") == 4);
    QUIB_CHECK(strpbrk(text, "xyz") == text + 18 && strcoll("a", "b") < 0);
    char buf[64];
    strcpy(buf, "abc");
    strcat(buf, "def");
    strncat(buf, "ghijk", 2);
    QUIB_CHECK(strcmp(buf, "abcdefgh") == 0 && strlen(buf) == 8);
    char *dup = strdup(buf);
    QUIB_CHECK(dup && strcmp(dup, buf) == 0);
    free(dup);
    char words[] = "a,b,,c";
    char *save, *w1 = strtok_r(words, ",", &save), *w2 = strtok_r(NULL, ",", &save);
    char *w3 = strtok_r(NULL, ",", &save);
    QUIB_CHECK(strcmp(w1, "a") == 0 && strcmp(w2, "b") == 0 && strcmp(w3, "c") == 0);

    /* ctype */
    QUIB_CHECK(isdigit('7') && !isdigit('x') && isalpha('Q') && isspace('\t') && isxdigit('f'));
    QUIB_CHECK(toupper('a') == 'A' && tolower('Z') == 'z' && ispunct('!') && !isprint('\n'));

    /* stdlib */
    char *end;
    QUIB_CHECK(strtol("  -0x1fZ", &end, 16) == -31 && *end == 'Z');
    QUIB_CHECK(strtoul("777", NULL, 8) == 511 && atoi("123abc") == 123);
    errno = 0;
    QUIB_CHECK(strtoll("99999999999999999999", NULL, 10) == 9223372036854775807LL && errno == ERANGE);
    int v[] = {5, 3, 9, 1, 7, 3};
    qsort(v, 6, sizeof(int), by_value);
    QUIB_CHECK(v[0] == 1 && v[1] == 3 && v[2] == 3 && v[3] == 5 && v[4] == 7 && v[5] == 9);
    int key = 7, missing = 4;
    QUIB_CHECK(bsearch(&key, v, 6, sizeof(int), by_value) == &v[4]);
    QUIB_CHECK(bsearch(&missing, v, 6, sizeof(int), by_value) == NULL);
    srand(1);
    int r1 = rand();
    srand(1);
    QUIB_CHECK(rand() == r1 && r1 >= 0 && r1 <= RAND_MAX);
    QUIB_CHECK(getenv("HOME") == NULL && environ && environ[0] == NULL);
    QUIB_CHECK(abs(-4) == 4 && labs(-5L) == 5);

    /* setjmp and longjmp across frames */
    volatile int passes = 0;
    int got = setjmp(jump);
    passes++;
    if (got == 0)
        jump_back(5);
    QUIB_CHECK(got == 42 && passes == 2);

    /* errno from the system layer: no files, no processes */
    errno = 0;
    QUIB_CHECK(open("/etc/passwd", O_RDONLY) == -1 && errno == ENOENT);
    QUIB_CHECK(fopen("/tmp/x", "w") == NULL && errno == EROFS);
    QUIB_CHECK(fork() == -1 && errno == ENOSYS);
    QUIB_CHECK(link(text, text) == 42);
    QUIB_CHECK(strcmp(strerror(ENOENT), "No such file or directory") == 0);
    QUIB_CHECK(getchar() == EOF && feof(stdin));

    /* locale */
    struct lconv *lc = localeconv();
    QUIB_CHECK(strcmp(lc->decimal_point, ".") == 0 && strcmp(setlocale(LC_ALL, NULL), "C") == 0);

    /* the printf and scanf families under their standard names */
    int n = snprintf(buf, sizeof(buf), "%d|%5s|%-4x|%lld|%zu|%c", -42, "ab", 255, -9000000000LL, sizeof(long), 'z');
    QUIB_CHECK(n == 30 && strcmp(buf, "-42|   ab|ff  |-9000000000|8|z") == 0);
    QUIB_CHECK(snprintf(buf, 4, "%s", "truncated") == 9 && strcmp(buf, "tru") == 0);
    int a, b;
    char word[8];
    QUIB_CHECK(sscanf("12 0x1f seven", "%d %i %7s", &a, &b, word) == 3 && a == 12 && b == 31);
    QUIB_CHECK(strcmp(word, "seven") == 0);
    sprintf(buf, "%6.3d", 7);
    printf("printf %s %d\n", buf, 1);
    fprintf(stdout, "fprintf to stdout\n");
    fputs("fputs to stderr\n", stderr);
    fwrite("fwrite\n", 1, 7, stdout);
    puts("puts");
    putchar('!');
    putchar('\n');
    fflush(stdout);
    return 0;
}

static void handler(void)
{
    printf("atexit handler\n");
}

static int exit_with;

__attribute__((destructor)) static void last_words(void)
{
    if (exit_with)
        printf("destructor, no newline");
}

static void nested_exit(int n)
{
    exit(n);
}

static int timing(void)
{
    struct timespec rt, mono;
    struct timeval tv;
    time_t t = time(NULL);
    QUIB_CHECK(clock_gettime(CLOCK_REALTIME, &rt) == 0 && clock_gettime(CLOCK_MONOTONIC, &mono) == 0);
    QUIB_CHECK(gettimeofday(&tv, NULL) == 0);
    long long wall = (long long)(quib_walltime() / 1000000000u);
    QUIB_CHECK(wall - t <= 1 && wall - rt.tv_sec <= 1 && wall - tv.tv_sec <= 1 && t <= wall);
    QUIB_CHECK(rt.tv_nsec >= 0 && rt.tv_nsec < 1000000000L && tv.tv_usec < 1000000);
    QUIB_CHECK(clock_gettime((clockid_t)12345, &rt) == -1 && errno == EINVAL);
    struct tm tm;
    time_t epoch_day = 86400 * 365;
    gmtime_r(&epoch_day, &tm);
    QUIB_CHECK(tm.tm_year == 71 && tm.tm_mon == 0 && tm.tm_mday == 1);
    printf("time ok\n");
    return 0;
}

static int sleeping(long ms)
{
    struct timespec before, after, req = {ms / 1000, (ms % 1000) * 1000000L};
    clock_gettime(CLOCK_MONOTONIC, &before);
    QUIB_CHECK(nanosleep(&req, NULL) == 0);
    clock_gettime(CLOCK_MONOTONIC, &after);
    long long took = (after.tv_sec - before.tv_sec) * 1000LL + (after.tv_nsec - before.tv_nsec) / 1000000;
    struct timespec bad = {0, 1000000000L};
    QUIB_CHECK(nanosleep(&bad, NULL) == -1 && errno == EINVAL);
    printf("slept %s\n", took >= ms && took < ms + 2000 ? "long enough" : "wrong");
    return 0;
}

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";
    if (strcmp(what, "args") == 0) {
        printf("argc %d\n", argc);
        for (int i = 0; i < argc; i++)
            printf("[%s]\n", argv[i]);
        return argv[argc] == NULL ? 0 : 1;
    }
    if (strcmp(what, "libc") == 0)
        return libc();
    if (strcmp(what, "exit") == 0 || strcmp(what, "exit-call") == 0) {
        exit_with = argc > 2 ? atoi(argv[2]) : 0;
        atexit(handler);
        printf("main, no newline|");
        if (what[4] == '-')
            nested_exit(exit_with);
        return exit_with;
    }
    if (strcmp(what, "abort") == 0) {
        printf("before abort\n");
        abort();
    }
    if (strcmp(what, "assert") == 0) {
        assert(argc == 2 && strcmp(argv[1], "other") == 0);
        return 0;
    }
    if (strcmp(what, "time") == 0)
        return timing();
    if (strcmp(what, "sleep") == 0)
        return sleeping(argc > 2 ? atol(argv[2]) : 100);
#ifdef QUIB_TEST_FLOAT
    if (strcmp(what, "float") == 0)
        return libc_float();
#endif
    printf("unknown scenario \"%s\"\n", what);
    return 2;
}
