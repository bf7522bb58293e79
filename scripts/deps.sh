#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the demo need and
# the machine lacks. Does nothing when everything is there.
set -euo pipefail

packages=(build-essential cmake ninja-build clang libclang-rt-14-dev
          libgtest-dev libgmock-dev libbenchmark-dev libseccomp-dev
          iproute2 iputils-ping python3 valgrind gdb
          pkgconf cargo  # the guest kit's Makefile and Rust examples
          lld            # guests linked with each linker's default layout
          gcc-12-source  # libgcc's soft-fp routines for the soft-float guests
          newlib-source  # the guests' C library
          bzip2 debian-archive-keyring  # third-party sources fetched and checked at test time
          nlohmann-json3-dev containerd runc containernetworking-plugins podman iptables  # the container tools
          python3-grpcio python3-grpc-tools)  # the CRI tests' client, on Debian's /usr/bin/python3
if [ "${1:-}" = "--bench" ]; then
  packages+=(gnuplot-nox qemu-system-x86 hyperfine)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
  echo "deps.sh: no apt here; install these (Debian names) with your package manager: ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
