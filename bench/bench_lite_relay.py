"""Cost of the Lite relay: one trivial cell, and relaying 100 MB of printed output.

Runs the daemon and relay as real processes under a temporary prefix, laid out as
in a sandbox: the client stub as the client file, the relay program beside it.
Measures, in one run:
- the latency of `relay run` with the cell `1+1` against a running daemon,
  against starting `python3 -c "1+1"` as a process (same interpreter);
- the throughput of relaying 100 MB of printed output, against the same
  interpreter printing it straight into a pipe.

usage: python bench/bench_lite_relay.py [--rounds N] [--megabytes M] [--python PATH]
The interpreter must have IPython (the daemon runs under it); vindra_tools must be
importable (it holds the client stub).
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

PROGRAMS = Path(__file__).resolve().parents[1] / "src" / "sandbox_programs"


def timed(argv, env):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=False)
    return time.perf_counter() - start


def drain(argv, env):
    """Run `argv`, read its standard output to the end; return (seconds, bytes, exit code)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    fd = proc.stdout.fileno()
    total = 0
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        total += len(chunk)
    code = proc.wait()
    return time.perf_counter() - start, total, code


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--python", default=sys.executable)
    opts = parser.parse_args()

    root = Path(tempfile.mkdtemp(prefix="zqb", dir="/tmp"))
    prefix = str(root / "zq")
    client = prefix + "_client.py"
    shutil.copy(PROGRAMS / "lite_daemon.py", prefix + "_daemon.py")
    from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts import CLIENT_STUB

    Path(client).write_text(CLIENT_STUB, encoding="utf-8")
    shutil.copy(PROGRAMS / "lite_relay.py", prefix + "_relay.py")
    env = dict(os.environ, IPYTHONDIR=str(root / "ipython"))

    def relay_run(code):
        nonce = uuid.uuid4().hex
        path = prefix + "_cell_" + nonce + ".py"
        Path(path).write_text(code, encoding="utf-8")
        return [opts.python, "-u", client, prefix, "run", path, nonce]

    try:
        subprocess.run([opts.python, "-u", client, prefix, "launch"], check=True, env=env)
        # The first run waits for IPython to load; it is not part of the figures.
        warm = subprocess.run(relay_run("1+1"), capture_output=True, env=env)
        if warm.returncode != 0:
            sys.exit("warm-up run failed: %r" % warm.stderr[-500:])

        relay_times, bare_times = [], []
        for _ in range(opts.rounds):
            bare_times.append(timed([opts.python, "-c", "1+1"], env))
            relay_times.append(timed(relay_run("1+1"), env))
        relay_ms = statistics.median(relay_times) * 1000
        bare_ms = statistics.median(bare_times) * 1000
        print("trivial cell, median of %d rounds:" % opts.rounds)
        print("  relay run '1+1'         %7.2f ms" % relay_ms)
        print("  python3 -c '1+1'        %7.2f ms" % bare_ms)
        print("  ratio                   %7.2f x" % (relay_ms / bare_ms))

        line_bytes = 100  # 99 characters and the line feed
        lines = opts.megabytes * 1000 * 1000 // line_bytes
        printer = "line = 'x' * %d\nfor _ in range(%d):\n    print(line)\n" % (line_bytes - 1, lines)
        payload_mb = lines * line_bytes / 1e6
        seconds, relayed, code = drain(relay_run(printer), env)
        if code != 0:
            sys.exit("output run failed with exit code %d" % code)
        bare_seconds, bare_bytes, _ = drain([opts.python, "-u", "-c", printer], env)
        print("printed output, %.0f MB in %d lines:" % (payload_mb, lines))
        print("  through the relay       %7.1f MB/s  (%.2f s, %.0f MB relayed as JSON lines)"
              % (payload_mb / seconds, seconds, relayed / 1e6))
        print("  python3 into a pipe     %7.1f MB/s  (%.2f s)" % (payload_mb / bare_seconds, bare_seconds))
    finally:
        try:
            pid = int(Path(prefix + ".pid").read_text())
            os.killpg(pid, signal.SIGKILL)
        except (OSError, ValueError):
            pass
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
