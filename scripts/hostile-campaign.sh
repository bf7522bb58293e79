#!/bin/sh
# Runs the hostile guest for many seeds against the sanitizer build of the
# monitor, then a sample under valgrind memcheck.
#
#   scripts/hostile-campaign.sh [-b BUILD] [-p PLAIN_BUILD] [-n SEEDS] [-f FIRST]
#                               [-j JOBS] [-v VALGRIND_SEEDS]
#
# BUILD defaults to build-asan (configured with -DQUIB_SANITIZE=address,undefined
# if it does not exist yet). valgrind cannot run a sanitizer build, so its
# sample uses PLAIN_BUILD (default build-hostile), whose debug information
# must be DWARF 4 for this valgrind (-DCMAKE_CXX_FLAGS=-gdwarf-4 with clang).
# The figures go to BUILD/hostile-campaign.summary.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-asan
seeds=10000
first=1
jobs=$(nproc)
vseeds=200
plain=$root/build-hostile
while getopts b:p:n:f:j:v: opt; do
    case $opt in
    b) build=$OPTARG ;;
    p) plain=$OPTARG ;;
    n) seeds=$OPTARG ;;
    f) first=$OPTARG ;;
    j) jobs=$OPTARG ;;
    v) vseeds=$OPTARG ;;
    *) echo "usage: $0 [-b BUILD] [-p PLAIN_BUILD] [-n SEEDS] [-f FIRST] [-j JOBS] [-v VALGRIND_SEEDS]" >&2; exit 2 ;;
    esac
done

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DQUIB_SANITIZE=address,undefined >/dev/null
fi
ninja -C "$build" dravo-quib hostile quib_hostile_campaign >/dev/null

driver=$build/tests/hostile/quib_hostile_campaign
monitor=$build/dravo-quib
guest=$build/tests/guests/hostile
summary=$build/hostile-campaign.summary
status=0

echo "== sanitizer build: $seeds seeds from $first, $jobs jobs" | tee "$summary"
"$driver" --monitor="$monitor" --guest="$guest" --seeds="$first:$seeds" --jobs="$jobs" \
    2>"$build/hostile-campaign.failures" | tee -a "$summary" || status=1

if [ "$vseeds" -gt 0 ] && command -v valgrind >/dev/null; then
    if [ ! -f "$plain/build.ninja" ]; then
        cmake -S "$root" -B "$plain" -G Ninja -DQUIB_BENCH=OFF -DCMAKE_CXX_FLAGS=-gdwarf-4 -DCMAKE_C_FLAGS=-gdwarf-4 >/dev/null
    fi
    ninja -C "$plain" dravo-quib hostile quib_hostile_campaign >/dev/null
    echo "== valgrind memcheck: $vseeds seeds from $first" | tee -a "$summary"
    "$plain/tests/hostile/quib_hostile_campaign" --monitor="$plain/dravo-quib" \
        --guest="$plain/tests/guests/hostile" --seeds="$first:$vseeds" --jobs="$jobs" --timeout=120 \
        --wrap="valgrind --quiet --error-exitcode=3 --leak-check=full --errors-for-leak-kinds=definite" \
        2>>"$build/hostile-campaign.failures" | tee -a "$summary" || status=1
fi
[ "$status" = 0 ] || echo "failures: $build/hostile-campaign.failures" >&2
exit $status
