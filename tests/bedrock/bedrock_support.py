"""An SDK-level stand-in for aioboto3's "bedrock-agentcore" client, for the outcomes a real
endpoint cannot produce on demand.

The stand-in stays honest: every call it receives is checked against botocore's own
service model (operation, parameter names, types, required members, enumerations), and
every event it streams is checked against the model's event-stream shape, so a fake that
drifts from the SDK fails the test that uses it.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import io
import sys
import traceback
from pathlib import Path
from typing import Any

import botocore.session
from botocore import xform_name
from botocore.hooks import HierarchicalEmitter
from botocore.exceptions import ClientError, EventStreamError
from botocore.validate import ParamValidator

# The contract tests' helpers for patching `asyncio` and letting the loop run.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "contract"))
from contract_support import AsyncioWith, settle  # noqa: E402,F401

MODULE = "vindra_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox"

MODEL = botocore.session.get_session().get_service_model("bedrock-agentcore")
# Client method name -> model operation name.
OPERATIONS = {xform_name(name): name for name in MODEL.operation_names}
STREAM_SHAPE = MODEL.operation_model("InvokeCodeInterpreter").output_shape.members["stream"]


def _enum_errors(value: Any, shape, path: str) -> list[str]:
    """What botocore's own validator leaves out: enumerations and upper bounds."""
    errors = []
    if shape.type_name == "string" and shape.enum and isinstance(value, str) and value not in shape.enum:
        errors.append(f"{path}: {value!r} is not one of {shape.enum}")
    elif shape.type_name in ("integer", "long") and isinstance(value, int) and "max" in shape.metadata \
            and value > shape.metadata["max"]:
        errors.append(f"{path}: {value} is above {shape.metadata['max']}")
    elif shape.type_name == "structure" and isinstance(value, dict):
        for key, item in value.items():
            if key in shape.members:
                errors.extend(_enum_errors(item, shape.members[key], f"{path}.{key}"))
    elif shape.type_name == "list" and isinstance(value, list):
        for i, item in enumerate(value):
            errors.extend(_enum_errors(item, shape.member, f"{path}[{i}]"))
    return errors


def check_against_shape(value: dict, shape, what: str) -> None:
    """Fail unless `value` is a valid instance of `shape` (names, types, required, enums)."""
    report = ParamValidator().validate(value, shape)
    errors = [report.generate_report()] if report.has_errors() else []
    errors.extend(_enum_errors(value, shape, what))
    if errors:
        raise AssertionError(f"{what} does not match botocore's model:\n" + "\n".join(errors))


def check_call(method: str, kwargs: dict) -> None:
    assert method in OPERATIONS, f"{method} is not an operation of bedrock-agentcore"
    check_against_shape(kwargs, MODEL.operation_model(OPERATIONS[method]).input_shape, method)


def check_event(event: dict) -> None:
    check_against_shape(event, STREAM_SHAPE, "event")


# ---- replies and events --------------------------------------------------------------------


def run_event(stdout: str = "", stderr: str = "", *, is_error: bool | None = None, **extra) -> dict:
    """One "executeCode" result event as botocore parses it."""
    output = {"stdout": stdout, "stderr": stderr, **extra}
    result: dict[str, Any] = {"content": [{"type": "text", "text": stdout}], "structuredContent": output}
    if is_error is not None:
        result["isError"] = is_error
    return {"result": result}


def result_event(*content: dict, is_error: bool | None = None) -> dict:
    result: dict[str, Any] = {"content": list(content)}
    if is_error is not None:
        result["isError"] = is_error
    return {"result": result}


def text_item(text: str) -> dict:
    return {"type": "text", "text": text}


def image_item(data: bytes) -> dict:
    return {"type": "image", "data": data}


def resource_item(*, text: str | None = None, blob: Any = None, kind: str = "blob") -> dict:
    resource: dict[str, Any] = {"type": kind, "uri": "file:///x"}
    if text is not None:
        resource["text"] = text
    if blob is not None:
        resource["blob"] = blob
    return {"type": "resource", "resource": resource}


def client_error(status: int | None, code: str = "ValidationException", message: str = "refused",
                 operation: str = "InvokeCodeInterpreter") -> ClientError:
    response: dict[str, Any] = {"Error": {"Code": code, "Message": message}}
    if status is not None:
        response["ResponseMetadata"] = {"HTTPStatusCode": status}
    return ClientError(response, operation)


def stream_error(status: int = 403, code: str = "AccessDeniedException") -> EventStreamError:
    return EventStreamError(
        {"Error": {"Code": code, "Message": "denied"}, "ResponseMetadata": {"HTTPStatusCode": status}},
        "InvokeCodeInterpreter",
    )


class Stream:
    """An event stream: yields its events (an exception in the list is raised there),
    then waits at `gate` when given (a cancellation there turned into `swallow` when
    given), then raises `error` when given. Records its close."""

    def __init__(self, events=(), *, error: BaseException | None = None, gate: asyncio.Event | None = None,
                 close: str = "sync", checked: bool = True, swallow: BaseException | None = None):
        self.events = list(events)
        self.error = error
        self.gate = gate
        self.swallow = swallow
        self.close_kind = close
        self.closed = False
        self.read = 0  # events handed out
        self.exhausted = False
        if checked:
            for event in self.events:
                if isinstance(event, dict):
                    check_event(event)
        if close == "none":
            self.close = None  # no close operation at all

    def __aiter__(self):
        return self._events()

    async def _events(self):
        for event in self.events:
            await asyncio.sleep(0)
            if isinstance(event, BaseException):
                raise event
            self.read += 1
            yield event
        if self.gate is not None:
            await wait_at(self.gate, self.swallow)
        if self.error is not None:
            raise self.error
        self.exhausted = True

    def close(self):  # noqa: F811 - replaced by None when the stream has no close
        if self.close_kind == "raises":
            raise OSError("close broke")
        if self.close_kind == "async":
            return self._close_async()
        self.closed = True
        return None

    async def _close_async(self):
        await asyncio.sleep(0)
        self.closed = True


async def wait_at(gate: asyncio.Event, swallow: BaseException | None) -> None:
    """Waits for `gate`; with `swallow`, a cancellation of the wait is caught and `swallow`
    raised instead, as some SDK calls do."""
    if swallow is None:
        await gate.wait()
        return
    try:
        await gate.wait()
    except asyncio.CancelledError:
        raise swallow from None


class Reply:
    """One scripted answer to a call: an exception to raise, or a reply map; optionally
    held back until `gate` opens (`started` is set when the call arrives). With `swallow`,
    a cancellation that lands while the answer is held back is turned into that error."""

    def __init__(self, value: Any = None, *, error: BaseException | None = None, gate: asyncio.Event | None = None,
                 swallow: BaseException | None = None):
        self.value = value
        self.error = error
        self.gate = gate
        self.swallow = swallow
        self.started = asyncio.Event()

    async def answer(self):
        self.started.set()
        if self.gate is not None:
            await wait_at(self.gate, self.swallow)
        if self.error is not None:
            raise self.error
        return self.value


def stream_reply(*events, **stream_options) -> Reply:
    return Reply({"sessionId": "ignored", "stream": Stream(events, **stream_options)})


class InProcessInterpreter:
    """A session's interpreter for "executeCode": one persistent namespace, output captured;
    an uncaught exception gives its traceback on stderr and the error flag, as a
    notebook-style service does."""

    def __init__(self):
        self.namespace: dict[str, Any] = {"__name__": "__main__"}

    def run(self, code: str) -> dict:
        out, err = io.StringIO(), io.StringIO()
        failed = False
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                exec(compile(code, "<cell>", "exec"), self.namespace)
            except BaseException:  # SystemExit included: a cell never ends the session
                failed = True
                traceback.print_exc(file=err)
        return run_event(out.getvalue(), err.getvalue(), is_error=failed)


@dataclasses.dataclass
class ClientMeta:
    events: HierarchicalEmitter
    service_model: Any


class FakeClient:
    """The entered "bedrock-agentcore" client. Replies are scripted per call kind; without
    a script, a session starts as "sess-N", "executeCode" runs in the in-process
    interpreter (when `interpreter` is set) or succeeds empty, writes succeed, reads find
    nothing, and stops succeed."""

    def __init__(self, interpreter: InProcessInterpreter | None = None):
        # What a real client carries for its event handlers: botocore's own emitter (which
        # checks that a handler takes keyword arguments) and the service model.
        self.meta = ClientMeta(HierarchicalEmitter(), MODEL)
        self.calls: list[tuple[str, dict]] = []
        self.interpreter = interpreter
        self.started_sessions = 0
        self.starts: list[Reply] = []
        self.stops: list[Reply] = []
        self.tools: dict[str, list[Reply]] = {"executeCode": [], "writeFiles": [], "readFiles": []}
        self.streams: list[Stream] = []

    def script(self, tool: str, *replies: Reply) -> None:
        self.tools[tool].extend(replies)

    def tool_calls(self, tool: str | None = None) -> list[dict]:
        return [kw for method, kw in self.calls
                if method == "invoke_code_interpreter" and (tool is None or kw["name"] == tool)]

    def method_calls(self, method: str) -> list[dict]:
        return [kw for name, kw in self.calls if name == method]

    async def start_code_interpreter_session(self, **kwargs):
        check_call("start_code_interpreter_session", kwargs)
        self.calls.append(("start_code_interpreter_session", kwargs))
        if self.starts:
            return await self.starts.pop(0).answer()
        await asyncio.sleep(0)
        self.started_sessions += 1
        return {"codeInterpreterIdentifier": kwargs["codeInterpreterIdentifier"],
                "sessionId": f"sess-{self.started_sessions}"}

    async def stop_code_interpreter_session(self, **kwargs):
        check_call("stop_code_interpreter_session", kwargs)
        self.calls.append(("stop_code_interpreter_session", kwargs))
        if self.stops:
            return await self.stops.pop(0).answer()
        await asyncio.sleep(0)
        return {"sessionId": kwargs["sessionId"]}

    async def invoke_code_interpreter(self, **kwargs):
        check_call("invoke_code_interpreter", kwargs)
        self.calls.append(("invoke_code_interpreter", kwargs))
        tool = kwargs["name"]
        scripted = self.tools.get(tool)
        if scripted:
            reply = await scripted.pop(0).answer()
        else:
            await asyncio.sleep(0)
            reply = {"sessionId": kwargs["sessionId"], "stream": Stream(self._default_events(tool, kwargs))}
        stream = reply.get("stream") if isinstance(reply, dict) else None
        if isinstance(stream, Stream):
            self.streams.append(stream)
        return reply

    def _default_events(self, tool: str, kwargs: dict) -> list[dict]:
        if tool == "executeCode":
            if self.interpreter is not None:
                return [self.interpreter.run(kwargs["arguments"]["code"])]
            return [run_event()]
        if tool == "writeFiles":
            return [result_event(text_item(f"wrote {len(kwargs['arguments']['content'])} file(s)"))]
        return [result_event(text_item("no such file"), is_error=True)]


class FakeClientContext:
    """What the SDK session hands out for a client: entering yields the client."""

    def __init__(self, client: FakeClient, *, enter_gate: asyncio.Event | None = None,
                 exit_gate: asyncio.Event | None = None, exit_error: BaseException | None = None,
                 swallow: BaseException | None = None):
        self.client = client
        self.enter_gate = enter_gate
        self.exit_gate = exit_gate
        self.exit_error = exit_error
        self.swallow = swallow  # what a cancellation at either gate is turned into
        self.entered = 0
        self.exits: list[tuple] = []

    async def __aenter__(self):
        self.entered += 1
        if self.enter_gate is not None:
            await wait_at(self.enter_gate, self.swallow)
        return self.client

    async def __aexit__(self, exc_type, exc, tb):
        self.exits.append((exc_type, exc, tb))
        if self.exit_gate is not None:
            await wait_at(self.exit_gate, self.swallow)
        if self.exit_error is not None:
            raise self.exit_error
        return False


class FakeSession:
    """Stands in for `aioboto3.Session`: hands out one new client context per `client()`."""

    def __init__(self, client: FakeClient, **context_options):
        self.client_obj = client
        self.context_options = context_options
        self.contexts: list[FakeClientContext] = []
        self.service_names: list[str] = []

    def client(self, service_name: str, **kwargs):
        assert not kwargs, kwargs
        self.service_names.append(service_name)
        context = FakeClientContext(self.client_obj, **self.context_options)
        self.contexts.append(context)
        return context


class DeadlineRecorder(AsyncioWith):
    """Records the delay of every deadline the backend sets."""

    def __init__(self):
        self.delays: list[Any] = []
        super().__init__(timeout=self._timeout)

    def _timeout(self, delay):
        self.delays.append(delay)
        return asyncio.timeout(delay)

