"""Code execution in the kernel: results, streaming into the bounded tails, local
time-outs with the kernel interrupt, and the classification of transport failures."""
import asyncio
import inspect
import logging

import httpx
import pytest
from opensandbox import exceptions as sdk_exc
from opensandbox.models.execd import ExecutionInit, OutputMessage
from vindra_inference.schema import Attachment

from vindra_tools.code_interpreter.code_sandbox import base_sandbox
from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus, FailureDetail
from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vindra_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink
from vindra_tools.code_interpreter.errors import SandboxNotInitializedError

from osb_support import execution, http_error, ready_instance, sdk_error, settle_rollbacks, spans_named

aio = pytest.mark.asyncio
LOGGER = "vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox"


def script(*events, result=None, hang=False, raise_=None):
    """A kernel run: init and stream events through the SDK's handlers, then an outcome."""

    async def run(code, handlers):
        for kind, value in events:
            if kind == "init":
                await handlers.on_init(ExecutionInit(id=value, timestamp=0))
            else:
                handler = handlers.on_stdout if kind == "out" else handlers.on_stderr
                await handler(OutputMessage(text=value, timestamp=0, is_error=kind == "err"))
        if hang:
            await asyncio.Event().wait()
        if raise_ is not None:
            raise raise_
        return result if result is not None else execution()

    return run


@aio
async def test_success_and_kernel_error(service, span_exporter):
    sandbox = ready_instance(service)
    service.codes = script(result=execution(["hello\n", "world"], ["warn\n\n", "more"]))
    result = await sandbox.execute_code("print('hello')")
    assert result.status is ExecutionStatus.SUCCESS and result.exit_code == 0
    assert (result.stdout, result.stderr, result.error, result.text) == ("hello\nworld", "warn\nmore", "", "hello\nworld")
    assert result.failure is None and result.duration_ms >= 0 and result.code == "print('hello')"
    (code,), kwargs = service.named("codes.run")[0]
    assert kwargs["language"] == "python"

    service.codes = script(result=execution(["partial"], error=("ZeroDivisionError", "division by zero")))
    result = await sandbox.execute_code("1/0")
    assert result.status is ExecutionStatus.ERROR and result.exit_code == 1
    assert result.error == result.text == "ZeroDivisionError: division by zero" and result.stdout == "partial"
    assert result.stderr == ""
    spans = spans_named(span_exporter, "zq_sandbox.execute_code")
    assert [s.attributes["zq_sandbox.status"] for s in spans] == ["success", "error"]
    assert spans[0].attributes["zq_sandbox.backend"] == "opensandbox"
    assert spans[0].attributes["zq_sandbox.sandbox_id"] == sandbox.sandbox_id


@aio
async def test_streaming_lines_reach_callbacks_and_tails(service):
    sandbox = ready_instance(service)
    out, err = [], []
    service.codes = script(("out", "a\n\n"), ("out", ""), ("err", "e\r\n"), ("out", "b"),
                           result=execution(["a\n\n", "b"]))
    result = await sandbox.execute_code("x", on_stdout=out.append, on_stderr=err.append)
    assert out == ["a", "", "b"] and err == ["e\r"]
    assert result.status is ExecutionStatus.SUCCESS


def test_output_handler_records_before_it_forwards():
    sink = BoundedOutputSink()

    def refuse(line):
        raise RuntimeError("callback broke")

    handler = OpenSandbox._make_output_handler(sink, refuse)
    assert inspect.iscoroutinefunction(handler)
    with pytest.raises(RuntimeError):
        asyncio.run(handler(OutputMessage(text="kept\n", timestamp=0, is_error=False)))
    assert sink.render() == "kept"
    class NoText:
        text = None

    asyncio.run(OpenSandbox._make_output_handler(sink, None)(NoText()))
    assert sink.render() == "kept\n"


@aio
async def test_local_timeout_interrupts_the_kernel_and_keeps_the_tails(service, span_exporter):
    sandbox = ready_instance(service)
    service.codes = script(("init", "exec-1"), ("out", "started\n"), ("err", "careful"), hang=True)
    result = await sandbox.execute_code("while True: pass", timeout=0.2)
    assert result.status is ExecutionStatus.TIMEOUT and result.failure is None
    assert result.error == "Execution exceeded timeout of 0.2 seconds"
    assert (result.stdout, result.stderr) == ("started", "careful")
    assert service.interrupts == ["exec-1"] and result.duration_ms >= 200
    span, = spans_named(span_exporter, "zq_sandbox.execute_code")
    assert span.attributes["zq_sandbox.status"] == "timeout"


@aio
async def test_timeout_before_init_sends_no_interrupt(service, caplog):
    sandbox = ready_instance(service)
    service.codes = script(hang=True)
    result = await sandbox.execute_code("x", timeout=0.05)
    assert result.status is ExecutionStatus.TIMEOUT and service.interrupts == []
    assert not [r for r in caplog.records if r.name == LOGGER]


@aio
async def test_failed_interrupt_is_logged_and_the_timeout_still_returned(service, caplog):
    sandbox = ready_instance(service)
    service.codes = script(("init", "exec-9"), hang=True)
    service.interrupt_failures = [sdk_error(http_error(httpx.ConnectError, "refused"))]
    result = await sandbox.execute_code("x", timeout=0.05)
    assert result.status is ExecutionStatus.TIMEOUT
    warning, = [r.message for r in caplog.records if r.name == LOGGER]
    assert warning.startswith("Failed to interrupt kernel execution exec-9: ")


@aio
async def test_default_and_disabled_deadlines(service, monkeypatch):
    sandbox = ready_instance(service)
    # The deadline the run is given, as the `asyncio.timeout` it runs under.
    seen = []
    real_timeout = asyncio.timeout

    def spy(delay):
        seen.append(delay)
        return real_timeout(delay)

    monkeypatch.setattr(asyncio, "timeout", spy)
    for timeout in (None, 0, -1, 2.5):
        await sandbox.execute_code("x", timeout=timeout)
    assert seen == [30, None, None, 2.5]


def transport(kind, message="boom"):
    return sdk_error(http_error(kind, message))


@aio
@pytest.mark.parametrize("failure, status, retry_safe", [
    (transport(httpx.ConnectError), ExecutionStatus.ERROR, True),
    (transport(httpx.ConnectTimeout), ExecutionStatus.ERROR, True),
    (transport(httpx.PoolTimeout), ExecutionStatus.ERROR, True),
    (transport(httpx.WriteTimeout), ExecutionStatus.UNKNOWN, False),
    (transport(httpx.ReadError), ExecutionStatus.UNKNOWN, False),
    (transport(httpx.RemoteProtocolError), ExecutionStatus.UNKNOWN, False),
    (sdk_exc.SandboxConnectionException("no cause", is_retryable=True), ExecutionStatus.UNKNOWN, False),
], ids=["connect", "connect-timeout", "pool-timeout", "write-timeout", "read-error", "protocol", "no-cause"])
async def test_transport_failures_are_classified_by_their_cause(service, span_exporter, failure, status, retry_safe):
    sandbox = ready_instance(service)
    service.codes = script(("out", "before"), raise_=failure)
    result = await sandbox.execute_code("x")
    cause = failure.__cause__ or failure
    assert result.status is status and result.stdout == "before"
    assert result.failure == FailureDetail(
        exception_type=f"{type(cause).__module__}.{type(cause).__qualname__}", retry_safe=retry_safe)
    assert result.error.splitlines()[0] == f"{type(failure).__qualname__}: {failure}"
    if cause is not failure:
        assert result.error.splitlines()[1] == f"caused by {type(cause).__qualname__}: {cause}"
    assert service.interrupts == []
    span, = spans_named(span_exporter, "zq_sandbox.execute_code")
    assert span.attributes["zq_sandbox.status"] == status.value


@aio
async def test_read_timeout_is_a_timeout_that_frees_the_kernel(service):
    # The run goes on in the kernel after the transport gave up on it: interrupt it like
    # a local deadline, or the next call finds the kernel busy.
    sandbox = ready_instance(service)
    failure = transport(httpx.ReadTimeout, "read timed out")
    assert isinstance(failure, sdk_exc.SandboxTimeoutException)
    service.codes = script(("init", "exec-3"), ("out", "so far"), raise_=failure)
    result = await sandbox.execute_code("x")
    assert result.status is ExecutionStatus.TIMEOUT and result.failure is None
    assert result.stdout == "so far" and "ReadTimeout: read timed out" in result.error
    assert service.interrupts == ["exec-3"]


@aio
async def test_other_failures_and_uploads(service):
    sandbox = ready_instance(service)
    service.codes = script(("err", "x"), raise_=ValueError("odd record"))
    result = await sandbox.execute_code("x")
    assert (result.status, result.error, result.stderr, result.failure) == (ExecutionStatus.ERROR, "odd record", "x", None)

    files = [Attachment(filename="a.txt", data=b"1"), Attachment(filename="b.bin", data=b"\x00")]
    service.codes = None
    result = await sandbox.execute_code("x", files=files)
    assert result.status is ExecutionStatus.SUCCESS
    batch, = service.write_batches
    assert [(e.path, e.data) for e in batch] == [("/tmp/files/a.txt", b"1"), ("/tmp/files/b.bin", b"\x00")]
    await sandbox.execute_code("x", files=files[:1], upload_dir="/data/")
    assert service.write_batches[-1][0].path == "/data/a.txt"

    service.write_failures = [sdk_error(http_error(httpx.ConnectError, "refused"))]
    runs = len(service.named("codes.run"))
    result = await sandbox.execute_code("x", files=files)
    assert result.status is ExecutionStatus.ERROR and (result.stdout, result.stderr) == ("", "")
    assert result.error.startswith("Failed to upload 2 file(s) to sandbox backend 'opensandbox': ")
    assert len(service.named("codes.run")) == runs  # nothing ran


@aio
async def test_uninitialised_use_is_refused(service, span_exporter):
    sandbox = ready_instance(service)
    sandbox._interpreter = None
    with pytest.raises(SandboxNotInitializedError, match="Sandbox is not initialized"):
        await sandbox.execute_code("x")
    span, = spans_named(span_exporter, "zq_sandbox.execute_code")
    assert span.attributes["zq_sandbox.backend"] == "opensandbox"
    assert "zq_sandbox.status" not in span.attributes and "zq_sandbox.sandbox_id" not in span.attributes


async def cancel_running(sandbox, service, message="stop"):
    """Start a call, cancel it once the fake kernel hangs, return the task."""
    task = asyncio.ensure_future(sandbox.execute_code("x"))
    while not service.named("codes.run"):  # the fake kernel hangs in the step that records the run
        await asyncio.sleep(0.01)
    task.cancel(message)
    return task


@aio
@pytest.mark.parametrize("events, interrupt_fails, interrupts", [
    ((("init", "exec-5"),), False, ["exec-5"]),
    ((("init", "exec-5"),), True, ["exec-5"]),
    ((), False, []),  # cancelled before the kernel named the run: nothing to interrupt
], ids=["interrupted", "interrupt-fails", "before-init"])
async def test_cancellation_interrupts_the_kernel_then_propagates(service, caplog, events, interrupt_fails,
                                                                  interrupts):
    sandbox = ready_instance(service)
    service.codes = script(*events, hang=True)
    if interrupt_fails:
        service.interrupt_failures = [sdk_error(http_error(httpx.ConnectError, "refused"))]
    task = await cancel_running(sandbox, service)
    with pytest.raises(asyncio.CancelledError) as caught:
        await task
    assert caught.value.args == ("stop",)  # the very same cancellation, not a new one
    assert service.interrupts == interrupts
    warnings = [r.message for r in caplog.records if r.name == LOGGER]
    assert [w.startswith("Failed to interrupt kernel execution exec-5: ") for w in warnings] == (
        [True] if interrupt_fails else [])


@aio
async def test_cancellation_interrupt_is_shielded_and_bounded(service, monkeypatch):
    from vindra_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb_module

    monkeypatch.setattr(osb_module, "_INTERRUPT_GRACE_SECONDS", 0.3)
    sandbox = ready_instance(service)
    service.codes = script(("init", "exec-6"), hang=True)
    release = service.gates.hold("interrupt")
    task = await cancel_running(sandbox, service)
    await service.gates.wait_reached("interrupt")
    task.cancel("again")  # a second cancellation does not stop the interrupt either
    with pytest.raises(asyncio.CancelledError) as caught:
        await task  # the bound ends the wait while the interrupt is still held
    assert caught.value.args == ("stop",)
    interrupting, = base_sandbox._ROLLBACK_TASKS
    assert not interrupting.done()
    release.set()
    await settle_rollbacks()
    assert interrupting.done() and not interrupting.cancelled() and service.interrupts == ["exec-6"]


@aio
async def test_long_output_before_a_timeout_keeps_the_newest_tail(service):
    sandbox = ready_instance(service)
    lines = [("out", f"{i:07d}" + "x" * 1000) for i in range(300)]
    service.codes = script(*lines, hang=True)
    result = await sandbox.execute_code("x", timeout=0.5)
    assert result.stdout.startswith("[... earlier output truncated, keeping the last 256K characters ...]\n")
    assert result.stdout.endswith("0000299" + "x" * 1000)
    assert len(result.stdout) < 262144 + 200
