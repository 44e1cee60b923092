"""Cancellation and termination against the local AgentCore endpoint, through the real
aioboto3 client: a cancelled terminate or a cancelled first execution leaves no session
running on the endpoint, its clean-up holds the caller within one cap, and a terminate
ends the calls still in flight on the sandbox instead of closing the client under them.
Last, on the SDK-level fake: a cancellation that an SDK call catches and turns into an
ordinary error, which no endpoint can make it do, is still what the caller gets.

The races are timing-dependent, so each is a bounded loop of rounds whose cancellation
lands at a different point; every round must come out clean."""

import asyncio

import pytest
from botocore.exceptions import ConnectionClosedError

from vindra_inference.schema import Attachment
from vindra_tools.code_interpreter.code_sandbox import ExecutionStatus

from bedrock_support import Reply, settle, stream_reply

pytestmark = pytest.mark.asyncio

START, STOP, INVOKE = "StartCodeInterpreterSession", "StopCodeInterpreterSession", "InvokeCodeInterpreter"
ROUNDS = 25


async def spin(iterations):
    for _ in range(iterations):
        await asyncio.sleep(0)


async def until(condition, limit=10.0, what="the endpoint never saw the request"):
    loop = asyncio.get_running_loop()
    give_up = loop.time() + limit
    while not condition():
        assert loop.time() < give_up, what
        await asyncio.sleep(0.001)


async def test_cancelled_terminate_leaves_no_session_running(backend, agentcore_server, records):
    left_running = []
    for round_ in range(ROUNDS):
        sandbox = backend.BedrockAgentCoreSandbox()
        await sandbox.execute_code("pass")
        session_id = sandbox.sandbox_id
        ending = asyncio.ensure_future(sandbox.terminate())
        # Land the cancellation at a different point of the stop in each round: before the
        # request is written, while it is on the wire, as its answer comes back.
        await spin(1 + round_ * 3)
        ending.cancel()
        try:
            await ending
        except asyncio.CancelledError:
            pass
        if session_id in agentcore_server.active_sessions():
            left_running.append((round_, [r.getMessage() for r in records("WARNING")]))
            await sandbox.terminate()  # whatever it can still do
            agentcore_server.stop_all_sessions()
        elif sandbox._client_context is not None:
            # The cancellation landed in the client's close, after the stop: the fields
            # are kept for a later terminate, which finishes the close.
            await sandbox.terminate()
        assert sandbox._client_context is None and sandbox.sandbox_id is None
    assert left_running == [], f"sessions left running in {len(left_running)} of {ROUNDS} rounds"


async def test_cancelled_terminate_still_propagates(backend, agentcore_server):
    sandbox = backend.BedrockAgentCoreSandbox()
    await sandbox.execute_code("pass")
    ending = asyncio.ensure_future(sandbox.terminate())
    await until(lambda: agentcore_server.calls(STOP))
    ending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await ending
    assert agentcore_server.active_sessions() == []
    assert sandbox._client_context is None


async def test_cancelled_first_execution_leaves_no_session_running(backend, agentcore_server, records):
    left_running, not_idle = [], []
    for round_ in range(ROUNDS):
        sandbox = backend.BedrockAgentCoreSandbox()
        starts = len(agentcore_server.calls(START))
        run = asyncio.ensure_future(sandbox.execute_code("print(1)"))
        # The start request has reached the endpoint: the session exists there, and its
        # reply is on the way back when the cancellation lands.
        await until(lambda: len(agentcore_server.calls(START)) > starts)
        await spin(round_ % 5)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        # A start that completed before the cancellation landed is the sandbox's own
        # session (the cancellation then reached the run): it is not left behind, and
        # terminate ends it. Any other running session is.
        if sandbox._is_started:
            await sandbox.terminate()
        elif sandbox._client_context is not None:
            not_idle.append(round_)
        if agentcore_server.active_sessions():
            left_running.append(round_)
            agentcore_server.stop_all_sessions()
    assert left_running == [], f"sessions left running in {len(left_running)} of {ROUNDS} rounds"
    assert not_idle == [], f"sandbox not back to idle in {len(not_idle)} of {ROUNDS} rounds"
    assert records("ERROR") == []


async def test_a_cancelled_first_execution_is_not_reported_as_a_start_failure(backend, agentcore_server):
    sandbox = backend.BedrockAgentCoreSandbox()
    run = asyncio.ensure_future(sandbox.execute_code("print(1)"))
    await until(lambda: agentcore_server.calls(START))
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    # The sandbox starts afresh afterwards.
    assert (await sandbox.execute_code("print(2)")).stdout == "2\n"
    await sandbox.terminate()
    assert agentcore_server.active_sessions() == []


@pytest.mark.parametrize("call", ["execute_code", "execute_command", "download_file"])
async def test_terminate_ends_calls_in_flight(backend, agentcore_server, call):
    tool = {"execute_code": "executeCode", "execute_command": "executeCode", "download_file": "readFiles"}[call]
    hanging = []
    for round_ in range(ROUNDS):
        sandbox = backend.BedrockAgentCoreSandbox()
        await sandbox.execute_code("open('f.txt', 'w').write('f')")
        # The endpoint holds the request open and never answers, as a stuck service might.
        agentcore_server.stall(tool=tool, before_headers=bool(round_ % 2))
        sent = len(agentcore_server.calls(INVOKE, tool))
        if call == "execute_code":
            running = asyncio.ensure_future(sandbox.execute_code("print(1)", timeout=0))
        elif call == "execute_command":
            running = asyncio.ensure_future(sandbox.execute_command("echo 1", timeout=0))
        else:
            running = asyncio.ensure_future(sandbox.download_file("f.txt", timeout=3600))
        await until(lambda: len(agentcore_server.calls(INVOKE, tool)) > sent)
        await spin(round_ % 4)
        await sandbox.terminate(timeout=2)
        done, _ = await asyncio.wait({running}, timeout=5)
        if not done:
            hanging.append(round_)
            running.cancel()
        elif call == "download_file":
            assert running.result() is None
        else:
            # The code may have run: the outcome is open, and says why.
            outcome = running.result()
            assert outcome.status is ExecutionStatus.UNKNOWN, outcome
            assert outcome.error == "The sandbox was terminated while this call was in flight"
        agentcore_server.release_stalls()
        assert agentcore_server.active_sessions() == []
    assert hanging == [], f"calls left waiting in {len(hanging)} of {ROUNDS} rounds"


# ---- how long a cancelled caller is held -------------------------------------------------
#
# The clean-up a cancellation starts holds the caller at most the sandbox-kill cap in all,
# a second cancellation releases it at once, and what is left runs on in the background.
# The cap is shortened here so that the tests stay quick; the service's late answers are
# held back by the endpoint until the test releases them.

CAP = 2.0


@pytest.fixture
def cap(backend, monkeypatch):
    monkeypatch.setattr(backend, "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", CAP)
    return CAP


async def first_execution_under_deadline(sandbox, deadline=0.3):
    """Runs a first execution under an enclosing deadline; (the task, the loop time at
    which the deadline expires)."""
    loop = asyncio.get_running_loop()
    expires = loop.time() + deadline

    async def run():
        async with asyncio.timeout_at(expires):
            await sandbox.execute_code("print(1)")

    return asyncio.ensure_future(run()), expires


async def test_start_reply_wait_and_stop_share_one_cap(backend, agentcore_server, cap, records):
    # The start's reply comes late, well within the cap, and the stop of its session then
    # waits for its answer: the caller is held by both together for at most the cap.
    agentcore_server.late(START)
    agentcore_server.late(STOP)
    sandbox = backend.BedrockAgentCoreSandbox()
    loop = asyncio.get_running_loop()
    run, expires = await first_execution_under_deadline(sandbox)
    loop.call_at(expires + 0.8 * cap, agentcore_server.release_stalls)
    with pytest.raises(TimeoutError):
        await run
    held = loop.time() - expires
    assert held < cap + 1.0, f"held {held:.1f} s past the deadline; the cap is {cap} s"
    # The stop was sent for the session the late reply named; its answer is still awaited
    # in the background, which a terminate meanwhile waits for instead of racing it.
    await until(lambda: agentcore_server.calls(STOP))
    assert agentcore_server.active_sessions() == []
    assert sandbox._client_context is not None and not sandbox._teardown.done()
    ending = asyncio.ensure_future(sandbox.terminate())
    await spin(20)
    assert not ending.done()
    agentcore_server.release_stalls()
    await asyncio.wait_for(ending, 10)
    assert sandbox._client_context is None and sandbox.sandbox_id is None
    assert len(agentcore_server.calls(STOP)) == 1
    assert records("ERROR") == []


async def test_start_reply_after_the_caller_was_released_is_still_stopped(backend, agentcore_server, cap, records):
    agentcore_server.late(START)
    sandbox = backend.BedrockAgentCoreSandbox()
    loop = asyncio.get_running_loop()
    run, expires = await first_execution_under_deadline(sandbox)
    with pytest.raises(TimeoutError):
        await run
    held = loop.time() - expires
    assert held < cap + 1.0, f"held {held:.1f} s past the deadline; the cap is {cap} s"
    (late,) = agentcore_server.active_sessions()
    # The sandbox is usable meanwhile: a next execution starts a session of its own, and a
    # terminate stops that one without waiting for the clean-up of the other.
    assert (await sandbox.execute_code("print(2)")).stdout == "2\n"
    own = sandbox.sandbox_id
    assert own != late
    await asyncio.wait_for(sandbox.terminate(), 5)
    assert agentcore_server.active_sessions() == [late] and sandbox.sandbox_id is None
    agentcore_server.release_stalls()
    await until(lambda: late not in agentcore_server.active_sessions(), what="the late session was left running")
    assert agentcore_server.active_sessions() == []
    assert records("ERROR") == []


@pytest.mark.parametrize("call", ["first execution", "terminate"])
async def test_a_second_cancellation_releases_the_caller_at_once(backend, agentcore_server, records, call):
    # The cap is left at its 10 s: the service's answer is held for longer than the test.
    sandbox = backend.BedrockAgentCoreSandbox()
    if call == "terminate":
        await sandbox.execute_code("pass")
        agentcore_server.late(STOP)
        running = asyncio.ensure_future(sandbox.terminate())
        await until(lambda: agentcore_server.calls(STOP))
    else:
        agentcore_server.late(START)
        running = asyncio.ensure_future(sandbox.execute_code("print(1)"))
        await until(lambda: agentcore_server.active_sessions())
    running.cancel()
    await asyncio.sleep(0.2)
    assert not running.done()  # the first cancellation waits for the answer the service owes
    loop = asyncio.get_running_loop()
    released_from = loop.time()
    running.cancel()
    with pytest.raises(asyncio.CancelledError):
        await running
    held = loop.time() - released_from
    assert held < 1.0, f"held {held:.1f} s after the second cancellation"
    # The rest goes on in the background and ends what it was started for.
    assert not sandbox._teardown.done()
    agentcore_server.release_stalls()
    await asyncio.wait_for(sandbox._teardown, 10)
    assert agentcore_server.active_sessions() == []
    assert sandbox._client_context is None and sandbox.sandbox_id is None
    assert len(agentcore_server.calls(STOP)) == 1
    assert records("ERROR") == []


# ---- a cancellation an SDK call swallows -------------------------------------------------


def swallowed():
    return ConnectionClosedError(endpoint_url="https://bedrock-agentcore.us-east-1.amazonaws.com")


async def swallowing(path, make_sandbox, client):
    """A sandbox whose SDK call on `path` waits until it is cancelled and then raises an
    ordinary botocore error instead; (the call to make, a condition true once the SDK call
    is waiting)."""
    never = asyncio.Event()
    options = {}
    if path in ("client entry", "client exit"):
        options = {{"client entry": "enter_gate", "client exit": "exit_gate"}[path]: never, "swallow": swallowed()}
    sandbox = make_sandbox(session_options=options)
    # A start given up by its own deadline ends the clean-up of a cancelled first
    # execution, which would otherwise wait for a reply that never comes.
    sandbox._SESSION_START_TIMEOUT = 0.3
    if path not in ("session start", "client entry"):
        await sandbox.execute_code("pass")
    reply = Reply(gate=never, swallow=swallowed())
    context = sandbox.aioboto3_session.contexts[-1] if sandbox.aioboto3_session.contexts else None
    if path in ("execute_code", "execute_command", "upload", "download"):
        tool = {"upload": "writeFiles", "download": "readFiles"}.get(path, "executeCode")
        client.script(tool, reply)
        reached = reply.started.is_set
    elif path == "stream":
        client.script("executeCode", stream_reply(gate=never, swallow=swallowed()))
        reached = lambda: client.streams  # noqa: E731
    elif path == "session start":
        client.starts.append(reply)
        reached = reply.started.is_set
    elif path == "stop":
        client.stops.append(reply)
        reached = reply.started.is_set
    elif path == "client entry":
        reached = lambda: sandbox.aioboto3_session.contexts and sandbox.aioboto3_session.contexts[0].entered  # noqa
    else:
        reached = lambda: context.exits  # noqa: E731
    calls = {
        "execute_code": lambda: sandbox.execute_code("print(1)"),
        "stream": lambda: sandbox.execute_code("print(1)"),
        "execute_command": lambda: sandbox.execute_command("echo 1"),
        "upload": lambda: sandbox.execute_code("print(1)", files=[Attachment(filename="a.txt", data=b"a")]),
        "download": lambda: sandbox.download_file("a.txt"),
        "session start": lambda: sandbox.execute_code("print(1)"),
        "client entry": lambda: sandbox.execute_code("print(1)"),
        # A budget that ends the stop or close the SDK holds, so that the caller's wait
        # for its clean-up is short.
        "stop": lambda: sandbox.terminate(timeout=0.3),
        "client exit": lambda: sandbox.terminate(timeout=0.3),
    }
    return calls[path], reached


SWALLOWING = ["execute_code", "stream", "execute_command", "upload", "download", "session start", "client entry",
              "stop", "client exit"]


@pytest.mark.parametrize("how", ["task.cancel", "asyncio.timeout"])
@pytest.mark.parametrize("path", SWALLOWING)
async def test_a_cancellation_an_sdk_call_swallows_is_not_lost(make_sandbox, client, records, path, how):
    call, reached = await swallowing(path, make_sandbox, client)
    if how == "task.cancel":
        running = asyncio.ensure_future(call())
        await settle(reached)
        await asyncio.sleep(0.01)
        running.cancel()
        expected = asyncio.CancelledError
    else:
        async def under_deadline():
            async with asyncio.timeout(0.2):
                return await call()

        running = asyncio.ensure_future(under_deadline())
        expected = TimeoutError
    done, _ = await asyncio.wait({running}, timeout=10)
    assert done, "the caller was never released"
    try:
        outcome = running.result()
    except BaseException as caught:  # noqa: BLE001 - the outcome is what is checked
        outcome = caught
    assert isinstance(outcome, expected), f"the cancellation was lost: {outcome!r}"
    assert records("ERROR") == []
