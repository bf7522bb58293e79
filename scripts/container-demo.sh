#!/usr/bin/env bash
# The network demo unikernel as a container: a containerd of its own, the CNI
# network of oci/cni/10-quib.conflist, the demo packed with quib-pack, run
# through quib-runc with ctr, pinged and UDP-echoed, stopped, and everything
# removed again, also when a step fails.
#
#   scripts/container-demo.sh [BUILD-DIR]     (as root; BUILD-DIR defaults to ./build)
#
# containerd lives in network and mount namespaces of its own: its bridge,
# addresses and mounts never appear on the host, and the host's
# /etc/cni/net.d, /opt/cni/bin and containerd state are left alone. Exits 77
# when the machine lacks something it needs (scripts/deps.sh installs it), 1
# when the unikernel does not answer.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
BUILD=$(realpath -m "${1:-$root/build}")
CONFLIST=$root/oci/cni/10-quib.conflist
IMAGE=localhost/netdemo:latest
UDP_PORT=7

missing() {
    echo "container-demo: $*" >&2
    exit 77
}
[ "$(id -u)" -eq 0 ] || missing "needs root (namespaces, containerd)"
[ -r /dev/kvm ] && [ -w /dev/kvm ] || missing "needs /dev/kvm"
for t in containerd ctr runc unshare nsenter ip ping python3; do
    command -v "$t" >/dev/null || missing "needs $t (make deps installs it)"
done
for p in bridge host-local loopback; do
    [ -x "/usr/lib/cni/$p" ] || missing "needs the CNI plugin /usr/lib/cni/$p (Debian: containernetworking-plugins)"
done
for f in quib-pack quib-runc quib-launch dravo-quib guest/demos/netdemo; do
    [ -x "$BUILD/$f" ] || missing "$BUILD/$f not found; build first (make container-demo)"
done

TMP=$(mktemp -d /tmp/quib-container-demo-XXXXXX)
PID=
DEMO=
MADE=()

ctr() {
    nsenter -t "$PID" -m -n ctr -a "$TMP/ctd.sock" -n quib-demo "$@"
}

cleanup() {
    set +e
    if [ -n "$DEMO" ]; then
        ctr task kill -s SIGKILL demo >/dev/null 2>&1
        wait "$DEMO" 2>/dev/null
    fi
    if [ -n "$PID" ]; then
        for c in $(ctr containers ls -q 2>/dev/null); do
            ctr task delete -f "$c" >/dev/null 2>&1
            ctr containers delete "$c" >/dev/null 2>&1
        done
        kill "$PID" 2>/dev/null
        for _ in $(seq 100); do
            kill -0 "$PID" 2>/dev/null || break
            sleep 0.1
        done
    fi
    for d in "${MADE[@]}"; do rmdir "$d"; done
    rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== containerd in namespaces of its own, state in $TMP"
cat >"$TMP/config.toml" <<CONF
version = 2
root = "$TMP/root"
state = "$TMP/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$TMP/ctd.sock"
CONF
mkdir -p "$TMP/net.d"
cp "$CONFLIST" "$TMP/net.d/"
# Mount points for what the shims and CNI keep at fixed paths; those made here go again.
for d in /run/containerd /var/lib/cni /etc/cni /opt; do
    [ -d "$d" ] || { mkdir -p "$d" && MADE=("$d" "${MADE[@]}"); }
done
unshare --net --mount --propagation private -- sh -c '
    set -e
    for d in /run/containerd /var/lib/cni /etc/cni /opt; do
        mount -t tmpfs -o mode=755 quib-demo "$d"
    done
    mkdir -p /etc/cni/net.d /opt/cni/bin
    mount --bind "$1/net.d" /etc/cni/net.d
    mount --bind /usr/lib/cni /opt/cni/bin
    ip link set lo up
    echo $$ >"$1/pid"
    exec containerd --config "$1/config.toml" >"$1/containerd.log" 2>&1
' quib-demo "$TMP" &
for _ in $(seq 100); do
    [ -S "$TMP/ctd.sock" ] && [ -s "$TMP/pid" ] && break
    sleep 0.1
done
if ! [ -S "$TMP/ctd.sock" ] || ! [ -s "$TMP/pid" ]; then
    cat "$TMP/containerd.log" >&2 || true
    echo "container-demo: containerd did not start" >&2
    exit 1
fi
PID=$(cat "$TMP/pid")

echo "== quib-pack --output=netdemo.tar netdemo $UDP_PORT; ctr image import netdemo.tar"
"$BUILD/quib-pack" --output="$TMP/netdemo.tar" "$BUILD/guest/demos/netdemo" "$UDP_PORT"
ctr image import "$TMP/netdemo.tar"

echo "== ctr run --rm --cni --runc-binary $BUILD/quib-runc $IMAGE demo"
ctr run --rm --cni --runc-binary "$BUILD/quib-runc" "$IMAGE" demo >"$TMP/demo.log" 2>&1 &
DEMO=$!
addr=
for _ in $(seq 100); do
    addr=$(sed -n 's/.*IPv4 \([0-9.]*\), UDP echo port.*/\1/p' "$TMP/demo.log")
    [ -n "$addr" ] && break
    kill -0 "$DEMO" 2>/dev/null || break
    sleep 0.1
done
cat "$TMP/demo.log"
if [ -z "$addr" ]; then
    echo "container-demo: the unikernel did not announce its address within 10 s" >&2
    exit 1
fi
shown=$(wc -l <"$TMP/demo.log")

status=0
echo "== ping $addr (from the network's bridge)"
nsenter -t "$PID" -n ping -c 3 -i 0.3 -w 5 "$addr" || status=1

echo "== UDP datagram to $addr:$UDP_PORT"
nsenter -t "$PID" -n python3 - "$addr" "$UDP_PORT" <<'EOF' || status=1
import socket, sys
addr = (sys.argv[1], int(sys.argv[2]))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
msg = b"hello, unikernel container"
for _ in range(6):
    s.sendto(msg, addr)
    try:
        data, peer = s.recvfrom(2048)
        break
    except socket.timeout:
        pass
else:
    sys.exit("no UDP echo within 3 s")
print("sent %r, echo from %s:%d: %r" % (msg, peer[0], peer[1], data))
sys.exit(0 if data == msg else "echo differs")
EOF

echo "== ctr task kill demo"
ctr task kill demo
demo_status=0
wait "$DEMO" || demo_status=$?
DEMO=
echo "== what the unikernel said after that (exit status $demo_status: the monitor's on SIGTERM is 1)"
tail -n +$((shown + 1)) "$TMP/demo.log"
[ "$demo_status" -eq 1 ] || status=1
if [ -n "$(ctr containers ls -q)" ]; then
    echo "container-demo: ctr run --rm left a container behind" >&2
    status=1
fi

if [ "$status" -ne 0 ]; then
    echo "container-demo: FAILED" >&2
    exit 1
fi
echo "container-demo: OK"
