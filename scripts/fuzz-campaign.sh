#!/bin/sh
# Runs a libFuzzer campaign in the background-friendly way: parallel jobs that
# share one working corpus, then a merge into a minimized corpus.
#
#   scripts/fuzz-campaign.sh [-b BUILD] [-t loader|cmdline|cmdline_block|replay_log|bundle|launch_args] [-n TOTAL_RUNS] [-j JOBS] [-w WORKDIR]
#
# BUILD is a clang build directory (cmake -DCMAKE_CXX_COMPILER=clang++ ...).
# Findings land in WORKDIR/artifacts; the figures in WORKDIR/summary.
# Copy findings into fuzz/regressions/TARGET and, if wanted, the minimized
# corpus into fuzz/corpus/TARGET (keep it to a few hundred files).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-hostile
target=loader
total=100000000
jobs=$(nproc)
work=
while getopts b:t:n:j:w: opt; do
    case $opt in
    b) build=$OPTARG ;;
    t) target=$OPTARG ;;
    n) total=$OPTARG ;;
    j) jobs=$OPTARG ;;
    w) work=$OPTARG ;;
    *) echo "usage: $0 [-b BUILD] [-t loader|cmdline|cmdline_block|replay_log|bundle|launch_args] [-n TOTAL_RUNS] [-j JOBS] [-w WORKDIR]" >&2; exit 2 ;;
    esac
done
[ -n "$work" ] || work=$build/fuzz-campaign-$target
fuzzer=$build/fuzz/quib_fuzz_$target
[ -x "$fuzzer" ] || { echo "$0: $fuzzer not built (needs a clang build)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts" "$work/logs" "$work/minimized"
if [ -d "$root/fuzz/corpus/$target" ]; then
    cp "$root/fuzz/corpus/$target"/. "$work/corpus/" -r
fi
if [ "$target" = loader ]; then
    "$build/fuzz/quib_loader_seeds" "$work/corpus" >/dev/null
fi
if [ "$target" = cmdline_block ]; then
    cp "$root/fuzz/corpus/cmdline"/. "$work/corpus/" -r
fi
if [ -d "$root/fuzz/regressions/$target" ]; then
    cp "$root/fuzz/regressions/$target"/. "$work/corpus/" -r
fi

runs=$(( (total + jobs - 1) / jobs ))
start=$(date +%s)
# The command-line target must not see the host's network interfaces, and
# needs inputs long enough to overflow the 8 KiB guest command line.
netns=
extra=
if [ "$target" = cmdline ] || [ "$target" = cmdline_block ]; then
    netns="unshare -n"
    extra=-max_len=20000
fi
# Configurations of engine size; the deep regression, longer, is replayed by the tests.
if [ "$target" = bundle ]; then
    extra=-max_len=4096
fi
cd "$work/logs"
$netns "$fuzzer" -jobs="$jobs" -workers="$jobs" -runs="$runs" \
    -close_fd_mask=2 -rss_limit_mb=4096 -timeout=20 -print_final_stats=1 $extra \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/logs/driver.log" 2>&1 || true
end=$(date +%s)

execs=0
for f in "$work"/logs/fuzz-*.log; do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$f" | tail -1)
    execs=$((execs + ${n:-0}))
done
"$fuzzer" -merge=1 -close_fd_mask=2 "$work/minimized" "$work/corpus" >"$work/logs/merge.log" 2>&1 || true
findings=$(find "$work/artifacts" -type f | wc -l)
{
    echo "target: $target"
    echo "jobs: $jobs"
    echo "executions: $execs"
    echo "seconds: $((end - start))"
    echo "findings: $findings"
    echo "corpus: $(ls "$work/corpus" | wc -l) files, minimized: $(ls "$work/minimized" | wc -l) files"
} | tee "$work/summary"
