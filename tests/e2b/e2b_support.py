"""Fakes of the E2B SDK objects the backend talks to, and a real HTTP server for signed URLs.

The fakes take the place of `e2b_code_interpreter.AsyncSandbox` and of the handle's
filesystem and command services. Their methods have the real SDK's signatures (the
conformance test compares them), they build their answers from the real SDK record classes
(`Execution`, `Logs`, `ExecutionError`, `OutputMessage`, `CommandResult`, `WriteInfo`) and
raise what the real SDK raises (listed below). Streamed output is scripted as the chunks the
kernel flushed, not as lines: that is what the SDK's handlers and logs get. The same paths
run through the real SDK against the local E2B server in tests/e2b_server.
"""
from __future__ import annotations

import asyncio
import dataclasses
import http.server
import itertools
import socket
import threading
import time
from typing import Any, Callable, Optional

import httpx
from e2b import CommandExitException, CommandResult, FileType, WriteInfo
from connectrpc.code import Code as RpcCode
from connectrpc.errors import ConnectError as RpcError
from e2b.exceptions import (
    AuthenticationException,
    FileNotFoundException,
    RateLimitException,
    SandboxException,
    ServiceBusyException,
    TimeoutException,
)
from e2b_code_interpreter import Execution, ExecutionError, Logs, OutputMessage

MODULE = "vindra_tools.code_interpreter.code_sandbox.e2b_sandbox"
BUILDER_MODULE = "vindra_tools.code_interpreter.code_template.e2b_template_builder"


# ---- errors as the SDK raises them --------------------------------------------------------------
#
# What the real SDK does (checked against the local E2B server in tests/e2b_server):
# - `AsyncSandbox.create` lets its transport's errors through unwrapped: a slow answer is
#   `httpx.ReadTimeout`, a refused connection `httpx.ConnectError` (after the SDK's own
#   connect retries), a dropped one `httpx.ReadError` / `WriteError` / `RemoteProtocolError`.
#   The SDK retries 429/502/503/504 answers itself before raising; 429 is
#   `RateLimitException`, 503 `ServiceBusyException` (not a `SandboxException`), other
#   statuses `SandboxException`, and an error page that is not JSON `json.JSONDecodeError`.
# - `run_code` raises its `TimeoutException` inside its handler of the transport's timeout
#   (the transport error is the implicit context, not the cause); a dropped stream is the
#   raw `httpx.ReadError` / `RemoteProtocolError`, a refused sandbox port `httpx.ConnectError`.
# - `commands.run`: a dropped stream is connectrpc's own `ConnectError` (not an httpx error),
#   a killed sandbox `SandboxNotRunningException`, a refused port
#   `SandboxUnreachableException` (both `TimeoutException` subclasses).

def _request() -> httpx.Request:
    return httpx.Request("POST", "https://api.e2b.test/sandboxes")


def connect_error(text: str = "[Errno 111] Connection refused") -> httpx.ConnectError:
    return httpx.ConnectError(text, request=_request())


def read_timeout(text: str = "timed out") -> httpx.ReadTimeout:
    return httpx.ReadTimeout(text, request=_request())


def caused(error: BaseException, cause: BaseException) -> BaseException:
    """`error` as raised by `raise error from cause`."""
    error.__cause__ = cause
    error.__suppress_context__ = True
    return error


def sdk_timeout(text: str = "Request timed out") -> TimeoutException:
    """The SDK's timeout as `run_code` raises it: inside its handler of the transport's timeout."""
    error = TimeoutException(text)
    error.__context__ = read_timeout()
    return error


def rate_limited() -> RateLimitException:
    return RateLimitException("429: Rate limit exceeded, please try again later.")


def service_busy() -> ServiceBusyException:
    return ServiceBusyException("503: Service temporarily unavailable, please retry.")


def auth_failed() -> AuthenticationException:
    return AuthenticationException("401: Invalid API key, it must start with 'e2b_'")


def command_stream_dropped() -> RpcError:
    """A command's stream whose connection was reset, as `commands.run` raises it."""
    return RpcError(RpcCode.UNAVAILABLE, "Error reading content: connection reset by peer")


async def swallowing(awaitable, swallow: bool):
    """Await `awaitable`; when `swallow`, a cancellation meanwhile is caught and dropped, as
    the SDK's streams drop one that lands as they end."""
    try:
        await awaitable
    except asyncio.CancelledError:
        if not swallow:
            raise


# ---- scripted runs -----------------------------------------------------------------------------

@dataclasses.dataclass
class Run:
    """What one `run_code` call streams and how it ends.

    `output` is a list of ("stdout" | "stderr", chunk) streamed in order; then the run
    waits on `gate` (if any), raises `raises` (if any), or returns an `Execution` whose logs
    hold the chunks (or `logs` when given) and whose error is `error`.
    """

    output: list = dataclasses.field(default_factory=list)
    error: Optional[ExecutionError] = None
    raises: Optional[BaseException] = None
    gate: Optional[asyncio.Event] = None
    logs: Optional[Logs] = None
    # Like the SDK's stream at its end: a cancellation while waiting on `gate` is dropped.
    swallows_cancel: bool = False


@dataclasses.dataclass
class Command:
    """How one `commands.run` call ends: an answer, or an exception."""

    stdout: Optional[str] = ""
    stderr: Optional[str] = ""
    raises: Optional[BaseException] = None
    gate: Optional[asyncio.Event] = None
    # As in a real sandbox, a command whose caller stopped waiting runs on until killed.
    runs_on_when_dropped: bool = True
    swallows_cancel: bool = False  # see `Run`
    start_gate: Optional[asyncio.Event] = None  # the start waits for it (the command does not run yet)
    start_raises: Optional[BaseException] = None  # the start fails: no command runs


class FakeService:
    """The remote side: sandboxes that live until killed, and scripts for every call."""

    def __init__(self):
        self.sandboxes: list[FakeAsyncSandbox] = []
        self.create_calls: list[dict] = []
        self.create_failures: list[BaseException] = []  # raised by the next creations, in order
        self.create_gate: Optional[asyncio.Event] = None
        self.create_started = asyncio.Event()
        self.runs: list[Run] = []  # consumed by run_code, in order
        self.run_calls: list[tuple[str, dict]] = []
        self.run_started = asyncio.Event()
        self.commands: list[Command] = []
        self.command_calls: list[tuple[str, dict]] = []
        self.running: dict[int, FakeCommandHandle] = {}  # commands still running, by pid
        self.command_kills: list[int] = []
        self.command_kill_error: Optional[BaseException] = None
        self.command_kill_gate: Optional[asyncio.Event] = None
        self._pids = itertools.count(100)
        self.kill_failures: list[BaseException] = []
        self.kill_gate: Optional[asyncio.Event] = None
        self.kill_calls = 0
        self.kill_started = asyncio.Event()
        self.files: dict[str, bytes] = {}
        self.read_calls: list[tuple[str, dict]] = []
        self.read_delay = 0.0
        self.read_gate: Optional[asyncio.Event] = None
        self.read_started = asyncio.Event()
        self.read_swallows_cancel = False  # see `Run`
        self.read_error: Optional[BaseException] = None
        self.write_calls: list[list] = []
        self.write_confirms: Optional[int] = None  # answer with this many entries instead of all
        self.write_error: Optional[BaseException] = None
        self.write_gate: Optional[asyncio.Event] = None
        self.write_swallows_cancel = False  # see `Run`
        self.download_url: Optional[Callable[[str], Any]] = None  # path -> URL or awaitable; None: no signed URLs
        self.set_timeout_calls: list[Any] = []
        self.set_timeout_error: Optional[BaseException] = None
        self.set_timeout_gate: Optional[asyncio.Event] = None
        self.set_timeout_swallows_cancel = False  # see `Run`
        self._ids = itertools.count(1)

    async def kill_command(self, pid: int) -> bool:
        self.command_kills.append(pid)
        if self.command_kill_gate is not None:
            await self.command_kill_gate.wait()
        if self.command_kill_error is not None:
            raise self.command_kill_error
        handle = self.running.pop(pid, None)
        if handle is None:
            return False
        handle._killed.set()
        return True

    @property
    def live(self) -> list[str]:
        return [s.sandbox_id for s in self.sandboxes if s.alive]

    def bind(self) -> type:
        """A sandbox class whose `create` makes sandboxes of this service."""
        return type("AsyncSandbox", (FakeAsyncSandbox,), {"service": self})


class FakeFilesystem:
    def __init__(self, service: FakeService):
        self._service = service

    async def read(self, path, format="text", user=None, request_timeout=None, gzip=False, stream_idle_timeout=None):
        service = self._service
        service.read_calls.append((path, {"format": format, "request_timeout": request_timeout}))
        service.read_started.set()
        if service.read_delay:
            await asyncio.sleep(service.read_delay)
        if service.read_gate is not None:
            await swallowing(service.read_gate.wait(), service.read_swallows_cancel)
        if service.read_error is not None:
            raise service.read_error
        if path not in service.files:
            raise FileNotFoundException(f"path '{path}' does not exist")
        data = service.files[path]
        return bytearray(data) if format == "bytes" else data.decode()

    async def write_files(self, files, user=None, request_timeout=None, gzip=False, use_octet_stream=None,
                          metadata=None):
        service = self._service
        service.write_calls.append(list(files))
        if service.write_gate is not None:
            await swallowing(service.write_gate.wait(), service.write_swallows_cancel)
        if service.write_error is not None:
            raise service.write_error
        written = [WriteInfo(name=f["path"].rsplit("/", 1)[-1], type=FileType.FILE, path=f["path"]) for f in files]
        for f in files:
            service.files[f["path"]] = f["data"]
        if service.write_confirms is not None:
            written = written[: service.write_confirms]
        return written


class FakeCommands:
    def __init__(self, service: FakeService):
        self._service = service

    async def run(self, cmd, background=None, envs=None, user=None, cwd=None, on_stdout=None, on_stderr=None,
                  stdin=None, timeout=60, request_timeout=None, *, retain_output=True, shell=None):
        service = self._service
        kwargs = {"timeout": timeout}
        if envs is not None:
            kwargs["envs"] = envs
        if request_timeout is not None:
            kwargs["request_timeout"] = request_timeout
        service.command_calls.append((cmd, kwargs))
        script = service.commands.pop(0) if service.commands else Command()
        if script.start_gate is not None:
            await script.start_gate.wait()
        if script.start_raises is not None:
            raise script.start_raises
        handle = FakeCommandHandle(service, script, next(service._pids))
        return handle if background else await handle.wait()

    async def kill(self, pid, request_timeout=None) -> bool:
        return await self._service.kill_command(pid)


class FakeCommandHandle:
    """Plays `AsyncCommandHandle`: a started command that `wait` waits for and `kill` ends."""

    def __init__(self, service: FakeService, script: Command, pid: int):
        self._service = service
        self._script = script
        self._pid = pid
        self._killed = asyncio.Event()
        service.running[pid] = self

    @property
    def pid(self) -> int:
        return self._pid

    async def wait(self):
        script = self._script
        try:
            if script.gate is not None:
                gate = asyncio.ensure_future(script.gate.wait())
                killed = asyncio.ensure_future(self._killed.wait())
                try:
                    await swallowing(asyncio.wait([gate, killed], return_when=asyncio.FIRST_COMPLETED),
                                     script.swallows_cancel)
                finally:
                    gate.cancel()
                    killed.cancel()
                if self._killed.is_set():
                    raise CommandExitException(stderr="", stdout="", exit_code=-1, error="signal: killed")
            if script.raises is not None:
                raise script.raises
            return CommandResult(stderr=script.stderr, stdout=script.stdout, exit_code=0, error=None)
        finally:
            if not script.runs_on_when_dropped or self._killed.is_set():
                self._service.running.pop(self._pid, None)

    async def kill(self) -> bool:
        return await self._service.kill_command(self._pid)


class FakeAsyncSandbox:
    """Plays `e2b_code_interpreter.AsyncSandbox` for one service (see `FakeService.bind`)."""

    service: FakeService

    def __init__(self, sandbox_id: str):
        self._sandbox_id = sandbox_id
        self.alive = True
        self._filesystem = FakeFilesystem(self.service)
        self._commands = FakeCommands(self.service)

    @property
    def sandbox_id(self) -> str:
        return self._sandbox_id

    @property
    def files(self) -> FakeFilesystem:
        return self._filesystem

    @property
    def commands(self) -> FakeCommands:
        return self._commands

    @classmethod
    async def create(cls, template=None, timeout=None, metadata=None, envs=None, secure=None,
                     allow_internet_access=None, mcp=None, network=None, iam=None, lifecycle=None,
                     volume_mounts=None, logger=None, idempotency_key=None, *, cpu_count=None, **opts):
        service = cls.service
        call = {"template": template, "timeout": timeout, **opts}
        for name, value in (("metadata", metadata), ("envs", envs), ("secure", secure)):
            if value is not None:
                call[name] = value
        service.create_calls.append(call)
        service.create_started.set()
        if service.create_gate is not None:
            await service.create_gate.wait()
        if service.create_failures:
            raise service.create_failures.pop(0)
        sandbox = cls(f"sbx-{next(service._ids)}")
        service.sandboxes.append(sandbox)
        return sandbox

    async def kill(self, **opts) -> bool:
        service = self.service
        service.kill_calls += 1
        service.kill_started.set()
        if service.kill_gate is not None:
            await service.kill_gate.wait()
        if service.kill_failures:
            raise service.kill_failures.pop(0)
        was_alive, self.alive = self.alive, False
        return was_alive

    async def set_timeout(self, timeout, **opts) -> None:
        self.service.set_timeout_calls.append(timeout)
        if self.service.set_timeout_gate is not None:
            await swallowing(self.service.set_timeout_gate.wait(), self.service.set_timeout_swallows_cancel)
        if self.service.set_timeout_error is not None:
            raise self.service.set_timeout_error

    def download_url(self, path, user=None, use_signature_expiration=None):
        if self.service.download_url is None:
            raise AssertionError("this sandbox has no signed URLs")
        return self.service.download_url(path)

    async def run_code(self, code, language=None, context=None, on_stdout=None, on_stderr=None, on_result=None,
                       on_error=None, envs=None, timeout=None, request_timeout=None):
        service = self.service
        kwargs = {"language": language, "timeout": timeout}
        if envs is not None:
            kwargs["envs"] = envs
        service.run_calls.append((code, kwargs))
        service.run_started.set()
        script = service.runs.pop(0) if service.runs else Run()
        execution = Execution()
        for number, (stream, chunk) in enumerate(script.output):
            message = OutputMessage(chunk, number, stream == "stderr")
            getattr(execution.logs, stream).append(chunk)
            handler = on_stdout if stream == "stdout" else on_stderr
            if handler is not None:
                answer = handler(message)
                if asyncio.iscoroutine(answer):
                    await answer
        if script.gate is not None:
            await swallowing(script.gate.wait(), script.swallows_cancel)
        if script.raises is not None:
            raise script.raises
        if script.logs is not None:
            execution.logs = script.logs
        execution.error = script.error
        return execution


class NoSignedUrlSandbox(FakeAsyncSandbox):
    """A handle that offers no signed-URL operation."""

    download_url = None


# ---- a real HTTP server for signed URLs ------------------------------------------------------

class FileServer:
    """Serves signed-URL downloads on 127.0.0.1 from a thread.

    Paths: `/files/<name>` serves `self.files[name]` with 200 (404 when missing);
    `/status/<code>` answers that status; `/slow/<seconds>` waits that long before a 200;
    `/drop` closes the connection without an answer. Every request is recorded.
    """

    def __init__(self):
        self.files: dict[str, bytes] = {}
        self.requests: list[tuple[str, dict]] = []
        self._release = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append((self.path, dict(self.headers)))
                parts = self.path.split("?")[0].strip("/").split("/", 1)
                kind, arg = parts[0], (parts[1] if len(parts) > 1 else "")
                if kind == "drop":
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if kind == "slow":
                    server._release.wait(float(arg))
                    return self._answer(200, b"late")
                if kind == "status":
                    code = int(arg)
                    headers = {"Location": "/files/moved"} if 300 <= code < 400 else {}
                    return self._answer(code, b"", headers)
                if kind == "files" and arg in server.files:
                    return self._answer(200, server.files[arg])
                return self._answer(404, b"not found")

            def _answer(self, code, body, headers=None):
                try:
                    self.send_response(code)
                    for key, value in (headers or {}).items():
                        self.send_header(key, value)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up first (a timeout or a cancellation)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass

        self._server = Server(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def base(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def url(self, path: str) -> str:
        return self.base + path

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._release.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)


def closed_port_url() -> str:
    """A URL on 127.0.0.1 where nothing listens: connecting is refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/files/x"


# ---- helpers -------------------------------------------------------------------------------

async def settle(condition, rounds: int = 2000):
    """Let the loop run until `condition()` holds."""
    for _ in range(rounds):
        if condition():
            return
        await asyncio.sleep(0)
    raise AssertionError("condition never held")


class RecordingSleep:
    """Stands in for `asyncio.sleep` in the retry helpers: records pauses, yields once."""

    def __init__(self):
        self.pauses: list[float] = []
        self.gate: Optional[asyncio.Event] = None
        self.started = asyncio.Event()

    async def __call__(self, delay, result=None):
        self.pauses.append(delay)
        self.started.set()
        if self.gate is not None:
            await self.gate.wait()
        await asyncio.sleep(0)
        return result


class AsyncioWith:
    """`asyncio` with some names replaced, for patching a module's `asyncio` attribute."""

    def __init__(self, **replacements):
        self._replacements = replacements

    def __getattr__(self, name):
        if name in self._replacements:
            return self._replacements[name]
        return getattr(asyncio, name)


def elapsed(start: float) -> float:
    return time.monotonic() - start
