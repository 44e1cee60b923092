"""A local OpenSandbox server for the tests.

``LocalOpenSandboxServer`` speaks, on 127.0.0.1, the part of the OpenSandbox
lifecycle API (``/v1/sandboxes``, ``/v1/snapshots``...) and of the in-sandbox
execd API (``/ping``, ``/command``, ``/files/...``, ``/directories``,
``/code/...``) that the ``opensandbox`` and ``opensandbox-code-interpreter``
SDKs call, with the same paths, bodies, headers, status codes, error bodies
(``{"code": ..., "message": ...}``) and streamed events (execd's bare JSON
frames separated by blank lines) as the SDKs' generated clients expect. The
real SDKs therefore run against it unpatched.

Two listening ports: the lifecycle port (``domain``) and an execd port. The
endpoint of every sandbox port resolves to the execd port under the path
``/sandboxes/<id>/proxy/<port>``, with a per-sandbox token header that every
execd request must carry, so a switch can refuse one plane and not the other.

Sandboxes are local. Each one has a private temporary directory standing for
its root filesystem; shell commands run as real local processes, files are
read and written for real, and code contexts are real Jupyter kernels
(``jupyter_client`` + ``ipykernel``). Processes in a sandbox get a clean
environment: ``PATH`` starts with the directory of the interpreter that runs
the tests (so ``python3`` has IPython), ``HOME`` is ``/root``, plus the
sandbox's ``env`` and the command's ``envs``. The host's Python installation
is read-only there, so ``pip install`` goes to a sandbox-owned directory
(``PIP_TARGET``) that ``PYTHONPATH`` names: an install made in a sandbox is
importable by its commands and kernels, survives in its snapshots, and never
touches the test environment.

How sandbox paths are kept apart ("isolation"):

``namespace`` (used wherever ``unshare``/``nsenter`` work, as root or through
an unprivileged user namespace): every sandbox gets its own mount, PID and
network namespace, held by ``osb_ns_holder.py``. Inside, ``/tmp``, ``/home``,
``/root`` and any new top-level directory (``/workspace``, ``/files``...)
live in the sandbox's own tree; every other top-level directory of the host
(``/usr``, ``/etc``, the checkout with the test virtualenv...) is bound
read-only at its own place. Commands and kernels run chrooted in that view,
so absolute paths need no rewriting: ``/tmp/x`` written by the file API is
``/tmp/x`` for a command and for kernel code, and two sandboxes' ``/tmp``
never meet. Each sandbox also has its own loopback, so the in-sandbox Jupyter
stand-in listens on the fixed port 44771 in every sandbox at once. Killing
the namespace's init ends every process the sandbox started, daemons that
left their session included.

``mapped`` (fallback when namespaces are not available): the file API maps
absolute paths the same way (sandbox-owned trees under the root), commands
run on the host with their working directory mapped and with the
sandbox-owned prefixes (``/tmp/``, ``/home/``, ``/root/``) and the Jupyter
address rewritten in the command text; kernel code sees host paths. Good
enough for the relay commands of the Lite backend, weaker than a namespace.

The Jupyter server that a backend starts with the code-interpreter image's
entrypoint (``bash /opt/opensandbox/code-interpreter.sh``) and probes with
``curl -sf http://127.0.0.1:44771/api`` (or the SDK's
``bash -c 'exec 3<>/dev/tcp/127.0.0.1/44771'``) is satisfied like this: the
server recognises that entrypoint, starts the sandbox's default Python kernel
and, once the kernel answers, starts a small HTTP stand-in inside the sandbox
listening on 127.0.0.1:44771 that answers ``GET /api``. Probes therefore fail
until the kernel is ready, then succeed. Any other entrypoint (``tail -f
/dev/null``...) is run for real as the sandbox's main process.

Switches (``server.switches``) are settable from tests: slow answers, late
answers (the request took effect, the answer waits), error answers, dropped
connections (before the answer or after N streamed events),
refused connections per plane, sandboxes that never become ready, a Jupyter
stand-in that starts late or never, snapshot readiness, command output split
at carriage returns (as the real service splits it), commands that outlive a
client that went away (as behind a proxy that does not pass the disconnect
on). Every request is
recorded (``server.requests``, ``server.calls(route)``, ``server.count``).
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import datetime as _dt
import json
import os
import posixpath
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from typing import Any, AsyncIterator, Callable
from urllib.parse import parse_qs, unquote, urlsplit

import h11

try:
    from process_identity import ProcessId, end_kernel, signal_group
except ModuleNotFoundError:  # imported from outside the tests: the test tree's shared helpers lie one folder up
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from process_identity import ProcessId, end_kernel, signal_group

HOLDER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "osb_ns_holder.py")

EXECD_PORT = 44772
EGRESS_PORT = 18080
JUPYTER_PORT = 44771
# Top-level directories a sandbox always owns; every other top-level name
# that the host does not have is owned as well.
OWNED_TOP_LEVEL = ("tmp", "home", "root")
MARKER_ENV = "OSB_LOCAL_SANDBOX"
# The host's Python installation is read-only inside a sandbox; pip installs
# made in the sandbox (a backend's package set-up, a snapshot build) land in
# this sandbox-owned directory, which every sandbox process has on its path.
SANDBOX_SITE_DIR = "/root/.local/osb-site-packages"
ENDPOINT_TOKEN_HEADER = "X-Osb-Local-Token"
BUSY_EVENT = {"code": "RUNTIME_ERROR", "message": "error running codes session is busy"}

_JUPYTER_STANDIN = r"""
import http.server, json, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.split("?")[0].rstrip("/") == "/api":
            body = json.dumps({"version": "2.14.0"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
        else:
            body = b'{"message": "Not Found"}'
            self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
"""


def _now_ms() -> int:
    return int(time.time() * 1000)


def _iso(ts: float) -> str:
    return _dt.datetime.fromtimestamp(ts, _dt.timezone.utc).isoformat().replace("+00:00", "Z")


def _parse_iso(text: str) -> float:
    return _dt.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


# --------------------------------------------------------------------------
# Isolation probing
# --------------------------------------------------------------------------


def _unshare_prefix() -> list[str]:
    unshare = shutil.which("unshare") or "unshare"
    argv = [unshare]
    if os.geteuid() != 0:
        argv += ["--user", "--map-root-user"]
    return argv + ["--mount", "--propagation", "private", "--pid", "--net", "--fork"]


def detect_isolation() -> str:
    """``namespace`` when this machine lets us make mount/PID/net namespaces."""
    if not (shutil.which("unshare") and shutil.which("nsenter") and os.path.exists("/proc/self/ns/mnt")):
        return "mapped"
    try:
        probe = subprocess.run(
            _unshare_prefix() + ["true"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=20,
        )
    except (OSError, subprocess.SubprocessError):
        return "mapped"
    return "namespace" if probe.returncode == 0 else "mapped"


# --------------------------------------------------------------------------
# Errors, requests and switches
# --------------------------------------------------------------------------


class ApiError(Exception):
    """An error answer in the SDK's error body shape."""

    def __init__(self, status: int, code: str, message: str):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


@dataclasses.dataclass
class Request:
    method: str
    path: str
    query: dict[str, list[str]]
    headers: dict[str, str]
    body: bytes
    listener: str
    route: str = ""
    params: dict[str, str] = dataclasses.field(default_factory=dict)
    sandbox_id: str | None = None
    time: float = dataclasses.field(default_factory=time.time)

    def q(self, name: str, default: str | None = None) -> str | None:
        values = self.query.get(name)
        return values[0] if values else default

    @property
    def json(self) -> Any:
        if not self.body:
            return None
        try:
            return json.loads(self.body)
        except ValueError:
            return None


@dataclasses.dataclass
class Response:
    status: int = 200
    body: bytes = b""
    content_type: str | None = "application/json"
    headers: dict[str, str] = dataclasses.field(default_factory=dict)
    stream: AsyncIterator[bytes] | None = None
    on_drop: Callable[[], None] | None = None
    drop_after: int | None = None


def _json(payload: Any, status: int = 200, headers: dict[str, str] | None = None) -> Response:
    return Response(status=status, body=json.dumps(payload).encode(), headers=headers or {})


def _empty(status: int = 200) -> Response:
    return Response(status=status, body=b"", content_type=None)


@dataclasses.dataclass
class _Rule:
    route: str
    action: str
    times: int | None
    when: Callable[[Request], bool] | None
    seconds: float = 0.0
    status: int = 500
    code: str = ""
    message: str = ""
    after_events: int | None = None
    used: int = 0

    def matches(self, request: Request) -> bool:
        if self.route not in ("*", request.route):
            return False
        if self.times is not None and self.used >= self.times:
            return False
        if self.when is not None and not self.when(request):
            return False
        return True


class Switches:
    """Faults and pacing the tests switch on; ``reset`` turns everything off.

    Routes are the names recorded on every request (see ``ROUTES``); ``"*"``
    matches any route. ``times`` limits how many requests a rule applies to,
    ``when`` narrows it with a predicate on the recorded ``Request`` (for
    example ``lambda r: "curl" in r.json["command"]``).
    """

    def __init__(self, server: "LocalOpenSandboxServer"):
        self._server = server
        self._lock = threading.Lock()
        self._rules: list[_Rule] = []
        self.never_ready = False
        self.jupyter_delay = 0.0
        self.jupyter_never_starts = False
        self.snapshot_ready_delay = 0.2
        self.snapshot_fails = False
        # Command output is also split at carriage returns, as the real service does.
        self.split_carriage_returns = False
        # A client that goes away leaves its command running, as behind a proxy that
        # does not pass the disconnect on; only an interrupt or the time limit ends it.
        self.commands_outlive_clients = False

    def reset(self) -> None:
        with self._lock:
            self._rules.clear()
        self.never_ready = False
        self.jupyter_delay = 0.0
        self.jupyter_never_starts = False
        self.snapshot_ready_delay = 0.2
        self.snapshot_fails = False
        self.split_carriage_returns = False
        self.commands_outlive_clients = False
        self._server._accept_all()

    def _add(self, rule: _Rule) -> _Rule:
        if rule.route != "*" and rule.route not in ROUTES:
            raise ValueError(f"unknown route {rule.route!r}; known: {sorted(ROUTES)}")
        with self._lock:
            self._rules.append(rule)
        return rule

    def slow(self, route: str, seconds: float, *, times: int | None = None, when=None) -> None:
        """Wait ``seconds`` before answering (before the first streamed byte)."""
        self._add(_Rule(route, "slow", times, when, seconds=seconds))

    def late(self, route: str, seconds: float, *, times: int | None = None, when=None) -> None:
        """Handle the request at once, then wait ``seconds`` before answering.

        What the request did stands even when the client leaves meanwhile, as on a
        real server: a sandbox is made, a kill lands, and the answer never arrives.
        """
        self._add(_Rule(route, "late", times, when, seconds=seconds))

    def fail(
        self,
        route: str,
        status: int = 500,
        *,
        code: str | None = None,
        message: str | None = None,
        times: int | None = None,
        when=None,
    ) -> None:
        """Answer ``status`` with an ``{"code", "message"}`` body instead."""
        self._add(
            _Rule(
                route,
                "fail",
                times,
                when,
                status=status,
                code=code or f"LOCAL::HTTP_{status}",
                message=message or f"injected failure ({status})",
            )
        )

    def drop(self, route: str, *, after_events: int | None = None, times: int | None = None, when=None) -> None:
        """Close the connection without a complete answer.

        Without ``after_events`` the request is dropped before it is handled
        (nothing runs). With it, a streamed answer (``run_command``,
        ``run_code``) sends that many events and then breaks; the command or
        cell itself goes on in the sandbox, as it would behind a broken proxy.
        """
        self._add(_Rule(route, "drop", times, when, after_events=after_events))

    def refuse(self, plane: str = "all") -> None:
        """Stop listening on ``"lifecycle"``, ``"execd"`` or ``"all"`` ports.

        Open keep-alive connections of that plane are cut as well, so the next
        request of any client meets a refused connection.
        """
        self._server._refuse(plane)

    def accept(self, plane: str = "all") -> None:
        self._server._accept(plane)

    def _take(self, request: Request) -> list[_Rule]:
        taken = []
        with self._lock:
            for rule in self._rules:
                if rule.matches(request):
                    rule.used += 1
                    taken.append(rule)
        return taken


ROUTES = {
    "create_sandbox",
    "list_sandboxes",
    "get_sandbox",
    "kill_sandbox",
    "endpoint",
    "renew",
    "pause",
    "resume",
    "create_snapshot",
    "list_snapshots",
    "get_snapshot",
    "delete_snapshot",
    "metrics_event",
    "ping",
    "run_command",
    "interrupt_command",
    "command_status",
    "command_logs",
    "upload",
    "download",
    "files_info",
    "remove_files",
    "move_files",
    "chmod",
    "make_dirs",
    "remove_dirs",
    "list_dir",
    "create_context",
    "list_contexts",
    "get_context",
    "delete_context",
    "delete_contexts",
    "run_code",
    "interrupt_code",
    "jupyter",
    "egress",
    "not_found",
}


# --------------------------------------------------------------------------
# Sandboxes
# --------------------------------------------------------------------------


def _event(kind: str, **fields: Any) -> bytes:
    payload = {"type": kind, "timestamp": _now_ms(), **fields}
    return json.dumps(payload).encode() + b"\n\n"


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _mode_bits(mode: Any, default: int) -> int:
    """execd takes permissions written as octal digits in a decimal number (755)."""
    if mode is None:
        return default
    text = str(int(mode))
    try:
        return int(text, 8)
    except ValueError:
        return int(mode) & 0o7777


class _LineSplitter:
    """Cuts a byte stream into text lines, as execd streams command output.

    With ``split_cr`` a lone carriage return ends a line too (and ``\\r\\n``
    ends one line), as the real command service splits a stream.
    """

    MAX_PIECE = 1 << 20

    def __init__(self, keep_newline: bool, split_cr: bool = False):
        self._buffer = bytearray()
        self._keep = keep_newline
        self._split_cr = split_cr

    def _next_break(self) -> tuple[int, int] | None:
        """(end of the line's text, end of its terminator), or None for no complete line yet."""
        newline = self._buffer.find(b"\n")
        if not self._split_cr:
            return (newline, newline + 1) if newline >= 0 else None
        cr = self._buffer.find(b"\r", 0, newline if newline >= 0 else len(self._buffer))
        if cr < 0:
            return (newline, newline + 1) if newline >= 0 else None
        if cr + 1 == len(self._buffer):
            return None  # a line feed may still follow
        return (cr, cr + 2) if self._buffer[cr + 1] == 0x0A else (cr, cr + 1)

    def feed(self, data: bytes) -> list[str]:
        self._buffer.extend(data)
        lines = []
        while True:
            cut = self._next_break()
            if cut is None:
                break
            text_end, end = cut
            raw = bytes(self._buffer[: end if self._keep else text_end])
            del self._buffer[:end]
            lines.append(raw.decode("utf-8", errors="replace"))
        if len(self._buffer) >= self.MAX_PIECE:
            raw = bytes(self._buffer)
            self._buffer.clear()
            lines.append(raw.decode("utf-8", errors="replace"))
        return lines

    def flush(self) -> list[str]:
        if not self._buffer:
            return []
        raw = bytes(self._buffer)
        self._buffer.clear()
        if self._split_cr and raw.endswith(b"\r") and not self._keep:
            raw = raw[:-1]
        return [raw.decode("utf-8", errors="replace")]


def _noted(process: asyncio.subprocess.Process) -> asyncio.subprocess.Process:
    """`process`, just started by this server, with its `ProcessId` as ``identity`` (None when
    it has already ended and been reaped). The id alone may name another process later."""
    process.identity = ProcessId.of(process.pid)
    return process


def _kill_group(process: asyncio.subprocess.Process | None, sig: int = signal.SIGKILL) -> None:
    """Signal the group that `process` (started in a session of its own by `LocalSandbox.spawn`)
    leads, what it started included, as long as its exit has not been taken in. A child
    watcher thread reaps the process before the loop learns of it, and the id may be handed
    on in between: a group of that id is then another's and is left alone."""
    if process is not None and process.returncode is None:
        signal_group(process.pid, process.identity, sig)


class CommandRun:
    """One command started through ``POST /command``."""

    def __init__(self, command: str | list[str], cwd: str, background: bool):
        self.id = str(uuid.uuid4())
        self.command = command
        self.cwd = cwd
        self.background = background
        self.started_at = time.time()
        self.finished_at: float | None = None
        self.exit_code: int | None = None
        self.error: str | None = None
        self.process: asyncio.subprocess.Process | None = None
        self.events: asyncio.Queue[bytes | None] = asyncio.Queue()
        self.log: list[str] = []
        self.done = asyncio.Event()
        self.detached = False
        self.timed_out = False

    @property
    def running(self) -> bool:
        return not self.done.is_set()

    def kill(self, sig: int = signal.SIGKILL) -> None:
        _kill_group(self.process, sig)


class KernelContext:
    """A code context: one real Jupyter kernel running inside the sandbox."""

    def __init__(self, sandbox: "LocalSandbox", language: str):
        self.id = str(uuid.uuid4())
        self.sandbox = sandbox
        self.language = language
        self.km = None
        self.kc = None
        self.leader: ProcessId | None = None
        self.busy = False
        self.current: str | None = None
        self.ready = asyncio.Event()
        self.start_error: BaseException | None = None
        self._tasks: set[asyncio.Task] = set()

    async def start(self) -> None:
        try:
            self.km, self.kc, self.leader = await self.sandbox.server._start_kernel(self.sandbox, self.id)
        except BaseException as exc:  # noqa: BLE001 - reported to every waiter
            self.start_error = exc
            raise
        finally:
            self.ready.set()

    async def wait_ready(self) -> None:
        await self.ready.wait()
        if self.start_error is not None:
            raise ApiError(500, "RUNTIME_ERROR", f"kernel failed to start: {self.start_error}")

    async def stop(self) -> None:
        current = asyncio.current_task()
        for task in list(self._tasks):
            if task is not current:
                task.cancel()
        if self.kc is not None:
            with contextlib.suppress(Exception):
                self.kc.stop_channels()
        if self.km is not None:
            with contextlib.suppress(Exception):
                await asyncio.wait_for(end_kernel(self.km, self.leader), 10)
            with contextlib.suppress(Exception):
                cleaned = self.km.cleanup_resources()
                if asyncio.iscoroutine(cleaned):
                    await cleaned
        self.km = self.kc = None
        self.leader = None

    async def interrupt(self) -> None:
        if self.km is not None:
            await self.km.interrupt_kernel()

    def run(self, code: str) -> asyncio.Queue:
        """Start executing ``code``; events (bytes) arrive on the queue, None ends it."""
        queue: asyncio.Queue = asyncio.Queue()
        self.busy = True
        execution_id = str(uuid.uuid4())
        self.current = execution_id
        self.sandbox.executions[execution_id] = self
        task = asyncio.get_running_loop().create_task(self._execute(code, execution_id, queue))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return queue

    async def _execute(self, code: str, execution_id: str, queue: asyncio.Queue) -> None:
        started = time.monotonic()
        try:
            queue.put_nowait(_event("init", text=execution_id))
            msg_id = self.kc.execute(code, store_history=True, allow_stdin=False, stop_on_error=True)
            while True:
                try:
                    msg = await self.kc.get_iopub_msg(timeout=0.5)
                except asyncio.CancelledError:
                    raise
                except Exception:  # queue.Empty: check the kernel is still alive
                    if not await self.km.is_alive():
                        queue.put_nowait(
                            _event(
                                "error",
                                error={
                                    "ename": "DeadKernelError",
                                    "evalue": "The kernel died while running this code; it was restarted.",
                                    "traceback": [],
                                },
                            )
                        )
                        await self._restart()
                        break
                    continue
                if msg.get("parent_header", {}).get("msg_id") != msg_id:
                    continue
                kind = msg["msg_type"]
                content = msg["content"]
                if kind == "status" and content.get("execution_state") == "idle":
                    break
                if kind == "execute_input":
                    queue.put_nowait(_event("execution_count", execution_count=content.get("execution_count")))
                elif kind == "stream":
                    stream = "stderr" if content.get("name") == "stderr" else "stdout"
                    for line in content.get("text", "").splitlines(keepends=True):
                        queue.put_nowait(_event(stream, text=line))
                elif kind in ("execute_result", "display_data"):
                    data = dict(content.get("data", {}))
                    results = {k: v for k, v in data.items() if k != "text/plain"}
                    results["text"] = data.get("text/plain", "")
                    queue.put_nowait(_event("result", results=results))
                elif kind == "error":
                    queue.put_nowait(
                        _event(
                            "error",
                            error={
                                "ename": content.get("ename", ""),
                                "evalue": content.get("evalue", ""),
                                "traceback": content.get("traceback", []),
                            },
                        )
                    )
            elapsed = int((time.monotonic() - started) * 1000)
            queue.put_nowait(_event("execution_complete", execution_time=elapsed))
        except asyncio.CancelledError:
            raise
        except Exception as exc:  # noqa: BLE001 - ends the stream with an error event
            queue.put_nowait(
                _event("error", error={"ename": type(exc).__name__, "evalue": str(exc), "traceback": []})
            )
        finally:
            self.busy = False
            self.current = None
            queue.put_nowait(None)

    async def _restart(self) -> None:
        with contextlib.suppress(Exception):
            self.kc.stop_channels()
        await self.stop()
        self.ready.clear()
        self.start_error = None
        await self.start()
        await self.wait_ready()


@dataclasses.dataclass
class Snapshot:
    id: str
    sandbox_id: str
    name: str | None
    created_at: float
    directory: str
    image: str | None
    state: str = "Creating"
    reason: str | None = None
    message: str | None = None
    transition_at: float = dataclasses.field(default_factory=time.time)

    def to_json(self) -> dict:
        status: dict[str, Any] = {"state": self.state, "lastTransitionAt": _iso(self.transition_at)}
        if self.reason:
            status["reason"] = self.reason
        if self.message:
            status["message"] = self.message
        payload = {"id": self.id, "sandboxId": self.sandbox_id, "status": status, "createdAt": _iso(self.created_at)}
        if self.name is not None:
            payload["name"] = self.name
        return payload


class LocalSandbox:
    """State and processes of one sandbox."""

    def __init__(self, server: "LocalOpenSandboxServer", body: dict):
        self.server = server
        self.id = str(uuid.uuid4())
        self.token = uuid.uuid4().hex
        image = body.get("image") or None
        self.image: str | None = image.get("uri") if isinstance(image, dict) else None
        self.image_auth: dict | None = image.get("auth") if isinstance(image, dict) else None
        self.snapshot_id: str | None = body.get("snapshotId")
        self.entrypoint: list[str] = list(body.get("entrypoint") or [])
        self.env: dict[str, str] = {str(k): str(v) for k, v in (body.get("env") or {}).items()}
        self.metadata: dict = dict(body.get("metadata") or {})
        self.extensions: dict = dict(body.get("extensions") or {})
        self.resource_limits = body.get("resourceLimits")
        self.resource_requests = body.get("resourceRequests")
        self.request = body
        self.created_at = time.time()
        timeout = body.get("timeout")
        self.expires_at: float | None = self.created_at + float(timeout) if timeout else None
        self.state = "Pending"
        self.state_at = self.created_at
        self.root = tempfile.mkdtemp(prefix=f"sbx-{self.id[:8]}-", dir=server.base_dir)
        self.holder: asyncio.subprocess.Process | None = None
        # The namespace's init: the holder's child, which commands enter by its id.
        self.holder_init: ProcessId | None = None
        self.holder_pid: int | None = None
        self.commands: dict[str, CommandRun] = {}
        self.contexts: dict[str, KernelContext] = {}
        self.default_contexts: dict[str, KernelContext] = {}
        self.executions: dict[str, KernelContext] = {}
        self.jupyter_ready = False
        self.jupyter_port: int | None = None
        self._tasks: set[asyncio.Task] = set()
        self.killed = False
        self.main: asyncio.subprocess.Process | None = None
        self.standin: asyncio.subprocess.Process | None = None

    # ---- JSON views -------------------------------------------------------

    def to_json(self) -> dict:
        payload: dict[str, Any] = {
            "id": self.id,
            "status": {"state": self.state, "lastTransitionAt": _iso(self.state_at)},
            "entrypoint": self.entrypoint,
            "createdAt": _iso(self.created_at),
            "metadata": self.metadata,
        }
        if self.image is not None:
            payload["image"] = {"uri": self.image}
        if self.snapshot_id is not None:
            payload["snapshotId"] = self.snapshot_id
        if self.extensions:
            payload["extensions"] = self.extensions
        if self.expires_at is not None:
            payload["expiresAt"] = _iso(self.expires_at)
        if self.state == "Pending" and self.server.switches.never_ready:
            payload["status"]["reason"] = "ContainerCreating"
        return payload

    # ---- paths ------------------------------------------------------------

    def _owned(self, top: str) -> bool:
        return top in OWNED_TOP_LEVEL or top not in self.server.host_top_level

    def _host_of(self, parts: list[str]) -> str:
        if not parts:
            return self.root
        sandbox_path = "/" + "/".join(parts)
        for exposed in self.server.exposed:
            if sandbox_path == exposed or sandbox_path.startswith(exposed + "/"):
                return sandbox_path
        if self._owned(parts[0]):
            return os.path.join(self.root, *parts)
        return sandbox_path

    def host_path(self, path: str, *, follow_last: bool = True) -> str:
        """Where the sandbox path ``path`` lives on this machine.

        Symbolic links are resolved as the sandbox sees them (an absolute
        target starts again from the sandbox's root), so no link leads out of
        the sandbox's own tree into the host's ``/tmp``.
        """
        if not path:
            raise ApiError(400, "INVALID_REQUEST", "path is required")
        if not path.startswith("/"):
            path = posixpath.join(self.server.workdir, path)
        pending = [p for p in path.split("/") if p not in ("", ".")]
        resolved: list[str] = []
        hops = 0
        while pending:
            part = pending.pop(0)
            if part == "..":
                if resolved:
                    resolved.pop()
                continue
            candidate = resolved + [part]
            host = self._host_of(candidate)
            if (pending or follow_last) and os.path.islink(host):
                hops += 1
                if hops > 40:
                    raise ApiError(400, "INVALID_REQUEST", f"too many levels of symbolic links: {path}")
                target = os.readlink(host)
                if target.startswith("/"):
                    resolved = []
                pending = [p for p in target.split("/") if p not in ("", ".")] + pending
                continue
            resolved = candidate
        return self._host_of(resolved)

    def writable_path(self, path: str, *, follow_last: bool = True) -> str:
        """``host_path`` for a write: only the sandbox's own tree is writable."""
        host = self.host_path(path, follow_last=follow_last)
        real = os.path.join(os.path.realpath(os.path.dirname(host)), os.path.basename(host))
        root = os.path.realpath(self.root)
        if host != self.root and not real.startswith(root + os.sep):
            raise ApiError(500, "FILESYSTEM::READ_ONLY", f"read-only file system: {path}")
        return host

    def sandbox_path_of(self, host: str) -> str:
        rel = os.path.relpath(host, self.root)
        return "/" if rel == "." else "/" + rel

    # ---- processes ----------------------------------------------------------

    def base_env(self) -> dict[str, str]:
        env = {
            "PATH": self.server.sandbox_path_env,
            "HOME": "/root" if self.server.isolation == "namespace" else os.path.join(self.root, "root"),
            "LANG": "C.UTF-8",
            "HOSTNAME": self.id[:12],
            MARKER_ENV: f"{self.server.token}:{self.id}",
        }
        site_dir = SANDBOX_SITE_DIR if self.server.isolation == "namespace" else self.root + SANDBOX_SITE_DIR
        env["PIP_TARGET"] = env["PYTHONPATH"] = site_dir
        env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        if self.server.isolation == "mapped" and self.jupyter_port:
            env["JUPYTER_PORT"] = str(self.jupyter_port)
        env.update(self.env)
        env[MARKER_ENV] = f"{self.server.token}:{self.id}"
        return env

    def rewrite(self, text: str) -> str:
        """Mapped isolation only: point sandbox paths and the Jupyter address at the local ones."""
        if self.server.isolation != "mapped":
            return text
        root = self.root

        def repl(match: re.Match) -> str:
            return root + match.group(0)

        text = re.sub(r"(?<![\w.~/-])/(?:%s)(?=/|\b)" % "|".join(OWNED_TOP_LEVEL), repl, text)
        if self.jupyter_port:
            text = text.replace(f"127.0.0.1:{JUPYTER_PORT}", f"127.0.0.1:{self.jupyter_port}")
        return text

    def command_argv(
        self, command: str | list[str], cwd: str, *, network: bool = True, internal: bool = False
    ) -> tuple[list[str], str | None]:
        """The local argv (and host working directory) that runs ``command`` in the sandbox.

        ``network=False`` keeps the process in the server's network namespace:
        kernels must be reachable by the server over their ZeroMQ ports.
        ``internal`` marks the server's own programs, whose arguments are
        local paths already and are never rewritten.
        """
        rewrite = (lambda text: text) if internal else self.rewrite
        if isinstance(command, list):
            argv = [rewrite(a) for a in command]
        else:
            argv = [self.server.bash, "-c", rewrite(command)]
        if self.server.isolation == "namespace":
            namespaces = ["-m", "-p", "-n"] if network else ["-m", "-p"]
            prefix = [
                self.server.nsenter, "-t", str(self.holder_pid), *namespaces, "-r", "-w", "--",
                self.server.env_bin, "-C", cwd, "--",
            ]
            return prefix + argv, None
        return argv, self.host_path(cwd)

    async def spawn(
        self, command: str | list[str], cwd: str, env: dict[str, str], *, output: bool = True, internal: bool = False
    ):
        argv, host_cwd = self.command_argv(command, cwd, internal=internal)
        if host_cwd is not None and not os.path.isdir(host_cwd):
            raise ApiError(400, "INVALID_REQUEST", f"working directory does not exist: {cwd}")
        pipe = asyncio.subprocess.PIPE if output else asyncio.subprocess.DEVNULL
        return _noted(
            await asyncio.create_subprocess_exec(
                *argv,
                stdin=asyncio.subprocess.DEVNULL,
                stdout=pipe,
                stderr=pipe,
                cwd=host_cwd,
                env=env,
                start_new_session=True,
            )
        )

    def track(self, coro) -> asyncio.Task:
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task


def _is_code_interpreter_entrypoint(entrypoint: list[str]) -> bool:
    return any(str(part).endswith("code-interpreter.sh") for part in entrypoint)


class _Drop(Exception):
    """Close the connection without answering."""


# --------------------------------------------------------------------------
# The server
# --------------------------------------------------------------------------


class LocalOpenSandboxServer:
    """See the module docstring. Start with ``start()``, end with ``stop()``."""

    def __init__(
        self,
        *,
        api_key: str | None = None,
        isolation: str | None = None,
        python: str | None = None,
        workdir: str = "/",
    ):
        self.api_key = api_key or f"osb-local-{uuid.uuid4().hex[:16]}"
        self.protocol = "http"
        self.host = "127.0.0.1"
        self.isolation = isolation or detect_isolation()
        if self.isolation not in ("namespace", "mapped"):
            raise ValueError(f"unknown isolation {self.isolation!r}")
        self.python = python or sys.executable
        self.workdir = workdir
        self.token = uuid.uuid4().hex[:12]
        self.switches = Switches(self)
        self.requests: list[Request] = []
        self._records_lock = threading.Lock()
        self.sandboxes: dict[str, LocalSandbox] = {}
        self.ended: dict[str, LocalSandbox] = {}
        self.snapshots: dict[str, Snapshot] = {}
        self.metrics_events: list[dict] = []
        self.host_top_level = {
            name
            for name in os.listdir("/")
            if name not in OWNED_TOP_LEVEL and (os.path.isdir("/" + name) or os.path.islink("/" + name))
        }
        self.exposed = self._exposed_paths()
        self.sandbox_path_env = os.path.dirname(self.python) + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
        self.bash = shutil.which("bash") or "/bin/bash"
        self.nsenter = shutil.which("nsenter") or "nsenter"
        self.env_bin = shutil.which("env") or "/usr/bin/env"
        self.base_dir: str | None = None
        self.port = 0
        self.execd_port = 0
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._listeners: dict[str, asyncio.AbstractServer | None] = {"lifecycle": None, "execd": None}
        self._connections: dict[str, set[asyncio.StreamWriter]] = {"lifecycle": set(), "execd": set()}
        self._refused: set[str] = set()
        self._connection_tasks: set[asyncio.Task] = set()
        self._snapshot_clock = 0.0
        # Read by the per-test fixture: a test that leaves a sandbox alive on
        # purpose (its kill was refused) sets this to skip the leak failure.
        self.allow_leftover_sandboxes = False

    # ---- public surface ---------------------------------------------------------

    @property
    def domain(self) -> str:
        return f"{self.host}:{self.port}"

    @property
    def base_url(self) -> str:
        return f"{self.protocol}://{self.domain}"

    def sdk_kwargs(self) -> dict[str, Any]:
        """Connection keywords as a backend's ``create`` takes them."""
        return {"domain": self.domain, "api_key": self.api_key, "protocol": self.protocol}

    def _connection_options(self, overrides: dict[str, Any]) -> dict[str, Any]:
        from datetime import timedelta

        options: dict[str, Any] = {
            "domain": self.domain,
            "api_key": self.api_key,
            "protocol": self.protocol,
            "request_timeout": timedelta(seconds=30),
            "use_server_proxy": True,
        }
        options.update(overrides)
        return options

    def connection_config(self, **overrides: Any):
        """The SDK's asynchronous ``ConnectionConfig`` for this server."""
        from opensandbox.config import ConnectionConfig

        return ConnectionConfig(**self._connection_options(overrides))

    def connection_config_sync(self, **overrides: Any):
        """The SDK's ``ConnectionConfigSync`` for this server (snapshot lookup, template builds)."""
        from opensandbox.config.connection_sync import ConnectionConfigSync

        return ConnectionConfigSync(**self._connection_options(overrides))

    def calls(self, route: str | None = None, *, sandbox_id: str | None = None) -> list[Request]:
        with self._records_lock:
            found = list(self.requests)
        if route is not None:
            found = [r for r in found if r.route == route]
        if sandbox_id is not None:
            found = [r for r in found if r.sandbox_id == sandbox_id]
        return found

    def count(self, route: str, *, sandbox_id: str | None = None) -> int:
        return len(self.calls(route, sandbox_id=sandbox_id))

    def clear_records(self) -> None:
        with self._records_lock:
            self.requests.clear()
        self.metrics_events.clear()

    def sandbox(self, sandbox_id: str) -> LocalSandbox:
        """A live or ended sandbox by id (``KeyError`` when unknown)."""
        return self.sandboxes.get(sandbox_id) or self.ended[sandbox_id]

    def live_ids(self) -> set[str]:
        """Ids of the sandboxes alive now (read on the server's own thread)."""

        async def read() -> set[str]:
            return set(self.sandboxes)

        return self.call(read())

    def end_sandbox(self, sandbox_id: str) -> None:
        """Kill one sandbox as ``DELETE /v1/sandboxes/<id>`` would, without a request."""

        async def end() -> None:
            sandbox = self.sandboxes.get(sandbox_id)
            if sandbox is not None:
                await self._end(sandbox)

        self.call(end())

    def kill_all(self) -> list[str]:
        """End every live sandbox; returns the ids that were still alive."""
        return self.call(self._kill_all())

    def create_snapshot_record(self, name: str | None, *, state: str = "Ready", created_at: float | None = None) -> str:
        """Put a snapshot straight into the store (for listing and ordering tests)."""

        async def make():
            directory = tempfile.mkdtemp(prefix="snap-", dir=self.base_dir)
            snap = Snapshot(
                id=f"snap-{uuid.uuid4().hex[:12]}",
                sandbox_id="",
                name=name,
                created_at=created_at if created_at is not None else self._next_snapshot_time(),
                directory=directory,
                image=None,
                state=state,
            )
            self.snapshots[snap.id] = snap
            return snap.id

        return self.call(make())

    def reset(self) -> None:
        self.switches.reset()
        self.clear_records()
        self.allow_leftover_sandboxes = False

    def processes(self):
        """psutil processes that any sandbox of this server started and that still run."""
        import psutil

        found = []
        needle = f"{self.token}:"
        for proc in psutil.process_iter():
            try:
                environ = proc.environ()
            except (psutil.Error, OSError):
                continue
            if environ.get(MARKER_ENV, "").startswith(needle):
                found.append(proc)
        return found

    def call(self, coro, timeout: float = 120):
        """Run a coroutine on the server's loop from another thread."""
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    # ---- start and stop -------------------------------------------------------------

    def start(self) -> "LocalOpenSandboxServer":
        self.base_dir = tempfile.mkdtemp(prefix="osb-local-")
        started = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            try:
                loop.run_until_complete(self._open_listeners())
            except BaseException as exc:  # noqa: BLE001 - handed to start()
                failure.append(exc)
                started.set()
                loop.close()
                return
            started.set()
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.close()

        self._thread = threading.Thread(target=run, name="osb-local-server", daemon=True)
        self._thread.start()
        started.wait(30)
        if failure:
            raise failure[0]
        return self

    def stop(self) -> list:
        """End every sandbox, kernel and process, then the server.

        Returns the processes that outlived the orderly shutdown (killed
        now); an empty list is the expected outcome.
        """
        if self._loop is None or self._thread is None:
            return []
        stray = []
        try:
            self.call(self._shutdown(), timeout=120)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(30)
            self._thread = None
            for proc in self.processes():
                stray.append(proc)
                with contextlib.suppress(Exception):
                    proc.kill()
            if self.base_dir:
                shutil.rmtree(self.base_dir, ignore_errors=True)
        return stray

    def __enter__(self) -> "LocalOpenSandboxServer":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    async def _open_listeners(self) -> None:
        for plane in ("lifecycle", "execd"):
            await self._listen(plane)

    async def _listen(self, plane: str) -> None:
        port = self.port if plane == "lifecycle" else self.execd_port
        server = await asyncio.start_server(
            lambda r, w, plane=plane: self._serve_connection(r, w, plane), self.host, port, reuse_address=True
        )
        bound = server.sockets[0].getsockname()[1]
        if plane == "lifecycle":
            self.port = bound
        else:
            self.execd_port = bound
        self._listeners[plane] = server

    async def _shutdown(self) -> None:
        await self._kill_all()
        for plane, server in self._listeners.items():
            if server is not None:
                server.close()
            for writer in list(self._connections[plane]):
                writer.transport.abort()
        for snap in self.snapshots.values():
            shutil.rmtree(snap.directory, ignore_errors=True)
        # Connection handlers end on their own once their transports are
        # aborted; cancelling them would upset asyncio's stream callback.
        if self._connection_tasks:
            await asyncio.wait(set(self._connection_tasks), timeout=10)
        tasks = [
            t for t in asyncio.all_tasks() if t is not asyncio.current_task() and t not in self._connection_tasks
        ]
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def _planes(self, plane: str) -> list[str]:
        if plane == "all":
            return ["lifecycle", "execd"]
        if plane not in ("lifecycle", "execd"):
            raise ValueError("plane must be 'lifecycle', 'execd' or 'all'")
        return [plane]

    def _refuse(self, plane: str) -> None:
        async def close(planes: list[str]) -> None:
            for name in planes:
                self._refused.add(name)
                server = self._listeners.get(name)
                if server is not None:
                    server.close()
                    self._listeners[name] = None
                for writer in list(self._connections[name]):
                    writer.transport.abort()

        self.call(close(self._planes(plane)))

    def _accept(self, plane: str) -> None:
        async def reopen(planes: list[str]) -> None:
            for name in planes:
                self._refused.discard(name)
                if self._listeners.get(name) is None:
                    await self._listen(name)

        self.call(reopen(self._planes(plane)))

    def _accept_all(self) -> None:
        if self._loop is not None and self._refused:
            self._accept("all")

    def _exposed_paths(self) -> list[str]:
        """Host directories the sandbox's interpreter needs that lie in sandbox-owned trees."""
        candidates = {
            os.path.realpath(p)
            for p in (sys.prefix, sys.base_prefix, sys.exec_prefix, os.path.dirname(os.path.realpath(self.python)))
        }
        candidates |= {os.path.realpath(p) for p in sys.path if p and os.path.isdir(p) and "site-packages" in p}
        exposed = []
        for path in sorted(candidates):
            parts = [p for p in path.split("/") if p]
            if not parts or (parts[0] not in OWNED_TOP_LEVEL and parts[0] in self.host_top_level):
                continue
            if any(path == e or path.startswith(e + "/") for e in exposed):
                continue
            exposed.append(path)
        return exposed

    # ---- HTTP ---------------------------------------------------------------------

    async def _serve_connection(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, plane: str) -> None:
        self._connection_tasks.add(asyncio.current_task())
        self._connections[plane].add(writer)
        conn = h11.Connection(h11.SERVER)
        try:
            while True:
                request = await self._read_request(conn, reader, plane)
                if request is None:
                    return
                closed = asyncio.Event()
                watcher = asyncio.get_running_loop().create_task(self._watch_close(reader, closed))
                try:
                    keep = await self._answer(conn, writer, request, closed)
                finally:
                    watcher.cancel()
                    with contextlib.suppress(BaseException):
                        await watcher
                if watcher.done() and not watcher.cancelled() and watcher.result():
                    # The client already sent the start of its next request.
                    conn.receive_data(watcher.result())
                if not keep or conn.our_state is not h11.DONE or conn.their_state is not h11.DONE:
                    return
                conn.start_next_cycle()
        except (ConnectionError, h11.RemoteProtocolError, asyncio.IncompleteReadError):
            return
        finally:
            self._connections[plane].discard(writer)
            self._connection_tasks.discard(asyncio.current_task())
            with contextlib.suppress(Exception):
                writer.close()

    @staticmethod
    async def _watch_close(reader: asyncio.StreamReader, closed: asyncio.Event) -> bytes:
        # EOF while an answer is pending means the client went away. Bytes
        # can only be the next request of a client that already has its
        # whole answer; they are handed back to the parser.
        try:
            data = await reader.read(65536)
        except Exception:  # noqa: BLE001 - a reset connection is a closed one
            data = b""
        if not data:
            closed.set()
        return data

    async def _read_request(self, conn: h11.Connection, reader: asyncio.StreamReader, plane: str) -> Request | None:
        head = None
        body = bytearray()
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA:
                data = await reader.read(65536)
                conn.receive_data(data)
                if not data and head is None:
                    return None
                continue
            if isinstance(event, h11.ConnectionClosed):
                return None
            if isinstance(event, h11.Request):
                head = event
            elif isinstance(event, h11.Data):
                body.extend(event.data)
            elif isinstance(event, h11.EndOfMessage):
                break
        target = head.target.decode("latin-1")
        parts = urlsplit(target)
        return Request(
            method=head.method.decode("ascii").upper(),
            path=unquote(parts.path),
            query=parse_qs(parts.query, keep_blank_values=True),
            headers={k.decode("latin-1").lower(): v.decode("latin-1") for k, v in head.headers},
            body=bytes(body),
            listener=plane,
        )

    async def _answer(self, conn: h11.Connection, writer: asyncio.StreamWriter, request: Request, closed: asyncio.Event) -> bool:
        try:
            response = await self._dispatch(request, closed)
        except _Drop:
            writer.transport.abort()
            return False
        if closed.is_set() and response.stream is None:
            return False
        headers = [("Server", "osb-local")]
        if response.content_type:
            headers.append(("Content-Type", response.content_type))
        headers += list(response.headers.items())
        if response.stream is None:
            headers.append(("Content-Length", str(len(response.body))))
            writer.write(conn.send(h11.Response(status_code=response.status, headers=headers)))
            if response.body:
                writer.write(conn.send(h11.Data(data=response.body)))
            writer.write(conn.send(h11.EndOfMessage()))
            await writer.drain()
            return True
        stream = response.stream
        drop_after = response.drop_after
        sent = 0
        try:
            writer.write(conn.send(h11.Response(status_code=response.status, headers=headers)))
            await writer.drain()
            if drop_after == 0:
                raise _Drop
            iterator = stream.__aiter__()
            while True:
                next_chunk = asyncio.ensure_future(iterator.__anext__())
                gone = asyncio.ensure_future(closed.wait())
                done, _ = await asyncio.wait({next_chunk, gone}, return_when=asyncio.FIRST_COMPLETED)
                if next_chunk not in done:
                    next_chunk.cancel()
                    with contextlib.suppress(BaseException):
                        await next_chunk
                    return False
                gone.cancel()
                try:
                    chunk = next_chunk.result()
                except StopAsyncIteration:
                    break
                writer.write(conn.send(h11.Data(data=chunk)))
                await writer.drain()
                sent += 1
                if drop_after is not None and sent >= drop_after:
                    raise _Drop
            writer.write(conn.send(h11.EndOfMessage()))
            await writer.drain()
            return True
        except _Drop:
            if response.on_drop is not None:
                response.on_drop()
            writer.transport.abort()
            return False
        finally:
            with contextlib.suppress(BaseException):
                await stream.aclose()

    async def _dispatch(self, request: Request, closed: asyncio.Event) -> Response:
        route, handler, params = self._route(request)
        request.route = route
        request.params = params
        request.sandbox_id = params.get("sid")
        with self._records_lock:
            self.requests.append(request)
        rules = self.switches._take(request)
        try:
            for rule in rules:
                if rule.action == "slow":
                    # A client that leaves meanwhile ends the wait: nothing is left to answer.
                    with contextlib.suppress(asyncio.TimeoutError):
                        await asyncio.wait_for(closed.wait(), rule.seconds)
            if closed.is_set():
                raise _Drop
            for rule in rules:
                if rule.action == "fail":
                    raise ApiError(rule.status, rule.code, rule.message)
                if rule.action == "drop" and rule.after_events is None:
                    raise _Drop
            self._authorize(request, route)
            response = await handler(request)
            for rule in rules:
                if rule.action == "late":
                    await asyncio.sleep(rule.seconds)
            for rule in rules:
                if rule.action == "drop" and rule.after_events is not None:
                    response.drop_after = rule.after_events
            return response
        except ApiError as err:
            return _json({"code": err.code, "message": err.message}, status=err.status)

    def _authorize(self, request: Request, route: str) -> None:
        if request.path.startswith("/v1/"):
            if request.headers.get("open-sandbox-api-key") != self.api_key:
                raise ApiError(401, "UNAUTHORIZED", "missing or invalid OPEN-SANDBOX-API-KEY")
            return
        sid = request.params.get("sid")
        if sid is None:
            return
        sandbox = self.sandboxes.get(sid)
        if sandbox is None:
            raise ApiError(404, "SANDBOX::NOT_FOUND", f"sandbox {sid} not found")
        if request.headers.get(ENDPOINT_TOKEN_HEADER.lower()) != sandbox.token:
            raise ApiError(401, "UNAUTHORIZED", "missing or invalid sandbox endpoint token")
        if sandbox.state != "Running":
            raise ApiError(503, "SANDBOX::NOT_READY", f"sandbox {sid} is {sandbox.state}")

    # ---- routing ----------------------------------------------------------------------

    def _route(self, request: Request):
        method, path = request.method, request.path
        if path.startswith("/v1/"):
            for verb, pattern, name, handler in self._lifecycle_table():
                match = re.fullmatch(pattern, path[3:])
                if verb == method and match:
                    return name, handler, match.groupdict()
            return "not_found", self._not_found, {}
        match = re.fullmatch(r"/sandboxes/(?P<sid>[^/]+)/proxy/(?P<port>\d+)(?P<rest>/.*)?", path)
        if match is None:
            return "not_found", self._not_found, {}
        params = {"sid": match.group("sid"), "port": match.group("port")}
        port = int(match.group("port"))
        rest = match.group("rest") or "/"
        if port == JUPYTER_PORT:
            return "jupyter", self._jupyter, params
        if port != EXECD_PORT:
            return "egress", self._egress, params
        for verb, pattern, name, handler in self._execd_table():
            found = re.fullmatch(pattern, rest)
            if verb == method and found:
                return name, handler, {**params, **found.groupdict()}
        return "not_found", self._not_found, params

    def _lifecycle_table(self):
        return [
            ("POST", r"/sandboxes", "create_sandbox", self._create_sandbox),
            ("GET", r"/sandboxes", "list_sandboxes", self._list_sandboxes),
            ("GET", r"/sandboxes/(?P<sid>[^/]+)", "get_sandbox", self._get_sandbox),
            ("DELETE", r"/sandboxes/(?P<sid>[^/]+)", "kill_sandbox", self._kill_sandbox),
            ("GET", r"/sandboxes/(?P<sid>[^/]+)/endpoints/(?P<port>\d+)", "endpoint", self._endpoint),
            ("POST", r"/sandboxes/(?P<sid>[^/]+)/renew-expiration", "renew", self._renew),
            ("POST", r"/sandboxes/(?P<sid>[^/]+)/pause", "pause", self._unsupported),
            ("POST", r"/sandboxes/(?P<sid>[^/]+)/resume", "resume", self._unsupported),
            ("POST", r"/sandboxes/(?P<sid>[^/]+)/snapshots", "create_snapshot", self._create_snapshot),
            ("GET", r"/snapshots", "list_snapshots", self._list_snapshots),
            ("GET", r"/snapshots/(?P<snap>[^/]+)", "get_snapshot", self._get_snapshot),
            ("DELETE", r"/snapshots/(?P<snap>[^/]+)", "delete_snapshot", self._delete_snapshot),
            ("POST", r"/metrics/events", "metrics_event", self._metrics_event),
        ]

    def _execd_table(self):
        return [
            ("GET", r"/ping", "ping", self._ping),
            ("POST", r"/command", "run_command", self._run_command),
            ("DELETE", r"/command", "interrupt_command", self._interrupt_command),
            ("GET", r"/command/status/(?P<cid>[^/]+)", "command_status", self._command_status),
            ("GET", r"/command/(?P<cid>[^/]+)/logs", "command_logs", self._command_logs),
            ("POST", r"/files/upload", "upload", self._upload),
            ("GET", r"/files/download", "download", self._download),
            ("GET", r"/files/info", "files_info", self._files_info),
            ("DELETE", r"/files", "remove_files", self._remove_files),
            ("POST", r"/files/mv", "move_files", self._move_files),
            ("POST", r"/files/permissions", "chmod", self._chmod),
            ("POST", r"/directories", "make_dirs", self._make_dirs),
            ("DELETE", r"/directories", "remove_dirs", self._remove_dirs),
            ("GET", r"/directories/list", "list_dir", self._list_dir),
            ("POST", r"/code/context", "create_context", self._create_context),
            ("GET", r"/code/contexts", "list_contexts", self._list_contexts),
            ("GET", r"/code/contexts/(?P<ctx>[^/]+)", "get_context", self._get_context),
            ("DELETE", r"/code/contexts/(?P<ctx>[^/]+)", "delete_context", self._delete_context),
            ("DELETE", r"/code/contexts", "delete_contexts", self._delete_contexts),
            ("POST", r"/code", "run_code", self._run_code),
            ("DELETE", r"/code", "interrupt_code", self._interrupt_code),
        ]

    async def _not_found(self, request: Request) -> Response:
        raise ApiError(404, "NOT_FOUND", f"no route for {request.method} {request.path}")

    async def _unsupported(self, request: Request) -> Response:
        raise ApiError(501, "NOT_IMPLEMENTED", f"{request.route} is not supported by the local server")

    async def _egress(self, request: Request) -> Response:
        raise ApiError(404, "NOT_FOUND", "the local server has no egress sidecar")

    async def _jupyter(self, request: Request) -> Response:
        sandbox = self.sandboxes[request.params["sid"]]
        if not sandbox.jupyter_ready:
            raise ApiError(502, "PROXY::UPSTREAM_UNAVAILABLE", "nothing listens on port 44771 yet")
        if request.path.rstrip("/").endswith("/api"):
            return _json({"version": "2.14.0"})
        raise ApiError(404, "NOT_FOUND", "not found")

    def _live(self, request: Request) -> LocalSandbox:
        sandbox = self.sandboxes.get(request.params.get("sid", ""))
        if sandbox is None:
            raise ApiError(404, "SANDBOX::NOT_FOUND", f"sandbox {request.params.get('sid')} not found")
        return sandbox

    def _body(self, request: Request) -> Any:
        if not request.body:
            return {}
        try:
            return json.loads(request.body)
        except ValueError as exc:
            raise ApiError(400, "INVALID_REQUEST", f"body is not JSON: {exc}") from exc

    # ---- lifecycle ------------------------------------------------------------------------

    async def _create_sandbox(self, request: Request) -> Response:
        body = self._body(request)
        if not isinstance(body, dict):
            raise ApiError(400, "INVALID_REQUEST", "body must be an object")
        if body.get("templateId"):
            raise ApiError(400, "INVALID_REQUEST", "templates are not supported by the local server")
        has_image = bool(body.get("image"))
        has_snapshot = bool(body.get("snapshotId"))
        if has_image == has_snapshot:
            raise ApiError(400, "INVALID_REQUEST", "exactly one of image or snapshotId must be given")
        if has_image and not (body["image"] or {}).get("uri"):
            raise ApiError(400, "INVALID_REQUEST", "image.uri is required")
        snapshot = None
        if has_snapshot:
            snapshot = self.snapshots.get(body["snapshotId"])
            if snapshot is None:
                raise ApiError(404, "SNAPSHOT::NOT_FOUND", f"snapshot {body['snapshotId']} not found")
            if snapshot.state != "Ready":
                raise ApiError(409, "SNAPSHOT::NOT_READY", f"snapshot {snapshot.id} is {snapshot.state}")
        sandbox = LocalSandbox(self, body)
        self.sandboxes[sandbox.id] = sandbox
        if not self.switches.never_ready:
            try:
                await self._boot(sandbox, snapshot)
            except BaseException:
                await self._end(sandbox)
                raise
        if sandbox.expires_at is not None:
            sandbox.track(self._expire(sandbox))
        payload = sandbox.to_json()
        payload.pop("image", None)
        payload.pop("snapshotId", None)
        return _json(payload, status=202)

    async def _list_sandboxes(self, request: Request) -> Response:
        states = request.query.get("state") or []
        items = [s.to_json() for s in self.sandboxes.values() if not states or s.state in states]
        return _json({"items": items, **self._page(request, items)})

    def _page(self, request: Request, items: list) -> dict:
        page = int(request.q("page", "1") or 1)
        size = int(request.q("pageSize", "20") or 20)
        total = len(items)
        pages = max(1, -(-total // size)) if size > 0 else 1
        start = (page - 1) * size
        items[:] = items[start : start + size]
        return {
            "pagination": {
                "page": page,
                "pageSize": size,
                "totalItems": total,
                "totalPages": pages,
                "hasNextPage": page < pages,
            }
        }

    async def _get_sandbox(self, request: Request) -> Response:
        return _json(self._live(request).to_json())

    async def _kill_sandbox(self, request: Request) -> Response:
        await self._end(self._live(request))
        return _empty(204)

    async def _endpoint(self, request: Request) -> Response:
        sandbox = self._live(request)
        if sandbox.state != "Running":
            raise ApiError(404, "KUBERNETES::POD_IP_NOT_AVAILABLE", f"sandbox {sandbox.id} has no address yet")
        port = int(request.params["port"])
        return _json(
            {
                "endpoint": f"{self.host}:{self.execd_port}/sandboxes/{sandbox.id}/proxy/{port}",
                "headers": {ENDPOINT_TOKEN_HEADER: sandbox.token},
            }
        )

    async def _renew(self, request: Request) -> Response:
        sandbox = self._live(request)
        body = self._body(request)
        try:
            expires = _parse_iso(body["expiresAt"])
        except (KeyError, TypeError, ValueError) as exc:
            raise ApiError(400, "INVALID_REQUEST", f"expiresAt is required: {exc}") from exc
        sandbox.expires_at = expires
        sandbox.track(self._expire(sandbox))
        return _json({"expiresAt": _iso(expires)})

    async def _expire(self, sandbox: LocalSandbox) -> None:
        while sandbox.expires_at is not None and not sandbox.killed:
            remaining = sandbox.expires_at - time.time()
            if remaining <= 0:
                await self._end(sandbox)
                return
            await asyncio.sleep(min(remaining, 5.0))

    async def _metrics_event(self, request: Request) -> Response:
        self.metrics_events.append(self._body(request))
        return _empty(204)

    # ---- snapshots --------------------------------------------------------------------------

    def _next_snapshot_time(self) -> float:
        stamp = max(time.time(), self._snapshot_clock + 0.001)
        self._snapshot_clock = stamp
        return stamp

    async def _create_snapshot(self, request: Request) -> Response:
        sandbox = self._live(request)
        body = self._body(request) or {}
        directory = tempfile.mkdtemp(prefix="snap-", dir=self.base_dir)
        await asyncio.to_thread(self._copy_owned, sandbox.root, directory)
        snap = Snapshot(
            id=f"snap-{uuid.uuid4().hex[:12]}",
            sandbox_id=sandbox.id,
            name=body.get("name"),
            created_at=self._next_snapshot_time(),
            directory=directory,
            image=sandbox.image,
        )
        self.snapshots[snap.id] = snap
        asyncio.get_running_loop().create_task(self._settle_snapshot(snap))
        return _json(snap.to_json(), status=202)

    async def _settle_snapshot(self, snap: Snapshot) -> None:
        await asyncio.sleep(self.switches.snapshot_ready_delay)
        if snap.id not in self.snapshots:
            return
        if self.switches.snapshot_fails:
            snap.state, snap.reason, snap.message = "Failed", "CaptureFailed", "injected snapshot failure"
        else:
            snap.state = "Ready"
        snap.transition_at = time.time()

    def _copy_owned(self, root: str, directory: str) -> None:
        for name in os.listdir(root):
            if name in self.host_top_level or name == ".osb_local":
                continue
            source = os.path.join(root, name)
            target = os.path.join(directory, name)
            if os.path.isdir(source) and not os.path.islink(source):
                shutil.copytree(source, target, symlinks=True, ignore=self._skip_exposed(root))
            else:
                shutil.copy2(source, target, follow_symlinks=False)

    def _skip_exposed(self, root: str):
        # The mount points of exposed interpreter directories are empty on
        # this side; they are made again on every boot.
        def ignore(directory: str, names: list[str]) -> set[str]:
            skipped = set()
            for name in names:
                sandbox_path = "/" + os.path.relpath(os.path.join(directory, name), root)
                if any(e == sandbox_path or e.startswith(sandbox_path + "/") for e in self.exposed):
                    skipped.add(name)
            return skipped

        return ignore

    async def _list_snapshots(self, request: Request) -> Response:
        states = request.query.get("state") or []
        name = request.q("name")
        sandbox_id = request.q("sandboxId")
        items = [
            s.to_json()
            for s in sorted(self.snapshots.values(), key=lambda s: s.created_at)
            if (not states or s.state in states)
            and (name is None or s.name == name)
            and (sandbox_id is None or s.sandbox_id == sandbox_id)
        ]
        page = self._page(request, items)
        return _json({"items": items, **page})

    async def _get_snapshot(self, request: Request) -> Response:
        snap = self.snapshots.get(request.params["snap"])
        if snap is None:
            raise ApiError(404, "SNAPSHOT::NOT_FOUND", f"snapshot {request.params['snap']} not found")
        return _json(snap.to_json())

    async def _delete_snapshot(self, request: Request) -> Response:
        snap = self.snapshots.pop(request.params["snap"], None)
        if snap is None:
            raise ApiError(404, "SNAPSHOT::NOT_FOUND", f"snapshot {request.params['snap']} not found")
        shutil.rmtree(snap.directory, ignore_errors=True)
        return _empty(204)

    # ---- sandbox runtime --------------------------------------------------------------------

    async def _boot(self, sandbox: LocalSandbox, snapshot: Snapshot | None) -> None:
        root = sandbox.root
        if snapshot is not None:
            await asyncio.to_thread(shutil.copytree, snapshot.directory, root, symlinks=True, dirs_exist_ok=True)
        for name, mode in (("tmp", 0o1777), ("home", 0o755), ("root", 0o700)):
            path = os.path.join(root, name)
            os.makedirs(path, exist_ok=True)
            os.chmod(path, mode)
        os.makedirs(root + SANDBOX_SITE_DIR, exist_ok=True)
        if self.isolation == "namespace":
            config = os.path.join(self.base_dir, f"holder-{sandbox.id}.json")
            with open(config, "w", encoding="utf-8") as handle:
                json.dump({"owned": sorted(set(os.listdir(root)) | set(OWNED_TOP_LEVEL)), "expose": self.exposed}, handle)
            errors = os.path.join(self.base_dir, f"holder-{sandbox.id}.err")
            with open(errors, "wb") as err:
                sandbox.holder = _noted(
                    await asyncio.create_subprocess_exec(
                        *_unshare_prefix(),
                        self.python,
                        HOLDER_SCRIPT,
                        root,
                        config,
                        stdin=asyncio.subprocess.DEVNULL,
                        stdout=asyncio.subprocess.PIPE,
                        stderr=err,
                        env={"PATH": self.sandbox_path_env, MARKER_ENV: f"{self.token}:{sandbox.id}"},
                        start_new_session=True,
                    )
                )
            try:
                line = await asyncio.wait_for(sandbox.holder.stdout.readline(), 60)
            except asyncio.TimeoutError:
                line = b""
            if line.strip() != b"ready":
                with open(errors, "rb") as err:
                    detail = err.read().decode(errors="replace")[-2000:]
                raise ApiError(500, "SANDBOX::START_FAILED", f"sandbox namespace did not start: {detail}")
            sandbox.holder_init = await asyncio.to_thread(self._holder_child, sandbox.holder.pid)
            sandbox.holder_pid = sandbox.holder_init.pid
        sandbox.state = "Running"
        sandbox.state_at = time.time()
        if _is_code_interpreter_entrypoint(sandbox.entrypoint):
            sandbox.track(self._start_jupyter(sandbox))
        elif sandbox.entrypoint:
            sandbox.track(self._run_entrypoint(sandbox))

    @staticmethod
    def _holder_child(pid: int) -> ProcessId:
        import psutil

        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            children = psutil.Process(pid).children()
            if children:
                noted = ProcessId.of(children[0].pid)
                if noted is not None:
                    return noted
            time.sleep(0.01)
        raise ApiError(500, "SANDBOX::START_FAILED", "sandbox namespace has no init process")

    async def _run_entrypoint(self, sandbox: LocalSandbox) -> None:
        try:
            process = await sandbox.spawn(list(sandbox.entrypoint), self.workdir, sandbox.base_env(), output=False)
        except (OSError, ApiError):
            return
        sandbox.main = process
        await process.wait()

    async def _start_jupyter(self, sandbox: LocalSandbox) -> None:
        context = self._default_context(sandbox, "python")
        with contextlib.suppress(ApiError):
            await context.wait_ready()
        if self.switches.jupyter_delay:
            await asyncio.sleep(self.switches.jupyter_delay)
        if self.switches.jupyter_never_starts or sandbox.killed:
            return
        port = JUPYTER_PORT if self.isolation == "namespace" else _free_port()
        sandbox.jupyter_port = port
        env = sandbox.base_env()
        process = await sandbox.spawn(
            [self.python, "-c", _JUPYTER_STANDIN, str(port)], "/", env, output=False, internal=True
        )
        sandbox.standin = process
        sandbox.jupyter_ready = True
        await process.wait()

    async def _start_kernel(self, sandbox: LocalSandbox, context_id: str):
        from jupyter_client import AsyncKernelManager
        from jupyter_client.kernelspec import KernelSpec

        directory = os.path.join(sandbox.root, ".osb_local", "kernels")
        os.makedirs(directory, exist_ok=True)
        connection_file = os.path.join(directory, f"kernel-{context_id}.json")
        seen_from_kernel = sandbox.sandbox_path_of(connection_file) if self.isolation == "namespace" else connection_file
        argv, cwd = sandbox.command_argv(
            [self.python, "-m", "ipykernel_launcher", "-f", seen_from_kernel], self.workdir, network=False, internal=True
        )
        manager = AsyncKernelManager(connection_file=connection_file, ip="127.0.0.1", transport="tcp")
        manager._kernel_spec = KernelSpec(
            argv=argv,
            display_name="Python 3 (local sandbox)",
            language="python",
            interrupt_mode="message",
            env={},
            metadata={},
        )
        env = sandbox.base_env()
        kwargs: dict[str, Any] = {"env": env}
        if cwd is not None:
            kwargs["cwd"] = cwd
        with open(os.path.join(self.base_dir, f"kernel-{context_id}.log"), "ab") as log:
            # The kernel's own chatter goes to a log, not into the test output.
            await manager.start_kernel(stdout=log, stderr=log, **kwargs)
        # Noted before anything polls the kernel: a poll reaps a kernel that has died.
        leader = ProcessId.of(manager.provisioner.process.pid)
        client = manager.client()
        client.start_channels()
        try:
            await client.wait_for_ready(timeout=120)
        except BaseException:
            client.stop_channels()
            with contextlib.suppress(Exception):
                await asyncio.wait_for(end_kernel(manager, leader), 10)
            raise
        return manager, client, leader

    def _default_context(self, sandbox: LocalSandbox, language: str) -> KernelContext:
        context = sandbox.default_contexts.get(language)
        if context is None:
            context = self._new_context(sandbox, language)
            sandbox.default_contexts[language] = context
        return context

    def _new_context(self, sandbox: LocalSandbox, language: str) -> KernelContext:
        if language != "python":
            raise ApiError(400, "INVALID_REQUEST", f"unsupported language {language!r}: the local server runs python")
        context = KernelContext(sandbox, language)
        sandbox.contexts[context.id] = context
        sandbox.track(context.start())
        return context

    async def _kill_all(self) -> list[str]:
        alive = list(self.sandboxes)
        for sandbox in list(self.sandboxes.values()):
            await self._end(sandbox)
        return alive

    async def _end(self, sandbox: LocalSandbox) -> None:
        if sandbox.killed:
            return
        sandbox.killed = True
        sandbox.state = "Terminated"
        sandbox.state_at = time.time()
        self.sandboxes.pop(sandbox.id, None)
        self.ended[sandbox.id] = sandbox
        current = asyncio.current_task()
        for task in list(sandbox._tasks):
            if task is not current:
                task.cancel()
        for run in sandbox.commands.values():
            run.kill()
        for context in list(sandbox.contexts.values()):
            await context.stop()
        for attr in ("main", "standin"):
            _kill_group(getattr(sandbox, attr, None))
        if sandbox.holder is not None:
            for process in (sandbox.holder_init, sandbox.holder.identity):
                if process is not None:
                    process.signal(signal.SIGKILL)
            with contextlib.suppress(Exception):
                await asyncio.wait_for(sandbox.holder.wait(), 10)
        if self.isolation == "mapped":
            await asyncio.to_thread(self._kill_marked, sandbox.id)
        for run in sandbox.commands.values():
            if run.process is not None and run.process.returncode is None:
                with contextlib.suppress(Exception):
                    await asyncio.wait_for(run.process.wait(), 10)
        await asyncio.to_thread(shutil.rmtree, sandbox.root, True)
        for suffix in (".json", ".err"):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(self.base_dir, f"holder-{sandbox.id}{suffix}"))

    def _kill_marked(self, sandbox_id: str) -> None:
        import psutil

        mark = f"{self.token}:{sandbox_id}"
        for proc in self.processes():
            try:
                if proc.environ().get(MARKER_ENV) == mark:
                    proc.kill()
            except psutil.Error:
                continue


    # ---- execd: commands ---------------------------------------------------------------------

    async def _ping(self, request: Request) -> Response:
        self._live(request)
        return _empty(200)

    async def _run_command(self, request: Request) -> Response:
        sandbox = self._live(request)
        body = self._body(request)
        command = body.get("command") or body.get("argv")
        if not command or (isinstance(command, str) and not command.strip()):
            raise ApiError(400, "INVALID_REQUEST", "command is required")
        cwd = body.get("cwd") or self.workdir
        timeout_ms = body.get("timeout")
        background = bool(body.get("background"))
        env = sandbox.base_env()
        env.update({str(k): str(v) for k, v in (body.get("envs") or {}).items()})
        run = CommandRun(command, cwd, background)
        try:
            run.process = await sandbox.spawn(command, cwd, env)
        except OSError as exc:
            raise ApiError(400, "INVALID_REQUEST", f"cannot start command: {exc}") from exc
        sandbox.commands[run.id] = run
        sandbox.track(self._pump(run, timeout_ms))

        async def events() -> AsyncIterator[bytes]:
            try:
                yield _event("init", text=run.id)
                if background:
                    yield _event("execution_complete", execution_time=0)
                    return
                while True:
                    item = await run.events.get()
                    if item is None:
                        return
                    yield item
            finally:
                if not background and run.running and not run.detached:
                    if self.switches.commands_outlive_clients:
                        run.detached = True
                    else:
                        # The client went away: execd's request context ends the command.
                        run.kill()

        def detach() -> None:
            run.detached = True

        return Response(status=200, content_type="text/event-stream", stream=events(), on_drop=detach,
                        headers={"Cache-Control": "no-cache"})

    async def _pump(self, run: CommandRun, timeout_ms: Any) -> None:
        process = run.process
        started = time.monotonic()

        def emit(kind: str, text: str) -> None:
            if run.background:
                run.log.append(text + "\n")
            else:
                run.events.put_nowait(_event(kind, text=text))

        async def read(stream: asyncio.StreamReader, kind: str) -> None:
            splitter = _LineSplitter(keep_newline=False, split_cr=self.switches.split_carriage_returns)
            while True:
                data = await stream.read(65536)
                if not data:
                    break
                for line in splitter.feed(data):
                    emit(kind, line)
            for line in splitter.flush():
                emit(kind, line)

        readers = [
            asyncio.ensure_future(read(process.stdout, "stdout")),
            asyncio.ensure_future(read(process.stderr, "stderr")),
        ]
        try:
            if timeout_ms:
                try:
                    await asyncio.wait_for(process.wait(), float(timeout_ms) / 1000.0)
                except asyncio.TimeoutError:
                    run.timed_out = True
                    run.kill()
                    await process.wait()
            else:
                await process.wait()
            # Output written before the exit is already in the pipes; a
            # background grandchild that kept them open does not hold the
            # answer back for long.
            done, pending = await asyncio.wait(readers, timeout=1.0)
            for task in pending:
                task.cancel()
            code = process.returncode
            if code is not None and code < 0:
                code = 128 - code
            run.exit_code = code
            run.finished_at = time.time()
            if run.timed_out:
                run.error = f"command timed out after {timeout_ms} ms"
                if not run.background:
                    run.events.put_nowait(
                        _event("error", error={"ename": "TimeoutError", "evalue": run.error, "traceback": [], "exit_code": code})
                    )
            elif code:
                run.error = f"exit status {code}"
                if not run.background:
                    run.events.put_nowait(
                        _event(
                            "error",
                            error={"ename": "CommandExecError", "evalue": str(code), "traceback": [run.error], "exit_code": code},
                        )
                    )
            elif not run.background:
                run.events.put_nowait(
                    _event("execution_complete", execution_time=int((time.monotonic() - started) * 1000))
                )
        finally:
            for task in readers:
                task.cancel()
            run.done.set()
            run.events.put_nowait(None)

    def _command(self, request: Request, key: str) -> CommandRun:
        sandbox = self._live(request)
        command_id = request.params.get(key) or request.q("id")
        run = sandbox.commands.get(command_id or "")
        if run is None:
            raise ApiError(404, "COMMAND::NOT_FOUND", f"command {command_id} not found")
        return run

    async def _interrupt_command(self, request: Request) -> Response:
        run = self._command(request, "id")
        if run.running:
            run.kill(signal.SIGTERM)

            async def finish() -> None:
                with contextlib.suppress(asyncio.TimeoutError):
                    await asyncio.wait_for(run.done.wait(), 2.0)
                run.kill(signal.SIGKILL)

            self._live(request).track(finish())
        return _empty(200)

    async def _command_status(self, request: Request) -> Response:
        run = self._command(request, "cid")
        payload: dict[str, Any] = {
            "id": run.id,
            "content": run.command if isinstance(run.command, str) else " ".join(run.command),
            "running": run.running,
            "started_at": _iso(run.started_at),
        }
        if not run.running:
            payload["exit_code"] = run.exit_code
            payload["finished_at"] = _iso(run.finished_at or time.time())
            if run.error:
                payload["error"] = run.error
        return _json(payload)

    async def _command_logs(self, request: Request) -> Response:
        run = self._command(request, "cid")
        cursor = int(request.q("cursor", "0") or 0)
        text = "".join(run.log[cursor:])
        return Response(
            body=text.encode(),
            content_type="text/plain; charset=utf-8",
            headers={"EXECD-COMMANDS-TAIL-CURSOR": str(len(run.log))},
        )

    # ---- execd: files --------------------------------------------------------------------------

    @staticmethod
    def _multipart(request: Request) -> list[tuple[dict[str, str], bytes]]:
        content_type = request.headers.get("content-type", "")
        match = re.search(r'boundary="?([^";]+)"?', content_type)
        if not content_type.startswith("multipart/form-data") or match is None:
            raise ApiError(400, "INVALID_REQUEST", "expected a multipart/form-data body")
        delimiter = b"--" + match.group(1).encode("latin-1")
        parts = []
        for chunk in request.body.split(delimiter)[1:]:
            if chunk.startswith(b"--"):
                break
            chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
            head, _, content = chunk.partition(b"\r\n\r\n")
            if content.endswith(b"\r\n"):
                content = content[:-2]
            headers = {}
            for line in head.decode("utf-8", errors="replace").split("\r\n"):
                key, _, value = line.partition(":")
                headers[key.strip().lower()] = value.strip()
            disposition = headers.get("content-disposition", "")
            name = re.search(r'\bname="([^"]*)"', disposition)
            headers["name"] = name.group(1) if name else ""
            parts.append((headers, content))
        return parts

    def _write_file(self, sandbox: LocalSandbox, path: str, data: bytes, mode: Any) -> None:
        host = sandbox.writable_path(path)
        if os.path.isdir(host):
            raise ApiError(400, "INVALID_REQUEST", f"{path} is a directory")
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as handle:
            handle.write(data)
        os.chmod(host, _mode_bits(mode, 0o644))

    async def _upload(self, request: Request) -> Response:
        sandbox = self._live(request)
        parts = self._multipart(request)
        metadata: dict | None = None
        written = 0
        for headers, content in parts:
            if headers["name"] == "metadata":
                try:
                    metadata = json.loads(content)
                except ValueError as exc:
                    raise ApiError(400, "INVALID_REQUEST", f"bad metadata part: {exc}") from exc
            elif headers["name"] == "file":
                if not metadata or not metadata.get("path"):
                    raise ApiError(400, "INVALID_REQUEST", "a file part must follow its metadata part")
                try:
                    self._write_file(sandbox, metadata["path"], content, metadata.get("mode"))
                except OSError as exc:
                    raise ApiError(500, "FILESYSTEM::WRITE_FAILED", f"{metadata['path']}: {exc}") from exc
                written += 1
                metadata = None
        if not written:
            raise ApiError(400, "INVALID_REQUEST", "no file part in the upload")
        return _empty(200)

    async def _download(self, request: Request) -> Response:
        sandbox = self._live(request)
        path = request.q("path") or ""
        host = sandbox.host_path(path)
        if not os.path.exists(host):
            raise ApiError(404, "FILESYSTEM::NOT_FOUND", f"{path}: no such file")
        if os.path.isdir(host):
            raise ApiError(400, "INVALID_REQUEST", f"{path} is a directory")
        try:
            with open(host, "rb") as handle:
                data = handle.read()
        except OSError as exc:
            raise ApiError(500, "FILESYSTEM::READ_FAILED", f"{path}: {exc}") from exc
        return Response(body=data, content_type="application/octet-stream")

    def _info(self, sandbox: LocalSandbox, path: str, host: str) -> dict:
        import grp
        import pwd

        st = os.lstat(host)
        try:
            owner = pwd.getpwuid(st.st_uid).pw_name
        except KeyError:
            owner = str(st.st_uid)
        try:
            group = grp.getgrgid(st.st_gid).gr_name
        except KeyError:
            group = str(st.st_gid)
        kind = "directory" if stat.S_ISDIR(st.st_mode) else "symlink" if stat.S_ISLNK(st.st_mode) else "file"
        return {
            "path": path,
            "size": st.st_size,
            "modified_at": _iso(st.st_mtime),
            "created_at": _iso(st.st_ctime),
            "owner": owner,
            "group": group,
            "mode": int(oct(stat.S_IMODE(st.st_mode))[2:]),
            "type": kind,
        }

    async def _files_info(self, request: Request) -> Response:
        sandbox = self._live(request)
        found = {}
        for path in request.query.get("path", []):
            host = sandbox.host_path(path)
            if not os.path.lexists(host):
                raise ApiError(404, "FILESYSTEM::NOT_FOUND", f"{path}: no such file or directory")
            found[path] = self._info(sandbox, path, host)
        return _json(found)

    async def _remove_files(self, request: Request) -> Response:
        sandbox = self._live(request)
        for path in request.query.get("path", []):
            host = sandbox.writable_path(path, follow_last=False)
            if os.path.isdir(host) and not os.path.islink(host):
                raise ApiError(500, "FILESYSTEM::IS_DIRECTORY", f"{path} is a directory")
            with contextlib.suppress(FileNotFoundError):
                os.unlink(host)
        return _empty(200)

    async def _move_files(self, request: Request) -> Response:
        sandbox = self._live(request)
        for item in self._body(request) or []:
            src = sandbox.writable_path(item["src"], follow_last=False)
            dest = sandbox.writable_path(item["dest"], follow_last=False)
            if not os.path.lexists(src):
                raise ApiError(404, "FILESYSTEM::NOT_FOUND", f"{item['src']}: no such file")
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            os.replace(src, dest)
        return _empty(200)

    async def _chmod(self, request: Request) -> Response:
        sandbox = self._live(request)
        for path, permission in (self._body(request) or {}).items():
            host = sandbox.writable_path(path)
            if not os.path.exists(host):
                raise ApiError(404, "FILESYSTEM::NOT_FOUND", f"{path}: no such file")
            if permission.get("mode") is not None:
                os.chmod(host, _mode_bits(permission["mode"], 0o644))
        return _empty(200)

    async def _make_dirs(self, request: Request) -> Response:
        sandbox = self._live(request)
        body = self._body(request)
        if not isinstance(body, dict) or not body:
            raise ApiError(400, "INVALID_REQUEST", "body must map paths to permissions")
        for path, permission in body.items():
            host = sandbox.writable_path(path)
            if os.path.exists(host) and not os.path.isdir(host):
                raise ApiError(400, "INVALID_REQUEST", f"{path} exists and is not a directory")
            os.makedirs(host, exist_ok=True)
            os.chmod(host, _mode_bits((permission or {}).get("mode"), 0o755))
        return _empty(200)

    async def _remove_dirs(self, request: Request) -> Response:
        sandbox = self._live(request)
        for path in request.query.get("path", []):
            host = sandbox.writable_path(path, follow_last=False)
            if host == sandbox.root:
                raise ApiError(400, "INVALID_REQUEST", "refusing to remove /")
            if os.path.islink(host):
                os.unlink(host)
            elif os.path.isdir(host):
                await asyncio.to_thread(shutil.rmtree, host)
        return _empty(200)

    async def _list_dir(self, request: Request) -> Response:
        sandbox = self._live(request)
        path = request.q("path") or "/"
        depth = int(request.q("depth", "1") or 1)
        host = sandbox.host_path(path)
        if not os.path.isdir(host):
            raise ApiError(404, "FILESYSTEM::NOT_FOUND", f"{path}: no such directory")
        items = []

        def walk(directory: str, shown: str, level: int) -> None:
            for name in sorted(os.listdir(directory)):
                child = os.path.join(directory, name)
                child_shown = posixpath.join(shown, name)
                items.append(self._info(sandbox, child_shown, child))
                if level < depth and os.path.isdir(child) and not os.path.islink(child):
                    walk(child, child_shown, level + 1)

        walk(host, path, 1)
        return _json(items)

    # ---- execd: code -----------------------------------------------------------------------------

    async def _create_context(self, request: Request) -> Response:
        sandbox = self._live(request)
        body = self._body(request) or {}
        context = self._new_context(sandbox, body.get("language") or "python")
        await context.wait_ready()
        return _json({"id": context.id, "language": context.language})

    async def _list_contexts(self, request: Request) -> Response:
        sandbox = self._live(request)
        language = request.q("language")
        return _json(
            [
                {"id": c.id, "language": c.language}
                for c in sandbox.contexts.values()
                if language is None or c.language == language
            ]
        )

    def _context(self, request: Request) -> KernelContext:
        sandbox = self._live(request)
        context = sandbox.contexts.get(request.params["ctx"])
        if context is None:
            raise ApiError(404, "CONTEXT::NOT_FOUND", f"context {request.params['ctx']} not found")
        return context

    async def _get_context(self, request: Request) -> Response:
        context = self._context(request)
        return _json({"id": context.id, "language": context.language})

    async def _drop_context(self, context: KernelContext) -> None:
        sandbox = context.sandbox
        sandbox.contexts.pop(context.id, None)
        for language, default in list(sandbox.default_contexts.items()):
            if default is context:
                del sandbox.default_contexts[language]
        await context.stop()

    async def _delete_context(self, request: Request) -> Response:
        await self._drop_context(self._context(request))
        return _empty(200)

    async def _delete_contexts(self, request: Request) -> Response:
        sandbox = self._live(request)
        language = request.q("language")
        for context in list(sandbox.contexts.values()):
            if language is None or context.language == language:
                await self._drop_context(context)
        return _empty(200)

    async def _run_code(self, request: Request) -> Response:
        sandbox = self._live(request)
        body = self._body(request)
        code = body.get("code")
        if not isinstance(code, str) or not code.strip():
            raise ApiError(400, "INVALID_REQUEST", "code is required")
        wanted = body.get("context") or {}
        if wanted.get("id"):
            context = sandbox.contexts.get(wanted["id"])
            if context is None:
                raise ApiError(404, "CONTEXT::NOT_FOUND", f"context {wanted['id']} not found")
        else:
            context = self._default_context(sandbox, wanted.get("language") or "python")
        await context.wait_ready()
        if context.busy:

            async def busy() -> AsyncIterator[bytes]:
                yield json.dumps(BUSY_EVENT).encode() + b"\n\n"

            return Response(status=200, content_type="text/event-stream", stream=busy())
        queue = context.run(code)

        async def events() -> AsyncIterator[bytes]:
            # The cell goes on when the client leaves, as a Jupyter kernel does.
            while True:
                item = await queue.get()
                if item is None:
                    return
                yield item

        return Response(status=200, content_type="text/event-stream", stream=events(),
                        headers={"Cache-Control": "no-cache"})

    async def _interrupt_code(self, request: Request) -> Response:
        sandbox = self._live(request)
        execution_id = request.q("id") or ""
        context = sandbox.executions.get(execution_id)
        if context is None:
            raise ApiError(404, "EXECUTION::NOT_FOUND", f"execution {execution_id} not found")
        if context.current == execution_id:
            await context.interrupt()
        return _empty(200)
