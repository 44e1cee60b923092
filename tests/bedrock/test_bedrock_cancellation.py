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
from vindra_tools.code_interpreter.code_sandbox import ExecutionStatus, SandboxStartError

from bedrock_support import Reply, settle, stream_reply

pytestmark = pytest.mark.asyncio

START, STOP, INVOKE = "StartCodeInterpreterSession", "StopCodeInterpreterSession", "InvokeCodeInterpreter"
ROUNDS = 25


async def spin(iterations):
    for _ in range(iterations):
        await asyncio.sleep(0)


async def until(condition, limit=30.0, what="the endpoint never saw the request"):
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


async def first_execution_past_its_start(backend, server, steps):
    """A new sandbox and its first execution, running: the start request has reached the
    endpoint (the session exists there) and the loop has then run `steps` more steps, so
    that its reply is on the way back, or already in."""
    sandbox = backend.BedrockAgentCoreSandbox()
    starts = len(server.calls(START))
    run = asyncio.ensure_future(sandbox.execute_code("print(1)"))
    await until(lambda: len(server.calls(START)) > starts)
    await spin(steps)
    return sandbox, run


async def test_cancelled_first_execution_leaves_no_session_running(backend, agentcore_server, records):
    left_running, not_idle = [], []
    for round_ in range(ROUNDS):
        sandbox, run = await first_execution_past_its_start(backend, agentcore_server, round_ % 5)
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
        done, _ = await asyncio.wait({running}, timeout=15)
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
# held back by the endpoint until the test releases them. Each wait is measured from the
# cancellation, delivered once the start request is on the wire (making the client can take
# seconds on a loaded machine), and the slack over the cap stays well below what the fault
# would add.

CAP = 3.0
SLACK = 1.5


@pytest.fixture
def cap(backend, monkeypatch):
    monkeypatch.setattr(backend, "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", CAP)
    return CAP


async def first_execution_cut_on_the_wire(sandbox, server):
    """Runs a first execution under an enclosing deadline that expires as soon as its
    session start has reached the endpoint; (the task, the loop time of the expiry)."""
    scope = asyncio.timeout(None)

    async def run():
        async with scope:
            await sandbox.execute_code("print(1)")

    running = asyncio.ensure_future(run())
    await until(lambda: server.calls(START) or running.done())
    assert not running.done(), running
    expires = asyncio.get_running_loop().time()
    scope.reschedule(expires)
    return running, expires


async def test_start_reply_wait_and_stop_share_one_cap(backend, agentcore_server, cap, records):
    # The start's reply comes late, well within the cap, and the stop of its session then
    # waits for its answer: the caller is held by both together for at most the cap, where
    # one after the other they would hold it for the reply's delay and the stop's budget.
    start_held = agentcore_server.late(START)
    agentcore_server.late(STOP)
    sandbox = backend.BedrockAgentCoreSandbox()
    loop = asyncio.get_running_loop()
    run, expires = await first_execution_cut_on_the_wire(sandbox, agentcore_server)
    loop.call_at(expires + 0.9 * cap, start_held.release)
    with pytest.raises(TimeoutError):
        await run
    held = loop.time() - expires
    assert held < cap + SLACK, f"held {held:.1f} s past the deadline; the cap is {cap} s"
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
    run, expires = await first_execution_cut_on_the_wire(sandbox, agentcore_server)
    with pytest.raises(TimeoutError):
        await run
    held = loop.time() - expires
    assert held < cap + SLACK, f"held {held:.1f} s past the deadline; the cap is {cap} s"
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
    # Against the 10 s the first cancellation alone would hold it.
    assert held < 3.0, f"held {held:.1f} s after the second cancellation"
    # The rest goes on in the background and ends what it was started for.
    assert not sandbox._teardown.done()
    agentcore_server.release_stalls()
    await asyncio.wait_for(sandbox._teardown, 10)
    assert agentcore_server.active_sessions() == []
    assert sandbox._client_context is None and sandbox.sandbox_id is None
    assert len(agentcore_server.calls(STOP)) == 1
    assert records("ERROR") == []


# ---- what a terminate or a clean-up acts on -------------------------------------------------
#
# Each clean-up ends the client and session it was started for and nothing else; a start
# replaces everything of the old session at once; a terminate ends what the sandbox held
# when it was called, a start still in flight included.

TERMINATED_WHILE_STARTING = "Failed to start Bedrock session: the sandbox was terminated while its session was starting"


def stopped_sessions(server):
    return [call.params["sessionId"] for call in server.calls(STOP)]


def failed_stops(records):
    return [r.getMessage() for r in records("WARNING") if "stopping session" in r.getMessage()]


async def terminate_with_its_stop_held(backend, server):
    """A sandbox with a session, and a terminate whose stop the endpoint has carried out
    and whose answer it holds back; (the sandbox, the session id, the stop's switch, the
    terminate's task)."""
    sandbox = backend.BedrockAgentCoreSandbox()
    await sandbox.execute_code("pass")
    stop_held = server.late(STOP)
    ending = asyncio.ensure_future(sandbox.terminate())
    await until(lambda: server.calls(STOP))
    return sandbox, sandbox.sandbox_id, stop_held, ending


async def test_a_terminate_that_waited_for_a_clean_up_leaves_a_later_start_alone(backend, agentcore_server, records):
    sandbox, old, stop_held, first = await terminate_with_its_stop_held(backend, agentcore_server)
    second = asyncio.ensure_future(sandbox.terminate())
    await spin(20)
    assert not second.done()  # it waits for the stop under way
    # A next execution starts a session of its own, whose start is still in flight when the
    # old session's stop is answered and both terminates go on.
    start_held = agentcore_server.late(START)
    run = asyncio.ensure_future(sandbox.execute_code("print(2)"))
    await until(lambda: len(agentcore_server.calls(START)) == 2)
    stop_held.release()
    await asyncio.wait_for(asyncio.gather(first, second), 30)
    start_held.release()
    assert (await asyncio.wait_for(run, 30)).stdout == "2\n"
    new = sandbox.sandbox_id
    assert new not in (None, old) and agentcore_server.active_sessions() == [new]
    await sandbox.terminate()
    assert stopped_sessions(agentcore_server) == [old, new]
    assert agentcore_server.active_sessions() == []
    assert failed_stops(records) == [] and records("ERROR") == []


@pytest.mark.parametrize("new_start", ["answered", "refused"])
async def test_a_new_start_carries_nothing_of_the_old_session(backend, agentcore_server, records, new_start):
    sandbox, old, stop_held, ending = await terminate_with_its_stop_held(backend, agentcore_server)
    ending.cancel()
    await asyncio.sleep(0.1)
    ending.cancel()  # released at once; the stop goes on in the background
    with pytest.raises(asyncio.CancelledError):
        await ending
    old_cleanup = sandbox._teardown
    assert not old_cleanup.done()
    if new_start == "refused":
        agentcore_server.fail("AccessDeniedException", START)
    else:
        start_held = agentcore_server.late(START)
    run = asyncio.ensure_future(sandbox.execute_code("print(2)"))
    await until(lambda: len(agentcore_server.calls(START)) == 2)
    if new_start == "answered":
        assert sandbox.sandbox_id is None  # nothing to report until the new id arrives
        start_held.release()
        assert (await asyncio.wait_for(run, 30)).stdout == "2\n"
        new = sandbox.sandbox_id
        assert new not in (None, old)
    else:
        with pytest.raises(SandboxStartError):
            await asyncio.wait_for(run, 30)
        assert sandbox.sandbox_id is None
    stop_held.release()
    await asyncio.wait_for(old_cleanup, 30)
    # The old session was stopped once, by its own clean-up, which left the new one alone.
    assert stopped_sessions(agentcore_server) == [old]
    if new_start == "answered":
        assert sandbox.sandbox_id == new
        await sandbox.terminate()
        assert stopped_sessions(agentcore_server) == [old, new]
    assert agentcore_server.active_sessions() == []
    assert failed_stops(records) == []


@pytest.mark.parametrize("reply", ["within the terminate's budget", "after it"])
async def test_a_terminate_during_a_late_start_stops_the_session_it_names(backend, agentcore_server, records, reply):
    start_held = agentcore_server.late(START)
    sandbox = backend.BedrockAgentCoreSandbox()
    run = asyncio.ensure_future(sandbox.execute_code("print(1)"))
    await until(lambda: agentcore_server.active_sessions())
    (started,) = agentcore_server.active_sessions()
    if reply == "after it":
        # The reply is handed on to the start's own deadline; the client stays open for it.
        await asyncio.wait_for(sandbox.terminate(timeout=0.3), 30)
        assert agentcore_server.active_sessions() == [started]
        start_held.release()
    else:
        ending = asyncio.ensure_future(sandbox.terminate())
        await asyncio.sleep(0.5)
        assert not ending.done()  # the reply is let in within the terminate's budget
        start_held.release()
        await asyncio.wait_for(ending, 30)
    with pytest.raises(SandboxStartError) as caught:
        await asyncio.wait_for(run, 30)
    assert str(caught.value) == TERMINATED_WHILE_STARTING
    await asyncio.wait_for(sandbox._teardown, 30)
    assert stopped_sessions(agentcore_server) == [started]
    assert agentcore_server.active_sessions() == []
    assert sandbox.sandbox_id is None and sandbox._client_context is None
    assert records("ERROR") == [] and failed_stops(records) == []
    # The sandbox starts afresh afterwards.
    assert (await sandbox.execute_code("print(2)")).stdout == "2\n"
    await sandbox.terminate()
    assert agentcore_server.active_sessions() == []


async def test_a_terminate_during_a_start_leaves_no_session_running(backend, agentcore_server, records):
    left_running, outcomes = [], set()
    for round_ in range(ROUNDS):
        # The terminate lands at a different point of the start in each round: the request
        # on the wire, its answer on the way back, just adopted.
        sandbox, run = await first_execution_past_its_start(backend, agentcore_server, round_ % 8)
        await asyncio.wait_for(sandbox.terminate(), 30)
        done, _ = await asyncio.wait({run}, timeout=30)
        assert done, f"the execution hung in round {round_}"
        try:
            outcome = run.result()
        except SandboxStartError as error:
            outcomes.add(str(error))
        else:
            # The session was started before the terminate: the run went on, or was ended.
            outcomes.add(outcome.status.value)
        if agentcore_server.active_sessions():
            left_running.append(round_)
            agentcore_server.stop_all_sessions()
        assert sandbox._client_context is None and sandbox.sandbox_id is None
    assert left_running == [], f"sessions left running in {len(left_running)} of {ROUNDS} rounds"
    assert TERMINATED_WHILE_STARTING in outcomes
    assert outcomes <= {TERMINATED_WHILE_STARTING, "success", "unknown"}, outcomes
    # A run the terminate ended is reported as such; no start or stop failed.
    assert [r.getMessage() for r in records("ERROR") if "session" in r.getMessage()] == []
    assert failed_stops(records) == []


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
