#!/bin/sh
# A private containerd for the engine tests, inside network and mount
# namespaces of its own, so that no bridge, address, mount or state appears
# on the host. CNI configuration and plugins are bound where ctr looks for
# them, inside that mount namespace only.
#
#   engine.sh start DIR     start it; DIR/ctd.sock, DIR/pid (enter with nsenter -t PID -m -n)
#   engine.sh start DIR cri RUNTIME
#                           the same with the CRI plugin on: runtime handlers
#                           runc, quib (RUNTIME) and quib-traced (RUNTIME behind
#                           DIR/runtime-traced, which logs each command line to
#                           DIR/runtime-calls); pause image localhost/quib-pause:latest
#   engine.sh stop DIR      stop it and every container it still has
set -eu
cmd=$1
dir=$2
mode=${3:-}

case $cmd in
start)
    mkdir -p "$dir/root" "$dir/state" "$dir/cni" "$dir/ipam"
    if [ "$mode" = cri ]; then
        runtime=$4
        cat >"$dir/runtime-traced" <<SH
#!/bin/sh
echo "\$*" >>"$dir/runtime-calls"
exec "$runtime" "\$@"
SH
        chmod 755 "$dir/runtime-traced"
        cri='plugins."io.containerd.grpc.v1.cri"'
        # This host's bounding set lacks CAP_SYS_RESOURCE, so runc could not
        # lower the pause container's oom_score_adj: restrict it instead.
        # Network namespaces are mounted under the private state directory.
        cat >"$dir/config.toml" <<CONF
version = 2
root = "$dir/root"
state = "$dir/state"
[grpc]
  address = "$dir/ctd.sock"
[$cri]
  sandbox_image = "localhost/quib-pause:latest"
  restrict_oom_score_adj = true
  netns_mounts_under_state_dir = true
  [$cri.containerd]
    default_runtime_name = "runc"
    [$cri.containerd.runtimes.runc]
      runtime_type = "io.containerd.runc.v2"
    [$cri.containerd.runtimes.quib]
      runtime_type = "io.containerd.runc.v2"
      pod_annotations = ["org.dravo-quib.*"]
      [$cri.containerd.runtimes.quib.options]
        BinaryName = "$runtime"
    [$cri.containerd.runtimes.quib-traced]
      runtime_type = "io.containerd.runc.v2"
      pod_annotations = ["org.dravo-quib.*"]
      [$cri.containerd.runtimes.quib-traced.options]
        BinaryName = "$dir/runtime-traced"
CONF
        # Apart from the engine tests' bridge and range, so both can run.
        bridge=quibcri0 subnet=198.19.9
    else
        cat >"$dir/config.toml" <<CONF
version = 2
root = "$dir/root"
state = "$dir/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$dir/ctd.sock"
CONF
        bridge=quibbr0 subnet=198.19.7
    fi
    # 198.19.0.0/15 is the range set aside for benchmarking networks.
    cat >"$dir/cni/10-quib.conflist" <<CONF
{
  "cniVersion": "1.0.0",
  "name": "quibtest",
  "plugins": [
    {
      "type": "bridge",
      "bridge": "$bridge",
      "isGateway": true,
      "ipam": {
        "type": "host-local",
        "dataDir": "$dir/ipam",
        "ranges": [[{"subnet": "$subnet.0/24", "gateway": "$subnet.1"}]],
        "routes": [{"dst": "0.0.0.0/0"}]
      }
    }
  ]
}
CONF
    # Mount points made here are removed again by stop.
    for d in /run/containerd /var/lib/cni /var/lib/containers; do
        [ -d "$d" ] || { mkdir -p "$d" && echo "$d" >>"$dir/made"; }
    done
    unshare --net --mount --propagation private -- sh -c '
        set -e
        # What containerd, its shims, CNI and Podman keep at fixed host paths.
        for d in /run/containerd /var/lib/cni /var/lib/containers; do
            mount -t tmpfs -o mode=700 quib-engine "$d"
        done
        mount -t tmpfs -o mode=755 quib-cni /opt
        mkdir -p /opt/cni/bin
        mount --bind /usr/lib/cni /opt/cni/bin
        mkdir -p /etc/cni/net.d 2>/dev/null || mount -t tmpfs -o mode=755 quib-cni /etc/cni
        mkdir -p /etc/cni/net.d
        mount --bind "$1/cni" /etc/cni/net.d
        ip link set lo up
        echo $$ >"$1/pid"
        exec containerd --config "$1/config.toml" >"$1/containerd.log" 2>&1
    ' quib-engine "$dir" &
    for _ in $(seq 100); do
        [ -S "$dir/ctd.sock" ] && [ -s "$dir/pid" ] && exit 0
        sleep 0.1
    done
    echo "containerd did not start; its log:" >&2
    cat "$dir/containerd.log" >&2 || true
    exit 1
    ;;
stop)
    [ -s "$dir/pid" ] || exit 0
    pid=$(cat "$dir/pid")
    ctr="nsenter -t $pid -m -n ctr -a $dir/ctd.sock"
    for ns in $($ctr namespaces ls -q 2>/dev/null); do
        for c in $($ctr -n "$ns" containers ls -q 2>/dev/null); do
            $ctr -n "$ns" task kill -s SIGKILL "$c" >/dev/null 2>&1 || true
            $ctr -n "$ns" task delete -f "$c" >/dev/null 2>&1 || true
            $ctr -n "$ns" containers delete "$c" >/dev/null 2>&1 || true
        done
    done
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    rm -f "$dir/pid"
    if [ -f "$dir/made" ]; then
        while read -r d; do rmdir "$d" 2>/dev/null || true; done <"$dir/made"
        rm -f "$dir/made"
    fi
    ;;
esac
