// The kit's runtime inside a real guest. The first word of the command line
// names the scenario; checks use QUIB_CHECK (status 99), a scenario that
// passes prints what the host expects and returns 0.
#include "quib_args.h"
#include "quib_fault.h"
#include "quib_guest.h"

#include <new>

int run_pure(); // kit_pure.cc

namespace {

bool is(const char *cmdline, const char *word)
{
    size_t n = strlen(word);
    return strncmp(cmdline, word, n) == 0 && (cmdline[n] == ' ' || cmdline[n] == '\0');
}

// ---- Static objects, exit handlers and destructor functions ----------------

bool noisy_run()
{
    return quib_boot && is(reinterpret_cast<const char *>(quib_boot->cmdline), "exit");
}

struct noisy {
    const char *name;
    explicit noisy(const char *n) : name(n)
    {
        if (noisy_run())
            quib_printf("construct %s\n", name);
    }
    ~noisy()
    {
        if (noisy_run())
            quib_printf("destroy %s\n", name);
    }
};

noisy first("first");
noisy second("second");

__attribute__((destructor)) void destructor_function()
{
    if (noisy_run())
        quib_printf("destructor function\n");
}

__attribute__((destructor)) void second_destructor_function()
{
    if (noisy_run())
        quib_printf("second destructor function\n");
}

__attribute__((destructor)) void third_destructor_function()
{
    if (noisy_run())
        quib_printf("third destructor function\n");
}

void exit_handler()
{
    quib_printf("atexit handler\n");
}

int run_exit()
{
    static noisy local("local");
    atexit(exit_handler);
    quib_printf("main returns\n");
    return 3;
}

// ---- Virtual classes, new and delete ---------------------------------------

int destroyed;

struct shape {
    virtual ~shape()
    {
        destroyed++;
    }
    virtual int sides() const = 0;
};

struct square : shape {
    int extra[8] = {};
    ~square() override
    {
        destroyed += 10;
    }
    int sides() const override
    {
        return 4;
    }
};

struct alignas(64) line_of_cache {
    char bytes[64];
};

int run_virtual()
{
    shape *s = new square;
    QUIB_CHECK(s->sides() == 4);
    delete s;
    QUIB_CHECK(destroyed == 11);
    square *many = new square[5];
    delete[] many;
    QUIB_CHECK(destroyed == 66);
    auto *l = new line_of_cache;
    QUIB_CHECK(reinterpret_cast<uintptr_t>(l) % 64 == 0);
    delete l;
    int *n = new (std::nothrow) int(7);
    QUIB_CHECK(n && *n == 7);
    delete n;
    quib_printf("virtual ok\n");
    return 0;
}

// ---- The heap ---------------------------------------------------------------

void fill(void *p, size_t n, unsigned char seed)
{
    auto *b = static_cast<unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(seed + i);
}

bool holds(const void *p, size_t n, unsigned char seed)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != static_cast<unsigned char>(seed + i))
            return false;
    return true;
}

int run_heap()
{
    // Many live blocks of mixed sizes keep their contents and are aligned.
    static void *blocks[64];
    static size_t sizes[64];
    for (int i = 0; i < 64; i++) {
        sizes[i] = static_cast<size_t>(1 + (i * 37) % 3000);
        blocks[i] = malloc(sizes[i]);
        QUIB_CHECK(reinterpret_cast<uintptr_t>(blocks[i]) % 16 == 0);
        QUIB_CHECK(reinterpret_cast<uintptr_t>(blocks[i]) >= quib_boot->kernel_end);
        QUIB_CHECK(reinterpret_cast<uintptr_t>(blocks[i]) + sizes[i] <= quib_boot->mem_size - QUIB_STACK_SIZE);
        fill(blocks[i], sizes[i], static_cast<unsigned char>(i));
    }
    for (int i = 0; i < 64; i += 2)
        free(blocks[i]);
    for (int i = 1; i < 64; i += 2)
        QUIB_CHECK(holds(blocks[i], sizes[i], static_cast<unsigned char>(i)));
    for (int i = 0; i < 64; i += 2) {
        blocks[i] = malloc(sizes[i]);
        fill(blocks[i], sizes[i], static_cast<unsigned char>(i));
    }
    for (int i = 0; i < 64; i++) {
        QUIB_CHECK(holds(blocks[i], sizes[i], static_cast<unsigned char>(i)));
        free(blocks[i]);
    }

    // A small block freed is the next of its class.
    void *a = malloc(40);
    free(a);
    QUIB_CHECK(malloc(33) == a);

    // Large neighbours merge when freed, whatever the order.
    char *x = static_cast<char *>(malloc(10000));
    char *y = static_cast<char *>(malloc(10000));
    char *z = static_cast<char *>(malloc(10000));
    void *guard = malloc(5000); // keeps the three away from the top
    free(x);
    free(z);
    free(y);
    char *xyz = static_cast<char *>(malloc(30000));
    QUIB_CHECK(xyz == x);
    free(xyz);
    free(guard);
    // With everything large freed the top comes down: the same memory again.
    QUIB_CHECK(malloc(60000) == x);

    // realloc keeps the contents, in place while they fit.
    char *r = static_cast<char *>(malloc(100));
    fill(r, 100, 9);
    QUIB_CHECK(realloc(r, 120) == r);
    char *r2 = static_cast<char *>(realloc(r, 5000));
    QUIB_CHECK(holds(r2, 100, 9));
    char *r3 = static_cast<char *>(realloc(nullptr, 10));
    QUIB_CHECK(r3 != nullptr);

    // calloc zeroes memory that was used before.
    char *dirty = static_cast<char *>(malloc(2048));
    fill(dirty, 2048, 1);
    free(dirty);
    char *clean = static_cast<char *>(calloc(64, 32));
    QUIB_CHECK(clean == dirty);
    for (int i = 0; i < 2048; i++)
        QUIB_CHECK(clean[i] == 0);
    char *big = static_cast<char *>(calloc(1, 100000));
    for (int i = 0; i < 100000; i += 997)
        QUIB_CHECK(big[i] == 0);

    // Aligned blocks, and free of them.
    static const size_t alignments[] = {32, 64, 4096};
    for (size_t align : alignments) {
        void *p = aligned_alloc(align, 100);
        QUIB_CHECK(reinterpret_cast<uintptr_t>(p) % align == 0);
        fill(p, 100, 3);
        free(p);
    }
    quib_printf("heap ok\n");
    return 0;
}

// "exhaust SIZE": operator new of SIZE bytes until the heap runs out.
int run_exhaust(const char *rest)
{
    uint64_t size = 0;
    char word[32];
    QUIB_CHECK(quib_parse_u64(quib_next_word(&rest, word, sizeof(word)), &size));
    for (int i = 0;; i++) {
        char *p = new char[size];
        quib_printf("%d\n", i);
        fill(p, 16, 0);
    }
}

// "null SIZE": malloc of SIZE bytes until it returns NULL; then the rest of
// the family, which returns NULL too, and all the memory back after free.
int run_null(const char *rest)
{
    uint64_t size = 0;
    QUIB_CHECK(quib_next_number(&rest, &size));
    void *last = nullptr;
    unsigned n = 0;
    for (;;) {
        void **p = static_cast<void **>(malloc(size));
        if (!p)
            break;
        *p = last; // the blocks are a list, latest first
        last = p;
        n++;
    }
    QUIB_CHECK(calloc(1, size) == nullptr);
    QUIB_CHECK(aligned_alloc(64, size) == nullptr);
    QUIB_CHECK(malloc(SIZE_MAX) == nullptr);
    QUIB_CHECK(calloc(SIZE_MAX / 2, 4) == nullptr); // the size overflows
    QUIB_CHECK(calloc(4, SIZE_MAX / 2) == nullptr);
    if (last) {
        // realloc that finds no room leaves the block as it was
        fill(static_cast<char *>(last) + 8, 64, 5);
        QUIB_CHECK(realloc(last, size * 2) == nullptr);
        QUIB_CHECK(holds(static_cast<char *>(last) + 8, 64, 5));
    }
    for (void *p = last; p;) {
        void *next = *static_cast<void **>(p);
        free(p);
        p = next;
    }
    void *again = malloc(size);
    QUIB_CHECK(n == 0 || again != nullptr);
    quib_printf("null after %u blocks\n", n);
    return 0;
}

// A free block one header larger than asked is taken whole: split, the rest
// would be a bare header, and the free list's link in it would overwrite
// the next block's header.
int run_take_whole()
{
    const size_t want = 8192; // above the small classes
    char *a = static_cast<char *>(malloc(want + 16));
    char *next = static_cast<char *>(malloc(want));
    char *guard = static_cast<char *>(malloc(want)); // keeps them away from the top
    QUIB_CHECK(next == a + want + 32);
    fill(next, want, 7);
    free(a);
    char *p = static_cast<char *>(malloc(want));
    QUIB_CHECK(p == a);
    QUIB_CHECK(realloc(p, want + 16) == p); // the whole block is p's
    QUIB_CHECK(holds(next, want, 7));
    free(next);
    free(p);
    // next's header was intact: the two merged into one free block.
    QUIB_CHECK(malloc(2 * want + 32) == a);
    free(guard);
    quib_printf("taken whole\n");
    return 0;
}

int run_bad_free(const char *rest)
{
    char word[32];
    const char *what = quib_next_word(&rest, word, sizeof(word));
    QUIB_CHECK(what);
    if (strcmp(what, "twice") == 0) {
        void *p = malloc(24);
        free(p);
        free(p);
    } else if (strcmp(what, "stack") == 0) {
        char local[32] __attribute__((aligned(16)));
        free(local + 16);
    }
    return 97;
}

// ---- Memory and string routines ---------------------------------------------

// Where the host emulates guest code every instruction counts: each case
// looks at a window of its length and 16 bytes either side.
constexpr size_t WINDOW = 128;
const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 90};

// Never 0; 0x80 and above too.
unsigned char byte_at(size_t i, unsigned seed)
{
    return static_cast<unsigned char>((i * 131 + seed * 7) | 1);
}

void pattern(unsigned char *p, size_t n, unsigned seed)
{
    for (size_t i = 0; i < n; i++)
        p[i] = byte_at(i, seed);
}

int sign(int v)
{
    return v < 0 ? -1 : v > 0;
}

uint64_t guard_page();

int run_strings()
{
    static unsigned char buf[WINDOW + 64], src[WINDOW + 64];
    for (size_t n : lengths) {
        for (size_t da = 0; da < 8; da++) {
            // memcpy and memset: exactly n bytes at any alignment of either
            // side, nothing around them.
            size_t sa = (da * 3 + n) % 8;
            pattern(src, n + sa, 2);
            memset(buf, 0xee, sizeof(buf));
            QUIB_CHECK(memcpy(buf + 16 + da, src + sa, n) == buf + 16 + da);
            for (size_t i = 0; i < n + 32 + da; i++)
                QUIB_CHECK(buf[i] == (i >= 16 + da && i < 16 + da + n ? src[sa + i - 16 - da] : 0xee));
            QUIB_CHECK(memset(buf + 16 + sa, 0x5ab, n) == buf + 16 + sa);
            for (size_t i = 0; i < n + 32 + sa; i++)
                QUIB_CHECK((i >= 16 + sa && i < 16 + sa + n) == (buf[i] == 0xab));
        }
        // memmove: source and destination overlapping both ways, and apart.
        static const int shifts[] = {-70, -9, -8, -1, 1, 7, 8, 70};
        for (int shift : shifts) {
            size_t from = 80 + (n & 7);
            pattern(buf, sizeof(buf), 3);
            QUIB_CHECK(memmove(buf + from + shift, buf + from, n) == buf + from + shift);
            for (size_t i = 0; i < sizeof(buf); i++) {
                size_t t = from + shift;
                QUIB_CHECK(buf[i] == (i >= t && i < t + n ? byte_at(i - t + from, 3) : byte_at(i, 3)));
            }
        }
        // memcmp: equal, then one byte differing, either way round, compared
        // as unsigned char (0x80 above 0x7f), in the words and in the tail.
        unsigned char *x = src + (n & 7), *y = buf + 3;
        pattern(x, n, 4);
        pattern(y, n, 4);
        QUIB_CHECK(memcmp(x, y, n) == 0 && bcmp(x, y, n) == 0);
        const size_t places[] = {0, 7, 8, n / 2, n - 1};
        for (size_t at : places) {
            if (at >= n)
                continue;
            x[at] = 0x7f;
            y[at] = 0x80;
            QUIB_CHECK(sign(memcmp(x, y, n)) == -1 && sign(memcmp(y, x, n)) == 1 && bcmp(x, y, n) != 0);
            QUIB_CHECK(memcmp(x, y, at) == 0);
            x[at] = y[at] = byte_at(at, 4);
        }
        // strlen: any start, any bytes but zero up to the end, more after it.
        for (size_t a = 0; a < 8; a++) {
            pattern(buf, n + a + 16, 5);
            buf[a + n] = 0;
            QUIB_CHECK(strlen(reinterpret_cast<const char *>(buf + a)) == n);
        }
    }
    // Right below the guard page, which faults when touched: strlen and
    // memcmp read nothing past their ends.
    auto *edge = reinterpret_cast<unsigned char *>(guard_page());
    for (size_t n : lengths) {
        unsigned char *s = edge - n - 1;
        pattern(s, n, 1);
        s[n] = 0;
        QUIB_CHECK(strlen(reinterpret_cast<const char *>(s)) == n);
        QUIB_CHECK(memcmp(s, s, n + 1) == 0);
    }
    // memmove up by a word over 64 KiB: copied from the bottom up, the source
    // would be overwritten before it is read (however the host splits the
    // copy). Compared by a sum of words, which costs little here.
    static uint64_t words[8193];
    auto sum = [](const uint64_t *w) {
        uint64_t h = 0;
        for (size_t i = 0; i < 8192; i++)
            h = (h ^ w[i]) * 0x100000001b3ull;
        return h;
    };
    for (size_t i = 0; i < 8192; i++)
        words[i] = i * 0x9e3779b97f4a7c15ull;
    uint64_t before = sum(words);
    QUIB_CHECK(memmove(words + 1, words, 8192 * 8) == words + 1);
    QUIB_CHECK(sum(words + 1) == before);
    QUIB_CHECK(memmove(words, words + 1, 8192 * 8) == words);
    QUIB_CHECK(sum(words) == before);
    // A long string, through the eight-word blocks.
    static char text[1000];
    pattern(reinterpret_cast<unsigned char *>(text), sizeof(text) - 1, 6);
    QUIB_CHECK(strlen(text) == sizeof(text) - 1);
    quib_printf("strings ok\n");
    return 0;
}

// ---- Formatting, libgcc, waiting --------------------------------------------

int run_format()
{
    unsigned __int128 big = (static_cast<unsigned __int128>(0x0123456789abcdefull) << 64) | 0xfedcba9876543210ull;
    volatile unsigned long long divisor = 1000000007;
    auto q = big / divisor;
    auto m = big % divisor;
    volatile unsigned long long bits = 0xf0f0f0f0f0f0f0f0ull;
    char a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
    quib_printf("name=%.3s count=%d %+d %#x %o [%*s] [%-6.2s]\n", "abcdef", 7, 5, 255, 8, 4, "ab", "xyz");
    quib_printf("int128 %llx%016llx / %llu = %llx%016llx rem %llu\n", static_cast<unsigned long long>(big >> 64),
                static_cast<unsigned long long>(big), static_cast<unsigned long long>(divisor),
                static_cast<unsigned long long>(q >> 64), static_cast<unsigned long long>(q),
                static_cast<unsigned long long>(m));
    quib_printf("popcount %d bcmp %d %d\n", __builtin_popcountll(bits), bcmp(a, b, 3) == 0, bcmp(a, b, 4) != 0);
    return 0;
}

int run_long_line(const char *rest)
{
    uint64_t n = 0;
    char word[32];
    QUIB_CHECK(quib_parse_u64(quib_next_word(&rest, word, sizeof(word)), &n));
    char *text = static_cast<char *>(malloc(n + 1));
    for (uint64_t i = 0; i < n; i++)
        text[i] = static_cast<char>('a' + i % 26);
    text[n] = '\0';
    int printed = quib_printf("<%s>\n", text);
    return printed == static_cast<int>(n + 3) ? 0 : 1;
}

// "sleep MS": sleeps, and reports whether it waited long enough.
// "polls MS": counts the polls a plain deadline loop makes.
int run_wait(bool count_polls, const char *rest)
{
    uint64_t ms = 0;
    char word[32];
    QUIB_CHECK(quib_parse_u64(quib_next_word(&rest, word, sizeof(word)), &ms));
    uint64_t start = quib_walltime();
    uint64_t deadline = start + ms * 1000000;
    if (count_polls) {
        unsigned long polls = 0;
        for (uint64_t now = start; now < deadline; now = quib_walltime(), polls++)
            quib_poll(deadline - now);
        quib_printf("polls %lu\n", polls);
        return 0;
    }
    quib_sleep(ms * 1000000);
    uint64_t end = quib_walltime();
    quib_printf("slept %s\n", end >= deadline ? "enough" : "too little");
    return 0;
}

// ---- The kit's page tables ---------------------------------------------------

uint64_t guard_page()
{
    return quib_boot->mem_size - QUIB_KIT_STACK_SIZE - 4096;
}

// "read ADDR", "write ADDR": one access, which should fault.
int run_access(bool write, const char *rest)
{
    uint64_t a = 0;
    QUIB_CHECK(quib_next_number(&rest, &a));
    volatile uint64_t *p = reinterpret_cast<volatile uint64_t *>(a);
    if (write)
        *p = 1;
    else
        (void)*p;
    quib_printf("no fault at 0x%lx\n", a);
    return 0;
}

// Stops only at the guard page, which the compiler cannot know.
__attribute__((noinline)) int recurse(int depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth < 0)
        return 0;
    return recurse(depth + 1) + pad[0];
}

// Every page of the top 2 MiB above the image but the guard page: the heap's
// written and read back, the stack's read. Prints how many.
int run_top_pages()
{
    const uint64_t end = quib_boot->mem_size, guard = guard_page();
    uint64_t from = end - (2u << 20);
    uint64_t image_end = (quib_boot->kernel_end + 4095) & ~uint64_t{4095};
    if (from < image_end)
        from = image_end;
    unsigned long pages = 0;
    for (uint64_t page = from; page < end; page += 4096) {
        if (page == guard)
            continue;
        volatile uint64_t *w = reinterpret_cast<volatile uint64_t *>(page + 8);
        uint64_t before = *w;
        if (page < guard) {
            *w = page ^ 0x5a5a;
            QUIB_CHECK(*w == (page ^ 0x5a5a));
            *w = before;
        }
        pages++;
    }
    quib_printf("pages %lu\n", pages);
    return 0;
}

// "heap-end SIZE": blocks of SIZE until the heap runs out, each one's last
// byte written and its end printed.
int run_heap_end(const char *rest)
{
    uint64_t size = 0;
    QUIB_CHECK(quib_next_number(&rest, &size));
    for (;;) {
        char *p = new char[size];
        p[size - 1] = 1;
        quib_printf("0x%lx\n", reinterpret_cast<uintptr_t>(p + size));
    }
}

} // namespace

int quib_main(const struct quib_boot_info *, const char *cmdline)
{
    char word[32];
    const char *rest = cmdline;
    const char *scenario = quib_next_word(&rest, word, sizeof(word));
    if (!scenario)
        return 98;
    if (is(scenario, "exit"))
        return run_exit();
    if (is(scenario, "virtual"))
        return run_virtual();
    if (is(scenario, "pure"))
        return run_pure();
    if (is(scenario, "heap"))
        return run_heap();
    if (is(scenario, "exhaust"))
        return run_exhaust(rest);
    if (is(scenario, "null"))
        return run_null(rest);
    if (is(scenario, "take-whole"))
        return run_take_whole();
    if (is(scenario, "bad-free"))
        return run_bad_free(rest);
    if (is(scenario, "strings"))
        return run_strings();
    if (is(scenario, "format"))
        return run_format();
    if (is(scenario, "long-line"))
        return run_long_line(rest);
    if (is(scenario, "read") || is(scenario, "write"))
        return run_access(is(scenario, "write"), rest);
    if (is(scenario, "overflow"))
        return recurse(0);
    if (is(scenario, "top-pages"))
        return run_top_pages();
    if (is(scenario, "heap-end"))
        return run_heap_end(rest);
    if (is(scenario, "sleep") || is(scenario, "polls"))
        return run_wait(is(scenario, "polls"), rest);
    return 98;
}
