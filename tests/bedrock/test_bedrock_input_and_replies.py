"""Bad arguments and odd replies, against the local AgentCore endpoint through the real
aioboto3 client: an argument the backend cannot use is refused before any request
reaches the endpoint; a reply of an unexpected shape is reported, never raised; an
execution is sent once even under botocore's default retries, while the other calls keep
them."""

import asyncio
import enum
import math

import pytest
import pytest_asyncio

from vindra_inference.schema import Attachment
from vindra_tools.code_interpreter.code_sandbox import ExecutionStatus

from bedrock_support import run_event, stream_reply

pytestmark = pytest.mark.asyncio

START, STOP, INVOKE = "StartCodeInterpreterSession", "StopCodeInterpreterSession", "InvokeCodeInterpreter"


class Word(enum.StrEnum):
    HELLO = "hello"
    SECRET = "s3cr3t-value"


@pytest_asyncio.fixture
async def live(backend, agentcore_server):
    sandbox = backend.BedrockAgentCoreSandbox()
    yield sandbox
    await sandbox.terminate()
    assert agentcore_server.active_sessions() == []


# ---- arguments -----------------------------------------------------------------------

NAN, INF = math.nan, math.inf

BAD_CALLS = [
    ("execute_code", (1,), {}, TypeError, "`code` must be a str, not int"),
    ("execute_code", (None,), {}, TypeError, "`code` must be a str, not NoneType"),
    ("execute_code", (["print(1)"],), {}, TypeError, "`code` must be a str, not list"),
    ("execute_code", (b"print(1)",), {}, TypeError, "`code` must be a str, not bytes"),
    ("execute_code", ("print('\ud800')",), {}, ValueError, "`code` cannot be encoded as UTF-8"),
    ("execute_code", ("pass",), {"timeout": NAN}, ValueError, "`timeout` must be a finite number of seconds"),
    ("execute_code", ("pass",), {"timeout": INF}, ValueError, "`timeout` must be a finite number of seconds"),
    ("execute_command", (7,), {}, TypeError, "`cmd` must be a str, not int"),
    ("execute_command", (["ls"],), {}, TypeError, "`cmd` must be a str, not list"),
    ("execute_command", ("env",), {"env": {"A": 1}}, TypeError, "`env`"),
    ("execute_command", ("env",), {"env": {1: "a"}}, TypeError, "`env`"),
    ("execute_command", ("env",), {"env": {"A": None}}, TypeError, "`env`"),
    ("execute_command", ("echo '\ud800'",), {}, ValueError, "`cmd` cannot be encoded as UTF-8"),
    ("execute_command", ("env",), {"env": {"A\udc80": "a"}}, ValueError,
     "`env` keys cannot be encoded as UTF-8 (key 'A\\udc80')"),
    ("execute_command", ("env",), {"env": {"A": "a\ud800"}}, ValueError,
     "`env` values cannot be encoded as UTF-8 (key 'A')"),
    ("execute_command", ("true",), {"timeout": -INF}, ValueError, "`timeout` must be a finite number of seconds"),
    ("execute_command", ("true",), {"timeout": NAN}, ValueError, "`timeout` must be a finite number of seconds"),
    ("download_file", ("f.txt",), {"timeout": NAN}, ValueError, "`timeout` must be a finite number of seconds"),
    ("terminate", (), {"timeout": NAN}, ValueError, "`timeout` must be a finite number of seconds"),
    ("terminate", (), {"timeout": INF}, ValueError, "`timeout` must be a finite number of seconds"),
    ("set_timeout", (NAN,), {}, ValueError, "`seconds` must be a finite number of seconds"),
]


@pytest.mark.parametrize("started", [False, True], ids=["new", "started"])
@pytest.mark.parametrize("method, args, kwargs, kind, text", BAD_CALLS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(BAD_CALLS)])
async def test_bad_arguments_are_refused_before_any_request(live, agentcore_server, started, method, args, kwargs,
                                                            kind, text):
    if started:
        await live.execute_code("pass")
    sent = len(agentcore_server.requests)
    loop = asyncio.get_running_loop()
    with pytest.raises(kind) as caught:
        await getattr(live, method)(*args, **kwargs)
    assert text in str(caught.value)
    assert len(agentcore_server.requests) == sent
    # Nothing hangs on the loop: a short timer still fires on time (a NaN timer on the
    # loop would hold it back).
    fired = loop.create_future()
    loop.call_later(0.01, fired.set_result, None)
    await asyncio.wait_for(fired, 5)


HUGE = 10**400  # an int no float can hold


@pytest.mark.parametrize("where", ["execute_code", "execute_command", "download_file", "terminate",
                                   "_SESSION_START_TIMEOUT", "_UPLOAD_TIMEOUT"])
async def test_an_int_limit_too_large_for_a_float_is_no_limit(live, agentcore_server, where):
    if where.startswith("_"):
        setattr(live, where, HUGE)
    options = {"timeout": HUGE} if where == "execute_code" else {}
    files = [Attachment(filename="f.txt", data=b"data")] if where == "_UPLOAD_TIMEOUT" else None
    result = await live.execute_code("print(open('f.txt').read() if __import__('os').path.exists('f.txt') else 1)",
                                     files=files, **options)
    assert result.status is ExecutionStatus.SUCCESS, result
    if where == "execute_command":
        result = await live.execute_command("echo 1", timeout=HUGE)
        assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "1\n"), result
    elif where == "download_file":
        await live.execute_code("open('d.txt', 'w').write('d')")
        assert await live.download_file("d.txt", timeout=HUGE) == b"d"
    elif where == "terminate":
        await live.terminate(timeout=HUGE)
        assert agentcore_server.active_sessions() == [] and live.sandbox_id is None


@pytest.mark.parametrize("limit", ["sandbox_timeout", "session_timeout"])
@pytest.mark.parametrize("value", [NAN, INF])
async def test_non_finite_lifetime_is_refused_at_construction(backend, limit, value):
    with pytest.raises(ValueError, match=f"`{limit}` must be a finite number of seconds"):
        backend.BedrockAgentCoreSandbox(**{limit: value})


async def test_str_subclasses_are_used_as_plain_text(live, agentcore_server):
    result = await live.execute_code(_Code("print('plain')"))
    assert result.status is ExecutionStatus.SUCCESS and result.stdout == "plain\n"
    assert type(result.code) is str
    sent = agentcore_server.calls(INVOKE, "executeCode")[-1].params["arguments"]["code"]
    assert sent == "print('plain')"

    command = await live.execute_command(Word.HELLO)  # runs the program `hello`: not found
    assert "hello" in command.stderr and "Word" not in command.stderr
    echoed = await live.execute_command(_Code('echo "$GREETING"'), env={"GREETING": Word.SECRET, Word.HELLO: "x"},
                                        timeout=_Seconds(10))
    assert (echoed.status, echoed.stdout) == (ExecutionStatus.SUCCESS, "s3cr3t-value\n")
    program = agentcore_server.calls(INVOKE, "executeCode")[-1].params["arguments"]["code"]
    assert "Word" not in program and "'GREETING': 's3cr3t-value', 'hello': 'x'" in program


class _Code(str):
    def __str__(self):
        return "not the text"

    def __repr__(self):
        return "_Code(...)"


class _Seconds(float):
    pass


# ---- replies -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "events, status, stdout, stderr, error",
    [
        ([{"content": [{"type": "text", "text": "NameError: x is not defined"}], "isError": True}],
         "error", "", "", "NameError: x is not defined"),
        ([{"content": [{"type": "image", "data": "aGk="}, {"type": "text", "text": ""},
                       {"type": "text", "text": "first words"}, {"type": "text", "text": "second"}],
           "isError": True}],
         "error", "", "", "first words"),
        ([{"content": [], "structuredContent": {}, "isError": True}], "error", "", "", "Execution failed"),
        ([{"content": [{"type": "text", "text": "fine"}], "structuredContent": {}, "isError": False}],
         "success", "", "", ""),
        ([{"content": [], "structuredContent": {"stdout": "ran\n", "stderr": ""}},
          {"content": [{"type": "text", "text": "late failure"}], "isError": True}],
         "error", "ran\n", "", "late failure"),
    ],
    ids=["text-only", "first-text-item", "empty-structured", "unflagged", "after-output"],
)
async def test_flagged_result_without_output_is_an_error(live, agentcore_server, events, status, stdout, stderr,
                                                         error):
    await live.execute_code("pass")
    agentcore_server.script(events, tool="executeCode")
    result = await live.execute_code("print(1)")
    assert (result.status.value, result.stdout, result.stderr, result.error) == (status, stdout, stderr, error)
    assert result.failure is None
    # A shell command reports the same failure.
    agentcore_server.script(events, tool="executeCode")
    command = await live.execute_command("echo 1")
    assert (command.status.value, command.error) == (status, error)


@pytest.mark.parametrize(
    "stdout, stderr, shown_out, shown_err",
    [
        (42, None, "42", ""),
        (["a", 1], {"k": "é"}, '["a", 1]', '{"k": "é"}'),
        (1.5, True, "1.5", "true"),
    ],
    ids=["number", "list-and-map", "float-and-bool"],
)
async def test_output_that_is_not_text_is_shown_as_text(live, agentcore_server, stdout, stderr, shown_out,
                                                        shown_err):
    await live.execute_code("pass")
    agentcore_server.script([{"content": [], "structuredContent": {"stdout": stdout, "stderr": stderr}}],
                            tool="executeCode")
    result = await live.execute_code("print(1)")
    assert (result.status, result.stdout, result.stderr) == (ExecutionStatus.SUCCESS, shown_out, shown_err)


async def test_env_values_are_masked_in_what_comes_back(live, agentcore_server):
    env = {"TOKEN": "tok-9f'x\"", "OTHER": "plain-secret-7"}
    result = await live.execute_command('echo "$TOKEN $OTHER" >&2; exit 3', env=env)
    assert result.status is ExecutionStatus.ERROR
    assert result.stderr == "*** ***\n" and result.error == "*** ***"
    assert "tok-9f" not in result.code and "plain-secret-7" not in result.code


async def test_env_literals_are_masked_in_a_quoted_program_line(make_sandbox, client):
    """A traceback that quotes the program line shows the values as literals, escapes
    included."""
    sandbox = make_sandbox()
    quoted = "  exec(..., {'env': {'A': 'line1\\nline2', 'B': 'b-secret'}})\nSyntaxError: invalid syntax\n"
    client.script("executeCode", stream_reply(run_event("", quoted, is_error=True)))
    result = await sandbox.execute_command("true", env={"A": "line1\nline2", "B": "b-secret"})
    assert result.status is ExecutionStatus.ERROR
    assert "line1" not in result.stderr and "b-secret" not in result.stderr
    assert result.stderr == "  exec(..., {'env': {'A': '***', 'B': '***'}})\nSyntaxError: invalid syntax\n"
    assert result.error == "SyntaxError: invalid syntax"
    await sandbox.terminate()


# ---- one attempt per execution ---------------------------------------------------------


@pytest.fixture
def botocore_defaults(agentcore_server, monkeypatch):
    """botocore's own retry defaults: no retry setting in the environment (and no shared
    config file, which the endpoint fixture already points nowhere)."""
    monkeypatch.delenv("AWS_MAX_ATTEMPTS", raising=False)
    monkeypatch.delenv("AWS_RETRY_MODE", raising=False)
    return agentcore_server


@pytest.mark.parametrize(
    "fault, status",
    [
        (("fail", "InternalServerException"), ExecutionStatus.UNKNOWN),
        (("fail", "ServiceUnavailableException", 503), ExecutionStatus.UNKNOWN),
        (("fail", "ThrottlingException"), ExecutionStatus.ERROR),
        (("disconnect",), ExecutionStatus.UNKNOWN),
    ],
    ids=["500", "503", "throttled", "connection-closed"],
)
async def test_an_execution_is_sent_once(backend, botocore_defaults, fault, status):
    server = botocore_defaults
    sandbox = backend.BedrockAgentCoreSandbox()
    try:
        await sandbox.execute_code("pass")
        before = len(server.calls(INVOKE, "executeCode"))
        if fault[0] == "fail":
            server.fail(fault[1], tool="executeCode", status=fault[2] if len(fault) > 2 else None, times=None)
        else:
            server.disconnect(tool="executeCode", times=None)
        result = await sandbox.execute_code("print('once')")
        assert result.status is status
        command = await sandbox.execute_command("echo once")
        assert command.status is status
        # One request per call: no resend of code that may have run.
        assert len(server.calls(INVOKE, "executeCode")) - before == 2
    finally:
        server.reset()
        await sandbox.terminate()


async def test_other_calls_keep_botocores_retries(backend, botocore_defaults, records):
    server = botocore_defaults
    sandbox = backend.BedrockAgentCoreSandbox()
    server.fail("InternalServerException", START)
    await sandbox.execute_code("open('f.txt', 'w').write('f')")
    assert len(server.calls(START)) == 2

    from vindra_inference.schema import Attachment

    server.fail("InternalServerException", tool="writeFiles")
    result = await sandbox.execute_code("print(open('up.txt').read())", files=[Attachment(filename="up.txt", data=b"up")])
    assert result.stdout == "up\n"
    assert len(server.calls(INVOKE, "writeFiles")) == 2

    server.fail("InternalServerException", tool="readFiles")
    assert await sandbox.download_file("f.txt") == b"f"
    assert len(server.calls(INVOKE, "readFiles")) == 2

    server.fail("InternalServerException", STOP)
    await sandbox.terminate()
    assert len(server.calls(STOP)) == 2
    assert server.active_sessions() == [] and records("WARNING") == []
