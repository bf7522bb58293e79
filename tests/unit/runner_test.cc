// The tests' own runner, where the benchmarks and the soak rely on more than
// run(): a child acted on while it runs, and a start that never happened.
#include <csignal>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runner.h"

namespace {

TEST(Runner, SpawnedChildIsSignalledAndReapedWithTheOutputLeftToIt)
{
    quibtest::options opt;
    opt.program = "sh";
    opt.args = {"-c", "echo to-err >&2; echo up; exec sleep 30"};
    quibtest::spawned c = quibtest::spawn(opt);
    ASSERT_GT(c.pid, 0) << c.failed.err;
    // The caller reads standard output itself, then hands the rest to reap.
    std::string seen;
    char buf[64];
    ssize_t n;
    while (seen.find('\n') == std::string::npos && (n = read(c.out, buf, sizeof(buf))) > 0)
        seen.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(seen, "up\n");
    close(c.out);
    c.out = -1;
    ASSERT_EQ(kill(c.pid, SIGTERM), 0);
    quibtest::result r = quibtest::reap(c);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "to-err\n");
    EXPECT_LT(r.wall_s, 20);
    EXPECT_EQ(c.pid, -1);
}

TEST(Runner, ProgramThatCannotBeExecutedIsNoStart)
{
    quibtest::options opt;
    opt.program = "/dev/null/quib-no-such-program";
    quibtest::result r = quibtest::run(opt);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, "runner: exec /dev/null/quib-no-such-program failed\n");
    // The same through spawn and reap, with a working directory that cannot be one.
    opt.program = "sh";
    opt.cwd = "/dev/null/missing";
    quibtest::spawned c = quibtest::spawn(opt);
    r = quibtest::reap(c);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.err, "runner: cannot change to the working directory\n");
}

} // namespace
