"""Transport failures and cancellation of a call: through the REAL SDK against the local
server and its switches (refused and dropped connections, commands that outlive their
client), with an SDK-level wrapper where only the SDK's read time-out can say it."""
import asyncio
import contextlib

import httpx
import pytest

from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus

from lite_sbx_support import http_error, sdk_error, until_not_busy

aio = pytest.mark.asyncio
LONG_CELL = "import time\nprint('started', flush=True)\ntime.sleep(300)"


def relay_runs(server, sandbox_id):
    return [run for run in server.sandbox(sandbox_id).commands.values() if " run " in str(run.command)]


@aio
async def test_refused_connection_never_reached_the_sandbox(lite, opensandbox_server):
    opensandbox_server.switches.refuse("execd")
    result = await lite.execute_code("print(1)")
    assert (result.status, result.failure.retry_safe, result.failure.exception_type) == (
        ExecutionStatus.ERROR, True, "httpx.ConnectError")
    assert result.error.startswith("SandboxConnectionException: ")
    assert "\ncaused by ConnectError: " in result.error
    opensandbox_server.switches.accept("execd")
    assert (await lite.execute_code("print(2)")).stdout == "2"


@pytest.mark.parametrize("after_events, streamed", [(None, ""), (2, "a")])
@aio
async def test_a_dropped_request_may_have_run(lite, opensandbox_server, after_events, streamed):
    opensandbox_server.switches.drop("run_command", after_events=after_events, times=1,
                                     when=lambda r: " run " in r.json["command"])
    result = await lite.execute_code("import time\nprint('a', flush=True)\ntime.sleep(0.3)\nprint('b')")
    assert (result.status, result.failure.retry_safe, result.failure.exception_type) == (
        ExecutionStatus.UNKNOWN, False, "httpx.RemoteProtocolError")
    assert result.stdout == streamed and result.stderr == ""
    # A cell that went on behind the broken stream ends by itself; the daemon then serves again.
    assert (await until_not_busy(lite, "print('next')")).stdout == "next"


@aio
async def test_a_read_time_out_is_a_timeout_and_stops_the_relay(lite, opensandbox_server, monkeypatch):
    """The stream went quiet for longer than the SDK's read limit: the SDK gives up, the relay
    and its cell go on in the sandbox unless the call stops them."""
    opensandbox_server.switches.commands_outlive_clients = True
    commands = lite._sandbox.commands
    real_run = commands.run

    async def run_until_the_read_times_out(command, *, opts=None, handlers=None):
        if " run " not in command:
            return await real_run(command, opts=opts, handlers=handlers)
        seen = asyncio.Event()
        forward = handlers.on_stdout

        async def on_stdout(message):
            await forward(message)
            seen.set()

        running = asyncio.ensure_future(real_run(
            command, opts=opts, handlers=handlers.model_copy(update={"on_stdout": on_stdout})))
        await asyncio.wait_for(seen.wait(), 60)
        running.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await running
        raise sdk_error(http_error(httpx.ReadTimeout, "timed out"))

    monkeypatch.setattr(commands, "run", run_until_the_read_times_out)
    result = await lite.execute_code(LONG_CELL)
    assert (result.status, result.failure, result.stdout) == (ExecutionStatus.TIMEOUT, None, "started")
    assert result.error.endswith("\ncaused by ReadTimeout: timed out")
    interrupt, = opensandbox_server.calls("interrupt_command")
    relay, = relay_runs(opensandbox_server, lite.sandbox_id)
    assert interrupt.q("id") == relay.id or interrupt.params.get("id") == relay.id
    monkeypatch.undo()
    assert (await until_not_busy(lite, "print('free')")).stdout == "free"


@pytest.mark.parametrize("outlive", [True, False], ids=["commands-outlive-clients", "client-ends-command"])
@aio
async def test_a_cancelled_call_stops_its_cell_before_the_cancellation_goes_on(lite, opensandbox_server, outlive):
    opensandbox_server.switches.commands_outlive_clients = outlive
    await lite.execute_code("kept = 5")
    started = asyncio.Event()
    call = asyncio.ensure_future(lite.execute_code(LONG_CELL, on_stdout=lambda line: started.set()))
    await asyncio.wait_for(started.wait(), 60)
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    # The relay was stopped by the call itself, before the cancellation reached the caller.
    interrupt, = opensandbox_server.calls("interrupt_command")
    relay = relay_runs(opensandbox_server, lite.sandbox_id)[-1]
    assert interrupt.q("id") == relay.id or interrupt.params.get("id") == relay.id
    # The daemon interrupted the cell and serves the next call with its state.
    result = await until_not_busy(lite, "kept * 2", seconds=30)
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "10")


@aio
async def test_cancelled_before_the_relay_started_sends_nothing(lite, opensandbox_server):
    opensandbox_server.clear_records()
    opensandbox_server.switches.slow("upload", 30, times=1)
    call = asyncio.ensure_future(lite.execute_code("print(1)"))
    while opensandbox_server.count("upload") == 0:  # the cell file is on its way
        await asyncio.sleep(0.01)
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    assert opensandbox_server.count("interrupt_command") == 0 and relay_runs(opensandbox_server, lite.sandbox_id) == []
    assert (await lite.execute_code("print(2)")).stdout == "2"
