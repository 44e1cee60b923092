"""The coroutine bridge: C++ coroutines that behave as Python coroutines."""

import asyncio
import collections.abc
import contextvars
import gc
import traceback
import types
import warnings
import weakref

import pytest

from allocated_blocks import allocated_blocks
from vindra_tools import _testing as t


class Probe:
    """An awaitable that records what is sent and thrown into it (PEP 380 delegation)."""

    def __init__(self):
        self.received = []
        self.closed = False

    def __await__(self):
        try:
            while True:
                try:
                    value = yield "ready"
                except KeyError as e:
                    self.received.append(("thrown", e))
                    return "recovered"
                self.received.append(("sent", value))
                if value == "stop":
                    return "stopped"
        finally:
            self.closed = True


async def failing(exc):
    await asyncio.sleep(0)
    raise exc


async def py_value(v):
    await asyncio.sleep(0)
    return v


# ---- awaiting --------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_awaits_every_kind_of_awaitable():
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    loop.call_later(0.01, fut.set_result, "future")
    assert await t.await_value(asyncio.sleep(0.01, "sleep")) == "sleep"
    assert await t.await_value(fut) == "future"
    assert await t.await_value(py_value("coroutine")) == "coroutine"
    assert await t.await_value(t.await_value(py_value("bridged"))) == "bridged"
    assert await t.outer_task(py_value("x")) == ("outer", ("inner", "x"))
    assert await t.await_both(py_value(1), asyncio.sleep(0, 2)) == (1, 2)


@pytest.mark.asyncio
async def test_awaiting_a_non_awaitable_raises_type_error_at_the_await():
    status, exc = await t.catch_ordinary_error(5)
    assert status == "caught" and isinstance(exc, TypeError)
    assert str(exc) == "object int can't be used in 'await' expression"
    with pytest.raises(TypeError):
        await t.await_value(object())


@pytest.mark.asyncio
async def test_python_exception_reaches_cpp_and_uncaught_ones_keep_their_traceback():
    err = ValueError("boom")
    assert await t.catch_ordinary_error(failing(err)) == ("caught", err)
    with pytest.raises(ValueError) as info:
        await t.await_value(failing(ValueError("lost?")))
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "failing" in frames


@pytest.mark.parametrize(
    "kind, exc_type, message",
    [
        ("runtime", RuntimeError, "runtime failure"),
        ("invalid", ValueError, "invalid argument"),
        ("range", IndexError, "out of range"),
        ("alloc", MemoryError, ""),
        ("overflow", OverflowError, "overflow"),
        ("int", RuntimeError, "unknown C++ exception"),
    ],
)
def test_cpp_exceptions_become_python_exceptions(kind, exc_type, message):
    with pytest.raises(exc_type) as sync_info:
        t.throw_cpp(kind)
    with pytest.raises(exc_type) as async_info:
        asyncio.run(t.throw_cpp_after(kind, asyncio.sleep(0)))
    assert str(sync_info.value) == str(async_info.value) == message


# ---- protocol --------------------------------------------------------------------------


def test_is_a_registered_coroutine_with_names():
    c = t.await_value(None)
    try:
        assert isinstance(c, collections.abc.Coroutine)
        assert asyncio.iscoroutine(c)
        assert c.__name__ == c.__qualname__ == "await_value"
        assert repr(c).startswith("<coroutine object await_value at ")
        assert c.cr_await is None and not c.cr_running
    finally:
        c.close()


def test_values_sent_and_thrown_reach_the_delegate():
    probe = Probe()
    c = t.await_value(probe)
    assert c.send(None) == "ready"
    assert c.cr_await is not None
    assert c.send("hello") == "ready"
    with pytest.raises(StopIteration) as info:
        c.throw(KeyError("k"))
    assert info.value.value == "recovered"
    assert probe.received[0] == ("sent", "hello")
    assert probe.received[1][0] == "thrown"
    assert probe.closed


def test_protocol_misuse_errors_match_python_coroutines():
    c = t.await_value(Probe())
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        c.send(1)
    c.send(None)
    with pytest.raises(StopIteration) as info:
        c.send("stop")
    assert info.value.value == "stopped"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)
    # Throwing into a finished coroutine is refused, as CPython does; close is a no-op.
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.throw(KeyError("late"))
    c.close()


def test_throw_into_a_new_coroutine_ends_it_without_running_the_body():
    created = []
    probe = Probe()
    c = t.guarded_await(lambda: created.append(True), probe)
    with pytest.raises(ValueError, match="early"):
        c.throw(ValueError("early"))
    assert created == [] and probe.received == []  # the guard local was never made
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


@pytest.mark.asyncio
async def test_awaiting_a_coroutine_that_is_being_awaited_already_fails():
    inner = t.await_value(asyncio.sleep(0.05))
    first = asyncio.ensure_future(t.await_value(inner))
    await asyncio.sleep(0)
    with pytest.raises(RuntimeError, match="being awaited already"):
        await t.await_value(inner)
    await first


def test_close_runs_cpp_destructors_and_closes_the_delegate():
    destroyed = []
    probe = Probe()
    c = t.guarded_await(lambda: destroyed.append("suspended"), probe)
    c.send(None)
    c.close()
    assert destroyed == ["suspended"] and probe.closed
    c.close()  # idempotent

    # Closing one that never started is quiet: no "never awaited" warning.
    fresh = t.guarded_await(lambda: destroyed.append("fresh"), Probe())
    # The collection is process-wide: what earlier tests left goes first, so that its
    # finalizers' warnings do not land in the window.
    gc.collect()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fresh.close()
        del fresh
        gc.collect()
    assert [str(w.message) for w in caught if "never awaited" in str(w.message)] == []
    assert destroyed == ["suspended"]


def test_close_of_a_body_that_awaits_after_generator_exit_complains():
    c = t.ignore_exit(Probe())
    c.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        c.close()
    with pytest.raises(StopIteration):  # still suspended; let it finish
        c.throw(KeyError("k"))


def test_a_dropped_suspended_coroutine_is_closed_by_its_finalizer():
    destroyed = []
    c = t.guarded_await(lambda: destroyed.append(True), Probe())
    c.send(None)
    del c
    gc.collect()
    assert destroyed == [True]


def test_never_awaited_coroutine_warns_like_python():
    c = t.await_value(None)
    with pytest.warns(RuntimeWarning, match="coroutine 'await_value' was never awaited"):
        del c
        gc.collect()


# ---- asyncio integration -----------------------------------------------------------------


def test_asyncio_entry_points_accept_bridged_coroutines():
    async def main():
        task = asyncio.create_task(t.await_value(py_value("task")))
        gathered = await asyncio.gather(t.await_value(py_value(1)), t.await_value(py_value(2)))
        waited = await asyncio.wait_for(t.await_value(py_value("wait_for")), 5)
        shielded = await asyncio.shield(t.await_value(py_value("shield")))
        return await task, gathered, waited, shielded

    assert asyncio.run(main()) == ("task", [1, 2], "wait_for", "shield")
    assert asyncio.run(t.await_value(py_value("run"))) == "run"


@pytest.mark.asyncio
async def test_contextvars_of_the_task_are_current_in_cpp():
    var = contextvars.ContextVar("var")
    var.set("outer")
    assert await t.context_roundtrip(var, "inner", asyncio.sleep(0)) == ("outer", "inner")
    assert var.get() == "inner"  # awaited directly: same context, as in Python
    var.set("outer")
    result = await asyncio.create_task(t.context_roundtrip(var, "task", asyncio.sleep(0)))
    assert result == ("outer", "task")
    assert var.get() == "outer"  # the task ran in a copy


# ---- cancellation ------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_task_cancel_reaches_cpp_and_the_same_error_propagates_after_awaited_cleanup():
    log = []
    cleanup_ran = asyncio.Event()

    async def cleanup():
        await asyncio.sleep(0)
        cleanup_ran.set()

    task = asyncio.create_task(t.cleanup_after_cancel(asyncio.sleep(10), cleanup, log))
    await asyncio.sleep(0)
    task.cancel("stop now")
    with pytest.raises(asyncio.CancelledError) as info:
        await task
    assert log[0][0] == "cancelled" and log[1] == "cleaned"
    assert cleanup_ran.is_set()
    assert log[0][1].args == ("stop now",)
    assert task.cancelled()


@pytest.mark.asyncio
async def test_the_cancelled_error_object_itself_leaves_cpp():
    log = []

    async def no_cleanup():
        return None

    coro = t.cleanup_after_cancel(Probe(), no_cleanup, log)
    coro.send(None)
    err = asyncio.CancelledError("mine")
    with pytest.raises(asyncio.CancelledError) as info:
        coro.throw(err)
    assert info.value is err and log[0] == ("cancelled", err)


@pytest.mark.asyncio
async def test_ordinary_error_catch_never_swallows_cancellation():
    task = asyncio.create_task(t.catch_ordinary_error(asyncio.sleep(10)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def _noop():
    await asyncio.sleep(0)


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["wait_for", "timeout", "taskgroup"])
async def test_timeouts_and_task_groups_cancel_through_cpp(how):
    log = []
    coro = t.cleanup_after_cancel(asyncio.sleep(10), _noop, log)
    if how == "wait_for":
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(coro, 0.01)
    elif how == "timeout":
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.01):
                await coro
    else:
        async def sibling():
            await asyncio.sleep(0.01)
            raise ValueError("sibling failed")

        with pytest.raises(ExceptionGroup) as info:
            async with asyncio.TaskGroup() as tg:
                tg.create_task(coro)
                tg.create_task(sibling())
        assert info.group_contains(ValueError) if hasattr(info, "group_contains") else True
    assert [entry if isinstance(entry, str) else entry[0] for entry in log] == ["cancelled", "cleaned"]


# ---- helpers: async with, try/finally -------------------------------------------------------


class Recorder:
    def __init__(self, suppress=False):
        self.suppress = suppress
        self.events = []

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.events.append("enter")
        return "value"

    async def __aexit__(self, et, ev, tb):
        await asyncio.sleep(0)
        self.events.append(("exit", et, ev))
        return self.suppress


@pytest.mark.asyncio
async def test_async_with_helper_passes_exceptions_to_aexit():
    cm = Recorder()

    async def body(value):
        return value.upper()

    assert await t.enter_context(cm, body) == "VALUE"
    assert cm.events == ["enter", ("exit", None, None)]

    err = ValueError("inside")

    async def fails(value):
        raise err

    cm = Recorder()
    with pytest.raises(ValueError) as info:
        await t.enter_context(cm, fails)
    assert info.value is err and cm.events[1] == ("exit", ValueError, err)

    cm = Recorder(suppress=True)
    assert await t.enter_context(cm, fails) is None


@pytest.mark.asyncio
async def test_async_with_helper_passes_cancellation_to_aexit():
    cm = Recorder()

    async def sleeps(value):
        await asyncio.sleep(10)

    task = asyncio.create_task(t.enter_context(cm, sleeps))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert cm.events[1][1] is asyncio.CancelledError


@pytest.mark.asyncio
async def test_try_finally_helper_awaits_cleanup_on_every_path():
    events = []

    async def cleanup():
        await asyncio.sleep(0)
        events.append("cleanup")

    async def ok():
        return "ok"

    async def bad():
        raise KeyError("body")

    assert await t.with_finally(ok, cleanup) == "ok"
    with pytest.raises(KeyError):
        await t.with_finally(bad, cleanup)
    assert events == ["cleanup", "cleanup"]

    async def cleanup_fails():
        raise OSError("cleanup")

    with pytest.raises(OSError) as info:
        await t.with_finally(bad, cleanup_fails)
    assert isinstance(info.value.__context__, KeyError)


# ---- references --------------------------------------------------------------------------


def test_no_reference_leaks_over_awaits_cancellations_and_errors():
    # Counted in a fresh interpreter, where nothing but these rounds runs.
    before, after = allocated_blocks(
        """
        import asyncio, gc, sys
        from vindra_tools import _testing as t

        async def failing(exc):
            await asyncio.sleep(0)
            raise exc

        async def noop():
            await asyncio.sleep(0)

        async def one_round():
            loop = asyncio.get_running_loop()
            done = loop.create_future()
            done.set_result(1)
            await t.await_same(done, 2000)
            await t.await_repeatedly(lambda: asyncio.sleep(0), 50)
            for _ in range(50):
                task = asyncio.create_task(t.cleanup_after_cancel(asyncio.sleep(10), noop, []))
                await asyncio.sleep(0)
                task.cancel()
                try:
                    await task
                except asyncio.CancelledError:
                    pass
                await t.catch_ordinary_error(failing(ValueError("x")))
                try:
                    await t.await_value(failing(KeyError("y")))
                except KeyError:
                    pass
                try:
                    await t.throw_cpp_after("runtime", done)
                except RuntimeError:
                    pass

        def measure():
            gc.collect()
            return sys.getallocatedblocks()

        loop = asyncio.new_event_loop()
        # Interpreter caches (free lists, asyncio internals) settle over the first rounds
        # and the collections between them: after a single collection, a fresh interpreter
        # can still grow by over a hundred blocks in the next six rounds.
        for _ in range(5):
            for _ in range(6):
                loop.run_until_complete(one_round())
            measure()
        before = measure()
        for _ in range(6):
            loop.run_until_complete(one_round())
        after = measure()
        loop.close()
        print(before, after)
        """
    )
    # Six rounds hold about 12000 awaits, 300 cancellations and 900 errors; a leak of
    # one block per cancellation or error would show as well over a thousand.
    assert after - before < 150, after - before


# ---- the protocol, step by step, against CPython's own coroutines --------------------------


class Stubborn:
    """An awaitable whose delegate fails in throw() and close() with errors of its own."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "waiting"

    def send(self, value):
        return "waiting"

    def throw(self, *args):
        raise OSError("from the delegate's throw")

    def close(self):
        raise OSError("from the delegate's close")


async def py_await_value(awaitable):
    return await awaitable


def outcomes(coro, steps):
    """Apply send/throw/close steps; record what each one did."""
    seen = []
    for step, *arg in steps:
        try:
            if step == "close":
                seen.append(("returned", coro.close()))
                continue
            value = getattr(coro, step)(*arg)
            seen.append(("yielded", value))
        except StopIteration as stop:
            seen.append(("returned", stop.value))
        except BaseException as e:
            context = type(e.__context__).__name__ if e.__context__ is not None else None
            seen.append(("raised", type(e).__name__, str(e), context))
    return seen


def done_awaitable():
    return asyncio.sleep(0, "done")


class Bare:
    """An awaitable whose iterator has neither throw() nor close()."""

    def __await__(self):
        return iter(["waiting", "again"])


@pytest.mark.parametrize(
    "awaitable, steps",
    [
        # A finished coroutine cannot be thrown into; close stays quiet.
        (done_awaitable, [("send", None), ("send", None), ("throw", KeyError("late")), ("close",)]),
        # Thrown into before it started: it ends at once, then cannot be reused.
        (Probe, [("throw", ValueError("early")), ("send", None), ("close",)]),
        # Closed before it started: quiet, then cannot be reused.
        (Probe, [("close",), ("send", None), ("throw", KeyError("late"))]),
        # The delegate's own failures in throw() and close() reach the body and leave it.
        (Stubborn, [("send", None), ("throw", KeyError("k")), ("send", None)]),
        (Stubborn, [("send", None), ("close",), ("close",)]),
        # Without throw()/close() on the delegate, the exception goes straight to the body;
        # a StopIteration leaving the body becomes RuntimeError.
        (Bare, [("send", None), ("throw", StopIteration("v")), ("send", None)]),
        (Bare, [("send", None), ("close",), ("send", None)]),
        (Bare, [("send", None), ("send", None), ("send", None)]),
    ],
    ids=[
        "finished", "thrown-before-start", "closed-before-start", "delegate-throw-fails", "delegate-close-fails",
        "stop-iteration-in-body", "close-without-delegate-close", "delegate-exhausted",
    ],
)
def test_protocol_steps_match_cpython_coroutines(awaitable, steps):
    expected = outcomes(py_await_value(awaitable()), steps)
    assert outcomes(t.await_value(awaitable()), steps) == expected


@pytest.mark.asyncio
async def test_a_python_coroutine_that_is_being_awaited_already_cannot_be_awaited_again():
    async def slow():
        await asyncio.sleep(0.05)
        return "slow"

    inner = slow()
    first = asyncio.ensure_future(py_await_value(inner))
    await asyncio.sleep(0)
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        await t.await_value(inner)
    assert await first == "slow"


# ---- finalizers and the garbage collector ------------------------------------------------------


def test_never_awaited_warning_names_the_coroutine_as_its_source():
    # The collection below is process-wide: it finalizes whatever earlier tests left in
    # cycles (unclosed sockets and transports of the servers run in threads), and those
    # threads may warn meanwhile. That garbage goes first, and of what the window records
    # only the warnings whose source is this coroutine count.
    gc.collect()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c = t.await_value(None)
        ident = id(c)
        del c
        gc.collect()
    # The warning keeps its source alive, so no other object can have taken its address.
    mine = [w for w in caught if w.source is not None and id(w.source) == ident]
    assert len(mine) == 1, [(w.category.__name__, str(w.message), w.source) for w in caught]
    (w,) = mine
    # As for CPython's coroutines: the warning keeps the coroutine (tracemalloc shows
    # where it was made), which brings it back to life; it must stay a tracked object.
    assert w.category is RuntimeWarning and str(w.message) == "coroutine 'await_value' was never awaited"
    assert w.source.__qualname__ == "await_value" and w.filename == __file__
    assert gc.is_tracked(w.source)


def test_weak_references_are_dead_when_the_finalizer_runs():
    seen = []
    c = t.guarded_await(lambda: seen.append(ref()), Probe())
    ref = weakref.ref(c)
    c.send(None)
    del c
    gc.collect()
    assert seen == [None]
def _awaits_result_of_call(fut):
    return t.await_repeatedly(lambda: fut, 1)


@pytest.mark.parametrize(
    "make",
    [py_await_value, t.await_value, _awaits_result_of_call, t.outer_task],
    ids=["python", "parameter", "call-result", "nested-task"],
)
def test_a_pending_task_in_a_reference_cycle_is_collected(make):
    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(make(fut))
        await asyncio.sleep(0)
        # task -> coroutine -> future -> done callback -> task, and nothing else.
        ref = weakref.ref(task)
        del task, fut
        gc.collect()
        return ref() is None

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending"
    try:
        assert loop.run_until_complete(main())
    finally:
        loop.close()


class FailingExit(Recorder):
    """__aexit__ fails itself, or answers with a value whose truth cannot be told."""

    def __init__(self, how):
        super().__init__()
        self.how = how

    async def __aexit__(self, et, ev, tb):
        await super().__aexit__(et, ev, tb)
        if self.how == "raises":
            raise OSError("exit failed")
        return self

    def __bool__(self):
        raise ZeroDivisionError("no truth")


async def py_enter_context(cm, body):
    async with cm as value:
        return await body(value)


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["raises", "bad-truth"])
async def test_async_with_helper_chains_a_failing_exit_to_the_body_error_like_python(how):
    async def fails(value):
        raise KeyError("body")

    def run(enter):
        async def go():
            try:
                await enter(FailingExit(how), fails)
            except BaseException as e:
                return type(e), type(e.__context__)
            return None

        return go()

    expected = await run(py_enter_context)
    assert expected[1] is KeyError
    assert await run(t.enter_context) == expected


class EnterOnly:
    async def __aenter__(self):
        return self


@pytest.mark.asyncio
@pytest.mark.parametrize("cm", [5, EnterOnly()], ids=["not-a-context-manager", "no-aexit"])
async def test_async_with_helper_refuses_what_is_not_an_async_context_manager_like_python(cm):
    async def body(value):
        return value

    with pytest.raises(TypeError) as expected:
        await py_enter_context(cm, body)
    with pytest.raises(TypeError) as info:
        await t.enter_context(cm, body)
    assert str(info.value) == str(expected.value)
