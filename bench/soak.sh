#!/usr/bin/env bash
# The soak: 1,000 monitors started at once (--mem=2 and --mem=512), the network
# demo under ping and UDP echo floods, and a guest that puts 1 GiB to a slow
# pipe. Prints the table and writes a CSV; exits non-zero when a count is
# wrong (times are reported, never judged).
#
#   bench/soak.sh [BUILD_DIR] [--short] [quib-soak options]
#
# The long form floods for 10 minutes and writes bench/results/soak.csv. The
# short form, which CI runs, floods for 20 s and writes BUILD_DIR/soak-short.csv.
# Needs root and /dev/kvm; the floods run in a network namespace of their own,
# deleted on the way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    build=$1
    shift
fi
build=$(realpath -m "$build")
form=(--flood-s=600 --window-s=60 "--csv=$here/results/soak.csv")
short=
if [ "${1:-}" = "--short" ]; then
    shift
    short=1
    form=(--flood-s=20 --window-s=5 "--csv=$build/soak-short.csv")
fi

# Like the tests, the short form skips, saying why, where the platform lacks what it needs.
if [ "$(id -u)" != 0 ] || [ ! -w /dev/kvm ] || [ ! -w /dev/net/tun ]; then
    echo "bench/soak.sh: needs root, /dev/kvm and /dev/net/tun" >&2
    if [ -n "$short" ]; then echo "bench/soak.sh: skipped"; exit 0; fi
    exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
elif ! grep -q '^QUIB_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
    cmake -S "$root" -B "$build" -DQUIB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target dravo-quib quib-soak quib-soak-guest netdemo >/dev/null
mkdir -p "$here/results"

ns=quib-soak-$$
tap=qstap0
host_ip=10.201.0.1
guest_ip=10.201.0.2
guest_mac=02:00:00:00:02:01
cleanup() {
    ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT

# A permanent neighbour entry: no ARP during the floods, so every frame is a request or a reply.
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" tuntap add dev "$tap" mode tap
ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$tap.disable_ipv6=1"
ip -n "$ns" addr add "$host_ip/24" dev "$tap"
ip -n "$ns" link set "$tap" up
ip -n "$ns" neigh replace "$guest_ip" lladdr "$guest_mac" dev "$tap" nud permanent

ip netns exec "$ns" "$build/bench/quib-soak" \
    --monitor="$build/dravo-quib" --guest="$build/bench/quib-soak-guest" --netdemo="$build/guest/demos/netdemo" \
    --tap="$tap" --guest-ip="$guest_ip" --guest-mac="$guest_mac" "${form[@]}" "$@"
