#!/usr/bin/env bash
# Runs the network demo unikernel on a TAP device in a network namespace of
# its own, pings it and sends it a UDP datagram, then removes everything.
#
#   scripts/demo.sh [BUILD-DIR]     (as root; BUILD-DIR defaults to ./build)
#
# Exits non-zero when the unikernel does not answer.
set -euo pipefail

BUILD=${1:-./build}
MONITOR=$BUILD/dravo-quib
KERNEL=$BUILD/guest/demos/netdemo
NS=quib-demo-$$
TAP=quibtap0
HOST_IP=198.18.0.1
GUEST_IP=198.18.0.2
UDP_PORT=7

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: needs root (network namespace and TAP device)" >&2
    exit 1
fi
for f in "$MONITOR" "$KERNEL"; do
    if [ ! -x "$f" ]; then
        echo "demo: $f not found; build first (make demo)" >&2
        exit 1
    fi
done
if ! command -v ping >/dev/null; then
    echo "demo: ping not found (apt-get install iputils-ping)" >&2
    exit 1
fi

LOG=$(mktemp /tmp/quib-demo-XXXXXX.log)
PID=
NS_MADE=

cleanup() {
    set +e
    if [ -n "$PID" ]; then
        kill -TERM "$PID" 2>/dev/null
        wait "$PID" 2>/dev/null
    fi
    if [ -n "$NS_MADE" ]; then
        ip netns del "$NS"   # takes the TAP device with it
    fi
    rm -f "$LOG"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== network namespace $NS, TAP $TAP with $HOST_IP/24"
ip netns add "$NS"
NS_MADE=1
ip -n "$NS" tuntap add dev "$TAP" mode tap
ip -n "$NS" addr add "$HOST_IP/24" dev "$TAP"
ip -n "$NS" link set "$TAP" up

echo "== $MONITOR --net=$TAP $KERNEL $GUEST_IP"
ip netns exec "$NS" "$MONITOR" --net="$TAP" "$KERNEL" "$GUEST_IP" >"$LOG" 2>&1 &
PID=$!

# The unikernel announces itself once it can answer.
for _ in $(seq 50); do
    if grep -q '^netdemo: MAC' "$LOG"; then break; fi
    if ! kill -0 "$PID" 2>/dev/null; then
        cat "$LOG"
        echo "demo: the unikernel did not start" >&2
        exit 1
    fi
    sleep 0.1
done
cat "$LOG"
if ! grep -q '^netdemo: MAC' "$LOG"; then
    echo "demo: the unikernel did not announce itself within 5 s" >&2
    exit 1
fi
shown=$(wc -l <"$LOG")

echo "== ping $GUEST_IP"
status=0
ip netns exec "$NS" ping -c 3 -i 0.3 -W 2 "$GUEST_IP" || status=$?

# Ctrl-C reaches ping and the monitor but, ping having handled it, not our
# INT trap: a monitor that is gone is what tells.
alive() {
    if ! kill -0 "$PID" 2>/dev/null; then
        wait "$PID" || true
        PID=
        tail -n +$((shown + 1)) "$LOG"
        echo "demo: the unikernel stopped early" >&2
        exit 1
    fi
}
alive

if command -v python3 >/dev/null; then
    echo "== UDP datagram to $GUEST_IP:$UDP_PORT"
    ip netns exec "$NS" python3 - "$GUEST_IP" "$UDP_PORT" <<'EOF' || status=1
import socket, sys
addr = (sys.argv[1], int(sys.argv[2]))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
msg = b"hello, unikernel"
s.sendto(msg, addr)
try:
    data, peer = s.recvfrom(2048)
except socket.timeout:
    sys.exit("no UDP echo within 2 s")
print("sent %r, echo from %s:%d: %r" % (msg, peer[0], peer[1], data))
sys.exit(0 if data == msg else "echo differs")
EOF
else
    echo "== python3 not found: no UDP test"
fi

alive
echo "== stopping the unikernel"
kill -TERM "$PID"
wait "$PID" || true
PID=
echo "== what the unikernel and the monitor said"
tail -n +$((shown + 1)) "$LOG"

if [ "$status" -ne 0 ]; then
    echo "demo: FAILED" >&2
    exit 1
fi
echo "demo: OK"
