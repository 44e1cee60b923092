"""The local E2B server through the real SDKs: sandboxes, code, commands, files, lifetime,
and every switch, with what the SDK then raises."""

import asyncio
import io
import os
import signal
import time
import urllib.parse

import httpx
import pytest
from e2b import (
    CommandExitException,
    FileNotFoundException,
    InvalidArgumentException,
    RateLimitException,
    SandboxException,
    SandboxNotFoundException,
    SandboxNotRunningException,
    SandboxUnreachableException,
    ServiceBusyException,
    TimeoutException,
)
from e2b_code_interpreter import AsyncSandbox
from connectrpc.errors import ConnectError

from e2b_e2e_support import WAIT, make_wheel, offline_pip, wait_until
import e2b_local_server
from e2b_local_server import E2BLocalServer
from process_identity import (NO_HAND_ON, ProcessId, command_name, group_of, hand_on, reap_kernel_unnoticed,
                              signal_group, stat_fields, survives, wait_blocking)

pytestmark = pytest.mark.asyncio


async def create(server, **kwargs):
    return await AsyncSandbox.create(**server.sdk_options, **kwargs)


# ----- sandboxes and code ------------------------------------------------------------------


async def test_create_run_code_streams_output_and_kill(e2b_server):
    sandbox = await create(e2b_server, timeout=120, envs={"FROM_CREATE": "yes"}, metadata={"k": "v"})
    assert e2b_server.live_sandboxes() == [sandbox.sandbox_id]
    [created] = e2b_server.calls("create")
    assert created.json == {"templateID": "code-interpreter-v1", "timeout": 120,
                            "metadata": {"k": "v"}, "envVars": {"FROM_CREATE": "yes"}}
    assert created.headers["X-API-KEY"] == e2b_server.api_key

    out, err = [], []
    execution = await sandbox.run_code(
        "import os, sys\nx = 41\nprint('hello', os.getcwd())\nprint('warn', file=sys.stderr)\n"
        "os.environ['FROM_CREATE'], x + 1",
        on_stdout=out.append, on_stderr=err.append)
    home = e2b_server.host_path(sandbox.sandbox_id, "/home/user")
    assert "".join(m.line for m in out) == f"hello {e2b_server.seen_path(sandbox.sandbox_id, '/home/user')}\n"
    assert "".join(m.line for m in err) == "warn\n" and err[0].error
    assert execution.logs.stdout == [m.line for m in out]
    assert execution.results[0].text == "('yes', 42)" and execution.results[0].is_main_result
    assert execution.error is None and execution.execution_count == 1
    assert isinstance(out[0].timestamp, int) and out[0].timestamp > 10**18  # nanoseconds

    # One persistent interpreter: the next cell sees the state of the first.
    assert (await sandbox.run_code("x")).text == "41"

    assert len(e2b_server.kernel_pids()) == 1
    assert await sandbox.kill() is True
    assert e2b_server.count("kill") == 1 and e2b_server.live_sandboxes() == []
    await wait_until(lambda: e2b_server.leftover_processes() == [])
    assert not os.path.exists(home)
    # The proxy answers 502 "not found" for a killed sandbox; the code interpreter's SDK
    # reports that as its TimeoutException, the envd side as SandboxNotRunningException.
    with pytest.raises(TimeoutException, match="was not found"):
        await sandbox.run_code("1")
    with pytest.raises(SandboxNotRunningException):
        await sandbox.commands.run("true")
    assert await sandbox.is_running() is False
    assert await sandbox.kill() is False


async def test_run_code_error_carries_name_value_and_traceback(e2b_server):
    sandbox = await create(e2b_server)
    seen = []
    execution = await sandbox.run_code("print('before')\n1/0", on_error=seen.append)
    assert execution.logs.stdout == ["before\n"]
    error = execution.error
    assert (error.name, error.value) == ("ZeroDivisionError", "division by zero")
    assert seen == [error]
    # The traceback is the kernel's, joined with newlines, colour escapes included.
    assert "ZeroDivisionError" in error.traceback and "\x1b[" in error.traceback
    assert "\n" in error.traceback
    assert (await sandbox.run_code("'still alive'")).text == "'still alive'"


async def test_display_results_and_a_kernel_that_dies(e2b_server):
    sandbox = await create(e2b_server)
    execution = await sandbox.run_code(
        "from IPython.display import HTML, display\ndisplay(HTML('<b>shown</b>'))\nlost = 1\n5")
    shown, main = execution.results
    assert (shown.html, shown.is_main_result) == ("<b>shown</b>", False)
    assert (main.text, main.is_main_result) == ("5", True)
    # The stream of a dying kernel ends with "unexpected_end_of_execution", an event the
    # SDK does not know: it returns an execution without error, results or output.
    died = await sandbox.run_code("import os\nos._exit(1)", timeout=WAIT)
    assert (died.error, died.results, died.logs.stdout, died.logs.stderr) == (None, [], [], [])
    assert e2b_server.count("execute") == 2
    # The kernel was brought back: a fresh interpreter.
    assert (await sandbox.run_code("lost", timeout=WAIT)).error.name == "NameError"


async def test_run_code_timeout_interrupts_the_cell_and_keeps_the_kernel(e2b_server):
    sandbox = await create(e2b_server)
    await sandbox.run_code("state = 'kept'")
    with pytest.raises(TimeoutException, match="Execution timed out"):
        await sandbox.run_code("import time\nfor _ in range(600): time.sleep(0.1)", timeout=1)
    # The server interrupted the cell when the client gave up: the next one runs at once,
    # in the same interpreter.
    assert (await sandbox.run_code("state", timeout=WAIT)).text == "'kept'"


async def test_run_code_envs_last_one_cell(e2b_server):
    sandbox = await create(e2b_server)
    code = "import os; os.environ.get('ONLY_HERE', 'unset')"
    assert (await sandbox.run_code(code, envs={"ONLY_HERE": "set"})).text == "'set'"
    assert (await sandbox.run_code(code)).text == "'unset'"
    assert e2b_server.calls("execute")[0].json["env_vars"] == {"ONLY_HERE": "set"}


async def test_code_contexts_and_kernel_restart(e2b_server):
    sandbox = await create(e2b_server)
    await sandbox.run_code("x = 1")
    context = await sandbox.create_code_context(cwd="/files")
    assert context.cwd == "/files" and context.language == "python"
    assert (await sandbox.run_code("import os; os.getcwd()", context=context)).text == repr(
        e2b_server.seen_path(sandbox.sandbox_id, "/files"))
    # Contexts are separate interpreters.
    assert (await sandbox.run_code("x", context=context)).error.name == "NameError"
    contexts = await sandbox.list_code_contexts()
    assert context.id in [c.id for c in contexts] and len(contexts) == 2
    default = next(c for c in contexts if c.id != context.id)
    await sandbox.restart_code_context(default)
    assert (await sandbox.run_code("x")).error.name == "NameError"
    await sandbox.remove_code_context(context)
    assert [c.id for c in await sandbox.list_code_contexts()] == [default.id]


async def test_pip_install_stays_inside_the_sandbox(e2b_server, tmp_path):
    make_wheel(tmp_path)
    offline_pip(e2b_server, tmp_path)
    sandbox = await create(e2b_server)
    execution = await sandbox.run_code(
        "import importlib, subprocess, sys\n"
        "done = subprocess.run([sys.executable, '-m', 'pip', 'install', 'e2b_local_probe'], capture_output=True)\n"
        "importlib.invalidate_caches()\n"
        "import e2b_local_probe\n"
        "done.returncode, e2b_local_probe.VALUE, e2b_local_probe.__file__",
        timeout=WAIT)
    returncode, value, where = eval(execution.text)
    assert (returncode, value) == (0, 7)
    assert where.startswith(e2b_server.seen_path(sandbox.sandbox_id, "/site-packages"))
    assert os.listdir(e2b_server.host_path(sandbox.sandbox_id, "/site-packages"))
    with pytest.raises(ImportError):
        import e2b_local_probe  # noqa: F401


# ----- commands ----------------------------------------------------------------------------


async def test_commands_are_local_processes_in_the_sandbox_root(e2b_server):
    sandbox = await create(e2b_server, envs={"FROM_CREATE": "c"})
    out = []
    result = await sandbox.commands.run(
        'echo "$PWD $HOME $FROM_CREATE $ONLY_HERE"; echo err >&2',
        envs={"ONLY_HERE": "h"}, on_stdout=out.append)
    home = e2b_server.seen_path(sandbox.sandbox_id, "/home/user")
    assert result.stdout == f"{home} {home} c h\n" and result.stderr == "err\n"
    assert result.exit_code == 0 and result.error is None
    assert "".join(out) == result.stdout
    result = await sandbox.commands.run("pwd", cwd="/files")
    assert result.stdout == e2b_server.seen_path(sandbox.sandbox_id, "/files") + "\n"
    [start] = e2b_server.calls("process.start")[:1]
    assert start.json["process"]["cmd"] == "/bin/bash" and start.json["process"]["args"][:2] == ["-l", "-c"]
    assert start.headers["X-Access-Token"]


async def test_command_exit_status_and_bad_cwd(e2b_server):
    sandbox = await create(e2b_server)
    with pytest.raises(CommandExitException) as failed:
        await sandbox.commands.run("echo partial; echo oops >&2; exit 3")
    assert (failed.value.exit_code, failed.value.error) == (3, "exit status 3")
    assert (failed.value.stdout, failed.value.stderr) == ("partial\n", "oops\n")
    with pytest.raises(InvalidArgumentException, match="does not exist"):
        await sandbox.commands.run("true", cwd="/no/such/dir")


@pytest.mark.parametrize(
    "request_timeout, raised",
    [
        # With a request timeout (60 s by default) the SDK waits for the stream's first event
        # through asyncio.wait_for, which on Python 3.11 runs it in another task: the deadline
        # connectrpc armed there never fires, and only the server's kill at the deadline ends
        # the command ("signal: killed", exit code -1).
        (None, CommandExitException),
        # Without one the first event is awaited in place and the SDK's own deadline fires.
        (0, TimeoutException),
    ],
)
async def test_command_timeout(e2b_server, request_timeout, raised):
    sandbox = await create(e2b_server)
    with pytest.raises(raised) as failed:
        await sandbox.commands.run("sleep 60", timeout=1, request_timeout=request_timeout)
    if raised is CommandExitException:
        assert (failed.value.exit_code, failed.value.error) == (-1, "signal: killed")
    assert e2b_server.calls("process.start")[0].headers["connect-timeout-ms"] == "1000"
    # The server ends the command at its deadline either way.
    await wait_until(lambda: e2b_server.command_pids() == [])


async def test_background_command_can_be_killed(e2b_server):
    sandbox = await create(e2b_server)
    handle = await sandbox.commands.run("sleep 60", background=True)
    assert e2b_server.command_pids() == [handle.pid]
    assert await handle.kill() is True
    with pytest.raises(CommandExitException) as failed:
        await handle.wait()
    assert failed.value.exit_code == -1
    assert await sandbox.commands.kill(handle.pid) is False


# ----- files -------------------------------------------------------------------------------


async def test_batch_write_read_and_signed_download_url(e2b_server):
    sandbox = await create(e2b_server)
    infos = await sandbox.files.write_files([
        {"path": "/files/data.csv", "data": b"a,b\n1,2\n"},
        {"path": "notes/readme.txt", "data": "relative to home"},
    ])
    assert [(i.name, i.path) for i in infos] == [("data.csv", "/files/data.csv"),
                                                 ("readme.txt", "/home/user/notes/readme.txt")]
    [write] = e2b_server.calls("files.write")
    assert write.headers["Content-Type"].startswith("multipart/form-data")
    with open(e2b_server.host_path(sandbox.sandbox_id, "/files/data.csv"), "rb") as f:
        assert f.read() == b"a,b\n1,2\n"
    assert await sandbox.files.read("/home/user/notes/readme.txt") == "relative to home"
    assert await sandbox.files.read("/files/data.csv", format="bytes") == bytearray(b"a,b\n1,2\n")
    info = await sandbox.files.write("/files/one.bin", b"\x00\xff")
    assert info.path == "/files/one.bin"
    # File-like data, and gzip, go as application/octet-stream, one request per file.
    await sandbox.files.write_files([{"path": "/files/streamed.txt", "data": io.BytesIO(b"streamed")}])
    await sandbox.files.write("/files/packed.txt", "packed", gzip=True)
    assert [c.headers["Content-Type"] for c in e2b_server.calls("files.write")[-2:]] == [
        "application/octet-stream"] * 2
    assert await sandbox.files.read("/files/streamed.txt") == "streamed"
    assert await sandbox.files.read("/files/packed.txt") == "packed"

    url = sandbox.download_url("/files/data.csv")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    assert query["signature"][0].startswith("v1_") and url.startswith(e2b_server.sandbox_url)
    async with httpx.AsyncClient() as client:
        answer = await client.get(url)
        assert (answer.status_code, answer.content) == (200, b"a,b\n1,2\n")
        tampered = await client.get(url.replace("data.csv", "one.bin"))
        assert tampered.status_code == 401
        expiring = sandbox.download_url("/files/one.bin", use_signature_expiration=60)
        assert (await client.get(expiring)).content == b"\x00\xff"
    assert e2b_server.count("download") == 3

    with pytest.raises(FileNotFoundException):
        await sandbox.files.read("/files/missing.txt")
    # `..` cannot leave the sandbox root: it stops at the sandbox's own "/".
    await sandbox.files.write("/../../escape.txt", "inside")
    assert os.path.exists(e2b_server.host_path(sandbox.sandbox_id, "/escape.txt"))


async def test_files_written_are_seen_by_code_and_commands(e2b_server):
    sandbox = await create(e2b_server)
    await sandbox.files.write("/home/user/input.txt", "42")
    assert (await sandbox.run_code("open('input.txt').read()")).text == "'42'"
    assert (await sandbox.commands.run("cat input.txt")).stdout == "42"
    await sandbox.commands.run("echo made > made.txt")
    assert await sandbox.files.read("made.txt") == "made\n"


async def test_absolute_sandbox_paths_in_code_and_commands(e2b_server):
    one, two = await create(e2b_server), await create(e2b_server)
    await one.files.write("/files/in.txt", "from the file API")
    assert (await one.run_code("open('/files/in.txt').read()")).text == "'from the file API'"
    assert (await one.commands.run("cat /files/in.txt")).stdout == "from the file API"
    made = await one.run_code(
        "import os\nos.makedirs('/files/out', exist_ok=True)\nopen('/files/out/made.txt', 'w').write('by code')")
    assert made.error is None and await one.files.read("/files/out/made.txt") == "by code"
    await one.commands.run("echo mine > /tmp/own.txt")
    assert await one.files.read("/tmp/own.txt") == "mine\n"
    # Each sandbox has trees of its own.
    with pytest.raises(FileNotFoundException):
        await two.files.read("/tmp/own.txt")
    assert (await two.commands.run("test -e /files/in.txt || echo absent")).stdout == "absent\n"


# ----- lifetime ----------------------------------------------------------------------------


async def test_set_timeout_renews_and_the_sandbox_expires(e2b_server):
    sandbox = await create(e2b_server, timeout=300)
    await sandbox.set_timeout(600)
    await sandbox.set_timeout(1)
    assert [c.json for c in e2b_server.calls("set_timeout")] == [{"timeout": 600}, {"timeout": 1}]
    await wait_until(lambda: sandbox.sandbox_id in e2b_server.expired)
    assert await sandbox.is_running() is False
    with pytest.raises(SandboxNotFoundException):
        await sandbox.set_timeout(60)


async def test_set_timeout_takes_whole_seconds_only(e2b_server):
    sandbox = await create(e2b_server)
    # The SDK sends what it is given; the service's field is an integer.
    with pytest.raises(SandboxException, match="400"):
        await sandbox.set_timeout(2.5)
    assert e2b_server.calls("set_timeout")[0].json == {"timeout": 2.5}



async def test_leftover_check_is_not_fooled_by_an_id_handed_on():
    """Once a sandbox is killed, the ids its kernel, command and namespace held are free and
    the machine hands them on: an unrelated process under such an id is no leftover of the
    server, while it runs and after it stops. A command of the server that runs still is."""
    server = E2BLocalServer(isolation=os.environ.get("VT_E2B_LOCAL_ISOLATION") or None).start()
    strangers = []
    try:
        sandbox = await create(server)
        assert (await sandbox.run_code("1 + 1")).text == "2"
        await sandbox.commands.run("sleep 600", background=True)
        await wait_until(lambda: server.command_pids())
        ids = server.leftover_processes()
        assert set(server.command_pids()) | set(server.kernel_pids()) <= set(ids)
        assert await sandbox.kill() is True
        await wait_until(lambda: server.leftover_processes() == [])
        strangers = await asyncio.to_thread(hand_on, ids)
        if not strangers:
            pytest.skip(NO_HAND_ON)
        assert server.leftover_processes() == []
        await asyncio.to_thread(server.stop)
        assert server.leftover_processes() == []
    finally:
        await asyncio.to_thread(server.stop)
        for stranger in strangers:
            stranger.kill()
            stranger.wait()


# ----- clean-up once the ids of its processes are handed on --------------------------------


@pytest.mark.parametrize("ending", ["its commands are killed", "it is killed"])
async def test_ending_a_sandbox_spares_processes_that_got_the_ids_of_its_own(e2b_server, monkeypatch, ending):
    """Commands and the namespace's holder are reaped on the child watcher thread, and the
    namespace's init by the holder, before the server's loop hears of it; meanwhile their
    ids may be handed on. Killing the commands, or the sandbox, then signals no process (nor
    group) that now holds such an id; a command whose leader ended still has what is left of
    its group killed."""
    server = e2b_server
    # The holder is not given time to go (a namespace slow to dismantle): it is killed at once.
    monkeypatch.setattr(e2b_local_server, "HOLDER_EXIT_WAIT", 0)
    strangers = []
    try:
        sandbox = await create(server)
        # With no kernel to shut down, nothing in the teardown gives the loop a turn before
        # the commands are killed.
        for context in await sandbox.list_code_contexts():
            await sandbox.remove_code_context(context)
        handles = [await sandbox.commands.run(command, background=True)
                   for command in ("sleep 300", "sleep 300 & wait")]
        local = server.sandboxes[sandbox.sandbox_id]
        plain, outliving = (local.processes[handle.pid] for handle in handles)
        leader = ProcessId.of(outliving.pid)
        await wait_until(lambda: "sleep" in [command_name(m.pid) for m in group_of(leader.pid)])
        members = [member for member in group_of(leader.pid) if member != leader]
        namespace = ending == "it is killed" and local.holder is not None
        ids = [plain.pid] + ([local.holder.pid, local.holder_pid] if namespace else [])

        async def behind_the_loops_back():
            # Nothing below gives the loop a turn until the kill, so the exits the watcher
            # thread takes in stay unknown to it.
            leader.signal(signal.SIGKILL)
            assert wait_blocking(lambda: stat_fields(leader.pid) is None)
            signal_group(plain.pid, ProcessId.of(plain.pid), signal.SIGKILL)
            if namespace:
                ProcessId.of(local.holder_pid).signal(signal.SIGKILL)  # the namespace, all in it
            strangers.extend(hand_on(ids))
            if ending == "its commands are killed":
                server.kill_commands()
            else:
                await server._kill_sandbox(local.id)

        await asyncio.to_thread(server._call, behind_the_loops_back(), 120)
        if not strangers:
            pytest.skip(NO_HAND_ON)
        assert members and await asyncio.to_thread(
            wait_blocking, lambda: not any(member.running() for member in members))
        if ending == "it is killed":
            # The holder is reaped in the background.
            await wait_until(lambda: not server._teardowns)
            assert server.leftover_processes() == []
        assert await asyncio.to_thread(survives, strangers), [stranger.poll() for stranger in strangers]
    finally:
        for stranger in strangers:
            stranger.kill()
            stranger.wait()


@pytest.mark.parametrize("ending", ["stopped", "restarted"])
@pytest.mark.parametrize("case", ["its group outlives the kernel", "its id handed on"])
async def test_a_kernel_that_a_poll_reaped_is_stopped_or_restarted(e2b_server, case, ending):
    """A liveness poll reaps a kernel that died, and its id may be handed on before the
    context is stopped or restarted: neither signals the new holder or its group, and both
    still kill what is left of the kernel's own group."""
    server = e2b_server
    stranger = None
    try:
        sandbox = await create(server)
        if case == "its group outlives the kernel":
            code = "import subprocess\nchild = subprocess.Popen(['sleep', '300'])"
        else:
            code = "1"
        assert (await sandbox.run_code(code)).error is None
        local = server.sandboxes[sandbox.sandbox_id]
        context = local.default_context
        leader = ProcessId.of(context.km.provisioner.pid)
        members = [member for member in group_of(leader.pid) if member != leader]

        async def reaped_then_ended():
            nonlocal stranger
            stranger = await reap_kernel_unnoticed(context.km, leader, case == "its id handed on")
            if case == "its id handed on" and stranger is None:
                return
            if ending == "stopped":
                # As a removal of the context does.
                local.contexts.pop(context.id)
                local.default_context = None
                await context.shutdown()
            else:
                await context.restart()

        await asyncio.to_thread(server._call, reaped_then_ended(), 180)
        if case == "its group outlives the kernel":
            assert members and await asyncio.to_thread(
                wait_blocking, lambda: not any(member.running() for member in members))
        elif stranger is None:
            pytest.skip(NO_HAND_ON)
        else:
            assert await asyncio.to_thread(survives, [stranger]), stranger.poll()
        if ending == "restarted":
            assert (await sandbox.run_code("'fresh'")).text == "'fresh'"
    finally:
        if stranger is not None:
            stranger.kill()
            stranger.wait()


async def test_sdk_reads_the_environment_settings(e2b_env):
    sandbox = await AsyncSandbox.create()
    assert (await sandbox.run_code("1 + 1")).text == "2"
    await AsyncSandbox.kill(sandbox.sandbox_id)
    assert e2b_env.live_sandboxes() == []


# ----- switches: create --------------------------------------------------------------------


@pytest.mark.parametrize(
    "status, headers, raised, requests",
    [
        # 429/502/503/504 are retried by the SDK itself (3 retries), 500 is not.
        (429, {"Retry-After": "0"}, RateLimitException, 4),
        (500, {}, SandboxException, 1),
        (502, {"Retry-After": "0"}, SandboxException, 4),
        # 503 becomes ServiceBusyException, which is not a SandboxException.
        (503, {"Retry-After": "0"}, ServiceBusyException, 4),
        (504, {"Retry-After": "0"}, SandboxException, 4),
        # The service can forbid the retry.
        (503, {"Should-Retry": "false"}, ServiceBusyException, 1),
    ],
)
async def test_create_failing_with_a_status(e2b_server, status, headers, raised, requests):
    e2b_server.inject("create", "status", status=status, headers=headers, times=None)
    with pytest.raises(raised, match=str(status)):
        await create(e2b_server)
    assert e2b_server.count("create") == requests and e2b_server.live_sandboxes() == []


async def test_create_failing_once_is_retried_by_the_sdk(e2b_server):
    e2b_server.inject("create", "status", status=503, headers={"Retry-After": "0"})
    sandbox = await create(e2b_server)
    assert e2b_server.count("create") == 2 and e2b_server.live_sandboxes() == [sandbox.sandbox_id]


async def test_create_error_page_that_is_not_json(e2b_server):
    # The generated client parses every documented error status as JSON.
    e2b_server.inject("create", "status", status=500, body=b"<html>Internal error</html>")
    with pytest.raises(ValueError):
        await create(e2b_server)


@pytest.mark.parametrize(
    "kind, raised",
    [("reset", (httpx.ReadError, httpx.WriteError, httpx.RemoteProtocolError)),
     ("close", httpx.RemoteProtocolError)],
)
async def test_create_with_a_dropped_connection(e2b_server, kind, raised):
    e2b_server.inject("create", kind)
    with pytest.raises(raised):
        await create(e2b_server)
    assert e2b_server.count("create") == 1 and e2b_server.live_sandboxes() == []


async def test_create_slower_than_the_request_timeout(e2b_server):
    e2b_server.inject("create", "delay", delay=4)
    with pytest.raises(httpx.ReadTimeout):
        # pyqwest turns httpx's read and write timeouts into one deadline of their sum: 2 s.
        await create(e2b_server, request_timeout=1)
    # The service still finishes the create the client gave up on.
    await wait_until(lambda: len(e2b_server.live_sandboxes()) == 1)
    assert e2b_server.count("create") == 1


async def test_refused_connection(e2b_server):
    e2b_server.refuse("api")
    with pytest.raises(httpx.ConnectError):
        await create(e2b_server)
    assert e2b_server.count("create") == 0
    e2b_server.accept("api")
    sandbox = await create(e2b_server)

    e2b_server.refuse("sandbox")
    with pytest.raises(httpx.ConnectError):
        await sandbox.run_code("1")
    with pytest.raises(SandboxUnreachableException):
        await sandbox.commands.run("true")
    e2b_server.refuse("sandbox", seconds=0.5)
    await asyncio.sleep(1)
    assert (await sandbox.run_code("1")).text == "1"


# ----- switches: streams -------------------------------------------------------------------

SLOW_CELL = "import time\nfor i in range(3):\n    print(i, flush=True)\n    time.sleep(0.2)\n"


async def test_execute_stream_that_dies(e2b_server):
    sandbox = await create(e2b_server)
    await sandbox.run_code("1")
    out = []
    e2b_server.inject("execute", "die", after=2)
    with pytest.raises((httpx.ReadError, httpx.RemoteProtocolError)):
        await sandbox.run_code(SLOW_CELL, on_stdout=out.append)
    # What was streamed before the break reached the handler: number_of_executions, then
    # the first stdout chunk (a chunk holds whatever the kernel flushed: "0\n", or more
    # lines when the kernel was slow to send).
    streamed = "".join(m.line for m in out)
    assert streamed and "0\n1\n2\n".startswith(streamed)


async def test_execute_stream_that_stalls_and_one_that_is_slow(e2b_server):
    sandbox = await create(e2b_server)
    e2b_server.inject("execute", "stall", after=2)
    with pytest.raises(TimeoutException, match="Execution timed out"):
        await sandbox.run_code(SLOW_CELL, timeout=1)
    e2b_server.inject("execute", "delay", delay=0.2)
    execution = await sandbox.run_code(SLOW_CELL, timeout=WAIT)
    assert "".join(execution.logs.stdout) == "0\n1\n2\n"


@pytest.mark.parametrize("status, raised", [(502, TimeoutException), (500, SandboxException)])
async def test_execute_answered_with_a_status(e2b_server, status, raised):
    sandbox = await create(e2b_server)
    e2b_server.inject("execute", "status", status=status)
    with pytest.raises(raised, match=str(status)):
        await sandbox.run_code("1")


async def test_process_stream_that_dies(e2b_server):
    sandbox = await create(e2b_server)
    e2b_server.inject("process.start", "die", after=1)
    # A dropped command stream of a running sandbox reaches the caller as connectrpc's error.
    with pytest.raises(ConnectError):
        await sandbox.commands.run("echo a; sleep 0.2; echo b")


async def test_process_stream_that_stalls_hangs_until_the_caller_cancels(e2b_server):
    sandbox = await create(e2b_server)
    e2b_server.inject("process.start", "stall", after=1)
    started = time.monotonic()
    # The SDK's command timeout is lost (see test_command_timeout): a stalled stream only
    # ends by the caller's own deadline. And once the lost deadline has passed, connectrpc's
    # timeout scope turns the caller's cancellation into its DEADLINE_EXCEEDED: the caller
    # sees the SDK's TimeoutException, not a cancellation.
    with pytest.raises(TimeoutException, match="Request timed out"):
        async with asyncio.timeout(3):
            await sandbox.commands.run("echo a; echo b", timeout=1)
    assert time.monotonic() - started >= 2.5


async def test_kill_renewal_and_file_routes_can_fail_too(e2b_server):
    sandbox = await create(e2b_server)
    e2b_server.inject("kill", "status", status=500)
    with pytest.raises(SandboxException, match="500"):
        await sandbox.kill()
    e2b_server.inject("set_timeout", "reset")
    with pytest.raises(httpx.TransportError):
        await sandbox.set_timeout(60)
    e2b_server.inject("files.write", "status", status=507, message="no space left")
    with pytest.raises(SandboxException, match="no space left"):
        await sandbox.files.write("/files/x", "x")
    e2b_server.inject("download", "status", status=404)
    async with httpx.AsyncClient() as client:
        assert (await client.get(sandbox.download_url("/files/x"))).status_code == 404
    assert e2b_server.live_sandboxes() == [sandbox.sandbox_id]
    await sandbox.set_timeout(60)
    assert await sandbox.kill() is True


async def test_switches_validate_and_reset(e2b_server):
    with pytest.raises(ValueError, match="unknown route"):
        e2b_server.inject("nope", "status")
    with pytest.raises(ValueError, match="unknown fault kind"):
        e2b_server.inject("create", "explode")
    e2b_server.inject("create", "status", times=None)
    e2b_server.refuse("api")
    e2b_server.reset()
    sandbox = await create(e2b_server)
    assert e2b_server.count("create") == 1 and e2b_server.live_sandboxes() == [sandbox.sandbox_id]
