"""Arguments of the Lite backend end to end through the REAL OpenSandbox SDK against the
local OpenSandbox server, whose sandboxes run the REAL relay and daemon: bad ones are
refused before any request (the server's request log stays empty), str subclasses go on as
plain text, and every finite positive time limit is a limit, however small or large."""
import enum
import math
import re

import pytest

from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite

from lite_sbx_support import until_not_busy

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
    ("execute_code", ("x = '\ud800'",), {}, not_utf8("code")),
    ("execute_code", ("1",), {"timeout": NAN}, finite("timeout")),
    ("execute_code", ("1",), {"timeout": INF}, finite("timeout")),
    ("execute_code", ("1",), {"timeout": -INF}, finite("timeout")),
    ("execute_command", (7,), {}, not_text("cmd", "int")),
    ("execute_command", (None,), {}, not_text("cmd", "NoneType")),
    ("execute_command", ("echo '\udc80'",), {}, not_utf8("cmd")),
    ("execute_command", ("ls",), {"env": {"A": 1}}, (TypeError, r"^`env` values must be str, not int \(key 'A'\)$")),
    ("execute_command", ("ls",), {"env": {1: "a"}}, (TypeError, "^`env` keys must be str, not int$")),
    ("execute_command", ("ls",), {"env": {"A": "\ud800"}}, env_not_utf8("values", "'A'")),
    ("execute_command", ("ls",), {"env": {"\udc80": "a"}}, env_not_utf8("keys", r"'\\udc80'")),
    ("execute_command", ("ls",), {"timeout": NAN}, finite("timeout")),
    ("execute_command", ("ls",), {"timeout": -INF}, finite("timeout")),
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
    ({"sandbox_timeout": INF}, finite("sandbox_timeout")),
    ({"create_backoff": NAN}, finite("create_backoff")),
    ({"create_backoff": -INF}, finite("create_backoff")),
    ({"timeout": INF}, finite("timeout")),  # the legacy keyword of the lifetime
    # The sandbox's environment, sent with the creation request.
    ({"env": {"A": "ok", "B": "x\udfff"}}, env_not_utf8("values", "'B'")),
    ({"env": {"\ud800": "a"}}, env_not_utf8("keys", r"'\\ud800'")),
]


class Snippet(enum.StrEnum):
    CODE = "print('from an enum')\n6 * 7"
    COMMAND = "echo $GREETING"
    GREETING = "hi there"


def relay_runs(server):
    return [r for r in server.calls("run_command") if " run " in r.json["command"]]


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
async def test_bad_arguments_are_refused_before_any_request(lite, opensandbox_server):
    server = opensandbox_server
    problems = []
    for kwargs, expected in CREATE_CASES:
        call = lambda: OpenSandboxLite.create(**server.sdk_kwargs(), snapshot_name="never-looked-up", **kwargs)  # noqa: E731
        problems += [f"create {kwargs}: {p}" for p in await refused(server, call, expected)]
    for name, args, kwargs, expected in LIVE_CASES:
        call = lambda: getattr(lite, name)(*args, **kwargs)  # noqa: E731
        problems += [f"{name}{args} {kwargs}: {p}" for p in await refused(server, call, expected)]
    assert problems == []
    assert lite.sandbox_id in server.live_ids()  # a refused terminate kept the sandbox

    # A str subclass is accepted and goes on as its plain text, in the cell file and the result.
    server.clear_records()
    result = await lite.execute_code(Snippet.CODE)
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "from an enum\n42"), result
    assert type(result.code) is str and result.code == "print('from an enum')\n6 * 7"
    result = await lite.execute_command(Snippet.COMMAND, env={"GREETING": Snippet.GREETING})
    assert (result.status, result.stdout, type(result.code)) == (ExecutionStatus.SUCCESS, "hi there", str), result


@aio
@pytest.mark.parametrize("limit", [1e-9, 1e-7, 0.0004])
async def test_a_tiny_limit_is_still_a_limit(lite, opensandbox_server, limit):
    # Below a millisecond the service is given its shortest limit, never "no limit".
    result = await lite.execute_code("import time\ntime.sleep(3)\nprint('ran to the end')", timeout=limit)
    assert result.status is ExecutionStatus.TIMEOUT, result
    assert result.error == f"Execution exceeded timeout of {limit} seconds" and "ran to the end" not in result.stdout
    [run] = relay_runs(opensandbox_server)
    assert run.json["timeout"] == 1  # milliseconds
    result = await until_not_busy(lite, "print('next')")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "next"), result


@aio
async def test_a_huge_limit_is_a_long_limit(lite, opensandbox_server):
    # Beyond what a duration or a 64-bit count of nanoseconds holds: still a limit, a long one.
    century_ms, longest_ns_as_ms = 100 * 365 * 86400 * 1000, (2**63 - 1) // 10**6
    for limit in (8.6e13, 8.64e13, 1e15, 10**20, 1e300):
        opensandbox_server.clear_records()
        result = await lite.execute_code("print('ran')", timeout=limit)
        assert (result.status, result.stdout, result.error) == (ExecutionStatus.SUCCESS, "ran", ""), (limit, result)
        [run] = relay_runs(opensandbox_server)
        assert century_ms <= run.json["timeout"] <= longest_ns_as_ms, (limit, run.json["timeout"])
