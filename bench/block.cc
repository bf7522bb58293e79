// Block storage through the guest: sequential reads and writes in the
// extended monitor against the floor 1/(bare exit + pread or pwrite of the
// same size), both parts measured in the same round; then writes with
// --block-sync against the floor with an O_DSYNC pwrite.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench.h"

namespace bench {

namespace {

// The device file: as large as the bench guest's bare loop assumes.
constexpr uint64_t DEVICE_BYTES = 131072ull * 512;

// ns per request as the guest timed it: median batch.
double guest_ns(const result &o, const char *key)
{
    return static_cast<double>(field(o, key)) * 1e9 / static_cast<double>(field(o, "tsc_hz"));
}

// A device file whose every block exists, so that reads and writes meet real data.
std::string make_device(const paths &p)
{
    std::string path = p.tmpdir + "/quib-bench-block.img";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        die(path + ": " + strerror(errno));
    std::vector<uint8_t> chunk(1 << 20, 0xa5);
    for (uint64_t off = 0; off < DEVICE_BYTES; off += chunk.size())
        if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(chunk.size()))
            die(path + ": cannot fill");
    fsync(fd);
    close(fd);
    return path;
}

// The host call alone: ns per pread or pwrite of len bytes at consecutive
// offsets, in batches like the guest's, median batch.
double host_ns(const std::string &path, bool write, bool dsync, size_t len, int batches, int per_batch)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (dsync ? O_DSYNC : 0));
    if (fd < 0)
        die(path + ": " + strerror(errno));
    std::vector<uint8_t> buf(len, 0x5a);
    std::vector<double> per;
    off_t off = 0;
    for (int b = 0; b <= batches; b++) {
        double t0 = now();
        for (int i = 0; i < per_batch; i++) {
            ssize_t n = write ? pwrite(fd, buf.data(), len, off) : pread(fd, buf.data(), len, off);
            if (n != static_cast<ssize_t>(len))
                die(std::string(write ? "pwrite" : "pread") + " of the device file failed");
            off += static_cast<off_t>(len);
            if (static_cast<uint64_t>(off) + len > DEVICE_BYTES)
                off = 0;
        }
        if (b > 0) // the first batch warms up
            per.push_back((now() - t0) * 1e9 / per_batch);
    }
    close(fd);
    return summarize(per).median;
}

result guest_run(const paths &p, const std::string &device, bool sync, bool write, size_t len, int batches,
                 int per_batch)
{
    std::vector<std::string> argv = {p.full_monitor, "--mem=2", "--net=@3", "--block=" + device};
    if (sync)
        argv.push_back("--block-sync");
    argv.insert(argv.end(), {p.guest, "blk", write ? "write" : "read", std::to_string(len), std::to_string(batches),
                             std::to_string(per_batch)});
    result o = run(argv, {{3, null_fd()}});
    expect_status(o, 0, "dravo-quib-full blk");
    if (field(o, "refused") != 0)
        die("the device refused requests: " + o.out);
    return o;
}

// One row: the guest's rate against 1/(bare exit + host call), alternating who goes first.
void block_row(const paths &p, const std::string &device, int rounds, bool sync, bool write, size_t len)
{
    const int batches = sync ? 8 : 20, per_batch = sync ? 8 : 50;
    std::vector<double> mon, flo, bare, call;
    alternate(
        rounds, [&] { mon.push_back(1e9 / guest_ns(guest_run(p, device, sync, write, len, batches, per_batch), "blk")); },
        [&] { bare.push_back(floor_bare_ns(p, write ? "blkwrite" : "blkread", len)); },
        [&] { call.push_back(host_ns(device, write, sync, len, batches, per_batch)); });
    for (size_t i = 0; i < bare.size(); i++)
        flo.push_back(1e9 / (bare[i] + call[i]));
    char note[200];
    snprintf(note, sizeof(note), "bare exit %.0f ns, %s%s %.0f ns (medians)", summarize(bare).median,
             write ? "pwrite" : "pread", sync ? " O_DSYNC" : "", summarize(call).median);
    add_row({.benchmark = "block",
             .what = std::string(write ? "write " : "read ") + std::to_string(len / 1024) + " KiB" +
                     (sync ? ", sync" : ""),
             .unit = "requests/s",
             .subject = sync ? "dravo-quib-full --block-sync" : "dravo-quib-full",
             .s = summarize(mon),
             .reference = sync ? "floor 1/(exit+O_DSYNC pwrite)"
                               : std::string("floor 1/(exit+") + (write ? "pwrite)" : "pread)"),
             .r = summarize(flo),
             .kind = sync ? goal::none : goal::ratio_min,
             .target = 0.9,
             .note = note},
            ratios(mon, flo));
}

} // namespace

void bench_block(const paths &p, int rounds)
{
    std::string device = make_device(p);
    for (size_t len : {size_t{4096}, size_t{65536}})
        for (bool write : {true, false})
            block_row(p, device, rounds, false, write, len);
    for (size_t len : {size_t{4096}, size_t{65536}})
        block_row(p, device, rounds, true, true, len);
    unlink(device.c_str());
}

} // namespace bench
