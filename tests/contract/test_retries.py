import asyncio
import logging
import math

import pytest

from vindra_tools.code_interpreter.code_sandbox import SandboxStartError, SandboxTerminateError, Stage
from vindra_tools.code_interpreter.code_sandbox import utils

from contract_support import AsyncioWith, FakeSandbox, FakeService, RecordingSleep, settle

UTILS = "vindra_tools.code_interpreter.code_sandbox.utils"


@pytest.fixture
def sleep(monkeypatch):
    recorder = RecordingSleep()
    monkeypatch.setattr(utils, "asyncio", AsyncioWith(sleep=recorder))
    return recorder


@pytest.fixture
def retry_log(caplog):
    caplog.set_level(logging.INFO, logger=UTILS)
    return lambda: [r.getMessage() for r in caplog.records if r.name == UTILS]


class Script:
    """A zero-argument coroutine function that fails with the given exceptions, then returns."""

    def __init__(self, *outcomes, result="ok"):
        self.outcomes = list(outcomes)
        self.result = result
        self.calls = 0
        self.gate: asyncio.Event | None = None
        self.started = asyncio.Event()

    async def __call__(self):
        self.calls += 1
        self.started.set()
        if self.gate is not None:
            await self.gate.wait()
        if self.outcomes:
            raise self.outcomes.pop(0)
        return self.result


def transient(exc):
    return isinstance(exc, (TimeoutError, ConnectionError))


def chained(outer, cause=None, context=None):
    try:
        try:
            raise context or ValueError("ignored")
        except BaseException:
            if cause is None:
                raise outer
            raise outer from cause
    except BaseException as caught:
        return caught


class TestCreateWithRetry:
    @pytest.mark.asyncio
    async def test_retries_transient_failures_with_a_fixed_pause(self, sleep, retry_log):
        work = Script(TimeoutError("slow pull"), ConnectionResetError("reset"))
        assert await utils.create_with_retry(work, is_transient=transient) == "ok"
        assert work.calls == 3
        assert sleep.pauses == [2.0, 2.0]
        assert retry_log() == [
            "Sandbox operation retry 1/3 after: slow pull",
            "Sandbox operation retry 2/3 after: reset",
        ]

    @pytest.mark.asyncio
    async def test_the_last_failure_is_raised_without_asking_the_predicate(self, sleep, retry_log):
        asked = []
        last = TimeoutError("third")
        work = Script(TimeoutError("1"), TimeoutError("2"), last)
        with pytest.raises(TimeoutError) as info:
            await utils.create_with_retry(work, is_transient=lambda e: asked.append(e) or True)
        assert info.value is last
        assert [str(e) for e in asked] == ["1", "2"]

    @pytest.mark.asyncio
    async def test_one_attempt_fails_plainly(self, sleep, retry_log):
        asked = []
        work = Script(TimeoutError("once"))
        with pytest.raises(TimeoutError):
            await utils.create_with_retry(work, is_transient=asked.append, attempts=1)
        assert (work.calls, asked, sleep.pauses, retry_log()) == (1, [], [], [])

    @pytest.mark.asyncio
    @pytest.mark.parametrize(
        "failure, retried",
        [
            (lambda: PermissionError("bad credentials"), False),
            (lambda: chained(SandboxStartError("wrapped", stage=Stage.CREATE), cause=TimeoutError()), True),
            (lambda: chained(SandboxStartError("while handling", stage=Stage.CREATE), context=TimeoutError()), False),
        ],
        ids=["not-transient", "transient-cause", "transient-context-only"],
    )
    async def test_the_predicate_walks_the_explicit_cause_chain(self, sleep, failure, retried):
        first = failure()
        work = Script(first)
        if retried:
            assert await utils.create_with_retry(work, is_transient=transient) == "ok"
        else:
            with pytest.raises(type(first)) as info:
                await utils.create_with_retry(work, is_transient=transient)
            assert info.value is first
        assert work.calls == (2 if retried else 1)

    @pytest.mark.asyncio
    async def test_a_failing_predicate_replaces_the_failure(self, sleep):
        def broken(exc):
            raise KeyError("predicate")

        first = TimeoutError()
        with pytest.raises(KeyError) as info:
            await utils.create_with_retry(Script(first), is_transient=broken)
        assert info.value.__context__ is first

    @pytest.mark.asyncio
    async def test_a_deadline_that_expires_in_a_pause_starts_no_further_attempt(self, retry_log):
        work = Script(TimeoutError("t"), TimeoutError("t"))
        with pytest.raises(TimeoutError) as info:
            await utils.create_with_retry(work, is_transient=transient, backoff=60, total_timeout=0.05)
        assert str(info.value) == ""  # the deadline's own, not the attempt's
        assert work.calls == 1
        assert retry_log() == ["Sandbox operation retry 1/3 after: t"]


class TestArgumentChecks:
    @pytest.mark.asyncio
    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"attempts": 0, "backoff": -1}, "`attempts` must be at least 1"),
            ({"backoff": -0.1}, "`backoff` must be non-negative"),
            ({"total_timeout": 0}, "`total_timeout` must be positive"),
            ({"total_timeout": -5}, "`total_timeout` must be positive"),
        ],
    )
    async def test_create_refuses_before_any_attempt(self, kwargs, message):
        work = Script()
        with pytest.raises(ValueError) as info:
            await utils.create_with_retry(work, is_transient=transient, **kwargs)
        assert str(info.value) == message
        assert work.calls == 0

    @pytest.mark.asyncio
    @pytest.mark.parametrize("budget", [0, -1])
    async def test_kill_refuses_a_budget_that_is_not_a_positive_number(self, budget):
        kill = Script()
        with pytest.raises(ValueError, match="^`total_timeout` must be positive$"):
            await utils.kill_with_retry(kill, total_timeout=budget)
        assert kill.calls == 0

    @pytest.mark.asyncio
    async def test_kill_has_no_unbounded_form(self):
        # The budget caps every kill; an absent one is not a kill without a limit.
        kill = Script()
        with pytest.raises(TypeError):
            await utils.kill_with_retry(kill, total_timeout=None)
        assert kill.calls == 0

    @pytest.mark.asyncio
    @pytest.mark.parametrize("timeout", [0, -1])
    async def test_terminate_refuses_a_timeout_that_is_not_a_positive_number(self, timeout):
        kill = Script()
        with pytest.raises(ValueError, match="^`timeout` must be positive$"):
            await utils.terminate_with_retry(kill, timeout=timeout, error_message="x {}")
        assert kill.calls == 0

    @pytest.mark.asyncio
    @pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
    @pytest.mark.parametrize(
        "helper, kwargs, name",
        [
            ("create_with_retry", {"backoff": None}, "backoff"),
            ("create_with_retry", {"total_timeout": None}, "total_timeout"),
            ("_retry_async", {"backoff": None}, "backoff"),
            ("_retry_async", {"total_timeout": None}, "total_timeout"),
            ("kill_with_retry", {"backoff": None}, "backoff"),
            ("kill_with_retry", {"total_timeout": None}, "total_timeout"),
            ("terminate_with_retry", {"timeout": None}, "timeout"),
        ],
    )
    async def test_a_time_that_is_no_finite_number_is_refused_before_any_attempt(self, sleep, helper, kwargs,
                                                                                 name, bad):
        # Every attempt fails transiently: without the check a NaN pause reaches the sleep.
        work = Script(TimeoutError("t"), TimeoutError("t"))
        fixed = {"create_with_retry": {"is_transient": transient},
                 "_retry_async": {"attempts": 3, "backoff": 0.1, "should_retry": transient},
                 "kill_with_retry": {},
                 "terminate_with_retry": {"error_message": "x {}"}}[helper]
        call = getattr(utils, helper)(work, **{**fixed, **{key: bad for key in kwargs}})
        with pytest.raises(ValueError) as info:
            await call
        assert str(info.value) == f"`{name}` must be a finite number of seconds"
        assert work.calls == 0 and sleep.pauses == []

    @pytest.mark.asyncio
    async def test_checks_run_when_the_coroutine_runs(self):
        coro = utils.create_with_retry(Script(), is_transient=transient, attempts=0)
        with pytest.raises(ValueError):
            await coro


class TestKillAndTerminate:
    @pytest.mark.asyncio
    @pytest.mark.parametrize(
        "kwargs, pause",
        [({"total_timeout": 1}, 1 / 6), ({"total_timeout": 10}, 0.5), ({"total_timeout": 60}, 0.5),
         ({"total_timeout": 10, "backoff": 0}, 0)],
    )
    async def test_the_pause_fits_the_budget(self, sleep, kwargs, pause):
        await utils.kill_with_retry(Script(RuntimeError(), RuntimeError()), **kwargs)
        assert sleep.pauses == [pytest.approx(pause)] * 2

    @pytest.mark.asyncio
    async def test_every_kill_failure_is_retried_and_the_last_one_raised(self, sleep):
        last = KeyError("gone")
        kill = Script(ValueError("a"), PermissionError("b"), last)
        with pytest.raises(KeyError) as info:
            await utils.kill_with_retry(kill)
        assert info.value is last and kill.calls == 3

    @pytest.mark.asyncio
    async def test_terminate_wraps_the_last_failure(self, sleep):
        last = RuntimeError("T")
        kill = Script(RuntimeError("T"), RuntimeError("T"), last)
        with pytest.raises(SandboxTerminateError) as info:
            await utils.terminate_with_retry(kill, timeout=10, error_message="Failed to terminate E2B sandbox: {}")
        assert str(info.value) == "Failed to terminate E2B sandbox: T"
        assert info.value.stage is Stage.TERMINATE
        assert info.value.__cause__ is last
        assert kill.calls == 3 and len(sleep.pauses) == 2

    @pytest.mark.asyncio
    async def test_terminate_wraps_an_expired_budget(self):
        kill = Script()
        kill.gate = asyncio.Event()
        with pytest.raises(SandboxTerminateError) as info:
            await utils.terminate_with_retry(kill, timeout=0.01, error_message="Failed to terminate OpenSandbox: {}")
        assert str(info.value) == "Failed to terminate OpenSandbox: "
        assert isinstance(info.value.__cause__, TimeoutError)

    @pytest.mark.asyncio
    async def test_a_backend_that_fails_to_terminate_keeps_its_handle(self, sleep):
        service = FakeService()
        sandbox = await FakeSandbox.create(service)
        service.kill_failures = [RuntimeError("down")] * 3
        with pytest.raises(SandboxTerminateError):
            await sandbox.terminate(timeout=1)
        assert sandbox.sandbox_id == "sbx-1" and service.live == {"sbx-1"}
        await sandbox.terminate(timeout=1)
        assert sandbox.sandbox_id is None and service.live == set()


async def cancel_when(task, event):
    await event.wait()
    task.cancel()


class TestCancellation:
    """A cancellation at any await point of the retry loop ends it at once, unlogged."""

    @pytest.mark.asyncio
    @pytest.mark.parametrize("total_timeout", [None, 30])
    async def test_during_an_attempt(self, sleep, retry_log, total_timeout):
        work = Script()
        work.gate = asyncio.Event()
        running = asyncio.ensure_future(
            utils.create_with_retry(work, is_transient=transient, total_timeout=total_timeout)
        )
        await cancel_when(running, work.started)
        with pytest.raises(asyncio.CancelledError):
            await running
        assert (work.calls, sleep.pauses, retry_log()) == (1, [], [])

    @pytest.mark.asyncio
    @pytest.mark.parametrize("total_timeout", [None, 30])
    async def test_during_a_pause(self, sleep, retry_log, total_timeout):
        sleep.gate = asyncio.Event()
        work = Script(TimeoutError("t"))
        running = asyncio.ensure_future(
            utils.create_with_retry(work, is_transient=transient, total_timeout=total_timeout)
        )
        await cancel_when(running, sleep.started)
        with pytest.raises(asyncio.CancelledError):
            await running
        assert work.calls == 1
        assert retry_log() == ["Sandbox operation retry 1/3 after: t"]

    @pytest.mark.asyncio
    @pytest.mark.parametrize("total_timeout", [None, 30])
    async def test_a_cancel_landing_as_the_work_completes_is_kept(self, total_timeout):
        # The work completes in the very loop iteration in which the caller is cancelled.
        done = asyncio.get_running_loop().create_future()
        running = asyncio.ensure_future(
            utils.create_with_retry(lambda: done, is_transient=transient, total_timeout=total_timeout)
        )
        for _ in range(3):
            await asyncio.sleep(0)
        done.set_result("sandbox")
        running.cancel()
        with pytest.raises(asyncio.CancelledError):
            await running

    @pytest.mark.asyncio
    @pytest.mark.parametrize("total_timeout", [None, 30])
    async def test_a_cancellation_absorbed_before_the_loop_does_not_stop_its_retries(self, sleep, total_timeout):
        # The loop runs in its caller's task; a cancellation that task absorbed earlier,
        # and did not pass on, is not one of the loop's.
        task = asyncio.current_task()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.sleep(5)
        try:
            work = Script(TimeoutError("t"))
            result = await utils.create_with_retry(work, is_transient=transient, total_timeout=total_timeout)
            assert (result, work.calls) == ("ok", 2)
        finally:
            task.uncancel()

    @pytest.mark.asyncio
    async def test_terminate_lets_a_cancellation_through(self):
        kill = Script()
        kill.gate = asyncio.Event()
        running = asyncio.ensure_future(utils.terminate_with_retry(kill, timeout=30, error_message="{}"))
        await cancel_when(running, kill.started)
        with pytest.raises(asyncio.CancelledError):
            await running


class TestCreationWithRollback:
    """A backend's creation: each failed attempt rolls its half-built sandbox back."""

    @pytest.mark.asyncio
    async def test_transient_failures_are_rolled_back_then_retried(self, sleep):
        service = FakeService()
        service.create_failures = [TimeoutError("cold image")]
        sandbox = await FakeSandbox.create(service)
        assert sandbox.sandbox_id == "sbx-1" and service.live == {"sbx-1"}

    @pytest.mark.asyncio
    async def test_a_failed_setup_leaves_no_sandbox(self, sleep):
        service = FakeService()
        with pytest.raises(SandboxStartError) as info:
            await FakeSandbox.create(service, setup_error=PermissionError("denied"))
        assert service.live == set() and service.created == 1
        assert isinstance(info.value.__cause__, PermissionError)

    @pytest.mark.asyncio
    async def test_cancelled_while_creating(self, sleep):
        service = FakeService()
        service.create_gate = asyncio.Event()
        running = asyncio.ensure_future(FakeSandbox.create(service))
        await cancel_when(running, service.create_started)
        with pytest.raises(asyncio.CancelledError):
            await running
        assert service.created == 0 and service.live == set()

    @pytest.mark.asyncio
    async def test_cancelled_during_the_rollback_of_a_transient_failure(self, sleep, retry_log):
        # The rollback absorbs the cancellation; the retry loop must not start a second
        # remote sandbox for a caller that has gone.
        service = FakeService()
        service.kill_gate = asyncio.Event()
        running = asyncio.ensure_future(FakeSandbox.create(service, setup_error=ConnectionResetError("lost")))
        await cancel_when(running, service.kill_started)
        with pytest.raises(asyncio.CancelledError) as info:
            await running
        assert isinstance(info.value.__context__, SandboxStartError)
        assert service.created == 1 and sleep.pauses == [] and retry_log() == []
        service.kill_gate.set()  # the shielded teardown still completes
        await settle(lambda: not service.live)

    @pytest.mark.asyncio
    async def test_without_a_pending_cancellation_the_transient_failure_is_retried(self, sleep):
        service = FakeService()
        with pytest.raises(SandboxStartError):
            await FakeSandbox.create(service, setup_error=ConnectionResetError("lost"))
        assert service.created == 3 and service.live == set() and len(sleep.pauses) == 2

    @pytest.mark.asyncio
    async def test_cancelled_during_the_rollback_of_a_final_failure(self, sleep):
        # Nothing is retried either way: the creation failure propagates, as the
        # rollback promises, and the teardown completes in the background.
        service = FakeService()
        service.kill_gate = asyncio.Event()
        running = asyncio.ensure_future(FakeSandbox.create(service, setup_error=PermissionError("denied")))
        await cancel_when(running, service.kill_started)
        with pytest.raises(SandboxStartError):
            await running
        service.kill_gate.set()
        await settle(lambda: not service.live)
        assert service.created == 1

    @pytest.mark.asyncio
    async def test_a_deadline_expiring_during_a_rollback_ends_the_creation(self, sleep):
        service = FakeService()
        service.kill_gate = asyncio.Event()
        with pytest.raises(TimeoutError):
            await FakeSandbox.create(service, setup_error=TimeoutError("probe"), total_timeout=0.05)
        assert service.created == 1
        service.kill_gate.set()
        await settle(lambda: not service.live)
