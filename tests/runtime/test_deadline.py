"""Deadlines that never swallow the caller's cancellation, and argument checks."""

import asyncio
import enum
import math
from datetime import timedelta

import pytest

from vindra_tools import _testing as t


async def race_completion_with_cancel(waiting):
    """Complete the awaited future and cancel the waiting task in one loop callback."""
    fut = asyncio.get_running_loop().create_future()
    task = asyncio.ensure_future(waiting(fut))
    for _ in range(3):
        await asyncio.sleep(0)
    fut.set_result("done")
    task.cancel()
    try:
        return await task
    except asyncio.CancelledError:
        return "cancelled"


def test_completion_racing_a_cancel_loses_nothing():
    # asyncio.wait_for (3.11) reports the result and drops the cancellation: the fault.
    assert asyncio.run(race_completion_with_cancel(lambda f: asyncio.wait_for(f, 10))) == "done"
    assert asyncio.run(race_completion_with_cancel(lambda f: t.with_deadline(f, 10))) == "cancelled"
    assert asyncio.run(race_completion_with_cancel(lambda f: t.with_deadline(f, None))) == "cancelled"


def test_cancel_at_every_iteration_of_a_call_is_never_lost():
    async def call():
        for _ in range(5):
            await asyncio.sleep(0)
        return "done"

    async def main():
        outcomes = []
        for delay in range(1, 12):
            task = asyncio.ensure_future(t.with_deadline(call(), 10))
            for _ in range(delay):
                await asyncio.sleep(0)
            task.cancel()
            try:
                outcomes.append(await task)
            except asyncio.CancelledError:
                outcomes.append("cancelled")
        return outcomes

    # Cancelled before the call finished: CancelledError; after it: the result.
    outcomes = asyncio.run(main())
    cancelled = outcomes.count("cancelled")
    assert cancelled >= 5 and outcomes == ["cancelled"] * cancelled + ["done"] * (len(outcomes) - cancelled)
    assert outcomes[-1] == "done"


def test_deadline_expires_with_timeout_error_and_returns_results_in_time():
    async def main():
        assert await t.with_deadline(asyncio.sleep(0, "value"), 5) == "value"
        with pytest.raises(TimeoutError):
            await t.with_deadline(asyncio.sleep(10), 0.01)
        # The caller's own enclosing deadline is the one that expires, not ours.
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.01):
                await t.with_deadline(asyncio.sleep(10), 60)
        assert asyncio.current_task().cancelling() == 0
        # A cancellation that the caller left uncollected earlier is not ours to raise.
        asyncio.current_task().cancel()
        try:
            await asyncio.sleep(0)
        except asyncio.CancelledError:
            pass
        assert await t.with_deadline(asyncio.sleep(0, "still"), 5) == "still"

    asyncio.run(main())


async def swallowing():
    try:
        await asyncio.sleep(10)
    except asyncio.CancelledError:
        return "swallowed"


def test_the_callers_cancellation_arrives_unchanged_and_huge_limits_are_no_limit():
    async def main():
        task = asyncio.ensure_future(t.with_deadline(asyncio.sleep(10), 10))
        await asyncio.sleep(0)
        task.cancel("caller left")
        with pytest.raises(asyncio.CancelledError) as caught:
            await task
        assert caught.value.args == ("caller left",)
        assert await t.with_deadline(asyncio.sleep(0, "long"), 10**400) == "long"
        assert await t.with_deadline(asyncio.sleep(0, "long"), 1e300) == "long"

    asyncio.run(main())


@pytest.mark.parametrize("wrap", [t.checked_after, lambda c: t.with_deadline(c, 10)])
def test_a_call_that_swallows_the_cancel_is_cancelled_after_it(wrap):
    async def main():
        task = asyncio.ensure_future(wrap(swallowing()))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # Without the check, the swallowed cancellation becomes a result.
        task = asyncio.ensure_future(t.await_value(swallowing()))
        await asyncio.sleep(0)
        task.cancel()
        assert await task == "swallowed"

    asyncio.run(main())


class Kind(enum.StrEnum):
    A = "print(1)"


class Loud(str):
    def __str__(self):
        return "LOUD"


@pytest.mark.parametrize(
    "value, expected",
    [("x", "x"), (Kind.A, "print(1)"), (Loud("quiet"), "quiet")],
)
def test_text_arguments_are_plain_str(value, expected):
    got = t.require_text(value)
    assert type(got) is str and got == expected


@pytest.mark.parametrize("value, kind", [(1, "int"), (None, "NoneType"), (["x"], "list"), (b"x", "bytes")])
def test_non_text_arguments_are_refused_by_name(value, kind):
    with pytest.raises(TypeError, match=f"^`code` must be a str, not {kind}$"):
        t.require_text(value)


def test_text_that_utf8_cannot_carry_is_refused():
    assert t.require_text("a\ud800b") == "a\ud800b"
    with pytest.raises(ValueError, match="^`code` cannot be encoded as UTF-8") as caught:
        t.require_text("a\ud800b", True)
    assert isinstance(caught.value.__cause__, UnicodeEncodeError)
    assert t.require_text("é😀", True) == "é😀"


def test_env_mappings_are_checked_key_and_value():
    assert t.require_text_mapping(None) is None
    got = t.require_text_mapping({Kind.A: Kind.A, "B": "b"})
    assert got == {"print(1)": "print(1)", "B": "b"} and all(type(k) is str and type(v) is str for k, v in got.items())
    with pytest.raises(TypeError, match="^`env` keys must be str, not int$"):
        t.require_text_mapping({1: "x"})
    with pytest.raises(TypeError, match=r"^`env` values must be str, not NoneType \(key 'K'\)$"):
        t.require_text_mapping({"K": None})
    with pytest.raises(TypeError, match="^`env` must be a mapping of str to str, not list$"):
        t.require_text_mapping(["K=V"])


@pytest.mark.parametrize(
    "env, message",
    [
        ({"K\udc80": "v"}, r"^`env` keys cannot be encoded as UTF-8 \(key 'K\\udc80'\): "),
        ({"K": "se\ud800cret"}, r"^`env` values cannot be encoded as UTF-8 \(key 'K'\): "),
    ],
)
def test_env_text_that_utf8_cannot_carry_is_refused_without_the_value(env, message):
    with pytest.raises(ValueError, match=message) as caught:
        t.require_text_mapping(env)
    assert isinstance(caught.value.__cause__, UnicodeEncodeError)
    assert "cret" not in str(caught.value)
    assert t.require_text_mapping({"É": "é😀"}) == {"É": "é😀"}


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_nan_and_infinite_seconds_are_refused(value):
    with pytest.raises(ValueError, match="^`timeout` must be a finite number of seconds$"):
        t.require_finite_seconds(value)


@pytest.mark.parametrize("value", [None, 0, 5, 1e300, 1e-9, -1.0, timedelta(seconds=3), True])
def test_finite_seconds_pass_unchanged(value):
    assert t.require_finite_seconds(value) is value
