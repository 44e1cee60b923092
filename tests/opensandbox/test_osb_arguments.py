"""Bad arguments are refused with a clear error before anything is sent: end to end through
the REAL OpenSandbox SDK against the local OpenSandbox server, whose request log shows that
no request left the host. Text arguments that are str subclasses go on as plain text."""
import enum
import math
import re

import pytest

from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox

aio = pytest.mark.asyncio
NAN, INF = math.nan, math.inf


def finite(name: str):
    return ValueError, f"^`{name}` must be a finite number of seconds$"


def not_text(name: str, kind: str):
    return TypeError, f"^`{name}` must be a str, not {kind}$"


def not_utf8(name: str):
    return ValueError, f"^`{name}` cannot be encoded as UTF-8: .*surrogates not allowed"


def env_not_utf8(part: str, key: str):
    # The key is named, never the value, which can be a secret.
    return ValueError, rf"^`env` {part} cannot be encoded as UTF-8 \(key {key}\): .*surrogates not allowed$"


# Every public operation of a live sandbox, with each kind of bad value it can be given.
LIVE_CASES = [
    ("execute_code", (1,), {}, not_text("code", "int")),
    ("execute_code", (None,), {}, not_text("code", "NoneType")),
    ("execute_code", (["print(1)"],), {}, not_text("code", "list")),
    ("execute_code", (b"print(1)",), {}, not_text("code", "bytes")),
    ("execute_code", ("x = '\ud800'",), {}, not_utf8("code")),
    ("execute_code", ("1",), {"timeout": NAN}, finite("timeout")),
    ("execute_code", ("1",), {"timeout": INF}, finite("timeout")),
    ("execute_code", ("1",), {"timeout": -INF}, finite("timeout")),
    ("execute_command", (7,), {}, not_text("cmd", "int")),
    ("execute_command", (None,), {}, not_text("cmd", "NoneType")),
    ("execute_command", (["ls"],), {}, not_text("cmd", "list")),
    ("execute_command", ("echo '\udc80'",), {}, not_utf8("cmd")),
    ("execute_command", ("ls",), {"env": {"A": 1}}, (TypeError, r"^`env` values must be str, not int \(key 'A'\)$")),
    ("execute_command", ("ls",), {"env": {"A": None}}, (TypeError, "^`env` values must be str, not NoneType")),
    ("execute_command", ("ls",), {"env": {1: "a"}}, (TypeError, "^`env` keys must be str, not int$")),
    ("execute_command", ("ls",), {"env": {"A": "\ud800"}}, env_not_utf8("values", "'A'")),
    ("execute_command", ("ls",), {"env": {"\udc80": "a"}}, env_not_utf8("keys", r"'\\udc80'")),
    ("execute_command", ("ls",), {"timeout": NAN}, finite("timeout")),
    ("execute_command", ("ls",), {"timeout": INF}, finite("timeout")),
    ("download_file", ("/tmp/files/x",), {"timeout": NAN}, finite("timeout")),
    ("download_file", ("/tmp/files/x",), {"timeout": INF}, finite("timeout")),
    ("terminate", (), {"timeout": NAN}, finite("timeout")),
    ("terminate", (), {"timeout": INF}, finite("timeout")),
    ("set_timeout", (NAN,), {}, finite("seconds")),
    ("set_timeout", (INF,), {}, finite("seconds")),
]

# Every time limit of creation. The snapshot name would make the lookup the first request.
CREATE_CASES = [
    ({"ready_timeout": NAN}, finite("ready_timeout")),
    ({"ready_timeout": INF}, finite("ready_timeout")),
    ({"sandbox_timeout": NAN}, finite("sandbox_timeout")),
    ({"sandbox_timeout": -INF}, finite("sandbox_timeout")),
    ({"create_backoff": NAN}, finite("create_backoff")),
    ({"create_backoff": INF}, finite("create_backoff")),
    ({"timeout": NAN}, finite("timeout")),  # the legacy keyword of the lifetime
    # The sandbox's environment, sent with the creation request.
    ({"env": {"A": "ok", "B": "x\udfff"}}, env_not_utf8("values", "'B'")),
    ({"env": {"\ud800": "a"}}, env_not_utf8("keys", r"'\\ud800'")),
]


class Snippet(enum.StrEnum):
    CODE = "print('from an enum')"
    COMMAND = "echo $GREETING"
    GREETING = "hi there"


async def refused(server, call, expected) -> list[str]:
    """What went wrong with one refusal: the wrong outcome, or requests that were sent."""
    kind, pattern = expected
    server.clear_records()
    try:
        outcome = await call()
    except Exception as caught:  # noqa: BLE001 - compared below
        outcome = caught
    problems = []
    if not isinstance(outcome, kind) or not re.search(pattern, str(outcome)):
        problems.append(f"got {outcome!r}, expected {kind.__name__} matching {pattern!r}")
    if server.calls():
        problems.append(f"requests sent: {[r.route for r in server.calls()]}")
    return problems


@aio
async def test_bad_arguments_are_refused_before_any_request(opensandbox_server):
    server = opensandbox_server
    problems = []
    for kwargs, expected in CREATE_CASES:
        call = lambda: OpenSandbox.create(**server.sdk_kwargs(), snapshot_name="never-looked-up", **kwargs)  # noqa: E731
        problems += [f"create {kwargs}: {p}" for p in await refused(server, call, expected)]

    sandbox = await OpenSandbox.create(**server.sdk_kwargs(), sandbox_timeout=300, create_backoff=0.2)
    try:
        for name, args, kwargs, expected in LIVE_CASES:
            call = lambda: getattr(sandbox, name)(*args, **kwargs)  # noqa: E731
            problems += [f"{name}{args} {kwargs}: {p}" for p in await refused(server, call, expected)]
        assert problems == []
        assert sandbox.sandbox_id in server.live_ids()  # a refused terminate kept the sandbox

        # A str subclass is accepted and goes on as its plain text, in the request and the result.
        server.clear_records()
        result = await sandbox.execute_code(Snippet.CODE)
        assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "from an enum"), result
        assert type(result.code) is str and result.code == "print('from an enum')"
        result = await sandbox.execute_command(Snippet.COMMAND, env={"GREETING": Snippet.GREETING})
        assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "hi there"), result
        assert type(result.code) is str and result.code == "echo $GREETING"
        [command] = server.calls("run_command")
        assert command.json["command"] == "echo $GREETING" and command.json["envs"] == {"GREETING": "hi there"}
    finally:
        await sandbox.terminate()
