// Guests linked with each linker's default layouts load and run under the
// real monitor: text, read-only data, data and .bss where the linker put them,
// at addresses that are not page-aligned, with alignments up to 2 MiB. The
// images are built by this directory's CMakeLists.txt with every compiler and
// linker present; each guest checks its own data and halts with 42.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "messages.h"
#include "runner.h"
#include "skip.h"

namespace {

enum outcome {
    RUNS,     // prints "layout ok", halts with 42
    RUNS_RWX, // the same after the warning about its one writable, executable segment
    REFUSED,  // segments of different permissions share a host page
};

struct layout {
    const char *name; // image under tests/guests/layouts
    const char *what; // what the linker made of it
    outcome expect;
};

// p_paddr of each PT_LOAD as the linkers made them here (sizes vary a little
// with the compiler version; the layout does not).
const layout layouts[] = {
    // ld.bfd: R headers at 0x400000, RX, R, RW at the next pages; clang's RW starts mid-page.
    {.name = "c-gcc-bfd-default", .what = "R 400000, RX 401000, R 402000, RW 403000", .expect = RUNS},
    {.name = "c-clang-bfd-default", .what = "R 400000, RX 401000, R 402000, RW 40300c", .expect = RUNS},
    {.name = "asm-bfd-default", .what = "R 400000, RX 401000, R 402000, RW 403010", .expect = RUNS},
    {.name = "c-gcc-bfd-2m", .what = "R 400000, RX 600000, R 800000, RW a00000, align 2 MiB", .expect = RUNS},
    {.name = "c-clang-bfd-2m", .what = "R 400000, RX 600000, R 800000, RW a0000c, align 2 MiB", .expect = RUNS},
    {.name = "asm-bfd-2m", .what = "R 400000, RX 600000, R 800000, RW a00010, align 2 MiB", .expect = RUNS},
    {.name = "c-gcc-bfd-n", .what = "RWX 4000e8", .expect = RUNS_RWX},
    {.name = "c-clang-bfd-n", .what = "RWX 4000e8", .expect = RUNS_RWX},
    {.name = "asm-bfd-n", .what = "RWX 4000b0", .expect = RUNS_RWX},
    {.name = "c-gcc-bfd-N", .what = "RWX 4000e8", .expect = RUNS_RWX},
    {.name = "c-clang-bfd-N", .what = "RWX 4000e8", .expect = RUNS_RWX},
    {.name = "asm-bfd-N", .what = "RWX 4000b0", .expect = RUNS_RWX},
    // gold: RX from 0x400000 with the headers, RW one page on at the same page offset.
    {.name = "c-gcc-gold-default", .what = "RX 400000, RW 401238", .expect = RUNS},
    {.name = "c-clang-gold-default", .what = "RX 400000, RW 40125e", .expect = RUNS},
    {.name = "asm-gold-default", .what = "RX 400000, RW 401130", .expect = RUNS},
    {.name = "c-gcc-gold-2m", .what = "RX 400000, RW 600238, align 2 MiB", .expect = RUNS},
    {.name = "c-clang-gold-2m", .what = "RX 400000, RW 60025e, align 2 MiB", .expect = RUNS},
    {.name = "asm-gold-2m", .what = "RX 400000, RW 600130, align 2 MiB", .expect = RUNS},
    {.name = "c-gcc-gold-n", .what = "RX 400000, RW 401238, align 0x20", .expect = RUNS},
    {.name = "c-clang-gold-n", .what = "RX 400000, RW 40125e, align 0x10", .expect = RUNS},
    {.name = "asm-gold-n", .what = "RX 400000, RW 401130, align 8", .expect = RUNS},
    {.name = "c-gcc-gold-N", .what = "RWX 400000", .expect = RUNS_RWX},
    {.name = "c-clang-gold-N", .what = "RWX 400000", .expect = RUNS_RWX},
    {.name = "asm-gold-N", .what = "RWX 400000", .expect = RUNS_RWX},
    // lld: R headers at 0x200000, then RX and RW each one page on, mid-page.
    {.name = "c-gcc-lld-default", .what = "R 200000, RX 2011f0, RW 202298", .expect = RUNS},
    {.name = "c-clang-lld-default", .what = "R 200000, RX 2011c0, RW 2022c4", .expect = RUNS},
    {.name = "asm-lld-default", .what = "R 200000, RX 201162, RW 2021a0", .expect = RUNS},
    {.name = "c-gcc-lld-2m", .what = "R 200000, RX 4001f0, RW 600298, align 2 MiB", .expect = RUNS},
    {.name = "c-clang-lld-2m", .what = "R 200000, RX 4001c0, RW 6002c4, align 2 MiB", .expect = RUNS},
    {.name = "asm-lld-2m", .what = "R 200000, RX 400162, RW 6001a0, align 2 MiB", .expect = RUNS},
    {.name = "c-gcc-lld-N", .what = "RWX 2000e8", .expect = RUNS_RWX},
    {.name = "c-clang-lld-N", .what = "RWX 2000e8", .expect = RUNS_RWX},
    {.name = "asm-lld-N", .what = "RWX 2000b0", .expect = RUNS_RWX},
    // lld -n packs R, RX and RW into the one page at 0x200000: no protection serves all three.
    {.name = "c-gcc-lld-n", .what = "R 200158, RX 2001c0, RW 200268", .expect = REFUSED},
    {.name = "c-clang-lld-n", .what = "R 200158, RX 200180, RW 200284", .expect = REFUSED},
    {.name = "asm-lld-n", .what = "R 200120, RX 20012a, RW 200168", .expect = REFUSED},
    // The kit's own script with -z max-page-size=0x200000: page-aligned segments, 2 MiB alignment.
    {.name = "kit-gcc-bfd-2m", .what = "RX 100000, R 101000, RW 102000, align 2 MiB", .expect = RUNS},
    {.name = "kit-clang-bfd-2m", .what = "RX 100000, R 102000, RW 103000, align 2 MiB", .expect = RUNS},
    {.name = "kit-gcc-gold-2m", .what = "RX 100000, R 101000, RW 102000, align 2 MiB", .expect = RUNS},
    {.name = "kit-clang-gold-2m", .what = "RX 100000, R 102000, RW 103000, align 2 MiB", .expect = RUNS},
    {.name = "kit-gcc-lld-2m", .what = "RX 100000, R 101000, RW 102000, align 2 MiB", .expect = RUNS},
    {.name = "kit-clang-lld-2m", .what = "RX 100000, R 102000, RW 103000, align 2 MiB", .expect = RUNS},
};

class DefaultLayout : public testing::TestWithParam<layout> {};

TEST_P(DefaultLayout, LoadsAndRuns)
{
    const layout &l = GetParam();
    QUIB_REQUIRE_KVM();
    std::string image = quibtest::guest(std::string("layouts/") + l.name);
    if (access(image.c_str(), R_OK) != 0)
        GTEST_SKIP() << image << " was not built: its compiler or linker is missing here";

    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null_fd, 0) << strerror(errno);
    quibtest::options opt;
    // 16 MiB holds the highest of them, a 2 MiB-aligned segment at 10 MiB.
    opt.args = {"--mem=16", "--net=@3", image};
    opt.fds = {{3, null_fd}};
    opt.timeout_s = 20;
    quibtest::result r = quibtest::run(opt);
    close(null_fd);

    SCOPED_TRACE(l.what);
    switch (l.expect) {
    case RUNS:
    case RUNS_RWX:
        EXPECT_EQ(r.status, 42);
        EXPECT_EQ(r.out, "layout ok\n");
        EXPECT_EQ(r.err, l.expect == RUNS ? "" : quibtest::line(quibtest::msg::write_and_exec(image, 0)));
        break;
    case REFUSED:
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, quibtest::line(quibtest::msg::exec_format_error(image)));
        break;
    }
}

std::string layout_name(const testing::TestParamInfo<layout> &info)
{
    std::string name = info.param.name;
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Linkers, DefaultLayout, testing::ValuesIn(layouts), layout_name);

} // namespace
