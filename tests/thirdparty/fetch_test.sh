#!/bin/sh
# fetch.sh's own promises, in a scratch cache:
#   offline   without a network (a network namespace of its own), it skips
#             with the reason and leaves no tree behind;
#   tampered  a cached tarball that is not the pinned one is never unpacked:
#             it is fetched again and checked.
#   fetch_test.sh SOURCE_DIR offline|tampered
set -eu
here=$1/tests/thirdparty what=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quib-fetch-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

case $what in
offline)
    unshare -n true 2>/dev/null || { echo "skipped: needs a network namespace of its own (root)"; exit 77; }
    status=0
    out=$(unshare -n sh "$here/fetch.sh" "$work/cache" cjson) || status=$?
    [ $status -eq 77 ] || fail "status $status offline, output: $out"
    printf '%s\n' "$out" | grep -qx "skipped: Debian's archive cannot be reached (apt-get update):" ||
        fail "no reason given: $out"
    [ ! -e "$work/cache/src" ] || fail "a source tree left behind"
    echo "ok: offline, skipped with the reason"
    ;;
tampered)
    file=cjson_1.7.15.orig.tar.gz
    # A tarball of the right name holding something else, as a truncated or
    # altered download would be.
    mkdir -p "$work/cache" "$work/evil/cJSON-1.7.15"
    echo 'int planted;' >"$work/evil/cJSON-1.7.15/cJSON.c"
    tar -czf "$work/cache/$file" -C "$work/evil" cJSON-1.7.15
    status=0
    dir=$(sh "$here/fetch.sh" "$work/cache" cjson) || status=$?
    [ $status -ne 77 ] || { echo "$dir"; exit 77; }
    [ $status -eq 0 ] || fail "status $status: $dir"
    ! grep -q planted "$dir/cJSON.c" || fail "the tampered tarball was unpacked"
    echo "5308fd4bd90cef7aa060558514de6a1a4a0819974a26e6ed13973c5f624c24b2  $work/cache/$file" | sha256sum -c --status ||
        fail "the cached tarball is not the pinned one"
    echo "ok: a tampered cached tarball fetched again"
    ;;
*) fail "unknown case: $what" ;;
esac
