// Fatal hooks: each runs once, before the fatal line, with its text; a fatal
// report from inside a hook does not start them again; and without hooks the
// line is what it always was.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quib.h"
#include "unit_support.h"

using unit::exactly;
using unit::report_line;

namespace {

void say(const char *who, const char *msg)
{
    std::string line = std::string(who) + " saw: " + msg + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void first(const char *msg)
{
    say("first", msg);
}

void second(const char *msg)
{
    say("second", msg);
}

void failing(const char *msg)
{
    say("failing", msg);
    quib_die("the hook failed too");
}

TEST(FatalHooks, RunOnceBeforeTheLineInOrder)
{
    EXPECT_EXIT(
        {
            quib_core_register_fatal_hook(first);
            quib_core_register_fatal_hook(second);
            quib_die("guest stopped: %d", 7);
        },
        testing::ExitedWithCode(1),
        exactly("first saw: guest stopped: 7\nsecond saw: guest stopped: 7\n" + report_line("guest stopped: 7")));
    EXPECT_EXIT(
        {
            quib_core_register_fatal_hook(first);
            errno = ENOENT;
            quib_die_errno("open %s", "x");
        },
        testing::ExitedWithCode(1),
        exactly("first saw: open x: No such file or directory\n" + report_line("open x: No such file or directory")));
}

TEST(FatalHooks, AHookThatFailsEndsTheRunWithoutStartingThemAgain)
{
    EXPECT_EXIT(
        {
            quib_core_register_fatal_hook(failing);
            quib_core_register_fatal_hook(second);
            quib_die("first failure");
        },
        testing::ExitedWithCode(1), exactly("failing saw: first failure\n" + report_line("the hook failed too")));
}

TEST(FatalHooks, WarningsAndNoHooksLeaveReportsAlone)
{
    EXPECT_EXIT(quib_die("plain"), testing::ExitedWithCode(1), exactly(report_line("plain")));
    EXPECT_EXIT(
        {
            quib_core_register_fatal_hook(first);
            quib_warn("only a warning");
            quib_exit(3);
        },
        testing::ExitedWithCode(3), exactly(report_line("only a warning")));
}

TEST(FatalHooks, HoldFour)
{
    EXPECT_EXIT(
        {
            for (int i = 0; i < QUIB_MAX_FATAL_HOOKS; i++)
                if (quib_core_register_fatal_hook(first) != 0)
                    quib_exit(2);
            quib_exit(quib_core_register_fatal_hook(first) == -1 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
