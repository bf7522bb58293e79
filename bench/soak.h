// The soak driver's shared pieces: its configuration, the judged rows, and the floods.
#ifndef QUIB_BENCH_SOAK_H
#define QUIB_BENCH_SOAK_H

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "bench.h"

namespace soak {

struct config {
    std::string monitor, guest, netdemo, tap, guest_ip, guest_mac, csv, only;
    int monitors = 1000;
    double flood_s = 600, window_s = 60;
    uint64_t stream_bytes = 1ull << 30;
};

// Adds a row whose count must hold; a wrong one makes the run fail, saying why.
void judge(const bench::row &r, bool ok, const std::string &why);

// The network demo under ping and UDP echo floods on c.tap.
void flood(const config &c);

}  // namespace soak

#endif
