"""Helpers and fixtures that run the Lite daemon and relay as real processes under a temporary prefix."""

import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

import pytest

from process_identity import ProcessId, signal_group

PROGRAMS = Path(__file__).resolve().parents[2] / "src" / "sandbox_programs"
DAEMON_SOURCE = PROGRAMS / "lite_daemon.py"
RELAY_SOURCE = PROGRAMS / "lite_relay.py"
REPORT_MARK = "ZQ_LITE_REPORT:"
MARK = b"\x00\x1fZQ_LITE_MARK\x1f\x00"
# Longest line the relay writes, its line feed left out, and the mark of a line's pieces.
LINE_LIMIT = 262144
PIECE_MARK = b"+"
# Safety nets only: every wait below ends as soon as its condition holds.
DEADLINE = 30.0


def wait_for(condition, timeout=DEADLINE, what="condition"):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.005)


def proc_state(pid):
    try:
        stat = Path("/proc/%d/stat" % pid).read_bytes()
    except OSError:
        return None
    return stat[stat.rfind(b")") + 1:].split()[0].decode()


def running(pid):
    state = proc_state(pid)
    return state is not None and state != "Z"


def pids_running(needle):
    """Pids of live processes whose command line contains `needle`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmdline = Path("/proc", entry, "cmdline").read_bytes()
        except OSError:
            continue
        if needle.encode() in cmdline and running(int(entry)):
            found.append(int(entry))
    return found


def pin_to_one_cpu(pid):
    """Keep every thread of process `pid`, and each thread its main thread starts later, on one CPU.

    There a thread handed the interpreter lock runs on before the thread that let it go has
    the CPU back: a signal that the first sends lands before the second has entered the
    blocking call it let go for, the moment that a loaded machine reaches now and then.
    """
    cpu = min(os.sched_getaffinity(0))
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            os.sched_setaffinity(int(tid), {cpu})
        except ProcessLookupError:
            pass  # a thread that has just ended (the watcher of the last cell)


# Each: what the cell sets up, a blocking callable of C, and its arguments.
BLOCKING_CALLS = {
    "sleep": ("", "time.sleep", ["100"]),
    "lock": ("lock = threading.Lock()\nlock.acquire()", "lock.acquire", ["True"]),
    "select": ("r, w = os.pipe()", "select.select", ["[r]", "[]", "[]", "100"]),
    "poll": ("r, w = os.pipe()\np = select.poll()\np.register(r)", "p.poll", ["100000"]),
    "socket": ("a, b = socket.socketpair()", "a.recv", ["1"]),
    "pipe": ("r, w = os.pipe()", "os.read", ["r", "1"]),
    "sleep beside idle threads": (
        "idle = threading.Event()\nfor _ in range(4):\n    threading.Thread(target=idle.wait, daemon=True).start()",
        "time.sleep", ["100"]),
}


def computes_then_blocks(flag, blocking="sleep", catch=False):
    """A cell that computes in C while holding the interpreter lock, then blocks, in one call
    of C: no bytecode runs between the two, so no Python thread gets the lock before the
    blocking call lets it go. It creates `flag` as the computation starts. With `catch` it
    counts the KeyboardInterrupts it sees, also during a sleep that follows, as `caught`."""
    setup, call, args = BLOCKING_CALLS[blocking]
    rest = "".join(", itertools.repeat(%s)" % arg for arg in args[1:])
    statement = ("collections.deque(map(%s, itertools.islice(itertools.repeat(%s), 3 * 10**8, None)%s), maxlen=0)"
                 % (call, args[0], rest))
    lines = ["import collections, itertools, os, select, socket, threading, time", setup,
             "open(%r, 'w').close()" % str(flag)]
    if catch:
        lines += ["caught = 0", "try:", "    " + statement, "except KeyboardInterrupt:", "    caught += 1",
                  "try:", "    time.sleep(0.3)", "except KeyboardInterrupt:", "    caught += 1", "caught"]
    else:
        lines.append(statement)
    return "\n".join(lines)


class Result:
    """One finished relay run: its relayed lines decoded, and its report."""

    def __init__(self, returncode, stdout, stderr, nonce=None):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.report = None
        err_lines = stderr.split(b"\n")
        assert err_lines[-1] == b"", stderr[-200:]
        err_lines = err_lines[:-1]
        if nonce is not None and err_lines and err_lines[-1].startswith(REPORT_MARK.encode()):
            head = (REPORT_MARK + nonce + ":").encode()
            assert err_lines[-1].startswith(head), err_lines[-1]
            self.report_line = err_lines.pop()
            # A long report comes as raw pieces, each but the last under its own head.
            piece_head = (REPORT_MARK + nonce).encode() + PIECE_MARK
            self.report_pieces = []
            while err_lines and err_lines[-1].startswith(piece_head):
                self.report_pieces.insert(0, err_lines.pop())
            body = b"".join(p[len(piece_head):] for p in self.report_pieces) + self.report_line[len(head):]
            self.report = json.loads(body)
        self.out_raw = stdout.split(b"\n")[:-1] if stdout else []
        self.err_raw = err_lines
        self.out = joined(self.out_raw)
        self.err = joined(self.err_raw) if self.report is not None else None


def joined(raw_lines):
    """Relayed lines decoded, the pieces of a long line joined into it."""
    lines, pieces = [], []
    for raw in raw_lines:
        assert len(raw) <= LINE_LIMIT, len(raw)
        if raw.startswith(PIECE_MARK):
            pieces.append(json.loads(raw[len(PIECE_MARK):]))
            continue
        line = json.loads(raw)
        lines.append("".join(pieces) + line if pieces else line)
        pieces = []
    assert not pieces, "a long line without its last piece"
    return lines


class LineReader:
    """Collects a pipe's lines on a thread so a test can wait for one."""

    def __init__(self, pipe):
        self.lines = queue.Queue()
        self.seen = []
        thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        thread.start()

    def _read(self, pipe):
        for line in iter(pipe.readline, b""):
            self.lines.put(line)
        self.lines.put(None)

    def expect(self, text, timeout=DEADLINE):
        end = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(end - time.monotonic(), 0.001))
            if line is None:
                raise AssertionError("stream ended before %r; saw %r" % (text, self.seen))
            self.seen.append(line)
            if json.loads(line) == text:
                return


class Lite:
    """A temporary prefix with both programs written under it."""

    def __init__(self, root, python):
        self.root = root
        self.prefix = str(root / "zq")
        self.python = python
        self.daemon_path = self.prefix + "_daemon.py"
        self.client_path = self.prefix + "_client.py"
        self.sock = self.prefix + ".sock"
        self.pid_path = Path(self.prefix + ".pid")
        self.log_path = Path(self.prefix + ".log")
        shutil.copy(DAEMON_SOURCE, self.daemon_path)
        shutil.copy(RELAY_SOURCE, self.client_path)
        self.children = []
        self.started = []

    # Files and processes.
    def daemon_pid(self):
        try:
            return int(self.pid_path.read_text())
        except (OSError, ValueError):
            return None

    def daemon(self):
        """The daemon the pid file names, noted now while it runs: a later check on it is not
        fooled by another process that gets its id once it has ended."""
        pid = self.daemon_pid()
        return None if pid is None else ProcessId.of(pid)

    def daemons(self):
        return pids_running(self.daemon_path)

    def log(self):
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""

    def wait_ready(self, pid=None):
        """Wait until the daemon `pid` (default: the recorded one) has logged ready."""
        pid = pid or wait_for(self.daemon_pid, what="pid file")
        wait_for(lambda: "ready pid=%d\n" % pid in self.log(), what="ready pid=%d" % pid)
        return pid

    def start_daemon(self):
        """Start a daemon directly, as the relay would, and wait until it listens."""
        with open(self.log_path, "ab") as log:
            proc = subprocess.Popen(
                [self.python, "-u", self.daemon_path, self.prefix],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                env=self.env())
        self.children.append(proc)
        self.started.append(proc.pid)
        self.pid_path.write_text(str(proc.pid))
        self.wait_ready(proc.pid)
        return proc.pid

    def env(self):
        env = dict(os.environ)
        env["IPYTHONDIR"] = str(self.root / "ipython")
        return env

    def cell_file(self, code, nonce=None):
        nonce = nonce or uuid.uuid4().hex
        path = self.prefix + "_cell_" + nonce + ".py"
        data = code.encode("utf-8") if isinstance(code, str) else code
        Path(path).write_bytes(data)
        return path, nonce

    # Relay commands.
    def relay_argv(self, *args, python=None):
        return [python or self.python, "-u", self.client_path, self.prefix] + list(args)

    def relay(self, *args, python=None, timeout=DEADLINE, nonce=None):
        proc = subprocess.run(self.relay_argv(*args, python=python), capture_output=True,
                              timeout=timeout, env=self.env())
        return Result(proc.returncode, proc.stdout, proc.stderr, nonce)

    def run(self, code, python=None, timeout=DEADLINE):
        path, nonce = self.cell_file(code)
        return self.relay("run", path, nonce, python=python, timeout=timeout, nonce=nonce)

    def start_run(self, code):
        """Start a relay `run` in the background; returns (process, stdout reader, nonce)."""
        path, nonce = self.cell_file(code)
        proc = subprocess.Popen(self.relay_argv("run", path, nonce), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env())
        self.children.append(proc)
        return proc, LineReader(proc.stdout), nonce

    # Raw socket access to the daemon.
    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(DEADLINE)
        sock.connect(self.sock)
        return sock

    def request(self, payload, sock=None):
        """Send one request line and read frames until the daemon closes."""
        sock = sock or self.connect()
        data = payload if isinstance(payload, bytes) else (json.dumps(payload) + "\n").encode()
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a "busy" answer may close before the request is sent
        return read_frames(sock)

    def cleanup(self):
        # Kill each daemon's whole process group first: it holds whatever its
        # cells started.
        # Noted now, while they run: a daemon the relay launched is not our child, and once
        # killed it may be reaped and its id handed on before the second signal.
        noted = [ProcessId.of(pid) for pid in set(self.daemons()) | set(self.started)]
        for process in filter(None, noted):
            signal_group(process.pid, process, signal.SIGKILL)
            process.signal(signal.SIGKILL)
        for proc in self.children:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        wait_for(lambda: not self.daemons(), timeout=10, what="daemons to die")


def read_frames(sock):
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            # A "busy" answer closes without reading the request.
            break
        if not chunk:
            break
        chunks.append(chunk)
    sock.close()
    data = b"".join(chunks)
    assert data == b"" or data.endswith(b"\n"), data[-200:]
    return [json.loads(line) for line in data.split(b"\n")[:-1]]


def make_lite(python=sys.executable):
    # A short directory: a Unix socket path must fit in about 100 bytes.
    root = Path(tempfile.mkdtemp(prefix="zql", dir="/tmp"))
    return Lite(root, python)


@pytest.fixture
def lite():
    """A fresh prefix; every daemon started under it is killed afterwards."""
    box = make_lite()
    try:
        yield box
    finally:
        box.cleanup()
        shutil.rmtree(box.root, ignore_errors=True)


@pytest.fixture(scope="module")
def shared_lite():
    """One running daemon shared by the tests of a module that leave it usable."""
    box = make_lite()
    try:
        box.start_daemon()
        yield box
    finally:
        box.cleanup()
        shutil.rmtree(box.root, ignore_errors=True)


def _python38():
    path = Path.home() / ".pyenv" / "versions"
    found = sorted(path.glob("3.8*/bin/python3.8")) if path.is_dir() else []
    return str(found[-1]) if found else shutil.which("python3.8")


PYTHON38 = _python38()


@pytest.fixture(scope="session")
def bare_venv_python(tmp_path_factory):
    """An interpreter of this Python without IPython: a venv made without pip."""
    target = tmp_path_factory.mktemp("bare") / "venv"
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", "--without-pip", str(target)], check=True,
                   capture_output=True, timeout=120)
    python = str(target / "bin" / "python")
    probe = subprocess.run([python, "-c", "import IPython"], capture_output=True)
    if probe.returncode == 0:
        pytest.skip("the base interpreter has IPython")
    return python
