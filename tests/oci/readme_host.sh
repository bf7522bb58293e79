#!/usr/bin/env bash
# Runs the README's blocks for a host that keeps running ("<!-- host-setup:
# NAME -->" before a sh block), in their order, as root against a containerd
# with its default paths: the install into /usr/local, the conflist into
# /etc/cni/net.d, the plugins into /opt/cni/bin. All of those, and
# containerd's and CNI's state, are tmpfs mounts in a mount namespace of the
# test's own, and the network is a namespace of its own, so the host keeps
# none of it.
#
#   readme_host.sh SOURCE-DIR BUILD-DIR      exit 77: skipped (the reason on stderr)
set -euo pipefail

src=$(realpath "$1")
build=$(realpath "$2")
# Where the host's own files stay visible under the tmpfs mounts.
hide=(/usr/local /etc/cni /etc/quib /opt /run/containerd /var/lib/containerd /var/lib/cni)

if [ "${3:-}" != --inside ]; then
    skip() {
        echo "readme_host: $*" >&2
        exit 77
    }
    [ "$(id -u)" -eq 0 ] || skip "needs root"
    [ -r /dev/kvm ] && [ -w /dev/kvm ] || skip "needs /dev/kvm"
    for t in containerd ctr runc unshare ip ping; do
        command -v "$t" >/dev/null || skip "needs $t"
    done
    for p in bridge host-local loopback; do
        [ -x /usr/lib/cni/$p ] || skip "needs the CNI plugin /usr/lib/cni/$p"
    done
    tmp=$(mktemp -d /tmp/quib-readme-host-XXXXXX)
    made=()
    for d in "${hide[@]}"; do
        [ -d "$d" ] || { mkdir -p "$d" && made=("$d" "${made[@]}"); }
    done
    cleanup() {
        for d in "${made[@]}"; do rmdir "$d"; done
        rm -rf "$tmp"
    }
    trap cleanup EXIT
    trap 'exit 143' TERM INT
    status=0
    TMP=$tmp unshare --net --mount --propagation private -- "$0" "$src" "$build" --inside || status=$?
    exit $status
fi

# ---- inside the namespaces -------------------------------------------------

fail() {
    echo "readme_host: $*" >&2
    exit 1
}

# The blocks: NAME, then its text, each ended by an RS character.
blocks=$(awk '
    /^<!-- host-setup: [a-z-]+ -->$/ { name = $3; next }
    name != "" && /^```sh$/ { inblock = 1; printf "%s\036", name; next }
    inblock && /^```$/ { inblock = 0; name = ""; printf "\036"; next }
    inblock { print }
' "$src/README.md")
IFS=$'\036' read -r -d '' -a blocks_and_texts <<<"$blocks" || true
names=()
for ((i = 0; i + 1 < ${#blocks_and_texts[@]}; i += 2)); do names+=("${blocks_and_texts[i]}"); done
[ "${names[*]}" = "install check another-first" ] || fail "README blocks are \"${names[*]}\", not \"install check another-first\""

podman_conf=
[ -f /etc/cni/net.d/87-podman-bridge.conflist ] && podman_conf=$(cat /etc/cni/net.d/87-podman-bridge.conflist)
for d in "${hide[@]}"; do mount -t tmpfs -o mode=755 quib-readme "$d"; done
mkdir -p /etc/cni/net.d
# What Debian's Podman leaves there, as on a host with both.
[ -z "$podman_conf" ] || printf '%s\n' "$podman_conf" >/etc/cni/net.d/87-podman-bridge.conflist
ip link set lo up

cat >"$TMP/config.toml" <<CONF
version = 2
disabled_plugins = ["io.containerd.grpc.v1.cri"]
CONF
containerd --config "$TMP/config.toml" >"$TMP/containerd.log" 2>&1 &
ctd=$!
stop() {
    set +e
    for c in $(ctr containers ls -q 2>/dev/null); do
        ctr task delete -f "$c" >/dev/null 2>&1
        ctr containers delete "$c" >/dev/null 2>&1
    done
    kill "$ctd"
    wait "$ctd"
}
trap stop EXIT
trap 'exit 143' TERM INT
for _ in $(seq 100); do
    [ -S /run/containerd/containerd.sock ] && break
    sleep 0.1
done
[ -S /run/containerd/containerd.sock ] || { cat "$TMP/containerd.log" >&2; fail "containerd did not start"; }

# The README speaks of the source tree: its build and oci directories.
mkdir "$TMP/tree"
ln -s "$build" "$TMP/tree/build"
ln -s "$src/oci" "$TMP/tree/oci"
cd "$TMP/tree"
export PATH=/usr/local/bin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin

for ((i = 0; i + 1 < ${#blocks_and_texts[@]}; i += 2)); do
    name=${blocks_and_texts[i]}
    text=${blocks_and_texts[i + 1]}
    if [ "$name" = another-first ]; then
        # Another tool's network, first in lexical order.
        cat >/etc/cni/net.d/05-cluster.conflist <<'CONF'
{"cniVersion": "1.0.0", "name": "cluster", "plugins": [{"type": "bridge", "bridge": "cluster0", "isGateway": true,
 "ipam": {"type": "host-local", "ranges": [[{"subnet": "198.18.11.0/24"}]], "routes": [{"dst": "0.0.0.0/0"}]}}]}
CONF
    fi
    echo "== README block $name"
    # Into a file: a container the block left running would hold a pipe open.
    timeout 120 sh -e -c "$text" >"$TMP/out" 2>&1 || { cat "$TMP/out"; fail "block $name failed"; }
    cat "$TMP/out"
    out=$(cat "$TMP/out")
    case $name in
    install)
        for t in quib-pack quib-runc quib-launch dravo-quib; do
            [ -x "/usr/local/bin/$t" ] || fail "block install did not install $t"
        done
        ;;
    check | another-first)
        grep -q '^netdemo: MAC .*, IPv4 198\.18\.10\.[0-9]*, UDP echo port 7$' <<<"$out" ||
            fail "block $name: the demo did not announce an address of the quib network"
        grep -q '^demo: exit status 1$' <<<"$out" || fail "block $name: the demo did not end with status 1"
        [ -z "$(ctr containers ls -q)" ] || fail "block $name left a container"
        ! ls /var/lib/cni/networks/quib | grep -q '^198' || fail "block $name left an address taken"
        ;;
    esac
done
echo "readme_host: OK"
