"""A local E2B service for tests: the real `e2b` and `e2b-code-interpreter` SDKs talk to it.

It listens on two free ports of 127.0.0.1, reached through the SDKs' own settings for a
self-hosted set-up (`api_url` / `E2B_API_URL`, `sandbox_url` / `E2B_SANDBOX_URL`, `debug`
left false: in debug mode the SDK skips the API and never creates or kills a sandbox):

- the API endpoint answers the control-plane REST calls of the SDK's generated client:
  `POST /v2/sandboxes` (create), `DELETE /sandboxes/{id}` (kill) and
  `POST /sandboxes/{id}/timeout` (lifetime renewal), JSON in and out, `X-API-KEY` checked;
- the sandbox endpoint answers everything the SDK sends to a sandbox. With `sandbox_url` set
  the SDK sends every sandbox request to that one URL and names the target in the headers
  `E2b-Sandbox-Id` and `E2b-Sandbox-Port`: port 49983 is envd (`/health`, `/files` read and
  write, and the Connect RPC `process.Process/Start` and `SendSignal`), port 49999 the code
  interpreter (`/execute` streaming JSON lines, `/contexts`). A signed download URL carries no
  headers at all: its v1 signature is checked against every live sandbox's access token, and
  the one that matches is the sandbox served.

Sandboxes are local. Each has a private temporary root directory; an absolute sandbox path
`/a/b` is the host path `<root>/a/b` for the file API, a relative one is taken from the
user's home (`/home/user`, `/root` for root), `..` never leaves the root, and a path whose
real location (after symbolic links) lies outside the root is refused. Commands are real
local processes (the SDK's shell, `/bin/bash -l -c` by default) started in the call's `cwd`
(default `/home/user`) with `HOME` at `/home/user`, where a `.bash_profile` puts the
kernels' interpreter first on the login shell's PATH (`python`, `pip`). Like envd, the
server kills a command when the deadline of its call (`connect-timeout-ms`) has passed,
DEADLINE_GRACE later to stand for network latency.

What code and commands see of those paths ("isolation"):

- `namespace` (wherever `unshare`/`nsenter` work): each sandbox gets private mount and PID
  namespaces, held by the OpenSandbox server's `osb_ns_holder.py` (tests/opensandbox_server).
  Kernels and commands run chrooted into the sandbox's root: `/files`, `/home`, `/root`,
  `/tmp` and every other name the root holds are the sandbox's own, while the host's other
  top-level directories (`/usr`, `/etc`, the checkout with the test virtualenv...) are bound
  read-only at their own place. So `/files/a.csv` written through the file API is
  `/files/a.csv` for a cell and a command, as in a real sandbox. Killing the namespace's init
  ends every process of the sandbox. (The file API still maps a path under one of the host's
  directories, `/usr/x`, into the root, where code does not see it.) A host directory that
  code must read, e.g. a local package index under `/tmp`, is made visible with `expose()`.
- `mapped` (fallback): processes run on the host; their working directory, HOME and the pip
  target are mapped into the root, and absolute paths under `/files`, `/home`, `/root` and
  `/tmp` in the text of a cell or command are rewritten to the root's. Weaker than a
  namespace (code that builds such a path at run time sees the host's).

`seen_path(sandbox_id, path)` gives the path as code and commands see it in either mode.

Code runs in one Jupyter kernel per context (ipykernel of this interpreter, started through
jupyter_client when the sandbox or context is created), its working directory in the root;
`/execute` streams one JSON object a line (stdout / stderr chunks as the kernel sent them,
results, error with name, value and the kernel's traceback lines joined by newlines,
number_of_executions, end_of_execution). A cell whose client went away is interrupted; a
kernel that dies ends the stream with `unexpected_end_of_execution` and is started again.
Kernels and processes get `PIP_TARGET` and `PYTHONPATH` set to `/site-packages`, so a
`pip install` inside a sandbox stays inside it; `sandbox_env` adds variables to them all (for
instance pip's offline settings).

Switches for tests (set from any thread): `inject(route, kind, ...)` makes the next calls of a
route fail or slow down (HTTP status answers, a reset or closed connection, a delay, a stream
that stalls or dies after some events); `refuse(endpoint)` closes an endpoint's port so that
connections are refused; `requests` / `calls(route)` / `count(route)` record what the SDK
sent. `reset()` clears the switches and records and kills every sandbox left over.
"""

from __future__ import annotations

import asyncio
import base64
import contextlib
import dataclasses
import email.utils
import hashlib
import json
import logging
import os
import posixpath
import queue
import re
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from email.message import Message
from typing import Any, Callable, Optional

from aiohttp import web
from multidict import CIMultiDict

try:
    from process_identity import ProcessId, end_kernel, signal_group
except ModuleNotFoundError:  # imported from outside the tests: the test tree's shared helpers lie one folder up
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from process_identity import ProcessId, end_kernel, signal_group

logger = logging.getLogger(__name__)

HOLDER_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "opensandbox_server", "osb_ns_holder.py")
ENVD_PORT = 49983
JUPYTER_PORT = 49999
DEFAULT_SANDBOX_TIMEOUT = 300
DEFAULT_USER = "user"
DEADLINE_GRACE = 0.25
REFUSE_SETTLE = 0.3
# Seconds a namespace's holder is given to go after its init was killed, before it is killed.
HOLDER_EXIT_WAIT = 30
# Top-level names a sandbox always owns (with every name its root holds); in mapped mode
# these are the absolute paths rewritten in the text of cells and commands.
OWNED_TOP_LEVEL = ("tmp", "home", "root")
MAPPED_PREFIXES = ("files", "home", "root", "tmp")

# Route names used by the records and the fault switches.
ROUTES = (
    "create", "kill", "set_timeout",
    "health", "files.read", "files.write", "download",
    "process.start", "process.send_signal",
    "execute", "contexts.create", "contexts.list", "contexts.delete", "contexts.restart",
)
FAULT_KINDS = ("status", "reset", "close", "delay", "stall", "die")
# The sandbox endpoint's routes by the target port: (method, path pattern, route name).
_SANDBOX_ROUTES = {
    str(ENVD_PORT): [
        ("GET", r"/health", "health"),
        ("GET", r"/files", "files.read"),
        ("POST", r"/files", "files.write"),
        ("POST", r"/process\.Process/Start", "process.start"),
        ("POST", r"/process\.Process/SendSignal", "process.send_signal"),
        ("POST", r"/process\.Process/(\w+)", "process.other"),
    ],
    str(JUPYTER_PORT): [
        ("POST", r"/execute", "execute"),
        ("POST", r"/contexts", "contexts.create"),
        ("GET", r"/contexts", "contexts.list"),
        ("DELETE", r"/contexts/([^/]+)", "contexts.delete"),
        ("POST", r"/contexts/([^/]+)/restart", "contexts.restart"),
    ],
}

_CONNECT_STREAM_TYPE = "application/connect+json"
# Connect error codes as HTTP statuses for unary calls (connect protocol specification).
_CONNECT_HTTP_STATUS = {
    "invalid_argument": 400, "unauthenticated": 401, "permission_denied": 403,
    "not_found": 404, "unimplemented": 501, "internal": 500, "unavailable": 503,
}
# Jupyter MIME types as the fields of the code interpreter's "result" event.
_MIME_FIELDS = {
    "text/plain": "text", "text/html": "html", "text/markdown": "markdown",
    "image/svg+xml": "svg", "image/png": "png", "image/jpeg": "jpeg",
    "application/pdf": "pdf", "text/latex": "latex", "application/json": "json",
    "application/javascript": "javascript",
}


class _ConnectionDropped(Exception):
    """Raised inside a handler after it dropped its own connection on purpose."""


@dataclasses.dataclass
class RequestRecord:
    """One request as the server received it."""

    endpoint: str  # "api" or "sandbox"
    route: str
    method: str
    path: str
    query: dict
    headers: CIMultiDict  # names match in any case
    sandbox_id: Optional[str]
    json: Any = None
    time: float = dataclasses.field(default_factory=time.time)


@dataclasses.dataclass
class Fault:
    """A switch on one route, used for the next `times` calls (None: every call).

    kind "status": answer `status` with an E2B error body (and `headers`, e.g.
      {"Retry-After": "0"} or {"Should-Retry": "false"}; `body` replaces the JSON body);
    kind "reset": drop the connection with a TCP reset before answering;
    kind "close": close the connection before answering, without a reset;
    kind "delay": wait `delay` seconds, then answer normally (a create still creates its
      sandbox when the client has given up meanwhile, as the service does);
    kind "stall": streams (execute, process.start) stop after `after` events and hang until
      the client gives up; other routes hang before answering;
    kind "die": streams drop the connection (reset) after `after` events; other routes as
      "reset". For streams, `delay` also spaces out every event.
    """

    route: str
    kind: str
    times: Optional[int] = 1
    status: int = 503
    message: str = "injected failure"
    headers: dict = dataclasses.field(default_factory=dict)
    body: Optional[bytes] = None
    delay: float = 0.0
    after: int = 0
    used: int = 0


def _unshare_prefix() -> list:
    argv = [shutil.which("unshare") or "unshare"]
    if os.geteuid() != 0:
        argv += ["--user", "--map-root-user"]
    return argv + ["--mount", "--propagation", "private", "--pid", "--net", "--fork"]


def detect_isolation() -> str:
    """`namespace` when this machine lets us make mount and PID namespaces, else `mapped`."""
    if not (os.path.exists(HOLDER_SCRIPT) and shutil.which("unshare") and shutil.which("nsenter")
            and os.path.exists("/proc/self/ns/mnt")):
        return "mapped"
    try:
        probe = subprocess.run(_unshare_prefix() + ["true"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    except (OSError, subprocess.SubprocessError):
        return "mapped"
    return "namespace" if probe.returncode == 0 else "mapped"


def _host_top_level() -> set:
    return {name for name in os.listdir("/")
            if name not in OWNED_TOP_LEVEL and (os.path.isdir("/" + name) or os.path.islink("/" + name))}


def _in_owned_tree(path: str, host_top_level: set) -> bool:
    parts = [p for p in path.split("/") if p]
    return bool(parts) and (parts[0] in OWNED_TOP_LEVEL or parts[0] not in host_top_level)


def _interpreter_paths(host_top_level: set) -> list:
    """Directories of this interpreter that lie where a sandbox has its own tree (a pyenv
    under /root, a virtualenv under /tmp...): bound read-only into every sandbox."""
    candidates = {os.path.realpath(p) for p in (sys.prefix, sys.base_prefix, sys.exec_prefix,
                                                 os.path.dirname(os.path.realpath(sys.executable)))}
    candidates |= {os.path.realpath(p) for p in sys.path if p and os.path.isdir(p) and "site-packages" in p}
    exposed: list = []
    for path in sorted(candidates):
        if _in_owned_tree(path, host_top_level) and not any(path == e or path.startswith(e + "/") for e in exposed):
            exposed.append(path)
    return exposed


def _env_without_secrets() -> dict:
    # Sandbox processes must not see the test process's E2B settings (its API key above all).
    return {k: v for k, v in os.environ.items() if not k.startswith("E2B_")}


def _signature(path: str, operation: str, user: str, token: str, expiration: Optional[int]) -> str:
    # The v1 signature of envd's file URLs (the SDK computes it in e2b.sandbox.signature).
    raw = f"{path}:{operation}:{user}:{token}"
    if expiration is not None:
        raw += f":{expiration}"
    digest = hashlib.sha256(raw.encode("utf-8")).digest()
    return "v1_" + base64.b64encode(digest).rstrip(b"=").decode("ascii")


def _part_filename(part: Any) -> Optional[str]:
    # The SDK names each part after its full sandbox path; aiohttp's own `filename` keeps
    # only the base name, so the header is read as it stands.
    message = Message()
    message["Content-Disposition"] = part.headers.get("Content-Disposition", "")
    name = message.get_param("filename", header="Content-Disposition")
    return email.utils.collapse_rfc2231_value(name) if name is not None else None


def _api_error(status: int, message: str, headers: Optional[dict] = None) -> web.Response:
    return web.json_response({"code": status, "message": message}, status=status, headers=headers)


def _drop(request: web.Request, reset: bool) -> None:
    transport = request.transport
    if transport is None:
        return
    if reset:
        sock = transport.get_extra_info("socket")
        if sock is not None:
            with contextlib.suppress(OSError):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        transport.abort()
    else:
        transport.close()


class KernelContext:
    """One code context: a Jupyter kernel and the lock that runs one cell at a time."""

    def __init__(self, context_id: str, language: str, cwd: str, host_cwd: str, env: dict,
                 log_dir: str, on_pid: Callable[[int], Optional[ProcessId]], sandbox: "LocalSandbox"):
        self.id = context_id
        self._sandbox = sandbox
        self._on_pid = on_pid
        self.language = language
        self.cwd = cwd
        self._host_cwd = host_cwd
        self._env = env
        self._log_dir = log_dir
        self.km = None
        self.kc = None
        # The kernel process, noted at its start: its id alone may since name another process.
        self.leader: Optional[ProcessId] = None
        self._log = None
        self.lock = asyncio.Lock()
        self.ready: Optional[asyncio.Task] = None
        # Cell runs that outlived their HTTP stream (the client went away): kept until done.
        self.runs: set = set()

    def start(self) -> None:
        self.ready = asyncio.ensure_future(self._start())

    async def _start(self) -> None:
        from jupyter_client.kernelspec import KernelSpec, KernelSpecManager
        from jupyter_client.manager import AsyncKernelManager

        connection_file = os.path.join(self._log_dir, f"kernel-{self.id}.json")
        # Always ipykernel of the interpreter running the tests, whatever kernel specs the
        # machine has installed, started inside the sandbox (the kernel stays on the host's
        # network: the server reaches it on 127.0.0.1). A namespace's processes are
        # interrupted by message: a signal to the process group would end nsenter too.
        argv = self._sandbox.wrap([sys.executable, "-m", "ipykernel_launcher", "-f",
                                   self._sandbox.seen_host_path(connection_file)], self.cwd)
        interrupt_mode = "message" if self._sandbox.isolation == "namespace" else "signal"

        class ThisInterpreter(KernelSpecManager):
            def get_kernel_spec(self, kernel_name: str) -> KernelSpec:
                return KernelSpec(argv=argv, display_name="Python 3", language="python",
                                  interrupt_mode=interrupt_mode)

        os.makedirs(self._log_dir, exist_ok=True)
        self.km = AsyncKernelManager(
            kernel_name="python3",
            kernel_spec_manager=ThisInterpreter(),
            connection_file=connection_file,
        )
        # Kept open while the kernel lives: a restart launches it again with the same files.
        self._log = open(os.path.join(self._log_dir, f"kernel-{self.id}.log"), "ab")
        await self.km.start_kernel(env=self._env, cwd=self._host_cwd, stdout=self._log, stderr=self._log)
        self.leader = self._on_pid(self.km.provisioner.pid)
        self.kc = self.km.client()
        # No heartbeat channel: liveness comes from the manager, and its thread could still be
        # setting up its socket when a quick teardown destroys the client's context.
        self.kc.start_channels(hb=False)
        await self.kc.wait_for_ready(timeout=120)

    async def wait_ready(self) -> None:
        await asyncio.shield(self.ready)

    async def _silent(self, code: str) -> None:
        msg_id = self.kc.execute(code, silent=True, store_history=False, allow_stdin=False)
        await self._drain(msg_id, None)

    async def run(self, code: str, env_vars: Optional[dict], emit: Callable[[dict], None]) -> None:
        """Run one cell, handing every event of the code interpreter's stream to `emit`."""
        await self.wait_ready()
        async with self.lock:
            if env_vars:
                await self._silent(
                    "import os as __e2b_os\n"
                    f"__e2b_saved_env = {{k: __e2b_os.environ.get(k) for k in {list(env_vars)!r}}}\n"
                    f"__e2b_os.environ.update({dict(env_vars)!r})\n"
                )
            msg_id = self.kc.execute(code, store_history=True, allow_stdin=False)
            finished = await self._drain(msg_id, emit)
            if not finished:
                # Like a Jupyter server, bring a dead kernel back (a fresh interpreter).
                await self._restart_kernel()
            if env_vars and finished:
                await self._silent(
                    "for __k, __v in __e2b_saved_env.items():\n"
                    "    if __v is None: __e2b_os.environ.pop(__k, None)\n"
                    "    else: __e2b_os.environ[__k] = __v\n"
                    "del __e2b_saved_env, __e2b_os, __k, __v\n"
                )
        emit({"type": "end_of_execution"} if finished else {"type": "unexpected_end_of_execution"})

    async def _drain(self, msg_id: str, emit: Optional[Callable[[dict], None]]) -> bool:
        """Read the kernel's output of one request until it is idle again; False when the
        kernel died first."""
        while True:
            try:
                msg = await self.kc.get_iopub_msg(timeout=0.5)
            except queue.Empty:
                if not await self.km.is_alive():
                    return False
                continue
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            kind, content = msg["msg_type"], msg["content"]
            if kind == "status":
                if content["execution_state"] == "idle":
                    return True
                continue
            if emit is None:
                continue
            if kind == "stream":
                emit({"type": content["name"], "text": content["text"], "timestamp": time.time_ns()})
            elif kind in ("execute_result", "display_data"):
                result: dict = {"type": "result", "is_main_result": kind == "execute_result"}
                extra = {}
                for mime, value in content.get("data", {}).items():
                    if mime in _MIME_FIELDS:
                        result[_MIME_FIELDS[mime]] = value
                    else:
                        extra[mime] = value
                if extra:
                    result["extra"] = extra
                emit(result)
            elif kind == "error":
                emit({
                    "type": "error",
                    "name": content["ename"],
                    "value": content["evalue"],
                    "traceback": "\n".join(content["traceback"]),
                })
            elif kind == "execute_input":
                emit({"type": "number_of_executions", "execution_count": content["execution_count"]})

    async def interrupt(self) -> None:
        if self.km is not None and await self.km.is_alive():
            await self.km.interrupt_kernel()

    async def restart(self) -> None:
        await self.wait_ready()
        await self._restart_kernel()

    async def _restart_kernel(self) -> None:
        await end_kernel(self.km, self.leader, restart=True)
        self.leader = self._on_pid(self.km.provisioner.pid)
        await self.kc.wait_for_ready(timeout=120)

    async def shutdown(self) -> None:
        if self.ready is not None and not self.ready.done():
            self.ready.cancel()
            with contextlib.suppress(BaseException):
                await self.ready
        for run in list(self.runs):
            run.cancel()
        if self.kc is not None:
            with contextlib.suppress(Exception):
                self.kc.stop_channels()
        if self.km is not None:
            with contextlib.suppress(Exception):
                if self.km.has_kernel:
                    await end_kernel(self.km, self.leader)
            with contextlib.suppress(Exception):
                await self.km.cleanup_resources()
            # The manager made its own zmq context: end it, with every socket still open.
            with contextlib.suppress(Exception):
                self.km.context.destroy(linger=0)
        if self._log is not None:
            self._log.close()


class LocalProcess:
    """A command started through the process service, with the streams listening to it."""

    def __init__(self, proc: asyncio.subprocess.Process, config: Any, deadline: Optional[float],
                 identity: Optional[ProcessId] = None):
        self.proc = proc
        self.pid = proc.pid
        # The process, noted at its start (None: it had already ended and been reaped).
        self.identity = identity
        self.config = config
        self.subscribers: list = []
        self.pump: Optional[asyncio.Task] = None
        self.timer: Optional[asyncio.TimerHandle] = None
        if deadline is not None:
            self.timer = asyncio.get_running_loop().call_later(deadline, self.kill)

    def publish(self, event: Any) -> None:
        for q in list(self.subscribers):
            q.put_nowait(event)

    def kill(self, sig: int = signal.SIGKILL) -> None:
        """Signal the process group the command leads (it was started in a session of its own),
        what it started included, as long as its exit has not been taken in. The child watcher
        thread reaps the process before the loop learns of it, and the id may be handed on in
        between: a group of that id is then another's and is left alone."""
        if self.proc.returncode is None:
            signal_group(self.pid, self.identity, sig)


class LocalSandbox:
    """One sandbox: its root directory, token, lifetime, kernels and processes."""

    def __init__(self, sandbox_id: str, template_id: str, timeout: int, metadata: dict, env_vars: dict,
                 isolation: str = "mapped"):
        self.id = sandbox_id
        self.isolation = isolation
        # The namespace's holder: `unshare` and its child, the namespace's init, each also
        # noted at its start (their ids alone may since name other processes).
        self.holder: Optional[asyncio.subprocess.Process] = None
        self.holder_identity: Optional[ProcessId] = None
        self.holder_init: Optional[ProcessId] = None
        self.holder_pid: Optional[int] = None
        self.template_id = template_id
        self.metadata = metadata
        self.env_vars = env_vars
        self.token = secrets.token_urlsafe(24)
        self.root = os.path.realpath(tempfile.mkdtemp(prefix=f"e2b-{sandbox_id}-"))
        self.created_at = time.time()
        self.end_at = time.monotonic() + timeout
        self.processes: dict = {}
        self.contexts: dict = {}
        self.killed = False
        self.default_context: Optional[KernelContext] = None
        for sub in ("home/user", "root", "files", "tmp", "site-packages", ".e2b-local"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        # Commands run in a login shell, whose profile resets PATH: the sandbox's `python`
        # and `pip` are those of its kernels, as in the service's code-interpreter template.
        for home in ("home/user", "root"):
            with open(os.path.join(self.root, home, ".bash_profile"), "w") as f:
                f.write(f'export PATH="{os.path.dirname(sys.executable)}:$PATH"\n'
                        '[ -f ~/.bashrc ] && . ~/.bashrc\n')

    @staticmethod
    def home(user: Optional[str]) -> str:
        user = user or DEFAULT_USER
        return "/root" if user == "root" else f"/home/{user}"

    def sandbox_path(self, path: str, user: Optional[str] = None) -> str:
        """The normalised absolute sandbox path for `path` (relative paths start at home)."""
        if not path.startswith("/"):
            path = posixpath.join(self.home(user), path)
        return posixpath.normpath(path) if path != "/" else "/"

    def host_path(self, path: str, user: Optional[str] = None) -> str:
        """The host path of a sandbox path; ValueError when it would leave the root."""
        sandbox_path = self.sandbox_path(path, user)
        host = os.path.join(self.root, sandbox_path.lstrip("/"))
        real = os.path.realpath(host)
        if real != self.root and not real.startswith(self.root + os.sep):
            raise ValueError(f"path '{path}' leaves the sandbox")
        return host

    def seen_path(self, path: str, user: Optional[str] = None) -> str:
        """A sandbox path as code and commands of this sandbox see it."""
        if self.isolation == "namespace":
            self.host_path(path, user)  # refused alike when it would leave the root
            return self.sandbox_path(path, user)
        return self.host_path(path, user)

    def seen_host_path(self, host: str) -> str:
        """A host path inside the root as code and commands see it."""
        if self.isolation != "namespace":
            return host
        rel = os.path.relpath(host, self.root)
        return "/" if rel == "." else "/" + rel

    def wrap(self, argv: list, cwd: str) -> list:
        """The argv that runs `argv` inside the sandbox with `cwd` (a sandbox path)."""
        if self.isolation != "namespace":
            return argv
        return [shutil.which("nsenter") or "nsenter", "-t", str(self.holder_pid), "-m", "-p", "-r", "-w", "--",
                shutil.which("env") or "/usr/bin/env", "-C", cwd, "--", *argv]

    def rewrite(self, text: str) -> str:
        """Mapped isolation: absolute paths of the sandbox's own trees point into the root."""
        if self.isolation != "mapped":
            return text
        pattern = r"(?<![\w.~/-])/(?:%s)(?=/|\b)" % "|".join(MAPPED_PREFIXES)
        return re.sub(pattern, lambda m: self.root + m.group(0), text)

    def env(self, extra: Optional[dict] = None, server_env: Optional[dict] = None) -> dict:
        env = _env_without_secrets()
        site = self.seen_path("/site-packages")
        env.update({
            "HOME": self.seen_path(self.home(DEFAULT_USER)),
            "USER": DEFAULT_USER,
            "E2B_SANDBOX": "true",
            "E2B_SANDBOX_ID": self.id,
            "E2B_LOCAL_SANDBOX_ROOT": self.root,
            "PIP_TARGET": site,
            "PYTHONPATH": os.pathsep.join(filter(None, [site, env.get("PYTHONPATH")])),
            "PYDEVD_DISABLE_FILE_VALIDATION": "1",
        })
        env.update(server_env or {})
        env.update(self.env_vars)
        env.update(extra or {})
        return env


class E2BLocalServer:
    """The local E2B service: start() it, point the SDK at `sdk_options` or `env`, stop() it."""

    def __init__(self, *, api_key: Optional[str] = None, host: str = "127.0.0.1",
                 envd_version: str = "0.6.4", sandbox_env: Optional[dict] = None,
                 interrupt_on_disconnect: bool = True, isolation: Optional[str] = None):
        self.api_key = api_key or "e2b_" + secrets.token_hex(20)
        self.isolation = isolation or detect_isolation()
        if self.isolation not in ("namespace", "mapped"):
            raise ValueError(f"unknown isolation {self.isolation!r}: expected 'namespace' or 'mapped'")
        self._host_top_level = _host_top_level()
        self._interpreter_paths = _interpreter_paths(self._host_top_level)
        # Host directories shown read-only inside the sandboxes made from now on (expose()).
        self.exposed: list = []
        self.host = host
        self.envd_version = envd_version
        # Extra environment for every kernel and process (e.g. pip's offline settings).
        self.sandbox_env = dict(sandbox_env or {})
        self._initial_sandbox_env = dict(self.sandbox_env)
        # The code interpreter interrupts a cell whose client went away (a timed-out run).
        self.interrupt_on_disconnect = interrupt_on_disconnect
        # Templates a create may name; None accepts every template.
        self.templates: Optional[set] = None
        self.sandboxes: dict = {}
        # Sandboxes between the create request and the end of their start-up.
        self._starting: dict = {}
        self.requests: list = []
        # Sandboxes that reached the end of their lifetime and were killed by the server.
        self.expired: list = []
        self._faults: list = []
        self._lock = threading.Lock()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._runners: dict = {}
        self._sites: dict = {}
        self._ports: dict = {}
        self._reopen: dict = {}
        self._reaper: Optional[asyncio.Task] = None
        self._background: set = set()
        # Teardowns of sandboxes (and the reaping of their namespaces): never cancelled,
        # stop() waits for them.
        self._teardowns: set = set()
        # Every kernel and command process ever started (with its start time: its id alone
        # may since have been handed on), for the check that none outlives us.
        self._spawned: set = set()

    # ----- settings for the SDK -------------------------------------------------------

    @property
    def api_url(self) -> str:
        return f"http://{self.host}:{self._ports['api']}"

    @property
    def sandbox_url(self) -> str:
        return f"http://{self.host}:{self._ports['sandbox']}"

    @property
    def sdk_options(self) -> dict:
        """Keyword arguments for `AsyncSandbox.create` (and every other SDK call)."""
        return {"api_key": self.api_key, "api_url": self.api_url,
                "sandbox_url": self.sandbox_url, "debug": False}

    @property
    def env(self) -> dict:
        """Environment variables that point the SDK at this server."""
        return {"E2B_API_KEY": self.api_key, "E2B_API_URL": self.api_url,
                "E2B_SANDBOX_URL": self.sandbox_url, "E2B_DEBUG": "false"}

    # ----- life of the server -----------------------------------------------------------

    def start(self) -> "E2BLocalServer":
        ready = threading.Event()

        def run() -> None:
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="e2b-local-server", daemon=True)
        self._thread.start()
        ready.wait()
        self._call(self._start())
        return self

    def stop(self) -> None:
        if self._loop is None:
            return
        try:
            self._call(self._stop(), timeout=120)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout=30)
            self._loop.close()
            self._loop = None

    def _call(self, coro, timeout: float = 60):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    async def _start(self) -> None:
        api = web.Application(middlewares=[self._dropped_connections])
        api.router.add_post("/v2/sandboxes", self._create)
        api.router.add_delete("/sandboxes/{sandbox_id}", self._kill)
        api.router.add_post("/sandboxes/{sandbox_id}/timeout", self._set_timeout)
        api.router.add_route("*", "/{tail:.*}", self._api_not_implemented)
        box = web.Application(middlewares=[self._dropped_connections], client_max_size=1 << 30)
        box.router.add_route("*", "/{tail:.*}", self._sandbox_dispatch)
        for name, app in (("api", api), ("sandbox", box)):
            runner = web.AppRunner(app, handler_cancellation=True, access_log=None,
                                   keepalive_timeout=3600)
            await runner.setup()
            self._runners[name] = runner
            await self._open(name)
        self._release = asyncio.Event()
        self._reaper = asyncio.ensure_future(self._reap())

    async def _stop(self) -> None:
        if self._reaper is not None:
            self._reaper.cancel()
        self._release.set()
        for reopen in self._reopen.values():
            reopen.cancel()
        await self._kill_all()
        pending = list(self._background)
        for task in pending:
            task.cancel()
        if pending:
            # A create cancelled while its sandbox starts takes that sandbox down first.
            await asyncio.wait(pending, timeout=60)
        deadline = time.monotonic() + 60
        while self._teardowns and time.monotonic() < deadline:
            await asyncio.wait(list(self._teardowns), timeout=max(0.0, deadline - time.monotonic()))
        for runner in self._runners.values():
            await runner.cleanup()

    async def _open(self, name: str) -> None:
        site = web.TCPSite(self._runners[name], self.host, self._ports.get(name, 0),
                           reuse_address=True)
        await site.start()
        self._sites[name] = site
        self._ports[name] = site._server.sockets[0].getsockname()[1]

    # ----- switches ---------------------------------------------------------------------

    def inject(self, route: str, kind: str, *, times: Optional[int] = 1, **options) -> Fault:
        """Make the next `times` calls of `route` misbehave (see `Fault`)."""
        if route not in ROUTES:
            raise ValueError(f"unknown route {route!r}; routes: {', '.join(ROUTES)}")
        if kind not in FAULT_KINDS:
            raise ValueError(f"unknown fault kind {kind!r}; kinds: {', '.join(FAULT_KINDS)}")
        fault = Fault(route=route, kind=kind, times=times, **options)
        with self._lock:
            self._faults.append(fault)
        return fault

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()

    def refuse(self, endpoint: str = "api", seconds: Optional[float] = None) -> None:
        """Close the port of `endpoint` ("api" or "sandbox") and drop its open connections, so
        that connecting is refused; reopen it on the same port after `seconds`, or on
        `accept()` / `reset()`."""
        self._call(self._refuse(endpoint, seconds))

    def accept(self, endpoint: Optional[str] = None) -> None:
        """Reopen a refused endpoint (both when none is named)."""
        self._call(self._accept(endpoint))

    def reset(self) -> None:
        """Clear switches and records, reopen refused ports, kill every sandbox."""
        self.clear_faults()
        self.accept()
        self.templates = None
        self.interrupt_on_disconnect = True
        self.sandbox_env = dict(self._initial_sandbox_env)
        self.exposed = []
        self._call(self._let_stalled_go())
        self._call(self._kill_all(), timeout=120)
        with self._lock:
            self.requests.clear()
            self.expired.clear()

    async def _refuse(self, endpoint: str, seconds: Optional[float]) -> None:
        site = self._sites.pop(endpoint, None)
        if site is not None:
            await site.stop()
            server = self._runners[endpoint].server
            dropped = list(server.connections)
            for handler in dropped:
                handler.force_close()
                if handler.transport is not None:
                    handler.transport.abort()
            if dropped:
                # Let the clients' pools see their kept-alive connections close, or the next
                # request may still go out on one of them and fail as a broken connection
                # instead of a refused one.
                await asyncio.sleep(REFUSE_SETTLE)
        pending = self._reopen.pop(endpoint, None)
        if pending is not None:
            pending.cancel()
        if seconds is not None:
            self._reopen[endpoint] = asyncio.ensure_future(self._reopen_later(endpoint, seconds))

    async def _reopen_later(self, endpoint: str, seconds: float) -> None:
        await asyncio.sleep(seconds)
        self._reopen.pop(endpoint, None)
        if endpoint not in self._sites:
            await self._open(endpoint)

    async def _accept(self, endpoint: Optional[str]) -> None:
        for name in ([endpoint] if endpoint else list(self._runners)):
            pending = self._reopen.pop(name, None)
            if pending is not None:
                pending.cancel()
            if name not in self._sites:
                await self._open(name)

    async def _stalled(self, request: web.Request) -> None:
        """Hang until the client gives up (or `reset()` lets stalled answers go, dropping
        their connections)."""
        await self._release.wait()
        _drop(request, reset=True)
        raise _ConnectionDropped()

    async def _let_stalled_go(self) -> None:
        self._release.set()
        self._release = asyncio.Event()

    async def _kill_all(self) -> None:
        # Sandboxes still starting are told to give up, and waited for.
        for sandbox in list(self._starting.values()):
            sandbox.killed = True
        deadline = time.monotonic() + 60
        while self._starting and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        for sandbox_id in list(self.sandboxes):
            await self._kill_sandbox(sandbox_id)

    # ----- records ----------------------------------------------------------------------

    def calls(self, route: str) -> list:
        with self._lock:
            return [r for r in self.requests if r.route == route]

    def count(self, route: str) -> int:
        return len(self.calls(route))

    def live_sandboxes(self) -> list:
        return list(self.sandboxes)

    def creates_in_flight(self) -> int:
        """Create requests the service is still working on (their clients may be gone)."""
        return len(self._background)

    def host_path(self, sandbox_id: str, path: str) -> str:
        """Where a sandbox path of a live sandbox lies on this machine."""
        return self.sandboxes[sandbox_id].host_path(path)

    def seen_path(self, sandbox_id: str, path: str) -> str:
        """A sandbox path as code and commands of a live sandbox see it: the path itself in a
        namespace, the host path in mapped mode."""
        return self.sandboxes[sandbox_id].seen_path(path)

    def expose(self, path: str) -> None:
        """Show the host directory `path` read-only, at the same place, to the code and
        commands of sandboxes created from now on (until `reset()`); in mapped mode every
        host path is visible anyway."""
        path = os.path.realpath(path)
        if _in_owned_tree(path, self._host_top_level) and path not in self.exposed:
            self.exposed.append(path)

    def command_pids(self) -> list:
        """Host pids of the commands that still run, in every sandbox."""
        return [p.pid for sandbox in list(self.sandboxes.values())
                for p in list(sandbox.processes.values()) if p.proc.returncode is None]

    def kill_commands(self) -> None:
        """Kill every command that still runs, in every sandbox (as a kill through envd)."""
        for sandbox in list(self.sandboxes.values()):
            for process in list(sandbox.processes.values()):
                process.kill()

    def kernel_pids(self) -> list:
        """Host pids of the running kernels, in every sandbox."""
        return [ctx.km.provisioner.pid for sandbox in list(self.sandboxes.values())
                for ctx in list(sandbox.contexts.values())
                if ctx.km is not None and ctx.km.has_kernel and ctx.km.provisioner is not None]

    def leftover_processes(self) -> list:
        """Pids of kernels and commands this server started that still run (zombies are
        finished: they only wait to be reaped)."""
        return sorted(process.pid for process in list(self._spawned) if process.running())

    def _note_spawned(self, pid: int) -> Optional[ProcessId]:
        """Note process `pid`, just started; the noted process, also for the kills (None when
        it has already ended and been reaped)."""
        process = ProcessId.of(pid)
        if process is not None:
            self._spawned.add(process)
        return process

    @staticmethod
    def describe(pids: list) -> list:
        """(pid, state, command line) of each pid, for messages."""
        described = []
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except OSError:
                continue
            described.append((pid, state, cmdline[:200]))
        return described

    def _take_fault(self, route: str) -> Optional[Fault]:
        with self._lock:
            for fault in self._faults:
                if fault.route == route:
                    fault.used += 1
                    if fault.times is not None and fault.used >= fault.times:
                        self._faults.remove(fault)
                    return fault
        return None

    # ----- request plumbing -------------------------------------------------------------

    @staticmethod
    @web.middleware
    async def _dropped_connections(request: web.Request, handler):
        try:
            return await handler(request)
        except _ConnectionDropped:
            # The handler dropped its connection on purpose: nothing is left to answer.
            return web.Response(status=499)

    def _record(self, request: web.Request, endpoint: str, route: str,
                      sandbox_id: Optional[str], body: Any = None) -> RequestRecord:
        record = RequestRecord(endpoint=endpoint, route=route, method=request.method,
                               path=request.path, query=dict(request.query),
                               headers=CIMultiDict(request.headers), sandbox_id=sandbox_id, json=body)
        with self._lock:
            self.requests.append(record)
        return record

    async def _before(self, request: web.Request, route: str) -> tuple:
        """Apply a switched-on fault before a handler runs; returns (fault, response) where a
        response ends the call."""
        fault = self._take_fault(route)
        if fault is None:
            return None, None
        if fault.kind == "status":
            if fault.body is not None:
                return fault, web.Response(status=fault.status, body=fault.body, headers=fault.headers)
            return fault, _api_error(fault.status, fault.message, fault.headers)
        if fault.kind in ("reset", "close") or (fault.kind == "die" and route not in ("execute", "process.start")):
            _drop(request, reset=fault.kind != "close")
            raise _ConnectionDropped()
        if fault.kind == "stall" and route not in ("execute", "process.start"):
            await self._stalled(request)
        if fault.kind == "delay" and route not in ("execute", "process.start"):
            await asyncio.sleep(fault.delay)
            return None, None
        return fault, None

    # ----- control plane ----------------------------------------------------------------

    def _api_authorised(self, request: web.Request) -> bool:
        return request.headers.get("X-API-KEY") == self.api_key

    async def _json(self, request: web.Request) -> Any:
        try:
            return await request.json()
        except ValueError:
            return None

    async def _create(self, request: web.Request) -> web.Response:
        body = await self._json(request)
        self._record(request, "api", "create", None, body)
        # The service finishes a create whose client has gone away meanwhile (a client
        # timeout during a slow answer still leaves a sandbox behind, until its lifetime ends).
        return await asyncio.shield(self._spawn(self._create_answer(request, body)))

    async def _create_answer(self, request: web.Request, body: Any) -> web.Response:
        from e2b.api.client.models import NewSandboxV2, Sandbox
        from e2b.api.client.types import Unset

        fault, answer = await self._before(request, "create")
        if answer is not None:
            return answer
        if not self._api_authorised(request):
            return _api_error(401, "Invalid API key")
        try:
            new = NewSandboxV2.from_dict(body)
        except (TypeError, KeyError, ValueError, AttributeError) as e:
            return _api_error(400, f"Invalid request body: {e}")
        if self.templates is not None and new.template_id not in self.templates:
            return _api_error(404, f"template '{new.template_id}' not found")
        timeout = DEFAULT_SANDBOX_TIMEOUT if isinstance(new.timeout, Unset) else new.timeout
        if isinstance(timeout, bool) or not isinstance(timeout, int) or timeout < 0:
            return _api_error(400, f"Invalid timeout {timeout!r}: expected a non-negative integer")
        metadata = new.metadata if isinstance(new.metadata, dict) else {}
        env_vars = new.env_vars if isinstance(new.env_vars, dict) else {}
        try:
            sandbox = await self._new_sandbox(new.template_id, timeout, metadata, env_vars)
        except RuntimeError as e:
            return _api_error(500, f"sandbox failed to start: {e}")
        answer = Sandbox(template_id=new.template_id, sandbox_id=sandbox.id,
                         client_id="local", envd_version=self.envd_version,
                         alias=new.template_id, envd_access_token=sandbox.token,
                         traffic_access_token=None, domain=None)
        return web.json_response(answer.to_dict(), status=201)

    def _spawn(self, coro) -> asyncio.Task:
        task = asyncio.ensure_future(coro)
        self._background.add(task)
        task.add_done_callback(self._background.discard)
        return task

    async def _new_sandbox(self, template_id: str, timeout: int, metadata: dict, env_vars: dict) -> LocalSandbox:
        sandbox_id = "i" + secrets.token_hex(10)
        sandbox = LocalSandbox(sandbox_id, template_id, timeout, metadata, env_vars, self.isolation)
        self._starting[sandbox_id] = sandbox
        try:
            if self.isolation == "namespace":
                await self._start_namespace(sandbox)
            if sandbox.killed:
                raise RuntimeError("the server was reset while the sandbox started")
            self.sandboxes[sandbox_id] = sandbox
            sandbox.default_context = self._new_context(sandbox, "python", "/home/user")
        except BaseException:
            self.sandboxes.pop(sandbox_id, None)
            await self._end(sandbox)
            raise
        finally:
            self._starting.pop(sandbox_id, None)
        return sandbox

    async def _start_namespace(self, sandbox: LocalSandbox) -> None:
        """Start the holder of the sandbox's mount and PID namespaces (see the module docstring)."""
        private = os.path.join(sandbox.root, ".e2b-local")
        config = os.path.join(private, "holder.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({"owned": sorted(set(os.listdir(sandbox.root)) | set(OWNED_TOP_LEVEL)),
                       "expose": self._interpreter_paths + [p for p in self.exposed if p not in self._interpreter_paths]}, f)
        errors = os.path.join(private, "holder.err")
        with open(errors, "wb") as err:
            sandbox.holder = await asyncio.create_subprocess_exec(
                *_unshare_prefix(), sys.executable, HOLDER_SCRIPT, sandbox.root, config,
                stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE, stderr=err,
                env=_env_without_secrets(), start_new_session=True)
        sandbox.holder_identity = self._note_spawned(sandbox.holder.pid)
        try:
            line = await asyncio.wait_for(sandbox.holder.stdout.readline(), 60)
        except asyncio.TimeoutError:
            line = b""
        if line.strip() != b"ready":
            with open(errors, "rb") as err:
                detail = err.read().decode(errors="replace")[-2000:]
            raise RuntimeError(f"the sandbox's namespace did not start: {detail}")
        sandbox.holder_init = await asyncio.to_thread(self._holder_child, sandbox.holder.pid)
        sandbox.holder_pid = sandbox.holder_init.pid
        self._spawned.add(sandbox.holder_init)

    @staticmethod
    async def _reap_holder(holder: asyncio.subprocess.Process, identity: Optional[ProcessId]) -> None:
        try:
            await asyncio.wait_for(holder.wait(), HOLDER_EXIT_WAIT)
        except asyncio.TimeoutError:
            # The child watcher may have reaped it meanwhile: only the noted process is signalled.
            if identity is not None:
                identity.signal(signal.SIGKILL)
            with contextlib.suppress(Exception):
                await asyncio.wait_for(holder.wait(), 10)

    @staticmethod
    def _children(pid: int) -> list:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(child) for child in f.read().split()]
        except OSError:
            return []

    @classmethod
    def _holder_child(cls, pid: int) -> ProcessId:
        # `unshare --fork` runs the holder as its child, PID 1 of the new namespace.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            children = cls._children(pid)
            noted = ProcessId.of(children[0]) if children else None
            if noted is not None:
                return noted
            time.sleep(0.01)
        raise RuntimeError("the sandbox's namespace has no init process")

    @classmethod
    def _children_of(cls, parent: Optional[ProcessId]) -> list:
        """The children of `parent`, noted; none once its id names another process (whose
        children are not ours)."""
        if parent is None:
            return []
        noted = [ProcessId.of(pid) for pid in cls._children(parent.pid)]
        return [child for child in noted if child is not None] if parent.running() else []

    def _new_context(self, sandbox: LocalSandbox, language: str, cwd: str) -> KernelContext:
        context_id = secrets.token_hex(8)
        ctx = KernelContext(context_id, language, sandbox.sandbox_path(cwd),
                            sandbox.host_path(cwd), sandbox.env(server_env=self.sandbox_env),
                            os.path.join(sandbox.root, ".e2b-local"), self._note_spawned, sandbox)
        os.makedirs(sandbox.host_path(cwd), exist_ok=True)
        sandbox.contexts[context_id] = ctx
        ctx.start()
        return ctx

    async def _kill(self, request: web.Request) -> web.Response:
        sandbox_id = request.match_info["sandbox_id"]
        self._record(request, "api", "kill", sandbox_id)
        fault, answer = await self._before(request, "kill")
        if answer is not None:
            return answer
        if not self._api_authorised(request):
            return _api_error(401, "Invalid API key")
        if sandbox_id not in self.sandboxes:
            return _api_error(404, f"sandbox \"{sandbox_id}\" doesn't exist or you don't have access to it")
        await self._kill_sandbox(sandbox_id)
        return web.Response(status=204)

    async def _set_timeout(self, request: web.Request) -> web.Response:
        sandbox_id = request.match_info["sandbox_id"]
        body = await self._json(request)
        self._record(request, "api", "set_timeout", sandbox_id, body)
        fault, answer = await self._before(request, "set_timeout")
        if answer is not None:
            return answer
        if not self._api_authorised(request):
            return _api_error(401, "Invalid API key")
        timeout = body.get("timeout") if isinstance(body, dict) else None
        # The service's field is an integer: a fractional or negative value is a bad request.
        if isinstance(timeout, bool) or not isinstance(timeout, int) or timeout < 0:
            return _api_error(400, f"Invalid timeout {timeout!r}: expected a non-negative integer")
        sandbox = self.sandboxes.get(sandbox_id)
        if sandbox is None:
            return _api_error(404, f"sandbox \"{sandbox_id}\" doesn't exist or you don't have access to it")
        sandbox.end_at = time.monotonic() + timeout
        return web.Response(status=204)

    async def _api_not_implemented(self, request: web.Request) -> web.Response:
        self._record(request, "api", "unknown", None)
        return _api_error(501, f"{request.method} {request.path} is not implemented by the local E2B server")

    async def _kill_sandbox(self, sandbox_id: str) -> None:
        sandbox = self.sandboxes.pop(sandbox_id, None)
        if sandbox is not None:
            await self._end(sandbox)

    def _track(self, coro) -> asyncio.Task:
        task = asyncio.ensure_future(coro)
        self._teardowns.add(task)
        task.add_done_callback(self._teardowns.discard)
        return task

    async def _end(self, sandbox: LocalSandbox) -> None:
        # Whoever asked for the end may be cancelled (a client gone, the server stopping):
        # the teardown goes on regardless.
        await asyncio.shield(self._track(self._teardown(sandbox)))

    async def _teardown(self, sandbox: LocalSandbox) -> None:
        sandbox.killed = True
        if sandbox.holder is not None:
            # The namespace's init goes first and takes every process of the sandbox with it.
            # `unshare` reaps it and its id may be handed on: only the noted process is killed.
            inits = [sandbox.holder_init] if sandbox.holder_init else self._children_of(sandbox.holder_identity)
            for init in inits:
                init.signal(signal.SIGKILL)
        for ctx in list(sandbox.contexts.values()):
            await ctx.shutdown()
        for proc in list(sandbox.processes.values()):
            proc.kill()
            if proc.timer is not None:
                proc.timer.cancel()
        for proc in list(sandbox.processes.values()):
            with contextlib.suppress(Exception):
                await asyncio.wait_for(proc.proc.wait(), 10)
            if proc.pump is not None:
                with contextlib.suppress(BaseException):
                    await asyncio.wait_for(proc.pump, 10)
        if sandbox.holder is not None:
            # The kernel can take a second to dismantle a namespace; `unshare` is reaped in
            # the background meanwhile (stop() waits for it).
            self._track(self._reap_holder(sandbox.holder, sandbox.holder_identity))
        await asyncio.to_thread(shutil.rmtree, sandbox.root, True)

    async def _reap(self) -> None:
        while True:
            await asyncio.sleep(0.25)
            now = time.monotonic()
            for sandbox in list(self.sandboxes.values()):
                if sandbox.end_at <= now:
                    self.expired.append(sandbox.id)
                    try:
                        await self._kill_sandbox(sandbox.id)
                    except Exception:
                        logger.exception("killing expired sandbox %s failed", sandbox.id)

    # ----- sandbox endpoint -------------------------------------------------------------

    async def _sandbox_dispatch(self, request: web.Request) -> web.StreamResponse:
        sandbox_id = request.headers.get("E2b-Sandbox-Id")
        port = request.headers.get("E2b-Sandbox-Port")
        if sandbox_id is None:
            if request.method == "GET" and request.path == "/files" and "signature" in request.query:
                return await self._signed_download(request)
            self._record(request, "sandbox", "unknown", None)
            return _api_error(400, "Missing E2b-Sandbox-Id header")
        sandbox = self.sandboxes.get(sandbox_id)
        if port not in _SANDBOX_ROUTES:
            self._record(request, "sandbox", "unknown", sandbox_id)
            if sandbox is None:
                return self._sandbox_gone(sandbox_id)
            return web.json_response({"sandboxId": sandbox_id, "port": port, "code": 502,
                                      "message": "The sandbox is running but port is not open"}, status=502)
        route, match = "unknown", None
        for method, pattern, name in _SANDBOX_ROUTES[port]:
            match = re.fullmatch(pattern, request.path) if method == request.method else None
            if match:
                route = name
                break
        if route.startswith("process."):
            return await self._rpc(request, route, sandbox_id, sandbox)
        body = await self._json(request) if route in ("execute", "contexts.create") else None
        self._record(request, "sandbox", route, sandbox_id, body)
        fault, answer = await self._before(request, route)
        if answer is not None:
            return answer
        if sandbox is None:
            return self._sandbox_gone(sandbox_id)
        if port == str(ENVD_PORT):
            return await self._envd(request, route, sandbox)
        return await self._jupyter(request, route, match, sandbox, body or {}, fault)

    @staticmethod
    def _sandbox_gone(sandbox_id: str) -> web.Response:
        # What the proxy in front of every sandbox answers for a killed or expired sandbox.
        return web.json_response({"sandboxId": sandbox_id, "code": 502,
                                  "message": "The sandbox was not found"}, status=502)

    @staticmethod
    def _user(request: web.Request) -> Optional[str]:
        auth = request.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            with contextlib.suppress(ValueError):
                return base64.b64decode(auth[6:]).decode("utf-8").split(":", 1)[0] or None
        return request.query.get("username") or None

    async def _envd(self, request: web.Request, route: str, sandbox: LocalSandbox) -> web.StreamResponse:
        if route == "health":
            return web.Response(status=204)
        if request.headers.get("X-Access-Token") != sandbox.token:
            return _api_error(401, "unauthorized access, please provide a valid access token or method signing if supported")
        if route == "files.read":
            return self._read_file(sandbox, request.query.get("path", ""), self._user(request))
        if route == "files.write":
            return await self._write_files(request, sandbox)
        return _api_error(404, f"{request.method} {request.path} is not served by the local envd")

    def _read_file(self, sandbox: LocalSandbox, path: str, user: Optional[str]) -> web.Response:
        if not path:
            return _api_error(400, "missing path")
        try:
            host = sandbox.host_path(path, user)
        except ValueError as e:
            return _api_error(400, str(e))
        if os.path.isdir(host):
            return _api_error(400, f"path '{sandbox.sandbox_path(path, user)}' is a directory")
        try:
            with open(host, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return _api_error(404, f"file '{sandbox.sandbox_path(path, user)}' does not exist")
        except OSError as e:
            return _api_error(500, f"error reading file: {e}")
        return web.Response(body=data, content_type="application/octet-stream")

    async def _write_files(self, request: web.Request, sandbox: LocalSandbox) -> web.Response:
        user = self._user(request)
        single = request.query.get("path")
        entries = []
        content_type = request.headers.get("Content-Type", "")
        if content_type.startswith("multipart/form-data"):
            reader = await request.multipart()
            async for part in reader:
                target = single if single is not None else _part_filename(part)
                data = await part.read()
                entries.append((target, bytes(data)))
        else:
            # aiohttp undoes a Content-Encoding (the SDK's gzip=True) while reading.
            entries.append((single, await request.read()))
        written = []
        for target, data in entries:
            if not target:
                return _api_error(400, "missing file path")
            try:
                host = sandbox.host_path(target, user)
            except ValueError as e:
                return _api_error(400, str(e))
            full = sandbox.sandbox_path(target, user)
            if os.path.isdir(host):
                return _api_error(400, f"path '{full}' is a directory")
            try:
                os.makedirs(os.path.dirname(host), exist_ok=True)
                with open(host, "wb") as f:
                    f.write(data)
            except OSError as e:
                return _api_error(400, f"cannot write '{full}': {e.strerror}")
            written.append({"name": posixpath.basename(full), "type": "file", "path": full})
        return web.json_response(written)

    async def _signed_download(self, request: web.Request) -> web.Response:
        query = request.query
        path = query.get("path", "")
        user = query.get("username", "")
        expiration = query.get("signature_expiration")
        try:
            expiration_value = int(expiration) if expiration is not None else None
        except ValueError:
            expiration_value = -1
        owner = None
        for sandbox in list(self.sandboxes.values()):
            if secrets.compare_digest(_signature(path, "read", user, sandbox.token, expiration_value),
                                      query.get("signature", "")):
                owner = sandbox
                break
        self._record(request, "sandbox", "download", owner.id if owner else None)
        fault, answer = await self._before(request, "download")
        if answer is not None:
            return answer
        if owner is None:
            return _api_error(401, "invalid signature")
        if expiration_value is not None and expiration_value < time.time():
            return _api_error(401, "signature is already expired")
        return self._read_file(owner, path, user or None)

    # ----- process service (Connect RPC) ------------------------------------------------

    async def _rpc(self, request: web.Request, route: str, sandbox_id: str,
                   sandbox: Optional[LocalSandbox]) -> web.StreamResponse:
        from e2b.envd.process import process_pb

        raw = await request.read()
        streaming = request.headers.get("Content-Type", "").startswith(_CONNECT_STREAM_TYPE)
        payload = raw
        if streaming and len(raw) >= 5:
            (length,) = struct.unpack(">I", raw[1:5])
            payload = raw[5:5 + length]
        body = None
        with contextlib.suppress(ValueError):
            body = json.loads(payload or b"{}")
        self._record(request, "sandbox", route, sandbox_id, body)
        fault, answer = await self._before(request, route)
        if answer is not None:
            return answer
        if sandbox is None:
            return self._sandbox_gone(sandbox_id)
        if request.headers.get("X-Access-Token") != sandbox.token:
            return self._connect_error(streaming, "unauthenticated", "invalid access token")
        if route == "process.start":
            try:
                start = process_pb.StartRequest.from_json(payload, ignore_unknown_fields=True)
            except Exception as e:
                return self._connect_error(True, "invalid_argument", f"invalid request: {e}")
            return await self._start_process(request, sandbox, start, fault)
        if route == "process.send_signal":
            signal_request = process_pb.SendSignalRequest.from_json(payload, ignore_unknown_fields=True)
            selector = signal_request.process.selector if signal_request.process else None
            proc = sandbox.processes.get(selector.value) if selector is not None and selector.field == "pid" else None
            if proc is None or proc.proc.returncode is not None:
                return self._connect_error(False, "not_found", f"process with {selector} not found")
            proc.kill(signal.SIGKILL if signal_request.signal == process_pb.Signal.SIGKILL else signal.SIGTERM)
            return web.json_response({})
        return self._connect_error(streaming, "unimplemented", f"{request.path} is not served by the local envd")

    @staticmethod
    def _envelope(message_json: str, flags: int = 0) -> bytes:
        data = message_json.encode("utf-8")
        return struct.pack(">BI", flags, len(data)) + data

    def _connect_error(self, streaming: bool, code: str, message: str) -> web.Response:
        error = {"code": code, "message": message}
        if streaming:
            # A streaming call reports its error in the end-of-stream message of a 200 answer.
            return web.Response(body=self._envelope(json.dumps({"error": error}), 0b10),
                                content_type=_CONNECT_STREAM_TYPE)
        return web.json_response(error, status=_CONNECT_HTTP_STATUS.get(code, 500))

    async def _start_process(self, request: web.Request, sandbox: LocalSandbox, start: Any,
                             fault: Optional[Fault]) -> web.StreamResponse:
        from protobuf import Oneof
        from e2b.envd.process import process_pb

        Event = process_pb.ProcessEvent
        config = start.process
        user = self._user(request)
        cwd = config.cwd if config.has_field("cwd") and config.cwd else sandbox.home(user)
        try:
            host_cwd = sandbox.host_path(cwd, user)
        except ValueError as e:
            return self._connect_error(True, "invalid_argument", str(e))
        if not os.path.isdir(host_cwd):
            return self._connect_error(True, "invalid_argument", f"cwd '{cwd}' does not exist")
        env = sandbox.env(dict(config.envs), self.sandbox_env)
        env["PWD"] = sandbox.seen_path(cwd, user)
        # envd ends the process when the call's deadline passes; the latency of a real network
        # puts that moment after the client's own deadline, which the grace stands for.
        timeout_ms = request.headers.get("Connect-Timeout-Ms")
        deadline = int(timeout_ms) / 1000 + DEADLINE_GRACE if timeout_ms and timeout_ms.isdigit() else None
        try:
            argv = sandbox.wrap([config.cmd, *[sandbox.rewrite(a) for a in config.args]],
                                sandbox.sandbox_path(cwd, user))
            proc = await asyncio.create_subprocess_exec(
                *argv, cwd=host_cwd, env=env,
                stdin=asyncio.subprocess.PIPE if start.stdin else asyncio.subprocess.DEVNULL,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
                start_new_session=True)
        except OSError as e:
            return self._connect_error(True, "internal", f"error starting process '{config.cmd}': {e}")
        local = LocalProcess(proc, config, deadline, self._note_spawned(proc.pid))
        sandbox.processes[local.pid] = local
        events: asyncio.Queue = asyncio.Queue()
        local.subscribers.append(events)
        local.pump = asyncio.ensure_future(self._pump(sandbox, local))

        def response(event: Any) -> str:
            return process_pb.StartResponse(event=Event(event=event)).to_json()

        keepalive = request.headers.get("Keepalive-Ping-Interval")
        interval = float(keepalive) if keepalive and keepalive.isdigit() and int(keepalive) > 0 else None
        resp = web.StreamResponse(headers={"Content-Type": _CONNECT_STREAM_TYPE})
        await resp.prepare(request)
        sent = 0
        try:
            await resp.write(self._envelope(response(Oneof("start", Event.StartEvent(pid=local.pid)))))
            sent = 1
            while True:
                try:
                    event = await asyncio.wait_for(events.get(), interval)
                except asyncio.TimeoutError:
                    event = Oneof("keepalive", Event.KeepAlive())
                if fault is not None:
                    await self._stream_fault(request, fault, sent)
                await resp.write(self._envelope(response(event)))
                sent += 1
                if event.field == "end":
                    break
            await resp.write(self._envelope("{}", 0b10))
            await resp.write_eof()
        finally:
            with contextlib.suppress(ValueError):
                local.subscribers.remove(events)
        return resp

    async def _stream_fault(self, request: web.Request, fault: Fault, sent: int) -> None:
        if fault.kind == "delay":
            await asyncio.sleep(fault.delay)
        elif sent >= fault.after:
            if fault.kind == "stall":
                await self._stalled(request)
            elif fault.kind == "die":
                _drop(request, reset=True)
                raise _ConnectionDropped()

    async def _pump(self, sandbox: LocalSandbox, local: LocalProcess) -> None:
        from protobuf import Oneof
        from e2b.envd.process import process_pb

        Event = process_pb.ProcessEvent

        async def forward(stream: asyncio.StreamReader, name: str) -> None:
            while True:
                chunk = await stream.read(65536)
                if not chunk:
                    return
                local.publish(Oneof("data", Event.DataEvent(output=Oneof(name, chunk))))

        await asyncio.gather(forward(local.proc.stdout, "stdout"), forward(local.proc.stderr, "stderr"))
        code = await local.proc.wait()
        if local.timer is not None:
            local.timer.cancel()
        # Go's os.ProcessState, as envd reports it: a signal death exits with -1.
        if code >= 0:
            end = Event.EndEvent(exit_code=code, exited=True, status=f"exit status {code}",
                                 error=f"exit status {code}" if code else None)
        else:
            name = signal.Signals(-code).name[3:].lower()
            name = {"kill": "killed", "term": "terminated", "int": "interrupt"}.get(name, name)
            end = Event.EndEvent(exit_code=-1, exited=False, status=f"signal: {name}",
                                 error=f"signal: {name}")
        local.publish(Oneof("end", end))
        sandbox.processes.pop(local.pid, None)

    # ----- code interpreter -------------------------------------------------------------

    async def _jupyter(self, request: web.Request, route: str, match: Optional[re.Match],
                       sandbox: LocalSandbox, body: dict, fault: Optional[Fault]) -> web.StreamResponse:
        if route == "execute":
            return await self._execute(request, sandbox, body, fault)
        if route == "contexts.create":
            language = body.get("language") or "python"
            if language != "python":
                return web.Response(status=400, text=f"language '{language}' is not supported by the local code interpreter")
            try:
                ctx = self._new_context(sandbox, language, body.get("cwd") or "/home/user")
            except ValueError as e:
                return web.Response(status=400, text=str(e))
            return web.json_response({"id": ctx.id, "language": ctx.language, "cwd": ctx.cwd})
        if route == "contexts.list":
            return web.json_response([{"id": c.id, "language": c.language, "cwd": c.cwd}
                                      for c in sandbox.contexts.values()])
        if route in ("contexts.delete", "contexts.restart"):
            ctx = sandbox.contexts.get(match.group(1))
            if ctx is None:
                return web.Response(status=404, text=f"context '{match.group(1)}' not found")
            if route == "contexts.delete":
                sandbox.contexts.pop(ctx.id, None)
                if sandbox.default_context is ctx:
                    sandbox.default_context = None
                await ctx.shutdown()
            else:
                await ctx.restart()
            return web.Response(status=204)
        return web.Response(status=404, text=f"{request.method} {request.path} is not served by the local code interpreter")

    async def _execute(self, request: web.Request, sandbox: LocalSandbox, body: dict,
                       fault: Optional[Fault]) -> web.StreamResponse:
        code = body.get("code")
        if not isinstance(code, str):
            return web.Response(status=400, text="code must be a string")
        context_id, language = body.get("context_id"), body.get("language")
        if context_id:
            ctx = sandbox.contexts.get(context_id)
            if ctx is None:
                return web.Response(status=404, text=f"context '{context_id}' not found")
        elif language not in (None, "python"):
            return web.Response(status=400, text=f"language '{language}' is not supported by the local code interpreter")
        else:
            ctx = sandbox.default_context
            if ctx is None:
                ctx = sandbox.default_context = self._new_context(sandbox, "python", "/home/user")
        try:
            await ctx.wait_ready()
        except Exception as e:
            return web.Response(status=500, text=f"kernel failed to start: {e!r}")

        lines: asyncio.Queue = asyncio.Queue()
        run = asyncio.ensure_future(ctx.run(sandbox.rewrite(code), body.get("env_vars"), lines.put_nowait))
        ctx.runs.add(run)
        run.add_done_callback(ctx.runs.discard)
        run.add_done_callback(lambda t: lines.put_nowait(None))
        resp = web.StreamResponse(headers={"Content-Type": "application/x-ndjson"})
        finished = False
        try:
            await resp.prepare(request)
            sent = 0
            while True:
                line = await lines.get()
                if line is None:
                    break
                if fault is not None:
                    await self._stream_fault(request, fault, sent)
                await resp.write(json.dumps(line).encode("utf-8") + b"\n")
                sent += 1
            if run.exception() is not None:
                raise run.exception()
            await resp.write_eof()
            finished = True
        finally:
            if not finished and not run.done() and self.interrupt_on_disconnect:
                # The client went away (a timed-out run): stop the cell like the service does.
                await ctx.interrupt()
        return resp
