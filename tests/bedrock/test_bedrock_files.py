"""File transfer: the batched write with its per-file failures, and download_file with
its payload rules, its deadline and the close of every reply stream."""

import asyncio

import pytest
import pytest_asyncio

from vindra_tools.code_interpreter.code_sandbox import SandboxExecutionError, SandboxNotInitializedError, Stage

from bedrock_support import (
    MODULE,
    DeadlineRecorder,
    Reply,
    Stream,
    client_error,
    image_item,
    resource_item,
    result_event,
    stream_error,
    stream_reply,
    text_item,
)

pytestmark = pytest.mark.asyncio


@pytest_asyncio.fixture
async def started(sandbox):
    await sandbox.execute_code("pass")
    yield sandbox
    await sandbox.terminate()


def download_span(span_exporter):
    return [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.file.download"][-1]


async def test_write_reports_every_refused_file(started, client, records):
    bad_a = result_event(text_item("a: denied"), is_error=True)
    good = result_event(text_item("b: ok"), is_error=False)
    bad_c = result_event(text_item("c: disk full"), is_error=True)
    client.script("writeFiles", stream_reply(bad_a, good, bad_c))
    with pytest.raises(SandboxExecutionError) as caught:
        await started._write_files([("a", b"1"), ("b", b"2"), ("c", b"3")])
    assert str(caught.value) == f"{bad_a['result']}; {bad_c['result']}"
    assert caught.value.stage is Stage.EXECUTION
    stream = client.streams[-1]
    assert stream.exhausted and stream.closed
    assert records("ERROR") == [] and records("WARNING") == []


@pytest.mark.parametrize(
    "reply",
    [Reply({"sessionId": "sess-1"}), stream_reply(result_event(text_item("ok"))),
     stream_reply({"other": 1}, checked=False)],
    ids=["no-stream", "no-flag", "no-result"],
)
async def test_write_without_failures(started, client, records, reply):
    client.script("writeFiles", reply)
    assert await started._write_files([]) is None
    (call,) = client.tool_calls("writeFiles")
    assert call["arguments"] == {"content": []}
    assert records("WARNING") == []


async def test_write_failure_of_the_stream_propagates_after_close(started, client):
    client.script("writeFiles", stream_reply(error=RuntimeError("dropped")))
    with pytest.raises(RuntimeError, match="dropped"):
        await started._write_files([("a", b"1")])
    assert client.streams[-1].closed


async def test_download_needs_a_started_session(sandbox, client, span_exporter):
    with pytest.raises(SandboxNotInitializedError) as caught:
        await sandbox.download_file("out.txt")
    assert str(caught.value) == "Sandbox is not started" and caught.value.stage is Stage.NOT_INITIALIZED
    assert client.calls == [] and not sandbox._is_started
    assert "zq_sandbox.sandbox_id" not in download_span(span_exporter).attributes


@pytest.mark.parametrize(
    "items, expected",
    [
        ([image_item(b"\x89PNG"), resource_item(blob=b"later")], b"\x89PNG"),
        ([text_item("note"), resource_item(text="héllo", blob=b"ignored", kind="text")], "héllo".encode()),
        ([resource_item(text="", blob=b"\x00\x01")], b"\x00\x01"),
        ([resource_item(blob=b"")], None),
        ([text_item("only text")], None),
        ([image_item(b""), resource_item(blob=b"second")], b"second"),
    ],
    ids=["image-first", "text-over-blob", "blob", "empty-file", "text-items", "empty-image"],
)
async def test_download_payloads(started, client, span_exporter, records, items, expected):
    later = [result_event(resource_item(blob=b"never read"))] if expected is not None else []
    client.script("readFiles", stream_reply(result_event(*items), *later))
    assert await started.download_file("/w/out.bin") == expected
    (call,) = client.tool_calls("readFiles")
    assert call["arguments"] == {"paths": ["/w/out.bin"]} and call["sessionId"] == "sess-1"
    span = download_span(span_exporter)
    assert span.attributes["zq_sandbox.status"] == "success"
    assert span.attributes["zq_sandbox.file_path"] == "/w/out.bin"
    assert span.attributes["zq_sandbox.sandbox_id"] == "sess-1"
    assert span.attributes["zq_sandbox.backend"] == "bedrock"
    stream = client.streams[-1]
    # The first payload wins: the rest of the stream is not read, only closed.
    assert stream.closed and stream.read == 1 and stream.exhausted is (expected is None)
    assert records("WARNING") == []


async def test_resource_payload_kinds(sandbox):
    extract = sandbox._extract_resource_data
    assert extract({"type": "resource", "resource": {"blob": "aGk="}}) == b"aGk="  # not decoded from Base64
    assert extract({"type": "resource", "resource": {"blob": 7}}) is None
    assert extract({"type": "resource", "resource": {"text": b"raw"}}) == b"raw"
    assert extract({"type": "resource"}) is None
    assert extract({"type": "image", "data": b"x"}) is None
    assert sandbox._extract_image_data({"type": "image"}) is None
    assert sandbox._extract_image_data({"type": "resource", "data": b"x"}) is None


@pytest.mark.parametrize(
    "reply, text",
    [
        (stream_reply(result_event(text_item("File not found: /w/x"), is_error=True)), "File not found: /w/x"),
        (stream_reply(error=stream_error(403)),
         "An error occurred (AccessDeniedException) when calling the InvokeCodeInterpreter operation: denied"),
        (Reply(error=client_error(404, "ResourceNotFoundException", "no session")),
         "An error occurred (ResourceNotFoundException) when calling the InvokeCodeInterpreter operation: "
         "no session"),
    ],
    ids=["error-answer", "error-event", "refused-request"],
)
async def test_download_the_service_answers_with_an_error(started, client, span_exporter, records, reply, text):
    client.script("readFiles", reply)
    assert await started.download_file("/w/x") is None
    assert download_span(span_exporter).attributes["zq_sandbox.status"] == "error"
    assert [r.getMessage() for r in records("WARNING")] == [f"Failed to download file /w/x: {text}"]


async def test_download_stream_breaking_midway(started, client, span_exporter, records):
    client.script("readFiles", stream_reply(result_event(text_item("x")), error=ConnectionResetError("reset")))
    assert await started.download_file("/w/x") is None
    assert [r.getMessage() for r in records("ERROR")] == ["Error parsing file response: reset"]
    assert download_span(span_exporter).attributes["zq_sandbox.status"] == "success"
    assert client.streams[-1].closed


async def test_download_deadline_closes_the_stream_first(started, client, span_exporter, records):
    order = []
    stream = Stream([result_event(text_item("x"))], gate=asyncio.Event())
    original_close = stream.close
    stream.close = lambda: (order.append("closed"), original_close())[1]
    client.script("readFiles", Reply({"stream": stream}))
    assert await asyncio.wait_for(started.download_file("/w/slow", timeout=0.2), 30) is None
    order.append("returned")
    assert order == ["closed", "returned"] and stream.closed
    (warning,) = records("WARNING")
    assert warning.getMessage() == "Download of /w/slow exceeded timeout of 0.2 seconds"
    assert warning.error_code == "download"
    assert download_span(span_exporter).attributes["zq_sandbox.status"] == "timeout"


@pytest.mark.parametrize("timeout, expected", [(None, 30), (30, 30), (0, None), (-3, None), (2.5, 2.5)])
async def test_download_deadline(started, monkeypatch, timeout, expected):
    recorder = DeadlineRecorder()
    monkeypatch.setattr(f"{MODULE}.asyncio", recorder)
    await started.download_file("x", timeout=timeout)
    assert recorder.delays == [expected]


@pytest.mark.parametrize("close", ["sync", "async", "none", "raises"])
async def test_stream_close_kinds(started, client, records, close):
    client.script("readFiles", stream_reply(result_event(resource_item(blob=b"data")), close=close))
    assert await started.download_file("f") == b"data"
    stream = client.streams[-1]
    warnings = [r.getMessage() for r in records("WARNING")]
    if close == "raises":
        assert warnings == ["Failed to close response stream: close broke"]
    else:
        assert warnings == []
        assert stream.closed is (close != "none")


async def test_download_cancelled_by_the_caller(started, client):
    client.script("readFiles", stream_reply(gate=asyncio.Event()))
    task = asyncio.ensure_future(started.download_file("f", timeout=0))
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert client.streams[-1].closed
