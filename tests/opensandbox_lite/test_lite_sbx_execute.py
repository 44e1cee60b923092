"""Code execution end to end: the REAL relay and daemon inside local sandboxes of the local
OpenSandbox server, reached through the REAL OpenSandbox SDK. Every outcome of a call is
observed through `execute_code`."""
import asyncio
import json
import logging
import re

import pytest
from vindra_inference.schema import Attachment

from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite
from vindra_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink
from vindra_tools.code_interpreter.errors import SandboxExecutionError, SandboxNotInitializedError, Stage

from lite_sbx_support import (
    PID_PATH,
    daemons,
    end_and_check,
    settle_rollbacks,
    start,
    until_not_busy,
    wait_until,
)

aio = pytest.mark.asyncio
LOGGER = "vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox"
TIMEOUT_TEXT = "Execution exceeded timeout of {} seconds"
STATE_LOST = (" The code did not stop when interrupted, so the interpreter was restarted; variables and imports "
              "from earlier calls are gone.")
DIED = ("The Python interpreter exited while running this code. It was restarted, so variables and imports from "
        "earlier calls are gone.")
RUN_LINE = re.compile(r"python3 -u /tmp/\.zq_lite_client\.py /tmp/\.zq_lite run /tmp/\.zq_lite_cell_([0-9a-f]{32})\.py "
                      r"([0-9a-f]{32})")


def relay_runs(server):
    return [r for r in server.calls("run_command") if " run " in r.json["command"]]


@aio
async def test_cells_share_one_interpreter_and_stream_their_lines(lite, opensandbox_server, span_exporter):
    streamed, errors = [], []
    result = await lite.execute_code(
        "import sys\nx = 41\nprint('one')\nprint('two', file=sys.stderr)\nprint('three')\nprint('four')\nx + 1",
        on_stdout=streamed.append, on_stderr=errors.append)
    assert result.status is ExecutionStatus.SUCCESS, result
    # The last expression's value is the last output line, never streamed.
    assert (result.stdout, result.stderr, result.text) == ("one\nthree\nfour\n42", "two", "one\nthree\nfour\n42")
    assert (streamed, errors) == (["one", "three", "four"], ["two"])
    assert result.exit_code == 0 and result.failure is None and result.duration_ms >= 0

    result = await lite.execute_code("import os\nprint(x, os.getcwd() is not None)")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "41 True")

    # A cell that raises: its name and value, its output, no traceback.
    result = await lite.execute_code("print('before')\nraise ValueError('bad')", on_stderr=errors.append)
    assert (result.status, result.error, result.text, result.exit_code) == (
        ExecutionStatus.ERROR, "ValueError: bad", "ValueError: bad", 1)
    assert (result.stdout, result.stderr) == ("before", "") and errors == ["two"]
    result = await lite.execute_code("def broken(:\n  pass")
    assert result.status is ExecutionStatus.ERROR and result.error.startswith("SyntaxError: ")
    result = await lite.execute_code("raise ExceptionGroup('many', [ValueError('a'), KeyError('b')])")
    assert result.status is ExecutionStatus.ERROR and result.error.startswith("ExceptionGroup: many")
    result = await lite.execute_code("input('name? ')")
    assert result.error == ("StdinNotImplementedError: raw_input was called, but this frontend does not support "
                            "input requests.")

    spans = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.execute_code"]
    assert [s.attributes["zq_sandbox.status"] for s in spans] == ["success", "success", "error", "error", "error",
                                                                  "error"]
    assert {s.attributes["zq_sandbox.backend"] for s in spans} == {"opensandbox-lite"}
    assert {s.attributes["zq_sandbox.sandbox_id"] for s in spans} == {lite.sandbox_id}
    # The relay's own command line, with a fresh cell file per call.
    runs = relay_runs(opensandbox_server)
    assert len(runs) == len(spans)
    for request in runs:
        cell, nonce = RUN_LINE.fullmatch(request.json["command"]).groups()
        assert cell == nonce
        assert await lite.download_file(f"/tmp/.zq_lite_cell_{nonce}.py") is None  # used and removed


TEXTS = ['say "hi"', "back\\slash", "carriage\rreturn", "tab\there", "caf\u00e9 \u4e2d \U0001f600", "",
         "ends with a carriage return\r", "\x1b[31mcolour\x1b[0m"]


@aio
async def test_carriage_returns_and_non_ascii_text_come_back_exact(lite, opensandbox_server):
    # The command service splits streams at carriage returns as well; relayed lines hold none.
    opensandbox_server.switches.split_carriage_returns = True
    streamed, errors = [], []
    code = ("import sys\nfor text in %r:\n    print(text)\nprint('err\\r\\u00e9', file=sys.stderr)\n"
            "print('no line feed', end='')" % TEXTS)
    result = await lite.execute_code(code, on_stdout=streamed.append, on_stderr=errors.append)
    assert result.status is ExecutionStatus.SUCCESS, result
    assert streamed == TEXTS + ["no line feed"] and errors == ["err\r\u00e9"]
    assert result.stdout == "\n".join(TEXTS + ["no line feed"]) and result.stderr == "err\r\u00e9"
    result = await lite.execute_code("'caf\u00e9\\r'")
    assert result.stdout == "'caf\u00e9\\r'"
    # The same program as a plain command is cut at its carriage returns: the relay is what keeps them.
    plain = await lite.execute_command("printf 'a\\rb\\n'")
    assert plain.stdout == "a\nb"


# Lines whose JSON-escaped form is over the command service's 1 MiB line limit.
LONG_LINES = {
    "accented": "'\\u00e9' * 200000",
    "cjk": "'\\u4e2d' * 200000",
    "ascii": "'a' * 1100000",
    "json_dumps": "json.dumps([{'key': i, 'text': 'say \"hi\"\\tcaf\\u00e9'} for i in range(30000)])",
    "mixed": "''.join(chr(c) for c in (65, 233, 0x4e2d, 0x1f600, 13, 0, 34, 92)) * 100000",
}


@pytest.mark.parametrize("expr", LONG_LINES.values(), ids=LONG_LINES.keys())
@aio
async def test_long_lines_come_back_exact(lite, opensandbox_server, expr):
    opensandbox_server.switches.split_carriage_returns = True
    line = eval(expr)
    assert len(json.dumps(line)) > 1 << 20
    streamed, errors = [], []
    result = await lite.execute_code(
        f"import json, sys\nline = {expr}\nprint('before')\nprint(line)\nprint(line, file=sys.stderr)\n"
        "print('after')\nline", on_stdout=streamed.append, on_stderr=errors.append)
    assert result.status is ExecutionStatus.SUCCESS, result.error[:300]
    # One callback per line, with the whole line; the last expression's value in one piece too.
    assert streamed == ["before", line, "after"] and errors == [line]
    assert result.stdout == "\n".join(["before", line, "after", repr(line)])
    assert result.stderr == line


@aio
async def test_a_50_mb_line_comes_back_exact(lite):
    streamed = []
    result = await lite.execute_code("print('q' * 50_000_000)\nprint('end')", on_stdout=streamed.append, timeout=120)
    assert result.status is ExecutionStatus.SUCCESS, result.error[:300]
    assert len(streamed) == 2 and streamed[0] == "q" * 50_000_000 and streamed[1] == "end"
    assert result.stdout == "q" * 50_000_000 + "\nend"


@aio
async def test_output_near_and_over_the_output_budget(lite):
    line = "x" * 999  # 1000 characters per line, the line feed counted
    streamed = []
    # Over the 262144-character budget: a reported cell still comes back complete.
    result = await lite.execute_code(f"for i in range(400):\n    print(i, {line!r})", on_stdout=streamed.append)
    assert result.status is ExecutionStatus.SUCCESS
    expected = [f"{i} {line}" for i in range(400)]
    assert result.stdout == "\n".join(expected) and streamed == expected
    # One line of about the budget's size, and a large last expression.
    result = await lite.execute_code("print('y' * 262000)\n'z' * 300000")
    assert result.stdout == "y" * 262000 + "\n" + repr("z" * 300000)

    # A timed-out cell comes back with the bounded tail of what it streamed.
    def tail(lines):
        sink = BoundedOutputSink()
        for text in lines:
            sink.append(text)
        return sink.render()

    wait = "import time\nfor i in range({}):\n    print(i, {!r})\nprint('end', flush=True)\ntime.sleep(60)"
    near = await lite.execute_code(wait.format(250, line), timeout=2)  # 250 lines: under the budget
    assert near.status is ExecutionStatus.TIMEOUT
    near_lines = [f"{i} {line}" for i in range(250)] + ["end"]
    assert near.stdout == tail(near_lines) == "\n".join(near_lines)
    over = await until_not_busy(lite, wait.format(400, line), timeout=2)
    over_lines = [f"{i} {line}" for i in range(400)] + ["end"]
    assert over.status is ExecutionStatus.TIMEOUT and over.stdout == tail(over_lines)
    assert over.stdout.startswith("[... earlier output truncated") and over.stdout.endswith("399 " + line + "\nend")


@aio
async def test_overlapping_calls_one_is_answered_busy(lite):
    started = asyncio.Event()
    first = asyncio.ensure_future(lite.execute_code(
        "import time\nprint('holding', flush=True)\ntime.sleep(2)\nprint('released')",
        on_stdout=lambda line: started.set()))
    await asyncio.wait_for(started.wait(), 60)
    second = await lite.execute_code("print('never runs')")
    assert (second.status, second.error, second.stdout, second.stderr) == (
        ExecutionStatus.ERROR, "RUNTIME_ERROR: error running codes session is busy", "", "")
    done = await first
    assert (done.status, done.stdout) == (ExecutionStatus.SUCCESS, "holding\nreleased")


@aio
async def test_code_that_ends_the_interpreter_fails_at_once_and_the_next_call_is_fresh(lite, caplog):
    await lite.execute_code("kept = 1")
    old_pid = int((await lite.download_file(PID_PATH)).decode())
    # What the daemon relayed before it went; a line still in its pipe goes with it.
    result = await lite.execute_code("import os, time\nprint('last words', flush=True)\ntime.sleep(0.5)\nos._exit(3)")
    assert (result.status, result.error, result.stdout, result.stderr) == (ExecutionStatus.ERROR, DIED, "last words", "")
    caplog.set_level(logging.WARNING, logger=LOGGER)
    result = await lite.execute_code("print('kept' in globals())")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "False")
    # The relay of the failed call already launched the successor: no restart to report now.
    assert not [r for r in caplog.records if r.name == LOGGER]
    assert int((await lite.download_file(PID_PATH)).decode()) != old_pid


@aio
async def test_a_daemon_that_died_while_idle_is_restarted_by_the_next_call(lite, opensandbox_server, caplog):
    await lite.execute_code("kept = 1")
    old = daemons(opensandbox_server, lite.sandbox_id)
    assert len(old) == 1
    await lite.execute_command(f"kill -9 $(cat {PID_PATH})")
    await wait_until(lambda: not daemons(opensandbox_server, lite.sandbox_id), what="the daemon to die")
    caplog.set_level(logging.WARNING, logger=LOGGER)
    result = await lite.execute_code("print('kept' in globals())")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "False")
    warning, = [r for r in caplog.records if r.name == LOGGER]
    assert warning.levelno == logging.WARNING and warning.getMessage() == (
        f"The OpenSandboxLite interpreter in sandbox {lite.sandbox_id} had exited and was restarted before this "
        "call; state from earlier calls is gone.")
    assert [p.pid for p in daemons(opensandbox_server, lite.sandbox_id)] != [p.pid for p in old]


@aio
async def test_a_daemon_that_cannot_start(opensandbox_server):
    # The image's python3 without IPython: a package of that name that fails to import.
    sandbox = await start(opensandbox_server, env={"PYTHONPATH": "/tmp/no-ipython"})
    try:
        await sandbox.execute_command(
            "mkdir -p /tmp/no-ipython/IPython && echo \"raise ImportError('IPython is missing here')\" "
            f"> /tmp/no-ipython/IPython/__init__.py && (kill -9 $(cat {PID_PATH}) || true)")
        result = await sandbox.execute_code("print('never runs')")
        assert (result.status, result.stdout, result.stderr) == (ExecutionStatus.ERROR, "", "")
        assert result.error.startswith("The Python interpreter failed to start: ")
        assert "ImportError: IPython is missing here" in result.error
    finally:
        await end_and_check(opensandbox_server, sandbox)


@aio
async def test_timeout_of_a_cell_that_stops_keeps_the_interpreter_state(lite, opensandbox_server):
    await lite.execute_code("kept = 'still here'")
    result = await lite.execute_code("import time\nprint('tick', flush=True)\ntime.sleep(100)", timeout=1.5)
    assert (result.status, result.error, result.stdout) == (ExecutionStatus.TIMEOUT, TIMEOUT_TEXT.format(1.5), "tick")
    assert result.exit_code == 1 and result.failure is None
    # The service's limit ended the relay; the host's deadline did not expire, so no interrupt was needed.
    assert opensandbox_server.count("interrupt_command") == 0
    settles = [r for r in opensandbox_server.calls("run_command") if r.json["command"].endswith(" settle 5")]
    assert len(settles) == 1 and settles[0].json["timeout"] == 10000
    result = await lite.execute_code("kept")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "'still here'")


@aio
async def test_timeout_of_a_cell_that_ignores_the_interrupt_replaces_the_interpreter(lite, opensandbox_server):
    await lite.execute_code("kept = 1")
    code = ("import signal, subprocess, time\nsignal.signal(signal.SIGINT, lambda *a: None)\n"
            "child = subprocess.Popen(['sleep', '300'])\nprint('stubborn', flush=True)\n"
            "while True:\n    time.sleep(0.1)")
    result = await lite.execute_code(code, timeout=1)
    assert (result.status, result.stdout) == (ExecutionStatus.TIMEOUT, "stubborn")
    assert result.error == TIMEOUT_TEXT.format(1) + STATE_LOST
    result = await lite.execute_code("print('kept' in globals())")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "False")
    # The whole process group went, what the cell started included.
    probe = await lite.execute_command("pgrep -x sleep || true")
    assert probe.stdout == ""
    assert len(daemons(opensandbox_server, lite.sandbox_id)) == 1


@aio
async def test_host_deadline_interrupts_a_relay_the_service_does_not_stop(lite, opensandbox_server, monkeypatch):
    # A service that neither enforces the run's limit nor ends a command whose client left:
    # only the interrupt sent after the host's deadline (timeout + 5 s) stops the relay.
    opensandbox_server.switches.commands_outlive_clients = True
    commands = lite._sandbox.commands
    real_run = commands.run

    async def run_without_limit(command, *, opts=None, handlers=None):
        if " run " in command:
            opts = None
        return await real_run(command, opts=opts, handlers=handlers)

    monkeypatch.setattr(commands, "run", run_without_limit)
    await lite.execute_code("kept = 2")
    result = await lite.execute_code("import time\nprint('waiting', flush=True)\ntime.sleep(100)", timeout=1)
    assert (result.status, result.error, result.stdout) == (ExecutionStatus.TIMEOUT, TIMEOUT_TEXT.format(1), "waiting")
    interrupt, = opensandbox_server.calls("interrupt_command")
    relay = [run for run in opensandbox_server.sandbox(lite.sandbox_id).commands.values()
             if " run " in str(run.command)][-1]
    assert (interrupt.params.get("id") or interrupt.q("id")) == relay.id
    result = await lite.execute_code("kept * 21")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "42")


@pytest.mark.parametrize("timeout, limit_ms", [(None, 30000), (2.5, 2500), (0, None), (-1, None)])
@aio
async def test_time_limits_given_to_the_relay_run(lite, opensandbox_server, timeout, limit_ms):
    result = await lite.execute_code("print('quick')", timeout=timeout)
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "quick")
    run, = relay_runs(opensandbox_server)
    assert run.json.get("timeout") == limit_ms


@aio
async def test_a_relay_that_fails_without_reporting(lite, opensandbox_server):
    await lite.execute_command("rm /tmp/.zq_lite_client.py")
    errors = []
    result = await lite.execute_code("print('never runs')", on_stderr=errors.append)
    assert result.status is ExecutionStatus.ERROR and (result.stdout, result.stderr) == ("", "")
    assert result.error.startswith("OpenSandboxLite could not run the code (exit code 2): ")
    assert "can't open file '/tmp/.zq_lite_client.py'" in result.error
    assert errors and "can't open file" in errors[0]


@aio
async def test_attachments_are_uploaded_and_a_failed_upload_is_an_error(lite, opensandbox_server):
    files = [Attachment(filename="in.csv", data=b"a,b\n1,2\n"), Attachment(filename="blob.bin", data=bytes(range(256)))]
    result = await lite.execute_code("print(open('/tmp/files/in.csv').read().split()[1], "
                                     "len(open('/tmp/files/blob.bin', 'rb').read()))", files=files)
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "1,2 256")
    result = await lite.execute_code("print(open('/data/in.csv').read()[:3])", files=files, upload_dir="/data/")
    assert result.stdout == "a,b"

    opensandbox_server.clear_records()
    opensandbox_server.switches.fail("upload", 500, times=1)
    result = await lite.execute_code("print('never runs')", files=files)
    assert (result.status, result.stdout, result.stderr) == (ExecutionStatus.ERROR, "", "")
    assert result.error.startswith("Failed to upload 2 file(s) to sandbox backend 'opensandbox-lite': ")
    assert relay_runs(opensandbox_server) == []


@aio
async def test_packages_are_installed_by_the_daemons_first_cell(opensandbox_server):
    # Offline: pip finds the package already there (no index, no install target of the sandbox's own).
    sandbox = await start(opensandbox_server, additional_packages=["pip"],
                          env={"PIP_TARGET": "", "PIP_NO_INDEX": "1"})
    try:
        run, = relay_runs(opensandbox_server)
        assert run.json["timeout"] == 300000
        result = await sandbox.execute_code("import pip\nprint(bool(pip.__version__))")
        assert result.stdout == "True"
    finally:
        await end_and_check(opensandbox_server, sandbox)

    with pytest.raises(SandboxExecutionError) as failed:
        await start(opensandbox_server, additional_packages=["surely-not-a-package-zq"], env={"PIP_NO_INDEX": "1"})
    assert failed.value.stage == Stage.PACKAGE_INSTALL
    assert str(failed.value).startswith("Failed to install additional packages ['surely-not-a-package-zq']: ")
    await settle_rollbacks()
    assert opensandbox_server.live_ids() == set()


@aio
async def test_use_before_creation_and_after_termination(opensandbox_server, span_exporter):
    with pytest.raises(SandboxNotInitializedError, match="Sandbox is not initialized"):
        await OpenSandboxLite().execute_code("1")
    sandbox = await start(opensandbox_server)
    await end_and_check(opensandbox_server, sandbox)
    assert (sandbox._sandbox, sandbox._interpreter, sandbox.sandbox_id) == (None, None, None)
    with pytest.raises(SandboxNotInitializedError):
        await sandbox.execute_code("1")
    spans = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.execute_code"]
    assert len(spans) == 2
    for span in spans:
        assert span.attributes["zq_sandbox.backend"] == "opensandbox-lite"
        assert "zq_sandbox.sandbox_id" not in span.attributes and not span.status.is_ok
