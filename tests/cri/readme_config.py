#!/usr/bin/env python3
"""The README's Kubernetes configuration is the one the CRI tests run.

Compares the handler block of the README's containerd configuration with the
one tests/oci/engine.sh gives the private containerd of the CRI tests (its
paths put back to the installed ones), and the RuntimeClass's handler with
the handler the tests ask for.
"""
import re
import sys

src = sys.argv[1]
readme = open(f"{src}/README.md").read()
engine = open(f"{src}/tests/oci/engine.sh").read()
client = open(f"{src}/tests/cri/cri_test.py").read()

section = readme.split("### Kubernetes", 1)[1].split("\n### ", 1)[0]
toml = re.search(r"```toml\n(.*?)```", section, re.S).group(1)
yaml = re.search(r"```yaml\n(.*?)```", section, re.S).group(1)


def lines(text):
    """The settings, without comments, blank lines or indentation."""
    out = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            out.append(line)
    return out


block = re.search(r"(    \[\$cri\.containerd\.runtimes\.quib\]\n.*?)\n    \[", engine, re.S).group(1)
block = block.replace("$cri", 'plugins."io.containerd.grpc.v1.cri"').replace("$runtime", "/usr/local/bin/quib-runc")

failed = False
if lines(toml) != lines(block):
    print("README's handler configuration:\n  " + "\n  ".join(lines(toml)))
    print("what the CRI tests run:\n  " + "\n  ".join(lines(block)))
    failed = True
handler = re.search(r"^handler: (\S+)", yaml, re.M).group(1)
if f'"{handler}"' not in client or "runtimeClassName: " + handler not in yaml:
    print(f"the RuntimeClass's handler {handler} is not the one the CRI tests use, or the pod does not name it")
    failed = True
sys.exit(1 if failed else 0)
