"""Bounded cancellation trials against the local OpenSandbox server.

A cancellation that lands in the loop iteration in which a call completes is the one a
careless deadline drops: the caller asked to stop, yet the call returns its result. The
trials below cancel a call at delays that keep closing in on its completion, so that
cancels land just before the end, just after it and right at it, and count the cancels
that were asked for (``task.cancel()`` found the task still running) but lost (the call
returned normally).
"""
from __future__ import annotations

import asyncio
import dataclasses
import random
import statistics
import time
from typing import Any, Awaitable, Callable


@dataclasses.dataclass
class Trials:
    rounds: int = 0
    requested: int = 0  # cancels asked for while the call still ran
    lost: int = 0  # of those, calls that returned normally anyway
    finished_first: int = 0  # calls that were done before the cancel
    typical: float = 0.0  # seconds a call usually takes

    def __str__(self) -> str:
        return (f"lost {self.lost}/{self.requested} cancels requested in {self.rounds} rounds "
                f"({self.finished_first} calls done first; a call takes {self.typical * 1000:.1f} ms)")


async def typical_duration(call: Callable[[], Awaitable[Any]], samples: int = 5) -> float:
    await call()  # warm-up: connections opened, caches filled
    durations = []
    for _ in range(samples):
        started = time.perf_counter()
        await call()
        durations.append(time.perf_counter() - started)
    return statistics.median(durations)


async def cancel_around_completion(call: Callable[[], Awaitable[Any]], *, rounds: int = 30,
                                   step: float = 0.15, seed: int = 19) -> Trials:
    """Run `call()` `rounds` times, cancelling each run after a delay that follows the
    call's completion time: shorter after a round that finished first, longer after one
    that was cancelled (a staircase, jittered), so that the cancels keep landing around
    the moment the call completes. Counts the lost ones."""
    typical = await typical_duration(call)
    jitter = random.Random(seed)
    trials = Trials(typical=typical)
    delay = typical
    for _ in range(rounds):
        task = asyncio.ensure_future(call())
        await asyncio.sleep(delay * (1 + step * (jitter.random() - 0.5)))
        requested = task.cancel()
        trials.rounds += 1
        trials.requested += requested
        try:
            await task
        except asyncio.CancelledError:
            delay *= 1 + step
            continue
        if requested:
            trials.lost += 1
        else:
            trials.finished_first += 1
            delay *= 1 - step
    return trials


# ---- scenarios shared by the OpenSandbox and OpenSandbox Lite suites ----------------------------

PROBE_PATH = "/tmp/cancel_probe.bin"
OPERATIONS = ["download_file", "execute_command", "execute_code"]


async def start(server, cls, **kwargs):
    kwargs.setdefault("sandbox_timeout", 300)
    kwargs.setdefault("create_backoff", 0.2)
    return await cls.create(**server.sdk_kwargs(), **kwargs)


async def operation(sandbox, name: str) -> Callable[[], Awaitable[Any]]:
    """A zero-argument call of one backend operation on a ready sandbox."""
    if name == "download_file":
        await sandbox._write_files([(PROBE_PATH, b"x" * 4096)])
        return lambda: sandbox.download_file(PROBE_PATH)
    if name == "execute_command":
        return lambda: sandbox.execute_command("echo hi")
    if name == "execute_code":
        return lambda: sandbox.execute_code("1 + 1")
    raise ValueError(name)


async def live_ids(server) -> set[str]:
    return await asyncio.to_thread(server.live_ids)


def _has_processes(server, sandbox_id: str) -> bool:
    from osb_local_server import MARKER_ENV

    for proc in server.processes():
        try:
            if proc.environ().get(MARKER_ENV, "").endswith(":" + sandbox_id):
                return True
        except Exception:  # noqa: BLE001 - the process ended meanwhile
            continue
    return False


async def ended(server, sandbox_id: str) -> bool:
    """True once the server has ended the sandbox and every process of it is gone."""
    if sandbox_id in await live_ids(server):
        return False
    return not await asyncio.to_thread(_has_processes, server, sandbox_id)


async def settle_rollbacks(timeout: float = 60.0) -> None:
    """Wait for rollbacks still running in the background (bounded)."""
    from vindra_tools.code_interpreter.code_sandbox import base_sandbox

    deadline = time.monotonic() + timeout
    while base_sandbox._ROLLBACK_TASKS and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    assert not base_sandbox._ROLLBACK_TASKS, "rollbacks still running"


@dataclasses.dataclass
class CreateTrials:
    rounds: int = 0
    cancelled: int = 0
    left: int = 0  # sandboxes still alive on the server after a cancelled create

    def __str__(self) -> str:
        return f"{self.left} sandboxes left by {self.cancelled} cancelled creates in {self.rounds} rounds"


async def cancel_creates(server, cls, *, rounds: int = 10, answer_after: float = 0.4) -> CreateTrials:
    """Cancel `cls.create` at delays spread over the SDK's creation request, which the
    server answers `answer_after` seconds after it made the sandbox; count the sandboxes
    that stay alive once every rollback has ended."""
    server.switches.late("create_sandbox", answer_after)
    trials = CreateTrials()
    for i in range(rounds):
        before = await live_ids(server)
        task = asyncio.ensure_future(start(server, cls, create_retries=1))
        await asyncio.sleep((answer_after + 0.1) * (i + 0.5) / rounds)
        task.cancel()
        trials.rounds += 1
        try:
            sandbox = await task
        except asyncio.CancelledError:
            trials.cancelled += 1
        else:
            await sandbox.terminate()
        await settle_rollbacks()
        left = await live_ids(server) - before
        trials.left += len(left)
        for sandbox_id in left:
            await asyncio.to_thread(server.end_sandbox, sandbox_id)
    return trials


async def wait_until(condition: Callable[[], Awaitable[bool]], timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while not await condition():
        assert time.monotonic() < deadline, "condition not reached in time"
        await asyncio.sleep(0.02)


# ---- an SDK call that swallows the caller's cancellation, then fails ----------------------------

def swallowing(real: Callable[..., Awaitable[Any]], reached: asyncio.Event,
               when: Callable[..., bool] = lambda *args, **kwargs: True) -> Callable[..., Awaitable[Any]]:
    """`real` as an SDK call that catches its caller's cancellation and fails in its place
    with the SDK's own error for a torn connection. The real call runs to its end first;
    the cancellation then lands while the call still holds its caller (`reached` is set).
    Calls for which `when(*args, **kwargs)` is false are passed through."""
    import httpx
    from opensandbox.adapters.converter.exception_converter import ExceptionConverter

    async def call(*args, **kwargs):
        outcome = await real(*args, **kwargs)
        if not when(*args, **kwargs):
            return outcome
        reached.set()
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError as cancelled:
            # The caller never gets what the real call made: release it (an interpreter holds
            # connections), or its sockets are left for a later test's gc to warn about.
            aclose = getattr(outcome, "aclose", None)
            if aclose is not None:
                await aclose()
            torn = httpx.ReadError("connection reset", request=httpx.Request("POST", "http://127.0.0.1:9/x"))
            raise ExceptionConverter.to_sandbox_exception(torn) from cancelled
        return outcome

    return call


async def outcome_when_swallowed(call: Callable[[], Awaitable[Any]], reached: asyncio.Event, how: str) -> str:
    """Run `call()` and, once `reached` is set, cancel it (`how` "cancel") or expire an
    `asyncio.timeout` around it (`how` "timeout"). "cancelled" or "timed out" is what the
    caller must see; anything else is described as lost."""
    reached.clear()
    scope: dict[str, Any] = {}

    async def run():
        if how == "cancel":
            return await call()
        async with asyncio.timeout(None) as deadline:
            scope["deadline"] = deadline
            return await call()

    task = asyncio.ensure_future(run())
    waiting = asyncio.ensure_future(reached.wait())
    await asyncio.wait([task, waiting], timeout=60, return_when=asyncio.FIRST_COMPLETED)
    waiting.cancel()
    if not reached.is_set():
        task.cancel()
        return f"never reached the call: {await asyncio.gather(task, return_exceptions=True)}"
    if how == "cancel":
        task.cancel()
    else:
        scope["deadline"].reschedule(asyncio.get_running_loop().time())
    try:
        outcome = await task
    except asyncio.CancelledError:
        return "cancelled" if how == "cancel" else "lost: CancelledError out of a timeout"
    except TimeoutError:
        return "timed out" if how == "timeout" else "lost: TimeoutError"
    except Exception as error:  # noqa: BLE001 - described below
        return f"lost: raised {error!r}"
    return f"lost: returned {outcome!r}"


EXPECTED = {"cancel": "cancelled", "timeout": "timed out"}

SLEEPER = "import time\ntime.sleep(30)"


def _command_has(word: str) -> Callable[..., bool]:
    return lambda *args, **kwargs: f" {word}" in str(args[-1] if args else kwargs.get("command"))


async def until_idle(sandbox, seconds: float = 30.0) -> None:
    """Wait until a cell runs: an interrupted one may still hold the interpreter a moment."""
    from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus

    deadline = time.monotonic() + seconds
    while (await sandbox.execute_code("1")).status is not ExecutionStatus.SUCCESS:
        assert time.monotonic() < deadline, "the interpreter stayed busy"
        await asyncio.sleep(0.1)


async def swallowing_call(server, cls, sandbox, patch, reached: asyncio.Event, path: str):
    """A zero-argument call of `path` whose SDK call (patched through `patch`, a
    MonkeyPatch) swallows the caller's cancellation and fails."""
    from vindra_inference.schema import Attachment

    handle = sandbox._sandbox
    if "after a timeout" in path:
        await until_idle(sandbox)

    def swallow(owner, name, **when):
        patch.setattr(owner, name, swallowing(getattr(owner, name), reached, **when))

    if path == "execute_code":  # the kernel's run
        swallow(sandbox._interpreter.codes, "run")
        return lambda: sandbox.execute_code("1 + 1")
    if path == "execute_code relay":  # the relay's run
        swallow(handle.commands, "run", when=_command_has("run"))
        return lambda: sandbox.execute_code("1 + 1")
    if path == "execute_code cell write":
        swallow(handle.files, "write_files")
        return lambda: sandbox.execute_code("1 + 1")
    if path == "execute_code upload":
        swallow(handle.files, "write_files")
        return lambda: sandbox.execute_code("1 + 1", files=[Attachment(filename="a.txt", data=b"1")])
    if path == "kernel interrupt after a timeout":
        swallow(sandbox._interpreter.codes, "interrupt")
        return lambda: sandbox.execute_code(SLEEPER, timeout=1)
    if path == "settle after a timeout":
        swallow(handle.commands, "run", when=_command_has("settle"))
        return lambda: sandbox.execute_code(SLEEPER, timeout=1)
    if path == "execute_command":
        swallow(handle.commands, "run")
        return lambda: sandbox.execute_command("echo hi")
    if path == "download_file":
        await sandbox._write_files([(PROBE_PATH, b"x" * 16)])
        swallow(handle.files, "read_bytes")
        return lambda: sandbox.download_file(PROBE_PATH)
    if path == "terminate":
        swallow(handle, "kill")
        return lambda: sandbox.terminate()
    if path == "terminate on its last attempt":
        server.switches.fail("kill_sandbox", 500, times=2)
        swallow(handle, "kill")
        return lambda: sandbox.terminate()
    if path == "terminate close":
        swallow(handle, "close")
        return lambda: sandbox.terminate()
    if path == "create probe":
        swallow(type(handle.files), "create_directories")
        return lambda: start(server, cls, create_retries=1)
    if path == "create interpreter":
        from code_interpreter import CodeInterpreter

        swallow(CodeInterpreter, "create")
        return lambda: start(server, cls, create_retries=1)
    if path == "create launch":
        swallow(type(handle.commands), "run", when=_command_has("launch"))
        return lambda: start(server, cls, create_retries=1)
    raise ValueError(path)


async def swallowed_cancellations(server, cls, path: str) -> dict[str, str]:
    """What the caller of `path` saw, cancelled by `task.cancel()` and by an expired
    `asyncio.timeout`, when the SDK call under it swallowed the cancellation and failed."""
    import pytest

    reached = asyncio.Event()
    outcomes = {}
    sandbox = await start(server, cls)
    try:
        for how in EXPECTED:
            with pytest.MonkeyPatch.context() as patch:
                call = await swallowing_call(server, cls, sandbox, patch, reached, path)
                outcomes[how] = await outcome_when_swallowed(call, reached, how)
            await settle_rollbacks()
            if path.startswith("terminate"):  # the kill landed: finish, and go on with a new sandbox
                await sandbox.terminate()
                sandbox = await start(server, cls)
    finally:
        await sandbox.terminate()
    return outcomes


def lost(outcomes: dict[str, str]) -> dict[str, str]:
    return {how: seen for how, seen in outcomes.items() if seen != EXPECTED[how]}


# ---- a create cancelled while its packages install ---------------------------------------------

# The kill's budget and the rollback's wait in the create below, instead of their usual
# ten seconds: longer than the stalls, so that a caller the second cancel did not release
# would be held for a whole stall, far past what the tests allow.
SECOND_CANCEL_CLEANUP_CAP = 60.0


async def held_after_a_second_cancel(server, cls, patch, stall: float = 20.0) -> float:
    """Seconds a create, cancelled while its package install runs in the interpreter and
    then cancelled again once its clean-up has begun, holds its caller after that second
    cancel. The interpreter's interrupt and the sandbox's kill each answer `stall`
    seconds late, and the creation's clean-up may wait for the kill that long. The
    sandbox must be gone in the end all the same."""
    import sys

    from vindra_tools.code_interpreter.code_sandbox import code_interpreter_sandbox, opensandbox_sandbox

    patch.setattr(code_interpreter_sandbox, "get_install_code", lambda language, packages: SLEEPER)
    patch.setattr(opensandbox_sandbox, "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", SECOND_CANCEL_CLEANUP_CAP)
    shielded = cls._shielded_rollback

    async def rollback(teardown, *, timeout=SECOND_CANCEL_CLEANUP_CAP):
        await shielded(teardown, timeout=timeout)

    patch.setattr(cls, "_shielded_rollback", staticmethod(rollback))
    module = sys.modules[cls.__module__]
    real_capture, running = module._capture_init, asyncio.Event()

    async def capture(box, init):  # the install cell has its execution id: it runs
        await real_capture(box, init)
        running.set()

    patch.setattr(module, "_capture_init", capture)
    for route in ("interrupt_code", "interrupt_command"):
        server.switches.slow(route, stall)
    server.switches.late("kill_sandbox", stall)
    before = await live_ids(server)
    task = asyncio.ensure_future(start(server, cls, additional_packages=["x"], create_retries=1))
    await asyncio.wait_for(running.wait(), 60)
    task.cancel()

    async def cleaning_up() -> bool:
        return any(server.count(route) for route in ("interrupt_code", "interrupt_command", "kill_sandbox"))

    await wait_until(cleaning_up)
    task.cancel()
    second = time.monotonic()
    await asyncio.wait([task], timeout=3 * stall)
    held = time.monotonic() - second
    assert task.cancelled() or isinstance(task.exception(), asyncio.CancelledError), task

    async def gone() -> bool:
        return not (await live_ids(server) - before)

    await wait_until(gone, timeout=60)
    await settle_rollbacks()
    return held
