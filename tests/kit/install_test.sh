#!/bin/sh
# Installs the kit into a fresh prefix and builds the examples against it,
# as a user would, then runs them on the monitor installed beside it.
#   install_test.sh BUILD_DIR SOURCE_DIR cmake|make|rust|headers|gdb|libc|cxxstd
# Exit 77 (skip) where the platform or a tool is missing.
set -eu
build=$1 src=$2 what=$3

[ -w /dev/kvm ] || [ "$what" = headers ] || { echo "skipped: needs /dev/kvm"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quib-kit-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
fail() { echo "FAIL: $*"; exit 1; }

# Runs a unikernel with a net descriptor that never becomes readable: a FIFO
# held open for reading and writing, its name removed once it is open.
run() {
    mkfifo "$work/quiet"
    { rm "$work/quiet"; "$prefix/bin/dravo-quib" --mem=4 --net=@3 "$@"; } 3<>"$work/quiet"
}

# expect NAME WANTED COMMAND...: the command's output and status 0.
expect() {
    name=$1 want=$2
    shift 2
    got=$("$@" 2>&1) || fail "$name: status $? with output:
$got"
    [ "$got" = "$want" ] || fail "$name: output was:
$got
wanted:
$want"
    echo "ok: $name"
}

# cmake_build EXAMPLE DIR [CMAKE ARGS...]: configures and builds, log in DIR.log.
cmake_build() {
    ex=$1 dir=$2
    shift 2
    cmake -S "$ex" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$dir.log" 2>&1 &&
        cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "building $ex"; }
}

c_out="3 words, last first: thr two one
mem 4 MiB, mem * (2^64 - 1) / 3 = 0x155555..., bits set in mem: 1"
cxx_out='hello from a static object
hello from a function-local static
meow woof meow 
a cat leaves
a cat leaves
squares up to 81, command line "one two"
goodbye from a function-local static
goodbye from a static object'

std_out='12 words, 10 different: 42=1x 7=1x brown=1x dog=1x fox=1x jumps=1x lazy=1x over=1x quick=1x the=3x 
longest first: brown jumps quick
numbers add up to 49, other words have 38 letters
first with an o: brown (2 owners), with an x: fox'

# expect_status NAME STATUS WANTED COMMAND...: the command's output and status.
expect_status() {
    name=$1 status=$2 want=$3
    shift 3
    got=$("$@" 2>&1) && s=0 || s=$?
    [ "$s" = "$status" ] && [ "$got" = "$want" ] || fail "$name: status $s with output:
$got
wanted status $status with:
$want"
    echo "ok: $name"
}

case $what in
cxxstd)
    # The C++ standard library, with each compiler: containers, strings,
    # function wrappers, algorithms; and a throw where nothing can catch.
    for cxx in g++ clang++; do
        cmake_build "$src/examples/cxx-std" "$work/std-$cxx" -DCMAKE_CXX_COMPILER=$cxx
        ! grep -n "warning" "$work/std-$cxx.log" || fail "warnings building with $cxx"
        words=$work/std-$cxx/words
        expect_status "C++ standard library, $cxx" 3 "$std_out" \
            run "$words" the quick brown fox jumps over the lazy dog 42 the 7
        expect_status "out_of_range, $cxx" 96 \
            "C++ exception std::out_of_range: vector::_M_range_check: __n (which is 5) >= this->size() (which is 2)" \
            run "$words" at 5
        expect_status "length_error, $cxx" 96 "C++ exception std::length_error: basic_string::_M_replace_aux" \
            run "$words" grow
        # With exceptions and type information: caught, or reported by std::terminate.
        cmake_build "$src/examples/cxx-std" "$work/eh-$cxx" -DCMAKE_CXX_COMPILER=$cxx -DQUIB_GUEST_EXCEPTIONS=ON
        ! grep -n "warning" "$work/eh-$cxx.log" || fail "warnings building with $cxx and exceptions"
        words=$work/eh-$cxx/words
        expect_status "C++ standard library with exceptions, $cxx" 3 "$std_out" \
            run "$words" the quick brown fox jumps over the lazy dog 42 the 7
        expect_status "caught out_of_range, $cxx" 1 \
            "caught St12out_of_range: vector::_M_range_check: __n (which is 5) >= this->size() (which is 2)" \
            run "$words" at 5
        expect_status "uncaught length_error, $cxx" 96 \
            "uncaught C++ exception St12length_error: basic_string::_M_replace_aux" run "$words" grow
        # And without CMake, from pkg-config's flags.
        if command -v pkg-config >/dev/null; then
            pc="pkg-config --with-path=$prefix/lib/pkgconfig"
            # shellcheck disable=SC2046 # the flags are words
            $cxx -std=c++17 -O2 -Wall -Wextra $($pc --cflags dravo-quib-guest) $($pc --variable=cxxflags dravo-quib-guest) \
                -o "$work/pc-$cxx" "$src/examples/cxx-std/words.cc" $($pc --libs dravo-quib-guest) || fail "pkg-config, $cxx"
            expect_status "C++ standard library from pkg-config, $cxx" 3 "$std_out" \
                run "$work/pc-$cxx" the quick brown fox jumps over the lazy dog 42 the 7
        fi
    done
    ;;
cmake)
    # A C-only and a C++-only project, with each compiler.
    for cc in gcc clang; do
        cxx=$( [ $cc = gcc ] && echo g++ || echo clang++ )
        cmake_build "$src/examples/c" "$work/c-$cc" -DCMAKE_C_COMPILER=$cc
        expect "C example, $cc" "$c_out" run "$work/c-$cc/hello-c" one two three
        cmake_build "$src/examples/cxx" "$work/cxx-$cc" -DCMAKE_CXX_COMPILER=$cxx
        expect "C++ example, $cc" "$cxx_out" run "$work/cxx-$cc/hello-cxx" one two
        ! grep -n "warning" "$work/c-$cc.log" "$work/cxx-$cc.log" || fail "warnings building with $cc"
    done
    # Old-style constructor tables, and C++11 -pedantic at -O0 (where pure virtual slots stay).
    cmake_build "$src/examples/cxx" "$work/cxx-ctors" -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_CXX_FLAGS=-fno-use-init-array
    expect "C++ example, clang -fno-use-init-array" "$cxx_out" run "$work/cxx-ctors/hello-cxx" one two
    cmake_build "$src/examples/cxx" "$work/cxx-11" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_STANDARD=11 -DCMAKE_CXX_FLAGS=-pedantic
    expect "C++ example, clang -O0 C++11 -pedantic" "$cxx_out" run "$work/cxx-11/hello-cxx" one two
    ! grep -n "warning" "$work/cxx-ctors.log" "$work/cxx-11.log" || fail "warnings"

    # The user's own sources: warnings, not errors, and -O2 unless a build type says otherwise.
    mkdir "$work/mine"
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(mine C)\nfind_package(dravo-quib CONFIG REQUIRED)\nquib_add_guest(mine mine.c)\n' \
        >"$work/mine/CMakeLists.txt"
    printf '#include "quib_guest.h"\nint quib_main(const struct quib_boot_info *boot, const char *cmdline)\n{\n    quib_printf("mine: %%s\\n", cmdline);\n    return 0;\n}\n' \
        >"$work/mine/mine.c"
    cmake_build "$work/mine" "$work/mine-default"
    grep -q "warning: unused parameter .boot." "$work/mine-default.log" || fail "no unused-parameter warning"
    ninja -C "$work/mine-default" -t commands mine | grep -q -- "-O2 -g .*-c .*mine.c" || fail "no default -O2 -g"
    expect "own sources with a warning" "mine: a b" run "$work/mine-default/mine" a b
    cmake_build "$work/mine" "$work/mine-debug" -DCMAKE_BUILD_TYPE=Debug
    ! ninja -C "$work/mine-debug" -t commands mine | grep -q -- "-O2" || fail "-O2 despite a build type"
    ;;
make)
    command -v pkg-config >/dev/null || { echo "skipped: needs pkg-config"; exit 77; }
    mkdir "$work/make"
    PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -C "$src/examples/make" O="$work/make" >"$work/make.log" 2>&1 ||
        { cat "$work/make.log"; fail "make"; }
    expect "plain Makefile example" "hello, world (4 MiB)" run "$work/make/hello" world
    readelf -S "$work/make/hello" | grep -q '\.debug_info' || fail "plain Makefile example without debug information"
    ;;
gdb)
    # A newcomer's program, built against a kit installed the documented way
    # (make install PREFIX=...), under the real gdb: break, next, bt, print,
    # watch, a stop at its own faulting line, and the kit's own source from
    # the installed copy.
    command -v gdb >/dev/null || { echo "skipped: needs gdb"; exit 77; }
    mine=$work/gdb-prefix
    make -C "$src" install BUILD="$work/build" PREFIX="$mine" \
        CMAKE_FLAGS="-DQUIB_TESTS=OFF -DQUIB_BENCH=OFF -DQUIB_OCI=OFF" >"$work/make-install.log" 2>&1 ||
        { tail -n 40 "$work/make-install.log"; fail "make install"; }
    ! grep -q "debug information names its sources" "$work/make-install.log" ||
        fail "make install warned about the kit's sources"
    mkdir "$work/newcomer"
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(newcomer C)\nfind_package(dravo-quib CONFIG REQUIRED)\nquib_add_guest(newcomer newcomer.c)\n' \
        >"$work/newcomer/CMakeLists.txt"
    cat >"$work/newcomer/newcomer.c" <<'END'
#include "quib_guest.h"

int counter;
int *volatile target; /* null: the page the kit leaves unmapped */

int add_up(int n)
{
    int sum = 0;
    for (int i = 1; i <= n; i++)
        sum += i;
    return sum;
}

int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    (void)cmdline;
    for (int round = 1; round <= 3; round++)
        counter += add_up(round * (int)(boot->mem_size >> 20));
    quib_printf("counter %d\n", counter);
    *target = counter;
    return 0;
}
END
    cmake_build "$work/newcomer" "$work/newcomer-build" -DCMAKE_PREFIX_PATH="$mine"
    sock=$work/gdb.sock
    mkfifo "$work/quiet"
    { rm "$work/quiet"; exec "$mine/bin/dravo-quib-full" --mem=4 --net=@3 --gdb=unix:"$sock" \
        "$work/newcomer-build/newcomer"; } 3<>"$work/quiet" >"$work/monitor.out" 2>"$work/monitor.err" &
    monitor=$!
    i=0
    while [ ! -S "$sock" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    [ -S "$sock" ] || { kill $monitor; cat "$work/monitor.err"; fail "no gdb socket"; }
    # From elsewhere, so that nothing is found relative to the source clone or the build.
    (cd / && timeout 60 gdb -q -batch -nx -ex "target remote $sock" -ex "break add_up" -ex continue \
        -ex next -ex bt -ex "print counter" -ex "ptype counter" -ex "list quib_start" -ex "info source" \
        -ex delete -ex "watch counter" -ex continue -ex delete -ex continue -ex "info registers rip" \
        "$work/newcomer-build/newcomer") >"$work/gdb.out" 2>&1 || true
    wait $monitor || true # gdb ends the run it stopped at the fault
    check() {
        grep -q -- "$1" "$work/gdb.out" || fail "gdb: nothing matches \"$1\" in:
$(cat "$work/gdb.out")"
    }
    check "^Breakpoint 1[.0-9]*, add_up (n=4) at .*newcomer.c:[0-9]"
    check "^[0-9][0-9]*	 *\(for (int i = 1; i <= n; i++)\|sum += i;\|return sum;\)$" # next
    check "^#1  .*quib_main (.*newcomer.c:[0-9]"
    check '^\$1 = 0$'
    check "^\(Hardware \)\?[Ww]atchpoint 2: counter$"
    check "^Old value = 0$"
    check "^Program received signal SIGSEGV"
    check "^[0-9][0-9]*	    \*target = counter;$"
    check '^type = int$'
    check "^Located in $mine/share/dravo-quib/src/quib_guest.cc$"
    # The kit's line as the installed file has it, with its number.
    kit_line=$(grep -n -m1 "quib_start(const struct quib_boot_info" "$mine/share/dravo-quib/src/quib_guest.cc")
    [ -n "$kit_line" ] || fail "no quib_start in the installed quib_guest.cc"
    grep -qF "$(printf '%s\t%s' "${kit_line%%:*}" "${kit_line#*:}")" "$work/gdb.out" ||
        fail "gdb listed no line of the installed quib_guest.cc:
$(cat "$work/gdb.out")"
    [ "$(head -n 1 "$work/monitor.out")" = "counter 124" ] || fail "the program printed: $(cat "$work/monitor.out")"
    echo "ok: gdb on a newcomer's program, and the installed kit's sources"
    ;;
rust)
    cargo=$(command -v cargo || echo "${HOME:-/root}/.cargo/bin/cargo")
    [ -x "$cargo" ] || { echo "skipped: needs cargo"; exit 77; }
    cmake_build "$src/examples/rust" "$work/rust" -DCARGO="$cargo"
    expect "Rust example ($("$cargo" --version))" 'hello from Rust: 4 MiB, command line "x y"
sum of squares below 16: 1240, mem << 70 = 4951760157141521099596496896
and this through the kit'"'"'s printf' run "$work/rust/hello-rust" x y
    ;;
headers)
    # The installed header in every language standard the kit supports, pedantic and strict.
    inc=$prefix/include/dravo-quib
    printf '#include "quib_guest.h"\nint quib_main(const struct quib_boot_info *b, const char *c) { (void)b; (void)c; return 0; }\n' \
        >"$work/h.c"
    cp "$work/h.c" "$work/h.cc"
    for cc in gcc clang; do
        for std in c11 c17; do
            $cc -std=$std -pedantic -Wall -Wextra -Werror -ffreestanding -mgeneral-regs-only -I"$inc" \
                -c -o "$work/h.o" "$work/h.c" || fail "$cc -std=$std"
        done
        cxx=$( [ $cc = gcc ] && echo g++ || echo clang++ )
        for std in c++11 c++14 c++17 c++20; do
            $cxx -std=$std -pedantic -Wall -Wextra -Werror -ffreestanding -mgeneral-regs-only -I"$inc" \
                -c -o "$work/h.o" "$work/h.cc" || fail "$cxx -std=$std"
        done
        echo "ok: header with $cc"
    done
    ;;
libc)
    # The C library and plain main through the installed kit: the soft-float
    # profile with clang, by find_package and by pkg-config; the SSE profile
    # built the same ways, and run only where the host runs SSE.
    command -v pkg-config >/dev/null || { echo "skipped: needs pkg-config"; exit 77; }
    libc_src="$src/tests/kit/libc_guest.c $src/tests/kit/libc_float.c"
    mkdir "$work/libc"
    printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(libc_guest C)' \
        'find_package(dravo-quib CONFIG REQUIRED)' "quib_add_guest(libc_guest $libc_src)" \
        'target_compile_definitions(libc_guest PRIVATE QUIB_TEST_FLOAT)' >"$work/libc/CMakeLists.txt"
    float_out='3.142 0.0001 1.234568e+04 0x1p+0
0.30000000000000004    -0.3333|6.02e+23|1E-10
0.10000000000000001 0.33333333333333331 1.0000000000000001e+300 4.9406564584124654e-324 2.2250738585072014e-308 123456789.125 -2.4999999999999999e-08 
sqrt 1.414213562373095 exp 2.718281828459 log10 0.301029995664 sin 0.500000000000 cos 0.500000000000 atan2 0.785398163397
float 3.25 15'
    libc_out='printf    007 1
fprintf to stdout
fputs to stderr
fwrite
puts
!'
    pc() { PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config "$@"; }
    cmake_build "$work/libc" "$work/libc-soft" -DCMAKE_C_COMPILER=clang
    # shellcheck disable=SC2046,SC2086
    clang -O2 -Wall -Wextra -Werror -DQUIB_TEST_FLOAT $(pc --cflags dravo-quib-guest) $libc_src \
        $(pc --libs dravo-quib-guest) -o "$work/libc-soft-pc" || fail "building with pkg-config"
    for k in "$work/libc-soft/libc_guest" "$work/libc-soft-pc"; do
        expect "floating point, soft-float, $k" "$float_out" run "$k" float
        expect "C library, soft-float, $k" "$libc_out" run "$k" libc
    done
    ! grep -n "warning" "$work/libc-soft.log" || fail "warnings building the soft-float guest"
    mkdir "$work/libc-cxx"
    printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(libc_cxx CXX)' \
        'find_package(dravo-quib CONFIG REQUIRED)' "quib_add_guest(libc_cxx $src/tests/kit/libc_cxx_guest.cc)" \
        >"$work/libc-cxx/CMakeLists.txt"
    for cxx in g++ clang++; do
        cmake_build "$work/libc-cxx" "$work/libc-cxx-$cxx" -DCMAKE_CXX_COMPILER=$cxx
        expect "C library from C++ with quib_main, $cxx" "quib_main from C++: one two, 7 bytes, no newline" \
            run "$work/libc-cxx-$cxx/libc_cxx" one two
    done

    cmake_build "$work/libc" "$work/libc-sse" -DCMAKE_C_COMPILER=gcc -DQUIB_GUEST_FLOAT=sse
    # shellcheck disable=SC2046,SC2086
    gcc -O2 -Wall -Wextra -Werror -DQUIB_TEST_FLOAT $(pc --cflags dravo-quib-guest-sse) $libc_src \
        $(pc --libs dravo-quib-guest-sse) -o "$work/libc-sse-pc" || fail "building with pkg-config, SSE"
    if ! nm "$work/libc-sse-pc" | grep -q " __muldf3$" && nm "$work/libc-soft-pc" | grep -q " __muldf3$"; then
        echo "ok: the SSE profile multiplies in hardware, the soft one calls __muldf3"
    else
        fail "__muldf3 in the SSE guest, or not in the soft-float one"
    fi
    # The instruction probe that scripts/isa-probe.sh runs, for SSE2 alone.
    if run "$build/guest/demos/isaprobe" sse2 2>/dev/null | grep -qx ran; then
        for k in "$work/libc-sse/libc_guest" "$work/libc-sse-pc"; do
            expect "floating point, SSE, $k" "$float_out" run "$k" float
        done
    else
        echo "skipped: running the SSE profile: this host refuses SSE (scripts/isa-probe.sh)"
    fi
    ;;
*)
    fail "unknown part: $what"
    ;;
esac
