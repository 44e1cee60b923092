"""The relay commands the host runs: the command line, the cell run's options, the interrupt
of an abandoned run and the settling after a timeout. The real relay and daemon on the local
server where they can show it; the scripted SDK handle for output they never print."""
import logging
from datetime import timedelta

import httpx
import pytest

from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite

from lite_sbx_support import PID_PATH, daemons, event, http_error, scripted_lite, sdk_error, wait_until

aio = pytest.mark.asyncio
LOGGER = "vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox"
HEAD = "python3 -u /tmp/.zq_lite_client.py /tmp/.zq_lite "
NONCE = "0123456789abcdef0123456789abcdef"


@pytest.mark.parametrize("args, line", [
    (("launch",), HEAD + "launch"),
    (("run", f"/tmp/.zq_lite_cell_{NONCE}.py", NONCE), HEAD + f"run /tmp/.zq_lite_cell_{NONCE}.py {NONCE}"),
    (("settle", "5"), HEAD + "settle 5"),
    (("run", "/tmp/my cell.py", "n"), HEAD + "run '/tmp/my cell.py' n"),
    (("run", "", "it's"), HEAD + "run '' 'it'\"'\"'s'"),
    (("a@b%c+d=e:f,g.h/i-j_k", "$(reboot)", "x;y"), HEAD + "a@b%c+d=e:f,g.h/i-j_k '$(reboot)' 'x;y'"),
])
def test_relay_command_line(args, line):
    assert OpenSandboxLite._relay(*args) == line


def lines_of(*texts):
    return [event("init", text="settle-1")] + [event("stdout", text=t) for t in texts] + [
        event("execution_complete", execution_time=1)]


@pytest.mark.parametrize("answer, restarted, warned", [
    (lines_of('{"restarted": true}'), True, None),
    (lines_of('{"restarted": false}\n'), False, None),
    (lines_of("{}"), False, None),
    (lines_of(), False, "Expecting value"),
    (lines_of("not json"), False, "Expecting value"),
    (lines_of("[true]"), False, "the settle command printed no JSON object: '[true]'"),
    (lines_of('{"restarted": true}', "more"), False, "Extra data"),
    (sdk_error(http_error(httpx.ConnectError, "refused")), False, "Network connectivity error: refused"),
])
@aio
async def test_settle_reads_one_json_object(caplog, answer, restarted, warned):
    sandbox, handle = scripted_lite(lambda command, opts: answer)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    assert await sandbox._settle() is restarted
    (_, command, opts), = handle.calls
    assert command == HEAD + "settle 5" and opts.timeout == timedelta(seconds=10)
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    if warned is None:
        assert messages == []
    else:
        message, = messages
        assert message.startswith("Failed to settle the OpenSandboxLite interpreter after a timeout: ")
        assert warned in message


@aio
async def test_settle_against_the_real_daemon(lite, opensandbox_server):
    await lite.execute_code("kept = 1")
    assert await lite._settle() is False  # idle: it answers at once
    assert (await lite.execute_code("kept")).stdout == "1"
    await lite.execute_command(f"kill -9 $(cat {PID_PATH})")
    await wait_until(lambda: not daemons(opensandbox_server, lite.sandbox_id), what="the daemon to die")
    assert await lite._settle() is True  # gone: relaunched
    assert len(daemons(opensandbox_server, lite.sandbox_id)) == 1
    assert (await lite.execute_code("'kept' in globals()")).stdout == "False"


@aio
async def test_interrupt_kernel(opensandbox_server, lite, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    for absent in (None, ""):
        assert await lite._interrupt_kernel(absent) is None
    assert opensandbox_server.count("interrupt_command") == 0
    assert [r for r in caplog.records if r.name == LOGGER] == []

    # An id the service does not know: one warning, a normal return.
    assert await lite._interrupt_kernel("no-such-execution") is None
    warning, = [r for r in caplog.records if r.name == LOGGER]
    assert warning.levelno == logging.WARNING
    assert warning.getMessage().startswith("Failed to stop the relay of timed-out execution no-such-execution: ")
    assert opensandbox_server.count("interrupt_command") == 1

    bare = OpenSandboxLite()
    assert await bare._interrupt_kernel("exec-1") is None  # no sandbox: nothing to send


@pytest.mark.parametrize("timeout, expected", [(30, timedelta(seconds=30)), (0.5, timedelta(milliseconds=500)),
                                               (None, None), (0, None)])
@aio
async def test_run_cell_writes_the_cell_and_sets_the_service_limit(timeout, expected):
    sandbox, handle = scripted_lite(lambda command, opts: [event("init", text="r"), event("execution_complete")])
    execution = await sandbox._run_cell("print('caf\u00e9')", NONCE, timeout, None)
    assert execution.id == "r" and execution.exit_code == 0
    (_, written), (_, command, opts) = handle.calls
    assert written == [(f"/tmp/.zq_lite_cell_{NONCE}.py", "print('caf\u00e9')")]
    assert command == HEAD + f"run /tmp/.zq_lite_cell_{NONCE}.py {NONCE}"
    assert (opts.timeout if opts is not None else None) == expected
