"""E2BSandbox.execute_code against calling the SDK's run_code directly, as ratios in one run.

The SDK is a zero-latency fake of `AsyncSandbox.run_code`: it streams 100 output lines
per run through the handlers and returns an `Execution` holding them. Two fakes:

- "sdk": the SDK's own run_code minus the network. Each line is one event of the
  service's stream, handed to the SDK's own parser (`async_parse_output`), exactly as
  run_code does for every line it reads; this is the comparison that says what the
  backend adds to a real execution.
- "bare": no parsing at all, each line only wrapped in an `OutputMessage` and passed to
  the handler; the thinnest conceivable SDK, so every cost of the backend shows.
- "empty": no output at all, so only the fixed cost of a call shows (no per-line work).

The baseline calls the fake's run_code directly with handlers that collect the lines into
a list; the backend runs the same code through `execute_code` with a callback that
collects them into a list. A third side, "plain Python", is `execute_code` written in
Python: the same steps (the argument checks, the span around the call, the sandbox checks,
the clock, the span attributes, the two bounded output tails, the limit, the line-cutting
handlers, the cancellation check around the run, the run, the same pydantic result record) with the library's small helpers
rewritten in Python, so that its overhead over the direct call is what the same work costs
when Python does it; it calls none of the library's compiled code. Two workloads per fake:

- 10,000 executions one after another: the ratio backend / baseline (target <= 1.1), and
  the fixed overhead per execution of the backend against the plain-Python version
  (target: the backend's no larger);
- 1,000 executions started together on one event loop: total wall time of each side and
  the backend's overhead per execution.

Then the real thing: the local E2B server of the tests (tests/e2b_server) with a real
kernel, reached through the real SDK. A trivial cell through `E2BSandbox.execute_code`
against the same cell through the SDK's `run_code` called directly, as the backend calls
it, on the same sandbox; rounds of each alternate, and the ratio of the medians is the
figure (target <= 1.05).

    PYTHONPATH=build/<dir> python bench/bench_e2b.py            # everything
    PYTHONPATH=build/<dir> python bench/bench_e2b.py local      # the local server only
"""

import asyncio
import collections
import functools
import gc
import json
import math
import os
import statistics
import sys
import time

from e2b_code_interpreter import Execution, Logs, OutputMessage
from e2b_code_interpreter.models import async_parse_output

from vindra_tools.code_interpreter import observability
from vindra_tools.code_interpreter.code_sandbox import e2b_sandbox
from vindra_tools.code_interpreter.code_sandbox import utils as e2b_utils
from vindra_tools.code_interpreter.code_sandbox.constants import DEFAULT_EXECUTION_TIMEOUT
from vindra_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vindra_tools.code_interpreter.errors import SandboxNotInitializedError
from vindra_tools.code_interpreter.observability import SpanAttr

LINES = 100
SEQUENTIAL = 10_000
CONCURRENT = 1_000
REPEATS = 5
OUTPUT = [f"line {i}: {'x' * 40}\n" for i in range(LINES)]
EVENTS = [json.dumps({"type": "stdout", "text": chunk, "timestamp": 1765000000000000000 + i})
          for i, chunk in enumerate(OUTPUT)]


class SdkSandbox:
    """The SDK's run_code without the network: each stream event goes to the SDK's parser."""

    sandbox_id = "bench"
    files = commands = object()

    async def run_code(self, code, language=None, context=None, on_stdout=None, on_stderr=None, on_result=None,
                       on_error=None, envs=None, timeout=None, request_timeout=None):
        execution = Execution()
        for event in EVENTS:
            await async_parse_output(execution, event, on_stdout=on_stdout, on_stderr=on_stderr,
                                     on_result=on_result, on_error=on_error)
        return execution


class BareSandbox:
    """`run_code` with nothing but the handler calls."""

    sandbox_id = "bench"
    files = commands = object()

    async def run_code(self, code, language=None, context=None, on_stdout=None, on_stderr=None, on_result=None,
                       on_error=None, envs=None, timeout=None, request_timeout=None):
        execution = Execution(logs=Logs(stdout=[], stderr=[]))
        stdout = execution.logs.stdout
        for number, chunk in enumerate(OUTPUT):
            stdout.append(chunk)
            if on_stdout is not None:
                on_stdout(OutputMessage(chunk, number, False))
        return execution


# ---- execute_code written in Python ------------------------------------------------------------
#
# The steps the backend takes, in the same order, written in Python: the argument checks, the
# span around the call and its attributes (the same OpenTelemetry calls), the clock, the two
# bounded output tails, the limit, the line-cutting handlers, the run, the durations and the
# same pydantic result record. Only names that are data (the SDK's and the library's classes,
# constants, the tracer) come from the library; none of its compiled helpers runs here, so
# the figure is what the same work costs when Python does it.


def py_require_utf8_text(value, name):
    if type(value) is not str:
        if not isinstance(value, str):
            raise TypeError(f"`{name}` must be a str, not {type(value).__name__}")
        value = str.__str__(value)
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise ValueError(f"`{name}` cannot be encoded as UTF-8: {exc}") from exc
    return value


def py_require_text_mapping(value, name):
    if value is None:
        return None
    plain = {}
    for key, item in value.items():
        if not isinstance(key, str) or not isinstance(item, str):
            raise TypeError(f"`{name}` keys and values must be str")
        plain[str.__str__(key)] = str.__str__(item)
    return plain


def py_require_finite_seconds(value, name):
    if value is None or isinstance(value, int):
        return
    if not math.isfinite(float(value)):
        raise ValueError(f"`{name}` must be a finite number of seconds")


def py_resolve_timeout(timeout, default=DEFAULT_EXECUTION_TIMEOUT):
    py_require_finite_seconds(timeout, "timeout")
    if timeout is None:
        return default
    if timeout <= 0:
        return None
    return timeout


def py_calculate_duration_ms(start_time):
    return int((time.time() - start_time) * 1000)


class PyBoundedOutputSink:
    """The tail of one output stream within a character budget, as the library keeps it."""

    __slots__ = ("_lines", "_size", "_budget", "_truncated")

    def __init__(self):
        self._lines, self._size, self._truncated = collections.deque(), 0, False
        self._budget = e2b_utils._MAX_STREAMED_OUTPUT_CHARS

    def append(self, line):
        if not isinstance(line, str):
            raise TypeError(f"line must be str, not {type(line).__name__}")
        length = len(line)
        lines = self._lines
        lines.append((line, length))
        self._size += length + 1
        while self._size > self._budget and len(lines) > 1:
            self._size -= lines.popleft()[1] + 1
            self._truncated = True

    def render(self):
        text = "\n".join(line for line, _ in self._lines)
        return e2b_utils._OUTPUT_TRUNCATED + "\n" + text if self._truncated else text


class PyOutputHandler:
    """Cuts the SDK's output chunks into lines: each to the tail, then to the callback."""

    __slots__ = ("_append", "_forward", "_pending")

    def __init__(self, sink, forward):
        self._append, self._forward, self._pending = sink.append, forward, None

    def __call__(self, message):
        chunk = getattr(message, "line", "")
        if type(chunk) is not str:
            chunk = str(chunk) if chunk else ""
        last = chunk.rfind("\n")
        if last < 0:
            if chunk:
                if self._pending is None:
                    self._pending = []
                self._pending.append(chunk)
            return
        head, rest = chunk[:last], chunk[last + 1:]
        if self._pending is not None:
            self._pending.append(head)
            head, self._pending = "".join(self._pending), None
        if rest:
            self._pending = [rest]
        lines = head.split("\n")
        for line in lines:
            self._append(line)
        forward = self._forward
        if forward is not None:
            for line in lines:
                forward(line)

    def flush(self):
        if self._pending is None:
            return
        line, self._pending = "".join(self._pending), None
        self._append(line)
        if self._forward is not None:
            self._forward(line)


def py_cancel_requests():
    if asyncio._get_running_loop() is None:
        return 0
    current = asyncio.current_task()
    return 0 if current is None else current.cancelling()


def py_apply_attrs(span, attrs):
    for key, value in list(attrs.items()):
        if value is not None:
            span.set_attribute(key, value)


def py_set_current_span_attributes(**attrs):
    if not observability._TRACING_AVAILABLE:
        return
    span = observability.trace.get_current_span()
    if span is None or not span.is_recording():
        return
    py_apply_attrs(span, attrs)


class PySpan:
    __slots__ = ("_name", "_attrs", "_scope")

    def __init__(self, name, **attrs):
        self._name, self._attrs, self._scope = name, attrs, None

    def __enter__(self):
        if not observability._TRACING_AVAILABLE:
            return None
        scope = observability._tracer.start_as_current_span(self._name)
        span = scope.__enter__()
        try:
            py_apply_attrs(span, self._attrs)
        except BaseException as exc:
            scope.__exit__(type(exc), exc, exc.__traceback__)
            raise
        self._scope = scope
        return span

    def __exit__(self, exc_type, exc, tb):
        scope, self._scope = self._scope, None
        if scope is not None:
            scope.__exit__(exc_type, exc, tb)
        return False


def py_traced(name, **static_attrs):
    def decorator(func):
        @functools.wraps(func)
        async def async_wrapper(*args, **kwargs):
            if not observability._TRACING_AVAILABLE:
                return await func(*args, **kwargs)
            with PySpan(name, **static_attrs.copy()):
                return await func(*args, **kwargs)
        return async_wrapper
    return decorator


def py_make_result(status, code, stdout="", stderr="", error="", duration_ms=None, failure=None):
    text = error if isinstance(error, str) and error else stdout
    success = status == ExecutionStatus.SUCCESS or (isinstance(status, str) and status == ExecutionStatus.SUCCESS.value)
    return ExecutionResult(status=status, code=code, stdout=stdout, stderr=stderr, text=text, error=error,
                           exit_code=0 if success else 1, duration_ms=duration_ms, failure=failure)


def py_format_execution_error(error):
    if not error:
        return ""
    name, value = getattr(error, "name", None) or "", getattr(error, "value", None) or ""
    head = f"{name}: {value}".strip(": ").strip()
    traceback = getattr(error, "traceback", None) or ""
    if traceback:
        return (traceback + "\n" + head).strip() if head else traceback.strip()
    return head or str(error)


class PyE2BSandbox:
    """The success path of E2BSandbox.execute_code, in Python."""

    def __init__(self, handle):
        self.sandbox, self.files, self.commands = handle, handle.files, handle.commands
        self.language = "python"

    @property
    def sandbox_id(self):
        return self.sandbox.sandbox_id

    _make_output_handler = staticmethod(PyOutputHandler)
    _format_execution_error = staticmethod(py_format_execution_error)

    @py_traced(observability.SpanName.EXECUTE_CODE, **{observability.SpanAttr.BACKEND: "e2b"})
    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, env=None, on_stdout=None,
                           on_stderr=None, **kwargs):
        if not self.sandbox or not self.files or not self.commands:
            raise SandboxNotInitializedError()
        code = py_require_utf8_text(code, "code")
        env = py_require_text_mapping(env, "env")
        py_require_finite_seconds(timeout, "timeout")
        start_time = time.time()
        py_set_current_span_attributes(**{SpanAttr.SANDBOX_ID: self.sandbox_id})
        streamed_stdout, streamed_stderr = PyBoundedOutputSink(), PyBoundedOutputSink()
        effective_timeout = py_resolve_timeout(timeout)
        run_kwargs = {"language": self.language, "timeout": 0 if effective_timeout is None else effective_timeout}
        if env is not None:
            run_kwargs["envs"] = env
        make_handler = self._make_output_handler
        stdout_handler = make_handler(streamed_stdout, on_stdout)
        stderr_handler = make_handler(streamed_stderr, on_stderr)
        cancels_before = py_cancel_requests()
        result = await self.sandbox.run_code(code, on_stdout=stdout_handler, on_stderr=stderr_handler, **run_kwargs)
        if py_cancel_requests() > cancels_before:
            raise asyncio.CancelledError()
        duration_ms = py_calculate_duration_ms(start_time)
        stdout_handler.flush()
        stderr_handler.flush()
        error = result.error
        status = ExecutionStatus.ERROR if error else ExecutionStatus.SUCCESS
        py_set_current_span_attributes(**{SpanAttr.STATUS: status.value})
        logs = result.logs
        out = "".join(logs.stdout) if logs and logs.stdout else ""
        err = "".join(logs.stderr) if logs and logs.stderr else ""
        return py_make_result(status, code, out, err, self._format_execution_error(error), duration_ms)


class EmptySandbox:
    """`run_code` that streams nothing: only the fixed cost of a call shows."""

    sandbox_id = "bench"
    files = commands = object()

    async def run_code(self, code, language=None, context=None, on_stdout=None, on_stderr=None, on_result=None,
                       on_error=None, envs=None, timeout=None, request_timeout=None):
        return Execution(logs=Logs(stdout=[], stderr=[]))


def make_sandbox(handle):
    sandbox = e2b_sandbox.E2BSandbox()
    sandbox.sandbox, sandbox.files, sandbox.commands = handle, handle.files, handle.commands
    return sandbox


async def baseline_once(handle):
    lines = []
    await handle.run_code("print('x')", language="python", timeout=30,
                          on_stdout=lambda message: lines.append(message.line),
                          on_stderr=lambda message: lines.append(message.line))
    assert len(lines) == (0 if isinstance(handle, EmptySandbox) else LINES)


async def backend_once(sandbox):
    lines = []
    result = await sandbox.execute_code("print('x')", on_stdout=lines.append, on_stderr=lines.append)
    assert len(lines) == (0 if isinstance(sandbox.sandbox, EmptySandbox) else LINES)
    assert result.status.value == "success"


async def sequential(once, target):
    start = time.perf_counter()
    for _ in range(SEQUENTIAL):
        await once(target)
    return time.perf_counter() - start


async def concurrent(once, target):
    start = time.perf_counter()
    await asyncio.gather(*(once(target) for _ in range(CONCURRENT)))
    return time.perf_counter() - start


def best(measure, once, target):
    times = []
    for _ in range(REPEATS):
        gc.collect()
        times.append(asyncio.run(measure(once, target)))
    return min(times)


def best_interleaved(measure, sides):
    """The best time of each (once, target) side, the sides' rounds interleaved (each round
    starting with another side), so that drift in the machine's state is shared."""
    times = [[] for _ in sides]
    for number in range(REPEATS):
        shift = number % len(sides)
        for index in list(range(len(sides)))[shift:] + list(range(len(sides)))[:shift]:
            once, target = sides[index]
            gc.collect()
            times[index].append(asyncio.run(measure(once, target)))
    return [min(each) for each in times]


def compare(label, handle, concurrent_too=True):
    sandbox = make_sandbox(handle)
    python = PyE2BSandbox(handle)
    asyncio.run(sequential(backend_once, sandbox))  # warm up
    asyncio.run(sequential(backend_once, python))
    base, ours, plain = best_interleaved(
        sequential, [(baseline_once, handle), (backend_once, sandbox), (backend_once, python)])
    lines = 0 if isinstance(handle, EmptySandbox) else LINES
    print(f"{label}: {SEQUENTIAL:,} executions of {lines} streamed lines each, one after another:")
    print(f"  direct run_code   {base * 1e6 / SEQUENTIAL:8.1f} us/execution")
    print(f"  execute_code      {ours * 1e6 / SEQUENTIAL:8.1f} us/execution")
    print(f"  plain Python      {plain * 1e6 / SEQUENTIAL:8.1f} us/execution")
    print(f"  ratio             {ours / base:8.3f}")
    print(f"  fixed overhead    {(ours - base) * 1e6 / SEQUENTIAL:8.1f} us/execution "
          f"(plain Python {(plain - base) * 1e6 / SEQUENTIAL:.1f}; target: no more than plain Python)")
    if not concurrent_too:
        print()
        return

    base = best(concurrent, baseline_once, handle)
    ours = best(concurrent, backend_once, sandbox)
    print(f"{label}: {CONCURRENT:,} executions started together on one event loop:")
    print(f"  direct run_code   {base * 1e3:8.1f} ms total")
    print(f"  execute_code      {ours * 1e3:8.1f} ms total")
    print(f"  overhead          {(ours - base) * 1e6 / CONCURRENT:8.1f} us/execution\n")


LOCAL_CELL = "x = 1"
LOCAL_ROUNDS = 15
LOCAL_RUNS = 100  # cells per round and side


async def local_server_rounds(server):
    sandbox = await e2b_sandbox.E2BSandbox.create(
        server.api_key, api_url=server.api_url, sandbox_url=server.sandbox_url, debug=False)
    handle = sandbox.sandbox

    async def direct():
        lines = []
        await handle.run_code(LOCAL_CELL, language="python", timeout=30,
                              on_stdout=lambda message: lines.append(message.line),
                              on_stderr=lambda message: lines.append(message.line))

    async def backend():
        result = await sandbox.execute_code(LOCAL_CELL)
        assert result.status.value == "success"

    async def timed(once):
        start = time.perf_counter()
        for _ in range(LOCAL_RUNS):
            await once()
        return (time.perf_counter() - start) / LOCAL_RUNS

    try:
        for _ in range(20):  # warm up the kernel, the connection pool and both code paths
            await direct()
            await backend()
        sdk_times, backend_times = [], []
        for number in range(LOCAL_ROUNDS):
            # Alternate which side goes first, so that drift in the machine's load is shared.
            order = [(direct, sdk_times), (backend, backend_times)]
            for once, times in order if number % 2 == 0 else order[::-1]:
                gc.collect()
                times.append(await timed(once))
        return sdk_times, backend_times
    finally:
        await sandbox.terminate()


def compare_local_server():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests",
                                    "e2b_server"))
    from e2b_local_server import E2BLocalServer

    server = E2BLocalServer().start()
    try:
        sdk_times, backend_times = asyncio.run(local_server_rounds(server))
    finally:
        server.stop()
    sdk, ours = statistics.median(sdk_times), statistics.median(backend_times)
    print(f"local E2B server ({server.isolation} isolation), the cell {LOCAL_CELL!r} through a real kernel, "
          f"{LOCAL_ROUNDS} alternating rounds of {LOCAL_RUNS} cells per side (target ratio <= 1.05):")
    print(f"  direct run_code   {sdk * 1e3:8.3f} ms/cell (median round; best {min(sdk_times) * 1e3:.3f})")
    print(f"  execute_code      {ours * 1e3:8.3f} ms/cell (median round; best {min(backend_times) * 1e3:.3f})")
    print(f"  ratio             {ours / sdk:8.3f} (best rounds {min(backend_times) / min(sdk_times):.3f})")


def main():
    if sys.argv[1:] != ["local"]:
        compare("sdk fake (target ratio <= 1.1)", SdkSandbox())
        compare("bare fake", BareSandbox())
        compare("empty fake (no output: the fixed cost alone)", EmptySandbox(), concurrent_too=False)
    compare_local_server()


if __name__ == "__main__":
    main()
