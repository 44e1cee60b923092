"""`E2BSandbox.execute_code` and `execute_command` end to end: the real E2B SDKs against the
local E2B server, nothing patched. Every outcome of a run, output streamed in chunks, time
limits, broken, stalled and slow streams, refused connections and a sandbox that is gone."""

import asyncio
import time

import pytest
import pytest_asyncio

from vindra_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus

from e2b_e2e_support import WAIT, wait_until

pytestmark = pytest.mark.asyncio

NOTICE = "[... earlier output truncated, keeping the last 256K characters ...]"
# A limit of a second must strike well before the 60 s that the cells and commands under it
# sleep, yet with ample room for a slow, loaded machine.
STRUCK_WITHIN = 20


@pytest_asyncio.fixture
async def sandbox(e2b_env):
    made = await E2BSandbox.create(e2b_env.api_key, create_backoff=0)
    yield made
    await made.terminate()


# ----- code ------------------------------------------------------------------------------------


async def test_success_error_and_environment(sandbox, e2b_env):
    result = await sandbox.execute_code(
        "import os, sys\nprint('out', os.environ.get('ONLY_HERE'))\nprint('careful', file=sys.stderr)",
        env={"ONLY_HERE": "set"})
    assert (result.status, result.stdout, result.stderr, result.error) == (
        ExecutionStatus.SUCCESS, "out set\n", "careful\n", "")
    assert e2b_env.calls("execute")[0].json["env_vars"] == {"ONLY_HERE": "set"}

    result = await sandbox.execute_code("print('before')\nvalue = {}\nvalue['missing']")
    assert result.status == ExecutionStatus.ERROR and result.exit_code == 1 and result.stdout == "before\n"
    # The kernel's traceback first (with the kernel's colour codes), then the name and value.
    assert result.error.startswith("\x1b[31m-----") and "line 3" in result.error
    assert result.error.endswith("\x1b[31mKeyError\x1b[39m: 'missing'\nKeyError: 'missing'")
    # One interpreter for the sandbox's life: state carries over.
    result = await sandbox.execute_code("print(sorted(value))")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "[]\n")


async def test_output_chunks_reach_the_callbacks_as_lines(sandbox):
    out, err = [], []
    code = (
        "import sys, time\n"
        "print('one\\ntwo\\n\\nthree', flush=True)\n"  # several lines in one chunk
        "print('par', end='', flush=True); time.sleep(0.2); print('tial', flush=True)\n"  # a line in two
        "print('warn', file=sys.stderr, flush=True)\n"
        "print('no line feed at the end', end='')"
    )
    result = await sandbox.execute_code(code, on_stdout=out.append, on_stderr=err.append)
    assert out == ["one", "two", "", "three", "partial", "no line feed at the end"]
    assert err == ["warn"]
    assert result.stdout == "one\ntwo\n\nthree\npartial\nno line feed at the end"


async def test_a_time_out_keeps_what_was_streamed_and_the_interpreter(sandbox):
    await sandbox.execute_code("state = 'kept'")
    started = time.monotonic()
    result = await sandbox.execute_code(
        "import time\nfor i in range(3): print('step', i, flush=True)\nprint('half', end='', flush=True)\n"
        "time.sleep(60)", timeout=1)
    assert result.status == ExecutionStatus.TIMEOUT and result.failure is None
    assert result.stdout == "step 0\nstep 1\nstep 2\nhalf"
    assert result.error.startswith("Execution timed out")
    # The SDK's transport sums its read and write limits: a limit of T strikes after about 2T.
    assert time.monotonic() - started < STRUCK_WITHIN
    # The service interrupted the cell when the SDK went away; the interpreter lives on.
    result = await sandbox.execute_code("print(state)", timeout=WAIT)
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "kept\n")


async def test_large_output(sandbox):
    line = "x" * 1023
    # A finished run returns the SDK's whole log.
    result = await sandbox.execute_code(f"for i in range(400): print(i, {line!r})", timeout=WAIT)
    assert result.status == ExecutionStatus.SUCCESS and len(result.stdout) > 400 * 1024
    assert result.stdout.startswith(f"0 {line}\n") and result.stdout.endswith(f"399 {line}\n")
    # A broken-off run returns the bounded tail of what was streamed.
    result = await sandbox.execute_code(
        f"import time\nfor i in range(400): print(i, {line!r})\nimport sys; sys.stdout.flush()\ntime.sleep(60)",
        timeout=2)
    assert result.status == ExecutionStatus.TIMEOUT
    notice, first_kept = result.stdout.split("\n", 2)[:2]
    assert notice == NOTICE and first_kept.endswith(line) and not first_kept.startswith("0 ")
    assert result.stdout.endswith(f"399 {line}") and len(result.stdout) <= 262144 + len(NOTICE) + 1


async def test_a_slow_stream_arrives_whole(sandbox, e2b_env):
    e2b_env.inject("execute", "delay", delay=0.1)
    out = []
    result = await sandbox.execute_code("for i in range(3): print(i, flush=True)", on_stdout=out.append,
                                        timeout=WAIT)
    assert (result.status, result.stdout, out) == (ExecutionStatus.SUCCESS, "0\n1\n2\n", ["0", "1", "2"])


SLOW_CELL = "import time\nfor i in range(5):\n    print('line', i, flush=True)\n    time.sleep(0.3)\n"


async def test_a_stream_that_stalls_is_a_time_out(sandbox, e2b_env):
    # The interpreter is started first: a cell that starts it may spend its whole second
    # on that (under the sanitizer it does), and then no line arrives before the limit.
    assert (await sandbox.execute_code("print('ready')", timeout=WAIT)).stdout == "ready\n"
    # number_of_executions, then one line, then nothing more reaches the SDK.
    e2b_env.inject("execute", "stall", after=2)
    result = await sandbox.execute_code(SLOW_CELL, timeout=1)
    assert result.status == ExecutionStatus.TIMEOUT and result.stdout == "line 0"


async def test_a_stream_that_breaks_may_have_run_the_code(sandbox, e2b_env, span_exporter):
    e2b_env.inject("execute", "die", after=2)
    result = await sandbox.execute_code(SLOW_CELL, timeout=WAIT)
    # The SDK lets the transport's error through (httpx.ReadError or RemoteProtocolError).
    assert result.status == ExecutionStatus.UNKNOWN and result.failure.retry_safe is False
    assert result.failure.exception_type in ("httpx.ReadError", "httpx.RemoteProtocolError")
    assert result.stdout == "line 0"
    [span] = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.execute_code"]
    assert span.attributes["zq_sandbox.status"] == "unknown"


async def test_an_error_answer_before_any_output(sandbox, e2b_env):
    e2b_env.inject("execute", "status", status=500, message="interpreter unavailable")
    result = await sandbox.execute_code("print(1)")
    assert result.status == ExecutionStatus.ERROR and result.failure is None
    assert result.error == '500 Internal Server Error: {"code": 500, "message": "interpreter unavailable"}'
    assert (await sandbox.execute_code("print(2)")).stdout == "2\n"


async def test_a_kernel_that_dies(sandbox):
    result = await sandbox.execute_code("import os\nos._exit(1)", timeout=WAIT)
    # The service ends the stream with an event the SDK ignores, so the SDK's execution
    # carries no error and the run looks like a success: nothing in it tells otherwise.
    assert (result.status, result.stdout, result.error) == (ExecutionStatus.SUCCESS, "", "")
    # The interpreter was started again: a fresh one.
    result = await sandbox.execute_code("print(dir().count('os'))", timeout=WAIT)
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "0\n")


async def test_a_refused_sandbox_port(sandbox, e2b_env):
    e2b_env.refuse("sandbox")
    result = await sandbox.execute_code("print(1)")
    # Nothing was sent: safe to run again.
    assert result.status == ExecutionStatus.ERROR and result.failure.retry_safe is True
    assert result.failure.exception_type == "httpx.ConnectError"
    # The SDK's command service reports the same as its "unreachable" timeout.
    result = await sandbox.execute_command("true")
    assert result.status == ExecutionStatus.TIMEOUT and "could not be reached" in result.error
    assert await sandbox.download_file("/files/anything") is None
    e2b_env.accept("sandbox")
    assert (await sandbox.execute_code("print(1)")).stdout == "1\n"


async def test_a_sandbox_the_service_ended(e2b_env, caplog):
    sandbox = await E2BSandbox.create(e2b_env.api_key, create_backoff=0)
    await sandbox.set_timeout(1)
    await wait_until(lambda: sandbox.sandbox_id in e2b_env.expired)
    # Both SDK services report a sandbox that is gone as their timeout.
    result = await sandbox.execute_code("print(1)")
    assert result.status == ExecutionStatus.TIMEOUT and "was not found" in result.error
    result = await sandbox.execute_command("true")
    assert result.status == ExecutionStatus.TIMEOUT and "was killed or reached its timeout" in result.error
    await sandbox.set_timeout(60)
    assert any(r.getMessage().startswith("Failed to set sandbox timeout to 60s: ") for r in caplog.records)
    await sandbox.terminate()
    assert sandbox.sandbox is None


# ----- commands --------------------------------------------------------------------------------


async def test_commands_that_succeed_and_fail(sandbox, e2b_env):
    result = await sandbox.execute_command('echo "$PWD $GREETING"; echo note >&2', env={"GREETING": "hi"})
    home = e2b_env.seen_path(sandbox.sandbox_id, "/home/user")
    assert (result.status, result.stdout, result.stderr, result.error) == (
        ExecutionStatus.SUCCESS, f"{home} hi\n", "note\n", "")
    result = await sandbox.execute_command("echo partial; echo oops >&2; exit 3")
    assert (result.status, result.exit_code, result.failure) == (ExecutionStatus.ERROR, 1, None)
    assert (result.stdout, result.stderr, result.error) == ("partial\n", "oops\n", "exit status 3")


async def test_a_command_past_its_limit_times_out_and_is_ended(sandbox, e2b_env):
    started = time.monotonic()
    result = await sandbox.execute_command("echo started; sleep 60", timeout=1)
    assert result.status == ExecutionStatus.TIMEOUT and (result.stdout, result.stderr) == ("", "")
    assert result.error.startswith("Request timed out")
    assert time.monotonic() - started < STRUCK_WITHIN
    await wait_until(lambda: e2b_env.command_pids() == [])


async def test_a_command_stream_that_stalls_ends_at_the_limit(sandbox, e2b_env):
    e2b_env.inject("process.start", "stall", after=1)
    result = await asyncio.wait_for(sandbox.execute_command("echo a; echo b", timeout=1), WAIT)
    assert result.status == ExecutionStatus.TIMEOUT


async def test_a_command_stream_that_breaks(sandbox, e2b_env):
    e2b_env.inject("process.start", "die", after=1)
    result = await sandbox.execute_command("echo a; sleep 0.3; echo b")
    # connectrpc's own error: the command may have run.
    assert result.status == ExecutionStatus.UNKNOWN and result.failure.retry_safe is False
    assert result.failure.exception_type == "connectrpc.errors.ConnectError"


async def test_a_cancelled_command(sandbox, e2b_env):
    task = asyncio.ensure_future(sandbox.execute_command("sleep 60", timeout=30))
    await wait_until(lambda: e2b_env.command_pids())
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


# ----- limits ----------------------------------------------------------------------------------


@pytest.mark.parametrize("operation", ["create", "execute_code", "execute_command", "download_file", "terminate"])
async def test_an_int_limit_too_large_for_a_float_is_no_limit(sandbox, e2b_env, operation):
    huge = 10**400  # no float holds it; the SDK takes its limits as floats
    if operation == "create":  # the request limit, which the SDK keeps for later requests
        made = await E2BSandbox.create(e2b_env.api_key, create_backoff=0, request_timeout=huge)
        try:
            result = await made.execute_command("echo ran")
            assert (result.status, result.stdout, result.error) == (ExecutionStatus.SUCCESS, "ran\n", "")
        finally:
            await made.terminate()
    elif operation == "execute_code":
        result = await sandbox.execute_code("import time\ntime.sleep(0.2)\nprint('ran')", timeout=huge)
        assert (result.status, result.stdout, result.error) == (ExecutionStatus.SUCCESS, "ran\n", "")
    elif operation == "execute_command":
        result = await sandbox.execute_command("sleep 0.2; echo ran", timeout=huge)
        assert (result.status, result.stdout, result.error) == (ExecutionStatus.SUCCESS, "ran\n", "")
    elif operation == "download_file":
        with open(e2b_env.host_path(sandbox.sandbox_id, "/home/user/f.txt"), "wb") as f:
            f.write(b"F")
        assert await sandbox.download_file("/home/user/f.txt", timeout=huge) == b"F"
    else:
        await sandbox.terminate(timeout=huge)
        assert sandbox.sandbox is None and e2b_env.live_sandboxes() == []
