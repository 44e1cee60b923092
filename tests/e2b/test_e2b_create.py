"""Creating an E2B sandbox: lifetime, default template, attempts, package install, rollback."""
import asyncio
import datetime
import importlib
import json
import threading

import httpx
import pytest
from e2b.exceptions import SandboxException
from e2b_code_interpreter import ExecutionError

from vindra_tools.code_interpreter.code_sandbox import SandboxExecutionError, SandboxStartError, Stage
from vindra_tools.code_interpreter.code_sandbox.utils import get_install_code

from e2b_support import (
    BUILDER_MODULE,
    Run,
    auth_failed,
    caused,
    connect_error,
    rate_limited,
    read_timeout,
    sdk_timeout,
    service_busy,
    settle,
)

pytestmark = pytest.mark.asyncio


class TestServiceCall:
    async def test_a_live_sandbox_with_every_argument_in_its_place(self, e2b_module, service, spans):
        sandbox = await e2b_module.E2BSandbox.create(
            "e2b_key", domain="e2b.example", template="tpl", metadata={"team": "a"}, envs={"A": "1"})
        assert isinstance(sandbox, e2b_module.E2BSandbox)
        handle = service.sandboxes[0]
        assert (sandbox.sandbox, sandbox.files, sandbox.commands) == (handle, handle.files, handle.commands)
        assert sandbox.sandbox_id == "sbx-1" and service.live == ["sbx-1"]
        assert service.create_calls == [{"template": "tpl", "timeout": 600, "api_key": "e2b_key",
                                         "domain": "e2b.example", "metadata": {"team": "a"}, "envs": {"A": "1"}}]
        [span] = spans("zq_sandbox.sandbox.create")
        assert dict(span.attributes) == {"zq_sandbox.backend": "e2b", "zq_sandbox.template_id": "tpl",
                                         "zq_sandbox.sandbox_id": "sbx-1"}

    async def test_absent_domain_and_template_pass_as_absent_and_nothing_is_recorded(self, live, service, spans):
        await live()
        call = service.create_calls[0]
        assert call["template"] is None and call["domain"] is None
        assert "zq_sandbox.template_id" not in spans("zq_sandbox.sandbox.create")[0].attributes

    @pytest.mark.parametrize(
        "kwargs, lifetime",
        [
            ({}, 600),
            ({"timeout": 120}, 120),
            ({"sandbox_timeout": 300, "timeout": 120}, 300),
            ({"sandbox_timeout": datetime.timedelta(minutes=5)}, 300),
            ({"sandbox_timeout": 90.9}, 90),
        ],
    )
    async def test_session_lifetime(self, live, service, kwargs, lifetime):
        await live(**kwargs)
        [call] = service.create_calls
        assert call["timeout"] == lifetime and type(call["timeout"]) is int

    # NaN and infinity are refused by name before this check (see test_e2b_arguments.py).
    @pytest.mark.parametrize("bad", [0.5, True, 0, -1, "60"])
    async def test_a_bad_lifetime_is_refused_before_anything_else(self, e2b_module, service, monkeypatch, spans,
                                                                  bad):
        monkeypatch.setattr(e2b_module, "importlib", None)  # the template step would fail on it
        with pytest.raises(ValueError, match="sandbox timeout must be a positive number of seconds, got ") as info:
            await e2b_module.E2BSandbox.create("k", sandbox_timeout=bad, ensure_default_template=True)
        assert str(info.value).endswith(repr(bad))
        assert service.create_calls == []
        assert dict(spans("zq_sandbox.sandbox.create")[0].attributes) == {"zq_sandbox.backend": "e2b"}

    async def test_a_legacy_timeout_keyword_that_is_bad_is_refused_too(self, live, service):
        with pytest.raises(ValueError, match="got -5"):
            await live(timeout=-5)
        assert service.create_calls == []

    @pytest.mark.parametrize(
        "kwargs, message",
        [({"create_retries": 0}, "`attempts` must be at least 1"),
         ({"create_backoff": -1}, "`backoff` must be non-negative")],
    )
    async def test_bad_attempt_settings_are_refused_before_any_service_call(self, live, service, spans, kwargs,
                                                                            message):
        with pytest.raises(ValueError, match=message):
            await live(template="tpl", **kwargs)
        assert service.create_calls == []
        # Refused after the template was recorded, as the retry helper validates them.
        assert spans("zq_sandbox.sandbox.create")[0].attributes["zq_sandbox.template_id"] == "tpl"

    async def test_a_keyword_that_repeats_an_attempt_argument_fails_at_once(self, live, service):
        with pytest.raises(TypeError, match="got multiple values for keyword argument 'session_timeout'"):
            await live(session_timeout=5, create_retries=3)
        assert service.create_calls == []


class TestAttempts:
    async def test_transient_failures_are_retried_after_the_backoff(self, e2b_module, service, records, pauses,
                                                                    spans):
        # A slow create comes out of the SDK as its transport's own timeout.
        service.create_failures = [read_timeout("first"), read_timeout("second")]
        sandbox = await e2b_module.E2BSandbox.create("k")
        assert len(service.create_calls) == 3 and sandbox.sandbox_id == "sbx-1"
        assert pauses.pauses == [2.0, 2.0]
        assert [r.getMessage() for r in records() if r.getMessage().startswith("Sandbox operation retry")] == [
            "Sandbox operation retry 1/3 after: Failed to start E2B sandbox: first",
            "Sandbox operation retry 2/3 after: Failed to start E2B sandbox: second",
        ]
        assert spans("zq_sandbox.sandbox.create")[0].attributes["zq_sandbox.sandbox_id"] == "sbx-1"

    async def test_the_last_attempt_s_failure_propagates(self, live, service):
        failures = [rate_limited(), rate_limited(), rate_limited()]
        service.create_failures = list(failures)
        with pytest.raises(SandboxStartError) as info:
            await live()
        error = info.value
        assert error.stage == Stage.CREATE and error.transient is True
        assert error.__cause__ is failures[2]
        assert str(error) == "Failed to start E2B sandbox: " + str(failures[2])
        assert len(service.create_calls) == 3 and service.live == []

    @pytest.mark.parametrize(
        "failure, retried",
        [
            (sdk_timeout(), True),
            (rate_limited(), True),
            (caused(SandboxException("502: upstream"), connect_error()), True),
            (httpx.ConnectTimeout("connect timed out"), True),
            (read_timeout(), True),
            (auth_failed(), False),
            (SandboxException("400: template 'nope' not found"), False),
            # What the SDK raises after its own retries of a busy or failing gateway, for a
            # connection dropped after the request went out (the sandbox may exist), and for
            # an error page that is not JSON: none of the four transient kinds.
            (service_busy(), False),
            (SandboxException("502: bad gateway"), False),
            (httpx.ReadError("connection reset"), False),
            (httpx.WriteError("connection reset"), False),
            (httpx.RemoteProtocolError("Server disconnected without sending a response."), False),
            (json.JSONDecodeError("Expecting value", "<html>", 0), False),
            (TimeoutError("host timeout"), False),
            (ConnectionRefusedError("host refused"), False),
        ],
        ids=lambda v: type(v).__name__ if isinstance(v, BaseException) else str(v),
    )
    async def test_only_the_backend_s_transient_kinds_are_retried(self, live, service, failure, retried):
        service.create_failures = [failure]
        if retried:
            sandbox = await live(create_retries=2)
            assert sandbox.sandbox_id == "sbx-1" and len(service.create_calls) == 2
        else:
            with pytest.raises(SandboxStartError) as info:
                await live(create_retries=2)
            assert info.value.transient is False and info.value.__cause__ is failure
            assert len(service.create_calls) == 1

    async def test_a_single_attempt_is_not_retried(self, live, service, records, pauses):
        service.create_failures = [read_timeout()]
        with pytest.raises(SandboxStartError) as info:
            await live(create_retries=1)
        assert info.value.transient is True
        assert pauses.pauses == [] and not [r for r in records() if "retry" in r.getMessage()]

    async def test_every_attempt_passes_the_same_arguments(self, live, service):
        service.create_failures = [rate_limited()]
        await live(template="tpl", metadata={"run": "7"})
        first, second = service.create_calls
        assert first == second and first["metadata"] == {"run": "7"}

    async def test_a_subclass_gets_its_own_instances_attempts_and_classifier(self, e2b_module, service):
        attempts = []

        class Mine(e2b_module.E2BSandbox):
            @classmethod
            def _is_transient_create_error(cls, exc):
                return True

            @classmethod
            async def _create_once(cls, **kwargs):
                attempts.append(sorted(kwargs))
                return await super()._create_once(**kwargs)

        service.create_failures = [auth_failed()]
        sandbox = await Mine.create("k", create_backoff=0, metadata={})
        assert type(sandbox) is Mine and len(service.create_calls) == 2
        assert attempts[0] == ["additional_packages", "api_key", "domain", "language", "metadata", "session_timeout",
                               "template"]


class TestPackageInstall:
    async def test_packages_install_through_execute_code_inside_the_create_span(self, live, service, spans):
        sandbox = await live(additional_packages=["numpy", "pandas>=2"])
        [(code, kwargs)] = service.run_calls
        assert code == get_install_code("python", ["numpy", "pandas>=2"])
        assert kwargs == {"language": "python", "timeout": 300}
        assert sandbox.additional_packages == ["numpy", "pandas>=2"]
        [create] = spans("zq_sandbox.sandbox.create")
        [execute] = spans("zq_sandbox.execute_code")
        assert execute.parent.span_id == create.context.span_id

    async def test_a_failed_install_kills_the_sandbox_and_is_not_retried(self, live, service):
        service.runs = [Run(output=[("stderr", "ERROR: no matching distribution\n")],
                            error=ExecutionError("RuntimeError", "pip failed", "Traceback ...\nRuntimeError"))]
        with pytest.raises(SandboxExecutionError) as info:
            await live(additional_packages=["nope"])
        error = info.value
        assert error.stage == Stage.PACKAGE_INSTALL and error.__cause__ is None
        assert str(error).startswith("Failed to install additional packages ['nope']: Traceback ...")
        assert len(service.create_calls) == 1 and service.kill_calls == 1 and service.live == []

    async def test_another_language_skips_the_install_with_a_warning(self, live, service, records):
        sandbox = await live(language="r", additional_packages=["dplyr"])
        assert sandbox.language == "r" and service.run_calls == []
        assert any(r.levelname == "WARNING" and "dplyr" in r.getMessage() for r in records())


class TestRollback:
    async def test_a_failing_kill_is_logged_and_the_set_up_failure_propagates(self, live, service, records):
        service.runs = [Run(error=ExecutionError("E", "v", ""))]
        service.kill_failures = [SandboxException("500: kill failed")]
        with pytest.raises(SandboxExecutionError):
            await live(additional_packages=["x"])
        assert "Failed to kill E2B sandbox after a failed create: 500: kill failed" in [
            r.getMessage() for r in records() if r.levelname == "WARNING"]

    async def test_a_hanging_kill_stops_delaying_the_caller_and_still_lands(self, e2b_module, service):
        base = e2b_module.E2BSandbox

        class ShortCap(base):
            @staticmethod
            async def _shielded_rollback(teardown, *, timeout=10):
                assert timeout == 10  # called with the default cap
                await base._shielded_rollback(teardown, timeout=0.05)

        service.runs = [Run(error=ExecutionError("E", "v", ""))]
        service.kill_gate = asyncio.Event()
        with pytest.raises(SandboxExecutionError):
            await ShortCap.create("k", additional_packages=["x"], create_backoff=0)
        assert service.live == ["sbx-1"]
        service.kill_gate.set()
        await settle(lambda: service.live == [])

    async def test_a_transient_failure_after_the_handle_exists_is_rolled_back_and_retried(self, e2b_module,
                                                                                        service):
        failures = [connect_error()]

        class FlakySetUp(e2b_module.E2BSandbox):
            async def _setup_python_channels(self):
                if failures:
                    raise failures.pop()

        sandbox = await FlakySetUp.create("k", create_backoff=0)
        assert len(service.create_calls) == 2 and service.kill_calls == 1
        assert service.live == [sandbox.sandbox_id] == ["sbx-2"]

    async def test_a_failure_while_storing_the_handle_is_rolled_back(self, e2b_module, service, monkeypatch):
        class Broken(e2b_module.E2BSandbox):
            def __init__(self, **kwargs):
                raise RuntimeError("constructor broke")

        with pytest.raises(RuntimeError, match="constructor broke"):
            await Broken.create("k", create_backoff=0)
        assert service.kill_calls == 1 and service.live == []


class TestCancellation:
    @staticmethod
    async def cancel_when(task, condition):
        await settle(condition)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    @staticmethod
    def cap_the_rollback(e2b_module, monkeypatch, seconds):
        """The rollback's wait capped at `seconds` instead of its ten."""
        shielded = e2b_module.E2BSandbox._shielded_rollback

        async def capped(teardown, *, timeout=None):
            await shielded(teardown, timeout=seconds)

        monkeypatch.setattr(e2b_module.E2BSandbox, "_shielded_rollback", staticmethod(capped))

    @pytest.mark.parametrize("outcome", ["created", "failed"])
    async def test_while_the_service_creates(self, live, service, outcome):
        # The service's call runs on: the sandbox it still yields is killed, and only then
        # does the cancellation go on.
        service.create_gate = asyncio.Event()
        if outcome == "failed":
            service.create_failures = [rate_limited()]
        task = asyncio.ensure_future(live())
        await settle(service.create_started.is_set)
        task.cancel()
        for _ in range(20):
            await asyncio.sleep(0)
        assert not task.done()
        service.create_gate.set()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert service.live == [] and len(service.create_calls) == 1
        assert (len(service.sandboxes), service.kill_calls) == ((1, 1) if outcome == "created" else (0, 0))

    async def test_while_the_service_creates_for_longer_than_the_rollback_waits(self, e2b_module, live, service,
                                                                               monkeypatch):
        self.cap_the_rollback(e2b_module, monkeypatch, 0.05)
        service.create_gate = asyncio.Event()
        task = asyncio.ensure_future(live())
        await self.cancel_when(task, service.create_started.is_set)
        assert service.sandboxes == [] and service.kill_calls == 0
        # The sandbox that comes later is killed all the same.
        service.create_gate.set()
        await settle(lambda: service.kill_calls == 1)
        await settle(lambda: service.live == [])
        assert len(service.sandboxes) == 1

    async def test_as_the_service_answers(self, live, service):
        # The handle is there, but the cancellation came first: the sandbox is killed.
        service.create_gate = asyncio.Event()
        task = asyncio.ensure_future(live())
        await settle(service.create_started.is_set)
        service.create_gate.set()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert len(service.sandboxes) == 1 and service.live == [] and service.kill_calls == 1

    async def test_while_packages_install(self, live, service):
        service.runs = [Run(gate=asyncio.Event())]
        task = asyncio.ensure_future(live(additional_packages=["numpy"]))
        await self.cancel_when(task, service.run_started.is_set)
        assert service.kill_calls == 1 and service.live == [] and len(service.create_calls) == 1

    async def test_during_the_backoff(self, live, service, pauses):
        service.create_failures = [connect_error()]
        pauses.gate = asyncio.Event()
        task = asyncio.ensure_future(live(create_backoff=2.0))
        await self.cancel_when(task, pauses.started.is_set)
        assert len(service.create_calls) == 1 and service.sandboxes == []

    async def test_again_while_the_rollback_kills(self, live, service):
        service.runs = [Run(gate=asyncio.Event())]
        service.kill_gate = asyncio.Event()
        task = asyncio.ensure_future(live(additional_packages=["numpy"]))
        await settle(service.run_started.is_set)
        task.cancel()
        await settle(service.kill_started.is_set)
        await self.cancel_when(task, lambda: True)
        assert service.live == ["sbx-1"]  # the kill goes on in the background
        service.kill_gate.set()
        await settle(lambda: service.live == [])
        assert len(service.create_calls) == 1

    async def test_while_the_rollback_of_a_failed_install_kills(self, live, service):
        service.runs = [Run(error=ExecutionError("E", "pip failed", ""))]
        service.kill_gate = asyncio.Event()
        task = asyncio.ensure_future(live(additional_packages=["numpy"]))
        await settle(service.kill_started.is_set)
        task.cancel()
        # The waiting ends; the set-up failure is what comes out, and the kill goes on.
        with pytest.raises(SandboxExecutionError):
            await task
        assert service.live == ["sbx-1"] and len(service.create_calls) == 1
        service.kill_gate.set()
        await settle(lambda: service.live == [])

    async def test_while_the_default_template_is_ensured(self, e2b_module, service, monkeypatch):
        release = threading.Event()
        entered = threading.Event()

        class SlowBuilder:
            def __init__(self, **kwargs):
                pass

            def ensure_default(self):
                entered.set()
                release.wait(10)
                return "zqsandbox-base"

        monkeypatch.setattr(importlib.import_module(BUILDER_MODULE), "E2BTemplateBuilder", SlowBuilder)
        task = asyncio.ensure_future(e2b_module.E2BSandbox.create("k", ensure_default_template=True))
        try:
            await self.cancel_when(task, entered.is_set)
        finally:
            release.set()
        assert service.create_calls == []


class TestDefaultTemplate:
    @pytest.fixture
    def template_service(self, monkeypatch):
        """The template SDK's service side: which aliases exist, what was built."""
        builder_module = importlib.import_module(BUILDER_MODULE)
        state = {"exists": False, "builds": [], "opts": []}

        class Template(builder_module.Template):
            @classmethod
            def exists(cls, name, **opts):
                state["opts"].append(opts)
                return state["exists"]

            @classmethod
            def get_tags(cls, template_id, **opts):
                return ["default"]

            @classmethod
            def build(cls, template, name=None, **kwargs):
                state["builds"].append(kwargs["alias"])
                state["exists"] = True

        monkeypatch.setattr(builder_module, "Template", Template)
        monkeypatch.setattr(builder_module, "default_build_logger", lambda: (lambda entry: None))
        return state

    async def test_the_default_template_is_built_in_a_span_inside_the_create_span(self, live, service, spans,
                                                                                  template_service):
        await live(domain="e2b.example", ensure_default_template=True)
        assert template_service["builds"] == ["zqsandbox-base"]
        assert template_service["opts"][0] == {"api_key": "e2b_test_key", "domain": "e2b.example"}
        assert service.create_calls[0]["template"] == "zqsandbox-base"
        [create] = spans("zq_sandbox.sandbox.create")
        [build] = spans("zq_sandbox.template.build")
        assert build.parent.span_id == create.context.span_id
        assert create.attributes["zq_sandbox.template_id"] == "zqsandbox-base"

    async def test_a_failed_ensure_falls_back_to_the_service_default(self, live, service, spans, monkeypatch):
        builder_module = importlib.import_module(BUILDER_MODULE)
        monkeypatch.setattr(builder_module.E2BTemplateBuilder, "ensure_default", lambda self: None)
        await live(ensure_default_template=True)
        assert service.create_calls[0]["template"] is None
        assert "zq_sandbox.template_id" not in spans("zq_sandbox.sandbox.create")[0].attributes

    async def test_a_given_template_makes_the_ensure_request_moot(self, e2b_module, live, service, monkeypatch):
        monkeypatch.setattr(e2b_module, "importlib", None)  # importing anything would fail
        await live(template="mine", ensure_default_template=True)
        assert service.create_calls[0]["template"] == "mine"
