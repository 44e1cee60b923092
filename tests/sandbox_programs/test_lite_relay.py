"""The relay, run as the host runs it, against real (and a few fake) daemons."""

import json
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from lite_support import (LINE_LIMIT, PIECE_MARK, PYTHON38, Result, computes_then_blocks, pin_to_one_cpu,
                          proc_state, wait_for)
from process_identity import NO_HAND_ON, ProcessId, give_id_to, signal_group

# A stand-in daemon written where the real one would be, so the relay launches
# it and finds its command line; it answers every connection with REPLY.
FAKE_DAEMON = textwrap.dedent("""
    import os, socket, sys
    sock_path = sys.argv[1] + ".sock"
    try:
        os.unlink(sock_path)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(sock_path)
    server.listen(16)
    while True:
        conn, _ = server.accept()
        conn.recv(65536)
        conn.sendall(REPLY)
        conn.close()
""")


REPORT_MARK_B = b"ZQ_LITE_REPORT:"


def kill_group(daemon):
    """Kill the group of `daemon` (a `ProcessId`, noted while it runs) and wait until it is gone."""
    signal_group(daemon.pid, daemon, signal.SIGKILL)
    wait_for(lambda: not daemon.running(), what="daemon %d to die" % daemon.pid)


# Relayed lines and the report line.

TEXTS = [
    'say "hi"',
    "back\\slash",
    "carriage\rreturn",
    "ends with a carriage return\r",
    "tab\there",
    "caf\u00e9 \u4e2d \U0001f600",
    "",
    "\x00\x1b[31mcontrol\x7f",
]


def test_relayed_lines_are_ascii_json_string_literals(shared_lite):
    code = "import sys\nfor text in %r:\n    print(text)\nprint('to err\\r \\u00e9', file=sys.stderr)" % TEXTS
    res = shared_lite.run(code)
    assert res.returncode == 0, res.stderr
    assert res.out_raw == [json.dumps(text).encode() for text in TEXTS]
    assert res.err_raw == [b'"to err\\r \\u00e9"']
    assert res.out == TEXTS
    # Nothing the command service would split a line at, nothing but ASCII.
    assert b"\r" not in res.stdout and max(res.stdout) < 128
    assert res.out_raw[TEXTS.index("")] == b'""'


def test_report_line_is_exact_and_last(shared_lite):
    path, nonce = shared_lite.cell_file("print('out')\n'caf\\u00e9'")
    proc = subprocess.run(shared_lite.relay_argv("run", path, nonce), capture_output=True,
                          env=shared_lite.env(), timeout=30)
    assert proc.returncode == 0
    assert proc.stdout == b'"out"\n'
    assert proc.stderr == b'ZQ_LITE_REPORT:' + nonce.encode() + b':{"result": "\'caf\\u00e9\'"}\n'


@pytest.mark.parametrize("code, code_exit, report", [
    ("1 + 1", 0, {"result": "2"}),
    ("relay_value = 1", 0, {}),
    ("raise ValueError('bad')", 1, {"error": {"name": "ValueError", "value": "bad"}}),
    ("input()", 1, {"error": {"name": "StdinNotImplementedError", "value":
                              "raw_input was called, but this frontend does not support input requests."}}),
])
def test_run_exit_code_follows_the_report(shared_lite, code, code_exit, report):
    res = shared_lite.run(code)
    assert (res.returncode, res.report) == (code_exit, report)
    assert res.out == [] and res.err == []  # no traceback for a failing cell


def test_large_output_comes_back_exact(shared_lite):
    code = (
        "import sys\n"
        "for i in range(100000):\n"
        "    print('row %d \\r\\t\"\\\\ \\u00e9\\U0001f600' % i)\n"
        "print('W' * 2000000)\n"
        "sys.stdout.write('no line feed at the end');\n"
    )
    res = shared_lite.run(code)
    assert res.returncode == 0
    expected = ['row %d \r\t"\\ \u00e9\U0001f600' % i for i in range(100000)]
    expected += ["W" * 2000000, "no line feed at the end"]
    assert res.out == expected


# Lines whose literal is over the command service's 1 MiB line limit.
LONG_LINES = {
    "accented": "'\\u00e9' * 200000",
    "cjk": "'\\u4e2d' * 200000",
    "ascii": "'a' * 1100000",
    "escapes_and_astral": "''.join(chr(c) for c in (65, 233, 0x1f600, 13, 0, 34, 92)) * 120000",
}


@pytest.mark.parametrize("expr", LONG_LINES.values(), ids=LONG_LINES.keys())
def test_long_lines_leave_in_pieces_under_the_limit(shared_lite, expr):
    line = eval(expr)
    res = shared_lite.run("import sys\nline = %s\nprint(line)\nprint(line, file=sys.stderr)\nprint('after')\nline"
                          % expr)
    assert res.returncode == 0, res.stderr[-300:]
    # `Result` joins the pieces and checks that no raw line is over LINE_LIMIT.
    assert res.out == [line, "after"] and res.err == [line]
    assert len(res.out_raw) > 2 and res.out_raw[0].startswith(PIECE_MARK + b'"')
    assert not res.out_raw[-1].startswith(PIECE_MARK)
    # The last expression's value: a report over the limit, in raw pieces.
    assert res.report == {"result": repr(line)}
    assert res.report_pieces and all(len(p) <= LINE_LIMIT for p in res.report_pieces + [res.report_line])


# Launching and relaunching.

def test_launch_starts_one_daemon_and_is_idempotent(lite):
    first = lite.relay("launch")
    assert (first.returncode, first.stdout, first.stderr) == (0, b"", b"")
    pid = lite.daemon_pid()
    assert lite.daemons() == [pid]
    again = lite.relay("launch")
    assert (again.returncode, again.stdout, again.stderr) == (0, b"", b"")
    assert lite.daemon_pid() == pid and lite.daemons() == [pid]
    # The launch does not wait for IPython; the first run waits for what is left.
    res = lite.run("1 + 1")
    assert (res.returncode, res.report) == (0, {"result": "2"})
    assert lite.wait_ready() == pid


@pytest.mark.parametrize("recorded", ["another program", "a zombie", "not a number", "nothing"])
def test_run_launches_when_the_recorded_daemon_is_not_alive(lite, recorded):
    if recorded == "another program":
        other = subprocess.Popen(["sleep", "60"])
        lite.children.append(other)
        lite.pid_path.write_text(str(other.pid))
    elif recorded == "a zombie":
        # Started with the daemon's path on its command line, then left unreaped.
        zombie = subprocess.Popen([sys.executable, "-c", "pass", lite.daemon_path])
        lite.children.append(zombie)
        wait_for(lambda: proc_state(zombie.pid) == "Z", what="zombie")
        lite.pid_path.write_text(str(zombie.pid))
    elif recorded == "not a number":
        lite.pid_path.write_text("12ab")
    res = lite.run("1 + 1")
    assert (res.returncode, res.report) == (0, {"result": "2", "restarted": True})
    assert lite.daemons() == [lite.daemon_pid()]


def test_daemon_killed_between_cells_is_relaunched_with_restarted(lite):
    first = lite.run("kept = 1")
    assert (first.returncode, first.report) == (0, {"restarted": True})
    old = lite.daemon()
    kill_group(old)
    res = lite.run("kept")
    assert res.returncode == 1
    assert list(res.report) == ["error", "restarted"]  # the daemon's keys, then ours
    assert res.report == {"error": {"name": "NameError", "value": "name 'kept' is not defined"},
                          "restarted": True}
    assert lite.daemon() != old and lite.daemons() == [lite.daemon_pid()]
    assert lite.run("kept = 2").report == {}


def test_a_daemon_noted_while_it_ran_is_told_from_a_later_holder_of_its_id(lite):
    """The daemon checks of these tests note the daemon while it runs: it counts as running
    until killed, and an unrelated process that gets its id afterwards is not taken for it."""
    lite.start_daemon()
    daemon = lite.daemon()
    assert daemon.running()
    kill_group(daemon)
    # Reaped here (the daemon is our child), so its id is free at once and none of the
    # fixture's to kill any more.
    lite.children.pop().wait()
    lite.started.remove(daemon.pid)
    stranger = give_id_to(daemon.pid, ["sleep", "600"])
    if stranger is None:
        pytest.skip(NO_HAND_ON)
    try:
        assert lite.daemon_pid() == stranger.pid
        assert not daemon.running() and lite.daemon() != daemon
    finally:
        stranger.kill()
        stranger.wait()


@pytest.mark.parametrize("command", ["run", "launch"])
def test_concurrent_relays_start_one_daemon(lite, command):
    # Each finds no daemon at about the same moment; the check-and-launch is
    # serialised, so only one daemon is started (a second one would take over
    # the socket and leave the first running unreachable).
    procs = []
    for _ in range(8):
        args = ["launch"]
        if command == "run":
            path, nonce = lite.cell_file("1 + 1")
            args = ["run", path, nonce]
        procs.append(subprocess.Popen(lite.relay_argv(*args), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, env=lite.env()))
    lite.children.extend(procs)
    codes = [proc.wait(timeout=60) for proc in procs]
    assert set(codes) <= {0, 4} and 0 in codes
    assert lite.daemons() == [lite.daemon_pid()]
    res = lite.run("1 + 1")
    assert (res.returncode, res.report) == (0, {"result": "2"})


# Failures of run.

@pytest.mark.parametrize("interpreter", ["venv without IPython", "python3.8"])
def test_run_without_ipython_fails_to_start(lite, request, interpreter):
    if interpreter == "python3.8":
        if not PYTHON38:
            pytest.skip("no python3.8 here")
        python = PYTHON38  # also runs the relay itself under the oldest Python it supports
    else:
        python = request.getfixturevalue("bare_venv_python")
    path, nonce = lite.cell_file("1 + 1")
    res = lite.relay("run", path, nonce, python=python, nonce=nonce)
    assert res.returncode == 3
    assert list(res.report) == ["daemon", "log"] and res.report["daemon"] == "failed"
    tail = res.report["log"]
    assert tail.endswith("ModuleNotFoundError: No module named 'IPython'")
    assert tail == lite.log()[-2000:].strip() and len(tail) <= 2000
    assert not Path(path).exists()
    assert lite.daemons() == []


def test_busy_daemon_refuses_a_second_run(shared_lite):
    go = shared_lite.root / "go-relay-busy"
    first, reader, first_nonce = shared_lite.start_run(
        "import os, time\nprint('started')\nwhile not os.path.exists(%r):\n    time.sleep(0.005)" % str(go))
    reader.expect("started")
    path, nonce = shared_lite.cell_file("print('never runs')")
    res = shared_lite.relay("run", path, nonce, nonce=nonce)
    assert (res.returncode, res.report, res.stdout) == (4, {"busy": True}, b"")
    assert not Path(path).exists()
    go.touch()
    assert first.wait(timeout=30) == 0


@pytest.mark.parametrize("how", ["killed", "os._exit"])
def test_daemon_dying_mid_cell(lite, how):
    lite.run("kept = 1")
    old = lite.daemon()
    if how == "killed":
        proc, reader, nonce = lite.start_run("import time\nprint('sleeping')\ntime.sleep(100)")
        reader.expect("sleeping")
        kill_group(old)
    else:
        proc, reader, nonce = lite.start_run("print('bye')\nimport os\nos._exit(1)")
    assert proc.wait(timeout=30) == 5
    report_line = proc.stderr.read().splitlines()[-1]
    assert report_line == b"ZQ_LITE_REPORT:" + nonce.encode() + b':{"daemon": "died"}'
    # The successor is already there: the next call pays no restart.
    new = lite.daemon()
    assert new != old and lite.daemons() == [new.pid]
    res = lite.run("'kept' in dir()")
    assert (res.returncode, res.report) == (0, {"result": "False"})


FLUSH_FAILS = """
import sys
saved_stdout = sys.stdout
class FlushFails:
    def write(self, text):
        return saved_stdout.write(text)
    def flush(self):
        raise RuntimeError('flush failed')
sys.stdout = FlushFails()
"""


@pytest.mark.parametrize("case, log_end", [
    ("missing cell file", "request failed: FileNotFoundError(2, 'No such file or directory')"),
    ("failure after the cell ran", "request failed: RuntimeError('flush failed')"),
])
def test_dropped_cell_reports_the_log_tail(shared_lite, case, log_end):
    if case == "missing cell file":
        path, nonce = str(shared_lite.root / "missing.py"), "abc123"
    else:
        path, nonce = shared_lite.cell_file(FLUSH_FAILS)
    # The relay's time limit (the suite's usual safety net) guards against one left
    # waiting forever.
    res = shared_lite.relay("run", path, nonce, nonce=nonce)
    assert res.returncode == 6
    assert list(res.report) == ["daemon", "log"] and res.report["daemon"] == "error"
    assert res.report["log"].endswith(log_end)
    if case != "missing cell file":
        back = shared_lite.run("sys.stdout = saved_stdout\nprint('back')")
        assert (back.returncode, back.out) == (0, ["back"])


# Settling after a timed-out cell.

def test_settle_with_an_idle_daemon(shared_lite):
    daemon = shared_lite.daemon()
    res = shared_lite.relay("settle", "5")
    assert (res.returncode, res.stdout, res.stderr) == (0, b'{"restarted": false}\n', b"")
    assert shared_lite.daemon() == daemon and daemon.running()


def test_settle_without_a_daemon_launches_one(lite):
    res = lite.relay("settle", "5")
    assert (res.returncode, res.stdout) == (0, b'{"restarted": true}\n')
    assert lite.daemons() == [lite.daemon_pid()]


def test_interrupt_through_the_watcher_keeps_state(lite):
    # The host stops a timed-out relay; the daemon interrupts the cell.
    proc, reader, _ = lite.start_run(
        "import time\nkept = 'kept'\nprint('sleeping')\n"
        "try:\n    time.sleep(100)\nexcept KeyboardInterrupt:\n    interrupted = True\n    raise\n")
    reader.expect("sleeping")
    pid = lite.daemon_pid()
    proc.kill()
    settle = lite.relay("settle", "5")
    assert settle.stdout == b'{"restarted": false}\n'
    res = lite.run("kept, interrupted")
    assert (res.returncode, res.report) == (0, {"result": "('kept', True)"})
    assert lite.daemon_pid() == pid


def test_interrupt_of_a_cell_that_computes_then_blocks_keeps_state(lite):
    # The run is cut while the cell computes; the interrupt must still reach the blocking call
    # that follows, so that settle finds the daemon free and the session goes on.
    assert lite.run("x = 'kept'").returncode == 0
    daemon = lite.daemon()
    pin_to_one_cpu(daemon.pid)
    flag = lite.root / "computing"
    proc, _, _ = lite.start_run(computes_then_blocks(flag))
    wait_for(flag.exists, what="the cell to start")
    proc.kill()
    settle = lite.relay("settle", "5")
    assert settle.stdout == b'{"restarted": false}\n'
    res = lite.run("x")
    assert (res.returncode, res.report) == (0, {"result": "'kept'"})
    assert lite.daemon() == daemon and daemon.running()


def test_settle_kills_a_cell_that_ignores_the_interrupt(lite):
    interrupted = lite.root / "interrupted"
    proc, reader, _ = lite.start_run(
        "import subprocess, time\n"
        "child = subprocess.Popen(['sleep', '300'])\n"
        "print(child.pid)\n"
        "while True:\n"
        "    try:\n"
        "        time.sleep(100)\n"
        "    except KeyboardInterrupt:\n"
        "        open(%r, 'w').close()\n" % str(interrupted))
    child = ProcessId.of(int(json.loads(reader.lines.get(timeout=30))))
    old = lite.daemon()
    proc.kill()
    wait_for(interrupted.exists, what="the interrupt")
    res = lite.relay("settle", "0.3")
    assert (res.returncode, res.stdout) == (0, b'{"restarted": true}\n')
    # The whole process group went down, what the cell started included.
    assert not old.running() and not child.running()
    new = lite.daemon()
    assert new != old and lite.daemons() == [new.pid]
    after = lite.run("'child' in dir()")
    assert (after.returncode, after.report) == (0, {"result": "False"})


# The client stub that the relay's command line runs in a sandbox.

def stub_layout(lite):
    """The sandbox's layout: the stub as the client file, the relay program beside it."""
    from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts import CLIENT_SOURCE, CLIENT_STUB

    Path(lite.client_path).write_text(CLIENT_STUB, encoding="utf-8")
    relay = Path(lite.prefix + "_relay.py")
    relay.write_text(CLIENT_SOURCE, encoding="utf-8")
    return relay, lite.root / "__pycache__"


def verbose_stop(lite, python):
    """The relay run with an unknown command under `python -v`: the loader tells where the code came from.
    Images often set PYTHONDONTWRITEBYTECODE; the relay's bytecode is kept all the same."""
    argv = lite.relay_argv("stop", python=python)
    env = dict(lite.env(), PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.run(argv[:1] + ["-v"] + argv[1:], capture_output=True, env=env, timeout=30)
    assert proc.returncode == 1 and b"unknown command: stop\n" in proc.stderr, proc.stderr[-500:]
    return proc.stderr.decode()


@pytest.mark.parametrize("python", ["python", "python3.8"])
def test_the_client_stub_runs_the_relay_from_its_cached_bytecode(lite, python):
    if python == "python3.8" and not PYTHON38:
        pytest.skip("no python3.8 here")
    python = sys.executable if python == "python" else PYTHON38
    relay, cache = stub_layout(lite)
    assert "matches %s" % relay not in verbose_stop(lite, python)  # compiled once, and the bytecode kept
    cached, = cache.glob("zq_relay.*.pyc")
    assert "%s matches %s" % (cached, relay) in verbose_stop(lite, python)
    if python == sys.executable:
        res = lite.run("print('through the stub')\n1 + 1")
        assert (res.returncode, res.out, res.report) == (0, ["through the stub"], {"result": "2", "restarted": True})


def test_the_client_stub_compiles_the_relay_where_no_bytecode_can_be_written(lite):
    relay, cache = stub_layout(lite)
    cache.write_text("not a directory")
    assert "matches %s" % relay not in verbose_stop(lite, sys.executable)
    res = lite.run("print('still runs')")
    assert (res.returncode, res.out, res.report) == (0, ["still runs"], {"restarted": True})
    assert cache.read_text() == "not a directory"


# The relay's own failures, and frames only a broken daemon would send.

@pytest.mark.parametrize("args, stderr", [
    (["stop"], b"unknown command: stop\n"),
    (["say", "hello"], b"unknown command: say\n"),
    (["run"], b"Traceback"),
    ([], b"Traceback"),
])
def test_relay_usage_errors_exit_1(lite, args, stderr):
    res = lite.relay(*args)
    assert res.returncode == 1 and res.stdout == b""
    assert res.stderr.startswith(stderr) and REPORT_MARK_B not in res.stderr
    assert lite.daemons() == []


# The relay is run by the oldest Python it supports, and with json's pure
# Python half in place of its C scanner (as on an interpreter built without it).
RELAY_RUNNERS = {
    "python": None,
    "python3.8": "py38",
    "pure-Python json": ["-c", "import runpy, sys; sys.modules['_json'] = None; "
                               "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')"],
}


def relay_runner(lite, runner, *args):
    how = RELAY_RUNNERS[runner]
    if how == "py38":
        if not PYTHON38:
            pytest.skip("no python3.8 here")
        return lite.relay_argv(*args, python=PYTHON38)
    argv = lite.relay_argv(*args)
    return argv[:2] + (how or []) + argv[2:]  # after "-u"


@pytest.mark.parametrize("runner", list(RELAY_RUNNERS))
@pytest.mark.parametrize("reply, code_exit, out, err, report", [
    # Unknown frame types are skipped; the report's keys keep their order and
    # its values come back as json.dumps writes them.
    (b'{"t": "hello"}\n{"t": "out", "d": "x"}\n'
     b'{"t": "done", "report": {"z": 1, "a": [2.5, -3, null, false, "\\u00e9\\n"], "m": {}}}\n',
     0, ["x"], [], {"z": 1, "a": [2.5, -3, None, False, "\u00e9\n"], "m": {}, "restarted": True}),
    # Output frames written some other way than the daemon writes them.
    (b'{"d": "\\u0041\\r", "t": "out"}\n{"t": "err", "d": "b"} \n{"t": "out", "d": "c"}\n'
     b'{"t": "done", "report": {"error": {"name": "E", "value": ""}}}\n',
     1, ["A\r", "c"], ["b"], {"error": {"name": "E", "value": ""}, "restarted": True}),
    # A frame cut off by the end of the connection is the end, not garbage.
    (b'{"t": "out", "d": "x"}\n{"t": "done", "rep', 6, ["x"], [], {"daemon": "error", "log": ""}),
    (b'{"t": "busy"}\n', 4, [], [], {"busy": True}),
    (b'not json\n', 1, [], None, None),
    (b'{"t": "out", "d": "x"} extra\n', 1, [], None, None),
])
def test_relay_against_a_fake_daemon(lite, runner, reply, code_exit, out, err, report):
    Path(lite.daemon_path).write_text("REPLY = %r\n%s" % (reply, FAKE_DAEMON))
    path, nonce = lite.cell_file("1")
    proc = subprocess.run(relay_runner(lite, runner, "run", path, nonce), capture_output=True,
                          env=lite.env(), timeout=30)
    res = Result(proc.returncode, proc.stdout, proc.stderr, nonce)
    assert (res.returncode, res.out, res.err, res.report) == (code_exit, out, err, report)
    if report is None:
        assert b"Traceback" in res.stderr
    else:
        assert res.report_line.split(b":", 2)[2] == json.dumps(report).encode()


@pytest.mark.parametrize("runner", list(RELAY_RUNNERS))
def test_settle_pings_a_fake_daemon(lite, runner):
    Path(lite.daemon_path).write_text("REPLY = %r\n%s" % (b'{"t": "pong"}\n', FAKE_DAEMON))
    outputs = []
    for _ in range(2):
        proc = subprocess.run(relay_runner(lite, runner, "settle", "5"), capture_output=True,
                              env=lite.env(), timeout=30)
        outputs.append((proc.returncode, proc.stdout, proc.stderr))
    # The first one finds no daemon and launches one; the second one's ping is answered.
    assert outputs == [(0, b'{"restarted": true}\n', b""), (0, b'{"restarted": false}\n', b"")]


# Cells that take the daemon's output channels away.
CLOSING_CELLS = {
    "os.close(1)": "import os; os.close(1)",
    "os.close(2)": "import os; os.close(2)",
    "sys.__stdout__.close()": "import sys; sys.__stdout__.close()",
    "sys.__stderr__.close()": "import sys; sys.__stderr__.close()",
    "dup2 /dev/null onto 1": "import os; _ = os.dup2(os.open(os.devnull, os.O_WRONLY), 1)",
    "dup2 /dev/null onto 2": "import os; _ = os.dup2(os.open(os.devnull, os.O_WRONLY), 2)",
    "sys.stdout replaced": "import sys, os; sys.stdout = open(os.devnull, 'w')",
    "both closed": "import os; os.close(1); os.close(2)",
}


@pytest.mark.parametrize("code", list(CLOSING_CELLS.values()), ids=list(CLOSING_CELLS))
def test_a_cell_that_closes_its_output_does_not_break_later_cells(lite, code):
    lite.run("import sys")
    daemon = lite.daemon()
    first = lite.run(code)
    assert (first.returncode, first.report) == (0, {}), lite.log()
    marker = lite.root / "ran"
    later = lite.run(
        "with open(%r, 'a') as f: f.write('x')\n"
        "print('out again')\n"
        "print('err again', file=sys.stderr)" % str(marker))
    assert (later.returncode, later.report, later.out, later.err) == (
        0, {}, ["out again"], ["err again"])
    # The later cell ran exactly once, in the same interpreter.
    assert marker.read_text() == "x"
    assert lite.daemon() == daemon and daemon.running()


def test_a_descriptor_busy_being_opened_elsewhere_does_not_end_the_daemon(lite):
    # Linux refuses dup2 onto a descriptor that another thread is in the middle of opening
    # (EBUSY): a cell that closes 1 and 2 beside a thread that opens files (IPython's history
    # writer, say) makes the daemon meet it as it puts them back. It passes at once, so the
    # daemon must try again rather than give up its interpreter. The cell makes the daemon's
    # own dup2 meet it a few times.
    lite.run("kept = 1")
    daemon = lite.daemon()
    res = lite.run(
        "import errno, os\n"
        "real_dup2, refusals = os.dup2, [3]\n"
        "def busy_dup2(fd, fd2, *rest):\n"
        "    if fd2 in (1, 2) and refusals[0]:\n"
        "        refusals[0] -= 1\n"
        "        raise OSError(errno.EBUSY, os.strerror(errno.EBUSY))\n"
        "    return real_dup2(fd, fd2, *rest)\n"
        "os.dup2 = busy_dup2\n"
        "os.close(1); os.close(2)\n")
    assert (res.returncode, res.report) == (0, {}), lite.log()
    again = lite.run("os.dup2 = real_dup2\nprint('out again'); refusals[0], kept")
    assert (again.returncode, again.out, again.report) == (0, ["out again"], {"result": "(0, 1)"})
    assert lite.daemon() == daemon and daemon.running()


def test_a_daemon_that_cannot_restore_its_output_is_replaced(lite):
    # The cell closes the daemon's own copies of the output pipes too, so
    # nothing is left to put back: the daemon must go, and the next call gets
    # a fresh one rather than a daemon that drops every cell.
    lite.run("kept = 1")
    old = lite.daemon()
    res = lite.run(
        "import os\n"
        "pipes = {os.fstat(1).st_ino, os.fstat(2).st_ino}\n"
        "for name in os.listdir('/proc/self/fd'):\n"
        "    fd = int(name)\n"
        "    try:\n"
        "        if fd > 2 and os.fstat(fd).st_ino in pipes:\n"
        "            os.close(fd)\n"
        "    except OSError:\n"
        "        pass\n"
        "os.close(1); os.close(2)\n")
    assert (res.returncode, res.report) == (5, {"daemon": "died"})
    assert "cannot restore the output channels" in lite.log()
    wait_for(lambda: not old.running(), what="old daemon exit")
    again = lite.run("print('fresh'); 'kept' in dir()")
    assert (again.returncode, again.out, again.report) == (0, ["fresh"], {"result": "False"})
