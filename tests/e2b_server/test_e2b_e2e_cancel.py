"""Cancellation of `E2BSandbox` calls end to end: the real E2B SDKs against the local E2B
server, nothing patched. A cancellation that lands as a call completes still reaches the
caller, a cancelled `create` leaves no sandbox on the service, and a cancelled command
leaves no process in its sandbox.

The races are probed with bounded trial loops: each round starts a call, cancels it after a
delay spread around the call's usual duration, and counts the rounds where `cancel()` was
issued before the call ended and the call returned normally all the same."""

import asyncio
import importlib
import logging
import statistics
import threading
import time

import pytest
import pytest_asyncio

from vindra_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus

from e2b_e2e_support import BACKEND_MODULE, wait_until

pytestmark = pytest.mark.asyncio

ROUNDS = 30
PAYLOAD = bytes(range(256)) * 4096  # 1 MiB: a read that takes a few loop iterations


@pytest_asyncio.fixture
async def sandbox(e2b_env):
    made = await E2BSandbox.create(e2b_env.api_key, create_backoff=0)
    yield made
    await made.terminate()


async def typical_duration(call, samples: int = 3) -> float:
    durations = []
    for _ in range(samples):
        started = time.monotonic()
        await call()
        durations.append(time.monotonic() - started)
    return statistics.median(durations)


async def lost_cancellations(call, rounds: int = ROUNDS) -> tuple[int, int]:
    """(lost, issued): rounds whose `cancel()` came before the call ended, and those of them
    where the call returned normally instead of raising CancelledError.

    The delay follows the call's end: later after a round that was cancelled in flight,
    earlier after one that had ended, so the cancellations land around the completion."""
    delay = await typical_duration(call)
    lost = issued = 0
    for _ in range(rounds):
        task = asyncio.ensure_future(call())
        await asyncio.sleep(delay)
        if not task.cancel():
            await task
            delay *= 0.85
            continue
        issued += 1
        delay *= 1.15
        try:
            await task
        except asyncio.CancelledError:
            continue
        lost += 1
    return lost, issued


def write(e2b_env, sandbox, path, data):
    host = e2b_env.host_path(sandbox.sandbox_id, path)
    with open(host, "wb") as f:
        f.write(data)


@pytest.mark.parametrize("operation", ["execute_code", "download_url", "download_filesystem", "read_filesystem",
                                       "write_files", "set_timeout", "set_timeout_refused"])
async def test_a_cancellation_as_the_call_completes_is_never_lost(sandbox, e2b_env, operation):
    write(e2b_env, sandbox, "/home/user/blob.bin", PAYLOAD)
    if operation == "execute_code":
        def call():
            return sandbox.execute_code("print('x' * 100000)")
    elif operation == "write_files":
        def call():
            return sandbox._write_files([("/home/user/copy.bin", PAYLOAD)])
    elif operation.startswith("set_timeout"):
        if operation == "set_timeout_refused":
            # Refused every time: the renewal's failure is only logged, never the outcome
            # of a cancelled call.
            e2b_env.inject("set_timeout", "status", status=500, times=None)

        def call():
            return sandbox.set_timeout(300)
    elif operation == "download_url":
        def call():
            return sandbox.download_file("/home/user/blob.bin")
    else:
        # Every signed-URL attempt refused: the SDK's own file read does the work.
        e2b_env.inject("download", "status", status=503, times=None)
        if operation == "download_filesystem":
            def call():
                return sandbox.download_file("/home/user/blob.bin")
        else:
            def call():
                return sandbox._read_via_filesystem("/home/user/blob.bin", 30)
    lost, issued = await lost_cancellations(call)
    assert issued > 0
    assert lost == 0, f"{lost} of {issued} cancellations lost"
    # The sandbox still serves calls normally.
    result = await sandbox.execute_code("print(1)")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "1\n")


# ----- create ---------------------------------------------------------------------------------


async def test_a_cancelled_create_leaves_no_sandbox(e2b_env):
    """Cancelled at delays spread over the service's create call (slowed to 0.4 s) and the
    set-up after it: no round leaves a sandbox on the service."""
    left, cancelled = [], 0
    for number in range(10):
        e2b_env.inject("create", "delay", delay=0.4)
        task = asyncio.ensure_future(E2BSandbox.create(e2b_env.api_key, create_backoff=0))
        await asyncio.sleep(0.05 * number)
        if not task.cancel():
            await (await task).terminate()
            continue
        try:
            made = await task
        except asyncio.CancelledError:
            cancelled += 1
        else:
            await made.terminate()
        # Whatever the service still makes for a request it got is made by now.
        await wait_until(lambda: e2b_env.creates_in_flight() == 0)
        left += e2b_env.live_sandboxes()
        e2b_env.reset()
    assert cancelled > 0
    assert left == [], f"{len(left)} of {cancelled} cancelled creates left a sandbox"


# ----- commands -------------------------------------------------------------------------------


async def test_a_cancelled_command_is_killed_in_the_sandbox(sandbox, e2b_env):
    task = asyncio.ensure_future(sandbox.execute_command("sleep 60", timeout=120))
    await wait_until(lambda: e2b_env.command_pids())
    [pid] = e2b_env.command_pids()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert e2b_env.count("process.send_signal") == 1
    await wait_until(lambda: pid not in e2b_env.leftover_processes(), timeout=10)
    # The sandbox goes on serving commands.
    result = await sandbox.execute_command("echo still here")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "still here\n")


async def test_cancelled_commands_leave_no_process(sandbox, e2b_env):
    """Cancelled at delays spread over the start of a long command and its first moments:
    no round leaves the command running."""
    left = issued = 0
    for number in range(15):
        task = asyncio.ensure_future(sandbox.execute_command("sleep 60", timeout=120))
        await asyncio.sleep(0.004 * number)
        assert task.cancel()
        issued += 1
        with pytest.raises(asyncio.CancelledError):
            await task
        try:
            # A command left running would sleep its 60 s; a killed one ends at once, but
            # its end can take a while to be seen on a loaded machine.
            await wait_until(lambda: e2b_env.command_pids() == [], timeout=20)
        except AssertionError:
            left += 1
            e2b_env.kill_commands()
            await wait_until(lambda: e2b_env.command_pids() == [])
    assert left == 0, f"{left} of {issued} cancelled commands left running"


@pytest.mark.parametrize("kill", ["answered 500", "stalled, then cancelled again"])
async def test_a_cancelled_command_whose_kill_goes_wrong_releases_the_caller_at_once(sandbox, e2b_env, kill,
                                                                                  monkeypatch, caplog):
    """A failed kill ends the cleanup (the command runs on to its own limit, which nobody
    should wait for), and a second cancellation ends the wait for a stalled one; either way
    the caller gets its cancellation long before the cleanup's cap, here made 60 s: a caller
    held by the cleanup would wait about that long (the command's 60 s sleep, or the cap),
    far past the bound below, which leaves a loaded machine ample room for the kill's round
    trip and the loop's latency."""
    backend = importlib.import_module(BACKEND_MODULE)
    monkeypatch.setattr(backend, "_COMMAND_KILL_GRACE_SECONDS", 60)
    caplog.set_level(logging.DEBUG)
    test_thread = threading.get_ident()
    if kill == "answered 500":
        e2b_env.inject("process.send_signal", "status", status=500, message="kill refused")
    else:
        e2b_env.inject("process.send_signal", "stall")
    task = asyncio.ensure_future(sandbox.execute_command("sleep 60", timeout=120))
    await wait_until(lambda: e2b_env.command_pids())
    [pid] = e2b_env.command_pids()
    task.cancel()
    if kill != "answered 500":
        await wait_until(lambda: e2b_env.count("process.send_signal") == 1)
        task.cancel()
    released = time.monotonic()
    with pytest.raises(asyncio.CancelledError):
        await task
    held = time.monotonic() - released
    assert held < 15, f"held {held:.1f} s"
    assert e2b_env.command_pids() == [pid]  # the kill did not land
    warnings = [r.getMessage() for r in caplog.records if r.name == BACKEND_MODULE]
    if kill == "answered 500":
        assert warnings == ["Failed to kill E2B command after a cancellation: Code.INTERNAL: kill refused"]
    # The local server answers in its own thread and may log errors of its own; what counts is
    # the library's records and asyncio's complaints from this test's loop (a cleanup task whose
    # failure nobody retrieved, a callback that raised).
    errors = [r for r in caplog.records if r.levelno >= logging.ERROR
              and (r.name.partition(".")[0] == "vindra_tools" or r.name == "asyncio" and r.thread == test_thread)]
    assert not errors
    # The sandbox goes on serving commands.
    result = await sandbox.execute_command("echo still here")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "still here\n")
    # The command's task, still referenced, ends with the command.
    e2b_env.kill_commands()
    if kill != "answered 500":
        e2b_env.clear_faults()
    await wait_until(lambda: not backend._COMMANDS_LEFT_RUNNING and not e2b_env.command_pids())
