"""Cancellation of the Lite backend against the local OpenSandbox server through the
REAL SDK: a cancelled call never reports a result, a cancelled create leaves no
sandbox, and a terminate whose kill landed can always be finished."""
import asyncio
import logging

import pytest

from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite

from cancel_trials import (OPERATIONS, cancel_around_completion, cancel_creates, ended, held_after_a_second_cancel,
                           lost, operation, start, swallowed_cancellations, wait_until)

aio = pytest.mark.asyncio
LOGGER = "vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox"


@aio
@pytest.mark.parametrize("name", OPERATIONS)
async def test_a_cancel_around_completion_is_never_lost(opensandbox_server, name):
    sandbox = await start(opensandbox_server, OpenSandboxLite)
    try:
        call = await operation(sandbox, name)
        trials = await cancel_around_completion(call)
    finally:
        await sandbox.terminate()
    print(name, trials)
    assert trials.lost == 0, str(trials)


# Each SDK call under an operation, made to catch the caller's cancellation and fail.
SWALLOWING = ["execute_code relay", "execute_code cell write", "execute_code upload", "settle after a timeout",
              "execute_command", "download_file", "create probe", "create launch", "terminate", "terminate on its last attempt",
              "terminate close"]


@aio
@pytest.mark.parametrize("path", SWALLOWING)
async def test_a_cancellation_that_a_failing_sdk_call_swallowed_still_reaches_the_caller(opensandbox_server, path):
    outcomes = await swallowed_cancellations(opensandbox_server, OpenSandboxLite, path)
    assert not lost(outcomes), outcomes


@aio
async def test_a_cancelled_create_leaves_no_sandbox(opensandbox_server):
    trials = await cancel_creates(opensandbox_server, OpenSandboxLite)
    print(trials)
    assert trials.cancelled and trials.left == 0, str(trials)


@aio
@pytest.mark.parametrize("how", ["cancelled after the kill landed", "ended by the server"])
async def test_a_sandbox_that_is_gone_is_terminated(opensandbox_server, caplog, how):
    server = opensandbox_server
    sandbox = await start(server, OpenSandboxLite)
    sandbox_id = sandbox.sandbox_id
    if how == "ended by the server":
        await asyncio.to_thread(server.end_sandbox, sandbox_id)
    else:
        server.switches.late("kill_sandbox", 5)
        ending = asyncio.ensure_future(sandbox.terminate())
        await wait_until(lambda: ended(server, sandbox_id))
        ending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await ending
        assert sandbox.sandbox_id == sandbox_id
        server.switches.reset()
    caplog.set_level(logging.INFO, logger=LOGGER)
    await sandbox.terminate()
    assert sandbox._sandbox is None and sandbox.sandbox_id is None
    found, = [r for r in caplog.records if r.name == LOGGER and sandbox_id in r.getMessage()]
    assert found.levelno == logging.INFO


@aio
async def test_a_second_cancel_of_a_create_during_its_package_install_releases_the_caller(opensandbox_server,
                                                                                          monkeypatch):
    # The relay's interrupt and the kill each answer 20 s late; the second cancel must not
    # leave the caller waiting for either. Well under the 20 s, with room for a loaded
    # machine's latency.
    held = await held_after_a_second_cancel(opensandbox_server, OpenSandboxLite, monkeypatch)
    assert held < 8, f"held {held:.1f} s after the second cancel"
