/*
 * The soak's unikernel. Its command line picks the scenario:
 *
 *   halt STATUS          halt at once with STATUS
 *   stream BYTES CHUNK   put BYTES bytes of the pattern of stream.h, CHUNK bytes a call
 *
 * The stream's buffer lies past the image, not in its bss, so that a halting
 * run loads as little as the benchmark guest does.
 */
#include "quib_args.h"
#include "quib_guest.h"
#include "stream.h"

namespace {

constexpr uint64_t STACK_ROOM = 64 << 10;

int stream(uint64_t bytes, uint64_t chunk)
{
    /* The pattern once from every phase, so that each chunk is contiguous. */
    uint64_t base = (quib_boot->kernel_end + 4095) & ~uint64_t{4095};
    QUIB_CHECK(chunk > 0 && base + STREAM_PERIOD + chunk + 8 + STACK_ROOM < quib_boot->mem_size);
    auto *buf = reinterpret_cast<uint8_t *>(base);
    stream_fill(reinterpret_cast<uint64_t *>(base), (STREAM_PERIOD + chunk) / 8 + 1);
    uint64_t phase = 0;
    for (uint64_t left = bytes; left > 0;) {
        uint64_t n = left < chunk ? left : chunk;
        quib_puts(buf + phase, n);
        phase = (phase + n) % STREAM_PERIOD;
        left -= n;
    }
    return 0;
}

} // namespace

int quib_main(const struct quib_boot_info *, const char *cmdline)
{
    const char *p = cmdline;
    char scenario[16];
    const char *w = quib_next_word(&p, scenario, sizeof(scenario));
    uint64_t status, bytes, chunk;
    if (w && strcmp(w, "halt") == 0 && quib_next_number(&p, &status))
        return static_cast<int>(status);
    if (w && strcmp(w, "stream") == 0 && quib_next_number(&p, &bytes) && quib_next_number(&p, &chunk))
        return stream(bytes, chunk);
    quib_printf("unknown scenario: \"%s\"\n", cmdline);
    return 2;
}
