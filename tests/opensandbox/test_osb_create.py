"""Creation: keywords sent to the SDK, retries of transient failures, rollback of
half-built sandboxes under a shield, cancellation, and sandboxes the SDK made but never
handed over."""
import asyncio
import inspect
import logging
import threading
import time
from datetime import timedelta

import httpx
import pytest
from opensandbox import exceptions as sdk_exc
from opensandbox.config import ConnectionConfig

from vindra_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb_module
from vindra_tools.code_interpreter.code_sandbox.constants import (
    DEFAULT_SANDBOX_RESOURCE_REQUESTS,
    OpenSandboxConfig,
)
from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vindra_tools.code_interpreter.errors import SandboxExecutionError, SandboxStartError, Stage

from osb_support import FakeInterpreter, create, execution, http_error, sdk_error, settle_rollbacks, spans_named

aio = pytest.mark.asyncio
LOGGER = "vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox"
INJECTED = {
    "JUPYTER_HOST": "http://127.0.0.1:44771",
    "JUPYTER_TOKEN": "qmvzrtkwyhbfxglcudqzmwpkyrvthbnxf",
    "EXECD_API_GRACE_SHUTDOWN": "0s",
}


class LiteLike(OpenSandbox):
    """A subclass replacing the creation hooks, as the Lite backend does."""

    _BACKEND = "lite-like"
    started: list = []

    @staticmethod
    def _startup_kwargs(entrypoint, kwargs):
        kwargs.pop("env", None)
        return {"entrypoint": ["tail", "-f", "/dev/null"]}

    @classmethod
    async def _start_interpreter(cls, sandbox):
        cls.started.append(sandbox.id)
        return None


@aio
async def test_creation_keywords_and_connection_settings(service):
    sandbox = await create(service, image="img:1", api_key="k", domain="osb:9000", protocol="https",
                           ready_timeout=45, sandbox_timeout=120, use_server_proxy=False)
    (args, kwargs), = service.named("Sandbox.create")
    assert args == ("img:1",)
    assert list(kwargs) == ["connection_config", "ready_timeout", "timeout", "skip_health_check",
                            "resource_requests", "entrypoint", "env"]
    assert kwargs["ready_timeout"] == timedelta(seconds=45)
    assert kwargs["timeout"] == timedelta(seconds=120)
    assert kwargs["skip_health_check"] is True
    assert kwargs["resource_requests"] == DEFAULT_SANDBOX_RESOURCE_REQUESTS == {"cpu": "200m", "memory": "1024Mi"}
    assert kwargs["entrypoint"] == ["bash", "/opt/opensandbox/code-interpreter.sh"]
    assert kwargs["env"] == INJECTED
    config = kwargs["connection_config"]
    assert isinstance(config, ConnectionConfig)
    assert (config.domain, config.protocol, config.api_key, config.request_timeout, config.use_server_proxy) == (
        "osb:9000", "https", "k", timedelta(seconds=45), False)
    # The execd probe made the default upload directory; then the kernel wrapper was opened.
    (entries,), _ = service.named("create_directories")[0]
    assert [e.path for e in entries] == ["/tmp/files"]
    assert service.named("CodeInterpreter.create")[0][1]["sandbox"] is sandbox._sandbox
    assert type(sandbox) is OpenSandbox and sandbox.sandbox_id in service.live
    assert sandbox._interpreter is service.interpreters[0]


@aio
async def test_extras_reach_the_sdk_and_override_defaults(service):
    extras = dict(resource_requests={"cpu": "1"}, extensions=OpenSandboxConfig.pool_extension("p"),
                  env={"JUPYTER_TOKEN": "mine", "EXTRA": "1"}, metadata={"a": "b"})
    await create(service, entrypoint=["run", "me"], **extras)
    (_, kwargs), = service.named("Sandbox.create")
    assert kwargs["resource_requests"] == {"cpu": "1"}
    assert kwargs["extensions"] == {"poolRef": "p"}
    assert kwargs["metadata"] == {"a": "b"}
    assert kwargs["entrypoint"] == ["run", "me"]
    assert kwargs["env"] == {**INJECTED, "JUPYTER_TOKEN": "mine", "EXTRA": "1"}
    assert list(kwargs["env"]) == ["JUPYTER_HOST", "JUPYTER_TOKEN", "EXECD_API_GRACE_SHUTDOWN", "EXTRA"]


@aio
async def test_every_attempt_sees_the_callers_env(service):
    service.create_failures = [sdk_exc.SandboxReadyTimeoutException("slow pull")]
    await create(service, env={"EXTRA": "1"})
    envs = [kwargs["env"] for _, kwargs in service.named("Sandbox.create")]
    assert envs == [{**INJECTED, "EXTRA": "1"}] * 2


@aio
@pytest.mark.parametrize("legacy, given, expected", [
    (timedelta(minutes=5), None, 300),
    (timedelta(minutes=5), 42, 42),
    (None, 1.9, 1),
    (None, None, 600),
])
async def test_session_lifetime(service, legacy, given, expected):
    extras = {} if legacy is None else {"timeout": legacy}
    await create(service, sandbox_timeout=given, **extras)
    (_, kwargs), = service.named("Sandbox.create")
    assert kwargs["timeout"] == timedelta(seconds=expected)  # the legacy keyword itself never reaches the SDK


@aio
@pytest.mark.parametrize("bad", [0, -3, 0.5, True, "60"])
async def test_bad_lifetime_is_refused_before_any_request(service, bad):
    with pytest.raises(ValueError, match="sandbox timeout must be a positive number of seconds, got "):
        await create(service, sandbox_timeout=bad)
    assert service.calls == []


@aio
async def test_keyword_collisions_and_unknown_keywords(service):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'session_timeout'"):
        await create(service, session_timeout=5)
    assert service.named("Sandbox.create") == []
    # The SDK refuses an unknown keyword; that is a creation failure, not retried.
    with pytest.raises(SandboxStartError) as caught:
        await create(service, no_such_option=1)
    assert caught.value.stage == Stage.CREATE and not caught.value.transient
    assert "no_such_option" in str(caught.value) and len(service.named("Sandbox.create")) == 0


@aio
async def test_snapshot_id_is_created_from_without_an_image(service, span_exporter):
    sandbox = await create(service, snapshot_id="snap-7", image="ignored")
    (args, kwargs), = service.named("Sandbox.create")
    assert args == () and kwargs["snapshot_id"] == "snap-7"
    span, = spans_named(span_exporter, "zq_sandbox.sandbox.create")
    assert span.attributes["zq_sandbox.template_id"] == "snap-7"
    assert span.attributes["zq_sandbox.sandbox_id"] == sandbox.sandbox_id
    assert span.attributes["zq_sandbox.backend"] == "opensandbox"


TRANSIENT = [
    sdk_exc.SandboxReadyTimeoutException("not ready"),
    sdk_exc.SandboxUnhealthyException("unhealthy"),
    sdk_exc.PoolEmptyException("drained"),
    sdk_exc.PoolAcquireFailedException("acquire failed"),
    sdk_exc.PoolStateStoreUnavailableException("store down"),
]


@aio
@pytest.mark.parametrize("failure", TRANSIENT, ids=lambda e: type(e).__name__)
async def test_transient_creation_failures_are_retried(service, failure, caplog):
    caplog.set_level(logging.INFO)
    sandbox = await create(service, create_backoff=0.05)
    assert sandbox  # warm-up: one attempt
    service.calls.clear()
    service.create_failures = [failure]
    started = time.monotonic()
    sandbox = await create(service, create_backoff=0.05)
    assert len(service.named("Sandbox.create")) == 2 and time.monotonic() - started >= 0.05
    assert any("Sandbox operation retry 1/3 after: Failed to start OpenSandbox: " in r.message for r in caplog.records)
    assert OpenSandbox._is_transient_create_error(failure)


@aio
async def test_exhausted_retries_and_final_failures(service):
    slow = sdk_exc.SandboxReadyTimeoutException("slow")
    service.create_failures = [slow] * 3
    with pytest.raises(SandboxStartError) as caught:
        await create(service)
    assert caught.value.stage == Stage.CREATE and caught.value.transient
    assert str(caught.value) == f"Failed to start OpenSandbox: {slow}"
    assert isinstance(caught.value.__cause__, sdk_exc.SandboxReadyTimeoutException)
    assert len(service.named("Sandbox.create")) == 3

    service.calls.clear()
    service.create_failures = [sdk_exc.PoolNotRunningException("pool stopped"), None]
    with pytest.raises(SandboxStartError) as caught:
        await create(service)
    assert not caught.value.transient and len(service.named("Sandbox.create")) == 1

    service.calls.clear()
    service.create_failures = [sdk_exc.SandboxReadyTimeoutException("slow")]
    with pytest.raises(SandboxStartError):
        await create(service, create_retries=1)
    assert len(service.named("Sandbox.create")) == 1

    # A transport failure of the creation call: the classifier looks at the SDK kinds only.
    service.calls.clear()
    service.create_failures = [sdk_error(http_error(httpx.ConnectError))]
    with pytest.raises(SandboxStartError) as caught:
        await create(service)
    assert len(service.named("Sandbox.create")) == 1 and not caught.value.transient


@aio
async def test_retry_arguments_are_checked_after_the_snapshot_lookup(service, monkeypatch):
    looked_up = []
    monkeypatch.setattr(osb_module, "newest_ready_snapshot_id",
                        lambda name, *, connection_config: looked_up.append(name) or "snap-1")
    with pytest.raises(ValueError, match="`attempts` must be at least 1"):
        await create(service, snapshot_name="base", create_retries=0)
    with pytest.raises(ValueError, match="`backoff` must be non-negative"):
        await create(service, snapshot_name="base", create_backoff=-1)
    assert looked_up == ["base", "base"] and service.named("Sandbox.create") == []


@aio
@pytest.mark.parametrize("source", [{"image": "img:2"}, {"snapshot_id": "snap-9"}])
async def test_image_without_execd_is_torn_down(service, source):
    service.probe_failures = [sdk_error(http_error(httpx.RemoteProtocolError, "404 page"))] * 3
    with pytest.raises(SandboxStartError) as caught:
        await create(service, **source)
    named = source.get("image") or source.get("snapshot_id")
    assert caught.value.stage == Stage.EXECD_PROBE
    assert str(caught.value).startswith(f"Image '{named}' does not appear to have the OpenSandbox execd daemon")
    assert len(service.named("Sandbox.create")) == 1  # not transient: no retry
    order = [name for name, _, _ in service.calls if name in ("kill", "close")]
    assert order == ["kill", "close"] and service.live == set()


@aio
async def test_interpreter_start_failures(service):
    no_kernel = sdk_exc.SandboxInternalException("no kernel")
    service.interpreter_failures = [no_kernel]
    with pytest.raises(SandboxStartError) as caught:
        await create(service)
    assert caught.value.stage == Stage.INTERPRETER_INIT and not caught.value.transient
    assert str(caught.value) == f"Failed to start OpenSandbox: {no_kernel}"
    assert isinstance(caught.value.__cause__, sdk_exc.SandboxInternalException)
    assert service.live == set()

    # The wrapper's health check timing out is transient: a fresh sandbox is tried.
    service.calls.clear()
    service.interpreter_failures = [sdk_exc.SandboxReadyTimeoutException("jupyter late")]
    sandbox = await create(service)
    assert len(service.named("Sandbox.create")) == 2 and service.live == {sandbox.sandbox_id}


@aio
async def test_failed_package_install_tears_down_and_closes_the_kernel_wrapper(service):
    async def failing_install(code, handlers):
        return execution(error=("RuntimeError", "no such package"))

    service.codes = failing_install
    with pytest.raises(SandboxExecutionError) as caught:
        await create(service, additional_packages=["nope"])
    assert caught.value.stage == Stage.PACKAGE_INSTALL
    assert service.live == set() and service.interpreters[0].closed == 1
    (code,), kwargs = service.named("codes.run")[0]
    assert "nope" in code and kwargs["language"] == "python"


@aio
async def test_teardown_that_cannot_kill_still_closes_and_reports_the_attempts_failure(service, caplog):
    service.probe_failures = [RuntimeError("probe broke")]
    service.kill_failures = [RuntimeError("down 1"), RuntimeError("down 2"), RuntimeError("down 3")]
    with pytest.raises(SandboxStartError) as caught:
        await create(service)
    assert caught.value.stage == Stage.EXECD_PROBE
    warnings = [r.message for r in caplog.records if r.levelno == logging.WARNING and r.name == LOGGER]
    assert warnings == ["Failed to kill a half-built OpenSandbox: Failed to terminate OpenSandbox: down 3"]
    assert len(service.named("kill")) == 3 and len(service.named("close")) == 1


AWAIT_POINTS = ["Sandbox.create", "Sandbox.created", "create_directories", "probe", "CodeInterpreter.create",
                "codes.run"]


@aio
@pytest.mark.parametrize("point", AWAIT_POINTS)
async def test_cancellation_at_every_await_point_leaves_no_sandbox(service, point):
    if point == "codes.run":
        gate = asyncio.Event()

        async def slow_install(code, handlers):
            service.gates.reached.setdefault("codes.run", asyncio.Event()).set()
            await gate.wait()
            return execution()

        service.codes = slow_install
    else:
        service.gates.hold(point)
    task = asyncio.ensure_future(create(service, additional_packages=["x"]))
    await service.gates.wait_reached(point)
    task.cancel()
    if point.startswith("Sandbox.create"):
        # The creation request is not abandoned: the server answers it after the caller
        # left, and the sandbox it made is killed before the cancellation goes on.
        service.gates.held[point].set()
    with pytest.raises(asyncio.CancelledError):
        await task
    await settle_rollbacks()
    assert service.live == set()
    assert len(service.named("Sandbox.create")) == 1  # no further attempt after a cancellation


@aio
async def test_a_sandbox_made_after_the_cancellation_is_killed_and_closed_first(service):
    release = service.gates.hold("Sandbox.create")
    task = asyncio.ensure_future(create(service))
    await service.gates.wait_reached("Sandbox.create")
    task.cancel("caller gave up")
    for _ in range(5):
        await asyncio.sleep(0)
    assert not task.done()  # waiting for the request the server has not answered yet
    release.set()
    with pytest.raises(asyncio.CancelledError) as caught:
        await task
    assert caught.value.args == ("caller gave up",)
    # Killed and closed before the cancellation reached the caller.
    assert service.named("kill") == [(("sbx-1",), {})] and service.named("close") == [(("sbx-1",), {})]
    assert service.live == set() and len(service.named("Sandbox.create")) == 1


@aio
async def test_rollback_waits_at_most_ten_seconds_and_finishes_in_the_background(service):
    service.probe_failures = [RuntimeError("probe broke")]
    release = service.gates.hold("close")
    started = time.monotonic()
    with pytest.raises(SandboxStartError):
        await create(service)
    waited = time.monotonic() - started
    assert 9.0 <= waited < 30, waited
    # Killed, but the close has not happened yet: the caller is gone, the teardown is not.
    assert service.live == set() and service.named("close") == []
    release.set()
    await settle_rollbacks()
    assert service.live == set() and len(service.named("close")) == 1


@aio
async def test_a_cancelled_create_waits_for_its_whole_rollback_once(service, monkeypatch):
    # Killing the sandbox is quick; closing the kernel wrapper's clients stalls. The caller
    # waits for both together at most the rollback's bound, never the bound and then more.
    install_reached, closing, release_close = asyncio.Event(), asyncio.Event(), asyncio.Event()

    async def slow_install(code, handlers):
        install_reached.set()
        await asyncio.sleep(60)

    async def stalled_aclose(interpreter):
        closing.set()
        await release_close.wait()
        interpreter.closed += 1

    service.codes = slow_install
    monkeypatch.setattr(FakeInterpreter, "aclose", stalled_aclose)
    task = asyncio.ensure_future(create(service, additional_packages=["x"]))
    await asyncio.wait_for(install_reached.wait(), 30)
    task.cancel()
    await asyncio.wait_for(closing.wait(), 30)
    done, _ = await asyncio.wait([task], timeout=25)  # the bound is 10 s
    release_close.set()
    assert done, "the caller was held past the rollback's bound"
    with pytest.raises(asyncio.CancelledError):
        await task
    assert service.live == set()
    await settle_rollbacks()
    assert service.interpreters[0].closed == 1  # finished in the background


@aio
async def test_a_second_cancellation_does_not_stop_the_teardown(service):
    service.gates.hold("create_directories")
    release = service.gates.hold("kill")
    task = asyncio.ensure_future(create(service))
    await service.gates.wait_reached("create_directories")
    task.cancel()
    await service.gates.wait_reached("kill")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    release.set()
    await settle_rollbacks()
    assert service.live == set()


@aio
@pytest.mark.parametrize("sdk_kill_fails", [True, False])
async def test_ready_timeout_leaves_no_sandbox(service, caplog, sdk_kill_fails):
    # The installed SDK kills the sandbox it made when its ready wait expires, once, and
    # only logs a failed kill; the attempt kills it by identifier when it is still there.
    service.fail_after_post = sdk_exc.SandboxReadyTimeoutException("endpoint never published")
    if sdk_kill_fails:
        service.kill_failures = [sdk_exc.SandboxApiException("transient 503")]
    sandbox = await create(service)
    assert len(service.named("Sandbox.create")) == 2
    assert service.live == {sandbox.sandbox_id}
    assert service.orphan_kills == ["sbx-1"] and service.managers_closed == 1
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING and r.name == LOGGER]


@aio
async def test_cancelled_while_the_sdk_waits_for_readiness(service):
    # The creation request was answered, then the caller gave up: the SDK's own clean-up
    # fails, the backend's still kills the sandbox.
    service.fail_after_post = asyncio.CancelledError()
    service.kill_failures = [sdk_exc.SandboxApiException("busy")]
    with pytest.raises(asyncio.CancelledError):
        await create(service)
    await settle_rollbacks()
    assert service.live == set() and service.orphan_kills == ["sbx-1"]


@aio
async def test_subclass_hooks_and_label(service, span_exporter):
    LiteLike.started = []
    sandbox = await LiteLike.create(env={"A": "1"}, create_backoff=0.01)
    assert type(sandbox) is LiteLike and sandbox._interpreter is None
    assert LiteLike.started == [sandbox.sandbox_id] and service.named("CodeInterpreter.create") == []
    (_, kwargs), = service.named("Sandbox.create")
    assert kwargs["entrypoint"] == ["tail", "-f", "/dev/null"] and "env" not in kwargs
    span, = spans_named(span_exporter, "zq_sandbox.sandbox.create")
    assert span.attributes["zq_sandbox.backend"] == "lite-like"


def test_create_signature_binds_for_subclasses():
    signature = inspect.signature(OpenSandbox.create)
    assert list(signature.parameters)[:14] == [
        "api_key", "domain", "protocol", "image", "use_server_proxy", "ready_timeout", "language", "snapshot_id",
        "snapshot_name", "entrypoint", "additional_packages", "sandbox_timeout", "create_retries", "create_backoff"]
    bound = inspect.signature(LiteLike.create).bind(None, "h:1", "https", "img", language="python", env={})
    bound.apply_defaults()
    assert bound.arguments["language"] == "python" and bound.arguments["kwargs"] == {"env": {}}
    assert signature.parameters["create_retries"].default == 3
    assert signature.parameters["domain"].default == "localhost:8080"
    assert inspect.iscoroutinefunction(OpenSandbox.create)


@aio
async def test_instance_state_and_small_operations(service, caplog):
    bare = OpenSandbox(additional_packages=None)
    assert (bare.sandbox_id, bare._sandbox, bare._interpreter, bare.additional_packages) == (None, None, None, [])
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert await bare.set_timeout(120) is None
    assert [r.message for r in caplog.records if r.name == LOGGER] == ["set_timeout(120) is a no-op for OpenSandbox"]

    class Handle:
        id = ""
        sandbox_id = "legacy-id"

    bare._sandbox = Handle()
    assert bare.sandbox_id == "legacy-id"
