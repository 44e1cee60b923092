"""The Lite daemon's interrupt of a cell whose connection ended: rounds lost, and how fast the rest end.

Each kind of cell gets a daemon of its own (`src/sandbox_programs/lite_daemon.py`, or
--daemon PATH), started under a temporary prefix as the relay starts it. A round sends a
cell that prints "go" and then blocks; once "go" arrives, the peer shuts its write side, as
a relay killed or timed out by the command service does. The round is lost when no "done"
frame arrives within --lost-after seconds; its daemon is then killed and replaced (as the
relay's settle would, and the session state with it). "other" counts rounds that ended some
other way than a "done" frame carrying KeyboardInterrupt. The latency runs from the
shutdown to the "done" frame. Rounds go round the kinds in turn, so drift hits all of them.
At the end each daemon that was never replaced is asked for the variable its first cell set.

Kinds: sleep (`time.sleep`), event (`threading.Event().wait`), select and poll (on a pipe),
socket (a `recv` on a socketpair), pipe (an `os.read`), threads (`time.sleep` with four idle
threads in the interpreter), c-then-block (skipping 10**8 items of an iterator while
holding the interpreter lock, then `time.sleep`, in one call of C: the cell says through a
file, not a printed line, that the computation starts, and the peer closes during it).

    python bench/bench_lite_interrupt.py [--rounds N] [--burners N] [--kinds a,b] [--one-cpu]
                                         [--daemon PATH]

--rounds is per kind; --burners starts N CPU-bound processes beside it; --one-cpu keeps
each daemon on one CPU, where a thread handed the interpreter lock runs on before the one
that let it go: an interrupt sent as a cell enters its blocking call lands there every time.
The interpreter running this must have IPython (the daemon runs under it) and pytest: the
daemons are run by the tests' helpers (tests/sandbox_programs/lite_support.py). The README's
test venv has both.
"""

import argparse
import json
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "sandbox_programs")]

from lite_support import DAEMON_SOURCE, make_lite, pin_to_one_cpu  # noqa: E402

BLOCK = "100"

KINDS = {
    "sleep": ("", "import time\nprint('go')\ntime.sleep(%s)" % BLOCK),
    "event": ("", "import threading\nprint('go')\nthreading.Event().wait(%s)" % BLOCK),
    "select": ("", "import os, select\nr, w = os.pipe()\ntry:\n    print('go')\n"
                   "    select.select([r], [], [], %s)\nfinally:\n    os.close(r)\n    os.close(w)" % BLOCK),
    "poll": ("", "import os, select\nr, w = os.pipe()\ntry:\n    p = select.poll()\n    p.register(r)\n"
                 "    print('go')\n    p.poll(%s000)\nfinally:\n    os.close(r)\n    os.close(w)" % BLOCK),
    "socket": ("", "import socket\na, b = socket.socketpair()\ntry:\n    print('go')\n    a.recv(1)\n"
                   "finally:\n    a.close()\n    b.close()"),
    "pipe": ("", "import os\nr, w = os.pipe()\ntry:\n    print('go')\n    os.read(r, 1)\n"
                 "finally:\n    os.close(r)\n    os.close(w)"),
    "threads": ("import threading\n_idle = threading.Event()\n"
                "for _ in range(4):\n    threading.Thread(target=_idle.wait, daemon=True).start()",
                "import time\nprint('go')\ntime.sleep(%s)" % BLOCK),
    # One call of C that skips 10**8 items holding the interpreter lock and then sleeps: no
    # bytecode runs between the two. The printed line would wait for the lock, so the cell
    # says through a file that the computation starts.
    "c-then-block": ("", "import collections, itertools, time\nopen(@FLAG@, 'w').close()\n"
                         "collections.deque(map(time.sleep, itertools.islice(itertools.repeat(%s), 10**8, None)),"
                         " maxlen=0)" % BLOCK),
}


class Daemon:
    """The daemon of one kind of cell, run under a temporary prefix of its own by the tests' helpers."""

    def __init__(self, path, kind, python, one_cpu):
        self.box = make_lite(python)
        shutil.copy(path, self.box.daemon_path)
        self.kind = kind
        self.one_cpu = one_cpu
        self.replaced = 0
        self.rounds = 0

    def start(self):
        pid = self.box.start_daemon()
        if self.one_cpu:
            pin_to_one_cpu(pid)
        setup, _ = KINDS[self.kind]
        assert self.box.request({"path": self.box.cell_file("kept = 'kept'\n" + setup)[0]}) == [
            {"t": "done", "report": {}}]

    def stop(self):
        # The daemon's whole process group goes: whatever its cells started goes with it.
        self.box.cleanup()

    def replace(self):
        self.stop()
        self.replaced += 1
        self.start()

    def state_kept(self):
        return self.box.request({"path": self.box.cell_file("kept")[0]}) == [
            {"t": "done", "report": {"result": "'kept'"}}]

    def round(self, lost_after):
        """One closed-connection round: ("ok", seconds) | ("lost", None) | ("other", frames)."""
        _, code = KINDS[self.kind]
        self.rounds += 1
        flag = Path(self.box.prefix + "_started_%d" % self.rounds)
        path, _ = self.box.cell_file(code.replace("@FLAG@", repr(str(flag))))
        sock = self.box.connect()
        sock.sendall((json.dumps({"path": path}) + "\n").encode())
        with sock, sock.makefile("rb") as reader:
            if "@FLAG@" in code:
                while not flag.exists():
                    time.sleep(0.0005)
            else:
                first = json.loads(reader.readline())
                if first != {"t": "out", "d": "go"}:
                    return "other", [first]
            sock.shutdown(socket.SHUT_WR)
            closed = time.perf_counter()
            sock.settimeout(lost_after)
            try:
                line = reader.readline()
            except socket.timeout:
                return "lost", None
            took = time.perf_counter() - closed
            frame = json.loads(line) if line else None
            if frame == {"t": "done", "report": {"error": {"name": "KeyboardInterrupt", "value": ""}}}:
                return "ok", took
            return "other", [frame]


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=200, help="rounds per kind")
    parser.add_argument("--burners", type=int, default=0, help="CPU-bound processes beside it")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--daemon", default=str(DAEMON_SOURCE))
    parser.add_argument("--lost-after", type=float, default=3.0)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--one-cpu", action="store_true", help="keep each daemon on one CPU")
    opts = parser.parse_args()
    kinds = opts.kinds.split(",")
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        sys.exit("unknown kinds: %s (known: %s)" % (", ".join(unknown), ", ".join(KINDS)))

    daemons = [Daemon(opts.daemon, kind, opts.python, opts.one_cpu) for kind in kinds]
    burners = []
    try:
        for daemon in daemons:
            daemon.start()
        burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(opts.burners)]
        results = {kind: {"ok": [], "lost": 0, "other": []} for kind in kinds}
        for _ in range(opts.rounds):
            for daemon in daemons:
                outcome, value = daemon.round(opts.lost_after)
                record = results[daemon.kind]
                if outcome == "ok":
                    record["ok"].append(value)
                elif outcome == "lost":
                    record["lost"] += 1
                    daemon.replace()
                else:
                    record["other"].append(value)
                    daemon.replace()
        print("daemon: %s; %d burner(s); %s; %d round(s) per kind; lost = no done frame within %.1f s"
              % (opts.daemon, opts.burners, "one CPU" if opts.one_cpu else "all CPUs", opts.rounds,
                 opts.lost_after))
        print("%-14s %7s %6s %6s %10s %10s %s" % ("kind", "rounds", "lost", "other", "median ms",
                                                  "p99 ms", "state kept"))
        for daemon in daemons:
            record = results[daemon.kind]
            ok = record["ok"]
            kept = "replaced %dx" % daemon.replaced if daemon.replaced else (
                "yes" if daemon.state_kept() else "NO")
            print("%-14s %7d %6d %6d %10s %10s %s" % (
                daemon.kind, opts.rounds, record["lost"], len(record["other"]),
                "%.2f" % (statistics.median(ok) * 1000) if ok else "-",
                "%.2f" % (percentile(ok, 0.99) * 1000) if ok else "-", kept))
            for frames in record["other"][:3]:
                print("    other: %r" % (frames,))
    finally:
        for burner in burners:
            burner.kill()
            burner.wait()
        for daemon in daemons:
            daemon.stop()
            shutil.rmtree(daemon.box.root, ignore_errors=True)


if __name__ == "__main__":
    main()
