"""Shell commands in an E2B sandbox: arguments and every outcome row."""
import asyncio

import httpx
import pytest
from e2b import CommandExitException
from e2b.exceptions import (
    AuthenticationException,
    SandboxException,
    SandboxNotRunningException,
    SandboxUnreachableException,
)

from vindra_tools.code_interpreter.code_sandbox import SandboxNotInitializedError, Stage
from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus

from e2b_support import Command, command_stream_dropped, connect_error, sdk_timeout, settle

pytestmark = pytest.mark.asyncio


def status_of(spans):
    [span] = spans("zq_sandbox.execute_command")
    return span.attributes.get("zq_sandbox.status")


def exited(code, stdout="", stderr="", error=""):
    return CommandExitException(stderr=stderr, stdout=stdout, exit_code=code, error=error)


@pytest.mark.parametrize("missing", ["sandbox", "commands"])
async def test_a_sandbox_without_its_handles_refuses(live, service, spans, missing):
    sandbox = await live()
    setattr(sandbox, missing, None)
    with pytest.raises(SandboxNotInitializedError) as info:
        await sandbox.execute_command("ls")
    assert info.value.stage == Stage.NOT_INITIALIZED and service.command_calls == []
    assert dict(spans("zq_sandbox.execute_command")[0].attributes) == {"zq_sandbox.backend": "e2b"}


async def test_the_files_handle_is_not_needed(live, service):
    sandbox = await live()
    sandbox.files = None
    assert (await sandbox.execute_command("true")).status == ExecutionStatus.SUCCESS


@pytest.mark.parametrize(
    "kwargs, sent",
    [
        # A limit goes with a request timeout of 0: with the SDK's own request timeout, the
        # command's deadline is lost on Python 3.11 (see the end-to-end tests).
        ({}, {"timeout": 30, "request_timeout": 0}),
        ({"timeout": 0}, {"timeout": 0}),
        ({"timeout": -1}, {"timeout": 0}),
        ({"timeout": 2.5}, {"timeout": 2.5, "request_timeout": 0}),
        ({"env": {}}, {"timeout": 30, "envs": {}, "request_timeout": 0}),
        ({"env": {"A": "1"}, "timeout": 7}, {"timeout": 7, "envs": {"A": "1"}, "request_timeout": 0}),
        ({"env": {"A": "1"}, "timeout": None}, {"timeout": 30, "envs": {"A": "1"}, "request_timeout": 0}),
    ],
)
async def test_run_arguments(live, service, kwargs, sent):
    sandbox = await live()
    await sandbox.execute_command("echo $A", **kwargs)
    assert service.command_calls == [("echo $A", sent)]


@pytest.mark.parametrize("timeout", [float("nan"), float("inf")])
async def test_a_limit_that_is_no_number_of_seconds_is_refused_before_the_call(live, service, timeout):
    sandbox = await live()
    with pytest.raises(ValueError, match="`timeout` must be a finite number of seconds"):
        await sandbox.execute_command("ls", timeout=timeout)
    assert service.command_calls == []


async def test_success_stores_the_output_as_reported(live, service, spans):
    sandbox = await live()
    service.commands = [Command(stdout="  out\n", stderr="err \n")]
    result = await sandbox.execute_command("run")
    assert result.status == ExecutionStatus.SUCCESS and result.exit_code == 0 and result.code == "run"
    assert (result.stdout, result.stderr, result.error, result.text) == ("  out\n", "err \n", "", "  out\n")
    assert status_of(spans) == "success"
    assert spans("zq_sandbox.execute_command")[0].attributes["zq_sandbox.sandbox_id"] == "sbx-1"


async def test_a_silent_success_with_absent_output(live, service):
    sandbox = await live()
    service.commands = [Command(stdout=None, stderr=None)]
    result = await sandbox.execute_command("true")
    assert (result.stdout, result.stderr, result.error, result.text, result.exit_code) == ("", "", "", "", 0)


@pytest.mark.parametrize(
    "raised, status, expected, span_status",
    [
        (exited(1, stdout="o", stderr="e", error=""), ExecutionStatus.ERROR,
         ("o", "e", "Command exited with code 1 and error:\ne"), "error"),
        (exited(42, error="exit status 42"), ExecutionStatus.ERROR, ("", "", "exit status 42"), "error"),
        (exited(2, stdout=None, stderr=None, error=None), ExecutionStatus.ERROR,
        ("", "", "Command exited with code 2"), "error"),
        # How the SDK reports a command ended by a signal (`kill -9 $$`, or envd at the deadline).
        (exited(-1, stdout="partial\n", error="signal: killed"), ExecutionStatus.ERROR,
         ("partial\n", "", "signal: killed"), "error"),
        (sdk_timeout("command timed out"), ExecutionStatus.TIMEOUT, ("", "", "command timed out"), "timeout"),
        # A killed sandbox, and a sandbox port that refuses connections, are TimeoutException
        # subclasses in the SDK: they are reported as timeouts.
        (SandboxNotRunningException("The sandbox was not found"), ExecutionStatus.TIMEOUT,
         ("", "", "The sandbox was not found"), "timeout"),
        (SandboxUnreachableException("unreachable"), ExecutionStatus.TIMEOUT, ("", "", "unreachable"), "timeout"),
        (SandboxException("404: sandbox not found"), ExecutionStatus.ERROR, ("", "", "404: sandbox not found"),
         "error"),
        (AuthenticationException("401: bad key"), ExecutionStatus.ERROR, ("", "", "401: bad key"), "error"),
    ],
    ids=["exit-1", "exit-42", "exit-no-output", "killed", "timeout", "sandbox-gone", "unreachable",
         "sandbox-error", "auth"],
)
async def test_failures_the_sdk_accounts_for(live, service, spans, raised, status, expected, span_status):
    sandbox = await live()
    service.commands = [Command(raises=raised)]
    result = await sandbox.execute_command("cmd")
    assert result.status == status and result.exit_code == 1 and result.failure is None
    assert (result.stdout, result.stderr, result.error) == expected
    assert status_of(spans) == span_status


@pytest.mark.parametrize(
    "raised, status",
    [(connect_error(), ExecutionStatus.ERROR), (httpx.ConnectTimeout("slow"), ExecutionStatus.UNKNOWN),
     (TimeoutError("host"), ExecutionStatus.UNKNOWN), (KeyError("odd"), ExecutionStatus.UNKNOWN),
     # What the SDK raises for a stream that broke off, or that closed without its end event.
     (command_stream_dropped(), ExecutionStatus.UNKNOWN),
     (Exception("Command ended without an end event"), ExecutionStatus.UNKNOWN)],
    ids=lambda v: type(v).__name__,
)
async def test_failures_beneath_the_sdk(live, service, spans, raised, status):
    sandbox = await live()
    service.commands = [Command(raises=raised)]
    result = await sandbox.execute_command("cmd")
    assert result.status == status and result.failure.retry_safe is (status == ExecutionStatus.ERROR)
    assert (result.stdout, result.stderr, result.code) == ("", "", "cmd")
    assert status_of(spans) == status.value


async def test_cancellation_reaches_the_caller(live, service, spans):
    sandbox = await live()
    gate = asyncio.Event()
    service.commands = [Command(gate=gate)]
    task = asyncio.ensure_future(sandbox.execute_command("sleep 100"))
    await settle(lambda: service.command_calls)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert "zq_sandbox.status" not in spans("zq_sandbox.execute_command")[0].attributes
