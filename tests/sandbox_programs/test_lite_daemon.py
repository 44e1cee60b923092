"""The interpreter daemon, spoken to directly over its socket."""

import json
import os
import signal
import socket
import sys
from pathlib import Path

import pytest

from lite_support import (BLOCKING_CALLS, MARK, computes_then_blocks, pin_to_one_cpu, read_frames, running,
                          wait_for)

STDIN_REFUSED = "raw_input was called, but this frontend does not support input requests."
GETPASS_REFUSED = "getpass was called, but this frontend does not support input requests."


def out(text):
    return {"t": "out", "d": text}


def err(text):
    return {"t": "err", "d": text}


def done(**report):
    return {"t": "done", "report": report}


def error(name, value):
    return {"name": name, "value": value}


def run_cell(box, code):
    path, _ = box.cell_file(code)
    return box.request({"path": path})


@pytest.mark.parametrize("code, frames", [
    ("1 + 1", [done(result="2")]),
    ("print(1)", [out("1"), done()]),
    ("print('x')\nprint('y')", [out("x"), out("y"), done()]),
    # A last line without its line feed still arrives, before "done".
    ("print('partial', end='')", [out("partial"), done()]),
    ("print('')", [out(""), done()]),
    ("print('a\\rb\\tc')", [out("a\rb\tc"), done()]),
    ("print('\\u00e9 \\u4e2d \\U0001f600')", [out("\u00e9 \u4e2d \U0001f600"), done()]),
    ("import os; _ = os.write(1, b'\\xff ok\\n')", [out("\ufffd ok"), done()]),
    ("import sys; print('e', file=sys.stderr)", [err("e"), done()]),
    # The marker is never forwarded, even when a cell writes it itself.
    ("import os; _ = os.write(1, b'abc' + %r + b'def\\n')" % MARK, [out("abc"), out("def"), done()]),
    # Likely read in two pieces; the frames are the same either way.
    ("import os, time; _ = os.write(1, b'abc' + %r); time.sleep(0.05); _ = os.write(1, %r + b'def\\n')"
     % (MARK[:8], MARK[8:]), [out("abc"), out("def"), done()]),
    ("import subprocess; _ = subprocess.run(['echo', 'from a child'])", [out("from a child"), done()]),
    ("None", [done()]),
    ("42;", [done()]),
    ("'caf\\u00e9'", [done(result="'caf\u00e9'")]),
    ("raise ValueError('bad')", [done(error=error("ValueError", "bad"))]),
    ("print('before')\nraise KeyError('k')", [out("before"), done(error=error("KeyError", "'k'"))]),
    ("1 +", [done(error=error("SyntaxError", "invalid syntax (<ipython-input-1-…>, line 1)"))]),
    ("input()", [done(error=error("StdinNotImplementedError", STDIN_REFUSED))]),
    ("input('prompt: ')", [done(error=error("StdinNotImplementedError", STDIN_REFUSED))]),
    ("import getpass; getpass.getpass()", [done(error=error("StdinNotImplementedError", GETPASS_REFUSED))]),
    ("import sys; sys.stdout.buffer",
     [done(error=error("AttributeError", "'OutStream' object has no attribute 'buffer'"))]),
    ("raise ExceptionGroup('eg', [ValueError('v')])",
     [done(error=error("ExceptionGroup", "eg (1 sub-exception)"))]),
], ids=lambda value: repr(value)[:40] if isinstance(value, str) else None)
def test_cell_frames_and_report(shared_lite, code, frames):
    got = run_cell(shared_lite, code)
    if frames[-1]["report"].get("error", {}).get("name") == "SyntaxError":
        # The cell's file name in the message depends on the compiler.
        got[-1]["report"]["error"]["value"] = "invalid syntax (<ipython-input-1-…>, line 1)"
    assert got == frames


def test_state_persists_and_cell_file_is_removed(shared_lite):
    path, _ = shared_lite.cell_file("shared_value = 41")
    assert shared_lite.request({"path": path}) == [done()]
    assert not Path(path).exists()
    assert run_cell(shared_lite, "shared_value + 1") == [done(result="42")]


def test_large_output_comes_back_exact(shared_lite):
    # Many short lines, lines with carriage returns and non-ASCII text, and
    # one line far longer than a pipe read, ending without a line feed.
    code = (
        "import sys\n"
        "for i in range(20000):\n"
        "    print('line %d \\r\\u00e9\\U0001f600' % i)\n"
        "sys.stdout.write('L' * 3000000 + 'end');\n"
    )
    frames = run_cell(shared_lite, code)
    expected = ["line %d \r\u00e9\U0001f600" % i for i in range(20000)] + ["L" * 3000000 + "end"]
    assert frames[-1] == done()
    assert [frame["d"] for frame in frames[:-1]] == expected


def test_output_after_the_cell_goes_to_the_log(shared_lite):
    go = shared_lite.root / "go-between"
    code = (
        "import os, threading, time\n"
        "def later():\n"
        "    while not os.path.exists(%r):\n"
        "        time.sleep(0.005)\n"
        "    print('late line')\n"
        "threading.Thread(target=later).start()\n" % str(go)
    )
    assert run_cell(shared_lite, code) == [done()]
    go.touch()
    wait_for(lambda: "[out between cells] late line\n" in shared_lite.log(), what="between-cells line")


def test_busy_answers_a_second_request_and_a_ping(shared_lite):
    go = shared_lite.root / "go-busy"
    path, _ = shared_lite.cell_file(
        "import os, time\nprint('started')\nwhile not os.path.exists(%r):\n    time.sleep(0.005)" % str(go))
    first = shared_lite.connect()
    first.sendall((json.dumps({"path": path}) + "\n").encode())
    reader = first.makefile("rb")
    assert json.loads(reader.readline()) == out("started")

    other, _ = shared_lite.cell_file("print('never')")
    assert shared_lite.request({"path": other}) == [{"t": "busy"}]
    assert Path(other).exists()  # the daemon never read the request
    assert shared_lite.request({"ping": True}) == [{"t": "busy"}]

    go.touch()
    assert json.loads(reader.readline()) == done()
    assert reader.readline() == b""
    first.close()
    assert shared_lite.request({"ping": True}) == [{"t": "pong"}]


@pytest.mark.parametrize("request_bytes, logged", [
    (b'{"ping": true}\n', None),
    (b"", None),
    (b"\n", None),
    (b'{"other": 1}\n', None),
    (b"not json\n", "request failed: JSONDecodeError("),
    (b"[1, 2]\n", "request failed: ValueError("),
    (b'{"path": "/nonexistent/cell.py"}\n', "request failed: FileNotFoundError("),
    (b'{"path": "BADCELL"}\n', "request failed: UnicodeDecodeError("),
])
def test_requests_that_run_no_cell(shared_lite, request_bytes, logged):
    bad, _ = shared_lite.cell_file(b"print('\xff')\n")
    request_bytes = request_bytes.replace(b"BADCELL", bad.encode())
    sock = shared_lite.connect()
    if request_bytes:
        sock.sendall(request_bytes)
    else:
        sock.shutdown(socket.SHUT_WR)
    frames = read_frames(sock)
    assert frames == ([{"t": "pong"}] if b"ping" in request_bytes else [])
    if logged:
        assert shared_lite.log().splitlines()[-1].startswith(logged)
    if b"BADCELL" in request_bytes or bad.encode() in request_bytes:
        assert Path(bad).exists()  # a file that cannot be read stays in place
    # The daemon goes on serving.
    assert run_cell(shared_lite, "1") == [done(result="1")]


def test_back_to_back_requests_are_never_busy(shared_lite):
    # The daemon is free again before the peer sees its request end.
    for _ in range(100):
        assert shared_lite.request({"ping": True}) == [{"t": "pong"}]
    for i in range(20):
        assert run_cell(shared_lite, "%d" % i) == [done(result=str(i))]
        assert shared_lite.request(b"\n") == []


def test_the_request_is_only_the_first_line(shared_lite):
    # A peer that sends more after its request line and keeps the connection
    # open is still answered at once.
    sock = shared_lite.connect()
    sock.sendall(b'{"ping": true}\nmore')
    assert read_frames(sock) == [{"t": "pong"}]

    # A byte after a cell request is the watcher's: it ends the watcher, so
    # closing the connection afterwards no longer interrupts the cell.
    go = shared_lite.root / "go-first-line"
    path, _ = shared_lite.cell_file(
        "import os, time\nprint('started')\nwhile not os.path.exists(%r):\n    time.sleep(0.05)\n"
        "print('finished')" % str(go))
    sock = shared_lite.connect()
    sock.sendall((json.dumps({"path": path}) + "\nX").encode())
    reader = sock.makefile("rb")
    assert json.loads(reader.readline()) == out("started")
    sock.shutdown(socket.SHUT_WR)
    go.touch()
    assert [json.loads(line) for line in reader] == [out("finished"), done()]
    sock.close()


def test_ping_wins_over_path(shared_lite):
    path, _ = shared_lite.cell_file("print('ran')")
    assert shared_lite.request({"ping": True, "path": path}) == [{"t": "pong"}]
    assert Path(path).exists()


def test_closed_connection_interrupts_the_cell_and_state_survives(shared_lite):
    path, _ = shared_lite.cell_file(
        "kept = 'kept'\nimport time\nprint('sleeping')\ntime.sleep(100)")
    sock = shared_lite.connect()
    sock.sendall((json.dumps({"path": path}) + "\n").encode())
    reader = sock.makefile("rb")
    assert json.loads(reader.readline()) == out("sleeping")
    # The end of the relay's side is what the watcher waits for.
    sock.shutdown(socket.SHUT_WR)
    assert json.loads(reader.readline()) == done(error=error("KeyboardInterrupt", ""))
    assert reader.readline() == b""
    sock.close()
    assert run_cell(shared_lite, "kept") == [done(result="'kept'")]


def close_once_started(box, code, flag):
    """Run `code` on a connection whose write side is shut down once the cell has created `flag`."""
    path, _ = box.cell_file(code)
    sock = box.connect()
    sock.sendall((json.dumps({"path": path}) + "\n").encode())
    wait_for(flag.exists, what="the cell to start")
    sock.shutdown(socket.SHUT_WR)
    return read_frames(sock)


@pytest.mark.parametrize("blocking", list(BLOCKING_CALLS))
def test_closed_connection_interrupts_a_cell_that_computes_then_blocks(lite, blocking):
    # The watcher can signal only once the computation lets go of the interpreter lock to
    # block, which is just before the main thread has entered its blocking call; on one CPU
    # that is where the signal lands, every time.
    pin_to_one_cpu(lite.start_daemon())
    assert run_cell(lite, "x = 'kept'") == [done()]
    for trial in range(2):
        flag = lite.root / ("computing-%d" % trial)
        code = computes_then_blocks(flag, blocking)
        assert close_once_started(lite, code, flag) == [done(error=error("KeyboardInterrupt", ""))], trial
    assert run_cell(lite, "x") == [done(result="'kept'")]


NEXT_CELL = "import signal, time\nsignal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})\ntime.sleep(0.3)\n'next'"


@pytest.mark.parametrize("cell, report", [
    # One closed connection, one KeyboardInterrupt: none in what the cell does after it.
    (lambda flag: computes_then_blocks(flag, catch=True), {"result": "1"}),
    # An interrupt the cell took before does not count as the one owed for the close.
    (lambda flag: ("import os, signal, time\ntry:\n    os.kill(os.getpid(), signal.SIGINT)\n    time.sleep(10)\n"
                   "except KeyboardInterrupt:\n    pass\n" + computes_then_blocks(flag)),
     {"error": error("KeyboardInterrupt", "")}),
    # A cell that does not take the interrupt as a KeyboardInterrupt runs on (a stuck one
    # is the settle's to kill); what was sent for it reaches no later cell, not even one that
    # unblocks SIGINT.
    (lambda flag: "import signal\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\n" + runs_on(flag, "False", "'ran on'"),
     {"result": "'ran on'"}),
    (lambda flag: ("import signal\nsignal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})\n"
                   + runs_on(flag, "signal.SIGINT in signal.sigpending()", "signal.SIGINT in signal.sigpending()")),
     {"result": "True"}),
    (lambda flag: ("import signal\nhits = []\nsignal.signal(signal.SIGINT, lambda *args: hits.append(1))\n"
                   + runs_on(flag, "hits", "len(hits)")), {"result": "1"}),
], ids=["catches it", "took one before", "ignores SIGINT", "blocks SIGINT", "handles SIGINT itself"])
def test_what_the_watcher_sends_is_for_its_own_cell_alone(lite, cell, report):
    pin_to_one_cpu(lite.start_daemon())
    flag = lite.root / "started"
    assert close_once_started(lite, cell(flag), flag) == [done(**report)]
    assert run_cell(lite, NEXT_CELL) == [done(result="'next'")]


def runs_on(flag, until, last):
    """Code that creates `flag`, sleeps until `until` holds, for 3 s at most, sleeps 0.3 s more
    (time for a second signal to show), and ends with the expression `last`."""
    return ("import time\nopen(%r, 'w').close()\nstop = time.monotonic() + 3\n"
            "while not (%s) and time.monotonic() < stop:\n    time.sleep(0.01)\ntime.sleep(0.3)\n%s"
            % (str(flag), until, last))


def test_failure_after_the_cell_still_ends_its_connection(shared_lite):
    # Whatever escapes while a cell is served, its connection is closed and no
    # longer current: the peer sees the end instead of waiting forever, and
    # later output goes to the log, not to the dead connection.
    go = shared_lite.root / "go-after"
    code = (
        "import os, sys, threading, time\n"
        "saved_stdout = sys.stdout\n"
        "def later():\n"
        "    while not os.path.exists(%r):\n"
        "        time.sleep(0.005)\n"
        "    os.write(1, b'after the failure\\n')\n"
        "threading.Thread(target=later).start()\n"
        "class FlushFails:\n"
        "    def write(self, text):\n"
        "        return saved_stdout.write(text)\n"
        "    def flush(self):\n"
        "        raise RuntimeError('flush failed')\n"
        "sys.stdout = FlushFails()\n" % str(go)
    )
    path, _ = shared_lite.cell_file(code)
    sock = shared_lite.connect()
    sock.settimeout(10)
    sock.sendall((json.dumps({"path": path}) + "\n").encode())
    assert read_frames(sock) == []
    assert "request failed: RuntimeError('flush failed')" in shared_lite.log()
    go.touch()
    wait_for(lambda: "[out between cells] after the failure\n" in shared_lite.log(),
             what="between-cells line")
    assert run_cell(shared_lite, "sys.stdout = saved_stdout\nprint('back')") == [out("back"), done()]


@pytest.mark.parametrize("when", ["before the first cell", "after a cell"])
def test_sigint_while_idle_does_nothing(lite, when):
    pid = lite.start_daemon()
    if when == "after a cell":
        assert run_cell(lite, "x = 1") == [done()]
    os.kill(pid, signal.SIGINT)
    assert lite.request({"ping": True}) == [{"t": "pong"}]
    assert run_cell(lite, "print('still here')") == [out("still here"), done()]
    assert running(pid)


def test_stale_socket_is_replaced(lite):
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(lite.sock)
    stale.close()
    with pytest.raises(ConnectionRefusedError):
        lite.connect()
    lite.start_daemon()
    assert lite.request({"ping": True}) == [{"t": "pong"}]


def test_os_exit_ends_the_process(lite):
    pid = lite.start_daemon()
    # Output still in the pipe dies with the process; no "done" ever comes.
    assert run_cell(lite, "print('bye')\nimport os; os._exit(7)") in ([], [out("bye")])
    wait_for(lambda: not running(pid), what="daemon exit")


def test_log_records_ready_and_start_up_uses_inline_backend(lite):
    pid = lite.start_daemon()
    assert "ready pid=%d\n" % pid in lite.log()
    assert run_cell(lite, "import os; os.environ['MPLBACKEND']") == [
        done(result="'module://matplotlib_inline.backend_inline'")]
