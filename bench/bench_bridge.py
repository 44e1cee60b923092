"""Cost of the coroutine bridge and of declared functions, as ratios against Python.

Needs a test build (it uses the internal `vindra_tools._testing` module):
    VT_BUILD_TESTING=ON pip install --no-build-isolation -Cbuild-dir=build/dev -e .
    python bench/bench_bridge.py
"""

import asyncio
import time
import types

from vindra_tools import _testing as t

N_AWAITS = 100_000
N_CALLS = 1_000_000
REPEATS = 5


def best(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def drive(coro):
    """Run a coroutine to completion by hand, so only coroutine machinery is timed."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


@types.coroutine
def yield_once():
    yield


async def py_await_same(awaitable, count):
    for _ in range(count):
        await awaitable
    return count


async def py_await_repeatedly(factory, count):
    for _ in range(count):
        await factory()
    return count


def py_first_of(a, b):
    return a


async def py_async_echo(x, delay=0):
    await asyncio.sleep(delay)
    return x


def row(label, bridged, python):
    ratio = bridged / python
    print(f"{label:<58} {bridged * 1e3:9.1f} ms {python * 1e3:9.1f} ms {ratio:7.2f}")
    return ratio


def main():
    loop = asyncio.new_event_loop()
    done = loop.create_future()
    done.set_result(1)

    print(f"{'measurement':<58} {'bridged':>12} {'python':>12} {'ratio':>7}")
    ratios = {}
    ratios["done"] = row(
        f"{N_AWAITS} awaits of one completed Future",
        best(lambda: drive(t.await_same(done, N_AWAITS))),
        best(lambda: drive(py_await_same(done, N_AWAITS))),
    )
    ratios["yield"] = row(
        f"{N_AWAITS} awaits that each suspend once",
        best(lambda: drive(t.await_repeatedly(yield_once, N_AWAITS))),
        best(lambda: drive(py_await_repeatedly(yield_once, N_AWAITS))),
    )
    ratios["sleep"] = row(
        f"{N_AWAITS // 10} awaits of asyncio.sleep(0) on the event loop",
        best(lambda: loop.run_until_complete(t.await_repeatedly(lambda: asyncio.sleep(0), N_AWAITS // 10))),
        best(lambda: loop.run_until_complete(py_await_repeatedly(lambda: asyncio.sleep(0), N_AWAITS // 10))),
    )

    def call_declared():
        f = t.first_of
        for _ in range(N_CALLS):
            f(1, 2)

    def call_python():
        f = py_first_of
        for _ in range(N_CALLS):
            f(1, 2)

    ratios["call"] = row(f"{N_CALLS} calls of a two-argument function", best(call_declared), best(call_python))

    async def many_declared():
        f = t.async_echo
        for _ in range(N_AWAITS):
            await f(1)

    async def many_python():
        f = py_async_echo
        for _ in range(N_AWAITS):
            await f(1)

    row(
        f"{N_AWAITS} calls+awaits of an async function (sleep(0) inside)",
        best(lambda: drive(many_declared())),
        best(lambda: drive(many_python())),
    )
    loop.close()
    print()
    print(f"await through a bridged coroutine: {max(ratios['done'], ratios['yield']):.2f}x Python (target <= 1.0)")
    print(f"declared function call:            {ratios['call']:.2f}x Python (target <= 1.5)")


if __name__ == "__main__":
    main()
