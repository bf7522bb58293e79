// The block probe: one block hypercall per run, with its record and data
// wherever the command line puts them.
//
//   info                          prints "sector_size=S sectors=N rw=R"
//   write SECTOR LEN [DATA [REC]] writes LEN bytes of the written pattern
//   read SECTOR LEN [DATA [REC]]  reads LEN bytes and checks them against the
//                                 file pattern, which the host laid down
//   raw NR                        a bare 4-byte OUT to port 0x500 + NR
//
// DATA and REC are "-" (the probe's own buffer and record), "rodata" (the
// image's read-only bytes), or an address: a number, or "end-N" for N bytes
// below the end of guest memory. Both write and read print "ret=R"; a read
// that succeeded adds " match" when every byte is the file's, and every run
// checks that the bytes around its own buffer are untouched.
#include "quib_block.h"
#include "quib_guest.h"
#include "block_pattern.h"
#include "guest_words.h"

namespace {

constexpr size_t BUF = 64 * 1024;
constexpr size_t CANARY = 64;
alignas(4096) uint8_t area[CANARY + BUF + CANARY];
uint8_t *const buf = area + CANARY;
alignas(64) uint8_t record[64];
const uint8_t rodata_bytes[4096] = {1, 2, 3};

uint64_t mem_size;

volatile uint8_t *at(uint64_t gpa)
{
    uintptr_t p = gpa;
    __asm__("" : "+r"(p));
    return reinterpret_cast<volatile uint8_t *>(p);
}

uint64_t number(const char *s)
{
    uint64_t v = 0;
    if (s && strncmp(s, "end-", 4) == 0) {
        QUIB_CHECK(quib_parse_u64(s + 4, &v));
        return mem_size - v;
    }
    QUIB_CHECK(quib_parse_u64(s, &v));
    return v;
}

uint64_t place(const char *s, uint64_t own)
{
    if (!s || strcmp(s, "-") == 0)
        return own;
    if (strcmp(s, "rodata") == 0)
        return reinterpret_cast<uintptr_t>(rodata_bytes);
    return number(s);
}

/* Stores what lies inside guest memory; a record beyond its end is partly not there. */
void put_byte(uint64_t gpa, uint8_t v)
{
    if (gpa < mem_size)
        *at(gpa) = v;
}

void put_u64(uint64_t gpa, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        put_byte(gpa + static_cast<uint64_t>(i), static_cast<uint8_t>(v >> (8 * i)));
}

int get_i32(uint64_t gpa)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | *at(gpa + static_cast<uint64_t>(i));
    return static_cast<int>(v);
}

void check_canaries()
{
    for (size_t i = 0; i < CANARY; i++) {
        QUIB_CHECK(area[i] == 0xc5);
        QUIB_CHECK(area[CANARY + BUF + i] == 0xc5);
    }
}

int transfer(bool write, const char *sector_s, const char *len_s, const char *data_s, const char *rec_s)
{
    uint64_t sector = number(sector_s), len = number(len_s);
    memset(area, 0xc5, sizeof(area));
    uint64_t data = place(data_s, reinterpret_cast<uintptr_t>(buf));
    bool own = data == reinterpret_cast<uintptr_t>(buf);
    QUIB_CHECK(!own || len <= BUF);
    for (uint64_t i = 0; own && i < len; i++)
        buf[i] = write ? block_written(sector * 512 + i) : 0xee;
    uint64_t rec = place(rec_s, reinterpret_cast<uintptr_t>(record));
    if (rec != reinterpret_cast<uintptr_t>(rodata_bytes)) {
        put_u64(rec, sector);
        put_u64(rec + 8, data);
        put_u64(rec + 16, len);
        for (uint64_t i = 24; i < 28; i++)
            put_byte(rec + i, 0x5a); /* ret: the monitor must overwrite it */
    }
    quib_hypercall_gpa(write ? QUIB_HYPERCALL_BLKWRITE : QUIB_HYPERCALL_BLKREAD, static_cast<uint32_t>(rec));
    int ret = get_i32(rec + 24);
    check_canaries();
    bool match = true;
    for (uint64_t i = 0; own && !write && i < len; i++)
        match = match && buf[i] == (ret == 0 ? block_pattern(sector * 512 + i) : 0xee);
    if (!write && ret != 0)
        QUIB_CHECK(match); /* a refused read leaves the buffer alone */
    quib_printf("ret=%d%s\n", ret, !write && ret == 0 && own && match ? " match" : "");
    return 0;
}

alignas(16) uint8_t stack[16 * 1024];
const char *cmdline;

} // namespace

extern "C" __attribute__((noreturn, used)) void blkprobe_body()
{
    int status = 98;
    quibtest::guest_words words;
    quibtest::split_words(cmdline, &words);
    const char *mode = words.w[0], *a1 = words.w[1], *a2 = words.w[2], *a3 = words.w[3], *a4 = words.w[4];
    if (mode && strcmp(mode, "info") == 0) {
        struct quib_blkinfo info;
        quib_block_info(&info);
        quib_printf("sector_size=%lu sectors=%lu rw=%d\n", info.sector_size, info.num_sectors, info.rw);
        status = 0;
    } else if (mode && (strcmp(mode, "write") == 0 || strcmp(mode, "read") == 0) && a2) {
        status = transfer(mode[0] == 'w', a1, a2, a3, a4);
    } else if (mode && strcmp(mode, "raw") == 0 && a1) {
        quib_hypercall_gpa(static_cast<unsigned>(number(a1)),
                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)));
        quib_printf("served\n");
        status = 0;
    } else {
        quib_printf("blkprobe: unknown scenario: %s\n", cmdline);
    }
    quib_halt(status);
}

/* Runs on a stack inside the image, so that the top of guest memory is free for data ranges. */
int quib_main(const struct quib_boot_info *boot, const char *line)
{
    mem_size = boot->mem_size;
    cmdline = line;
    __asm__ __volatile__("mov %0, %%rsp\n\tcall blkprobe_body" : : "r"(stack + sizeof(stack)) : "memory");
    __builtin_unreachable();
}
