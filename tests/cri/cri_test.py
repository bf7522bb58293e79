#!/usr/bin/python3
"""Pods through containerd's CRI plugin with quib-runc as the runtime handler.

A client that makes kubelet's calls in kubelet's order over containerd's CRI
socket: Version and Status, RunPodSandbox (log directory made first), then
PodSandboxStatus for the IP, ImageStatus, CreateContainer (its log directory
made first), StartContainer, the relist (ListPodSandbox, ListContainers,
ContainerStatus) until the container exits, and the teardown StopContainer,
StopPodSandbox, RemoveContainer, RemovePodSandbox.

containerd runs privately inside namespaces of its own (tests/oci/engine.sh in
its CRI mode), under /tmp/quib-engine.lock like the engine tests.

    cri_test.py CASE...   run the named cases; exit 77 when the platform lacks
                          what they need, with the reason on standard output
    cri_test.py --bench [ROUNDS [CSV]]
                          the bench row: a unikernel pod's start against a
                          plain runc pod's (environment as ctest sets it)
"""
import fcntl
import glob
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

SKIP = 77
RUNTIME = os.environ.get("QUIB_RUNTIME", "")
ENGINE_SH = os.environ.get("QUIB_ENGINE_SH", "")
PROTO = os.environ.get("QUIB_CRI_PROTO", "")
IMAGES = os.environ.get("QUIB_IMAGES", "")
HELLO = "localhost/quib-hello:latest"
NETDEMO = "localhost/quib-netdemo:latest"
STATUS = "localhost/quib-status:latest"
PLAIN = "localhost/quib-plain:latest"
PAUSE = "localhost/quib-pause:latest"
UDP_SIDECAR = "localhost/quib-udp-sidecar:latest"
# A line of the CRI log format: time, stream, full or partial, the text.
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d) (stdout|stderr) ([FP]) (.*)$")
MIB = 1 << 20

pb = None  # the generated messages
rpc = None  # the generated stubs


def sh(*args, check=False, timeout=60):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: status {r.returncode}: {r.stdout}{r.stderr}")
    return r


def platform_missing():
    if os.geteuid() != 0:
        return "needs root"
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
    except OSError as e:
        return f"needs /dev/kvm: {e.strerror}"
    if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        return "needs /dev/net/tun"
    for tool in ("containerd", "containerd-shim-runc-v2", "ctr", "runc", "nsenter", "unshare", "ip", "tc", "ping"):
        if not shutil.which(tool):
            return f"needs {tool} (Debian: containerd, runc, util-linux, iproute2, iputils-ping)"
    for plugin in ("bridge", "host-local", "loopback"):
        if not os.access(f"/usr/lib/cni/{plugin}", os.X_OK):
            return "needs the CNI bridge, host-local and loopback plugins (Debian: containernetworking-plugins)"
    try:
        import grpc  # noqa: F401
        import grpc_tools  # noqa: F401
    except ImportError as e:
        return f"needs Debian's gRPC for {sys.executable} (python3-grpcio, python3-grpc-tools): {e}"
    if "overlay" not in open("/proc/filesystems").read():
        return "needs overlay file systems"
    if not RUNTIME or not ENGINE_SH:
        return "run through ctest: QUIB_RUNTIME and QUIB_ENGINE_SH unset"
    return ""


def load_stubs(out):
    global pb, rpc
    from grpc_tools import protoc

    d, name = os.path.split(PROTO)
    if protoc.main(["protoc", f"-I{d}", f"--python_out={out}", f"--grpc_python_out={out}", name]) != 0:
        raise AssertionError(f"protoc failed on {PROTO}")
    sys.path.insert(0, out)
    import cri_pb2
    import cri_pb2_grpc

    pb, rpc = cri_pb2, cri_pb2_grpc


# ---- the private containerd -------------------------------------------------


class Engine:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quib-cri-")
        self.pid = ""
        self.netns = f"quib-cri-{os.getpid()}"
        # Every pod's cgroups go below this parent, removed at the end.
        self.cgroup = f"quib-cri-{os.getpid()}"

    def start(self):
        sh(ENGINE_SH, "start", self.dir, "cri", RUNTIME, check=True)
        self.pid = open(f"{self.dir}/pid").read().strip()
        sh("ip", "netns", "attach", self.netns, self.pid, check=True)
        for tar in self.image_files():
            self.ctr("images", "import", tar, check=True)

    def image_files(self):
        files = []
        for p in IMAGES.split(":"):
            files += sorted(glob.glob(f"{p}/*.tar")) if os.path.isdir(p) else [p]
        return files

    def nsenter(self, *args, check=False, timeout=60):
        return sh("nsenter", "-t", self.pid, "-m", "-n", *args, check=check, timeout=timeout)

    def ctr(self, *args, check=False):
        return self.nsenter("ctr", "-a", f"{self.dir}/ctd.sock", "-n", "k8s.io", *args, check=check)

    def stop(self):
        if self.pid:
            sh("ip", "netns", "del", self.netns)
        sh(ENGINE_SH, "stop", self.dir)
        # runc removes each container's cgroup but not the pods' parents.
        for top in glob.glob(f"/sys/fs/cgroup/*/{self.cgroup}") + glob.glob(f"/sys/fs/cgroup/{self.cgroup}"):
            for root, dirs, _ in os.walk(top, topdown=False):
                for d in dirs:
                    try_rmdir(os.path.join(root, d))
            try_rmdir(top)
        shutil.rmtree(self.dir, ignore_errors=True)

    def calls(self):
        """The command lines the traced handler's runtime was given, oldest first."""
        try:
            return open(f"{self.dir}/runtime-calls").read().splitlines()
        except FileNotFoundError:
            return []


def try_rmdir(path):
    try:
        os.rmdir(path)
    except OSError:
        pass


# ---- kubelet's side ---------------------------------------------------------


class Pod:
    def __init__(self, name, handler, annotations):
        self.name = name
        self.uid = str(uuid.uuid4())
        self.handler = handler
        self.annotations = annotations
        self.id = ""
        self.ip = ""
        self.containers = {}


class Kubelet:
    def __init__(self, engine):
        import grpc

        self.grpc = grpc
        self.engine = engine
        self.channel = grpc.insecure_channel(f"unix://{engine.dir}/ctd.sock")
        self.rt = rpc.RuntimeServiceStub(self.channel)
        self.img = rpc.ImageServiceStub(self.channel)

    def hello(self):
        v = self.rt.Version(pb.VersionRequest(version="0.1.0"))
        assert v.version == "0.1.0" and v.runtime_name == "containerd", v
        # The node is ready once the runtime and the network (CNI) are.
        deadline = time.monotonic() + 20
        while True:
            st = self.rt.Status(pb.StatusRequest())
            ready = {c.type: c.status for c in st.status.conditions}
            if ready.get("RuntimeReady") and ready.get("NetworkReady"):
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"runtime not ready: {st}")
            time.sleep(0.1)

    def sandbox_config(self, pod):
        labels = {
            "io.kubernetes.pod.name": pod.name,
            "io.kubernetes.pod.namespace": "default",
            "io.kubernetes.pod.uid": pod.uid,
        }
        unconfined = pb.SecurityProfile(profile_type=pb.SecurityProfile.Unconfined)
        return pb.PodSandboxConfig(
            metadata=pb.PodSandboxMetadata(name=pod.name, uid=pod.uid, namespace="default", attempt=0),
            hostname=pod.name,
            log_directory=f"{self.engine.dir}/pods/default_{pod.name}_{pod.uid}",
            dns_config=pb.DNSConfig(servers=["198.19.9.1"], searches=["default.svc.cluster.local"]),
            labels=labels,
            annotations={"kubernetes.io/config.source": "api", **pod.annotations},
            linux=pb.LinuxPodSandboxConfig(
                cgroup_parent=f"/{self.engine.cgroup}/pod{pod.uid}",
                security_context=pb.LinuxSandboxSecurityContext(
                    namespace_options=pb.NamespaceOption(network=pb.POD, pid=pb.CONTAINER, ipc=pb.POD),
                    seccomp=unconfined,
                ),
            ),
        )

    def run_pod(self, name, handler="quib", annotations=None):
        pod = Pod(name, handler, annotations or {})
        cfg = self.sandbox_config(pod)
        os.makedirs(cfg.log_directory, mode=0o755)
        pod.id = self.rt.RunPodSandbox(pb.RunPodSandboxRequest(config=cfg, runtime_handler=handler)).pod_sandbox_id
        st = self.pod_status(pod)
        assert st.status.state == pb.SANDBOX_READY, st
        pod.ip = st.status.network.ip
        return pod

    def pod_status(self, pod, verbose=False):
        return self.rt.PodSandboxStatus(pb.PodSandboxStatusRequest(pod_sandbox_id=pod.id, verbose=verbose))

    def pause_pid(self, pod):
        return json.loads(self.pod_status(pod, verbose=True).info["info"])["pid"]

    def create(self, pod, name, image, args=None, command=None, memory=0, annotations=None):
        img = self.img.ImageStatus(pb.ImageStatusRequest(image=pb.ImageSpec(image=image)))
        assert img.HasField("image"), f"{image} not in k8s.io"  # nothing is pulled here
        cfg = self.sandbox_config(pod)
        os.makedirs(f"{cfg.log_directory}/{name}", mode=0o755)
        # kubelet's resources for a pod without CPU requests: the least shares,
        # CFS period on, no quota; the OOM score follows the QoS class.
        res = pb.LinuxContainerResources(cpu_shares=2, cpu_period=100000, memory_limit_in_bytes=memory,
                                         oom_score_adj=1000 if not memory else 999)
        unconfined = pb.SecurityProfile(profile_type=pb.SecurityProfile.Unconfined)
        config = pb.ContainerConfig(
            metadata=pb.ContainerMetadata(name=name, attempt=0),
            image=pb.ImageSpec(image=img.image.id),
            command=command or [],
            args=args or [],
            labels={**cfg.labels, "io.kubernetes.container.name": name},
            annotations={
                "io.kubernetes.container.restartCount": "0",
                "io.kubernetes.container.terminationMessagePath": "/dev/termination-log",
                "io.kubernetes.pod.terminationGracePeriod": "30",
                **(annotations or {}),
            },
            log_path=f"{name}/0.log",
            linux=pb.LinuxContainerConfig(
                resources=res,
                security_context=pb.LinuxContainerSecurityContext(
                    namespace_options=pb.NamespaceOption(network=pb.POD, pid=pb.CONTAINER, ipc=pb.POD),
                    seccomp=unconfined,
                ),
            ),
        )
        cid = self.rt.CreateContainer(
            pb.CreateContainerRequest(pod_sandbox_id=pod.id, config=config, sandbox_config=cfg)
        ).container_id
        pod.containers[name] = cid
        return cid

    def start(self, cid):
        self.rt.StartContainer(pb.StartContainerRequest(container_id=cid))

    def status(self, cid):
        return self.rt.ContainerStatus(pb.ContainerStatusRequest(container_id=cid)).status

    def relist(self, pod):
        """kubelet's relist: the pod by its UID label, its containers, each one's status."""
        sel = {"io.kubernetes.pod.uid": pod.uid}
        pods = self.rt.ListPodSandbox(pb.ListPodSandboxRequest(filter=pb.PodSandboxFilter(label_selector=sel)))
        cs = self.rt.ListContainers(pb.ListContainersRequest(filter=pb.ContainerFilter(pod_sandbox_id=pod.id)))
        return pods.items, {c.id: self.status(c.id) for c in cs.containers}

    def wait_exited(self, pod, cid, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            _, statuses = self.relist(pod)
            st = statuses.get(cid)
            if st is not None and st.state == pb.CONTAINER_EXITED:
                return st
            time.sleep(0.05)
        raise AssertionError(f"container {cid} did not exit: {self.status(cid)}")

    def log(self, pod, name):
        """The container's CRI log file, checked line by line; its text."""
        path = f"{self.sandbox_config(pod).log_directory}/{name}/0.log"
        text = []
        for line in open(path).read().splitlines():
            m = LOG_LINE.match(line)
            assert m, f"not a CRI log line: {line!r}"
            text.append((m.group(3), m.group(5)))
        return text

    def log_lines(self, pod, name, stream="stdout"):
        return [t for s, t in self.log(pod, name) if s == stream]

    def stop_container(self, cid, grace=2):
        self.rt.StopContainer(pb.StopContainerRequest(container_id=cid, timeout=grace))

    def teardown(self, pod, grace=2):
        for cid in pod.containers.values():
            self.stop_container(cid, grace)
        self.rt.StopPodSandbox(pb.StopPodSandboxRequest(pod_sandbox_id=pod.id))
        for cid in pod.containers.values():
            self.rt.RemoveContainer(pb.RemoveContainerRequest(container_id=cid))
        self.rt.RemovePodSandbox(pb.RemovePodSandboxRequest(pod_sandbox_id=pod.id))


# ---- checks -----------------------------------------------------------------

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print(f"FAIL: {what}", flush=True)
    return cond


def eq(got, want, what):
    return check(got == want, f"{what}: got {got!r}, want {want!r}")


def in_pod_netns(pid, *args):
    return sh("nsenter", "-t", str(pid), "-n", *args)


def ping(engine, addr):
    return engine.nsenter("ping", "-c", "3", "-i", "0.2", "-W", "2", addr, timeout=20)


def udp_echo(engine, addr, port, payload):
    """A datagram from the bridge's side (the engine's namespace); the echo or ""."""
    code = (
        "import socket,sys\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(0.3)\n"
        "for _ in range(10):\n"
        "  s.sendto(sys.argv[3].encode(),(sys.argv[1],int(sys.argv[2])))\n"
        "  try: sys.stdout.write(s.recv(2048).decode()); break\n"
        "  except socket.timeout: pass\n"
    )
    return engine.nsenter(sys.executable, "-c", code, addr, str(port), payload).stdout


def wait_log(k, pod, name, pattern, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            for line in k.log_lines(pod, name):
                m = re.search(pattern, line)
                if m:
                    return m
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    return None


def leftovers(k, pod, alone=True):
    """What a removed pod might have left behind; empty when nothing. With
    other pods about, only what names this one."""
    e = k.engine
    left = []
    items, _ = k.relist(pod)
    if items:
        left.append(f"sandboxes {[i.id for i in items]}")
    for cid in [pod.id, *pod.containers.values()]:
        if e.ctr("containers", "info", cid).returncode == 0:
            left.append(f"containerd container {cid}")
        if e.nsenter("test", "-e", f"/run/containerd/runc/k8s.io/{cid}").returncode == 0:
            left.append(f"runc state of {cid}")
        if e.nsenter("test", "-e", f"/run/containerd/io.containerd.runtime.v2.task/k8s.io/{cid}").returncode == 0:
            left.append(f"shim bundle of {cid}")
    mounts = open(f"/proc/{e.pid}/mountinfo").read()
    if pod.id in mounts:
        left.append("a mount naming the sandbox")
    for d in glob.glob(f"/sys/fs/cgroup/*/{e.cgroup}/pod{pod.uid}/*/"):
        left.append(f"cgroup {d}")
    return left + (shared_leftovers(e) if alone else [])


def shared_leftovers(e):
    """Network namespaces and bridge ports: with no pod left, none."""
    left = []
    netns = glob.glob(f"{e.dir}/state/io.containerd.grpc.v1.cri/netns/*")
    if netns:
        left.append(f"network namespaces {netns}")
    ports = e.nsenter("ip", "-o", "link", "show", "master", "quibcri0").stdout
    if ports.strip():
        left.append(f"bridge ports {ports}")
    return left


# ---- the cases ---------------------------------------------------------------


def unikernel_pod_runs_to_its_halt_status(k):
    """Exit code = halt status, reason, the console in the CRI log, memory = limit less the monitor's share."""
    calls_before = len(k.engine.calls())
    rows = [
        {"name": "ok", "args": ["exit=0"], "memory": 128 * MIB, "code": 0, "reason": "Completed", "mem": 124},
        {"name": "err", "args": ["exit=7", "x"], "memory": 64 * MIB, "code": 7, "reason": "Error", "mem": 60},
    ]
    pod = k.run_pod("unikernel", handler="quib-traced")
    check(re.fullmatch(r"198\.19\.9\.\d+", pod.ip) is not None, f"pod IP {pod.ip!r}")
    for r in rows:
        cid = k.create(pod, r["name"], STATUS, args=r["args"], memory=r["memory"])
        k.start(cid)
        st = k.wait_exited(pod, cid)
        eq(st.exit_code, r["code"], f"{r['name']}: exit code")
        eq(st.reason, r["reason"], f"{r['name']}: reason")
        eq(st.log_path, f"{k.sandbox_config(pod).log_directory}/{r['name']}/0.log", f"{r['name']}: log path")
        gw = pod.ip.rsplit(".", 1)[0] + ".1"
        eq(
            k.log(pod, r["name"]),
            [("stdout", f"mem={r['mem']} MiB"), ("stdout", f"ip={pod.ip}/24"), ("stdout", f"gw={gw}"),
             ("stdout", f"rest=\"{' '.join(r['args'])}\"")],
            f"{r['name']}: CRI log",
        )
    # The pause container went through to runc as it came; the unikernels were rewritten.
    calls = k.engine.calls()[calls_before:]
    creates = [c for c in calls if " create " in c]
    eq(len(creates), 3, f"create calls {creates}")
    pause_bundle = re.search(r"--bundle (\S+)", creates[0]).group(1) if creates else ""
    spec = json.load(open(f"{k.engine.dir}/state/io.containerd.runtime.v2.task/k8s.io/{pod.id}/config.json"))
    eq(creates[0].split()[-1] if creates else "", pod.id, "first create is the sandbox")
    eq(spec["process"]["args"], ["/pause"], "pause process")
    check(".dravo-quib" not in json.dumps(spec), f"pause bundle {pause_bundle} untouched")
    k.teardown(pod)
    eq(leftovers(k, pod), [], "left behind")


def netdemo_pod_answers_on_pod_ip(k):
    pod = k.run_pod("netdemo", annotations={"org.dravo-quib.mem": "32"})
    cid = k.create(pod, "netdemo", NETDEMO)
    k.start(cid)
    m = wait_log(k, pod, "netdemo", r"IPv4 ([0-9.]+), UDP echo port 7")
    if check(m is not None, f"netdemo's address line in {k.log(pod, 'netdemo')}"):
        eq(m.group(1), pod.ip, "guest address = PodSandboxStatus IP")
        p = ping(k.engine, pod.ip)
        check(p.returncode == 0 and "3 received" in p.stdout, f"ping {pod.ip}: {p.stdout}{p.stderr}")
        eq(udp_echo(k.engine, pod.ip, 7, "quib over CRI"), "quib over CRI", "UDP echo")
        eq(k.status(cid).state, pb.CONTAINER_RUNNING, "running")
    k.teardown(pod)
    eq(leftovers(k, pod), [], "left behind")


def stop_container_terms_then_kills(k):
    """StopContainer: SIGTERM within the grace period ends the guest; TAP and redirect go, and a
    sidecar started then gets what arrives on the pod's IP."""
    pod = k.run_pod("stop", handler="quib-traced")
    cid = k.create(pod, "netdemo", NETDEMO, memory=64 * MIB)
    k.start(cid)
    check(wait_log(k, pod, "netdemo", r"UDP echo port 7") is not None, "netdemo started")
    pause = k.pause_pid(pod)
    eq("quibtap0" in in_pod_netns(pause, "ip", "-o", "link").stdout, True, "TAP while running")
    redirect = "Redirect to device quibtap0"
    filters = in_pod_netns(pause, "tc", "filter", "show", "dev", "eth0", "ingress").stdout
    check(redirect in filters, f"eth0 redirected to the TAP while running: {filters}")
    before = len(k.engine.calls())
    t0 = time.monotonic()
    k.stop_container(cid, grace=10)
    took = time.monotonic() - t0
    check(took < 2.0, f"StopContainer with 10 s grace took {took:.2f} s: SIGTERM did not end it")
    st = k.status(cid)
    eq(st.state, pb.CONTAINER_EXITED, "exited")
    eq(st.exit_code, 1, "the monitor's status on SIGTERM")
    eq(st.reason, "Error", "reason")
    kills = [c.split(" kill ", 1)[1] for c in k.engine.calls()[before:] if " kill " in c]
    check(kills[:1] == [f"{cid} 15"] and all(x.endswith(" 9") for x in kills[1:]),
          f"SIGTERM first, then SIGKILL: {kills}")
    links = in_pod_netns(pause, "ip", "-o", "link").stdout
    check("quibtap0" not in links, f"TAP gone: {links}")
    # The launcher became the monitor, so the runtime's delete takes its side
    # of the join off eth0: nothing of ours is left on the pod's interface.
    filters = in_pod_netns(pause, "tc", "filter", "show", "dev", "eth0", "ingress").stdout
    eq(filters, "", "eth0 ingress filters after stop")
    qdiscs = in_pod_netns(pause, "tc", "qdisc", "show", "dev", "eth0", "ingress").stdout
    eq(qdiscs, "", "eth0 ingress qdisc after stop")
    print(f"kills: {kills}", flush=True)
    # And what arrives on the pod's IP reaches the pod's own stack again.
    side = k.create(pod, "sidecar", UDP_SIDECAR, args=["5353"])
    k.start(side)
    check(wait_log(k, pod, "sidecar", r"^listening on 5353$") is not None, f"sidecar listening: {k.log(pod, 'sidecar')}")
    if eq(udp_echo(k.engine, pod.ip, 5353, "after the unikernel"), "after the unikernel", "sidecar's UDP echo"):
        st = k.wait_exited(pod, side)
        eq((st.exit_code, k.log_lines(pod, "sidecar")), (0, ["listening on 5353", "got after the unikernel"]),
           "sidecar after the unikernel")
    k.teardown(pod)
    eq(leftovers(k, pod), [], "left behind")


def ordinary_container_and_sidecar(k):
    """An ordinary program under quib runs as under runc; a unikernel with an ordinary sidecar."""
    got = {}
    for handler in ("runc", "quib"):
        pod = k.run_pod(f"plain-{handler}", handler=handler)
        cid = k.create(pod, "plain", PLAIN, args=["a", "b"], memory=64 * MIB)
        k.start(cid)
        st = k.wait_exited(pod, cid)
        got[handler] = (st.exit_code, st.reason, k.log_lines(pod, "plain"))
        k.teardown(pod)
        eq(leftovers(k, pod), [], f"{handler}: left behind")
    eq(got["runc"], (3, "Error", ["plain hello: a b"]), "under runc")
    eq(got["quib"], got["runc"], "under quib as under runc")

    # The unikernel takes the pod's interface; the sidecar runs beside it and
    # shares the namespace, but sees none of the interface's traffic.
    pod = k.run_pod("sidecar", annotations={"org.dravo-quib.mem": "32"})
    uni = k.create(pod, "netdemo", NETDEMO)
    k.start(uni)
    side = k.create(pod, "sidecar", PLAIN, args=["beside", "the", "unikernel"])
    k.start(side)
    st = k.wait_exited(pod, side)
    eq((st.exit_code, k.log_lines(pod, "sidecar")), (3, ["plain hello: beside the unikernel"]), "sidecar")
    check(wait_log(k, pod, "netdemo", r"UDP echo port 7") is not None, "netdemo started")
    eq(k.status(uni).state, pb.CONTAINER_RUNNING, "unikernel beside the sidecar")
    eq(udp_echo(k.engine, pod.ip, 7, "past the sidecar"), "past the sidecar", "UDP echo")
    k.teardown(pod)
    eq(leftovers(k, pod), [], "sidecar pod: left behind")


def twenty_pods_at_once(k):
    n = 20
    errors = []

    def one(i):
        try:
            pod = k.run_pod(f"many-{i}")
            cid = k.create(pod, "status", STATUS, args=[f"exit={100 + i}"], memory=32 * MIB)
            k.start(cid)
            st = k.wait_exited(pod, cid, timeout=60)
            if st.exit_code != 100 + i or k.log_lines(pod, "status")[0] != "mem=28 MiB":
                errors.append(f"pod {i}: exit {st.exit_code}, log {k.log(pod, 'status')}")
            k.teardown(pod)
            left = leftovers(k, pod, alone=False)
            if left:
                errors.append(f"pod {i} left {left}")
        except Exception as e:  # a failed call is a failed pod, not a stopped test
            errors.append(f"pod {i}: {e!r}")

    t0 = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{n} pods in {time.monotonic() - t0:.1f} s", flush=True)
    eq(errors, [], "failures")
    eq(shared_leftovers(k.engine), [], "left behind by the pods together")


def exec_into_unikernel_is_refused(k):
    pod = k.run_pod("exec", annotations={"org.dravo-quib.mem": "32"})
    cid = k.create(pod, "netdemo", NETDEMO)
    k.start(cid)
    check(wait_log(k, pod, "netdemo", r"UDP echo port 7") is not None, "netdemo started")
    try:
        r = k.rt.ExecSync(pb.ExecSyncRequest(container_id=cid, cmd=["/netdemo"], timeout=10))
        check(False, f"ExecSync answered exit code {r.exit_code}: {r.stdout!r} {r.stderr!r}")
    except k.grpc.RpcError as e:
        want = f"quib-runc: Cannot exec into unikernel container {cid}: it runs only the unikernel's virtual machine"
        check(want in e.details(), f"ExecSync error: {e.details()}")
    eq(k.status(cid).state, pb.CONTAINER_RUNNING, "the unikernel still runs")
    k.teardown(pod)
    eq(leftovers(k, pod), [], "left behind")


# ---- the bench row -----------------------------------------------------------


def pod_start(k, handler, image, n):
    """RunPodSandbox to the first line of the container's console in its CRI log, in seconds."""
    t0 = time.monotonic()
    pod = k.run_pod(f"bench-{handler}-{n}", handler=handler)
    cid = k.create(pod, "app", image, memory=64 * MIB)
    k.start(cid)
    got = wait_log(k, pod, "app", r".", timeout=30)
    took = time.monotonic() - t0
    k.wait_exited(pod, cid)
    k.teardown(pod)
    if got is None:
        raise AssertionError(f"no console line from {image} under {handler}")
    return took


def bench(k, rounds, csv):
    """The start of a unikernel pod against the same pod with a static Linux
    program under plain runc, alternating who goes first; one row of bench/'s table."""
    uni, ref, passed = [], [], []
    pod_start(k, "quib", HELLO, -1)  # warms the caches
    for n in range(rounds):
        # The static hello under quib too: the runtime's own share.
        order = [("quib", HELLO, uni), ("runc", PLAIN, ref), ("quib", PLAIN, passed)]
        for handler, image, into in order if n % 2 == 0 else reversed(order):
            into.append(pod_start(k, handler, image, n) * 1e3)

    def q(v, f):
        v = sorted(v)
        return v[min(len(v) - 1, int(f * len(v)))]

    def stats(v):
        return [statistics.median(v), q(v, 0.25), q(v, 0.75), min(v), max(v), len(v)]

    ratio = statistics.median(uni) / statistics.median(ref)
    verdict = "met" if ratio <= 1.1 else "MISSED"
    row = ["container", "CRI pod start to first console line", "ms", "hello unikernel pod, handler quib",
           *stats(uni), "static hello pod, handler runc", *stats(ref), ratio, "ratio <= 1.1", verdict,
           "RunPodSandbox, ImageStatus, CreateContainer, StartContainer, then the CRI log's first line"]
    pass_row = ["container", "CRI pod start, pass-through", "ms", "static hello pod, handler quib", *stats(passed),
                "static hello pod, handler runc", *stats(ref), statistics.median(passed) / statistics.median(ref), "-",
                "info", "an ordinary container through quib-runc: the runtime's own cost"]
    header = ("benchmark,case,unit,subject,median,p25,p75,min,max,runs,reference,ref_median,ref_p25,ref_p75,"
              "ref_min,ref_max,ref_runs,ratio,goal,verdict,note")
    lines = [",".join(f'"{x}"' if isinstance(x, str) and "," in x else (f"{x:.6g}" if isinstance(x, float) else str(x))
                      for x in r) for r in (row, pass_row)]
    print(header)
    print("\n".join(lines))
    print(f"unikernel pod {statistics.median(uni):.1f} ms, runc pod {statistics.median(ref):.1f} ms, "
          f"ratio {ratio:.3f} ({verdict}); static pod under quib {statistics.median(passed):.1f} ms", flush=True)
    if csv:
        with open(csv, "w") as f:
            f.write(header + "\n" + "\n".join(lines) + "\n")


CASES = {f.__name__: f for f in (unikernel_pod_runs_to_its_halt_status, netdemo_pod_answers_on_pod_ip,
                                  stop_container_terms_then_kills, ordinary_container_and_sidecar,
                                  twenty_pods_at_once, exec_into_unikernel_is_refused)}


def main(names):
    rounds, csv = 0, ""
    if names[:1] == ["--bench"]:
        rounds = int(names[1]) if len(names) > 1 else 11
        csv = names[2] if len(names) > 2 else ""
        names = []
    for n in names:
        if n not in CASES:
            print(f"unknown case {n}; cases: {' '.join(CASES)}")
            return 2
    why = platform_missing()
    if why:
        print(f"skipped: {why}")
        return SKIP
    # ctest's time-out and ^C end the run through the clean-up below.
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, lambda *_: sys.exit(1))
    lock = open("/tmp/quib-engine.lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    engine = Engine()
    try:
        load_stubs(engine.dir)
        engine.start()
        k = Kubelet(engine)
        k.hello()
        if rounds:
            bench(k, rounds, csv)
        for n in names:
            t0 = time.monotonic()
            before = len(failures)
            try:
                CASES[n](k)
            except Exception as e:
                import traceback

                traceback.print_exc()
                failures.append(f"{n}: {e!r}")
            print(f"{n}: {'ok' if len(failures) == before else 'FAILED'} ({time.monotonic() - t0:.1f} s)", flush=True)
    finally:
        if failures:
            for f in (f"{engine.dir}/containerd.log",):
                try:
                    print(open(f).read()[-4000:])
                except OSError:
                    pass
        engine.stop()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
