"""A local Bedrock AgentCore code-interpreter endpoint for tests.

An HTTP/1.1 server on 127.0.0.1 that speaks the service's REST-JSON protocol closely
enough for the real botocore / aiobotocore client to use it through ``endpoint_url``:

* ``PUT /code-interpreters/{id}/sessions/start`` (StartCodeInterpreterSession) starts a
  session: a private directory (the session root) and a ``python3`` interpreter process
  that keeps one namespace for the life of the session.
* ``PUT /code-interpreters/{id}/sessions/stop?sessionId=`` (StopCodeInterpreterSession)
  kills the interpreter (its whole process group) and forgets the session.
* ``POST /code-interpreters/{id}/tools/invoke`` (InvokeCodeInterpreter, session in the
  ``x-amzn-code-interpreter-session-id`` header) answers with a binary AWS event stream
  (``application/vnd.amazon.eventstream``, sent chunked): the response headers go out at
  once, then one ``result`` event per outcome. Tools:

  - ``executeCode`` {language, code}: runs the code in the session's interpreter; one
    event whose ``structuredContent`` holds ``stdout``, ``stderr``, ``exitCode`` and
    ``executionTime``, with ``isError`` set when the cell raised or exited non-zero.
    Only ``language`` "python" (the service's lower-case value) is accepted.
  - ``writeFiles`` {content: [{path, blob | text}]}: one event per file, ``isError`` set
    for a file that could not be written.
  - ``readFiles`` {paths: [...]}: one event per path: a ``resource`` item (``text`` when
    the bytes are UTF-8, else ``blob``) or, for image types, an ``image`` item with
    ``data``; ``isError`` with a text item when the file cannot be read.

Paths of the file tools: a relative path is taken against the session root, which is
also the interpreter's working directory, so code and file tools agree on relative
paths. An absolute path that already lies under the root is used as it is (code can
hand ``os.path.abspath(...)`` to a download); any other absolute path is mapped under
the root ("/data/x.csv" is ``<root>/data/x.csv``). The interpreter sees the root in the
environment variable ``AGENTCORE_LOCAL_ROOT``. A path that resolves outside the root
(``..``, symbolic links) is refused per file.

Requests are recorded (``requests``), and switches (``fail``, ``stall``, ``drop``,
``disconnect``, ``stream_error``, ``script``, ``refuse_connections``) inject faults; see
``AgentCoreLocalServer``. Every answer carries ``Connection: close``, so the client opens
a fresh connection per request and a refused port is seen by the very next request.
"""

from __future__ import annotations

import base64
import binascii
import dataclasses
import http.server
import json
import mimetypes
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from datetime import datetime, timezone
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, unquote, urlsplit

try:
    from process_identity import ProcessId, environ_has, live_group_members, signal_group
except ModuleNotFoundError:  # run or imported from outside the tests: the test tree's shared helpers lie one folder up
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    from process_identity import ProcessId, environ_has, live_group_members, signal_group

CODE_INTERPRETER_ID = "aws.codeinterpreter.v1"
ACCESS_KEY_ID = "test"
SECRET_ACCESS_KEY = "test"
SESSION_HEADER = "x-amzn-code-interpreter-session-id"
DEFAULT_SESSION_TIMEOUT = 900
MAX_SESSION_TIMEOUT = 28800
INTERPRETER_PROGRAM = Path(__file__).with_name("agentcore_local_interpreter.py")

START = "StartCodeInterpreterSession"
STOP = "StopCodeInterpreterSession"
INVOKE = "InvokeCodeInterpreter"
OPERATIONS = (START, STOP, INVOKE)

# The service's modelled errors and their HTTP statuses (service model bedrock-agentcore).
ERROR_STATUS = {
    "ValidationException": 400,
    "ServiceQuotaExceededException": 402,
    "AccessDeniedException": 403,
    "ResourceNotFoundException": 404,
    "ConflictException": 409,
    "ThrottlingException": 429,
    "InternalServerException": 500,
}

_ROUTES = [
    ("PUT", re.compile(r"^/code-interpreters/([^/]+)/sessions/start$"), START),
    ("PUT", re.compile(r"^/code-interpreters/([^/]+)/sessions/stop$"), STOP),
    ("POST", re.compile(r"^/code-interpreters/([^/]+)/tools/invoke$"), INVOKE),
]

_IMAGE_TYPES = ("image/png", "image/jpeg", "image/gif", "image/webp")


# --------------------------------------------------------------------------------------
# Binary event-stream framing
# --------------------------------------------------------------------------------------

_HEADER_STRING = 7


def encode_event_message(headers: dict[str, str], payload: bytes) -> bytes:
    """One event-stream message: prelude (total length, headers length, CRC32 of both),
    string headers, payload, and the CRC32 of everything before it."""
    encoded_headers = b""
    for name, value in headers.items():
        raw_name = name.encode("utf-8")
        raw_value = value.encode("utf-8")
        encoded_headers += (
            struct.pack("!B", len(raw_name)) + raw_name
            + struct.pack("!BH", _HEADER_STRING, len(raw_value)) + raw_value
        )
    total = 12 + len(encoded_headers) + len(payload) + 4
    prelude = struct.pack("!II", total, len(encoded_headers))
    prelude += struct.pack("!I", binascii.crc32(prelude))
    message = prelude + encoded_headers + payload
    return message + struct.pack("!I", binascii.crc32(message))


def _json_default(value):
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(bytes(value)).decode("ascii")
    raise TypeError(f"cannot encode {type(value).__name__}")


def result_event(result: dict[str, Any]) -> bytes:
    """A ``result`` event; bytes values (blobs) are written as Base64, as the service does."""
    return encode_event_message(
        {":message-type": "event", ":event-type": "result", ":content-type": "application/json"},
        json.dumps(result, default=_json_default).encode("utf-8"),
    )


def exception_event(code: str, message: str) -> bytes:
    """An exception event of the stream; ``code`` is the error name ("ThrottlingException")
    and is sent as the stream member name ("throttlingException")."""
    member = code[:1].lower() + code[1:]
    body: dict[str, Any] = {"message": message}
    if code == "ValidationException":
        body["reason"] = "FieldValidationFailed"
    return encode_event_message(
        {":message-type": "exception", ":exception-type": member, ":content-type": "application/json"},
        json.dumps(body).encode("utf-8"),
    )


# --------------------------------------------------------------------------------------
# Records and switches
# --------------------------------------------------------------------------------------


@dataclasses.dataclass
class RecordedRequest:
    """One request as the endpoint received it. ``params`` uses the client's parameter
    names (``codeInterpreterIdentifier``, ``sessionId``, ``name``, ``arguments``, ...), with
    file blobs decoded to bytes; ``region`` is the region the request was signed for."""

    operation: str
    params: dict[str, Any]
    headers: dict[str, str]
    region: str | None
    fault: str | None = None

    @property
    def tool(self) -> str | None:
        return self.params.get("name") if self.operation == INVOKE else None


@dataclasses.dataclass
class Fault:
    kind: str  # "error", "stall", "late", "drop", "disconnect", "stream_error", "script"
    operation: str
    tool: str | None = None
    times: int | None = 1  # None: every matching request until reset
    code: str | None = None
    message: str | None = None
    status: int | None = None
    after_events: int = 0
    before_headers: bool = False
    events: list[dict[str, Any]] | None = None
    # Set by ``release()``: the answers this switch holds back are sent.
    released: threading.Event = dataclasses.field(default_factory=threading.Event)

    def matches(self, operation: str, tool: str | None) -> bool:
        return self.operation == operation and (self.tool is None or self.tool == tool)

    def release(self) -> None:
        """Send the answers this ``late`` switch holds back, and answer its later requests
        at once; other held requests stay held."""
        self.released.set()


class ServiceError(Exception):
    """An error answer of the service: status, code and message."""

    def __init__(self, code: str, message: str, status: int | None = None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.status = status if status is not None else ERROR_STATUS.get(code, 400)


# --------------------------------------------------------------------------------------
# Sessions
# --------------------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class InterpreterGroup:
    """The process group of one interpreter the endpoint started: the interpreter leads
    it, and what a cell starts joins it."""

    leader: ProcessId
    # The environment entry the interpreter was started with, which its children inherit.
    marker: bytes

    def live_members(self) -> list[int]:
        """The live (not zombie) processes of this group.

        While any process is left in a group, its id cannot be handed on, and no process
        joins a group from outside its session: a group of this id that holds one process of
        this interpreter's is this interpreter's entirely (cell children that set an
        environment of their own included). That is known while the interpreter runs, or
        once it has ended when any member carries the marker. A group of this id without
        either is an unrelated one, formed after this one emptied."""
        members = live_group_members(self.leader.pid)
        if self.leader.running() or any(environ_has(pid, self.marker) for pid in members):
            return members
        return []


class _Interpreter:
    """The session's python3 process; one cell at a time."""

    def __init__(self, root: Path, spawned: list[InterpreterGroup]):
        self.root = root
        self._spawned = spawned
        self.process: subprocess.Popen | None = None
        # The process group of the interpreter started last.
        self.group: InterpreterGroup | None = None
        self._to_child = None
        self._from_child = None

    def _spawn(self):
        child_in, to_child = os.pipe()
        from_child, child_out = os.pipe()
        env = dict(os.environ, PYTHONUTF8="1", AGENTCORE_LOCAL_ROOT=str(self.root))
        self.group = None
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-u", str(INTERPRETER_PROGRAM), str(child_in), str(child_out)],
                cwd=self.root, env=env, pass_fds=(child_in, child_out),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True,
            )
        finally:
            os.close(child_in)
            os.close(child_out)
        leader = ProcessId.of(self.process.pid)
        if leader is not None:
            self.group = InterpreterGroup(leader, b"AGENTCORE_LOCAL_ROOT=" + os.fsencode(str(self.root)))
            self._spawned.append(self.group)
        self._to_child = os.fdopen(to_child, "wb")
        self._from_child = os.fdopen(from_child, "rb")

    def run(self, code: str) -> dict[str, Any]:
        if self.process is None or self.process.poll() is not None:
            self.kill()
            self._spawn()
        try:
            self._to_child.write(json.dumps({"code": code}).encode("utf-8") + b"\n")
            self._to_child.flush()
            line = self._from_child.readline()
        except (BrokenPipeError, OSError, ValueError):
            line = b""
        if line:
            return json.loads(line)
        # The process died in the cell (os._exit, a signal, a crash, or a stop): its
        # namespace is gone, and the next cell gets a fresh interpreter.
        status = self.kill()
        return {
            "stdout": "",
            "stderr": f"The interpreter process exited unexpectedly (status {status}).\n",
            "exitCode": status if isinstance(status, int) and status > 0 else 1,
            "isError": True,
            "executionTime": 0.0,
        }

    def kill(self) -> int | None:
        """Kill the process group (the cell's children too); return the exit status."""
        status = None
        process, self.process = self.process, None
        if process is not None:
            if process.poll() is None:
                # Not reaped (and nobody else reaps it): the id is still the interpreter's.
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
            else:
                # A poll has reaped it, and its id may name another process by now: what is
                # left of its group is signalled only while the group is still its own.
                signal_group(process.pid, self.group.leader if self.group is not None else None, signal.SIGKILL)
            try:
                status = process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        for stream in (self._to_child, self._from_child):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass
        self._to_child = self._from_child = None
        return status

    @property
    def pid(self) -> int | None:
        return self.process.pid if self.process is not None and self.process.poll() is None else None


@dataclasses.dataclass
class Session:
    session_id: str
    name: str | None
    timeout: int
    root: Path
    client_token: str | None
    created_at: datetime
    last_activity: float
    interpreter: _Interpreter
    lock: threading.Lock = dataclasses.field(default_factory=threading.Lock)
    stopped: bool = False

    def host_path(self, path: str) -> Path:
        """The file behind a tool path (see the module's docstring); ValueError when it
        falls outside the session root."""
        root = self.root
        if not isinstance(path, str) or not path:
            raise ValueError("empty path")
        candidate = Path(path)
        if candidate.is_absolute():
            if not (candidate == root or root in candidate.parents):
                candidate = root / path.lstrip("/")
        else:
            candidate = root / candidate
        resolved = candidate.resolve()
        if resolved != root and root not in resolved.parents:
            raise ValueError(f"path is outside the session: {path}")
        return resolved


# --------------------------------------------------------------------------------------
# The server
# --------------------------------------------------------------------------------------


class AgentCoreLocalServer:
    """The endpoint. ``start()`` binds a free port on 127.0.0.1; ``close()`` stops it,
    kills every interpreter and removes every session root.

    Switches (each matches an operation, and for InvokeCodeInterpreter optionally a tool
    name; ``times`` is how many matching requests it takes, None for all until ``reset``):

    * ``fail(code, operation, tool=None, message=None, status=None)``: an error answer with
      the modelled HTTP status of ``code`` (or ``status``), ``x-amzn-errortype`` and a JSON
      body, so botocore raises ``ClientError`` with that code; nothing is run.
    * ``stall(operation, tool=None, before_headers=False)``: an invoke sends its 200
      headers and then no event; another operation (or ``before_headers``) sends nothing
      at all. The request is held until ``release_stalls()``, ``reset()`` or ``close()``,
      then the connection is dropped. Nothing is run.
    * ``late(operation, times=1)``: a session start or stop is carried out at once, and its
      answer is held back until ``release_stalls()`` (or ``reset()``, ``close()``, or the
      returned switch's own ``release()``), then sent: a reply that arrives late, after the
      service did what was asked.
    * ``drop(operation=INVOKE, tool=None, after_events=0)``: the tool runs, the first
      ``after_events`` events of its answer are sent, then half of the next frame, and the
      connection is closed mid-stream.
    * ``disconnect(operation, tool=None)``: the request is read and the connection closed
      without any answer.
    * ``stream_error(code, tool=None, after_events=0, message=None)``: the tool runs, the
      first ``after_events`` events are sent, then an exception event of the stream
      (botocore raises ``EventStreamError``, a ``ClientError``, while iterating).
    * ``script(events, tool=None)``: an invoke is answered with the given ``result`` maps
      instead of running the tool (for outcomes a real run does not produce).
    * ``refuse_connections()`` / ``accept_connections()``: close and reopen the listening
      socket on the same port; while closed, a connection is refused.
    """

    def __init__(self, region: str = "us-east-1", host: str = "127.0.0.1"):
        self.region = region
        self.host = host
        self.port: int | None = None
        self.requests: list[RecordedRequest] = []
        self.sessions: dict[str, Session] = {}
        # Every interpreter started, each the leader of its own process group.
        self.spawned: list[InterpreterGroup] = []
        self._faults: list[Fault] = []
        self._lock = threading.Lock()
        self._release = threading.Event()
        self._workdir: Path | None = None
        self._httpd: _HTTPServer | None = None
        self._thread: threading.Thread | None = None
        self._handlers: set[threading.Thread] = set()

    # lifecycle -----------------------------------------------------------------------

    @property
    def endpoint_url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def start(self) -> "AgentCoreLocalServer":
        self._workdir = Path(tempfile.mkdtemp(prefix="agentcore-local-")).resolve()
        self._listen(0)
        return self

    def _listen(self, port: int):
        httpd = _HTTPServer((self.host, port), _Handler)
        httpd.endpoint = self
        self._httpd = httpd
        self.port = httpd.server_address[1]
        self._thread = threading.Thread(
            target=httpd.serve_forever, kwargs={"poll_interval": 0.05},
            name=f"agentcore-local:{self.port}", daemon=True,
        )
        self._thread.start()

    def _stop_listening(self):
        httpd, self._httpd = self._httpd, None
        if httpd is not None:
            httpd.shutdown()
            httpd.server_close()
        if self._thread is not None:
            self._thread.join(timeout=30)
            self._thread = None

    def refuse_connections(self):
        """Close the listening socket: new connections to the port are refused."""
        self._stop_listening()

    def accept_connections(self):
        """Listen again on the same port after ``refuse_connections``."""
        if self._httpd is None:
            self._listen(self.port)

    def close(self):
        self._release.set()
        self._stop_listening()
        self.stop_all_sessions()
        self._join_handlers()
        if self._workdir is not None:
            shutil.rmtree(self._workdir, ignore_errors=True)
            self._workdir = None

    def reset(self):
        """Back to a clean endpoint between tests: no switches, stalls released, every
        session stopped, no records, listening."""
        with self._lock:
            self._faults.clear()
        self.release_stalls()
        self.stop_all_sessions()
        self._join_handlers()
        with self._lock:
            self.requests.clear()
        self.accept_connections()

    def release_stalls(self):
        self._release.set()
        # Held requests see the event at once; a fresh one serves later stalls.
        self._release = threading.Event()

    def _join_handlers(self, timeout: float = 30.0):
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                alive = [t for t in self._handlers if t.is_alive()]
                self._handlers = set(alive)
            if not alive or time.monotonic() > deadline:
                return
            alive[0].join(timeout=0.1)

    # clients ---------------------------------------------------------------------------

    def client_kwargs(self, **overrides) -> dict[str, Any]:
        """Arguments of ``aioboto3.Session().client("bedrock-agentcore", ...)`` that reach
        this endpoint with dummy credentials and without botocore's retries (a fault
        reaches the caller on the first attempt)."""
        from botocore.config import Config

        kwargs = {
            "endpoint_url": self.endpoint_url,
            "region_name": self.region,
            "aws_access_key_id": ACCESS_KEY_ID,
            "aws_secret_access_key": SECRET_ACCESS_KEY,
            "config": Config(retries={"total_max_attempts": 1}),
        }
        kwargs.update(overrides)
        return kwargs

    def client(self, **overrides):
        """An aioboto3 client context for this endpoint: ``async with server.client() as c``."""
        import aioboto3

        return aioboto3.Session().client("bedrock-agentcore", **self.client_kwargs(**overrides))

    @property
    def env(self) -> dict[str, str | None]:
        """Environment under which a client built with no arguments, such as
        ``aioboto3.Session(region_name=...).client("bedrock-agentcore")``, reaches this
        endpoint: the service's endpoint variable, dummy credentials, one attempt per
        request, and no shared AWS files. None means: remove the variable."""
        missing = str(self._workdir / "no-aws-config") if self._workdir else os.devnull
        return {
            "AWS_ENDPOINT_URL_BEDROCK_AGENTCORE": self.endpoint_url,
            "AWS_ACCESS_KEY_ID": ACCESS_KEY_ID,
            "AWS_SECRET_ACCESS_KEY": SECRET_ACCESS_KEY,
            "AWS_DEFAULT_REGION": self.region,
            "AWS_REGION": self.region,
            "AWS_MAX_ATTEMPTS": "1",
            "AWS_RETRY_MODE": "standard",
            "AWS_CONFIG_FILE": missing,
            "AWS_SHARED_CREDENTIALS_FILE": missing,
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_SESSION_TOKEN": None,
            "AWS_SECURITY_TOKEN": None,
            "AWS_PROFILE": None,
            "AWS_DEFAULT_PROFILE": None,
            "AWS_ENDPOINT_URL": None,
            "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS": None,
        }

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.close()

    # switches ------------------------------------------------------------------------

    def _add(self, fault: Fault) -> Fault:
        if fault.operation not in OPERATIONS:
            raise ValueError(f"unknown operation {fault.operation!r}; one of {OPERATIONS}")
        with self._lock:
            self._faults.append(fault)
        return fault

    def fail(self, code: str, operation: str = INVOKE, *, tool: str | None = None,
             message: str | None = None, status: int | None = None, times: int | None = 1) -> Fault:
        if status is None and code not in ERROR_STATUS:
            raise ValueError(f"{code!r} is not a modelled error; give its HTTP status")
        return self._add(Fault("error", operation, tool, times, code=code,
                               message=message or f"Injected {code}", status=status))

    def stall(self, operation: str = INVOKE, *, tool: str | None = None,
              before_headers: bool = False, times: int | None = 1) -> Fault:
        return self._add(Fault("stall", operation, tool, times, before_headers=before_headers))

    def late(self, operation: str, *, times: int | None = 1) -> Fault:
        if operation not in (START, STOP):
            raise ValueError(f"only {START} and {STOP} answers can be held back")
        return self._add(Fault("late", operation, None, times))

    def drop(self, operation: str = INVOKE, *, tool: str | None = None,
             after_events: int = 0, times: int | None = 1) -> Fault:
        return self._add(Fault("drop", operation, tool, times, after_events=after_events))

    def disconnect(self, operation: str = INVOKE, *, tool: str | None = None,
                   times: int | None = 1) -> Fault:
        return self._add(Fault("disconnect", operation, tool, times))

    def stream_error(self, code: str, *, tool: str | None = None, after_events: int = 0,
                     message: str | None = None, times: int | None = 1) -> Fault:
        if code not in ERROR_STATUS:
            raise ValueError(f"{code!r} is not an error member of the stream")
        return self._add(Fault("stream_error", INVOKE, tool, times, code=code,
                               message=message or f"Injected {code}", after_events=after_events))

    def script(self, events: list[dict[str, Any]], *, tool: str | None = None,
               times: int | None = 1) -> Fault:
        return self._add(Fault("script", INVOKE, tool, times, events=list(events)))

    def _take_fault(self, operation: str, tool: str | None) -> Fault | None:
        with self._lock:
            for fault in self._faults:
                if fault.matches(operation, tool):
                    if fault.times is not None:
                        fault.times -= 1
                        if fault.times <= 0:
                            self._faults.remove(fault)
                    return fault
        return None

    # records -------------------------------------------------------------------------

    def calls(self, operation: str | None = None, tool: str | None = None) -> list[RecordedRequest]:
        """The recorded requests, optionally of one operation and tool."""
        with self._lock:
            records = list(self.requests)
        return [r for r in records
                if (operation is None or r.operation == operation)
                and (tool is None or r.tool == tool)]

    # sessions ------------------------------------------------------------------------

    def session(self, session_id: str) -> Session:
        return self.sessions[session_id]

    def host_path(self, session_id: str, path: str) -> Path:
        """Where a tool path of the session lives on this machine."""
        return self.sessions[session_id].host_path(path)

    def active_sessions(self) -> list[str]:
        with self._lock:
            return [sid for sid, s in self.sessions.items() if not s.stopped]

    def interpreter_pids(self) -> list[int]:
        with self._lock:
            sessions = list(self.sessions.values())
        return [pid for s in sessions if (pid := s.interpreter.pid) is not None]

    def leftover_processes(self) -> list[int]:
        """Live processes of the interpreters' groups: interpreters still running and what
        their cells started that outlived them."""
        return [pid for group in list(self.spawned) for pid in group.live_members()]

    def stop_all_sessions(self):
        with self._lock:
            sessions = list(self.sessions.values())
            self.sessions.clear()
        for session in sessions:
            session.stopped = True
            session.interpreter.kill()

    def _live_session(self, session_id: str | None) -> Session:
        if not session_id:
            raise ServiceError("ValidationException", "sessionId is required")
        with self._lock:
            session = self.sessions.get(session_id)
            if session is not None and time.monotonic() - session.last_activity > session.timeout:
                session.stopped = True
                del self.sessions[session_id]
                expired = session
                session = None
            else:
                expired = None
        if expired is not None:
            expired.interpreter.kill()
        if session is None or session.stopped:
            raise ServiceError("ResourceNotFoundException", f"Session not found: {session_id}")
        session.last_activity = time.monotonic()
        return session

    # operations ----------------------------------------------------------------------

    def start_session(self, params: dict[str, Any]) -> dict[str, Any]:
        timeout = params.get("sessionTimeoutSeconds", DEFAULT_SESSION_TIMEOUT)
        if not isinstance(timeout, int) or isinstance(timeout, bool) or not 1 <= timeout <= MAX_SESSION_TIMEOUT:
            raise ServiceError(
                "ValidationException",
                f"sessionTimeoutSeconds must be between 1 and {MAX_SESSION_TIMEOUT}, got {timeout!r}")
        token = params.get("clientToken")
        with self._lock:
            for session in self.sessions.values():
                if token and session.client_token == token and not session.stopped:
                    return self._start_reply(session)  # an idempotent retry
        session_id = uuid.uuid4().hex.upper()[:26]
        root = self._workdir / session_id
        root.mkdir()
        session = Session(
            session_id=session_id, name=params.get("name"), timeout=timeout, root=root,
            client_token=token, created_at=datetime.now(timezone.utc),
            last_activity=time.monotonic(), interpreter=_Interpreter(root, self.spawned),
        )
        session.interpreter._spawn()
        with self._lock:
            self.sessions[session_id] = session
        return self._start_reply(session)

    @staticmethod
    def _start_reply(session: Session) -> dict[str, Any]:
        return {
            "codeInterpreterIdentifier": CODE_INTERPRETER_ID,
            "sessionId": session.session_id,
            "createdAt": session.created_at.isoformat(),
        }

    def stop_session(self, params: dict[str, Any]) -> dict[str, Any]:
        session = self._live_session(params.get("sessionId"))
        with self._lock:
            session.stopped = True
            self.sessions.pop(session.session_id, None)
        session.interpreter.kill()
        return {
            "codeInterpreterIdentifier": CODE_INTERPRETER_ID,
            "sessionId": session.session_id,
            "lastUpdatedAt": datetime.now(timezone.utc).isoformat(),
        }

    def check_invoke(self, params: dict[str, Any]) -> Session:
        """Refusals that come before the stream starts."""
        session = self._live_session(params.get("sessionId"))
        name = params.get("name")
        arguments = params.get("arguments") or {}
        if name == "executeCode":
            language = arguments.get("language")
            if language != "python":
                raise ServiceError(
                    "ValidationException",
                    f"1 validation error detected: Value {language!r} at 'arguments.language' "
                    "failed to satisfy constraint: Member must satisfy enum value set: [python]")
            if not isinstance(arguments.get("code"), str):
                raise ServiceError("ValidationException", "arguments.code is required for executeCode")
        elif name == "writeFiles":
            if not isinstance(arguments.get("content"), list):
                raise ServiceError("ValidationException", "arguments.content is required for writeFiles")
        elif name == "readFiles":
            if not isinstance(arguments.get("paths"), list):
                raise ServiceError("ValidationException", "arguments.paths is required for readFiles")
        else:
            raise ServiceError("ValidationException", f"Tool not supported by the local endpoint: {name!r}")
        return session

    def run_tool(self, session: Session, params: dict[str, Any]) -> list[dict[str, Any]]:
        """The result maps of one tool call, in stream order."""
        name = params["name"]
        arguments = params.get("arguments") or {}
        if name == "executeCode":
            with session.lock:
                run = session.interpreter.run(arguments["code"])
            session.last_activity = time.monotonic()
            content = [{"type": "text", "text": text} for text in (run["stdout"], run["stderr"]) if text]
            return [{
                "content": content,
                "structuredContent": {
                    "stdout": run["stdout"], "stderr": run["stderr"],
                    "exitCode": run["exitCode"], "executionTime": run["executionTime"],
                },
                "isError": run["isError"],
            }]
        if name == "writeFiles":
            return [self._write_one(session, item) for item in arguments["content"]]
        return [self._read_one(session, path) for path in arguments["paths"]]

    @staticmethod
    def _write_one(session: Session, item: dict[str, Any]) -> dict[str, Any]:
        path = item.get("path")
        try:
            target = session.host_path(path)
            if "blob" in item:
                data = item["blob"]
            else:
                data = (item.get("text") or "").encode("utf-8")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
        except (OSError, ValueError) as error:
            return {"content": [{"type": "text", "text": f"Failed to write {path}: {error}"}], "isError": True}
        return {"content": [{"type": "text", "text": f"Successfully wrote {len(data)} bytes to {path}"}],
                "isError": False}

    @staticmethod
    def _read_one(session: Session, path: str) -> dict[str, Any]:
        try:
            source = session.host_path(path)
            data = source.read_bytes()
        except FileNotFoundError:
            return {"content": [{"type": "text", "text": f"File not found: {path}"}], "isError": True}
        except (OSError, ValueError) as error:
            return {"content": [{"type": "text", "text": f"Failed to read {path}: {error}"}], "isError": True}
        mime = mimetypes.guess_type(path)[0]
        if mime in _IMAGE_TYPES:
            item = {"type": "image", "data": data, "mimeType": mime}
        else:
            uri = "file:///" + source.relative_to(session.root).as_posix()
            resource = {"uri": uri, "mimeType": mime or "application/octet-stream"}
            try:
                resource.update(type="text", text=data.decode("utf-8"))
            except UnicodeDecodeError:
                resource.update(type="blob", blob=data)
            item = {"type": "resource", "resource": resource}
        return {"content": [item], "isError": False}


# --------------------------------------------------------------------------------------
# HTTP
# --------------------------------------------------------------------------------------


class _HTTPServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    endpoint: AgentCoreLocalServer

    def process_request(self, request, client_address):
        thread = threading.Thread(target=self.process_request_thread,
                                  args=(request, client_address), daemon=True)
        with self.endpoint._lock:
            self.endpoint._handlers.add(thread)
        thread.start()


_CREDENTIAL_SCOPE = re.compile(r"Credential=[^/]+/\d{8}/([^/]+)/")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _HTTPServer

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def do_PUT(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_GET(self):
        self._serve()

    # request -------------------------------------------------------------------------

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _serve(self):
        endpoint = self.server.endpoint
        self.close_connection = True
        url = urlsplit(self.path)
        route = next(((op, m) for method, pattern, op in _ROUTES
                      if method == self.command and (m := pattern.match(url.path))), None)
        body = self._read_body()
        if route is None:
            self._send_error(ServiceError("UnknownOperationException",
                                          f"No operation at {self.command} {url.path}", 404))
            return
        operation, match = route
        try:
            params = json.loads(body) if body else {}
        except ValueError:
            self._send_error(ServiceError("ValidationException", "The request body is not JSON"))
            return
        params["codeInterpreterIdentifier"] = unquote(match.group(1))
        if operation == STOP:
            params["sessionId"] = parse_qs(url.query).get("sessionId", [None])[0]
        elif operation == INVOKE:
            params["sessionId"] = self.headers.get(SESSION_HEADER)
            for item in (params.get("arguments") or {}).get("content") or []:
                if isinstance(item, dict) and isinstance(item.get("blob"), str):
                    item["blob"] = base64.b64decode(item["blob"])
        tool = params.get("name") if operation == INVOKE else None
        fault = endpoint._take_fault(operation, tool)
        authorization = self.headers.get("Authorization", "")
        scope = _CREDENTIAL_SCOPE.search(authorization)
        record = RecordedRequest(
            operation=operation, params=params,
            headers={k.lower(): v for k, v in self.headers.items() if k.lower() != "authorization"},
            region=scope.group(1) if scope else None, fault=fault.kind if fault else None,
        )
        with endpoint._lock:
            endpoint.requests.append(record)
        try:
            self._answer(endpoint, operation, params, fault, authorization)
        except ServiceError as error:
            self._send_error(error)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client went away (its own deadline, or a cancelled read)

    def _answer(self, endpoint, operation, params, fault, authorization):
        if not authorization.startswith("AWS4-HMAC-SHA256"):
            raise ServiceError("AccessDeniedException", "Missing Authentication Token")
        if fault is not None:
            if fault.kind == "error":
                raise ServiceError(fault.code, fault.message, fault.status)
            if fault.kind == "disconnect":
                self._hang_up()
                return
            if fault.kind == "stall" and (operation != INVOKE or fault.before_headers):
                self._hold()
                return
        if params.get("codeInterpreterIdentifier") != CODE_INTERPRETER_ID:
            raise ServiceError("ResourceNotFoundException",
                               f"Code interpreter not found: {params.get('codeInterpreterIdentifier')}")
        # Taken before the operation is carried out: a release that follows it is seen.
        release = endpoint._release
        if operation == START:
            answer = endpoint.start_session(params)
        elif operation == STOP:
            answer = endpoint.stop_session(params)
        else:
            self._invoke(endpoint, params, fault)
            return
        if fault is not None and fault.kind == "late":
            given_up = time.monotonic() + 600
            while not (release.is_set() or fault.released.is_set()) and time.monotonic() < given_up:
                fault.released.wait(0.01)
        self._send_json(answer)

    def _invoke(self, endpoint, params, fault):
        session = endpoint.check_invoke(params)
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.amazon.eventstream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header(SESSION_HEADER, session.session_id)
        self.send_header("x-amzn-RequestId", str(uuid.uuid4()))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        if fault is not None and fault.kind == "stall":
            self._hold()
            return
        if fault is not None and fault.kind == "script":
            frames = [result_event(result) for result in fault.events]
        else:
            frames = [result_event(result) for result in endpoint.run_tool(session, params)]
        if fault is not None and fault.kind == "drop":
            for frame in frames[:fault.after_events]:
                self._chunk(frame)
            rest = frames[fault.after_events:]
            partial = rest[0] if rest else result_event({"content": []})
            # Announce the whole frame, send half of it, and hang up.
            self.wfile.write(b"%x\r\n" % len(partial) + partial[: len(partial) // 2])
            self._hang_up()
            return
        if fault is not None and fault.kind == "stream_error":
            frames = frames[:fault.after_events] + [exception_event(fault.code, fault.message)]
        for frame in frames:
            self._chunk(frame)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    # answers -------------------------------------------------------------------------

    def _chunk(self, data: bytes):
        self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        self.wfile.flush()

    def _hold(self):
        """Keep the request open, sending nothing, until the stalls are released."""
        self.server.endpoint._release.wait(timeout=600)
        self._hang_up()

    def _hang_up(self):
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _send_json(self, payload: dict[str, Any]):
        body = json.dumps(payload).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("x-amzn-RequestId", str(uuid.uuid4()))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def _send_error(self, error: ServiceError):
        payload: dict[str, Any] = {"message": error.message}
        if error.code == "ValidationException":
            payload["reason"] = "FieldValidationFailed"
        body = json.dumps(payload).encode("utf-8")
        self.send_response(error.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("x-amzn-RequestId", str(uuid.uuid4()))
        self.send_header("x-amzn-ErrorType",
                         f"{error.code}:http://internal.amazon.com/coral/com.amazonaws.bedrockagentcore/")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()


def main():  # pragma: no cover - manual use
    """Run the endpoint in the foreground: ``python agentcore_local_server.py``."""
    with AgentCoreLocalServer() as server:
        print(server.endpoint_url, flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
