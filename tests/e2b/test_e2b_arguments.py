"""Arguments of the E2B backend's public operations are checked before any request: a clear
error naming the argument, and nothing reaches the SDK."""
import enum
import math

import pytest

from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus

pytestmark = pytest.mark.asyncio

NAN, INF = math.nan, math.inf


class Shell(enum.StrEnum):
    LIST = "ls -la"


class Snippet(enum.StrEnum):
    PRINT = "print(1)"


def requests(service) -> list:
    """Everything the backend asked of the fake SDK after the sandbox was made."""
    return [*service.run_calls, *service.command_calls, *service.read_calls, *service.write_calls,
            *service.set_timeout_calls, *(["kill"] * service.kill_calls)]


def cases():
    finite = "must be a finite number of seconds"
    table = [
        # (operation, keyword arguments, error type, message)
        ("execute_code", {"code": 42}, TypeError, "`code` must be a str, not int"),
        ("execute_code", {"code": None}, TypeError, "`code` must be a str, not NoneType"),
        ("execute_code", {"code": ["print(1)"]}, TypeError, "`code` must be a str, not list"),
        ("execute_code", {"code": "print('\ud800')"}, ValueError, "`code` cannot be encoded as UTF-8"),
        ("execute_code", {"code": "1", "env": {"A": 1}}, TypeError, "`env` values must be str, not int"),
        ("execute_code", {"code": "1", "env": {1: "a"}}, TypeError, "`env` keys must be str, not int"),
        ("execute_command", {"cmd": 42}, TypeError, "`cmd` must be a str, not int"),
        ("execute_command", {"cmd": None}, TypeError, "`cmd` must be a str, not NoneType"),
        ("execute_command", {"cmd": ["ls"]}, TypeError, "`cmd` must be a str, not list"),
        ("execute_command", {"cmd": "echo \udcff"}, ValueError, "`cmd` cannot be encoded as UTF-8"),
        ("execute_command", {"cmd": "ls", "env": {"A": 1}}, TypeError, "`env` values must be str, not int"),
        ("execute_command", {"cmd": "ls", "env": {b"A": "1"}}, TypeError, "`env` keys must be str, not bytes"),
        ("execute_command", {"cmd": "ls", "env": {"A": None}}, TypeError, "`env` values must be str, not NoneType"),
    ]
    for operation, first in (("execute_code", {"code": "1"}), ("execute_command", {"cmd": "ls"})):
        table += [
            (operation, {**first, "env": {"A": "x\ud800"}}, ValueError,
             "`env` values cannot be encoded as UTF-8 (key 'A'): "),
            (operation, {**first, "env": {"K\udcff": "v"}}, ValueError,
             "`env` keys cannot be encoded as UTF-8 (key 'K\\udcff'): "),
        ]
    for bad in (NAN, INF, -INF):
        table += [
            ("execute_code", {"code": "1", "timeout": bad}, ValueError, f"`timeout` {finite}"),
            ("execute_command", {"cmd": "ls", "timeout": bad}, ValueError, f"`timeout` {finite}"),
            ("download_file", {"file_path": "/f", "timeout": bad}, ValueError, f"`timeout` {finite}"),
            ("terminate", {"timeout": bad}, ValueError, f"`timeout` {finite}"),
            ("set_timeout", {"seconds": bad}, ValueError, f"`seconds` {finite}"),
        ]
    return table


@pytest.mark.parametrize("operation, kwargs, error, message", cases(),
                         ids=lambda v: repr(v) if isinstance(v, dict) else None)
async def test_bad_arguments_are_refused_before_any_request(live, service, operation, kwargs, error, message):
    sandbox = await live()
    with pytest.raises(error) as info:
        await getattr(sandbox, operation)(**kwargs)
    assert str(info.value).startswith(message)
    assert requests(service) == []
    assert sandbox.sandbox_id == "sbx-1" and service.live == ["sbx-1"]


@pytest.mark.parametrize(
    "kwargs, name",
    [({"sandbox_timeout": NAN}, "sandbox_timeout"), ({"sandbox_timeout": INF}, "sandbox_timeout"),
     ({"timeout": NAN}, "timeout"), ({"timeout": -INF}, "timeout"),
     ({"create_backoff": NAN}, "create_backoff"), ({"create_backoff": INF}, "create_backoff"),
     ({"request_timeout": NAN}, "request_timeout"), ({"request_timeout": INF}, "request_timeout")],
    ids=lambda v: repr(v) if isinstance(v, dict) else None,
)
async def test_bad_time_limits_of_create_are_refused_before_any_request(e2b_module, service, monkeypatch, kwargs,
                                                                        name):
    monkeypatch.setattr(e2b_module, "importlib", None)  # a template step would fail on it
    with pytest.raises(ValueError, match=f"^`{name}` must be a finite number of seconds$"):
        await e2b_module.E2BSandbox.create("e2b_key", ensure_default_template=True, **kwargs)
    assert service.create_calls == []


@pytest.mark.parametrize("envs, message", [
    ({"A": "x\ud800"}, "`envs` values cannot be encoded as UTF-8 (key 'A'): "),
    ({"K\udcff": "v"}, "`envs` keys cannot be encoded as UTF-8 (key 'K\\udcff'): "),
    ({"A": 1}, "`envs` values must be str, not int"),
])
async def test_a_sandbox_environment_that_cannot_be_sent_is_refused_before_any_request(live, service, envs,
                                                                                        message):
    with pytest.raises((ValueError, TypeError)) as info:
        await live(envs=envs)
    assert str(info.value).startswith(message) and "x\ud800" not in str(info.value)
    assert service.create_calls == []


async def test_str_subclasses_are_sent_as_plain_text(live, service):
    sandbox = await live()
    result = await sandbox.execute_code(Snippet.PRINT, env={Shell.LIST: Snippet.PRINT})
    command = await sandbox.execute_command(Shell.LIST, env={Shell.LIST: Snippet.PRINT})
    [(code, run)] = service.run_calls
    [(cmd, sent)] = service.command_calls
    for text, plain in ((code, "print(1)"), (cmd, "ls -la"), (result.code, "print(1)"), (command.code, "ls -la")):
        assert type(text) is str and text == plain
    for env in (run["envs"], sent["envs"]):
        [(key, value)] = env.items()
        assert (type(key), type(value), key, value) == (str, str, "ls -la", "print(1)")
    assert (result.status, command.status) == (ExecutionStatus.SUCCESS, ExecutionStatus.SUCCESS)


async def test_finite_limits_still_pass(live, service):
    sandbox = await live()
    await sandbox.set_timeout(300.5)
    assert (await sandbox.execute_command("ls", timeout=1e9)).status == ExecutionStatus.SUCCESS
    assert service.set_timeout_calls == [300.5] and service.command_calls[0][1]["timeout"] == 1e9
    await sandbox.terminate(timeout=2.5)
    assert service.live == []
