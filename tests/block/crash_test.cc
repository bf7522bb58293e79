// Crash consistency of the storage demo: bursts of appends killed with
// SIGKILL at random points, each followed by a run that recovers the log and
// lists it. Every record the demo acknowledged must come back intact, at
// most the one record whose acknowledgement the kill cut off may come back
// besides, and nothing else is served. Now and then the test leaves a torn
// record of its own at the end of the log, as a crash inside a write would,
// and the rounds after it must append over it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "logdemo_format.h"
#include "runner.h"
#include "skip.h"

namespace {

constexpr int ROUNDS = 200;
constexpr uint64_t DEVICE_BYTES = 64ull << 20;

struct demo_run {
    quibtest::result r;
    uint64_t records = 0, next_sector = 0; // as the demo's recovery found them
    bool recovered = false;
};

demo_run run_demo(const std::string &dev, const std::vector<std::string> &args,
                  std::function<void(pid_t, const std::string &)> on_output = nullptr)
{
    quibtest::options opt;
    opt.program = quibtest::monitor_full();
    opt.args = {"--mem=2", "--net=@3", "--block=" + dev, QUIB_LOGDEMO_PATH};
    opt.args.insert(opt.args.end(), args.begin(), args.end());
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    opt.fds = {{3, null_fd}};
    opt.on_output = std::move(on_output);
    opt.timeout_s = 60;
    demo_run d;
    d.r = quibtest::run(opt);
    close(null_fd);
    unsigned long long n = 0, s = 0, cap = 0;
    d.recovered = sscanf(d.r.out.c_str(), "logdemo: %llu records, next free sector %llu of %llu\n", &n, &s, &cap) == 3;
    d.records = n;
    d.next_sector = s;
    return d;
}

std::vector<std::string> lines_after_first(const std::string &out)
{
    std::vector<std::string> v;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line))
        v.push_back(line);
    return v;
}

std::string burst_payload(uint64_t seq)
{
    char buf[LOGDEMO_MAX_PAYLOAD];
    return std::string(buf, logdemo_burst_payload(seq, buf, sizeof(buf)));
}

// The first sector of a valid three-sector record numbered seq, without the rest.
void write_torn_record(const std::string &dev, uint64_t seq, uint64_t sector)
{
    std::vector<uint8_t> rec(3 * LOGDEMO_SECTOR, 0);
    std::string payload(1200, 'T');
    struct logdemo_header h = {LOGDEMO_MAGIC, static_cast<uint32_t>(payload.size()), seq, 0, 0};
    h.sum = logdemo_sum(&h, reinterpret_cast<const uint8_t *>(payload.data()));
    memcpy(rec.data(), &h, sizeof(h));
    memcpy(rec.data() + sizeof(h), payload.data(), payload.size());
    int fd = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, rec.data(), LOGDEMO_SECTOR, static_cast<off_t>(sector * LOGDEMO_SECTOR)),
              static_cast<ssize_t>(LOGDEMO_SECTOR));
    close(fd);
}

TEST(CrashConsistency, KilledBurstsLoseNoAcknowledgedRecord)
{
    QUIB_REQUIRE_KVM();
    std::string dev = quibtest::temp_file({}, "blkcrash");
    ASSERT_FALSE(dev.empty());
    quibtest::removed_at_exit cleanup{dev};
    ASSERT_EQ(truncate(dev.c_str(), DEVICE_BYTES), 0);
    std::mt19937_64 rng(20261220);
    uint64_t total = 0; // records on the device after the last recovery
    int killed = 0, torn = 0, extra = 0;
    for (int round = 0; round < ROUNDS && !HasFailure(); round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A fresh log every ten rounds keeps the recovery scans short on a slow guest.
        if (round % 10 == 0) {
            ASSERT_EQ(truncate(dev.c_str(), 0), 0);
            ASSERT_EQ(truncate(dev.c_str(), DEVICE_BYTES), 0);
            total = 0;
        }
        // Kill once `after` acknowledgements are out (0: during start-up), a little later still.
        size_t after = rng() % 13;
        useconds_t delay = static_cast<useconds_t>(rng() % 2000);
        bool sent = false;
        demo_run b = run_demo(dev, {"burst", "200"}, [&](pid_t pid, const std::string &out) {
            size_t acks = 0;
            for (size_t at = out.find("ack "); at != std::string::npos; at = out.find("ack ", at + 1))
                acks++;
            if (!sent && acks >= after) {
                usleep(delay);
                kill(pid, SIGKILL);
                sent = true;
            }
        });
        ASSERT_FALSE(b.r.timed_out);
        killed += b.r.signal == SIGKILL;
        if (b.r.signal != SIGKILL) {
            ASSERT_EQ(b.r.status, 0) << b.r.err;
        }
        // A run killed before its recovery finished has acknowledged nothing.
        std::vector<std::string> acks = lines_after_first(b.r.out);
        if (!b.recovered) {
            ASSERT_EQ(b.r.signal, SIGKILL) << b.r.out;
            acks.clear();
        } else {
            ASSERT_EQ(b.records, total) << "the burst's recovery found another log";
        }
        // Only whole lines count: the kill may cut the last one.
        if (!acks.empty() && !b.r.out.empty() && b.r.out.back() != '\n')
            acks.pop_back();
        for (size_t i = 0; i < acks.size(); i++)
            ASSERT_EQ(acks[i], "ack " + std::to_string(total + i)) << "acknowledgements out of order";

        demo_run l = run_demo(dev, {"list", std::to_string(total)});
        ASSERT_EQ(l.r.status, 0) << l.r.err;
        ASSERT_TRUE(l.recovered) << l.r.out;
        ASSERT_GE(l.records, total + acks.size()) << "an acknowledged record was lost";
        ASSERT_LE(l.records, total + acks.size() + 1) << "more records than were written";
        extra += l.records > total + acks.size();
        std::vector<std::string> listed = lines_after_first(l.r.out);
        ASSERT_EQ(listed.size(), l.records - total);
        for (size_t i = 0; i < listed.size(); i++)
            ASSERT_EQ(listed[i], "#" + std::to_string(total + i) + " " + burst_payload(total + i));
        total = l.records;

        // A torn record mid-block, so that later rounds append over it.
        if (round % 10 == 5) {
            write_torn_record(dev, total, l.next_sector);
            demo_run t = run_demo(dev, {"list", std::to_string(total)});
            ASSERT_EQ(t.r.status, 0) << t.r.err;
            ASSERT_EQ(t.records, total) << "a torn record was taken into the log";
            ASSERT_EQ(lines_after_first(t.r.out).size(), 0u);
            torn++;
        }
    }
    // Most rounds must really end in a kill, or the test proves little.
    EXPECT_GT(killed, ROUNDS / 2) << "only " << killed << " of " << ROUNDS << " bursts were killed";
    RecordProperty("killed", killed);
    RecordProperty("unacknowledged_survivors", extra);
    RecordProperty("torn", torn);
}

} // namespace
