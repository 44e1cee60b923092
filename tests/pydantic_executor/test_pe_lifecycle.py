"""Starting the server (handshake, start failures) and stopping it."""
import asyncio
import gc
import math
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

from pe_support import STANDIN, Record, children, standin_spawner, strays
from process_identity import NO_HAND_ON, ProcessId, hand_on, survives
from vindra_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pe
from vindra_tools.code_interpreter.errors import SandboxStartError, Stage


def test_handshake_lines(standin):
    started = standin()
    # The notification follows the reply: give the server a moment to take it in.
    deadline = time.monotonic() + 30
    while len(started.record.lines()) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    first, second = started.record.lines()
    assert first == (
        '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
        '"capabilities":{"tools":{}},"clientInfo":{"name":"pydantic-code-executor","version":"1.0.0"}}}\n'
    )
    assert second == '{"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}}\n'


@pytest.mark.parametrize(
    "flags, path, message, transient",
    [
        ((), "/nonexistent/deno", "Failed to initialize MCP server: [Errno 2] No such file or directory", False),
        (("--exit-at-once",), None, "Failed to initialize MCP server: ", None),
        (
            ("--init-error",),
            None,
            "Failed to initialize MCP server: MCP initialization error: {'code': -32603, 'message': 'boom'}",
            False,
        ),
    ],
)
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_start_failures(standin, flags, path, message, transient):
    with pytest.raises(SandboxStartError) as caught:
        if path is not None:  # the real process start
            pe.PydanticExecutorSandbox(mcp_server_path=path)
        else:
            standin(*flags)
    error = caught.value
    assert str(error).startswith(message)
    assert error.stage is Stage.PROCESS_START and error.__cause__ is not None
    if transient is not None:
        assert error.transient is transient
    if flags == ("--exit-at-once",):
        assert str(error).endswith("No response from MCP server") or "Broken pipe" in str(error)


def test_a_repeated_fixed_setting_starts_nothing(standin):
    with pytest.raises(SandboxStartError, match="got multiple values for keyword argument 'stdin'") as caught:
        standin(stdin=None)
    assert isinstance(caught.value.__cause__, TypeError)
    assert standin.history[-1].spawned == []


def test_log_lines_before_the_first_reply_are_skipped(standin):
    sandbox = standin("--log-first").sandbox
    assert sandbox.initialized is True and sandbox.request_id == 1


@pytest.mark.parametrize("flags", [("--init-error",), ("--init-error", "--ignore-sigterm")])
def test_failed_start_leaves_no_server(standin, monkeypatch, flags):
    monkeypatch.setattr(pe, "_MCP_EXIT_TIMEOUT", 0.5)
    with pytest.raises(SandboxStartError):
        standin(*flags)
    _, _, process = standin.history[-1].spawned[0]
    # Reaped: stopped by the terminate signal, or killed once the budget ran out.
    expected = -signal.SIGKILL if "--ignore-sigterm" in flags else 0
    assert process.returncode == expected
    assert process.stdin.closed and process.stdout.closed


def test_a_silent_server_fails_the_start_at_the_deadline(standin, monkeypatch):
    monkeypatch.setattr(pe, "_MCP_START_TIMEOUT", 0.5)
    with pytest.raises(SandboxStartError, match="No response from MCP server within 0.5 seconds") as caught:
        standin("--silent-init")
    assert isinstance(caught.value.__cause__, TimeoutError) and caught.value.transient is True
    assert standin.history[-1].spawned[0][2].returncode is not None


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "budget, error",
    [(0, ValueError), (-1, ValueError), (math.inf, ValueError), (-math.inf, ValueError), (math.nan, ValueError),
     ("5", TypeError)],
)
async def test_terminate_refuses_a_bad_budget(standin, budget, error):
    sandbox = standin().sandbox
    process = sandbox.mcp_process
    with pytest.raises(error) as caught:
        await sandbox.terminate(timeout=budget)
    if error is ValueError:
        # NaN and infinity included: this call's own text, not the shared one.
        assert str(caught.value) == "`timeout` must be positive and finite"
    assert sandbox.mcp_process is process and process.poll() is None and sandbox.initialized is True
    await sandbox.terminate()
    # Also checked when nothing runs any more.
    with pytest.raises(error) as caught:
        await sandbox.terminate(timeout=budget)
    if error is ValueError:
        assert str(caught.value) == "`timeout` must be positive and finite"


@pytest.mark.asyncio
async def test_terminate_stops_the_server_and_can_repeat(standin):
    started = standin()
    sandbox = started.sandbox
    process = sandbox.mcp_process
    await sandbox.terminate()
    assert process.returncode is not None and process.stdin.closed and process.stdout.closed
    assert (sandbox.mcp_process, sandbox.initialized, sandbox.request_id) == (None, False, 1)
    await sandbox.terminate(timeout=0.1)
    assert sandbox.initialized is False
    with pytest.raises(RuntimeError, match="^MCP server process not started$"):
        sandbox._send_mcp_request("tools/call", {})


@pytest.mark.asyncio
async def test_terminate_after_the_server_crashed(standin):
    sandbox = standin().sandbox
    sandbox.mcp_process.kill()
    await sandbox.terminate()
    assert sandbox.mcp_process is None and sandbox.initialized is False


@pytest.mark.asyncio
async def test_a_server_ignoring_sigterm_is_killed(standin):
    sandbox = standin("--ignore-sigterm").sandbox
    process = sandbox.mcp_process
    await sandbox.terminate(timeout=0.5)
    assert process.returncode == -signal.SIGKILL and sandbox.mcp_process is None


@pytest.mark.asyncio
async def test_terminate_does_not_hold_the_loop(standin, tmp_path):
    gate = tmp_path / "exit"
    sandbox = standin("--ignore-sigterm", "--exit-gate", gate).sandbox
    process = sandbox.mcp_process
    stopping = asyncio.create_task(sandbox.terminate(timeout=20))
    await asyncio.sleep(0.2)
    # This coroutine runs while terminate waits, and lets the server exit by itself.
    gate.touch()
    await stopping
    assert process.returncode == 0 and sandbox.mcp_process is None


async def _until(predicate, what):
    for _ in range(1000):
        if predicate():
            return
        await asyncio.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.mark.asyncio
async def test_terminate_cancels_the_request_in_flight(standin):
    started = standin("--slow", 30, "--ignore-sigterm")
    sandbox = started.sandbox
    running = asyncio.create_task(sandbox.execute_code("print('never answered')"))
    await _until(lambda: "tools/call" in started.record.methods(), "the request to arrive")
    await sandbox.terminate(timeout=1)
    result = await running
    assert result.status.value == "error" and result.error == "No response from MCP server"
    notices = [line for line in started.record.lines() if "notifications/cancelled" in line]
    assert notices == ['{"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 2}}\n']


@pytest.mark.asyncio
async def test_terminate_cancels_nothing_when_idle(standin):
    started = standin("--ignore-sigterm")
    await started.sandbox.execute_code("print(1)")
    # The server outlives the signal by the budget, time enough to take in any notice.
    await started.sandbox.terminate(timeout=0.5)
    assert started.record.methods()[-1] == "tools/call"


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_an_interrupted_start_stops_the_server_and_goes_on(monkeypatch, tmp_path):
    class Interrupted(pe.PydanticExecutorSandbox):
        def _send_initialize_request(self):
            raise KeyboardInterrupt

    spawned = []
    monkeypatch.setattr(pe, "Popen", standin_spawner(Record(tmp_path / "r.jsonl"), [], spawned))
    with pytest.raises(KeyboardInterrupt):
        Interrupted()
    assert spawned[0][2].returncode is not None


def _pipe(fd):
    """The pipe that descriptor `fd` is an end of, as (device, inode): both ends of a pipe
    and every duplicate of either share them, and no other pipe has them while it exists."""
    info = os.fstat(fd)
    return info.st_dev, info.st_ino


def _descriptors_of(pipes):
    """This process's descriptors that are an end of one of `pipes`. Only these are looked at:
    the servers that the whole test run shares live in threads of this process and open and
    close descriptors of their own at any moment."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            if _pipe(int(name)) in pipes:
                found.append(int(name))
        except OSError:
            pass  # closed since the listing (the listing's own descriptor among them)
    return found


def _drop_instances(monkeypatch, flags, drops, *, keep=None):
    """Start `drops` instances and drop each without terminating it. Returns the ones of their
    servers still running and the descriptors still open on their pipes; `keep` is called
    with each server's `Popen` as it starts (to plant a fault)."""
    monkeypatch.setattr(pe, "_MCP_EXIT_TIMEOUT", 0.3)
    servers = []  # process ids and start times only: holding the Popen would keep its pipes open
    pipes = set()
    spawn = standin_spawner(None, flags, servers, keep_process=False)

    def spawn_noting_pipes(argv, **kwargs):
        process = spawn(argv, **kwargs)
        pipes.update(_pipe(stream.fileno()) for stream in (process.stdin, process.stdout))
        if keep is not None:
            keep(process)
        return process

    monkeypatch.setattr(pe, "Popen", spawn_noting_pipes)

    def drop_one():
        sandbox = pe.PydanticExecutorSandbox()
        if "--slow" in flags:
            with pytest.raises(TimeoutError):
                sandbox._send_mcp_request("tools/call", {"name": "run_python_code"}, timeout=0.05)

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            for _ in range(drops):
                drop_one()
        gc.collect()
        return [server for server in servers if server.running()], _descriptors_of(pipes)
    finally:
        for server in servers:
            server.signal(signal.SIGKILL)


@pytest.mark.parametrize(
    "flags, drops",
    [
        ((), 10),
        # Busy with a run and deaf to SIGTERM: neither the end of its input nor the signal
        # stops it, the kill after the exit budget does.
        (("--slow", 60, "--ignore-sigterm"), 3),
    ],
    ids=["idle", "busy and ignoring SIGTERM"],
)
def test_dropped_instances_leave_no_server_and_no_descriptor(monkeypatch, flags, drops):
    assert _drop_instances(monkeypatch, flags, drops) == ([], [])


def test_the_descriptor_check_sees_a_kept_pipe_and_nothing_of_other_threads(monkeypatch):
    # Another thread of this process opens and closes pipes all along, as the shared servers
    # do; one duplicate of a dropped server's stdin is kept, as a leak would keep it.
    kept = []
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            ends = os.pipe()
            time.sleep(0.001)
            for end in ends:
                os.close(end)

    def keep_a_duplicate(process):
        if not kept:
            kept.append(os.dup(process.stdin.fileno()))

    churning = threading.Thread(target=churn)
    churning.start()
    try:
        left, open_ends = _drop_instances(monkeypatch, (), 3, keep=keep_a_duplicate)
    finally:
        stop.set()
        churning.join()
        for fd in kept:
            os.close(fd)
    assert (left, open_ends) == ([], kept)


def test_terminate_detaches_the_finalizer(standin):
    sandbox = standin().sandbox
    finalizer = sandbox._finalizer
    assert finalizer.alive
    asyncio.run(sandbox.terminate())
    assert not finalizer.alive and sandbox._finalizer is None


EXITING_HOST = textwrap.dedent(
    """
    import asyncio, subprocess, sys, warnings
    from process_identity import ProcessId
    from vindra_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pe

    standin, record, at_exit = sys.argv[1:4]

    def spawn(argv, **kwargs):
        # Busy for a minute with the request below: the end of its input alone would not stop it.
        return subprocess.Popen([sys.executable, standin, "--slow", "60", "--record", record, "--", *argv], **kwargs)

    pe.Popen = spawn
    warnings.simplefilter("ignore")
    sandbox = pe.PydanticExecutorSandbox()
    server = ProcessId.of(sandbox.mcp_process.pid)
    print(server.pid, server.start_time, flush=True)
    if at_exit == "left running":
        sandbox._finalizer.detach()

    async def main():
        try:
            async with asyncio.timeout(0.5):
                await sandbox.execute_code("print(1)")
        except TimeoutError:
            pass

    asyncio.run(main())
    # The host exits with the instance alive and never terminated.
    """
)


def _server_of_an_exiting_host(tmp_path, at_exit="stopped"):
    """The server of a host that exits with its instance alive; `at_exit="left running"` takes
    away the instance's finalizer, as if the library had none."""
    done = subprocess.run(
        [sys.executable, "-c", EXITING_HOST, str(STANDIN), str(tmp_path / "record.jsonl"), at_exit],
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
        capture_output=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr.decode("utf-8", "replace")
    pid, started = map(int, done.stdout.split())
    return ProcessId(pid, started)


def _wait_gone(server):
    deadline = time.monotonic() + 10
    while server.running() and time.monotonic() < deadline:
        time.sleep(0.05)
    return not server.running()


def test_the_interpreter_exit_stops_a_server_left_running(tmp_path):
    server = _server_of_an_exiting_host(tmp_path)
    try:
        assert _wait_gone(server)
    finally:
        server.signal(signal.SIGKILL)


def _hand_on(pid):
    """An unrelated `sleep` under the id `pid` once that is free, or a skip when it cannot be."""
    strangers = hand_on([pid])
    if not strangers:
        pytest.skip(NO_HAND_ON)
    return strangers[0]


@pytest.mark.parametrize("at_exit", ["stopped", "left running"])
def test_the_check_for_a_server_left_running_knows_it_from_a_later_holder_of_its_id(tmp_path, at_exit):
    """A server that outlives its host is reported and killed; once it has ended, an unrelated
    process that got its id is neither reported nor killed."""
    server = _server_of_an_exiting_host(tmp_path, at_exit)
    stranger = None
    try:
        if at_exit == "left running":
            assert server.running()
            assert server.signal(signal.SIGKILL) and _wait_gone(server)
        else:
            assert _wait_gone(server)
            stranger = _hand_on(server.pid)
            assert not server.running()
            assert not server.signal(signal.SIGKILL) and survives([stranger])
    finally:
        server.signal(signal.SIGKILL)
        if stranger is not None:
            stranger.kill()
            stranger.wait()


def test_a_dropped_server_is_told_from_a_later_holder_of_its_id(monkeypatch):
    """The ids a test notes for its servers keep naming them: a dropped server's id handed on
    to an unrelated process is no server left running, a server still in use is one."""
    monkeypatch.setattr(pe, "_MCP_EXIT_TIMEOUT", 0.3)
    servers = []
    monkeypatch.setattr(pe, "Popen", standin_spawner(None, [], servers, keep_process=False))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        kept = pe.PydanticExecutorSandbox()
        pe.PydanticExecutorSandbox()  # dropped at once: its finalizer stops and reaps the server
    stranger = None
    try:
        in_use, dropped = servers
        stranger = _hand_on(dropped.pid)
        assert [server for server in servers if server.running()] == [in_use]
        assert not dropped.signal(signal.SIGKILL) and survives([stranger])
    finally:
        asyncio.run(kept.terminate())
        if stranger is not None:
            stranger.kill()
            stranger.wait()


def test_a_child_left_under_the_id_of_one_that_ended_is_still_a_stray(tmp_path):
    """The descendants known at the start of a test are not strays; one of them that ends
    during the test may pass its id on to a child the test then leaves running, which is."""
    earlier = subprocess.Popen(["sleep", "600"])
    known = children()
    earlier.kill()
    earlier.wait()
    left = _hand_on(earlier.pid)
    try:
        assert [p.pid for p in strays(known, str(tmp_path))] == [left.pid]
    finally:
        left.kill()
        left.wait()
