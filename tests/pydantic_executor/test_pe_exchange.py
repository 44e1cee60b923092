"""The line exchange with the server: ids, reply matching, deadlines, the event loop, encoding."""
import asyncio
import json
import os
import signal
import subprocess
import sys
import textwrap
import warnings

import pytest
from pydantic import ValidationError
from vindra_inference.schema import Attachment

from pe_support import STANDIN, standin_spawner
from vindra_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pe

pytestmark = pytest.mark.asyncio


async def test_ids_count_up_and_refused_requests_take_none(standin):
    started = standin()
    sandbox = started.sandbox
    await sandbox.execute_code("1")
    assert [m.get("id") for m in started.record.messages()] == [1, None, 2]
    sandbox.initialized = False
    with pytest.raises(RuntimeError, match="^MCP server not initialized$"):
        sandbox._send_mcp_request("tools/call", {})
    assert sandbox.request_id == 2
    # A request that fails its own validation has already taken its id.
    with pytest.raises(ValidationError):
        sandbox._send_mcp_request("tools/call", {1: "x"}, True)
    assert sandbox.request_id == 3


@pytest.mark.parametrize("flag", ["--wrong-id", "--notify-first", "--blank-line"])
async def test_lines_that_are_not_the_reply_are_skipped(standin, flag):
    sandbox = standin(flag).sandbox
    for text in ("one", "two"):
        result = await sandbox.execute_code(f"print({text!r})")
        assert (result.status.value, result.stdout) == ("success", f"{text}\n")


@pytest.mark.parametrize(
    "entry, expected",
    [
        ({"result": None}, {}),
        ({}, {}),
        ({"result": {}}, {}),
        ({"error": {}, "result": {"a": 1}}, {"a": 1}),
        ({"error": None, "result": {"content": []}}, {"content": []}),
    ],
)
async def test_reply_results(standin, tmp_path, entry, expected):
    script = tmp_path / "script.json"
    script.write_text(json.dumps([entry]))
    sandbox = standin("--script", script).sandbox
    assert await sandbox._send_mcp_request_async("tools/call", {"name": "x"}, timeout=30) == expected


async def test_an_error_reply_fails_the_execution(standin):
    sandbox = standin("--call-error").sandbox
    result = await sandbox.execute_code("print(1)")
    assert result.status.value == "error" and result.exit_code == 1
    assert result.error == result.text == "MCP communication error: {'code': -32000, 'message': 'call failed'}"
    assert (result.stdout, result.stderr, result.failure) == ("", "", None)


async def test_a_late_reply_times_out_and_is_skipped_afterwards(standin, monkeypatch):
    monkeypatch.setattr(pe, "_MCP_REPLY_MARGIN", 0.2)
    started = standin("--slow", 3, "--slow-count", 1)
    sandbox = started.sandbox
    late = await sandbox.execute_code("print('late')", timeout=0.5)
    assert late.status.value == "timeout" and late.exit_code == 1
    assert late.error == "No response from MCP server within 0.7 seconds"
    # The answer to the abandoned request arrives first and is not taken for this one.
    result = await sandbox.execute_code("print('second')")
    assert (result.status.value, result.stdout) == ("success", "second\n")


async def test_an_execution_does_not_hold_the_loop(standin, monkeypatch, tmp_path):
    monkeypatch.setattr(pe, "_MCP_REPLY_MARGIN", 1)
    gate = tmp_path / "gate"
    started = standin("--gate", gate)
    running = asyncio.create_task(started.sandbox.execute_code("print('done')", timeout=10))
    # The server answers only once this coroutine has run while the execution waits.
    for _ in range(2000):
        if "tools/call" in started.record.methods():
            break
        await asyncio.sleep(0.01)
    gate.touch()
    result = await running
    assert (result.status.value, result.stdout) == ("success", "done\n")


async def test_concurrent_executions_take_turns(standin):
    sandbox = standin().sandbox
    results = await asyncio.gather(*(sandbox.execute_code(f"print({i})") for i in range(4)))
    assert [r.stdout for r in results] == [f"{i}\n" for i in range(4)]


async def test_a_cancelled_execution_leaves_the_exchange_usable(standin):
    sandbox = standin("--slow", 1, "--slow-count", 1).sandbox
    running = asyncio.create_task(sandbox.execute_code("print('abandoned')"))
    await asyncio.sleep(0.3)
    running.cancel()
    with pytest.raises(asyncio.CancelledError):
        await running
    result = await sandbox.execute_code("print('next')")
    assert result.stdout == "next\n"


@pytest.fixture
def unrecorded(monkeypatch):
    """A sandbox on a stand-in that records nothing: the requests below are megabytes long."""
    spawned = []
    monkeypatch.setattr(pe, "Popen", standin_spawner(None, [], spawned))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        sandbox = pe.PydanticExecutorSandbox()
    yield sandbox
    process = sandbox.mcp_process
    if process is not None:
        process.kill()
        process.wait()
        for stream in (process.stdin, process.stdout):
            stream.close()


@pytest.mark.parametrize("how", ["task.cancel", "asyncio.timeout"])
async def test_no_cancellation_is_lost_while_a_large_request_is_written(unrecorded, tmp_path, how):
    # A 4 MB attachment makes the request wait for the pipe many times; a cancellation that
    # lands in the loop iteration in which the pipe becomes writable must still end the call.
    files = [Attachment.from_bytes(bytes=b"x" * (4 << 20), filename="big.bin")]
    lost = []
    for trial in range(20):
        running = unrecorded.execute_code("print(1)", files=files, upload_dir=str(tmp_path))
        if how == "task.cancel":
            task = asyncio.create_task(running)
            await asyncio.sleep(0.005)
            if not task.cancel():
                continue  # finished first: nothing to lose
            try:
                await task
                lost.append(trial)
            except asyncio.CancelledError:
                pass
        else:
            try:
                async with asyncio.timeout(0.005):
                    await running
                lost.append(trial)
            except TimeoutError:
                pass
    assert lost == []
    # The abandoned requests left torn lines behind; the exchange is still usable.
    result = await unrecorded.execute_code("print('after')")
    assert (result.status.value, result.stdout) == ("success", "after\n"), result.error


async def test_a_write_cut_before_its_first_byte_still_ends_the_torn_line(unrecorded, tmp_path):
    # The server is stopped, so its input pipe fills: the first request is cut part-way, the
    # second finds the pipe full and is cut before it has written anything. The line the first
    # left unfinished must still be ended before the next request, or that request is glued to
    # it and never answered.
    files = [Attachment.from_bytes(bytes=b"x" * (1 << 20), filename="big.bin")]
    server = unrecorded.mcp_process
    os.kill(server.pid, signal.SIGSTOP)
    try:
        for _ in range(2):
            running = asyncio.create_task(unrecorded.execute_code("print(1)", files=files, upload_dir=str(tmp_path)))
            # One turn of the loop: the task writes what the pipe takes and waits for the rest.
            await asyncio.sleep(0)
            assert not running.done()
            running.cancel()
            with pytest.raises(asyncio.CancelledError):
                await running
    finally:
        os.kill(server.pid, signal.SIGCONT)
    result = await unrecorded.execute_code("print('after')", timeout=30)
    assert (result.status.value, result.stdout) == ("success", "after\n"), result.error


async def test_a_flood_on_standard_error_does_not_stall_the_server(standin, monkeypatch):
    monkeypatch.setattr(pe, "_MCP_START_TIMEOUT", 20)
    sandbox = standin("--stderr-flood", 2 * 1024 * 1024).sandbox
    result = await sandbox.execute_code("print('through')", timeout=20)
    assert (result.status.value, result.stdout) == ("success", "through\n")


async def test_a_server_that_died_fails_executions(standin):
    sandbox = standin().sandbox
    sandbox.mcp_process.kill()
    sandbox.mcp_process.wait()
    for _ in range(2):
        result = await sandbox.execute_code("print(1)")
        assert result.status.value == "error"
        assert result.error in ("No response from MCP server", "MCP server connection lost: [Errno 32] Broken pipe")
    assert sandbox.initialized is True


async def test_non_ascii_text_travels_both_ways(standin):
    sandbox = standin("--non-ascii").sandbox
    result = await sandbox.execute_code("print('ünïcödé ✓ 日本 🚀')")
    assert result.stdout == "ünïcödé ✓ 日本 🚀\nGrüße ✓ 日本語 🚀\n"


HOST = textwrap.dedent(
    """
    import asyncio, json, subprocess, sys, warnings
    from vindra_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pe

    def spawn(argv, **kwargs):
        return subprocess.Popen([sys.executable, sys.argv[1], "--non-ascii", "--", *argv], **kwargs)

    pe.Popen = spawn
    warnings.simplefilter("ignore")

    async def main():
        sandbox = pe.PydanticExecutorSandbox()
        try:
            # Escaped: the command line of this host is decoded in its ASCII locale.
            result = await sandbox.execute_code("print('\\u00fcn\\u00efc\\u00f6d\\u00e9 \\u2713')")
        finally:
            await sandbox.terminate()
        return result

    result = asyncio.run(main())
    import locale
    print(json.dumps({"locale": locale.getpreferredencoding(False), "status": result.status.value,
                      "stdout": result.stdout, "error": result.error}))
    """
)


async def test_pipes_are_utf8_whatever_the_locale():
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k not in ("LANG", "PYTHONIOENCODING")}
    env.update(LC_ALL="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", HOST, str(STANDIN)], env=env, capture_output=True, timeout=120
    )
    assert done.returncode == 0, done.stderr.decode("utf-8", "replace")
    report = json.loads(done.stdout)
    assert report["locale"].lower() not in ("utf-8", "utf8")  # the host really runs in an ASCII locale
    assert (report["status"], report["stdout"]) == ("success", "ünïcödé ✓\nGrüße ✓ 日本語 🚀\n"), report
