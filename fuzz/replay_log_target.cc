/*
 * The record/replay log reader: any bytes as a log. Beyond "no crash, no
 * sanitizer report": a refusal is one line; an accepted log has its header
 * and every record where the index says, each spelled exactly as the writer
 * spells it (so the reader took the bytes as the writer meant them), and
 * the log read again up to a record's start is the same log up to there.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quib_replay_log.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

/* The record rec encodes to exactly the bytes [from, to) of data. */
void same_bytes(const struct quib_replay_rec *rec, const uint8_t *data, size_t from, size_t to)
{
    size_t n = quib_replay_encoded_size(rec);
    check(n == to - from);
    std::vector<uint8_t> out(n);
    check(quib_replay_encode(rec, out.data()) == n);
    check(memcmp(out.data(), data + from, n) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct quib_replay_log log;
    char err[200];
    if (!quib_replay_log_read(data, size, &log, err, sizeof(err))) {
        check(err[0] != 0 && !strchr(err, '\n'));
        return 0;
    }
    check(log.end <= size);
    size_t first = log.count ? log.offsets[0] : log.end;
    same_bytes(&log.start, data, sizeof(QUIB_REPLAY_MAGIC), first);
    for (uint64_t i = 0; i < log.count; i++) {
        struct quib_replay_rec rec;
        quib_replay_log_get(&log, i, &rec);
        check(rec.nr > 0 && rec.nr < QUIB_HYPERCALL_MAX);
        same_bytes(&rec, data, log.offsets[i], i + 1 < log.count ? log.offsets[i + 1] : log.end);
    }
    if (log.count) {
        struct quib_replay_log prefix;
        size_t cut = log.offsets[log.count - 1];
        check(quib_replay_log_read(data, cut, &prefix, err, sizeof(err)));
        check(prefix.count == log.count - 1 && prefix.end == cut);
        quib_replay_log_free(&prefix);
    }
    quib_replay_log_free(&log);
    return 0;
}
