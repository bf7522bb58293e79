#!/bin/sh
# A third party's unmodified code base, fetched from Debian's archive, built
# against the kit installed in a fresh prefix (with CMake's find_package, or
# with pkg-config from a plain Makefile) and run on the installed monitor.
# Its output is held against the same sources built for the host with the
# host's C library, and against values known beforehand.
#   thirdparty_test.sh BUILD_DIR SOURCE_DIR zlib|lua|cjson cmake|make [CC]
# CC is the guest compiler, clang by default (floating-point code needs it
# in the kit's default profile). Exit 77 (skip) where the platform, a tool or
# the archive is missing.
set -eu
build=$(realpath "$1") src=$(realpath "$2") name=$3 how=$4
here=$src/tests/thirdparty
cc=${5:-clang}

[ -w /dev/kvm ] || { echo "skipped: needs /dev/kvm"; exit 77; }
if [ "$how" = make ]; then
    command -v pkg-config >/dev/null || { echo "skipped: needs pkg-config"; exit 77; }
fi
status=0
tp=$(sh "$here/fetch.sh" "$build/thirdparty-cache" "$name") || status=$?
[ $status -eq 0 ] || { echo "$tp"; exit $status; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quib-thirdparty-XXXXXX")
# THIRDPARTY_KEEP=1 keeps the builds and the prefix, for a look afterwards.
[ -n "${THIRDPARTY_KEEP:-}" ] && echo "work directory: $work" || trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1
fail() { echo "FAIL: $name ($how, $cc): $*"; exit 1; }
ok() { echo "ok: $1 ($how, $cc)"; }

# The host's build: the same Makefile without the kit's flags.
make -s -j 4 -f "$here/$name/Makefile" THIRDPARTY_SRC="$tp" O="$work/host" PKG_CONFIG=true \
    LDLIBS=-lm >"$work/host.log" 2>&1 || { cat "$work/host.log"; fail "host build"; }

mkdir "$work/guest"
case $how in
cmake)
    { cmake -S "$here/$name" -B "$work/guest" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
        -DTHIRDPARTY_SRC="$tp" && cmake --build "$work/guest" -j 4; } >"$work/guest.log" 2>&1 ||
        { cat "$work/guest.log"; fail "building with find_package"; }
    ;;
make)
    PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -j 4 -f "$here/$name/Makefile" THIRDPARTY_SRC="$tp" \
        O="$work/guest" CC="$cc" >"$work/guest.log" 2>&1 || { cat "$work/guest.log"; fail "building with pkg-config"; }
    ;;
*) fail "unknown build: $how" ;;
esac

# guest PROGRAM ARGS...: runs the unikernel with a net descriptor that never
# becomes readable; its console output (both streams) in $out, status in $rc.
guest() {
    prog=$1
    shift
    mkfifo "$work/quiet"
    rc=0
    out=$({ rm "$work/quiet"; "$prefix/bin/dravo-quib" --mem=64 --net=@3 "$work/guest/$prog" "$@"; } 3<>"$work/quiet" 2>&1) ||
        rc=$?
}
# host PROGRAM ARGS...: the host's build, with an empty environment as the guest has.
host() {
    prog=$1
    shift
    hrc=0
    hout=$(env -i "$work/host/$prog" "$@" 2>&1) || hrc=$?
}
# same WHAT: the guest's output and status are the host's.
same() {
    [ "$rc" -eq "$hrc" ] || fail "$1: status $rc, on the host $hrc; output:
$out"
    [ "$out" = "$hout" ] || fail "$1: output differs from the host's build:
$(printf '%s\n' "$hout" >"$work/want"; printf '%s\n' "$out" >"$work/got"; diff "$work/want" "$work/got" || true)"
    ok "$1"
}
# has WHAT LINE: the guest's output holds exactly this line.
has() {
    printf '%s\n' "$out" | grep -qxF -- "$2" || fail "$1: no line \"$2\" in:
$out"
}

case $name in
zlib)
    guest infcover; host infcover; same "zlib's inflate coverage test"
    has "infcover" "inflate built-in memory routines"
    guest zlib_check; host zlib_check; same "zlib round trips"
    has "zlib_check" "crc32(123456789) = cbf43926, adler32(Wikipedia) = 11e60398"
    has "zlib_check" "known stream: inflated to 27 bytes, deflated again to the same 23 bytes"
    has "zlib_check" "damaged stream: incorrect data check"
    has "zlib_check" "gzopen of a missing file: NULL, errno set"
    ;;
lua)
    # The interpreter's own main: a double-quoted argument is one word.
    guest lua -e '"print(1 + 1, 2^0.5, string.format('"'%5.2f'"', math.pi))"'
    [ $rc -eq 0 ] && [ "$out" = "$(printf '2\t1.4142135623731\t 3.14')" ] || fail "lua -e: status $rc, output:
$out"
    ok "lua -e with floating point"
    # The script: one chunk, comment lines dropped and lines joined.
    chunk=$(grep -v '^--' "$here/lua/script.lua" | tr '\n' ' ')
    guest lua -e "\"$chunk\""; host lua -e "$chunk"; same "the Lua script"
    has "lua script" "done"
    # An error's message and traceback on the console, and status 1; os.exit's status.
    guest lua -e '"error('"'boom'"')"'; host lua -e "error('boom')"
    [ $rc -eq 1 ] || fail "lua error: status $rc"
    [ "$(printf '%s\n' "$out" | sed '1s/^[^:]*:/lua:/')" = "$(printf '%s\n' "$hout" | sed '1s/^[^:]*:/lua:/')" ] ||
        fail "lua error: output differs from the host's build:
$out
wanted:
$hout"
    ok "a Lua error's report"
    guest lua -e '"os.exit(7)"'
    [ $rc -eq 7 ] || fail "os.exit(7): status $rc, output: $out"
    ok "os.exit's status"
    ;;
cjson)
    guest cjson_test; host cjson_test; same "cJSON's test program"
    has "cjson_test" "Version: 1.7.15"
    for t in parse_number parse_string parse_array parse_object parse_value print_string \
        print_number print_array print_object print_value misc_tests parse_with_opts compare_tests \
        cjson_add readme_examples minify_tests; do
        guest $t; host $t
        [ $rc -eq 0 ] && [ "$(printf '%s\n' "$out" | tail -n 1)" = OK ] || fail "cJSON's $t: status $rc, output:
$out"
        summary=$(printf '%s\n' "$hout" | grep ' Tests 0 Failures ')
        has "cJSON's $t" "$summary"
    done
    ok "cJSON's own unit tests"
    ;;
esac
