// Fatal hooks: each runs once, before the fatal line, with the VM handle it
// was registered with and the line's text; a fatal report from inside a hook
// does not start them again; and without hooks the line is what it always was.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_vm.h"
#include "quib_hooks.h"
#include "quib_report.h"
#include "quib_vm.h"
#include "unit_support.h"

using unit::exactly;
using unit::report_line;

namespace {

void say(const char *who, struct quib *quib, const char *msg)
{
    std::string line =
        std::string(who) + " saw " + (quib ? std::to_string(quib->mem_size) : "no VM") + ": " + msg + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void first(struct quib *quib, const char *msg)
{
    say("first", quib, msg);
}

void second(struct quib *quib, const char *msg)
{
    say("second", quib, msg);
}

void failing(struct quib *quib, const char *msg)
{
    say("failing", quib, msg);
    quib_die("the hook failed too");
}

TEST(FatalHooks, RunOnceBeforeTheLineInOrderWithTheirHandles)
{
    // Told apart by their memory size, so the transcript shows which handle each hook got.
    quibtest::fake_vm vm_a, vm_b;
    quibtest::init_vm(&vm_a, 0x1000);
    quibtest::init_vm(&vm_b, 0x2000);
    EXPECT_EXIT(
        {
            quib_core_register_fatal_hook(&vm_a.q, first);
            quib_core_register_fatal_hook(&vm_b.q, second);
            quib_die("guest stopped: %d", 7);
        },
        testing::ExitedWithCode(1),
        exactly("first saw 4096: guest stopped: 7\nsecond saw 8192: guest stopped: 7\n" +
                report_line("guest stopped: 7")));
    EXPECT_EXIT(
        {
            quib_core_register_fatal_hook(&vm_b.q, first);
            errno = ENOENT;
            quib_die_errno("open %s", "x");
        },
        testing::ExitedWithCode(1),
        exactly("first saw 8192: open x: No such file or directory\n" +
                report_line("open x: No such file or directory")));
}

TEST(FatalHooks, AHookThatFailsEndsTheRunWithoutStartingThemAgain)
{
    EXPECT_EXIT(
        {
            quib_core_register_fatal_hook(nullptr, failing);
            quib_core_register_fatal_hook(nullptr, second);
            quib_die("first failure");
        },
        testing::ExitedWithCode(1), exactly("failing saw no VM: first failure\n" + report_line("the hook failed too")));
}

TEST(FatalHooks, WarningsAndNoHooksLeaveReportsAlone)
{
    EXPECT_EXIT(quib_die("plain"), testing::ExitedWithCode(1), exactly(report_line("plain")));
    EXPECT_EXIT(
        {
            quib_core_register_fatal_hook(nullptr, first);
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
                if (quib_core_register_fatal_hook(nullptr, first) != 0)
                    quib_exit(2);
            quib_exit(quib_core_register_fatal_hook(nullptr, first) == -1 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
