"""Support of the OpenSandbox Lite tests.

End to end: `OpenSandboxLite` through the REAL OpenSandbox SDK against the local
OpenSandbox server (`opensandbox_server`), whose sandboxes run the REAL relay and
daemon as local processes. `lite` is one such sandbox; its finalizer terminates it and
checks with psutil that no daemon of it is left.

At the SDK level: `ScriptedSandbox` stands in for the SDK's sandbox handle where the
server cannot produce a case. Its command runs feed the REAL SDK event dispatcher with
execd events, so handlers, logs and exit codes come out as the SDK makes them, and its
failures are REAL SDK exceptions made by the SDK's own converter.
"""
from __future__ import annotations

import asyncio
import time
from typing import Any, Callable

import httpx
import pytest_asyncio
from opensandbox.adapters.converter.command_execution import infer_foreground_exit_code
from opensandbox.adapters.converter.event_node import EventNode
from opensandbox.adapters.converter.exception_converter import ExceptionConverter
from opensandbox.adapters.converter.execution_event_dispatcher import ExecutionEventDispatcher
from opensandbox.models.execd import Execution

from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite

REPORT_MARK = "ZQ_LITE_REPORT:"
DAEMON_PATH = "/tmp/.zq_lite_daemon.py"
CLIENT_PATH = "/tmp/.zq_lite_client.py"
RELAY_PATH = "/tmp/.zq_lite_relay.py"
PID_PATH = "/tmp/.zq_lite.pid"
# Safety nets only: every wait below ends as soon as its condition holds.
DEADLINE = 60.0


async def start(server, cls=OpenSandboxLite, **kwargs):
    kwargs.setdefault("sandbox_timeout", 300)
    kwargs.setdefault("create_backoff", 0.2)
    return await cls.create(**server.sdk_kwargs(), **kwargs)


def daemons(server, sandbox_id: str) -> list:
    """psutil processes of the sandbox's interpreter daemons that still run."""
    import psutil

    found = []
    for proc in server.processes():
        try:
            if proc.environ().get("OSB_LOCAL_SANDBOX", "").endswith(":" + sandbox_id) and any(
                    arg.endswith("_daemon.py") for arg in proc.cmdline()) and proc.status() != psutil.STATUS_ZOMBIE:
                found.append(proc)
        except psutil.Error:
            continue
    return found


async def wait_until(condition: Callable[[], Any], timeout: float = DEADLINE, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if asyncio.iscoroutine(value):
            value = await value
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        await asyncio.sleep(0.05)


async def end_and_check(server, sandbox) -> None:
    """Terminate the sandbox; none of its daemons may outlive it."""
    sandbox_id = sandbox.sandbox_id
    await sandbox.terminate()
    if sandbox_id is not None:
        await wait_until(lambda: not daemons(server, sandbox_id), what=f"the daemons of {sandbox_id} to end")


async def settle_rollbacks(timeout: float = DEADLINE) -> None:
    """Wait for creation rollbacks still running in the background."""
    from vindra_tools.code_interpreter.code_sandbox import base_sandbox

    await wait_until(lambda: not base_sandbox._ROLLBACK_TASKS, timeout, "rollbacks to finish")


@pytest_asyncio.fixture
async def lite(opensandbox_server):
    """A ready Lite sandbox on the local server; ended, with its daemons, afterwards."""
    sandbox = await start(opensandbox_server)
    try:
        yield sandbox
    finally:
        await end_and_check(opensandbox_server, sandbox)


async def until_not_busy(sandbox, code: str, seconds: float = 30.0, **kwargs):
    """Run `code` once the daemon has let go of an earlier cell (bounded)."""
    deadline = time.monotonic() + seconds
    while True:
        result = await sandbox.execute_code(code, **kwargs)
        if "session is busy" not in result.error or time.monotonic() > deadline:
            return result
        await asyncio.sleep(0.1)


# ---- the SDK level ------------------------------------------------------------------------------


def http_error(kind: type[httpx.HTTPError], message: str = "boom"):
    return kind(message, request=httpx.Request("POST", "http://127.0.0.1:9/command"))


def sdk_error(cause: BaseException) -> BaseException:
    """The SDK exception its own converter makes of `cause`, chained as the SDK raises it."""
    error = ExceptionConverter.to_sandbox_exception(cause)
    error.__cause__ = cause
    return error


def event(kind: str, **fields) -> dict:
    return {"type": kind, "timestamp": 0, **fields}


def relay_events(nonce: str, *, out=(), err=(), report: dict | None = None, exit_code: int = 0,
                 execution_id: str = "exec-1") -> list[dict]:
    """The execd events of one relay run: relayed lines as given, the report line last."""
    events = [event("init", text=execution_id)]
    events += [event("stdout", text=line) for line in out]
    events += [event("stderr", text=line) for line in err]
    if report is not None:
        import json

        events.append(event("stderr", text=REPORT_MARK + nonce + ":" + json.dumps(report)))
    if exit_code:
        events.append(event("error", error={"ename": "CommandExecError", "evalue": str(exit_code),
                                            "traceback": [], "exit_code": exit_code}))
    else:
        events.append(event("execution_complete", execution_time=1))
    return events


async def dispatch(events: list[dict], handlers) -> Execution:
    """An execution built by the SDK's own dispatcher, as `commands.run` builds it."""
    execution = Execution(id=None, execution_count=None, result=[], error=None)
    dispatcher = ExecutionEventDispatcher(execution, handlers)
    for item in events:
        await dispatcher.dispatch(EventNode(**item))
    execution.exit_code = infer_foreground_exit_code(execution)
    return execution


class ScriptedFiles:
    def __init__(self, box: "ScriptedSandbox"):
        self.box = box

    async def write_files(self, entries):
        self.box.calls.append(("write_files", [(e.path, e.data) for e in entries]))
        if self.box.write_failures:
            raise self.box.write_failures.pop(0)


class ScriptedCommands:
    def __init__(self, box: "ScriptedSandbox"):
        self.box = box

    async def run(self, command, *, opts=None, handlers=None):
        self.box.calls.append(("run", command, opts))
        answer = self.box.answer(command, opts)
        if asyncio.iscoroutine(answer):
            answer = await answer
        if isinstance(answer, BaseException):
            raise answer
        return await dispatch(answer, handlers)

    async def interrupt(self, execution_id):
        self.box.calls.append(("interrupt", execution_id))
        if self.box.interrupt_failures:
            raise self.box.interrupt_failures.pop(0)


class ScriptedSandbox:
    """An SDK sandbox handle whose command runs answer from `answer(command, opts)`:
    a list of execd events, an exception to raise, or a coroutine giving either."""

    def __init__(self, answer: Callable[[str, Any], Any] | None = None):
        self.id = "sbx-scripted"
        self.calls: list[tuple] = []
        self.write_failures: list[BaseException] = []
        self.interrupt_failures: list[BaseException] = []
        self.answer = answer or (lambda command, opts: relay_events("", report=None))
        self.files = ScriptedFiles(self)
        self.commands = ScriptedCommands(self)

    def named(self, name: str) -> list[tuple]:
        return [call for call in self.calls if call[0] == name]


def scripted_lite(answer=None) -> tuple[OpenSandboxLite, ScriptedSandbox]:
    sandbox = OpenSandboxLite()
    handle = ScriptedSandbox(answer)
    sandbox._sandbox = handle
    return sandbox, handle


def nonce_of(command: str) -> str:
    """The nonce of a relay `run` command line."""
    return command.split()[-1]
