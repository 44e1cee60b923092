"""`E2BSandbox.create` end to end: the real E2B SDKs against the local E2B server, nothing
patched. Creation with and without extra packages, the service's failures the backend
retries and those it does not, the rollback of a half-built sandbox, and `terminate`."""

import asyncio
import json
import logging

import httpx
import pytest
from e2b import AuthenticationException, RateLimitException, SandboxException, ServiceBusyException

from vindra_tools.code_interpreter.code_sandbox import (
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
)
from vindra_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus

from e2b_e2e_support import BACKEND_MODULE, make_wheel, offline_pip, wait_until

pytestmark = pytest.mark.asyncio

UTILS_MODULE = "vindra_tools.code_interpreter.code_sandbox.utils"


async def create(server, **kwargs):
    """`E2BSandbox.create` as a host calls it; the SDK finds the server through the
    environment that the `e2b_env` fixture set."""
    kwargs.setdefault("create_backoff", 0)
    return await E2BSandbox.create(server.api_key, **kwargs)


def messages(caplog, module=BACKEND_MODULE):
    return [r.getMessage() for r in caplog.records if r.name == module]


async def test_create_run_and_terminate(e2b_env, span_exporter):
    sandbox = await create(e2b_env, sandbox_timeout=120, metadata={"run": "e2e"})
    assert isinstance(sandbox, E2BSandbox) and e2b_env.live_sandboxes() == [sandbox.sandbox_id]
    [created] = e2b_env.calls("create")
    # The service's own default template, the lifetime in whole seconds, extras unchanged.
    assert created.json == {"templateID": "code-interpreter-v1", "timeout": 120, "metadata": {"run": "e2e"},
                            "envVars": {}}
    [span] = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.sandbox.create"]
    assert span.attributes["zq_sandbox.sandbox_id"] == sandbox.sandbox_id
    assert "zq_sandbox.template_id" not in span.attributes

    result = await sandbox.execute_code("print('hello from', __import__('os').getcwd())")
    assert result.status == ExecutionStatus.SUCCESS
    assert result.stdout == f"hello from {e2b_env.seen_path(sandbox.sandbox_id, '/home/user')}\n"

    await sandbox.terminate()
    assert (sandbox.sandbox, sandbox.files, sandbox.commands, sandbox.sandbox_id) == (None, None, None, None)
    assert e2b_env.count("kill") == 1 and e2b_env.live_sandboxes() == []
    await wait_until(lambda: e2b_env.leftover_processes() == [])
    with pytest.raises(SandboxNotInitializedError):
        await sandbox.execute_code("1")
    await sandbox.terminate()  # nothing left to end
    assert e2b_env.count("kill") == 1


async def test_the_lifetime_defaults_to_ten_minutes_and_a_template_is_passed_on(e2b_env):
    e2b_env.templates = {"my-template"}
    sandbox = await create(e2b_env, template="my-template")
    assert e2b_env.calls("create")[0].json["templateID"] == "my-template"
    assert e2b_env.calls("create")[0].json["timeout"] == 600
    await sandbox.terminate()


async def test_extra_packages_are_installed_offline(e2b_env, tmp_path, span_exporter):
    make_wheel(tmp_path, value=11)
    offline_pip(e2b_env, tmp_path)
    sandbox = await create(e2b_env, additional_packages=["e2b_local_probe"])
    # The install ran through the sandbox's own execute_code, inside the create span.
    spans = {s.name: s for s in span_exporter.get_finished_spans()}
    assert spans["zq_sandbox.execute_code"].parent.span_id == spans["zq_sandbox.sandbox.create"].context.span_id
    result = await sandbox.execute_code("import e2b_local_probe\nprint(e2b_local_probe.VALUE)")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "11\n")
    # Commands of the sandbox see the package too, and the host does not.
    assert (await sandbox.execute_command("python -c 'import e2b_local_probe'")).status == ExecutionStatus.SUCCESS
    with pytest.raises(ImportError):
        import e2b_local_probe  # noqa: F401
    await sandbox.terminate()


async def test_a_failed_install_kills_the_half_built_sandbox(e2b_env, tmp_path, caplog):
    offline_pip(e2b_env, tmp_path)  # an empty package index
    with pytest.raises(SandboxExecutionError) as info:
        await create(e2b_env, additional_packages=["no_such_package_anywhere"])
    assert info.value.stage == Stage.PACKAGE_INSTALL
    assert "no_such_package_anywhere" in str(info.value)
    # One attempt, its sandbox killed before the failure came out.
    assert e2b_env.count("create") == 1 and e2b_env.count("kill") == 1 and e2b_env.live_sandboxes() == []


async def test_a_rollback_whose_kill_fails_is_logged_and_the_install_failure_propagates(e2b_env, tmp_path, caplog):
    offline_pip(e2b_env, tmp_path)
    e2b_env.inject("kill", "status", status=500, message="kill refused")
    with pytest.raises(SandboxExecutionError):
        await create(e2b_env, additional_packages=["no_such_package_anywhere"])
    assert messages(caplog) == ["Failed to kill E2B sandbox after a failed create: 500: kill refused"]
    # Left to the service, which ends it with its lifetime (here: the fixture's reset).
    assert len(e2b_env.live_sandboxes()) == 1


async def test_a_create_cancelled_while_packages_install_kills_its_sandbox(e2b_env, tmp_path):
    make_wheel(tmp_path)
    offline_pip(e2b_env, tmp_path)
    e2b_env.inject("execute", "delay", delay=1)  # the install's stream, slowed: time to cancel
    task = asyncio.ensure_future(create(e2b_env, additional_packages=["e2b_local_probe"]))
    await wait_until(lambda: e2b_env.count("execute") == 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert e2b_env.count("kill") == 1 and e2b_env.live_sandboxes() == []
    assert e2b_env.count("create") == 1


# ----- failures of the service's create --------------------------------------------------------


def rate_limited_once(server):
    # The SDK retries a 429 three times itself before it raises RateLimitException.
    server.inject("create", "status", status=429, headers={"Retry-After": "0"}, times=4)
    return {}, 5


def slow_answer(server):
    # The SDK lets its transport's timeout through: httpx.ReadTimeout. Its transport makes
    # one deadline of the read and write timeouts, so a request timeout of 1 s is 2 s.
    server.inject("create", "delay", delay=4)
    return {"request_timeout": 1}, 2


class AcceptOnRetry(logging.Handler):
    """Opens the server's refused API port when the backend announces its retry."""

    def __init__(self, server):
        super().__init__()
        self.server = server

    def emit(self, record):
        if record.getMessage().startswith("Sandbox operation retry"):
            self.server.accept("api")


def refused_for_a_moment(server):
    # The SDK retries the connection for about 2.5 s, then raises httpx.ConnectError; the
    # port opens again when the backend is about to retry.
    server.refuse("api")
    logging.getLogger(UTILS_MODULE).addHandler(AcceptOnRetry(server))
    return {}, 1


@pytest.mark.parametrize(
    "setup, first_failure",
    [
        # RateLimitException, with the text the server sent.
        (rate_limited_once, "429: Rate limit exceeded, please try again later. - injected failure"),
        # httpx.ReadTimeout.
        (slow_answer, "timed out"),
        # httpx.ConnectError, in the words of the SDK's transport.
        (refused_for_a_moment, "Request failed: error sending request for url ({api_url}/v2/sandboxes): client error "
                               "(Connect): tcp connect error: Connection refused (os error 111)"),
    ],
    ids=["rate-limited", "slow", "refused"],
)
async def test_transient_failures_are_retried(e2b_env, caplog, setup, first_failure):
    caplog.set_level(logging.INFO, logger=UTILS_MODULE)
    options, requests = setup(e2b_env)
    try:
        sandbox = await create(e2b_env, **options)
    finally:
        for handler in [h for h in logging.getLogger(UTILS_MODULE).handlers if isinstance(h, AcceptOnRetry)]:
            logging.getLogger(UTILS_MODULE).removeHandler(handler)
    # The retry names the first attempt's failure: this case's own, not just any transient one.
    [retry] = messages(caplog, UTILS_MODULE)
    assert retry == ("Sandbox operation retry 1/3 after: Failed to start E2B sandbox: "
                     + first_failure.format(api_url=e2b_env.api_url))
    assert sandbox.sandbox_id in e2b_env.live_sandboxes()
    assert e2b_env.count("create") == requests
    if setup is slow_answer:
        # The service finished the create the client gave up on: that sandbox is left to
        # its lifetime, since no handle of it ever came back.
        await wait_until(lambda: len(e2b_env.live_sandboxes()) == 2)
    await sandbox.terminate()


async def test_the_last_transient_failure_propagates(e2b_env):
    e2b_env.inject("create", "status", status=429, headers={"Retry-After": "0"}, times=None)
    with pytest.raises(SandboxStartError) as info:
        await create(e2b_env, create_retries=2)
    error = info.value
    assert error.stage == Stage.CREATE and error.transient is True
    assert isinstance(error.__cause__, RateLimitException)
    assert str(error) == f"Failed to start E2B sandbox: {error.__cause__}"
    assert e2b_env.count("create") == 8 and e2b_env.live_sandboxes() == []


@pytest.mark.parametrize(
    "fault, cause, requests",
    [
        ({"kind": "status", "status": 500}, SandboxException, 1),
        ({"kind": "status", "status": 500, "body": b"<html>Internal error</html>"}, json.JSONDecodeError, 1),
        # Retried by the SDK itself, then not again by the backend.
        ({"kind": "status", "status": 503, "headers": {"Retry-After": "0"}, "times": None}, ServiceBusyException, 4),
        ({"kind": "status", "status": 502, "headers": {"Retry-After": "0"}, "times": None}, SandboxException, 4),
        # A connection that broke after the request went out: the sandbox may exist.
        ({"kind": "reset"}, (httpx.ReadError, httpx.WriteError, httpx.RemoteProtocolError), 1),
        ({"kind": "close"}, httpx.RemoteProtocolError, 1),
    ],
    ids=["500", "html-page", "503-busy", "502", "reset", "closed"],
)
async def test_other_failures_are_not_retried(e2b_env, fault, cause, requests):
    e2b_env.inject("create", **fault)
    with pytest.raises(SandboxStartError) as info:
        await create(e2b_env)
    assert info.value.transient is False and isinstance(info.value.__cause__, cause)
    assert e2b_env.count("create") == requests


@pytest.mark.parametrize("refusal", ["bad-key", "unknown-template"])
async def test_refusals_are_not_retried(e2b_env, refusal):
    if refusal == "bad-key":
        kwargs, cause = {"api_key": "e2b_not_the_key"}, AuthenticationException
    else:
        e2b_env.templates = {"known"}
        kwargs, cause = {"template": "unknown"}, SandboxException
    with pytest.raises(SandboxStartError) as info:
        await E2BSandbox.create(**{"api_key": e2b_env.api_key, "create_backoff": 0, **kwargs})
    assert info.value.transient is False and isinstance(info.value.__cause__, cause)
    assert e2b_env.count("create") == 1 and e2b_env.live_sandboxes() == []


# ----- terminate --------------------------------------------------------------------------------


async def test_terminate_retries_a_failing_kill_and_keeps_the_handles_when_it_never_lands(e2b_env):
    sandbox = await create(e2b_env)
    e2b_env.inject("kill", "status", status=500, message="busy", times=2)
    await sandbox.terminate()
    assert e2b_env.count("kill") == 3 and sandbox.sandbox is None and e2b_env.live_sandboxes() == []

    sandbox = await create(e2b_env)
    e2b_env.inject("kill", "status", status=500, message="refused", times=None)
    with pytest.raises(SandboxTerminateError, match="Failed to terminate E2B sandbox: 500: refused"):
        await sandbox.terminate(timeout=5)
    assert sandbox.sandbox is not None and e2b_env.live_sandboxes() == [sandbox.sandbox_id]
    e2b_env.clear_faults()
    await sandbox.terminate()
    assert sandbox.sandbox is None and e2b_env.live_sandboxes() == []


async def test_terminate_of_a_sandbox_the_service_already_ended(e2b_env):
    sandbox = await create(e2b_env)
    await sandbox.set_timeout(1)
    await wait_until(lambda: sandbox.sandbox_id in e2b_env.expired)
    # The SDK's kill answers False for a sandbox the service does not know: nothing to retry.
    await sandbox.terminate()
    assert sandbox.sandbox is None and e2b_env.count("kill") == 1
