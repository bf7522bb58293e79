#!/bin/sh
# Installs the kit into a fresh prefix and builds the examples against it,
# as a user would, then runs them on the monitor installed beside it.
#   install_test.sh BUILD_DIR SOURCE_DIR cmake|make|rust|headers|gdb|libc|symbols|cxxstd
# Exit 77 (skip) where the platform or a tool is missing.
set -eu
build=$1 src=$2 what=$3

[ -w /dev/kvm ] || [ "$what" = headers ] || [ "$what" = symbols ] || { echo "skipped: needs /dev/kvm"; exit 77; }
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

    # Constructor and destructor functions, in both table forms: constructors
    # in order, destructors the last registered first, after the exit handlers.
    mkdir "$work/order"
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(order C)\nfind_package(dravo-quib CONFIG REQUIRED)\nquib_add_guest(order order.c)\n' \
        >"$work/order/CMakeLists.txt"
    cat >"$work/order/order.c" <<'END'
#include "quib_guest.h"

__attribute__((constructor)) static void constructor_1(void) { quib_printf("constructor 1\n"); }
__attribute__((constructor)) static void constructor_2(void) { quib_printf("constructor 2\n"); }
__attribute__((destructor)) static void destructor_1(void) { quib_printf("destructor 1\n"); }
__attribute__((destructor)) static void destructor_2(void) { quib_printf("destructor 2\n"); }
__attribute__((destructor)) static void destructor_3(void) { quib_printf("destructor 3\n"); }
static void handler(void) { quib_printf("exit handler\n"); }

int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    (void)boot, (void)cmdline;
    atexit(handler);
    quib_printf("main\n");
    return 0;
}
END
    order_out='constructor 1
constructor 2
main
exit handler
destructor 3
destructor 2
destructor 1'
    for how in gcc clang "clang -fno-use-init-array"; do
        dir=$work/order-$(echo "$how" | tr ' ' '_')
        cmake_build "$work/order" "$dir" -DCMAKE_C_COMPILER="${how%% *}" -DCMAKE_C_FLAGS="$(echo "$how" | sed -n 's/^[^ ]* //p')"
        expect "constructor and destructor order, $how" "$order_out" run "$dir/order"
    done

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
    # Each toolchain found: the one on PATH, and Debian's when it is another.
    toolchains=
    for cargo in "$(command -v cargo || echo "${HOME:-/root}/.cargo/bin/cargo")" /usr/bin/cargo; do
        rustc=$(dirname "$cargo")/rustc
        [ -x "$cargo" ] && [ -x "$rustc" ] || continue
        case $toolchains in *"$("$rustc" --version)"*) continue ;; esac
        toolchains="$toolchains${toolchains:+
}$cargo $rustc $("$rustc" --version)"
    done
    [ -n "$toolchains" ] || { echo "skipped: needs cargo"; exit 77; }
    # A user's crate on the installed kit's: Vec, String, BTreeMap, format!,
    # over-aligned boxes and a growing vector of them, a line longer than the
    # console buffer, a panic and an allocation failure.
    mkdir -p "$work/mine-rust/src"
    cat >"$work/mine-rust/Cargo.toml" <<END
[package]
name = "mine-rust"
version = "0.1.0"
edition = "2021"

[lib]
crate-type = ["staticlib"]

[dependencies]
dravo-quib = { path = "$prefix/share/dravo-quib/rust" }
END
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(mine-rust C)\nfind_package(dravo-quib CONFIG REQUIRED)\nquib_add_rust_guest(mine-rust)\n' \
        >"$work/mine-rust/CMakeLists.txt"
    cat >"$work/mine-rust/src/lib.rs" <<'END'
#![no_std]
extern crate alloc;

use alloc::boxed::Box;
use alloc::collections::BTreeMap;
use alloc::format;
use alloc::string::String;
use alloc::vec::Vec;
use dravo_quib::{eprintln, print, println, BootInfo};

#[repr(align(64))]
struct Line(u64);
#[repr(align(4096))]
struct Page([u8; 100]);

#[no_mangle]
pub extern "C" fn quib_main(_boot: &BootInfo, _cmdline: *const u8) -> i32 {
    let mut words: Vec<String> = dravo_quib::cmdline().split(' ').map(String::from).collect();
    if words[0] == "panic" {
        let n = words.len();
        panic!("{} words, {:?} last", n, words.pop().unwrap());
    }
    if words[0] == "oom" {
        // Where the allocator goes when malloc returns NULL.
        alloc::alloc::handle_alloc_error(core::alloc::Layout::from_size_align(1 << 40, 8).unwrap());
    }
    words.sort();
    let mut counts = BTreeMap::new();
    for w in &words {
        *counts.entry(w.as_str()).or_insert(0) += 1;
    }
    println!("sorted: {}", words.join(" "));
    print!("counts:");
    for (w, n) in &counts {
        print!(" {}={}", w, n);
    }
    println!();
    let long = format!("{:>8}|{:<6}|{:#x}", words[0], counts.len(), 48879);
    eprintln!("{} ({} bytes)", long, long.len());

    let mut lines: Vec<Line> = Vec::new();
    let mut pages: Vec<Box<Page>> = Vec::new();
    let mut bad = 0;
    for i in 0..300u64 {
        lines.push(Line(i));
        bad += (lines.as_ptr() as usize % 64 != 0) as u32;
        if i % 30 == 0 {
            pages.push(Box::new(Page([i as u8; 100])));
            bad += (&*pages[pages.len() - 1] as *const Page as usize % 4096 != 0) as u32;
        }
    }
    let kept = lines.iter().enumerate().all(|(i, l)| l.0 == i as u64)
        && pages.iter().enumerate().all(|(i, p)| p.0.iter().all(|&b| b == (i * 30) as u8));
    println!("aligned: {} misaligned, contents {}", bad, if kept { "kept" } else { "lost" });
    // Longer than the console buffer, twice over.
    println!("{}", "0123456789".repeat(70));
    0
}
END
    mine_out='sorted: a b b c
counts: a=1 b=2 c=1
       a|3     |0xbeef (22 bytes)
aligned: 0 misaligned, contents kept
'"$(printf '0123456789%.0s' $(seq 70))"
    pc() { PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config "$@"; }
    while read -r cargo rustc version <&4; do
        v=$(echo "$version" | cut -d' ' -f2)
        cmake_build "$src/examples/rust" "$work/rust-$v" -DCARGO="$cargo" -DRUSTC="$rustc"
        expect "Rust example ($version)" 'hello from Rust: 4 MiB, command line "x y zz"
sum of squares below 16: 1240, mem << 70 = 4951760157141521099596496896
1 letters: x, y
2 letters: zz' run "$work/rust-$v/hello-rust" x y zz
        rm -f "$work/mine-rust/Cargo.lock" # a later cargo's is in a format an earlier one cannot read
        cmake_build "$work/mine-rust" "$work/mine-rust-$v" -DCARGO="$cargo" -DRUSTC="$rustc"
        expect "a user's Rust crate ($version)" "$mine_out" run "$work/mine-rust-$v/mine-rust" b a c b
        got=$(run "$work/mine-rust-$v/mine-rust" panic on two 2>&1) && status=0 || status=$?
        [ "$status" = 101 ] && [ "$got" = 'panicked at src/lib.rs:21:9: 3 words, "two" last' ] ||
            fail "a Rust panic ($version): status $status, output:
$got"
        echo "ok: a Rust panic ($version)"
        # Reported from the kit's crate before rustc 1.68, from alloc after.
        got=$(run "$work/mine-rust-$v/mine-rust" oom 2>&1) && status=0 || status=$?
        case $status:$got in
        "101:panicked at "*": memory allocation of 1099511627776 bytes failed") ;;
        *) fail "a Rust allocation failure ($version): status $status, output:
$got" ;;
        esac
        echo "ok: a Rust allocation failure ($version)"
        # The same crate with cargo and the pkg-config file, the profile given as cargo takes it.
        command -v pkg-config >/dev/null || continue
        rm -f "$work/mine-rust/Cargo.lock"
        (cd "$work/mine-rust" && RUSTFLAGS=$(pc --variable=rustflags dravo-quib-guest) RUSTC=$rustc \
            RUSTC_BOOTSTRAP=dravo_quib CARGO_PROFILE_RELEASE_PANIC=abort CARGO_PROFILE_RELEASE_LTO=fat \
            "$cargo" build --release --target x86_64-unknown-linux-gnu --target-dir "$work/pc-$v") \
            >"$work/pc-$v.log" 2>&1 || { cat "$work/pc-$v.log"; fail "cargo build ($version)"; }
        cc -o "$work/pc-$v/mine-rust" "$work/pc-$v/x86_64-unknown-linux-gnu/release/libmine_rust.a" \
            $(pc --libs dravo-quib-guest) || fail "linking with pkg-config's flags ($version)"
        expect "a user's Rust crate with cargo and pkg-config ($version)" "$mine_out" run "$work/pc-$v/mine-rust" b a c b
    done 4<<END
$toolchains
END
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
symbols)
    # Every global name the installed libraries define is a documented one:
    # quib_*, _start, the standard names in exported_names.txt, the C++
    # runtime's, or one reserved to the implementation.
    # Names with a leading underscore are the implementation's at file scope;
    # the C library's archives may define what its installed headers declare.
    allowed=$(sed -n '/^[^#]/p' "$src/tests/kit/exported_names.txt")
    grep -rohw '[A-Za-z][A-Za-z0-9_]*' "$prefix/include/dravo-quib/libc" | sort -u >"$work/declared"
    [ -s "$work/declared" ] || fail "no C library headers under $prefix/include/dravo-quib/libc"
    found=0
    for lib in "$prefix"/lib/dravo-quib/*.a; do
        found=1
        nm -g --defined-only "$lib" | awk 'NF == 3 { print $3 }' | sort -u >"$work/names"
        [ -s "$work/names" ] || fail "$lib: no global names at all"
        case $(basename "$lib") in
        libquib_c*.a | libquib_m*.a) comm -23 "$work/names" "$work/declared" >"$work/names.left" ;;
        *) cp "$work/names" "$work/names.left" ;;
        esac
        # A C++ name is the runtime's when the entity it names (under a
        # transaction clone, vtable, typeinfo or guard variable) is operator
        # new or delete, in std (St, Sa, Ss...), in a namespace or of a name
        # that begins with an underscore (__gnu_cxx, __cxxabiv1...), or the
        # typeinfo of a fundamental type.
        awk '
        function runtime(m, n) {
            m = substr(m, 3)
            if (m ~ /^GTt/) m = substr(m, 4)
            if (m ~ /^(TV|TI|TS|TT|GV)/) m = substr(m, 3)
            # typeinfo of a fundamental type or a pointer to one: libsupc++ has them all
            if ($0 ~ /^_ZT[IS]/) { while (m ~ /^[PKRV]/) m = substr(m, 2); if (m ~ /^([a-z]|D[a-z])$/) return 1 }
            if (m ~ /^N/) { m = substr(m, 2); while (m ~ /^[KVrRO]/) m = substr(m, 2) }
            if (m ~ /^S[tabsiod]/ || m ~ /^(nw|na|dl|da)/) return 1
            if (!match(m, /^[0-9]+/)) return 0
            n = substr(m, 1, RLENGTH) + 0
            return substr(m, RLENGTH + 1, n) ~ /^_/
        }
        !/^_Z/ || !runtime($0)' "$work/names.left" >"$work/names.cxx" && mv "$work/names.cxx" "$work/names.left"
        while read -r name; do
            case $name in
            quib_* | _start) continue ;;
            _Z*) ;; # the C++ runtime's were taken out above
            _*) continue ;;
            esac
            printf '%s\n' "$allowed" | grep -qxF "$name" || echo "$(basename "$lib"): $name"
        done <"$work/names.left" >>"$work/undocumented"
    done
    [ $found = 1 ] || fail "no libraries under $prefix/lib/dravo-quib"
    [ ! -s "$work/undocumented" ] || fail "undocumented global names:
$(cat "$work/undocumented")"
    echo "ok: only documented names exported"

    [ -w /dev/kvm ] || { echo "skipped: the rest needs /dev/kvm"; exit 77; }
    # A unikernel's own names that were once the kit's internals link, and
    # its own malloc family replaces the kit's, operator new's too.
    mkdir "$work/own"
    cat >"$work/own/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(own C CXX)
find_package(dravo-quib CONFIG REQUIRED)
quib_add_guest(names names.c)
quib_add_guest(bump bump.cc)
END
    cat >"$work/own/names.c" <<'END'
#include "quib_guest.h"

int put, format, handlers, heap_start, small_free, fixed_used;
int allocate(int n) { return n + 1; }
int release(int n) { return n + 2; }
int capacity(int n) { return n + 3; }
int payload(int n) { return n + 4; }
int carve(int n) { return n + 5; }
int parse_ipv4(int n) { return n + 6; }

int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    (void)boot;
    struct quib_netconf conf;
    char *p = malloc(40);
    put = allocate(release(capacity(payload(carve(parse_ipv4(0))))));
    quib_netconf_parse(cmdline, &conf);
    quib_printf("%d %s %d.%d.%d.%d\n", put, p ? "malloc" : "none", conf.ip[0], conf.ip[1], conf.ip[2], conf.ip[3]);
    free(p);
    return 0;
}
END
    cat >"$work/own/bump.cc" <<'END'
#include "quib_guest.h"

// A bump allocator of the unikernel's own: free forgets, realloc copies.
namespace {
alignas(16) char arena[1 << 16];
size_t used;
int calls;
} // namespace

extern "C" void *malloc(size_t n)
{
    calls++;
    size_t at = (used + 15) & ~size_t{15};
    if (n > sizeof(arena) - at)
        return nullptr;
    used = at + n;
    return arena + at;
}
extern "C" void free(void *) {}
extern "C" void *calloc(size_t n, size_t size)
{
    void *p = malloc(n * size);
    if (p)
        memset(p, 0, n * size);
    return p;
}
extern "C" void *realloc(void *p, size_t n)
{
    void *q = malloc(n);
    if (p && q)
        memcpy(q, p, n);
    return q;
}

struct point {
    int x, y;
};

int quib_main(const struct quib_boot_info *, const char *)
{
    point *p = new point{3, 4};
    int *v = new int[10]();
    char *c = static_cast<char *>(malloc(1 << 20)); // more than the arena: NULL
    bool in_arena = reinterpret_cast<char *>(p) >= arena && reinterpret_cast<char *>(v) < arena + sizeof(arena);
    quib_printf("%d calls, in the arena: %s, too large: %s\n", calls, in_arena ? "yes" : "no", c ? "no" : "NULL");
    delete p;
    delete[] v;
    return 0;
}
END
    cmake_build "$work/own" "$work/own-build"
    expect "a unikernel's own put, format, allocate..." "21 malloc 10.0.0.2" run "$work/own-build/names" ip=10.0.0.2/24
    expect "a unikernel's own malloc family" "3 calls, in the arena: yes, too large: NULL" run "$work/own-build/bump"
    ! nm "$work/own-build/bump" | grep -q quib_heap_init || fail "the kit's heap linked beside the unikernel's own malloc"
    ;;
*)
    fail "unknown part: $what"
    ;;
esac
