"""execute_code: the request, the parse of the reply's event stream, every outcome row,
deadlines and the upload before the run."""

import asyncio
import pytest
from botocore.exceptions import ConnectTimeoutError, EndpointConnectionError, ReadTimeoutError

from vindra_inference.schema import Attachment
from vindra_tools.code_interpreter.code_sandbox import ExecutionStatus

from bedrock_support import (
    MODULE,
    DeadlineRecorder,
    Reply,
    Stream,
    client_error,
    run_event,
    stream_error,
    stream_reply,
)

pytestmark = pytest.mark.asyncio

TRACEBACK = (
    "Traceback (most recent call last):\n"
    '  File "<cell>", line 1, in <module>\n'
    "ZeroDivisionError: division by zero\r\n"
)


async def run(sandbox, client, *events, code="x = 1", **options):
    client.script("executeCode", stream_reply(*events, **options))
    return await sandbox.execute_code(code)


async def test_request_is_one_execute_code_call(make_sandbox, client):
    sandbox = make_sandbox(language="PYTHON")
    await sandbox.execute_code("print('hi')", note="ignored")
    (call,) = client.tool_calls("executeCode")
    assert call == {
        "codeInterpreterIdentifier": "aws.codeinterpreter.v1",
        "sessionId": "sess-1",
        "name": "executeCode",
        # The service takes only its lower-case language names.
        "arguments": {"language": "python", "code": "print('hi')"},
    }
    assert list(call["arguments"]) == ["language", "code"]
    assert sandbox.language == "PYTHON"
    await sandbox.terminate()


@pytest.mark.parametrize(
    "events, status, stdout, stderr, error",
    [
        ([run_event("hello\n")], "success", "hello\n", "", ""),
        ([run_event("", TRACEBACK, is_error=True)], "error", "", TRACEBACK, "ZeroDivisionError: division by zero"),
        ([run_event("", "ValueError: bad\n  more detail\nend\n", is_error=True)], "error", "",
         "ValueError: bad\n  more detail\nend\n", "ValueError: bad"),
        ([run_event("", "something went wrong", is_error=True)], "error", "", "something went wrong",
         "Execution failed"),
        # Flagged with nothing on stderr is still a failure.
        ([run_event("partial", "", is_error=True)], "error", "partial", "", "Execution failed"),
        ([run_event("ok", "DeprecationWarning: old\n")], "success", "ok", "DeprecationWarning: old\n", ""),
        ([{"result": {"content": [], "isError": True}}], "error", "", "", "Execution failed"),
        ([{"result": {"content": [{"type": "text", "text": "x"}]}}, run_event("done")], "success", "done", "", ""),
        ([run_event("one", "KeyError: 'a'", is_error=True), run_event("two", "")], "error", "two", "",
         "KeyError: 'a'"),
        ([run_event("one", "KeyError: 'a'", is_error=True), run_event("two", "no match", is_error=True)], "error",
         "two", "no match", "KeyError: 'a'"),
        ([run_event("one", "KeyError: 'a'", is_error=True), run_event("two", "OSError: b", is_error=True)],
         "error", "two", "OSError: b", "OSError: b"),
    ],
    ids=["stdout", "traceback", "earlier-line", "no-error-line", "flag-empty-stderr", "warnings", "flag-no-output",
         "no-structured-content", "error-kept", "error-kept-no-match", "error-replaced"],
)
async def test_outcome_of_a_drained_stream(sandbox, client, records, span_exporter, events, status, stdout,
                                           stderr, error):
    result = await run(sandbox, client, *events)
    assert (result.status.value, result.stdout, result.stderr, result.error) == (status, stdout, stderr, error)
    assert result.code == "x = 1" and result.failure is None
    assert result.text == (error or stdout)
    assert result.exit_code == (0 if status == "success" else 1)
    assert isinstance(result.duration_ms, int) and result.duration_ms >= 0
    assert records("ERROR") == [] and records("WARNING") == []
    span = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.execute_code"][-1]
    assert span.attributes["zq_sandbox.status"] == status
    assert span.attributes["zq_sandbox.sandbox_id"] == "sess-1"


async def test_reply_without_stream(sandbox, client, records):
    client.script("executeCode", Reply({"sessionId": "sess-1"}))
    result = await sandbox.execute_code("x")
    assert result.status is ExecutionStatus.UNKNOWN
    assert (result.stdout, result.stderr, result.error) == ("", "", "'stream'")
    assert result.failure.exception_type == "builtins.KeyError" and not result.failure.retry_safe
    assert [r.getMessage() for r in records("ERROR")] == ["Error parsing execution response: 'stream'"]


@pytest.mark.parametrize(
    "failure, status, retry_safe",
    [
        (RuntimeError("stream broke"), "unknown", False),
        (EndpointConnectionError(endpoint_url="http://x"), "error", True),
        (TimeoutError("read stalled"), "unknown", False),
        (stream_error(403), "unknown", False),
    ],
    ids=["other", "never-written", "timeout-error", "service-error"],
)
async def test_stream_that_breaks_midway(sandbox, client, records, span_exporter, failure, status, retry_safe):
    result = await run(sandbox, client, run_event("so far", "ValueError: x", is_error=True), error=failure)
    assert result.status.value == status
    # The output read before the break is kept; the error line found before it is not.
    assert (result.stdout, result.stderr, result.error) == ("so far", "ValueError: x", str(failure))
    assert result.failure.retry_safe is retry_safe
    assert result.failure.exception_type == f"{type(failure).__module__}.{type(failure).__qualname__}"
    assert [r.getMessage() for r in records("ERROR")] == [f"Error parsing execution response: {failure}"]
    span = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.execute_code"][-1]
    assert span.attributes["zq_sandbox.status"] == status


async def test_malformed_event_is_a_stream_failure(sandbox, client):
    result = await run(sandbox, client, "not a mapping", checked=False)
    assert result.status is ExecutionStatus.UNKNOWN
    assert "'str' object has no attribute 'get'" in result.error


@pytest.mark.parametrize(
    "status, outcome, log",
    [(400, "error", "rejected"), (403, "error", "rejected"), (429, "error", "rejected"), (499, "error", "rejected"),
     (500, "unknown", "failed server-side"), (503, "unknown", "failed server-side"),
     (None, "unknown", "failed server-side"), ("403", "unknown", "failed server-side")],
)
async def test_service_errors_of_the_request(sandbox, client, records, span_exporter, status, outcome, log):
    error = client_error(status, "ThrottlingException", "slow down")
    client.script("executeCode", Reply(error=error))
    result = await sandbox.execute_code("x")
    assert result.status.value == outcome
    assert (result.stdout, result.stderr, result.error) == ("", "", str(error))
    assert result.failure.exception_type == "botocore.exceptions.ClientError"
    assert result.failure.retry_safe is (outcome == "error")
    assert [r.getMessage() for r in records("ERROR")] == [f"Code execution {log}: {error}"]
    span = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.execute_code"][-1]
    assert span.attributes["zq_sandbox.status"] == outcome
    assert sandbox._is_started  # the session stays


@pytest.mark.parametrize(
    "error, status",
    [
        (EndpointConnectionError(endpoint_url="http://127.0.0.1:9"), "error"),
        (ConnectTimeoutError(endpoint_url="http://127.0.0.1:9"), "error"),
        (ReadTimeoutError(endpoint_url="http://127.0.0.1:9"), "unknown"),
        (OSError("reset"), "unknown"),
    ],
)
async def test_transport_failures_of_the_request(sandbox, client, records, error, status):
    client.script("executeCode", Reply(error=error))
    result = await sandbox.execute_code("x")
    assert result.status.value == status
    assert result.failure.retry_safe is (status == "error")
    assert result.error == str(error)
    assert [r.getMessage() for r in records("ERROR")] == [f"Code execution failed: {error}"]


@pytest.mark.parametrize("where", ["request", "stream"])
async def test_deadline_covers_request_and_stream(sandbox, client, records, span_exporter, where):
    await sandbox.execute_code("warm up")
    never = asyncio.Event()
    if where == "request":
        client.script("executeCode", Reply(None, gate=never))
    else:
        client.script("executeCode", stream_reply(run_event("partial"), gate=never))
    result = await asyncio.wait_for(sandbox.execute_code("import time; time.sleep(99)", timeout=0.3), 30)
    assert result.status is ExecutionStatus.TIMEOUT
    assert result.error == "Execution exceeded timeout of 0.3 seconds"
    assert (result.stdout, result.stderr, result.failure) == ("", "", None)
    assert [r.getMessage() for r in records("WARNING")] == ["Code execution exceeded timeout of 0.3s"]
    span = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.execute_code"][-1]
    assert span.attributes["zq_sandbox.status"] == "timeout"
    # The session is kept for the next call (and every stream was closed: see the fixture).
    assert (await sandbox.execute_code("print(1)")).status is ExecutionStatus.SUCCESS


@pytest.mark.parametrize("timeout, expected", [(None, 30), (30, 30), (0, None), (-1, None), (2.5, 2.5)])
async def test_effective_deadline(sandbox, monkeypatch, timeout, expected):
    await sandbox.execute_code("warm up")
    recorder = DeadlineRecorder()
    monkeypatch.setattr(f"{MODULE}.asyncio", recorder)
    await sandbox.execute_code("x", timeout=timeout)
    assert recorder.delays == [expected]


async def test_unusable_timeout_raises(sandbox, client):
    with pytest.raises(TypeError):
        await sandbox.execute_code("x", timeout="soon")
    assert client.tool_calls() == []


async def test_cancellation_propagates_and_closes_the_stream(sandbox, client):
    await sandbox.execute_code("warm up")
    never = asyncio.Event()
    client.script("executeCode", stream_reply(run_event("partial"), gate=never))
    running = asyncio.ensure_future(sandbox.execute_code("x", timeout=0))
    await asyncio.sleep(0.05)
    running.cancel()
    with pytest.raises(asyncio.CancelledError):
        await running
    assert client.streams[-1].closed and sandbox._is_started


async def test_callbacks_are_never_called(sandbox, client):
    seen = []
    result = await run(sandbox, client, run_event("a\nb\n", "c\n"))
    result = await sandbox.execute_code("print(1)", on_stdout=seen.append, on_stderr=seen.append)
    assert result.status is ExecutionStatus.SUCCESS and seen == []


async def test_upload_precedes_the_run(sandbox, client, span_exporter):
    files = [Attachment(filename="a.csv", data=b"1,2"), Attachment(filename="b.bin", data=b"\x00\xff")]
    result = await sandbox.execute_code("print(1)", files=files, upload_dir="/data//")
    assert result.status is ExecutionStatus.SUCCESS
    names = [kw["name"] for kw in client.tool_calls()]
    assert names == ["writeFiles", "executeCode"]
    (write,) = client.tool_calls("writeFiles")
    assert write["arguments"] == {"content": [{"path": "/data/a.csv", "blob": b"1,2"},
                                              {"path": "/data/b.bin", "blob": b"\x00\xff"}]}
    upload = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.file.upload"][-1]
    assert upload.attributes["zq_sandbox.backend"] == "bedrock"
    assert upload.attributes["zq_sandbox.file_count"] == 2
    # Without a directory, bare file names; without files, no write at all.
    await sandbox.execute_code("print(2)", files=[Attachment(filename="c.txt", data=b"c")])
    assert client.tool_calls("writeFiles")[-1]["arguments"]["content"][0]["path"] == "c.txt"
    await sandbox.execute_code("print(3)", files=[])
    assert len(client.tool_calls("writeFiles")) == 2


@pytest.mark.parametrize(
    "reply, text",
    [
        (Reply(error=client_error(403, "AccessDeniedException", "no")), "An error occurred (AccessDeniedException) "
         "when calling the InvokeCodeInterpreter operation: no"),
        (stream_reply({"result": {"content": [{"type": "text", "text": "disk full"}], "isError": True}}),
         "{'content': [{'type': 'text', 'text': 'disk full'}], 'isError': True}"),
    ],
    ids=["request", "refused-file"],
)
async def test_failed_upload_is_an_error_result_and_runs_nothing(sandbox, client, records, span_exporter, reply,
                                                                 text):
    client.script("writeFiles", reply)
    result = await sandbox.execute_code("print(1)", files=[Attachment(filename="a", data=b"a")])
    message = f"Failed to upload 1 file(s) to sandbox backend 'bedrock': {text}"
    assert result.status is ExecutionStatus.ERROR
    assert (result.error, result.failure, result.code) == (message, None, "print(1)")
    assert client.tool_calls("executeCode") == []
    assert f"Upload before execution failed: {message}" in [r.getMessage() for r in records("ERROR")]
    span = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.execute_code"][-1]
    assert span.attributes["zq_sandbox.status"] == "error"


async def test_stalled_upload_is_cut_by_its_deadline(sandbox, client):
    await sandbox.execute_code("warm up")
    sandbox._UPLOAD_TIMEOUT = 0.2
    client.script("writeFiles", stream_reply(gate=asyncio.Event()))
    result = await asyncio.wait_for(
        sandbox.execute_code("print(1)", files=[Attachment(filename="a", data=b"a")], timeout=0), 30)
    assert result.status is ExecutionStatus.ERROR
    assert result.error.endswith(": Upload of 1 file(s) exceeded timeout of 0.2 seconds")
    assert client.streams[-1].closed
    assert len(client.tool_calls("executeCode")) == 1


async def test_uncaught_base_errors_are_not_results(sandbox, client):
    client.script("executeCode", Reply(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        await sandbox.execute_code("x")
    assert sandbox._is_started
