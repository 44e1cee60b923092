"""The life of an E2B sandbox: identity, termination with retries, renewal, deprecated no-ops."""
import asyncio
import warnings

import pytest
from e2b.exceptions import SandboxException

from vindra_tools.code_interpreter.code_sandbox import SandboxTerminateError, Stage
from vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import CodeInterpreterSandbox

from e2b_support import settle

pytestmark = pytest.mark.asyncio

DEPRECATION = (
    "E2BSandbox.reset_transport() is a no-op and is scheduled for removal in the next minor release. E2B's pyqwest "
    "transports are not bound to an event loop, so there is no transport state to reset; stop calling it."
)


class TestClass:
    async def test_a_constructed_instance_owns_nothing(self, e2b_module):
        sandbox = e2b_module.E2BSandbox(additional_packages=["numpy"])
        assert isinstance(sandbox, CodeInterpreterSandbox)
        assert (sandbox.sandbox, sandbox.files, sandbox.commands, sandbox.sandbox_id) == (None, None, None, None)
        assert sandbox.additional_packages == ["numpy"] and sandbox.language == "python"
        assert e2b_module.E2BSandbox._BACKEND == "e2b" and e2b_module.E2BSandbox._DEFAULT_UPLOAD_DIR == "/files"
        with pytest.raises(TypeError):
            e2b_module.E2BSandbox(region="eu")

    async def test_a_handle_without_an_identifier(self, e2b_module):
        sandbox = e2b_module.E2BSandbox()
        sandbox.sandbox = object()
        assert sandbox.sandbox_id is None

    async def test_module_constants(self, e2b_module):
        assert e2b_module._TERMINATE_FAILED == "Failed to terminate E2B sandbox: {}"
        assert e2b_module._URL_ATTEMPT_SHARE == 0.5
        assert e2b_module._RESET_TRANSPORT_DEPRECATION == DEPRECATION


class TestTerminate:
    async def test_kill_then_forget(self, live, service, spans):
        sandbox = await live()
        await sandbox.terminate()
        assert service.live == [] and service.kill_calls == 1
        assert (sandbox.sandbox, sandbox.files, sandbox.commands, sandbox.sandbox_id) == (None, None, None, None)
        await sandbox.terminate()
        assert service.kill_calls == 1
        first, second = spans("zq_sandbox.sandbox.terminate")
        assert dict(first.attributes) == {"zq_sandbox.backend": "e2b", "zq_sandbox.sandbox_id": "sbx-1"}
        assert dict(second.attributes) == {"zq_sandbox.backend": "e2b"}

    async def test_nothing_to_terminate_needs_no_valid_budget(self, e2b_module):
        await e2b_module.E2BSandbox().terminate(timeout=0)

    # NaN and infinity are refused by name before this check (see test_e2b_arguments.py).
    @pytest.mark.parametrize("budget", [0, -1])
    async def test_a_bad_budget_is_refused_before_any_kill(self, live, service, budget):
        sandbox = await live()
        with pytest.raises(ValueError, match="`timeout` must be positive"):
            await sandbox.terminate(timeout=budget)
        assert service.kill_calls == 0 and sandbox.sandbox_id == "sbx-1"

    @pytest.mark.parametrize("budget, pause", [(10, 0.5), (1.2, 0.2)])
    async def test_failed_kills_are_retried_within_the_budget(self, live, service, pauses, budget, pause):
        sandbox = await live()
        service.kill_failures = [SandboxException("500"), SandboxException("503")]
        await sandbox.terminate(timeout=budget)
        assert service.kill_calls == 3 and service.live == [] and sandbox.sandbox is None
        assert pauses.pauses == pytest.approx([pause, pause])

    async def test_a_kill_that_keeps_failing_keeps_the_handles(self, live, service, pauses):
        sandbox = await live()
        service.kill_failures = [SandboxException(f"50{i}") for i in range(3)]
        with pytest.raises(SandboxTerminateError) as info:
            await sandbox.terminate()
        error = info.value
        assert str(error) == "Failed to terminate E2B sandbox: 502" and error.stage == Stage.TERMINATE
        assert isinstance(error.__cause__, SandboxException) and str(error.__cause__) == "502"
        assert sandbox.sandbox_id == "sbx-1" and sandbox.files is not None and sandbox.commands is not None
        await sandbox.terminate()
        assert service.live == [] and sandbox.sandbox is None

    async def test_a_hanging_kill_ends_with_the_budget(self, live, service):
        sandbox = await live()
        service.kill_gate = asyncio.Event()
        with pytest.raises(SandboxTerminateError) as info:
            await sandbox.terminate(timeout=0.2)
        assert isinstance(info.value.__cause__, TimeoutError)
        assert sandbox.sandbox_id == "sbx-1"

    async def test_cancellation_keeps_the_handles(self, live, service):
        sandbox = await live()
        service.kill_gate = asyncio.Event()
        task = asyncio.ensure_future(sandbox.terminate())
        await settle(service.kill_started.is_set)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert sandbox.sandbox_id == "sbx-1"


class TestSetTimeout:
    @pytest.mark.parametrize("seconds", [300, 0, -5, 2.5])
    async def test_the_lifetime_is_passed_on_unchanged(self, live, service, records, seconds):
        sandbox = await live()
        assert await sandbox.set_timeout(seconds) is None
        assert service.set_timeout_calls == [seconds] and records(sandbox.__module__) == []

    async def test_a_failure_is_only_logged(self, live, service, records):
        sandbox = await live()
        service.set_timeout_error = SandboxException("404: sandbox not found")
        await sandbox.set_timeout(300)
        [warning] = records(sandbox.__module__)
        assert warning.levelname == "WARNING"
        assert warning.getMessage() == "Failed to set sandbox timeout to 300s: 404: sandbox not found"

    async def test_a_synchronous_sdk_operation_is_called_plainly(self, e2b_module):
        calls = []
        sandbox = e2b_module.E2BSandbox()
        sandbox.sandbox = type("SyncHandle", (), {"set_timeout": lambda self, s: calls.append(s) or "ignored"})()
        await sandbox.set_timeout(60)
        assert calls == [60]

    async def test_nothing_to_renew(self, e2b_module, records):
        sandbox = e2b_module.E2BSandbox()
        await sandbox.set_timeout(60)
        sandbox.sandbox = object()
        await sandbox.set_timeout(60)
        assert records() == []

    async def test_cancellation_passes(self, e2b_module):
        gate = asyncio.Event()

        class Handle:
            async def set_timeout(self, seconds):
                await gate.wait()

        sandbox = e2b_module.E2BSandbox()
        sandbox.sandbox = Handle()
        task = asyncio.ensure_future(sandbox.set_timeout(5))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task


class TestDeprecated:
    @pytest.mark.parametrize("call", [lambda s: s.reset_transport(), lambda s: type(s).reset_transport_singleton()],
                             ids=["instance", "static"])
    async def test_each_warns_once_at_the_caller(self, e2b_module, call):
        sandbox = e2b_module.E2BSandbox()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert call(sandbox) is None
        # The record is process-wide: the servers other tests run in threads of this process
        # may warn meanwhile. Only a deprecation that names this file can come from the call.
        mine = [w for w in caught if w.category is DeprecationWarning and w.filename == __file__]
        assert len(mine) == 1, [(w.category.__name__, str(w.message), w.filename) for w in caught]
        [warning] = mine
        # The caller is the lambda, not this test's line that calls it.
        assert str(warning.message) == DEPRECATION and warning.lineno == call.__code__.co_firstlineno
