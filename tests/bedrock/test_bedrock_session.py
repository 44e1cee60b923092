"""Lazy session start, package install at start, rollback, and terminate."""

import asyncio
import re

import pytest

from vindra_tools.code_interpreter.code_sandbox import (
    ExecutionStatus,
    SandboxExecutionError,
    SandboxStartError,
    Stage,
)

from bedrock_support import Reply, client_error, run_event, settle, stream_reply

pytestmark = pytest.mark.asyncio


def assert_idle(sandbox):
    assert (sandbox._client, sandbox._client_context, sandbox._session_id, sandbox._is_started) == (
        None, None, None, False)


async def test_first_execution_starts_the_session(sandbox, client, span_exporter):
    assert client.calls == []
    result = await sandbox.execute_code("print(1)")
    assert result.status is ExecutionStatus.SUCCESS
    (start,) = client.method_calls("start_code_interpreter_session")
    assert set(start) == {"codeInterpreterIdentifier", "name", "sessionTimeoutSeconds"}
    assert start["codeInterpreterIdentifier"] == "aws.codeinterpreter.v1"
    assert re.fullmatch(r"bedrock-sandbox-\d+", start["name"])
    assert start["sessionTimeoutSeconds"] == 600
    assert sandbox.sandbox_id == "sess-1" and sandbox._is_started
    assert sandbox.aioboto3_session.service_names == ["bedrock-agentcore"]
    assert sandbox._client is client
    # A second execution reuses the session.
    await sandbox.execute_code("print(2)")
    assert len(client.method_calls("start_code_interpreter_session")) == 1

    spans = {s.name: s for s in span_exporter.get_finished_spans()}
    create = spans["zq_sandbox.sandbox.create"]
    assert create.attributes["zq_sandbox.backend"] == "bedrock"
    assert create.attributes["zq_sandbox.sandbox_id"] == "sess-1"
    first_exec = next(s for s in span_exporter.get_finished_spans()
                      if s.name == "zq_sandbox.execute_code" and s.context.span_id == create.parent.span_id)
    assert first_exec.attributes["zq_sandbox.status"] == "success"
    await sandbox.terminate()


async def test_concurrent_first_executions_share_one_session(make_sandbox, client):
    gate = asyncio.Event()
    client.starts.append(Reply({"sessionId": "only"}, gate=gate))
    sandbox = make_sandbox()
    runs = [asyncio.ensure_future(sandbox.execute_code(f"print({i})")) for i in range(3)]
    await settle(lambda: client.starts == [] or len(client.calls) > 0)
    for _ in range(20):
        await asyncio.sleep(0)
    gate.set()
    results = await asyncio.gather(*runs)
    assert [r.status for r in results] == [ExecutionStatus.SUCCESS] * 3
    assert len(client.method_calls("start_code_interpreter_session")) == 1
    assert len(sandbox.aioboto3_session.contexts) == 1
    assert {kw["sessionId"] for kw in client.tool_calls("executeCode")} == {"only"}
    await sandbox.terminate()
    assert len(client.method_calls("stop_code_interpreter_session")) == 1


async def test_install_runs_once_at_start_and_again_after_terminate(make_sandbox, client):
    sandbox = make_sandbox(additional_packages=["numpy"])
    await sandbox.execute_code("print(1)")
    codes = [kw["arguments"]["code"] for kw in client.tool_calls("executeCode")]
    assert len(codes) == 2 and "numpy" in codes[0] and codes[1] == "print(1)"
    await sandbox.terminate()
    assert_idle(sandbox)
    await sandbox.execute_code("print(2)")
    starts = client.method_calls("start_code_interpreter_session")
    assert len(starts) == 2 and sandbox.sandbox_id == "sess-2"
    codes = [kw["arguments"]["code"] for kw in client.tool_calls("executeCode")]
    assert "numpy" in codes[2] and codes[3] == "print(2)"
    await sandbox.terminate()


async def test_failed_install_rolls_back_before_raising(make_sandbox, client):
    sandbox = make_sandbox(additional_packages=["nosuchpkg"])
    client.script("executeCode", stream_reply(run_event("", "RuntimeError: no such package", is_error=True)))
    with pytest.raises(SandboxExecutionError) as caught:
        await sandbox.execute_code("print(1)")
    assert caught.value.stage is Stage.PACKAGE_INSTALL
    assert "Failed to install additional packages ['nosuchpkg']: RuntimeError: no such package" == str(caught.value)
    (stop,) = client.method_calls("stop_code_interpreter_session")
    assert stop == {"codeInterpreterIdentifier": "aws.codeinterpreter.v1", "sessionId": "sess-1"}
    assert len(sandbox.aioboto3_session.contexts[0].exits) == 1
    assert_idle(sandbox)
    # The next execution starts over: new session, new install.
    assert (await sandbox.execute_code("print(2)")).status is ExecutionStatus.SUCCESS
    assert sandbox.sandbox_id == "sess-2"
    await sandbox.terminate()


@pytest.mark.parametrize(
    "reply, text",
    [
        (Reply(error=client_error(403, "AccessDeniedException", "not allowed", "StartCodeInterpreterSession")),
         "An error occurred (AccessDeniedException) when calling the StartCodeInterpreterSession operation: "
         "not allowed"),
        (Reply({"codeInterpreterIdentifier": "aws.codeinterpreter.v1"}), "'sessionId'"),
        # Cancelled by something other than the caller (its client closed under it, say):
        # a failed start, not a cancellation of a caller nobody cancelled.
        (Reply(error=asyncio.CancelledError()), "the session start request was cancelled"),
    ],
    ids=["refused", "no-session-id", "cancelled-by-another"],
)
async def test_failed_start(sandbox, client, records, reply, text):
    client.starts.append(reply)
    with pytest.raises(SandboxStartError) as caught:
        await sandbox.execute_code("print(1)")
    error = caught.value
    assert str(error) == f"Failed to start Bedrock session: {text}"
    assert error.stage is Stage.SESSION_START
    assert error.__cause__ is not None and str(error.__cause__) == text
    (record,) = records("ERROR")
    assert record.getMessage() == str(error)
    assert record.exc_info[1] is error.__cause__ and record.error_code == "session_start"
    # No session id was known: nothing to stop; the client was closed.
    assert client.method_calls("stop_code_interpreter_session") == []
    assert len(sandbox.aioboto3_session.contexts[0].exits) == 1
    assert client.tool_calls() == []
    assert_idle(sandbox)


async def test_stalled_start_is_cut_by_its_deadline(make_sandbox, client):
    never = asyncio.Event()
    client.starts.append(Reply({"sessionId": "late"}, gate=never))
    sandbox = make_sandbox()
    sandbox._SESSION_START_TIMEOUT = 0.2
    with pytest.raises(SandboxStartError) as caught:
        await asyncio.wait_for(sandbox.execute_code("print(1)"), 30)
    assert str(caught.value) == "Failed to start Bedrock session: Session start exceeded timeout of 0.2 seconds"
    assert isinstance(caught.value.__cause__, TimeoutError)
    assert len(sandbox.aioboto3_session.contexts[0].exits) == 1
    assert_idle(sandbox)


async def test_stalled_client_entry_is_cut_by_the_start_deadline(make_sandbox, client):
    sandbox = make_sandbox(session_options={"enter_gate": asyncio.Event()})
    sandbox._SESSION_START_TIMEOUT = 0.2
    with pytest.raises(SandboxStartError, match="exceeded timeout of 0.2 seconds"):
        await asyncio.wait_for(sandbox.execute_code("print(1)"), 30)
    assert client.calls == []
    assert_idle(sandbox)


async def test_cancelled_start_rolls_back_silently(sandbox, client, records):
    reply = Reply({"sessionId": "never"}, gate=asyncio.Event())
    client.starts.append(reply)
    # A start reply that never comes is waited for only within the start's deadline.
    sandbox._SESSION_START_TIMEOUT = 0.3
    run = asyncio.ensure_future(sandbox.execute_code("print(1)"))
    await asyncio.wait_for(reply.started.wait(), 10)
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    assert len(sandbox.aioboto3_session.contexts[0].exits) == 1
    assert records("ERROR") == []
    assert client.method_calls("stop_code_interpreter_session") == []
    assert_idle(sandbox)


async def test_start_reply_after_a_cancellation_is_stopped_before_it_propagates(sandbox, client, records):
    gate = asyncio.Event()
    reply = Reply({"sessionId": "late"}, gate=gate)
    client.starts.append(reply)
    run = asyncio.ensure_future(sandbox.execute_code("print(1)"))
    await asyncio.wait_for(reply.started.wait(), 10)
    run.cancel()
    for _ in range(5):
        await asyncio.sleep(0)
    assert not run.done()  # still waiting for the reply the service owes
    gate.set()
    with pytest.raises(asyncio.CancelledError):
        await run
    assert client.method_calls("stop_code_interpreter_session") == [
        {"codeInterpreterIdentifier": "aws.codeinterpreter.v1", "sessionId": "late"}]
    assert client.tool_calls() == []
    assert records("ERROR") == []
    assert_idle(sandbox)


async def first_execution_held_at_its_start(sandbox, client, reply):
    """The sandbox's first execution, running, its session start answered by `reply`, which
    has been asked for (and is held back by its gate)."""
    client.starts.append(reply)
    run = asyncio.ensure_future(sandbox.execute_code("print(1)"))
    await asyncio.wait_for(reply.started.wait(), 10)
    return run


@pytest.mark.parametrize("after", ["no reply", "a late reply", "the caller cancelled"])
async def test_a_start_that_outlasts_the_terminate_is_handed_on(sandbox, client, records, after):
    # The terminate waits for the reply only within its own budget; then the start's own
    # deadline bounds what is left: a reply that comes by then has its session stopped, and
    # only then is the client closed.
    gate = asyncio.Event()
    # Far past the terminate's budget, so that a late reply comes before it on a slow loop.
    sandbox._SESSION_START_TIMEOUT = 3.0
    run = await first_execution_held_at_its_start(sandbox, client, Reply({"sessionId": "late"}, gate=gate))
    await asyncio.wait_for(sandbox.terminate(timeout=0.2), 30)
    assert [r.getMessage() for r in records("WARNING")] == [
        "The session start outlasted the terminate timeout of 0.2 seconds: its session is stopped when the start is "
        "answered"]
    context = sandbox.aioboto3_session.contexts[0]
    assert context.exits == [] and not sandbox._is_started and sandbox.sandbox_id is None
    if after == "a late reply":
        gate.set()
    elif after == "the caller cancelled":
        run.cancel()
    # The start's own caller gets a clear error, or its cancellation at once.
    expected = asyncio.CancelledError if after == "the caller cancelled" else SandboxStartError
    with pytest.raises(expected) as caught:
        await asyncio.wait_for(run, 30)
    if expected is SandboxStartError:
        assert str(caught.value) == (
            "Failed to start Bedrock session: the sandbox was terminated while its session was starting")
    # However the start ends, its clean-up ends with it.
    await asyncio.wait_for(sandbox._teardown, 30)
    stops = [kw["sessionId"] for kw in client.method_calls("stop_code_interpreter_session")]
    assert stops == (["late"] if after == "a late reply" else [])
    assert len(context.exits) == 1
    assert_idle(sandbox)
    assert records("ERROR") == []


async def test_a_second_terminate_waits_for_the_start_handed_on_instead_of_closing_its_client(sandbox, client,
                                                                                              records):
    gate = asyncio.Event()
    run = await first_execution_held_at_its_start(sandbox, client, Reply({"sessionId": "late"}, gate=gate))
    context = sandbox.aioboto3_session.contexts[0]
    first = asyncio.ensure_future(sandbox.terminate(timeout=0.2))
    await asyncio.sleep(0)
    second = asyncio.ensure_future(sandbox.terminate(timeout=30))
    await asyncio.wait_for(first, 10)  # handed on to the start's own deadline
    await asyncio.sleep(0.3)
    assert not second.done() and context.exits == []  # the client stays open for the reply
    gate.set()
    await asyncio.wait_for(second, 10)
    with pytest.raises(SandboxStartError):
        await asyncio.wait_for(run, 10)
    assert [kw["sessionId"] for kw in client.method_calls("stop_code_interpreter_session")] == ["late"]
    assert len(context.exits) == 1
    assert_idle(sandbox)
    assert [r.getMessage() for r in records("WARNING")][0].startswith(
        "The session start outlasted the terminate timeout of 0.2 seconds")
    assert records("ERROR") == []


async def test_a_reply_late_in_the_terminate_budget_leaves_the_stop_a_budget_of_its_own(sandbox, client, records):
    start_gate, stop_gate = asyncio.Event(), asyncio.Event()
    client.stops.append(Reply({"sessionId": "late"}, gate=stop_gate))
    run = await first_execution_held_at_its_start(sandbox, client, Reply({"sessionId": "late"}, gate=start_gate))
    loop = asyncio.get_running_loop()
    loop.call_later(2.0, start_gate.set)
    loop.call_later(3.5, stop_gate.set)
    # The reply comes at 2 s of a 3 s budget (room for a slow loop either way); its stop
    # then takes 1.5 s, more than what is left of that budget.
    await asyncio.wait_for(sandbox.terminate(timeout=3.0), 30)
    with pytest.raises(SandboxStartError):
        await asyncio.wait_for(run, 10)
    assert records("WARNING") == [r for r in records("WARNING") if "terminated while" in r.getMessage()]
    assert "Stopped Bedrock session late" in [r.getMessage() for r in records("INFO")]
    assert_idle(sandbox)


class StubbornReply(Reply):
    """A start whose request does not give way to the cancellation of its deadline: the
    service's reply still arrives when the gate opens."""

    cancelled = 0

    async def answer(self):
        self.started.set()
        while True:
            try:
                await self.gate.wait()
                return self.value
            except asyncio.CancelledError:
                self.cancelled += 1
                if self.cancelled > 3:  # a test that failed is torn down all the same
                    raise


async def test_a_reply_that_arrives_despite_the_start_deadline_has_its_session_stopped(sandbox, client, records):
    gate = asyncio.Event()
    reply = StubbornReply({"sessionId": "late"}, gate=gate)
    sandbox._SESSION_START_TIMEOUT = 0.2
    run = await first_execution_held_at_its_start(sandbox, client, reply)
    # Past the deadline and the time given to the request to unwind: the start has failed
    # and its rollback waits for the request that is still on its way.
    while not reply.cancelled:
        await asyncio.sleep(0.01)
    await asyncio.sleep(1.5)
    gate.set()
    with pytest.raises(SandboxStartError, match="Session start exceeded timeout of 0.2 seconds"):
        await asyncio.wait_for(run, 30)
    assert [kw["sessionId"] for kw in client.method_calls("stop_code_interpreter_session")] == ["late"]
    assert len(sandbox.aioboto3_session.contexts[0].exits) == 1
    assert_idle(sandbox)


async def test_terminate_before_start(sandbox, client, records):
    await sandbox.terminate()
    await sandbox.terminate(timeout=0.5)
    assert client.calls == [] and records() == records("INFO")  # only the construction line
    for bad in (0, -1):
        with pytest.raises(ValueError, match="`timeout` must be positive"):
            await sandbox.terminate(timeout=bad)
    for bad in (float("nan"), float("inf")):
        with pytest.raises(ValueError, match="`timeout` must be a finite number of seconds"):
            await sandbox.terminate(timeout=bad)


async def test_terminate_stops_closes_and_resets(sandbox, client, records, span_exporter):
    await sandbox.execute_code("pass")
    await sandbox.terminate()
    assert client.method_calls("stop_code_interpreter_session") == [
        {"codeInterpreterIdentifier": "aws.codeinterpreter.v1", "sessionId": "sess-1"}]
    assert sandbox.aioboto3_session.contexts[0].exits == [(None, None, None)]
    assert_idle(sandbox)
    assert "Stopped Bedrock session sess-1" in [r.getMessage() for r in records("INFO")]
    (span,) = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.sandbox.terminate"]
    assert span.attributes["zq_sandbox.sandbox_id"] == "sess-1"
    assert span.attributes["zq_sandbox.backend"] == "bedrock"
    # Nothing left to do the second time.
    await sandbox.terminate()
    assert len(client.method_calls("stop_code_interpreter_session")) == 1


@pytest.mark.parametrize(
    "stop, text",
    [
        (Reply(error=client_error(500, "InternalServerException", "boom", "StopCodeInterpreterSession")),
         "Error stopping session: An error occurred (InternalServerException) when calling the "
         "StopCodeInterpreterSession operation: boom"),
        (Reply(None, gate=asyncio.Event()),
         "Error stopping session: Stopping the session exceeded timeout of 0.2 seconds"),
    ],
    ids=["fails", "stalls"],
)
async def test_failed_stop_is_logged_not_raised(sandbox, client, records, stop, text):
    await sandbox.execute_code("pass")
    client.stops.append(stop)
    await asyncio.wait_for(sandbox.terminate(timeout=0.2), 30)
    (warning,) = records("WARNING")
    assert warning.getMessage() == text and warning.error_code == "terminate" and warning.exc_info is None
    assert len(sandbox.aioboto3_session.contexts[0].exits) == 1
    assert_idle(sandbox)


@pytest.mark.parametrize(
    "options, text",
    [({"exit_gate": asyncio.Event()}, "Error closing client context: Closing the client exceeded timeout of 0.2 seconds"),
     ({"exit_error": RuntimeError("close failed")}, "Error closing client context: close failed")],
    ids=["stalls", "fails"],
)
async def test_client_exit_has_a_deadline_and_never_raises(make_sandbox, records, options, text):
    sandbox = make_sandbox(session_options=options)
    await sandbox.execute_code("pass")
    await asyncio.wait_for(sandbox.terminate(timeout=0.2), 30)
    assert [r.getMessage() for r in records("WARNING")] == [text]
    assert_idle(sandbox)


async def test_cancelled_stop_still_closes_and_resets(sandbox, client, records):
    await sandbox.execute_code("pass")
    stop = Reply(None, gate=asyncio.Event())
    client.stops.append(stop)
    # The stop runs on after the cancellation, within terminate's budget.
    ending = asyncio.ensure_future(sandbox.terminate(timeout=0.3))
    await asyncio.wait_for(stop.started.wait(), 10)
    ending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await ending
    assert [r.getMessage() for r in records("WARNING")] == [
        "Error stopping session: Stopping the session exceeded timeout of 0.3 seconds"]
    assert len(sandbox.aioboto3_session.contexts[0].exits) == 1
    assert_idle(sandbox)


async def test_cancelled_terminate_finishes_its_stop(sandbox, client, records):
    await sandbox.execute_code("pass")
    gate = asyncio.Event()
    stop = Reply({"sessionId": "sess-1"}, gate=gate)
    client.stops.append(stop)
    ending = asyncio.ensure_future(sandbox.terminate())
    await asyncio.wait_for(stop.started.wait(), 10)
    ending.cancel()
    for _ in range(5):
        await asyncio.sleep(0)
    assert not ending.done()  # the stop request on the wire is not abandoned
    gate.set()
    with pytest.raises(asyncio.CancelledError):
        await ending
    assert "Stopped Bedrock session sess-1" in [r.getMessage() for r in records("INFO")]
    assert records("WARNING") == []
    assert_idle(sandbox)


async def test_cancelled_client_exit_goes_on_and_a_second_cancel_releases_the_caller(make_sandbox, client):
    sandbox = make_sandbox(session_options={"exit_gate": asyncio.Event()})
    await sandbox.execute_code("pass")
    ending = asyncio.ensure_future(sandbox.terminate())
    context = sandbox.aioboto3_session.contexts[0]
    await settle(lambda: context.exits)
    ending.cancel()
    for _ in range(5):
        await asyncio.sleep(0)
    assert not ending.done()  # the close under way is waited for
    ending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(ending, 5)
    # The close goes on in the background; the session is already on its way out, so a
    # next execution would start a new one.
    assert not sandbox._is_started and sandbox._client_context is context
    context.exit_gate.set()
    await settle(lambda: sandbox._client_context is None)
    assert_idle(sandbox)
    # Nothing is left to stop twice.
    await sandbox.terminate()
    assert len(client.method_calls("stop_code_interpreter_session")) == 1


@pytest.mark.parametrize("call", ["first execution", "terminate"])
async def test_a_clean_up_that_fails_releases_the_caller_at_once(make_sandbox, client, records, call):
    gate = asyncio.Event()
    operation = "StopCodeInterpreterSession" if call == "terminate" else "StartCodeInterpreterSession"
    failing = Reply(error=client_error(500, "InternalServerException", "boom", operation), gate=gate)
    sandbox = make_sandbox()
    if call == "terminate":
        await sandbox.execute_code("pass")
        client.stops.append(failing)
        running = asyncio.ensure_future(sandbox.terminate())
    else:
        client.starts.append(failing)
        running = asyncio.ensure_future(sandbox.execute_code("print(1)"))
    await asyncio.wait_for(failing.started.wait(), 10)
    running.cancel()
    for _ in range(5):
        await asyncio.sleep(0)
    assert not running.done()  # the answer the service owes is waited for
    gate.set()
    # Released as soon as the clean-up has nothing left to wait for, well before the cap.
    done, _ = await asyncio.wait({running}, timeout=5)
    assert done
    with pytest.raises(asyncio.CancelledError):
        running.result()
    assert_idle(sandbox)
    assert len(sandbox.aioboto3_session.contexts[0].exits) == 1
    assert records("ERROR") == []


async def test_terminate_waits_within_its_budget_for_a_stop_left_running(sandbox, client, records):
    await sandbox.execute_code("pass")
    gate = asyncio.Event()
    stop = Reply({"sessionId": "sess-1"}, gate=gate)
    client.stops.append(stop)
    first = asyncio.ensure_future(sandbox.terminate())
    await asyncio.wait_for(stop.started.wait(), 10)
    first.cancel()
    await asyncio.sleep(0)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    context = sandbox.aioboto3_session.contexts[0]
    # A terminate meanwhile neither sends a second stop nor closes the client under the
    # first: it waits for it, within its own budget.
    await asyncio.wait_for(sandbox.terminate(timeout=0.2), 10)
    assert len(client.method_calls("stop_code_interpreter_session")) == 1 and context.exits == []
    waiting = asyncio.ensure_future(sandbox.terminate())
    for _ in range(5):
        await asyncio.sleep(0)
    assert not waiting.done()
    gate.set()
    await asyncio.wait_for(waiting, 10)
    assert_idle(sandbox)
    assert len(client.method_calls("stop_code_interpreter_session")) == 1 and len(context.exits) == 1
    assert "Stopped Bedrock session sess-1" in [r.getMessage() for r in records("INFO")]
