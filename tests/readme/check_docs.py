#!/usr/bin/python3
"""Holds what README.md and the man page show against the real programs.

A block is checked when a mark stands right before it: in README.md an HTML
comment on the line before a fenced block, in doc/dravo-quib.1 a roff comment
on the line before its .nf ... .fi block.

  <!-- transcript: NAME [varies: WORD...] [cwd: source] [unchecked: REASON] -->
  .\\" transcript: NAME [varies: WORD...]
      A shell session: lines starting with "$ " are commands (a command
      ending in a backslash goes on on the next line), every other line is
      the output of the command before it, standard output and standard
      error together. The commands run one by one in one bash, in a scratch
      home directory (HOME) holding copies of the built guests, with the
      built monitors and tools first on PATH and standard input /dev/null.
      A command ending in "&" runs in the background; what it prints is
      awaited right after it for as many lines as the block shows there, and
      what it prints later is shown after the next command that ends.
      "cwd: source" runs in the source tree instead, with BUILD set to the
      build directory (for the Makefile's targets). "unchecked:" skips the
      block, with the reason, where it cannot run here.
  <!-- usage: NAME PROGRAM -->
      Lines of the output of "PROGRAM --help", in a row.
  <!-- installed-files -->
      Every file that "cmake --install" puts into a fresh prefix, and no
      other: each line is "PATH   description", PATH one file, several files
      of one directory ("bin/a, b"), or a directory ("lib/cmake/x/"), which
      holds exactly the files named by its description when that is a list of
      names ("a.h, b.h"), else everything below it.

What varies from run to run or host to host:
  - a line "..." stands for any number of lines;
  - each WORD after "varies:" stands for whatever the run prints in its place
    (digits for a number, else any text without blanks), the same text each
    time it recurs in the block, commands included: "varies: 19394" makes a
    PID shown in a file name the real one in a later command (a WORD is
    found wherever it stands, inside a longer word too, so pick one that
    stands nowhere else in the block);
  - in what the programs print, the source tree's path (with its slash) is
    removed, so a source file shows as tests/debug/debuggee.cc, and the
    scratch home directory shows as /home/me.

  check_docs.py SOURCE BUILD list
  check_docs.py SOURCE BUILD marks
  check_docs.py SOURCE BUILD check NAME [PROGRAM=PATH...]

"list" prints one "KIND NAME" line per mark, for CMake; "marks" fails when a
block that shows a shell prompt has no mark, or one gives a guest its net
descriptor on /dev/null. Exit status 77 skips.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
HOME_SHOWN = "/home/me"
COMMAND_TIMEOUT = 60
BACKGROUND_WAIT = 15

README_MARK = re.compile(r"^<!-- (transcript|usage|installed-files)(?::\s*(.*?))?\s*-->$")
MAN_MARK = re.compile(r'^\.\\" (transcript): (.*)$')


class Block:
    def __init__(self, kind, args, lines, where):
        self.kind = kind
        self.args = args
        self.lines = lines
        self.where = where
        words = args.split()
        self.name = words[0] if words else kind
        self.options = parse_options(words[1:])


def parse_options(words):
    """'varies: a b cwd: source' -> {'varies': ['a', 'b'], 'cwd': ['source']}; bare words under ''."""
    options = {"": []}
    key = ""
    for w in words:
        if w.endswith(":"):
            key = w[:-1]
            options.setdefault(key, [])
        else:
            options.setdefault(key, []).append(w)
    return options


def unroff(line):
    out = line.replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'").replace("\\&", "")
    return out.replace("\\\\", "\\")


def readme_blocks(path):
    """Every fenced block of a markdown file, with the mark before it (or None)."""
    blocks = []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            fence = lines[i][: len(lines[i]) - len(lines[i].lstrip("`"))]
            j = i + 1
            while j < len(lines) and lines[j].strip() != fence:
                j += 1
            mark = lines[i - 1].strip() if i > 0 else ""
            m = README_MARK.match(mark)
            where = "%s:%d" % (os.path.basename(path), i + 1)
            body = lines[i + 1 : j]
            blocks.append(Block(m.group(1), m.group(2) or "", body, where) if m else Block("", "", body, where))
            i = j + 1
        else:
            i += 1
    return blocks


def man_blocks(path):
    """Every .nf ... .fi block of a man page, its .RS and .RE dropped and its escapes undone."""
    blocks = []
    lines = open(path, encoding="utf-8").read().split("\n")
    for i, line in enumerate(lines):
        if line != ".nf":
            continue
        j = i + 1
        body = []
        while j < len(lines) and lines[j] != ".fi":
            if lines[j] not in (".RS", ".RE"):
                body.append(unroff(lines[j]))
            j += 1
        m = MAN_MARK.match(lines[i - 1]) if i > 0 else None
        where = "%s:%d" % (os.path.basename(path), i + 1)
        blocks.append(Block(m.group(1), m.group(2), body, where) if m else Block("", "", body, where))
    return blocks


def all_blocks(source):
    return readme_blocks(os.path.join(source, "README.md")) + man_blocks(os.path.join(source, "doc", "dravo-quib.1"))


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


# Matching: an expected block becomes a regular expression line by line.


def token_pattern(word):
    return r"\d+" if word.isdigit() else r"\S+?"


def line_pattern(line, varies, bound, named):
    """The pattern of one expected line: literal text, each varying word a group (a backreference once named)."""
    if not varies:
        return re.escape(line)
    words = sorted(varies, key=len, reverse=True)
    split = re.compile("(" + "|".join(re.escape(w) for w in words) + ")")
    out = []
    for piece in split.split(line):
        if piece in varies:
            group = "v%d" % varies.index(piece)
            if piece in bound:
                out.append(re.escape(bound[piece]))
            elif piece in named:
                out.append("(?P=%s)" % group)
            else:
                named.add(piece)
                out.append("(?P<%s>%s)" % (group, token_pattern(piece)))
        else:
            out.append(re.escape(piece))
    return "".join(out)


def block_pattern(lines, varies, bound):
    pieces = []
    named = set()
    for line in lines:
        if line == "...":
            pieces.append(r"(?:[^\n]*\n)*?")
        else:
            pieces.append(line_pattern(line, varies, bound, named) + r"\n")
    return "".join(pieces)


def matches(expected, actual, varies, bound):
    """Binds the varying words in bound and returns True when actual (lines) is the expected block."""
    m = re.fullmatch(block_pattern(expected, varies, bound), "".join(l + "\n" for l in actual))
    if not m:
        return False
    for i, w in enumerate(varies):
        if w not in bound and m.groupdict().get("v%d" % i) is not None:
            bound[w] = m.group("v%d" % i)
    return True


def substitute(text, bound):
    for w in sorted(bound, key=len, reverse=True):
        text = text.replace(w, bound[w])
    return text


def excerpt_of(expected, actual):
    """True when expected (with "..." for any lines) stands somewhere in actual as whole lines in a row."""
    pattern = block_pattern(expected, [], {})
    return re.search(r"(?:^|(?<=\n))" + pattern, "".join(l + "\n" for l in actual)) is not None


def show(title, lines):
    return title + ":\n" + "".join("    | " + l + "\n" for l in lines)


# Transcripts.


def parse_transcript(block):
    """[(command text, [expected lines])], commands with their continuation lines."""
    steps = []
    lines = block.lines
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.startswith("$ "):
            if not steps:
                fail("%s: transcript %s: output before the first command: %s" % (block.where, block.name, line))
            steps[-1][1].append(line)
            i += 1
            continue
        command = line[2:]
        while command.endswith("\\") and i + 1 < len(lines):
            i += 1
            command += "\n" + lines[i]
        steps.append((command, []))
        i += 1
    return steps


class Shell:
    """One bash that sources each command from a file of its own and says when it is done."""

    def __init__(self, cwd, env, control):
        self.control = control
        self.done = "__quib_transcript_done__"
        self.r, self.w = os.pipe()
        loop = (
            's=0; while IFS= read -r -u %d f; do (exit $s); source "$f" %d<&-; s=$?; printf "%%s\\n" %s; done'
            % (self.r, self.r, self.done)
        )
        self.proc = subprocess.Popen(
            ["/bin/bash", "--noprofile", "--norc", "-c", loop],
            cwd=cwd,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            pass_fds=[self.r],
            start_new_session=True,
        )
        os.close(self.r)
        self.buffer = b""
        self.count = 0

    def run(self, command):
        """Runs one command; its output as text, or None after the time-out."""
        self.count += 1
        path = os.path.join(self.control, "command.%d" % self.count)
        with open(path, "w") as f:
            f.write(command + "\n")
        os.write(self.w, (path + "\n").encode())
        deadline = time.monotonic() + COMMAND_TIMEOUT
        marker = (self.done + "\n").encode()
        while marker not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return None
                self.buffer += chunk
        out, self.buffer = self.buffer.split(marker, 1)
        return out.decode("utf-8", "replace")

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.close(self.w)
        self.proc.wait()


def as_background(command, log):
    """The command with its output sent to log ahead of its own redirections, so $! stays its process."""
    return ">%s 2>&1 %s" % (log, command)


def normalize(text, source, home):
    text = text.replace("\r", "").replace(source.rstrip("/") + "/", "")
    return text.replace(home, HOME_SHOWN)


def text_lines(text):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def kvm_unavailable():
    if not os.path.exists("/dev/kvm"):
        return "no /dev/kvm"
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "/dev/kvm is not readable and writable"
    return ""


def check_transcript(block, source, build, programs):
    if "unchecked" in block.options:
        print("skipped: not run: " + " ".join(block.options["unchecked"]))
        sys.exit(SKIP)
    why = kvm_unavailable()
    if why:
        print("skipped: needs /dev/kvm: " + why)
        sys.exit(SKIP)
    steps = parse_transcript(block)
    varies = block.options.get("varies", [])
    work = tempfile.mkdtemp(prefix="quib-readme-")
    try:
        home = os.path.join(work, "home")
        bindir = os.path.join(work, "bin")
        control = os.path.join(work, "control")
        for d in (home, bindir, control):
            os.mkdir(d)
        for name, path in programs.items():
            if name.startswith("guest:"):
                shutil.copy(path, os.path.join(home, name[len("guest:") :]))
            else:
                os.symlink(path, os.path.join(bindir, name))
        env = {
            "PATH": bindir + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": home,
            "LC_ALL": "C.UTF-8",
            "TERM": "dumb",
            "BUILD": build,
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        cwd = source if block.options.get("cwd") == ["source"] else home
        shell = Shell(cwd, env, control)
        bound = {}
        logs = []  # [path, lines already shown]
        try:
            for command, expected in steps:
                shown = "$ " + command
                background = command.rstrip().endswith("&")
                run = substitute(command, bound)
                if background:
                    log = os.path.join(control, "background.%d" % (len(logs) + 1))
                    logs.append([log, 0])
                    run = as_background(run, log)
                out = shell.run(run)
                if out is None:
                    fail("%s: transcript %s: no end within %d s of\n%s"
                         % (block.where, block.name, COMMAND_TIMEOUT, shown))
                actual = text_lines(normalize(out, source, home))
                if background:
                    want = len([l for l in expected if l != "..."])
                    deadline = time.monotonic() + BACKGROUND_WAIT
                    while len(read_lines(logs[-1][0])) < want and time.monotonic() < deadline:
                        time.sleep(0.02)
                # What the background commands printed meanwhile, after the command's own output.
                for entry in logs:
                    got = read_lines(entry[0])
                    actual += [normalize(l, source, home) for l in got[entry[1] :]]
                    entry[1] = len(got)
                if not matches(expected, actual, varies, bound):
                    fail(
                        "%s: transcript %s: the output of\n%s\n%s%s"
                        % (block.where, block.name, shown, show("was", actual), show("the block shows", expected))
                    )
                print("ok: " + shown.split("\n")[0])
        finally:
            shell.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def read_lines(path):
    """The complete lines of a file written by a running process."""
    try:
        with open(path, "rb") as f:
            data = f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return []
    return data.split("\n")[:-1]


def check_usage(block, programs):
    words = block.args.split()
    if len(words) != 2:
        fail("%s: a usage mark names the block and the program: <!-- usage: NAME PROGRAM -->" % block.where)
    program = words[1]
    if program not in programs:
        fail("%s: usage %s: no program %s in this build" % (block.where, block.name, program))
    r = subprocess.run([programs[program], "--help"], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    actual = text_lines(r.stdout + r.stderr)
    if not excerpt_of(block.lines, actual):
        fail("%s: usage %s is not what %s --help prints\n%s%s" % (
            block.where, block.name, program, show("it prints", actual), show("the block shows", block.lines)))
    print("ok: %s --help" % program)


def installed_entries(block):
    """(path, exact contents or None) per line; a path ending in / is a directory."""
    entries = []
    for line in block.lines:
        if not line.strip():
            continue
        pieces = re.split(r"\s{2,}", line.strip(), maxsplit=1)
        first = pieces[0]
        description = pieces[1] if len(pieces) > 1 else ""
        if first.endswith("/"):
            names = [n.strip() for n in description.split(",")]
            exact = names if names and all(n and " " not in n for n in names) else None
            entries.append((first, exact))
            continue
        head, _, rest = first.partition(", ")
        directory = os.path.dirname(head)
        entries.append((head, None))
        for name in rest.split(", ") if rest else []:
            entries.append((os.path.join(directory, name), None))
    return entries


def check_installed(block, build):
    work = tempfile.mkdtemp(prefix="quib-readme-install-")
    try:
        r = subprocess.run(["cmake", "--install", build, "--prefix", work], capture_output=True, text=True)
        if r.returncode != 0:
            fail("cmake --install failed:\n" + r.stdout + r.stderr)
        files = set()
        for root, _, names in os.walk(work):
            for n in names:
                files.add(os.path.relpath(os.path.join(root, n), work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    listed = set()
    problems = []
    for path, exact in installed_entries(block):
        if path.endswith("/"):
            below = {f for f in files if f.startswith(path)}
            if exact is not None:
                want = {path + n for n in exact}
                if below != want:
                    problems.append("%s holds %s, the list says %s" % (
                        path, ", ".join(sorted(os.path.relpath(f, path) for f in below)), ", ".join(exact)))
            elif not below:
                problems.append("%s: nothing is installed there" % path)
            listed |= below
        elif path in files:
            listed.add(path)
        else:
            problems.append("%s is not installed" % path)
    for f in sorted(files - listed):
        problems.append("%s is installed but not listed" % f)
    if problems:
        fail("%s: the installed files:\n  %s" % (block.where, "\n  ".join(problems)))
    print("ok: %d installed files, all listed" % len(files))


# A net descriptor on /dev/null: "--net=@3 ... 3</dev/null".
NET_ON_NULL = re.compile(r"--net=@(\d+)\b.*?(?<![\d&])\1</dev/null")


def check_marks(source):
    """A block that shows a shell prompt is a transcript: it must carry a mark. No block gives the guest a
    net descriptor on /dev/null, which is always readable, so that every poll returns at once."""
    blocks = all_blocks(source)
    on_null = ["%s: %s" % (b.where, l) for b in blocks for l in b.lines if NET_ON_NULL.search(l)]
    if on_null:
        fail("a net descriptor on /dev/null makes the guest's poll spin; hold it on a FIFO:\n  " + "\n  ".join(on_null))
    unmarked = [b for b in blocks if not b.kind and any(l.startswith("$ ") for l in b.lines)]
    names = {}
    for b in blocks:
        if b.kind and b.kind != "installed-files":
            if b.name in names:
                fail("%s: the name %s is taken by %s" % (b.where, b.name, names[b.name]))
            names[b.name] = b.where
    if unmarked:
        fail("blocks with a shell prompt but no transcript mark:\n  " + "\n  ".join(
            "%s: %s" % (b.where, next(l for l in b.lines if l.startswith("$ "))) for b in unmarked))
    print("ok: every block with a prompt is marked (%d marks)" % len(names))


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        sys.exit(2)
    source, build, what = sys.argv[1], sys.argv[2], sys.argv[3]
    if what == "list":
        for b in all_blocks(source):
            if b.kind:
                # Runs in the source tree touch the build directory: alone.
                print(b.kind, b.name, "serial" if b.options.get("cwd") == ["source"] else "")
        return
    if what == "marks":
        check_marks(source)
        return
    if what != "check" or len(sys.argv) < 5:
        print(__doc__)
        sys.exit(2)
    name = sys.argv[4]
    programs = dict(a.split("=", 1) for a in sys.argv[5:])
    found = [b for b in all_blocks(source) if b.kind and b.name == name]
    if len(found) != 1:
        fail("%d blocks are marked %s" % (len(found), name))
    block = found[0]
    if block.kind == "transcript":
        check_transcript(block, source, build, programs)
    elif block.kind == "usage":
        check_usage(block, programs)
    else:
        check_installed(block, build)


if __name__ == "__main__":
    main()
