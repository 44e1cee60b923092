"""The local AgentCore endpoint, proved through the real aioboto3 client: the event-stream
framing, sessions, the three tools, and every fault switch with the botocore exception a
caller sees."""

import asyncio
import os
import signal

import aioboto3
import aiohttp
import pytest
import pytest_asyncio
from botocore.exceptions import (
    ClientError,
    ConnectionClosedError,
    ConnectionError as BotoConnectionError,
    EventStreamError,
)

from agentcore_local_server import (
    CODE_INTERPRETER_ID,
    ERROR_STATUS,
    INVOKE,
    START,
    STOP,
)
from process_identity import NO_HAND_ON, hand_on, survives

pytestmark = pytest.mark.asyncio

MODELLED_ERRORS = sorted(ERROR_STATUS)


async def start(client, **overrides):
    params = {"codeInterpreterIdentifier": CODE_INTERPRETER_ID, "name": "t", "sessionTimeoutSeconds": 300}
    params.update(overrides)
    reply = await client.start_code_interpreter_session(**params)
    return reply["sessionId"]


async def invoke(client, session_id, tool, arguments):
    """The tool's events, the stream read to its end."""
    reply = await client.invoke_code_interpreter(
        codeInterpreterIdentifier=CODE_INTERPRETER_ID, sessionId=session_id, name=tool, arguments=arguments)
    return await drain(reply["stream"])


async def drain(stream, into=None):
    """Read the stream to its end into a list; the stream is closed on every path, as a
    caller must (a stream that failed midway still holds its connection)."""
    events = [] if into is None else into
    try:
        async for event in stream:
            events.append(event)
    finally:
        stream.close()
    return events


async def run(client, session_id, code):
    """The single result of an executeCode call."""
    events = await invoke(client, session_id, "executeCode", {"language": "python", "code": code})
    assert len(events) == 1
    return events[0]["result"]


@pytest_asyncio.fixture
async def client(agentcore_server):
    async with agentcore_server.client() as c:
        yield c


@pytest_asyncio.fixture
async def session_id(client):
    return await start(client)


# --- sessions ------------------------------------------------------------------------


async def test_session_start_and_stop(agentcore_server, client):
    session_id = await start(client, name="bedrock-sandbox-1", sessionTimeoutSeconds=120)
    session = agentcore_server.session(session_id)
    assert session.root.is_dir() and session.interpreter.pid is not None
    [record] = agentcore_server.calls(START)
    assert record.params["name"] == "bedrock-sandbox-1"
    assert record.params["sessionTimeoutSeconds"] == 120
    assert record.params["codeInterpreterIdentifier"] == CODE_INTERPRETER_ID
    assert record.region == "us-east-1" and record.fault is None

    reply = await client.stop_code_interpreter_session(
        codeInterpreterIdentifier=CODE_INTERPRETER_ID, sessionId=session_id)
    assert reply["sessionId"] == session_id
    assert agentcore_server.calls(STOP)[0].params["sessionId"] == session_id
    assert agentcore_server.active_sessions() == [] and agentcore_server.interpreter_pids() == []

    # A stopped session is gone for every operation.
    with pytest.raises(client.exceptions.ResourceNotFoundException):
        await client.stop_code_interpreter_session(codeInterpreterIdentifier=CODE_INTERPRETER_ID,
                                                   sessionId=session_id)
    with pytest.raises(client.exceptions.ResourceNotFoundException):
        await run(client, session_id, "print(1)")


async def test_a_retried_start_with_the_same_token_gets_the_same_session(agentcore_server, client):
    first = await start(client, clientToken="token-123456789012345678901234567890")
    again = await start(client, clientToken="token-123456789012345678901234567890")
    other = await start(client)
    assert first == again != other
    assert len(agentcore_server.active_sessions()) == 2


async def test_an_idle_session_expires_after_its_timeout(client):
    session_id = await start(client, sessionTimeoutSeconds=1)
    await asyncio.sleep(1.5)
    with pytest.raises(client.exceptions.ResourceNotFoundException):
        await run(client, session_id, "print(1)")


@pytest.mark.parametrize("call, code", [
    ({"op": "start", "codeInterpreterIdentifier": "someone.else"}, "ResourceNotFoundException"),
    ({"op": "start", "sessionTimeoutSeconds": 28801}, "ValidationException"),
    ({"op": "invoke", "name": "executeCode", "arguments": {"language": "PYTHON", "code": "1"}},
     "ValidationException"),
    ({"op": "invoke", "name": "executeCode", "arguments": {"language": "javascript", "code": "1"}},
     "ValidationException"),
    ({"op": "invoke", "name": "listFiles", "arguments": {"directoryPath": "."}}, "ValidationException"),
    ({"op": "invoke", "sessionId": "NOSUCHSESSION", "name": "readFiles", "arguments": {"paths": ["x"]}},
     "ResourceNotFoundException"),
])
async def test_requests_the_service_refuses(agentcore_server, client, session_id, call, code):
    call = dict(call)
    op = call.pop("op")
    with pytest.raises(ClientError) as caught:
        if op == "start":
            await start(client, **call)
        else:
            params = {"codeInterpreterIdentifier": CODE_INTERPRETER_ID, "sessionId": session_id, **call}
            await client.invoke_code_interpreter(**params)
    assert caught.value.response["Error"]["Code"] == code
    assert caught.value.response["ResponseMetadata"]["HTTPStatusCode"] == ERROR_STATUS[code]
    assert isinstance(caught.value, getattr(client.exceptions, code))


async def test_a_client_built_from_the_environment_reaches_the_endpoint(agentcore_server):
    # What a backend does: no endpoint or credentials passed, only the region.
    async with aioboto3.Session(region_name="eu-west-1").client("bedrock-agentcore") as c:
        session_id = await start(c)
        assert (await run(c, session_id, "print(6 * 7)"))["structuredContent"]["stdout"] == "42\n"
    assert {r.region for r in agentcore_server.requests} == {"eu-west-1"}


# --- executeCode ---------------------------------------------------------------------


async def test_execute_code_runs_python_in_one_namespace_per_session(agentcore_server, client, session_id):
    result = await run(client, session_id,
                       "import os, sys, warnings\nvalue = 21\nos.environ['MARK'] = 'set'\n"
                       "print('hello', os.getcwd() == os.environ['AGENTCORE_LOCAL_ROOT'])\n"
                       "warnings.warn('careful')\nos.system('echo from a child')")
    output = result["structuredContent"]
    assert output["stdout"] == "hello True\nfrom a child\n"
    assert "UserWarning: careful" in output["stderr"]
    assert output["exitCode"] == 0 and result["isError"] is False
    assert {"type": "text", "text": output["stdout"]} in result["content"]
    assert agentcore_server.session(session_id).root == agentcore_server.host_path(session_id, ".")

    # Names and the process environment persist; another session has its own.
    again = await run(client, session_id, "print(value * 2, os.environ['MARK'])")
    assert again["structuredContent"]["stdout"] == "42 set\n"
    other = await run(client, await start(client), "print('value' in globals(), 'MARK' in __import__('os').environ)")
    assert other["structuredContent"]["stdout"] == "False False\n"

    [*_, record] = agentcore_server.calls(INVOKE, "executeCode")
    assert record.params["arguments"] == {"language": "python", "code": "print('value' in globals(), 'MARK' in __import__('os').environ)"}
    assert record.headers["x-amzn-code-interpreter-session-id"] == record.params["sessionId"]


@pytest.mark.parametrize("code, exit_code, stderr_end", [
    ("print('before')\nraise ValueError('bad input')", 1, "ValueError: bad input\n"),
    ("print('before')\nimport sys\nsys.exit(3)", 3, ""),
    ("print('before')\nimport sys\nsys.exit('fatal: message')", 1, "fatal: message\n"),
    ("print('before')\ndef broken(:\n", 1, "SyntaxError: invalid syntax\n"),
])
async def test_execute_code_failures_are_flagged(client, session_id, code, exit_code, stderr_end):
    result = await run(client, session_id, code)
    output = result["structuredContent"]
    assert result["isError"] is True and output["exitCode"] == exit_code
    assert output["stderr"].endswith(stderr_end)
    if "SyntaxError" in stderr_end:
        assert output["stdout"] == ""  # nothing of the cell ran
    else:
        assert output["stdout"] == "before\n"
    if exit_code == 3:
        assert output["stderr"] == ""  # flagged, with nothing on standard error


async def test_a_clean_exit_is_a_success_and_a_dead_interpreter_is_replaced(agentcore_server, client, session_id):
    result = await run(client, session_id, "kept = 1\nimport sys\nprint('done')\nsys.exit(0)")
    assert result["isError"] is False and result["structuredContent"]["stdout"] == "done\n"
    first = agentcore_server.session(session_id).interpreter.group

    crashed = await run(client, session_id, "import os\nos._exit(7)")
    assert crashed["isError"] is True and crashed["structuredContent"]["exitCode"] == 7
    assert "exited unexpectedly" in crashed["structuredContent"]["stderr"]
    fresh = await run(client, session_id, "print('kept' in globals())")
    assert fresh["structuredContent"]["stdout"] == "False\n"
    replaced = agentcore_server.session(session_id).interpreter
    assert replaced.pid is not None and replaced.group != first


SHELL_PROGRAM = (
    "import os\n"
    "os.environ['GREETING'] = 'hi there'\n"
    "import subprocess\n"
    "_r = subprocess.run({cmd!r}, shell=True, capture_output=True)\n"
    "import sys; sys.stdout.write(_r.stdout.decode('utf-8', 'replace')); "
    "sys.stderr.write(_r.stderr.decode('utf-8', 'replace')); sys.exit(_r.returncode)\n"
)


async def test_a_generated_shell_program_runs_for_real(client, session_id):
    cmd = "printf '%s\\r\\nbytes:\\377\\n' \"$GREETING\"; echo 'ls: no such file' >&2; exit 2"
    result = await run(client, session_id, SHELL_PROGRAM.format(cmd=cmd))
    output = result["structuredContent"]
    assert output["stdout"] == "hi there\r\nbytes:\ufffd\n"  # CR LF kept, bad byte replaced
    assert output["stderr"] == "ls: no such file\n"
    assert output["exitCode"] == 2 and result["isError"] is True
    # The program's assignments live on in the session, as in the service's interpreter.
    later = await run(client, session_id, "print(os.environ.get('GREETING'), '_r' in globals())")
    assert later["structuredContent"]["stdout"] == "hi there True\n"


async def test_executions_on_one_session_run_one_at_a_time(client, session_id):
    code = "import time\nstarted = time.monotonic()\ntime.sleep(0.3)\nprint(round(started, 3), round(time.monotonic(), 3))"
    first, second = await asyncio.gather(run(client, session_id, code), run(client, session_id, code))
    spans = sorted(tuple(map(float, r["structuredContent"]["stdout"].split())) for r in (first, second))
    assert spans[0][1] <= spans[1][0]


# --- writeFiles / readFiles ----------------------------------------------------------


async def test_files_written_are_read_back_and_seen_by_code(agentcore_server, client, session_id):
    root = agentcore_server.session(session_id).root
    png = b"\x89PNG\r\n\x1a\n" + bytes(range(256))
    events = await invoke(client, session_id, "writeFiles", {"content": [
        {"path": "notes.txt", "blob": "ünïcode\r\nline".encode()},
        {"path": "/data/raw.bin", "blob": b"\x00\xff\xfe"},
        {"path": "plots/chart.png", "blob": png},
        {"path": "empty.txt", "blob": b""},
        {"path": "from-text.txt", "text": "plain"},
    ]})
    assert [e["result"]["isError"] for e in events] == [False] * 5
    assert (root / "data" / "raw.bin").read_bytes() == b"\x00\xff\xfe"
    assert agentcore_server.host_path(session_id, "/data/raw.bin") == root / "data" / "raw.bin"
    record = agentcore_server.calls(INVOKE, "writeFiles")[0]
    assert record.params["arguments"]["content"][2] == {"path": "plots/chart.png", "blob": png}

    seen = await run(client, session_id,
                     "import os\nprint(open('notes.txt', encoding='utf-8').read().splitlines()[0],"
                     " open(os.environ['AGENTCORE_LOCAL_ROOT'] + '/data/raw.bin', 'rb').read().hex())\n"
                     "open('out.csv', 'w').write('a,b\\n')\nprint(os.path.abspath('out.csv'))")
    first_line, out_path = seen["structuredContent"]["stdout"].splitlines()
    assert first_line == "ünïcode 00fffe"

    paths = ["notes.txt", "/data/raw.bin", "plots/chart.png", "empty.txt", out_path, "from-text.txt"]
    events = await invoke(client, session_id, "readFiles", {"paths": paths})
    items = [e["result"]["content"][0] for e in events]
    assert [e["result"]["isError"] for e in events] == [False] * 6
    assert items[0]["resource"]["type"] == "text" and items[0]["resource"]["text"] == "ünïcode\r\nline"
    assert items[1]["resource"] == {"type": "blob", "uri": "file:///data/raw.bin",
                                    "mimeType": "application/octet-stream", "blob": b"\x00\xff\xfe"}
    assert items[2] == {"type": "image", "data": png, "mimeType": "image/png"}
    assert items[3]["resource"]["text"] == ""
    assert items[4]["resource"]["text"] == "a,b\n"  # an absolute path under the root, as code sees it
    assert items[5]["resource"]["text"] == "plain"


async def test_file_failures_are_reported_per_file(agentcore_server, client, session_id):
    (agentcore_server.session(session_id).root / "adir").mkdir()
    events = await invoke(client, session_id, "writeFiles", {"content": [
        {"path": "../escape.txt", "blob": b"x"},
        {"path": "fine.txt", "blob": b"x"},
        {"path": "adir", "blob": b"x"},
    ]})
    results = [e["result"] for e in events]
    assert [r["isError"] for r in results] == [True, False, True]
    assert "outside the session" in results[0]["content"][0]["text"]
    assert not (agentcore_server.session(session_id).root.parent / "escape.txt").exists()

    events = await invoke(client, session_id, "readFiles", {"paths": ["missing.txt", "/../../etc/passwd", "adir"]})
    results = [e["result"] for e in events]
    assert all(r["isError"] for r in results)
    assert results[0]["content"] == [{"type": "text", "text": "File not found: missing.txt"}]
    assert all(item["type"] == "text" for r in results for item in r["content"])


# --- fault switches ------------------------------------------------------------------


@pytest.mark.parametrize("operation", [START, INVOKE, STOP])
@pytest.mark.parametrize("code", MODELLED_ERRORS)
async def test_error_answers_raise_the_modelled_client_error(agentcore_server, client, session_id, operation, code):
    agentcore_server.fail(code, operation, message="injected for the test")
    call = {
        START: lambda: start(client),
        INVOKE: lambda: run(client, session_id, "print('ran')"),
        STOP: lambda: client.stop_code_interpreter_session(
            codeInterpreterIdentifier=CODE_INTERPRETER_ID, sessionId=session_id),
    }[operation]
    with pytest.raises(getattr(client.exceptions, code)) as caught:
        await call()
    response = caught.value.response
    assert response["Error"] == {"Code": code, "Message": "injected for the test"}
    assert response["ResponseMetadata"]["HTTPStatusCode"] == ERROR_STATUS[code]
    assert agentcore_server.calls(operation)[-1].fault == "error"
    # The switch was for one request: the next one is served (and nothing ran before).
    if operation == INVOKE:
        assert (await run(client, session_id, "print('ran')"))["structuredContent"]["stdout"] == "ran\n"
    else:
        await call()


async def test_an_error_switch_can_target_one_tool_and_last(agentcore_server, client, session_id):
    agentcore_server.fail("InternalServerException", tool="readFiles", times=None)
    agentcore_server.fail("ServiceUnavailableException", tool="writeFiles", status=503)
    assert (await run(client, session_id, "print(1)"))["isError"] is False
    for _ in range(2):
        with pytest.raises(client.exceptions.InternalServerException):
            await invoke(client, session_id, "readFiles", {"paths": ["x"]})
    with pytest.raises(ClientError) as caught:
        await invoke(client, session_id, "writeFiles", {"content": [{"path": "x", "blob": b""}]})
    assert caught.value.response["Error"]["Code"] == "ServiceUnavailableException"
    assert caught.value.response["ResponseMetadata"]["HTTPStatusCode"] == 503
    await invoke(client, session_id, "writeFiles", {"content": [{"path": "x", "blob": b""}]})


async def test_a_stalled_stream_sends_headers_and_no_event(agentcore_server, client, session_id):
    agentcore_server.stall(tool="executeCode")
    reply = await client.invoke_code_interpreter(
        codeInterpreterIdentifier=CODE_INTERPRETER_ID, sessionId=session_id, name="executeCode",
        arguments={"language": "python", "code": "open('ran', 'w')"})
    assert reply["ResponseMetadata"]["HTTPStatusCode"] == 200
    reader = asyncio.ensure_future(asyncio.wait_for(drain(reply["stream"]), 30))
    await asyncio.sleep(0.5)
    assert not reader.done()  # headers came, no event did
    agentcore_server.release_stalls()  # the held connection is dropped
    with pytest.raises(aiohttp.ClientPayloadError):
        await reader
    assert not (agentcore_server.session(session_id).root / "ran").exists()


@pytest.mark.parametrize("operation, before_headers", [(START, False), (STOP, False), (INVOKE, True)])
async def test_a_stalled_request_gets_no_answer(agentcore_server, client, session_id, operation, before_headers):
    agentcore_server.stall(operation, before_headers=before_headers)
    call = {
        START: lambda: start(client),
        INVOKE: lambda: run(client, session_id, "print(1)"),
        STOP: lambda: client.stop_code_interpreter_session(
            codeInterpreterIdentifier=CODE_INTERPRETER_ID, sessionId=session_id),
    }[operation]
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(call(), 0.5)
    assert agentcore_server.calls(operation)[-1].fault == "stall"
    assert session_id in agentcore_server.active_sessions()


@pytest.mark.parametrize("operation", [START, STOP])
async def test_a_late_answer_comes_after_the_operation_was_carried_out(agentcore_server, client, session_id,
                                                                        operation):
    agentcore_server.late(operation)
    before = set(agentcore_server.active_sessions())
    call = asyncio.ensure_future(start(client) if operation == START else client.stop_code_interpreter_session(
        codeInterpreterIdentifier=CODE_INTERPRETER_ID, sessionId=session_id))
    # Already done on the endpoint, while the caller still waits for the answer.
    changed = lambda: set(agentcore_server.active_sessions()) != before  # noqa: E731
    for _ in range(500):
        if changed():
            break
        await asyncio.sleep(0.01)
    assert changed()
    await asyncio.sleep(0.2)
    assert not call.done()
    agentcore_server.release_stalls()
    reply = await asyncio.wait_for(call, 30)
    if operation == START:
        assert reply in agentcore_server.active_sessions()
    else:
        assert reply["sessionId"] == session_id and agentcore_server.active_sessions() == []
    assert agentcore_server.calls(operation)[-1].fault == "late"


async def test_a_late_switch_releases_its_own_answers_alone(agentcore_server, client, session_id):
    held_start = agentcore_server.late(START)
    agentcore_server.late(STOP)
    starting = asyncio.ensure_future(start(client))
    stopping = asyncio.ensure_future(client.stop_code_interpreter_session(
        codeInterpreterIdentifier=CODE_INTERPRETER_ID, sessionId=session_id))
    for _ in range(500):
        if len(agentcore_server.calls(START)) > 1 and agentcore_server.calls(STOP):
            break
        await asyncio.sleep(0.01)
    held_start.release()
    assert await asyncio.wait_for(starting, 30) in agentcore_server.active_sessions()
    await asyncio.sleep(0.2)
    assert not stopping.done()
    agentcore_server.release_stalls()
    assert (await asyncio.wait_for(stopping, 30))["sessionId"] == session_id


async def test_a_dropped_connection_breaks_the_stream_after_the_tool_ran(agentcore_server, client, session_id):
    agentcore_server.drop(tool="executeCode")
    reply = await client.invoke_code_interpreter(
        codeInterpreterIdentifier=CODE_INTERPRETER_ID, sessionId=session_id, name="executeCode",
        arguments={"language": "python", "code": "open('ran', 'w').close()\nprint('lost')"})
    with pytest.raises(aiohttp.ClientPayloadError):
        await drain(reply["stream"])
    assert (agentcore_server.session(session_id).root / "ran").exists()

    # After one whole event, the next frame is cut in half.
    await invoke(client, session_id, "writeFiles", {"content": [{"path": p, "blob": p.encode()} for p in "ab"]})
    agentcore_server.drop(tool="readFiles", after_events=1)
    reply = await client.invoke_code_interpreter(
        codeInterpreterIdentifier=CODE_INTERPRETER_ID, sessionId=session_id, name="readFiles",
        arguments={"paths": ["a", "b"]})
    received = []
    with pytest.raises(aiohttp.ClientPayloadError):
        await drain(reply["stream"], received)
    assert [e["result"]["content"][0]["resource"]["text"] for e in received] == ["a"]


@pytest.mark.parametrize("operation, attempts", [(START, 2), (INVOKE, 1)])
async def test_a_disconnect_without_answer_is_a_closed_connection(
        agentcore_server, client, session_id, operation, attempts):
    agentcore_server.disconnect(operation, times=None)
    with pytest.raises(ConnectionClosedError) as caught:
        if operation == START:
            await start(client)
        else:
            await run(client, session_id, "print(1)")
    # Not of the family that proves the request never went out.
    assert not isinstance(caught.value, BotoConnectionError)
    # aiohttp sends an idempotent PUT once more after a disconnect, even with botocore's
    # retries off; the POST of an invoke is sent once.
    assert [r.fault for r in agentcore_server.calls(operation)][-attempts:] == ["disconnect"] * attempts
    assert len(agentcore_server.calls(operation)) == attempts + (operation == START)


@pytest.mark.parametrize("code", MODELLED_ERRORS)
async def test_an_error_inside_the_stream_raises_event_stream_error(agentcore_server, client, session_id, code):
    agentcore_server.stream_error(code, tool="readFiles", after_events=1, message="went wrong")
    await invoke(client, session_id, "writeFiles", {"content": [{"path": "a", "blob": b"A"}]})
    reply = await client.invoke_code_interpreter(
        codeInterpreterIdentifier=CODE_INTERPRETER_ID, sessionId=session_id, name="readFiles",
        arguments={"paths": ["a", "a"]})
    received = []
    with pytest.raises(EventStreamError) as caught:
        await drain(reply["stream"], received)
    assert len(received) == 1
    assert isinstance(caught.value, ClientError)
    assert caught.value.response["Error"] == {"Code": code[0].lower() + code[1:], "Message": "went wrong"}


async def test_scripted_events_are_delivered_as_given(agentcore_server, client, session_id):
    scripted = [
        {"content": [], "structuredContent": {"stdout": "one", "stderr": ""}, "isError": False},
        {"content": [{"type": "text", "text": "x"}], "structuredContent": {"stdout": "two", "stderr": ""},
         "isError": True},
    ]
    agentcore_server.script(scripted, tool="executeCode")
    events = await invoke(client, session_id, "executeCode", {"language": "python", "code": "open('ran', 'w')"})
    assert [e["result"] for e in events] == scripted
    assert not (agentcore_server.session(session_id).root / "ran").exists()


async def test_a_refused_connection_is_an_endpoint_connection_error(agentcore_server, client, session_id):
    agentcore_server.refuse_connections()
    with pytest.raises(BotoConnectionError):  # EndpointConnectionError: never written
        await run(client, session_id, "print(1)")
    with pytest.raises(BotoConnectionError):
        await start(client)
    agentcore_server.accept_connections()
    assert (await run(client, session_id, "print(1)"))["structuredContent"]["stdout"] == "1\n"
    # A refused request never reached the endpoint.
    assert len(agentcore_server.calls(INVOKE)) == 1


async def test_reset_clears_switches_records_and_sessions(agentcore_server, client, session_id):
    await run(client, session_id, "import subprocess\nsubprocess.Popen(['sleep', '300'])")
    group = agentcore_server.session(session_id).interpreter.group
    agentcore_server.fail("ThrottlingException", times=None)
    agentcore_server.stall(START)
    agentcore_server.refuse_connections()
    agentcore_server.reset()
    assert agentcore_server.requests == [] and agentcore_server.active_sessions() == []
    assert group.live_members() == []  # the cell's own child is gone too
    new_session = await start(client)
    assert (await run(client, new_session, "print(2)"))["structuredContent"]["stdout"] == "2\n"


async def test_stopping_a_session_ends_a_running_cell_and_its_children(agentcore_server, client, session_id):
    group = agentcore_server.session(session_id).interpreter.group
    cell = asyncio.ensure_future(run(client, session_id, "import subprocess, time\n"
                                                         "subprocess.Popen(['sleep', '300'])\ntime.sleep(300)"))
    for _ in range(200):
        if len(group.live_members()) == 2:
            break
        await asyncio.sleep(0.05)
    await client.stop_code_interpreter_session(codeInterpreterIdentifier=CODE_INTERPRETER_ID, sessionId=session_id)
    result = await asyncio.wait_for(cell, 30)
    assert result["isError"] is True
    assert group.live_members() == []


async def test_leftover_check_is_not_fooled_by_an_id_handed_on(agentcore_server, client, session_id):
    """What a cell started is a leftover while it runs, even once its interpreter has ended.
    When both have ended their ids are free and may be handed on: an unrelated process
    that leads a new group under such an id is none of the endpoint's, before and after
    the endpoint closes."""
    await run(client, session_id, "import subprocess\nsubprocess.Popen(['sleep', '300'])")
    group = agentcore_server.session(session_id).interpreter.group
    leader = group.leader.pid
    [child] = [pid for pid in agentcore_server.leftover_processes() if pid != leader]
    assert sorted(agentcore_server.leftover_processes()) == sorted([leader, child])
    os.kill(leader, signal.SIGKILL)
    await wait_for(lambda: agentcore_server.leftover_processes() == [child])

    os.kill(child, signal.SIGKILL)
    agentcore_server.stop_all_sessions()  # reaps the interpreter
    await wait_for(lambda: agentcore_server.leftover_processes() == [])
    # The cell's child, orphaned, holds its id and its group's until the machine's init
    # reaps it.
    strangers = await asyncio.to_thread(hand_on, [leader, child])
    try:
        if not strangers:
            pytest.skip(NO_HAND_ON)
        assert os.getpgid(strangers[0].pid) in (leader, child)
        assert agentcore_server.leftover_processes() == []
        agentcore_server.close()
        assert agentcore_server.leftover_processes() == []
    finally:
        for stranger in strangers:
            stranger.kill()
            stranger.wait()


@pytest.mark.parametrize("case", ["its group outlives it", "its id handed on"])
async def test_stopping_a_session_whose_interpreter_a_poll_reaped(agentcore_server, client, session_id, case):
    """An interpreter killed from outside is reaped by the endpoint's next poll, and its id
    may be handed on before the session is stopped: the stop spares the new holder and its
    group, and still kills what is left of the interpreter's own group."""
    await run(client, session_id, "import subprocess\nsubprocess.Popen(['sleep', '300'])")
    group = agentcore_server.session(session_id).interpreter.group
    leader = group.leader.pid
    [child] = [pid for pid in group.live_members() if pid != leader]
    if case == "its id handed on":
        os.kill(child, signal.SIGKILL)
    os.kill(leader, signal.SIGKILL)
    await wait_for(lambda: agentcore_server.interpreter_pids() == [])  # polled: reaped
    stranger = None
    try:
        if case == "its id handed on":
            # The orphaned child, until the machine's init reaps it, keeps the id taken.
            [stranger] = await asyncio.to_thread(hand_on, [leader]) or [None]
            if stranger is None:
                pytest.skip(NO_HAND_ON)
        agentcore_server.stop_all_sessions()
        if stranger is not None:
            assert await asyncio.to_thread(survives, [stranger]), stranger.poll()
        else:
            await wait_for(lambda: group.live_members() == [])
    finally:
        if stranger is not None:
            stranger.kill()
            stranger.wait()


async def wait_for(predicate, timeout=30):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        assert asyncio.get_running_loop().time() < deadline, "condition not reached in time"
        await asyncio.sleep(0.05)
