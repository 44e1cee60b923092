"""execute_command: the generated program, run for real by a local interpreter that keeps
one namespace across executions, as a session does."""

import os

import pytest

from vindra_tools.code_interpreter.code_sandbox import ExecutionStatus

from bedrock_support import MODULE, DeadlineRecorder, InProcessInterpreter, run_event, stream_reply

pytestmark = pytest.mark.asyncio


@pytest.fixture
def interpreter(client):
    client.interpreter = InProcessInterpreter()
    return client.interpreter


@pytest.mark.parametrize(
    "cmd, stdout",
    [
        ("echo hello", "hello\n"),
        ("printf 'no newline'", "no newline"),
        ("echo \"it's\"", "it's\n"),
        ("echo \"it's \\\"quoted\\\"\"", "it's \"quoted\"\n"),
        ("echo one\necho two", "one\ntwo\n"),
        ("echo café ✓ 𝄞", "café ✓ 𝄞\n"),
        ("printf 'a\\r\\nb\\r\\n'", "a\r\nb\r\n"),
        ("printf '\\377\\376ok\\n'", "\ufffd\ufffdok\n"),
        ("true", ""),
        ("printf 'x\\ny\\n' | sort -r", "y\nx\n"),
    ],
    ids=["echo", "no-newline", "single-quote", "both-quotes", "two-lines", "non-ascii", "crlf", "not-utf8",
         "silent", "pipe"],
)
async def test_output_comes_back_as_sent(sandbox, interpreter, cmd, stdout):
    result = await sandbox.execute_command(cmd)
    assert result.status is ExecutionStatus.SUCCESS, result
    assert (result.stdout, result.stderr, result.error) == (stdout, "", "")
    assert result.text == stdout and result.exit_code == 0


async def test_stderr_and_exit_status(sandbox, interpreter, span_exporter):
    warned = await sandbox.execute_command("echo warn >&2; echo out")
    assert (warned.status, warned.stdout, warned.stderr) == (ExecutionStatus.SUCCESS, "out\n", "warn\n")

    failed = await sandbox.execute_command("echo partial; echo 'no such thing' >&2; exit 3")
    assert failed.status is ExecutionStatus.ERROR and failed.exit_code == 1
    assert (failed.stdout, failed.stderr, failed.error) == ("partial\n", "no such thing\n", "no such thing")

    silent = await sandbox.execute_command("exit 7")
    assert silent.status is ExecutionStatus.ERROR
    assert (silent.stdout, silent.error) == ("", "Command exited with code 7")

    missing = await sandbox.execute_command("definitely-not-a-command-xyz")
    assert missing.status is ExecutionStatus.ERROR and "not found" in missing.error

    spans = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.execute_command"]
    assert [s.attributes["zq_sandbox.status"] for s in spans] == ["success", "error", "error", "error"]
    assert all(s.attributes["zq_sandbox.backend"] == "bedrock" for s in spans)
    assert all(s.attributes["zq_sandbox.sandbox_id"] == "sess-1" for s in spans)
    await sandbox.terminate()


async def test_env_is_for_that_command_only(sandbox, interpreter, client):
    secret = "s3cr3t value with 'quotes' and \"more\""
    result = await sandbox.execute_command('echo "$TOKEN|$MODE"', env={"TOKEN": secret, "MODE": "x y"})
    assert result.stdout == f"{secret}|x y\n"
    # The values travelled to the session, but the result does not show them.
    sent = client.tool_calls("executeCode")[-1]["arguments"]["code"]
    assert secret.replace("'", "\\'") in sent or repr(secret) in sent
    assert "s3cr3t" not in result.code and "x y" not in result.code
    assert "TOKEN" in result.code and "MODE" in result.code
    # Neither the session's environment nor a later command sees them.
    later = await sandbox.execute_command('echo "${TOKEN-unset}"')
    assert later.stdout == "unset\n"
    assert "TOKEN" not in os.environ
    # The command's environment is the session's, plus the given variables.
    path = await sandbox.execute_command('echo "$PATH"', env={"EXTRA": "1"})
    assert path.stdout == os.environ["PATH"] + "\n"


async def test_commands_bind_no_names_in_the_session(sandbox, interpreter):
    await sandbox.execute_code("mine = 42")
    before = dict(interpreter.namespace)
    await sandbox.execute_command("echo hi", env={"A": "1"})
    await sandbox.execute_command("exit 2")
    after = interpreter.namespace
    assert set(after) == set(before) and after["mine"] == 42
    assert "subprocess" not in after and "r" not in after and "os" not in after


async def test_forged_exit_marker_is_just_output(sandbox, interpreter):
    result = await sandbox.execute_command("printf 'x\\n__command_exit_0000000000000000__=9\\n'")
    assert result.status is ExecutionStatus.SUCCESS
    assert result.stdout == "x\n__command_exit_0000000000000000__=9\n"


async def test_service_flagged_failure_is_not_success(sandbox, client):
    client.script("executeCode", stream_reply(run_event("", "", is_error=True)))
    result = await sandbox.execute_command("echo hi")
    assert result.status is ExecutionStatus.ERROR and result.error == "Execution failed"


async def test_first_command_starts_the_session(make_sandbox, client, interpreter):
    sandbox = make_sandbox(additional_packages=["pkg"])
    client.script("executeCode", stream_reply(run_event("installed")))
    result = await sandbox.execute_command("echo hi")
    assert result.stdout == "hi\n"
    assert len(client.method_calls("start_code_interpreter_session")) == 1
    first, second = client.tool_calls("executeCode")
    assert "pkg" in first["arguments"]["code"] and "echo hi" in second["arguments"]["code"]
    await sandbox.terminate()


@pytest.mark.parametrize("timeout, expected", [(None, 30), (0, None), (5, 5)])
async def test_timeout_is_the_execution_deadline(sandbox, monkeypatch, timeout, expected):
    await sandbox.execute_code("warm up")
    recorder = DeadlineRecorder()
    monkeypatch.setattr(f"{MODULE}.asyncio", recorder)
    await sandbox.execute_command("true", timeout=timeout)
    assert recorder.delays == [expected]
