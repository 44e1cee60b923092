"""End to end through the real aioboto3 client against the local AgentCore endpoint: the
backend builds its own session and client (the endpoint is found through the standard
AWS environment variables that the fixture sets), nothing is patched, and code runs in a
real python3 interpreter of the session."""

import asyncio
import base64

import pytest
import pytest_asyncio
from botocore.exceptions import ConnectionClosedError, EndpointConnectionError, EventStreamError

from vindra_inference.schema import Attachment
from vindra_tools.code_interpreter.code_sandbox import ExecutionStatus, SandboxStartError, Stage

pytestmark = pytest.mark.asyncio

START, STOP, INVOKE = "StartCodeInterpreterSession", "StopCodeInterpreterSession", "InvokeCodeInterpreter"
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")


@pytest_asyncio.fixture
async def live(backend, agentcore_server):
    """A sandbox on the endpoint, terminated at the end of the test."""
    sandbox = backend.BedrockAgentCoreSandbox(region=agentcore_server.region)
    yield sandbox
    await sandbox.terminate()
    assert agentcore_server.active_sessions() == []


async def test_lazy_start_runs_code_and_keeps_state(live, agentcore_server, span_exporter):
    assert agentcore_server.requests == []  # construction sends nothing
    result = await live.execute_code("x = 6 * 7\nprint(x)")
    assert (result.status, result.stdout, result.stderr, result.error) == (ExecutionStatus.SUCCESS, "42\n", "", "")
    (start,) = agentcore_server.calls(START)
    assert start.params["name"].startswith("bedrock-sandbox-") and start.params["sessionTimeoutSeconds"] == 600
    assert start.region == "us-east-1"
    assert agentcore_server.active_sessions() == [live.sandbox_id]
    again = await live.execute_code("print(x + 1)")
    assert again.stdout == "43\n"
    assert len(agentcore_server.calls(START)) == 1
    invoke = agentcore_server.calls(INVOKE, "executeCode")[0]
    assert invoke.params["arguments"] == {"language": "python", "code": "x = 6 * 7\nprint(x)"}
    spans = [s.name for s in span_exporter.get_finished_spans()]
    assert spans.count("zq_sandbox.sandbox.create") == 1 and spans.count("zq_sandbox.execute_code") == 2


async def test_capitalised_language_is_sent_as_the_services_value(backend, agentcore_server):
    sandbox = backend.BedrockAgentCoreSandbox(language="Python")
    try:
        assert (await sandbox.execute_code("print('ok')")).stdout == "ok\n"
    finally:
        await sandbox.terminate()


@pytest.mark.parametrize(
    "code, error, stderr_has",
    [
        ("1 / 0", "ZeroDivisionError: division by zero", "Traceback"),
        ("raise KeyError('k')", "KeyError: 'k'", "Traceback"),
        ("import sys\nprint('bye')\nsys.exit(3)", "Execution failed", ""),
        ("def broken(:\n  pass", "SyntaxError: invalid syntax", "SyntaxError"),
    ],
    ids=["zero-division", "key-error", "exit-3", "syntax"],
)
async def test_failing_code_is_an_error_result(live, code, error, stderr_has):
    result = await live.execute_code(code)
    assert result.status is ExecutionStatus.ERROR and result.exit_code == 1
    assert result.error == error and result.text == error
    assert stderr_has in result.stderr
    assert result.failure is None


async def test_concurrent_first_executions_start_one_session(live, agentcore_server):
    results = await asyncio.gather(*(live.execute_code(f"print({i})") for i in range(4)))
    assert [r.stdout for r in results] == [f"{i}\n" for i in range(4)]
    assert len(agentcore_server.calls(START)) == 1
    assert agentcore_server.active_sessions() == [live.sandbox_id]


async def test_package_install_runs_in_the_session(backend, agentcore_server):
    # Already installed in the interpreter, so pip needs no index.
    sandbox = backend.BedrockAgentCoreSandbox(additional_packages=["pip"])
    try:
        result = await sandbox.execute_code("import pip; print('ready')")
        assert result.stdout == "ready\n"
        install, run = agentcore_server.calls(INVOKE, "executeCode")
        assert "pip" in install.params["arguments"]["code"]
    finally:
        await sandbox.terminate()


async def test_shell_commands(live, agentcore_server):
    await live.execute_code("mine = 1")
    before = (await live.execute_code("print(sorted(k for k in globals() if not k.startswith('__')))")).stdout

    ok = await live.execute_command("echo hello; echo warn >&2")
    assert (ok.status, ok.stdout, ok.stderr) == (ExecutionStatus.SUCCESS, "hello\n", "warn\n")
    crlf = await live.execute_command("printf 'a\\r\\nb\\377\\n'")
    assert crlf.stdout == "a\r\nb\ufffd\n"
    quoted = await live.execute_command("echo \"it's\" 'é'")
    assert quoted.stdout == "it's é\n"

    failed = await live.execute_command("echo out; echo 'cannot open x' >&2; exit 4")
    assert (failed.status, failed.stdout, failed.error) == (ExecutionStatus.ERROR, "out\n", "cannot open x")
    silent = await live.execute_command("exit 2")
    assert (silent.status, silent.error) == (ExecutionStatus.ERROR, "Command exited with code 2")

    with_env = await live.execute_command('echo "$API_TOKEN"', env={"API_TOKEN": "tok-123 'x'"})
    assert with_env.stdout == "tok-123 'x'\n" and "tok-123" not in with_env.code
    assert "tok-123" in agentcore_server.calls(INVOKE, "executeCode")[-1].params["arguments"]["code"]
    later = await live.execute_command('echo "${API_TOKEN-unset}"')
    assert later.stdout == "unset\n"
    env_in_session = await live.execute_code("print(__import__('os').environ.get('API_TOKEN', 'unset'))")
    assert env_in_session.stdout == "unset\n"

    after = (await live.execute_code("print(sorted(k for k in globals() if not k.startswith('__')))")).stdout
    assert after == before  # the commands bound nothing in the session


async def test_upload_and_download(live, agentcore_server, span_exporter, records):
    files = [Attachment(filename="data.csv", data=b"a,b\n1,2\n"), Attachment(filename="raw.bin", data=b"\x00\xff\x10")]
    result = await live.execute_code(
        "print(open('inputs/data.csv').read().splitlines()[1])\n"
        "print(len(open('inputs/raw.bin', 'rb').read()))\n"
        "open('result.txt', 'w').write('sum=3')\n"
        "open('out.bin', 'wb').write(bytes(range(256)))\n",
        files=files, upload_dir="inputs//")
    assert result.status is ExecutionStatus.SUCCESS, result
    assert result.stdout == "1,2\n3\n"
    (write,) = agentcore_server.calls(INVOKE, "writeFiles")
    assert [item["path"] for item in write.params["arguments"]["content"]] == ["inputs/data.csv", "inputs/raw.bin"]
    assert write.params["arguments"]["content"][1]["blob"] == b"\x00\xff\x10"

    assert await live.download_file("result.txt") == b"sum=3"
    assert await live.download_file("out.bin") == bytes(range(256))
    agentcore_server.host_path(live.sandbox_id, "pixel.png").write_bytes(PNG)
    assert await live.download_file("pixel.png") == PNG

    assert await live.download_file("missing.txt") is None
    assert [r.getMessage() for r in records("WARNING")] == [
        "Failed to download file missing.txt: File not found: missing.txt"]
    statuses = [s.attributes["zq_sandbox.status"] for s in span_exporter.get_finished_spans()
                if s.name == "zq_sandbox.file.download"]
    assert statuses == ["success", "success", "success", "error"]

    # Bare file names land in the session's working directory.
    await live.execute_code("pass", files=[Attachment(filename="bare.txt", data=b"bare")])
    assert (await live.execute_code("print(open('bare.txt').read())")).stdout == "bare\n"


async def test_terminate_then_start_again(live, agentcore_server, records):
    await live.execute_code("x = 1")
    first = live.sandbox_id
    await live.terminate()
    (stop,) = agentcore_server.calls(STOP)
    assert stop.params["sessionId"] == first
    assert agentcore_server.active_sessions() == [] and live.sandbox_id is None and not live._is_started
    assert f"Stopped Bedrock session {first}" in [r.getMessage() for r in records("INFO")]
    result = await live.execute_code("print('x' in globals())")
    assert result.stdout == "False\n" and live.sandbox_id != first
    assert len(agentcore_server.calls(START)) == 2


# ---- faults of the endpoint ----------------------------------------------------------


@pytest.mark.parametrize("before_headers", [False, True], ids=["stalled-stream", "stalled-reply"])
async def test_stall_is_a_timeout_within_the_deadline(live, agentcore_server, records, before_headers):
    await live.execute_code("pass")
    agentcore_server.stall(tool="executeCode", before_headers=before_headers)
    loop = asyncio.get_running_loop()
    began = loop.time()
    result = await asyncio.wait_for(live.execute_code("print('never answered')", timeout=1), 60)
    assert result.status is ExecutionStatus.TIMEOUT
    assert result.error == "Execution exceeded timeout of 1 seconds"
    assert loop.time() - began < 30  # bounded by the deadline, not by the stall
    assert [r.getMessage() for r in records("WARNING")] == ["Code execution exceeded timeout of 1s"]
    # The session is still usable.
    assert (await live.execute_code("print(2)")).stdout == "2\n"


@pytest.mark.parametrize("after_events", [0, 1])
async def test_connection_dropped_mid_stream(live, agentcore_server, after_events):
    await live.execute_code("pass")
    agentcore_server.drop(tool="executeCode", after_events=after_events)
    result = await live.execute_code("print('ran')")
    assert result.status is ExecutionStatus.UNKNOWN
    assert result.failure.retry_safe is False
    assert result.failure.exception_type.startswith("aiohttp.")
    assert result.stdout == ("ran\n" if after_events else "")
    assert (await live.execute_code("print(3)")).stdout == "3\n"


@pytest.mark.parametrize(
    "code, status, outcome",
    [
        ("ThrottlingException", None, "error"),
        ("AccessDeniedException", None, "error"),
        ("ValidationException", None, "error"),
        ("ServiceQuotaExceededException", None, "error"),
        ("ResourceNotFoundException", None, "error"),
        ("InternalServerException", None, "unknown"),
        ("ServiceUnavailableException", 503, "unknown"),
    ],
)
async def test_error_answers_of_each_kind(live, agentcore_server, code, status, outcome):
    await live.execute_code("pass")
    agentcore_server.fail(code, tool="executeCode", message="injected", status=status)
    result = await live.execute_code("print(1)")
    assert result.status.value == outcome
    assert result.failure.exception_type.startswith("botocore.errorfactory.") or \
        result.failure.exception_type == "botocore.exceptions.ClientError"
    assert result.failure.retry_safe is (outcome == "error")
    assert code in result.error and "injected" in result.error


async def test_error_event_inside_the_stream(live, agentcore_server):
    await live.execute_code("pass")
    agentcore_server.stream_error("ThrottlingException", tool="executeCode")
    result = await live.execute_code("print(1)")
    assert result.status is ExecutionStatus.UNKNOWN
    assert result.failure.exception_type == f"{EventStreamError.__module__}.{EventStreamError.__qualname__}"


async def test_connection_closed_without_an_answer(live, agentcore_server):
    await live.execute_code("pass")
    agentcore_server.disconnect(tool="executeCode")
    result = await live.execute_code("print(1)")
    assert result.status is ExecutionStatus.UNKNOWN
    assert result.failure.exception_type == \
        f"{ConnectionClosedError.__module__}.{ConnectionClosedError.__qualname__}"


async def test_refused_connection(live, agentcore_server, records):
    agentcore_server.refuse_connections()
    with pytest.raises(SandboxStartError) as caught:
        await live.execute_code("print(1)")
    assert caught.value.stage is Stage.SESSION_START
    assert isinstance(caught.value.__cause__, EndpointConnectionError)
    assert not live._is_started and live._client_context is None

    agentcore_server.accept_connections()
    await live.execute_code("pass")
    agentcore_server.refuse_connections()
    result = await live.execute_code("print(1)")
    # Never written: safe to send again.
    assert result.status is ExecutionStatus.ERROR and result.failure.retry_safe is True
    assert result.failure.exception_type == "botocore.exceptions.EndpointConnectionError"
    assert await live.download_file("x") is None
    agentcore_server.accept_connections()


async def test_session_start_refused(live, agentcore_server, records):
    agentcore_server.fail("AccessDeniedException", START, message="no access")
    with pytest.raises(SandboxStartError, match="Failed to start Bedrock session: .*no access"):
        await live.execute_code("print(1)")
    (error,) = records("ERROR")
    assert error.error_code == "session_start" and error.exc_info is not None
    assert agentcore_server.calls(STOP) == []
    # The next execution is a fresh attempt.
    assert (await live.execute_code("print(5)")).stdout == "5\n"


async def test_stalled_session_start_is_cut(live, agentcore_server):
    live._SESSION_START_TIMEOUT = 1
    agentcore_server.stall(START)
    with pytest.raises(SandboxStartError, match="Session start exceeded timeout of 1 seconds"):
        await asyncio.wait_for(live.execute_code("print(1)"), 60)
    assert live._client_context is None


async def test_stalled_transfers_are_cut(live, agentcore_server, records):
    await live.execute_code("open('f.txt', 'w').write('f')")
    agentcore_server.stall(tool="readFiles")
    assert await asyncio.wait_for(live.download_file("f.txt", timeout=1), 60) is None
    assert "Download of f.txt exceeded timeout of 1 seconds" in [r.getMessage() for r in records("WARNING")]
    live._UPLOAD_TIMEOUT = 1
    agentcore_server.stall(tool="writeFiles")
    result = await asyncio.wait_for(live.execute_code("pass", files=[Attachment(filename="a", data=b"a")]), 60)
    assert result.status is ExecutionStatus.ERROR
    assert result.error.endswith("Upload of 1 file(s) exceeded timeout of 1 seconds")
    assert await live.download_file("f.txt") == b"f"


async def test_failed_or_stalled_stop_is_logged(backend, agentcore_server, records):
    for fault in ("fail", "stall"):
        sandbox = backend.BedrockAgentCoreSandbox()
        await sandbox.execute_code("pass")
        if fault == "fail":
            agentcore_server.fail("InternalServerException", STOP)
        else:
            agentcore_server.stall(STOP)
        await asyncio.wait_for(sandbox.terminate(timeout=1), 60)
        assert sandbox._client_context is None and not sandbox._is_started
    warnings = [r for r in records("WARNING") if r.getMessage().startswith("Error stopping session: ")]
    assert len(warnings) == 2 and all(w.error_code == "terminate" for w in warnings)
    assert warnings[1].getMessage().endswith("Stopping the session exceeded timeout of 1 seconds")
    agentcore_server.release_stalls()
