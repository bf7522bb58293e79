#!/usr/bin/env bash
# Runs every benchmark side by side with its reference, prints the table and
# writes bench/results/latest.csv and bench/results/latest.png.
#
#   bench/run.sh [BUILD_DIR] [quib-bench options, e.g. --only=startup --rounds=5]
#
# Needs root (a network namespace with a TAP device), /dev/kvm, gnuplot for the
# chart, ping, and qemu-system-x86_64 for the peer row (without it the row
# says so). Nothing here fails CI: a benchmark reports, it does not judge.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build}")
[ $# -gt 0 ] && shift

if [ "$(id -u)" != 0 ]; then
    echo "bench/run.sh: needs root for the network namespace and the TAP device" >&2
    exit 1
fi

# Configure only what is missing: an existing build keeps its generator and options.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
elif ! grep -q '^QUIB_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
    cmake -S "$root" -B "$build" -DQUIB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target dravo-quib dravo-quib-full quib-floor quib-bench quib-bench-guest quib-hits-host quib-bench-kit-halt bench-qemu-guest \
    quib-bench-softfp-guest quib-bench-softfp-host >/dev/null
# The ping figure uses the network demo unikernel where the tree has one, else the bench guest.
ping_guest=
if cmake --build "$build" --target netdemo >/dev/null 2>&1 && [ -x "$build/guest/demos/netdemo" ]; then
    ping_guest=$build/guest/demos/netdemo
fi

# The hardened monitor (QUIB_SECCOMP=ON) gets rows of its own where it builds.
hardened_build=$build-seccomp
hardened=
if { [ -f "$hardened_build/CMakeCache.txt" ] ||
     cmake -S "$root" -B "$hardened_build" -G Ninja -DQUIB_SECCOMP=ON -DQUIB_TESTS=OFF -DQUIB_BENCH=OFF >/dev/null; } &&
   cmake --build "$hardened_build" --target dravo-quib >/dev/null; then
    hardened=$hardened_build/dravo-quib
else
    echo "bench/run.sh: the hardened monitor did not build (libseccomp-dev?); no rows for it" >&2
fi

results=$here/results
mkdir -p "$results"
ns=quib-bench-$$
tap=qbtap0
tmp=$(mktemp -d /tmp/quib-bench.XXXXXX)
cleanup() {
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# The TAP device lives in a namespace of its own; its queue holds a whole receive run.
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" tuntap add dev "$tap" mode tap
ip -n "$ns" link set "$tap" txqueuelen 10000
ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$tap.disable_ipv6=1"
ip -n "$ns" addr add 10.200.0.1/24 dev "$tap"
ip -n "$ns" link set "$tap" up

# The container rows, where the static container tools and the engine are there.
container=()
if cmake --build "$build" --target quib-runc quib-launch bench-image-hello bench-image-plain >/dev/null 2>&1 &&
    command -v containerd >/dev/null && command -v ctr >/dev/null; then
    container=(--runtime="$build/quib-runc" --launcher="$build/quib-launch" --hello="$build/guest/demos/hello"
               --engine="$root/tests/oci/engine.sh" --images="$build/bench/images" --host-pid=$$)
fi

qemu=$(command -v qemu-system-x86_64 || true)
ip netns exec "$ns" "$build/bench/quib-bench" "${container[@]}" \
    --monitor="$build/dravo-quib" --hardened="$hardened" --floor="$build/bench/quib-floor" \
    --full-monitor="$build/dravo-quib-full" --hits-host="$build/bench/quib-hits-host" \
    --guest="$build/bench/quib-bench-guest" --kit-guest="$build/bench/quib-bench-kit-halt" \
    --softfp-guest="$build/bench/quib-bench-softfp-guest" --softfp-host="$build/bench/quib-bench-softfp-host" \
    --qemu="$qemu" --qemu-guest="$build/bench/qemu-exit-guest" \
    --tap="$tap" --ping-guest="$ping_guest" --tmpdir="$tmp" --csv="$results/latest.csv" "$@"

if command -v gnuplot >/dev/null; then
    "$here/plot.sh" "$results/latest.csv" "$results/latest.png"
    echo "chart: $results/latest.png"
else
    echo "bench/run.sh: gnuplot not installed (apt-get install -y gnuplot-nox); no chart drawn" >&2
fi
echo "table: $results/latest.csv"
