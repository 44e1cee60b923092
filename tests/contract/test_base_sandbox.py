import asyncio
import gc
import inspect
import logging
import threading

import pytest

from vindra_tools.code_interpreter.code_sandbox import BaseSandbox, CodeInterpreterSandbox, SandboxStartError, Stage
from vindra_tools.code_interpreter.code_sandbox import base_sandbox

from contract_support import FakeSandbox, settle


class Minimal(BaseSandbox):
    async def terminate(self, *, timeout: float = 10):
        return await super().terminate(timeout=timeout)

    async def download_file(self, file_path, *, timeout: float = 30):
        return await super().download_file(file_path, timeout=timeout)


class TestShape:
    def test_abstract_operations_block_instantiation(self):
        class OnlyTerminate(BaseSandbox):
            async def terminate(self, *, timeout: float = 10):
                pass

        for cls in (BaseSandbox, OnlyTerminate, CodeInterpreterSandbox):
            with pytest.raises(TypeError, match="abstract"):
                cls()
        assert BaseSandbox.__abstractmethods__ == {"terminate", "download_file"}

    def test_unconsumed_keywords_are_ignored_and_the_chain_goes_on_without_them(self):
        seen = []

        class Mixin:
            def __init__(self, *args, **kwargs):
                seen.append((args, kwargs))
                super().__init__()

        class WithMixin(Minimal, Mixin):
            pass

        WithMixin(region="eu", retries=3)
        assert seen == [((), {})]

    def test_signatures(self):
        assert str(inspect.signature(BaseSandbox.terminate)) == "(self, *, timeout: float = 10) -> None"
        assert str(inspect.signature(BaseSandbox.download_file)) == (
            "(self, file_path: str, *, timeout: float = 30) -> Optional[bytes]"
        )
        assert list(inspect.signature(BaseSandbox._shielded_rollback).parameters) == ["teardown", "timeout"]
        assert inspect.iscoroutinefunction(BaseSandbox._shielded_rollback)
        assert isinstance(inspect.getattr_static(BaseSandbox, "_shielded_rollback"), staticmethod)
        assert isinstance(inspect.getattr_static(BaseSandbox, "_is_transient_create_error"), classmethod)

    @pytest.mark.asyncio
    @pytest.mark.parametrize("call", [lambda s: s.terminate(), lambda s: s.download_file("/x")])
    async def test_base_bodies_raise_a_bare_not_implemented_error(self, call):
        with pytest.raises(NotImplementedError) as info:
            await call(Minimal())
        assert info.value.args == ()


def refused_connection():
    return ConnectionRefusedError(111, "refused")


def start_error_caused_by_timeout():
    try:
        raise SandboxStartError("x", stage=Stage.CREATE) from TimeoutError()
    except SandboxStartError as exc:
        return exc


@pytest.mark.parametrize(
    "make, expected",
    [
        (TimeoutError, True),
        (asyncio.TimeoutError, True),
        (refused_connection, True),
        (ConnectionResetError, True),
        (BrokenPipeError, True),
        (ValueError, False),
        (RuntimeError, False),
        (asyncio.CancelledError, False),
        (start_error_caused_by_timeout, False),  # only the exception given is judged
    ],
)
def test_transient_creation_failures(make, expected):
    result = BaseSandbox._is_transient_create_error(make())
    assert result is expected
    assert FakeSandbox._is_transient_create_error(make()) is expected


@pytest.mark.asyncio
async def test_an_expired_deadline_is_transient():
    with pytest.raises(TimeoutError) as info:
        await asyncio.wait_for(asyncio.Event().wait(), 0.001)
    assert BaseSandbox._is_transient_create_error(info.value) is True


class Teardown:
    def __init__(self, error=None, gated=False):
        self.error = error
        self.gate = asyncio.Event() if gated else None
        self.started = asyncio.Event()
        self.finished = False

    async def __call__(self):
        self.started.set()
        if self.gate is not None:
            await self.gate.wait()
        self.finished = True
        if self.error is not None:
            raise self.error


@pytest.fixture
def quiet(caplog):
    """Fails the test if anything at all is logged, asyncio's own complaints included.

    Only what the library or this test's thread logged counts: the local servers' threads log
    on their own, and earlier tests' garbage is collected first so that its finalizers do not
    speak during this test. The body's records are kept apart from the teardown's, so all
    three phases are looked at."""
    gc.collect()
    test_thread = threading.get_ident()
    caplog.set_level(logging.DEBUG)
    yield
    gc.collect()
    records = caplog.get_records("setup") + caplog.get_records("call") + caplog.records
    assert [r for r in records if r.levelno >= logging.WARNING
            and (r.name.partition(".")[0] == "vindra_tools" or r.thread == test_thread)] == []


class TestShieldedRollback:
    @pytest.mark.asyncio
    @pytest.mark.parametrize("error", [RuntimeError("kill failed"), TimeoutError(), asyncio.CancelledError()])
    async def test_a_failing_teardown_is_silenced(self, error, quiet):
        teardown = Teardown(error=error)
        assert await BaseSandbox._shielded_rollback(teardown(), timeout=5) is None
        assert teardown.finished

    @pytest.mark.asyncio
    async def test_a_slow_teardown_is_left_running_after_the_deadline(self, quiet):
        teardown = Teardown(gated=True)
        await BaseSandbox._shielded_rollback(teardown(), timeout=0.01)
        assert teardown.started.is_set() and not teardown.finished
        assert len(base_sandbox._ROLLBACK_TASKS) == 1  # held until it ends
        gc.collect()
        teardown.gate.set()
        await settle(lambda: teardown.finished)
        await settle(lambda: not base_sandbox._ROLLBACK_TASKS)

    @pytest.mark.asyncio
    async def test_a_late_teardown_failure_is_not_reported(self, quiet):
        teardown = Teardown(gated=True, error=RuntimeError("late"))
        await BaseSandbox._shielded_rollback(teardown(), timeout=0)
        teardown.gate.set()
        await settle(lambda: not base_sandbox._ROLLBACK_TASKS)

    @pytest.mark.asyncio
    @pytest.mark.parametrize("timeout", [0, -1])
    async def test_no_wait_for_a_budget_of_zero_or_less(self, timeout, quiet):
        teardown = Teardown(gated=True)
        await BaseSandbox._shielded_rollback(teardown(), timeout=timeout)
        assert not teardown.finished
        teardown.gate.set()
        await settle(lambda: teardown.finished)

    @pytest.mark.asyncio
    async def test_no_cap_without_a_budget(self):
        teardown = Teardown(gated=True)
        waiting = asyncio.ensure_future(BaseSandbox._shielded_rollback(teardown(), timeout=None))
        await teardown.started.wait()
        for _ in range(20):
            await asyncio.sleep(0)
        assert not waiting.done()
        teardown.gate.set()
        await waiting
        assert teardown.finished

    @pytest.mark.asyncio
    async def test_cancelling_the_caller_releases_it_and_the_teardown_goes_on(self, quiet):
        teardown = Teardown(gated=True)
        waiting = asyncio.ensure_future(BaseSandbox._shielded_rollback(teardown(), timeout=5))
        await teardown.started.wait()
        waiting.cancel()
        assert await waiting is None  # absorbed: the call returns normally
        assert not teardown.finished
        teardown.gate.set()
        await settle(lambda: teardown.finished)
