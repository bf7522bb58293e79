// Record and replay (dravo-quib-full --record, --replay): what recording
// costs on the walltime hypercall loop and on the demo under a ping flood,
// against the same monitor not recording, alternating; the log's bytes per
// hypercall and per received frame, read with the monitor's own reader; and
// a replay's wall time against the run it replays.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench.h"
#include "quib_replay_log.h"

namespace bench {

namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// log_file leaves it to the log reader to judge.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A log read whole; dies when it is none.
struct log_file {
    // Declared before log and destroyed after the destructor's body has run, so the raw bytes
    // exist for as long as the parsed log does. data.size() is also the file size that hcall_rows
    // divides.
    std::string data;
    quib_replay_log log = {};
    explicit log_file(const std::string &path) : data(slurp(path))
    {
        char err[200];
        if (!quib_replay_log_read(reinterpret_cast<const uint8_t *>(data.data()), data.size(), &log, err,
                                  sizeof(err)))
            die(path + ": " + err);
    }
    ~log_file()
    {
        quib_replay_log_free(&log);
    }
    // A copy would hold the same parsed log, and both destructors would free it.
    log_file(const log_file &) = delete;
    log_file &operator=(const log_file &) = delete;
};

// Runs the guest's hcall loop with and without --record in alternating steps, so that slow drift
// of the machine touches both sides alike. The recording runs also give the log's size per record.
void hcall_rows(const paths &p, int rounds)
{
    const std::string log = p.tmpdir + "/quib-bench-replay-hcall.log";
    std::vector<double> plain, recorded, per_call;
    auto hcall = [&](bool record) {
        std::vector<std::string> argv = {p.full_monitor, "--mem=2", "--net=@3"};
        if (record) {
            // Removing the log of the round before makes sure that the file read below was written
            // by this run.
            unlink(log.c_str());
            argv.push_back("--record=" + log);
        }
        argv.insert(argv.end(), {p.guest, "hcall", "200", "200"});
        result o = run(argv, {{3, null_fd()}});
        expect_status(o, 0, record ? "dravo-quib-full --record hcall" : "dravo-quib-full hcall");
        if (record) {
            // The log is read only after run has returned, when the monitor has finished writing.
            // The read comes after the guest's own cycle measurement, so it adds nothing to the
            // cost reported.
            log_file l(log);
            // File size over number of records, the header's bytes spread over them: 3200 bytes
            // and 200 records would give 16.
            per_call.push_back(static_cast<double>(l.data.size()) / static_cast<double>(l.log.count));
        }
        return static_cast<double>(field(o, "walltime"));
    };
    alternate(
        rounds, [&] { plain.push_back(hcall(false)); }, [&] { recorded.push_back(hcall(true)); });
    unlink(log.c_str());
    // The target allows recording to cost at most 10 percent over the plain run: 1100 cycles
    // against 1000 just reaches it.
    add_row({.benchmark = "replay", .what = "walltime hypercall", .unit = "cycles/call",
             .subject = "dravo-quib-full --record", .s = summarize(recorded), .reference = "dravo-quib-full",
             .r = summarize(plain), .kind = goal::ratio_max, .target = 1.10},
            ratios(recorded, plain));
    add_row({.benchmark = "replay", .what = "log, walltime and 0-byte puts", .unit = "bytes/hypercall",
             .subject = "dravo-quib-full --record", .s = summarize(per_call),
             .note = "header included; a walltime record is 15 bytes"});
}

// The demo on the TAP device until it answers, then count pings, a flood
// without an interval; their wall time, and the monitor's run after SIGTERM.
double flood(const paths &p, const std::string &log, int count, const std::string &interval, result *monitor)
{
    const std::string guest_ip = "10.200.0.2";
    /* A line per reply: standard output goes where nobody has to read it while the flood runs. */
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null", p.full_monitor, "--mem=2",
                                     "--net=" + p.tap};
    if (!log.empty()) {
        // Each recorded run starts without the log of the round before.
        unlink(log.c_str());
        argv.push_back("--record=" + log);
    }
    argv.insert(argv.end(), {p.ping_guest, guest_ip});
    quibtest::spawned demo = quibtest::spawn(command(argv));
    bool up = false;
    // Up to 50 single pings, each waiting about a second for its reply; the loop stops at the
    // first answer.
    for (int i = 0; i < 50 && !up; i++)
        up = run({"ping", "-n", "-c", "1", "-W", "1", guest_ip}).status == 0;
    // Waiting for the guest is left out of the returned time, but it is part of the monitor's own
    // run, and so of monitor->wall_s and of the log.
    double t0 = now();
    std::vector<std::string> pinger = {"ping", "-n", "-q", "-c", std::to_string(count), "-W", "1"};
    // -f sends the next request as soon as a reply is in, so the wall time follows the guest's
    // speed. With an interval the pace is fixed: 50 requests at 0.02 s take about one second.
    if (interval.empty())
        pinger.push_back("-f");
    else
        pinger.insert(pinger.end(), {"-i", interval});
    pinger.push_back(guest_ip);
    result ping = up ? run(pinger) : result{};
    double wall = now() - t0;
    // The shell replaced itself with the monitor through exec, so demo.pid is the monitor and the
    // signal reaches it directly. This happens before the check below, so the monitor is also
    // stopped and reaped when it never answered.
    kill(demo.pid, SIGTERM);
    *monitor = quibtest::reap(demo);
    if (!up || ping.status != 0)
        die("the demo did not answer the flood: " + ping.out + ping.err + monitor->err);
    return wall;
}

// Each round floods a plain run and then a recorded one, takes the log apart and replays it. The
// steps share one log path, so the log must be read and replayed before the next recording removes
// it.
void ping_rows(const paths &p, int rounds)
{
    const std::string log = p.tmpdir + "/quib-bench-replay-ping.log";
    const int count = 5000;
    std::vector<double> plain, recorded, frame_extra, speed, replay_s;
    alternate(
        rounds,
        [&] {
            result m;
            plain.push_back(flood(p, "", count, "", &m) * 1e3);
        },
        [&] {
            result m;
            recorded.push_back(flood(p, log, count, "", &m) * 1e3);
            log_file l(log);
            double extra = 0, frames = 0;
            for (uint64_t i = 0; i < l.log.count; i++) {
                quib_replay_rec r;
                quib_replay_log_get(&l.log, i, &r);
                // Only NETREAD records with val[1] equal to 0 count as received frames. What is
                // left after taking away the frame's own length is the log's overhead: a record of
                // 1530 bytes for a frame of 1514 adds 16.
                if (r.nr == QUIB_HYPERCALL_NETREAD && r.val[1] == 0) {
                    extra += static_cast<double>(quib_replay_encoded_size(&r) - r.len[0]);
                    frames++;
                }
            }
            // A log without received frames gives 0 instead of dividing by zero.
            frame_extra.push_back(frames ? extra / frames : 0);
            // The whole run again from its log, against the whole recorded run.
            result again = run({p.full_monitor, "--mem=2", "--replay=" + log, p.ping_guest, "10.200.0.2"});
            // The replay is given no --net option: what the guest received comes from the log.
            // Status 4 is what it must end with here, because the recording stopped on a signal
            // and not on a halt of the guest.
            expect_status(again, 4, "dravo-quib-full --replay of a run ended by SIGTERM");
            // Both times cover a whole monitor run, including the wait for the first answer, and
            // not just the flood that flood returns: 6 s recorded and 2 s replayed give 3.
            speed.push_back(m.wall_s / again.wall_s);
            replay_s.push_back(again.wall_s * 1e3);
        });
    unlink(log.c_str());
    const std::string what = "ping flood, " + std::to_string(count) + " requests";
    add_row({.benchmark = "replay", .what = what, .unit = "ms", .subject = "dravo-quib-full --record",
             .s = summarize(recorded), .reference = "dravo-quib-full", .r = summarize(plain), .kind = goal::ratio_max,
             .target = 1.10},
            ratios(recorded, plain));
    // This limit is absolute, in bytes per frame, and not a ratio to another run.
    add_row({.benchmark = "replay", .what = "log, per received frame", .unit = "bytes beyond the frame",
             .subject = "dravo-quib-full --record", .s = summarize(frame_extra), .kind = goal::abs_max,
             .target = 16});
    char note[120];
    snprintf(note, sizeof(note), "replay of the whole recorded run: %.0f ms (median)", summarize(replay_s).median);
    add_row({.benchmark = "replay", .what = "replay speed, " + what, .unit = "x the recorded run",
             .subject = "dravo-quib-full --replay", .s = summarize(speed), .kind = goal::abs_min, .target = 1,
             .note = note});
}

// A demo that mostly waits, pinged every 20 ms: its replay skips the waits.
void idle_row(const paths &p, int rounds)
{
    const std::string log = p.tmpdir + "/quib-bench-replay-idle.log";
    std::vector<double> speed, recorded_s, replay_s;
    // A single step per round: there is no plain run to compare with, since the replay is measured
    // against its own recording.
    alternate(rounds, [&] {
        result m;
        // The returned ping time is not needed; m carries the monitor's whole run. A recording of
        // 1200 ms replayed in 6 ms would give a speed of 200.
        flood(p, log, 50, "0.02", &m);
        result again = run({p.full_monitor, "--mem=2", "--replay=" + log, p.ping_guest, "10.200.0.2"});
        expect_status(again, 4, "dravo-quib-full --replay of a run ended by SIGTERM");
        speed.push_back(m.wall_s / again.wall_s);
        recorded_s.push_back(m.wall_s * 1e3);
        replay_s.push_back(again.wall_s * 1e3);
    });
    unlink(log.c_str());
    char note[160];
    snprintf(note, sizeof(note), "recorded run %.0f ms, its replay %.1f ms (medians)", summarize(recorded_s).median,
             summarize(replay_s).median);
    add_row({.benchmark = "replay", .what = "replay speed, 50 pings 20 ms apart", .unit = "x the recorded run",
             .subject = "dravo-quib-full --replay", .s = summarize(speed), .kind = goal::abs_min, .target = 1,
             .note = note});
}

} // namespace

// The hypercall rows need no network and run in every case. The other two need a TAP, the demo
// guest and ping; when one is missing, a row without samples says so.
void bench_replay(const paths &p, int rounds)
{
    hcall_rows(p, rounds);
    if (!p.tap.empty() && !p.ping_guest.empty() && quibtest::find_program("ping") != "ping")
    {
        ping_rows(p, rounds);
        idle_row(p, rounds);
    } else
        add_row({.benchmark = "replay", .what = "ping flood", .unit = "ms", .subject = "dravo-quib-full --record",
                 .s = summarize({}), .note = "not measured: needs --tap, --ping-guest and ping"});
}

} // namespace bench
