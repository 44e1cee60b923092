"""SDK-level fakes of the OpenSandbox SDK for fault injection.

The fakes stand in for the SDK objects the backend talks to (the asynchronous `Sandbox`
class and its handles, the code-interpreter wrapper, the lifecycle manager). Every call
into them is bound against the REAL SDK signature first, so a keyword the SDK would
refuse is refused here too, and every failure they raise is a REAL SDK exception, made
by the SDK's own converter from a REAL httpx error where the SDK would do so.
"""
from __future__ import annotations

import asyncio
import inspect
import itertools
import time
from typing import Any, Awaitable, Callable

import httpx
from code_interpreter import CodeInterpreter
from opensandbox import Sandbox, SandboxManager
from opensandbox.adapters.converter.exception_converter import ExceptionConverter
from opensandbox.exceptions import SandboxApiException
from opensandbox.models.execd import Execution, ExecutionError, ExecutionInit, OutputMessage

from vindra_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb_module
from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox

REAL_CREATE = inspect.signature(Sandbox.create)
REAL_MANAGER_CREATE = inspect.signature(SandboxManager.create)
REAL_CI_CREATE = inspect.signature(CodeInterpreter.create)


def http_error(kind: type[httpx.HTTPError], message: str = "boom", *, url: str = "http://127.0.0.1:9/x"):
    """A real httpx transport error with its request."""
    return kind(message, request=httpx.Request("POST", url))


def sdk_error(cause: BaseException):
    """The SDK exception that the SDK's own converter makes of `cause`, chained as the SDK raises it."""
    error = ExceptionConverter.to_sandbox_exception(cause)
    error.__cause__ = cause
    return error


def not_found():
    return SandboxApiException("API error: HTTP 404", status_code=404)


def execution(
    stdout=(), stderr=(), *, error: tuple[str, str] | None = None, exit_code=None, execution_id=None, code=True
) -> Execution:
    """A real SDK execution record."""
    ex = Execution(id=execution_id, execution_count=None, result=[], error=None, exit_code=exit_code)
    ex._is_code_execution = code
    for text in stdout:
        ex.logs.add_stdout(OutputMessage(text=text, timestamp=0, is_error=False))
    for text in stderr:
        ex.logs.add_stderr(OutputMessage(text=text, timestamp=0, is_error=True))
    if error is not None:
        ex.error = ExecutionError(name=error[0], value=error[1], timestamp=0, traceback=[])
    return ex


class Gates:
    """Named points where a fake call can be held until the test releases it."""

    def __init__(self):
        self.held: dict[str, asyncio.Event] = {}
        self.reached: dict[str, asyncio.Event] = {}

    def hold(self, name: str) -> asyncio.Event:
        self.held[name] = asyncio.Event()
        self.reached.setdefault(name, asyncio.Event())
        return self.held[name]

    async def wait_reached(self, name: str, timeout: float = 30.0) -> None:
        await asyncio.wait_for(self.reached.setdefault(name, asyncio.Event()).wait(), timeout)

    async def point(self, name: str) -> None:
        self.reached.setdefault(name, asyncio.Event()).set()
        if name in self.held:
            await self.held[name].wait()


class FakeService:
    """The remote side: sandboxes that live until killed, and scripts for every call."""

    def __init__(self):
        self.live: set[str] = set()
        self.ids = itertools.count(1)
        self.gates = Gates()
        self.calls: list[tuple[str, tuple, dict]] = []
        self.create_failures: list[BaseException] = []
        # After the server answered the creation request: the SDK's readiness wait fails
        # with this, the SDK kills the sandbox itself (subject to kill_failures) and raises.
        self.fail_after_post: BaseException | None = None
        self.kill_failures: list[BaseException] = []
        self.close_failures: list[BaseException] = []
        self.probe_failures: list[BaseException] = []
        self.interpreter_failures: list[BaseException] = []
        self.jupyter_answers: list[str] = []  # stdout of successive Jupyter probes; "OK" when empty
        self.commands: Callable[[str, Any], Awaitable[Execution]] | None = None
        self.codes: Callable[[str, Any], Awaitable[Execution]] | None = None
        self.interrupts: list[Any] = []
        self.interrupt_failures: list[BaseException] = []
        self.files: dict[str, bytes] = {}
        self.write_batches: list[list] = []
        self.read_delay = 0.0
        self.write_failures: list[BaseException] = []
        self.interpreters: list[FakeInterpreter] = []
        self.orphan_kills: list[str] = []
        self.managers_closed = 0

    def record(self, name: str, *args, **kwargs) -> None:
        self.calls.append((name, args, kwargs))

    def named(self, name: str) -> list[tuple[tuple, dict]]:
        return [(a, k) for n, a, k in self.calls if n == name]

    def kill(self, sandbox_id: str) -> None:
        self.record("kill", sandbox_id)
        if self.kill_failures:
            raise self.kill_failures.pop(0)
        self.live.discard(sandbox_id)


class FakeFiles:
    def __init__(self, service: FakeService):
        self.service = service

    async def create_directories(self, entries):
        self.service.record("create_directories", entries)
        await self.service.gates.point("create_directories")
        if self.service.probe_failures:
            raise self.service.probe_failures.pop(0)

    async def write_files(self, entries):
        self.service.record("write_files", entries)
        if self.service.write_failures:
            raise self.service.write_failures.pop(0)
        self.service.write_batches.append(list(entries))
        for entry in entries:
            self.service.files[entry.path] = entry.data

    async def read_bytes(self, path, *, range_header=None):
        self.service.record("read_bytes", path)
        if self.service.read_delay:
            await asyncio.sleep(self.service.read_delay)
        if path not in self.service.files:
            raise SandboxApiException("API error: HTTP 404: file not found", status_code=404)
        return self.service.files[path]


class FakeCommands:
    def __init__(self, service: FakeService):
        self.service = service

    async def run(self, command, *, opts=None, handlers=None):
        self.service.record("commands.run", command, opts=opts, handlers=handlers)
        if command.startswith("curl -sf "):
            await self.service.gates.point("probe")
            answer = self.service.jupyter_answers.pop(0) if self.service.jupyter_answers else "OK"
            if isinstance(answer, BaseException):
                raise answer
            return execution([answer], code=False)
        await self.service.gates.point("command")
        if self.service.commands is None:
            return execution(exit_code=0, code=False)
        return await self.service.commands(command, opts)


class FakeHandle:
    """An SDK sandbox handle of the fake service."""

    def __init__(self, service: FakeService, sandbox_id: str, connection_config):
        self.service = service
        self.id = sandbox_id
        self.connection_config = connection_config
        self.files = FakeFiles(service)
        self.commands = FakeCommands(service)
        self.closed = 0

    async def kill(self):
        await self.service.gates.point("kill")
        self.service.kill(self.id)

    async def close(self):
        await self.service.gates.point("close")
        self.closed += 1
        self.service.record("close", self.id)
        if self.service.close_failures:
            raise self.service.close_failures.pop(0)


class FakeCodes:
    def __init__(self, service: FakeService):
        self.service = service

    async def run(self, code, *, language=None, context=None, handlers=None):
        self.service.record("codes.run", code, language=language, handlers=handlers)
        if self.service.codes is None:
            return execution()
        return await self.service.codes(code, handlers)

    async def interrupt(self, execution_id):
        self.service.interrupts.append(execution_id)
        await self.service.gates.point("interrupt")
        if self.service.interrupt_failures:
            raise self.service.interrupt_failures.pop(0)


class FakeInterpreter:
    def __init__(self, service: FakeService, sandbox):
        self.sandbox = sandbox
        self.codes = FakeCodes(service)
        self.closed = 0

    async def aclose(self):
        self.closed += 1


def make_sandbox_class(service: FakeService):
    class FakeSandboxClass:
        @classmethod
        async def create(cls, *args, **kwargs):
            bound = REAL_CREATE.bind(*args, **kwargs)  # the real SDK's own refusals
            service.record("Sandbox.create", *args, **kwargs)
            await service.gates.point("Sandbox.create")
            if service.create_failures:
                raise service.create_failures.pop(0)
            sandbox_id = f"sbx-{next(service.ids)}"
            service.live.add(sandbox_id)
            config = bound.arguments.get("connection_config")
            # The server answered the creation request: the SDK's response hooks see it.
            if config is not None:
                request = httpx.Request("POST", config.get_base_url() + "/sandboxes")
                response = httpx.Response(202, json={"id": sandbox_id, "status": {"state": "Pending"}},
                                          request=request)
                for hook in config.event_hooks.get("response", []):
                    await hook(response)
            try:
                # The SDK's readiness wait (endpoint publication).
                if service.fail_after_post is not None:
                    failure, service.fail_after_post = service.fail_after_post, None
                    raise failure
                await service.gates.point("Sandbox.created")
            except BaseException:
                # What the installed SDK does then: one kill of the sandbox it made, its
                # failure only logged, and the original failure goes on.
                try:
                    service.kill(sandbox_id)
                except Exception:
                    pass
                raise
            return FakeHandle(service, sandbox_id, config)

    return FakeSandboxClass


def make_interpreter_class(service: FakeService):
    class FakeInterpreterClass:
        @classmethod
        async def create(cls, *args, **kwargs):
            REAL_CI_CREATE.bind(*args, **kwargs)
            service.record("CodeInterpreter.create", *args, **kwargs)
            await service.gates.point("CodeInterpreter.create")
            if service.interpreter_failures:
                raise service.interpreter_failures.pop(0)
            interpreter = FakeInterpreter(service, kwargs["sandbox"])
            service.interpreters.append(interpreter)
            return interpreter

    return FakeInterpreterClass


def make_manager_class(service: FakeService):
    class FakeManager:
        def __init__(self, config):
            self.config = config

        @classmethod
        async def create(cls, *args, **kwargs):
            bound = REAL_MANAGER_CREATE.bind(*args, **kwargs)
            service.record("SandboxManager.create", *args, **kwargs)
            return cls(bound.arguments.get("connection_config"))

        async def kill_sandbox(self, sandbox_id):
            service.orphan_kills.append(sandbox_id)
            if sandbox_id not in service.live:
                raise not_found()
            service.kill(sandbox_id)

        async def close(self):
            service.managers_closed += 1

    return FakeManager


def install_fakes(monkeypatch, service: FakeService) -> None:
    """Patch the SDK names in the backend module's namespace, as a host would."""
    monkeypatch.setattr(osb_module, "Sandbox", make_sandbox_class(service))
    monkeypatch.setattr(osb_module, "_OSCiInterpreter", make_interpreter_class(service))
    monkeypatch.setattr(osb_module, "SandboxManager", make_manager_class(service))


def ready_instance(service: FakeService, cls=OpenSandbox, **kwargs) -> OpenSandbox:
    """An instance holding a live fake sandbox and kernel wrapper, without going through create."""
    sandbox_id = f"sbx-{next(service.ids)}"
    service.live.add(sandbox_id)
    instance = cls(**kwargs)
    handle = FakeHandle(service, sandbox_id, None)
    instance._sandbox = handle
    instance._interpreter = FakeInterpreter(service, handle)
    return instance


async def create(service: FakeService, cls=OpenSandbox, **kwargs) -> OpenSandbox:
    kwargs.setdefault("create_backoff", 0.01)
    return await cls.create(**kwargs)


async def settle_rollbacks(timeout: float = 30.0) -> None:
    """Wait for rollback teardowns still running in the background."""
    from vindra_tools.code_interpreter.code_sandbox import base_sandbox

    deadline = time.monotonic() + timeout
    while base_sandbox._ROLLBACK_TASKS and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    assert not base_sandbox._ROLLBACK_TASKS


def spans_named(exporter, name: str):
    return [s for s in exporter.get_finished_spans() if s.name == name]


# ---- the synchronous side: snapshots and build sandboxes ------------------------------------

from datetime import datetime, timedelta, timezone  # noqa: E402

from opensandbox.models.sandboxes import (  # noqa: E402
    PagedSnapshotInfos,
    PaginationInfo,
    SnapshotInfo,
    SnapshotStatus,
)
from opensandbox.sync.manager import SandboxManagerSync  # noqa: E402
from opensandbox.sync.sandbox import SandboxSync  # noqa: E402

REAL_MANAGER_SYNC_CREATE = inspect.signature(SandboxManagerSync.create)
REAL_SANDBOX_SYNC_CREATE = inspect.signature(SandboxSync.create)
EPOCH = datetime(2026, 1, 1, tzinfo=timezone.utc)


def snapshot(snapshot_id: str, name: str | None, *, state: str = "Ready", minute: int = 0, message=None):
    return SnapshotInfo(id=snapshot_id, sandbox_id="sbx-src", name=name,
                        status=SnapshotStatus(state=state, message=message),
                        created_at=EPOCH + timedelta(minutes=minute))


class SnapshotStore:
    """The snapshot side of a server, with the synchronous SDK's manager and build sandboxes."""

    def __init__(self):
        self.snapshots: list[SnapshotInfo] = []
        self.page_size_seen: list[int] = []
        self.pages: list[tuple] = []
        self.list_failures: dict[int, BaseException] = {}  # page number -> failure
        self.managers_made = 0
        self.managers_closed = 0
        self.manager_failure: BaseException | None = None
        self.deleted: list[str] = []
        self.delete_failures: dict[str, BaseException] = {}
        self.get_failures: list[BaseException] = []
        self.states: dict[str, list[str]] = {}  # id -> successive states reported by get_snapshot
        self.sandboxes: list[FakeBuildSandbox] = []
        self.create_calls: list[tuple[tuple, dict]] = []
        self.create_failure: BaseException | None = None
        self.install: Execution | BaseException | None = None
        self.commands: list[tuple[str, Any]] = []
        self.snapshot_failure: BaseException | None = None
        self.new_state = "Ready"
        self.clock = 10

    # the manager's operations
    def list_snapshots(self, filter):
        self.pages.append((filter.states, filter.page_size, filter.page))
        if filter.page in self.list_failures:
            raise self.list_failures[filter.page]
        size = filter.page_size
        chosen = [s for s in self.snapshots if filter.states is None or s.status.state in filter.states]
        start = (filter.page - 1) * size
        page = chosen[start:start + size]
        total_pages = max(1, -(-len(chosen) // size))
        return PagedSnapshotInfos(snapshot_infos=page, pagination=PaginationInfo(
            page=filter.page, page_size=size, total_items=len(chosen), total_pages=total_pages,
            has_next_page=filter.page < total_pages))

    def get_snapshot(self, snapshot_id):
        if self.get_failures:
            raise self.get_failures.pop(0)
        found = next(s for s in self.snapshots if s.id == snapshot_id)
        states = self.states.get(snapshot_id)
        if states:
            found.status = SnapshotStatus(state=states.pop(0) if len(states) > 1 else states[0],
                                          message="broken layer")
        return found

    def delete_snapshot(self, snapshot_id):
        if snapshot_id in self.delete_failures:
            raise self.delete_failures[snapshot_id]
        self.deleted.append(snapshot_id)
        self.snapshots = [s for s in self.snapshots if s.id != snapshot_id]

    def manager_class(self):
        store = self

        class FakeManagerSync:
            def __init__(self, config):
                self.connection_config = config
                self.closed = False

            @classmethod
            def create(cls, *args, **kwargs):
                bound = REAL_MANAGER_SYNC_CREATE.bind(*args, **kwargs)
                if store.manager_failure is not None:
                    raise store.manager_failure
                store.managers_made += 1
                return cls(bound.arguments.get("connection_config"))

            def list_snapshots(self, filter):
                return store.list_snapshots(filter)

            def get_snapshot(self, snapshot_id):
                return store.get_snapshot(snapshot_id)

            def delete_snapshot(self, snapshot_id):
                return store.delete_snapshot(snapshot_id)

            def close(self):
                store.managers_closed += 1

        return FakeManagerSync

    def sandbox_class(self):
        store = self

        class FakeSandboxSync:
            @classmethod
            def create(cls, *args, **kwargs):
                REAL_SANDBOX_SYNC_CREATE.bind(*args, **kwargs)
                store.create_calls.append((args, kwargs))
                if store.create_failure is not None:
                    raise store.create_failure
                sandbox = FakeBuildSandbox(store)
                store.sandboxes.append(sandbox)
                return sandbox

        return FakeSandboxSync


class FakeBuildCommands:
    def __init__(self, store: SnapshotStore):
        self.store = store

    def run(self, command, *, opts=None, handlers=None):
        self.store.commands.append((command, opts))
        if isinstance(self.store.install, BaseException):
            raise self.store.install
        return self.store.install if self.store.install is not None else execution(code=False, exit_code=0)


class FakeBuildSandbox:
    def __init__(self, store: SnapshotStore):
        self.store = store
        self.commands = FakeBuildCommands(store)
        self.killed = 0
        self.closed = 0
        self.kill_failure: BaseException | None = None
        self.close_failure: BaseException | None = None

    def create_snapshot(self, name=None):
        if self.store.snapshot_failure is not None:
            raise self.store.snapshot_failure
        self.store.clock += 1
        made = snapshot(f"snap-new-{self.store.clock}", name, state=self.store.new_state, minute=self.store.clock)
        self.store.snapshots.append(made)
        return made

    def kill(self):
        self.killed += 1
        if self.kill_failure is not None:
            raise self.kill_failure

    def close(self):
        self.closed += 1
        if self.close_failure is not None:
            raise self.close_failure
