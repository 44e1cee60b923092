"""The local OpenSandbox server, proven through the real OpenSandbox SDKs."""

import asyncio
import base64
import contextlib
import hashlib
import importlib.util
import io
import os
import signal
import time
import zipfile
from datetime import timedelta

import httpx
import pytest
from code_interpreter import CodeInterpreter
from opensandbox import Sandbox
from opensandbox.exceptions import (
    SandboxApiException,
    SandboxConnectionException,
    SandboxReadyTimeoutException,
    SandboxTimeoutException,
)
from opensandbox.manager import SandboxManager
from opensandbox.models.execd import ExecutionHandlers, RunCommandOpts
from opensandbox.models.filesystem import WriteEntry
from opensandbox.models.sandboxes import SnapshotFilter

from osb_local_server import JUPYTER_PORT, MARKER_ENV, LocalOpenSandboxServer
from process_identity import (NO_HAND_ON, ProcessId, command_name, group_of, hand_on, reap_kernel_unnoticed,
                              stat_fields, survives, wait_blocking)

CI_ENTRYPOINT = ["bash", "/opt/opensandbox/code-interpreter.sh"]
PROBE = f"curl -sf http://127.0.0.1:{JUPYTER_PORT}/api && echo OK || echo FAIL"


@contextlib.asynccontextmanager
async def sandbox(server, *args, config=None, **kwargs):
    kwargs.setdefault("connection_config", config or server.connection_config())
    if not args and "snapshot_id" not in kwargs:
        args = ("python:3.11",)
    box = await Sandbox.create(*args, **kwargs)
    try:
        yield box
    finally:
        with contextlib.suppress(SandboxApiException):
            await box.kill()
        await box.close()


async def wait_until(predicate, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        result = await predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        await asyncio.sleep(interval)


async def probe_ok(box):
    return "OK" in (await box.commands.run(PROBE)).text


def texts(messages):
    return [m.text for m in messages]


def tiny_wheel() -> bytes:
    """A pure-Python wheel made here, so pip needs no index."""
    files = {
        "osb_tiny/__init__.py": b"VALUE = 7\n",
        "osb_tiny-1.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: osb-tiny\nVersion: 1.0\n",
        "osb_tiny-1.0.dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: osb-local\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(data)}")
    record.append("osb_tiny-1.0.dist-info/RECORD,,")
    files["osb_tiny-1.0.dist-info/RECORD"] = ("\n".join(record) + "\n").encode()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return buffer.getvalue()


# --------------------------------------------------------------------------
# Lifecycle and commands
# --------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_sandbox_lifecycle_and_streamed_commands(opensandbox_server):
    server = opensandbox_server
    async with sandbox(server, env={"GREETING": "hello"}, metadata={"team": "t"}) as box:
        info = await box.get_info()
        assert info.status.state == "Running"
        assert info.image.image == "python:3.11"
        endpoint = await box.get_endpoint(44772)
        assert endpoint.endpoint.startswith(f"127.0.0.1:{server.execd_port}/sandboxes/{box.id}/")

        streamed = []

        async def on_line(message):
            streamed.append(message.text)

        run = await box.commands.run(
            "echo one; echo two >&2; echo $GREETING $EXTRA; pwd; printf 'no newline'",
            opts=RunCommandOpts(envs={"EXTRA": "world"}, working_directory="/tmp"),
            handlers=ExecutionHandlers(on_stdout=on_line, on_stderr=on_line),
        )
        assert run.exit_code == 0 and run.error is None
        assert texts(run.logs.stdout) == ["one", "hello world", "/tmp", "no newline"]
        assert texts(run.logs.stderr) == ["two"]
        assert sorted(streamed) == sorted(["one", "two", "hello world", "/tmp", "no newline"])
        assert run.id and server.sandbox(box.id).commands[run.id].exit_code == 0

        failed = await box.commands.run("echo bad >&2; exit 7")
        assert failed.exit_code == 7
        assert (failed.error.name, failed.error.value) == ("CommandExecError", "7")

        # Timed from the command's first output, once it runs: starting it can take seconds
        # on a loaded machine. Without the limit it would sleep its 30 s.
        started = []

        async def first_line(message):
            started.append(time.monotonic())

        timed = await box.commands.run("echo before; sleep 30", opts=RunCommandOpts(timeout=timedelta(seconds=0.5)),
                                       handlers=ExecutionHandlers(on_stdout=first_line))
        assert texts(timed.logs.stdout) == ["before"] and len(started) == 1
        assert time.monotonic() - started[0] < 15
        assert timed.error is not None and timed.exit_code != 0

        # A daemon that left the command's session still ends with the sandbox.
        await box.commands.run("setsid sleep 300 > /dev/null 2>&1 < /dev/null &")
        assert any("sleep" in " ".join(p.cmdline()) for p in server.processes())
        await box.kill()
        assert server.processes() == []
        with pytest.raises(SandboxApiException) as gone:
            await box.get_info()
        assert gone.value.status_code == 404
    assert server.count("create_sandbox") == 1 and server.count("kill_sandbox") >= 1


@pytest.mark.asyncio
async def test_background_command_status_logs_and_interrupt(opensandbox_server):
    async with sandbox(opensandbox_server) as box:
        background = await box.commands.run(
            "for i in 1 2 3; do echo tick $i; done; sleep 30", opts=RunCommandOpts(background=True)
        )
        assert background.id

        async def logged():
            logs = await box.commands.get_background_command_logs(background.id)
            return logs if "tick 3" in logs.content else None

        logs = await wait_until(logged)
        assert logs.content.splitlines() == ["tick 1", "tick 2", "tick 3"]
        status = await box.commands.get_command_status(background.id)
        assert status.running is True

        await box.commands.interrupt(background.id)

        async def ended():
            return (await box.commands.get_command_status(background.id)).running is False

        await wait_until(ended)
        with pytest.raises(SandboxApiException):
            await box.commands.interrupt("no-such-command")


# --------------------------------------------------------------------------
# Files and path isolation
# --------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_files_are_real_and_private_to_each_sandbox(opensandbox_server):
    server = opensandbox_server
    host_probe = "/tmp/osb-local-isolation-probe.txt"
    assert not os.path.exists(host_probe)
    direct = server.connection_config(use_server_proxy=False)  # chunked uploads
    async with sandbox(server) as first, sandbox(server, config=direct) as second:
        await first.files.create_directories([WriteEntry(path="/tmp/files")])
        await first.files.write_files(
            [
                WriteEntry(path=host_probe, data="first"),
                WriteEntry(path="/workspace/data.bin", data=b"\x00\xffbytes"),
                WriteEntry(path="/tmp/files/a.txt", data="é ü"),
            ]
        )
        await second.files.write_files([WriteEntry(path=host_probe, data="second")])
        assert await first.files.read_file(host_probe) == "first"
        assert await second.files.read_file(host_probe) == "second"
        assert await first.files.read_bytes("/workspace/data.bin") == b"\x00\xffbytes"
        assert not os.path.exists(host_probe), "a sandbox path leaked onto the host"

        # Commands see the same tree as the file API, and write into it.
        seen = await first.commands.run(f"cat {host_probe}; echo; cat /tmp/files/a.txt; echo made > /workspace/out.txt")
        assert texts(seen.logs.stdout) == ["first", "é ü"]
        assert await first.files.read_file("/workspace/out.txt") == "made\n"
        assert (await second.commands.run(f"cat {host_probe}")).text == "second"
        missing = await second.commands.run("cat /workspace/out.txt")
        assert missing.exit_code != 0

        info = (await first.files.get_file_info(["/workspace/data.bin"]))["/workspace/data.bin"]
        assert info.size == 7

        # Links resolve inside the sandbox: an absolute target is the sandbox's.
        await first.commands.run(f"ln -s {host_probe} /tmp/link; ln -s /etc/hostname /tmp/hostlink")
        assert await first.files.read_file("/tmp/link") == "first"
        with open("/etc/hostname", encoding="utf-8") as handle:
            assert await first.files.read_file("/tmp/hostlink") == handle.read()

        # Host directories are visible read-only: no write escapes the sandbox.
        with pytest.raises(SandboxApiException):
            await first.files.write_files([WriteEntry(path="/usr/osb-local-should-not-exist", data="x")])
        assert not os.path.exists("/usr/osb-local-should-not-exist")
        refused = await first.commands.run("touch /usr/osb-local-should-not-exist")
        assert refused.exit_code != 0

        await first.files.delete_files(["/workspace/data.bin"])
        with pytest.raises(SandboxApiException) as missing_file:
            await first.files.read_bytes("/workspace/data.bin")
        assert missing_file.value.status_code == 404


@pytest.mark.asyncio
async def test_sandbox_interpreter_runs_in_process_namespace(opensandbox_server):
    if opensandbox_server.isolation != "namespace":
        pytest.skip("namespaces are not available on this machine")
    async with sandbox(opensandbox_server) as box:
        run = await box.commands.run("python3 -c 'import IPython, os; print(os.getpid() < 100)'; ls /proc | grep -c '^[0-9]'")
        assert run.exit_code == 0, run
        lines = texts(run.logs.stdout)
        assert lines[0] == "True"
        assert int(lines[1]) < 20  # only this sandbox's processes are visible


@pytest.mark.asyncio
async def test_pip_installs_stay_in_the_sandbox(opensandbox_server):
    wheel = "/tmp/osb_tiny-1.0-py3-none-any.whl"
    async with sandbox(opensandbox_server, entrypoint=CI_ENTRYPOINT, skip_health_check=True) as box:
        await box.files.write_files([WriteEntry(path=wheel, data=tiny_wheel())])
        installed = await box.commands.run(f"python3 -m pip install -q --no-index {wheel}")
        assert installed.exit_code == 0, texts(installed.logs.stderr)
        assert (await box.commands.run("python3 -c 'import osb_tiny; print(osb_tiny.VALUE)'")).text == "7"
        interpreter = await CodeInterpreter.create(sandbox=box, skip_health_check=True)
        try:
            cell = "from importlib.metadata import version\nimport osb_tiny\nversion('osb-tiny'), osb_tiny.VALUE"
            assert (await interpreter.codes.run(cell, language="python")).text == "('1.0', 7)"
        finally:
            await interpreter.aclose()
    assert importlib.util.find_spec("osb_tiny") is None, "the install leaked into the test environment"


@pytest.mark.asyncio
async def test_sandbox_from_the_sdk_client_pool(opensandbox_server):
    from opensandbox import InMemoryAsyncPoolStateStore, PoolCreationSpec, SandboxPoolAsync

    server = opensandbox_server
    pool = SandboxPoolAsync(
        pool_name="local-pool",
        max_idle=1,
        state_store=InMemoryAsyncPoolStateStore(),
        connection_config=server.connection_config(),
        creation_spec=PoolCreationSpec(image="python:3.11", extensions={"poolRef": "warm"}),
    )
    await pool.start()
    try:
        box = await pool.acquire(sandbox_timeout=timedelta(minutes=5))
        try:
            assert (await box.commands.run("echo pooled")).text == "pooled"
            assert server.sandbox(box.id).extensions == {"poolRef": "warm"}
        finally:
            await box.kill()
            await box.close()
    finally:
        await pool.release_all_idle()
        await pool.shutdown(graceful=False)

    async def drained():
        return not server.live_ids()

    await wait_until(drained)


# --------------------------------------------------------------------------
# Jupyter start-up and the code API
# --------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_jupyter_probe_and_code_interpreter_cells(opensandbox_server):
    async with sandbox(opensandbox_server, entrypoint=CI_ENTRYPOINT, skip_health_check=True) as box:
        await wait_until(lambda: probe_ok(box), timeout=60, interval=0.25)
        interpreter = await CodeInterpreter.create(sandbox=box)
        try:
            await box.files.write_files([WriteEntry(path="/tmp/files/input.csv", data="a,b\n1,2\n")])
            out, err, inits = [], [], []

            async def on_out(message):
                out.append(message.text)

            async def on_err(message):
                err.append(message.text)

            async def on_init(message):
                inits.append(message.id)

            handlers = ExecutionHandlers(on_stdout=on_out, on_stderr=on_err, on_init=on_init)
            cell = "import sys\nrows = open('/tmp/files/input.csv').read().splitlines()\nprint(len(rows))\nprint('warn', file=sys.stderr)\nrows[1]"
            execution = await interpreter.codes.run(cell, language="python", handlers=handlers)
            assert execution.error is None
            assert execution.text == "2\n'1,2'"
            assert out == ["2\n"] and err == ["warn\n"] and len(inits) == 1 == len({execution.id, inits[0]})

            state = await interpreter.codes.run("print(rows[0])", language="python")
            assert state.text == "a,b"

            boom = await interpreter.codes.run("print('partial')\nraise ValueError('boom')", language="python")
            assert (boom.error.name, boom.error.value) == ("ValueError", "boom")
            assert any("ValueError" in line for line in boom.error.traceback)
            assert texts(boom.logs.stdout) == ["partial\n"]

            # A run abandoned by the client keeps the kernel busy until interrupted.
            ids = []

            async def remember(message):
                ids.append(message.id)

            slow = asyncio.ensure_future(
                interpreter.codes.run(
                    "import time\nfor i in range(600):\n    time.sleep(0.1)",
                    language="python",
                    handlers=ExecutionHandlers(on_init=remember),
                )
            )
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(slow, 1.5)
            busy = await interpreter.codes.run("1", language="python")
            assert (busy.error.name, busy.error.value) == ("RUNTIME_ERROR", "error running codes session is busy")
            await interpreter.codes.interrupt(ids[0])

            async def free():
                execution = await interpreter.codes.run("rows[0]", language="python")
                return execution if execution.error is None else None

            after = await wait_until(free, timeout=30)
            assert after.text == "'a,b'"

            died = await interpreter.codes.run("import os\nos._exit(3)", language="python")
            assert died.error.name == "DeadKernelError"
            assert (await interpreter.codes.run("'rows' in dir()", language="python")).text == "False"

            context = await interpreter.codes.create_context("python")
            await interpreter.codes.run("marker = 1", language="python")
            fresh = await interpreter.codes.run("'marker' in dir()", context=context)
            assert fresh.text == "False"
            await interpreter.codes.delete_context(context.id)
        finally:
            await interpreter.aclose()


@pytest.mark.asyncio
async def test_jupyter_standin_waits_for_switches(opensandbox_server):
    server = opensandbox_server
    server.switches.jupyter_delay = 2.0
    async with sandbox(server, entrypoint=CI_ENTRYPOINT, skip_health_check=True) as box:
        assert not await probe_ok(box)
        await wait_until(lambda: probe_ok(box), timeout=60, interval=0.25)
    server.switches.jupyter_never_starts = True
    async with sandbox(server, entrypoint=CI_ENTRYPOINT, skip_health_check=True) as box:
        await asyncio.sleep(1)
        local = server.sandbox(box.id)
        await wait_until(lambda: asyncio.sleep(0, result=local.default_contexts["python"].ready.is_set()))
        assert not await probe_ok(box)
        # The code API itself still answers: only the in-sandbox server is missing.
        interpreter = await CodeInterpreter.create(sandbox=box, skip_health_check=True)
        try:
            assert (await interpreter.codes.run("6*7", language="python")).text == "42"
        finally:
            await interpreter.aclose()


# --------------------------------------------------------------------------
# Snapshots
# --------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_snapshots_capture_and_restore_the_tree(opensandbox_server):
    server = opensandbox_server
    manager = await SandboxManager.create(connection_config=server.connection_config())
    try:
        async with sandbox(server) as source:
            await source.files.write_files([WriteEntry(path="/opt-data/state.txt", data="kept")])
            await source.commands.run("mkdir -p /root/.cache && echo home > /root/.cache/x")
            snap = await source.create_snapshot("base-image")
            assert snap.status.state == "Creating" and snap.name == "base-image"

            async def ready():
                return (await manager.get_snapshot(snap.id)).status.state == "Ready"

            await wait_until(ready)
        other = server.create_snapshot_record("base-image-2")
        named = await manager.list_snapshots(SnapshotFilter(name="base-image", states=["Ready"], page_size=10))
        assert [s.id for s in named.snapshot_infos] == [snap.id]
        first_page = await manager.list_snapshots(SnapshotFilter(page=1, page_size=1))
        assert first_page.pagination.has_next_page is True and len(first_page.snapshot_infos) == 1

        async with sandbox(server, snapshot_id=snap.id) as restored:
            assert await restored.files.read_file("/opt-data/state.txt") == "kept"
            assert (await restored.commands.run("cat /root/.cache/x")).text == "home"
            assert (await restored.get_info()).snapshot_id == snap.id

        await manager.delete_snapshot(snap.id)
        await manager.delete_snapshot(other)
        with pytest.raises(SandboxApiException) as gone:
            await manager.get_snapshot(snap.id)
        assert gone.value.status_code == 404

        server.switches.snapshot_fails = True
        async with sandbox(server) as source:
            failing = await source.create_snapshot("broken")

            async def failed():
                return (await manager.get_snapshot(failing.id)).status.state == "Failed"

            await wait_until(failed)
        with pytest.raises(SandboxApiException):
            await Sandbox.create(snapshot_id=failing.id, connection_config=server.connection_config())
        await manager.delete_snapshot(failing.id)
    finally:
        await manager.close()


def test_sync_sdk_side(opensandbox_server):
    from opensandbox.sync.manager import SandboxManagerSync
    from opensandbox.sync.sandbox import SandboxSync

    server = opensandbox_server
    box = SandboxSync.create("python:3.11", connection_config=server.connection_config_sync())
    try:
        assert box.commands.run("echo sync").text == "sync"
        snap = box.create_snapshot("sync-snap")
    finally:
        box.kill()
        box.close()
    manager = SandboxManagerSync.create(connection_config=server.connection_config_sync())
    try:
        listed = manager.list_snapshots(SnapshotFilter(page=1, page_size=100))
        assert snap.id in [s.id for s in listed.snapshot_infos]
        manager.delete_snapshot(snap.id)
    finally:
        manager.close()


# --------------------------------------------------------------------------
# Switches
# --------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_switch_slow_answer_gives_a_read_timeout(opensandbox_server):
    server = opensandbox_server
    async with sandbox(server) as box:
        short = server.connection_config(request_timeout=timedelta(seconds=0.5))
        manager = await SandboxManager.create(connection_config=short)
        try:
            server.switches.slow("get_sandbox", 3.0)
            with pytest.raises(SandboxTimeoutException) as slow:
                await manager.get_sandbox_info(box.id)
            assert isinstance(slow.value.__cause__, httpx.ReadTimeout)
        finally:
            await manager.close()
        server.switches.reset()
        assert (await box.get_info()).status.state == "Running"


@pytest.mark.asyncio
async def test_switch_error_answers_use_the_sdk_error_body(opensandbox_server):
    server = opensandbox_server
    server.switches.fail("create_sandbox", 500, code="LOCAL::BROKEN", message="injected create failure", times=1)
    with pytest.raises(SandboxApiException) as failed:
        await Sandbox.create("python:3.11", connection_config=server.connection_config())
    assert failed.value.status_code == 500
    assert failed.value.error.code == "LOCAL::BROKEN"
    assert "injected create failure" in str(failed.value)
    assert server.sandboxes == {}
    async with sandbox(server) as box:
        server.switches.fail("run_command", 400, when=lambda r: "curl" in r.json["command"])
        assert (await box.commands.run("echo fine")).text == "fine"
        with pytest.raises(SandboxApiException) as refused:
            await box.commands.run(PROBE)
        assert refused.value.status_code == 400


@pytest.mark.asyncio
async def test_switch_dropped_connections(opensandbox_server):
    server = opensandbox_server
    async with sandbox(server) as box:
        server.switches.drop("run_command", times=1)
        with pytest.raises(SandboxConnectionException):
            await box.commands.run("echo ran > /tmp/dropped-before")
        assert not os.path.exists(server.sandbox(box.id).host_path("/tmp/dropped-before"))

        seen = []

        async def on_line(message):
            seen.append(message.text)

        server.switches.drop("run_command", after_events=2, times=1)
        with pytest.raises(SandboxConnectionException) as broken:
            await box.commands.run(
                "echo first; sleep 0.5; echo second; echo done > /tmp/finished",
                handlers=ExecutionHandlers(on_stdout=on_line),
            )
        assert isinstance(broken.value.__cause__, httpx.RemoteProtocolError)
        assert seen == ["first"]

        # The command itself went on, as behind a broken proxy.
        async def finished():
            return os.path.exists(server.sandbox(box.id).host_path("/tmp/finished"))

        await wait_until(finished)


@pytest.mark.asyncio
async def test_switch_split_carriage_returns(opensandbox_server):
    server = opensandbox_server
    async with sandbox(server) as box:
        command = "printf 'a\\rb\\r\\nc\\nd\\r'"
        assert texts((await box.commands.run(command)).logs.stdout) == ["a\rb\r", "c", "d\r"]
        server.switches.split_carriage_returns = True
        assert texts((await box.commands.run(command)).logs.stdout) == ["a", "b", "c", "d"]
        server.reset()
        assert server.switches.split_carriage_returns is False


@pytest.mark.asyncio
async def test_switch_commands_outlive_clients(opensandbox_server):
    server = opensandbox_server
    async with sandbox(server) as box:
        started = asyncio.Event()
        ids = []

        async def on_init(message):
            ids.append(message.id)

        async def on_line(message):
            started.set()

        async def run_until_cancelled():
            await box.commands.run("echo up; sleep 300", handlers=ExecutionHandlers(on_init=on_init, on_stdout=on_line))

        async def ended():
            return not server.sandbox(box.id).commands[ids[0]].running

        # By default a client that goes away ends its command, as execd's request context does.
        server.switches.commands_outlive_clients = False
        task = asyncio.ensure_future(run_until_cancelled())
        await asyncio.wait_for(started.wait(), 30)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await wait_until(ended)

        server.switches.commands_outlive_clients = True
        started.clear()
        task = asyncio.ensure_future(run_until_cancelled())
        await asyncio.wait_for(started.wait(), 30)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(0.5)
        assert server.sandbox(box.id).commands[ids[1]].running
        await box.commands.interrupt(ids[1])
        ids.pop(0)
        await wait_until(ended)


@pytest.mark.asyncio
async def test_switch_refused_connections_per_plane(opensandbox_server):
    server = opensandbox_server
    async with sandbox(server) as box:
        server.switches.refuse("execd")
        with pytest.raises(SandboxConnectionException) as refused:
            await box.commands.run("echo unreachable")
        assert isinstance(refused.value.__cause__, httpx.ConnectError)
        assert (await box.get_info()).status.state == "Running"
        server.switches.accept("execd")
        assert (await box.commands.run("echo back")).text == "back"

        server.switches.refuse("lifecycle")
        with pytest.raises(SandboxConnectionException):
            await box.get_info()
        server.switches.accept()
        assert (await box.get_info()).status.state == "Running"


@pytest.mark.asyncio
async def test_switch_never_ready_ends_in_ready_timeout_and_sdk_cleanup(opensandbox_server):
    server = opensandbox_server
    server.switches.never_ready = True
    with pytest.raises(SandboxReadyTimeoutException):
        await Sandbox.create(
            "python:3.11",
            connection_config=server.connection_config(),
            ready_timeout=timedelta(seconds=1.5),
            skip_health_check=True,
        )
    created = server.calls("create_sandbox")
    assert len(created) == 1
    killed = server.calls("kill_sandbox")
    assert len(killed) == 1 and server.sandboxes == {}
    assert server.count("endpoint", sandbox_id=killed[0].sandbox_id) >= 1


@pytest.mark.asyncio
async def test_sandbox_expires_when_renewed_lifetime_ends(opensandbox_server):
    server = opensandbox_server
    box = await Sandbox.create("python:3.11", connection_config=server.connection_config(), timeout=timedelta(seconds=600))
    try:
        renewed = await box.renew(timedelta(seconds=1))
        assert abs(renewed.expires_at.timestamp() - server.sandbox(box.id).expires_at) < 1e-3
        await box.commands.run("setsid sleep 300 > /dev/null 2>&1 < /dev/null &")

        async def expired():
            return box.id not in server.sandboxes

        await wait_until(expired, timeout=20)
        assert server.processes() == []
    finally:
        await box.close()


# --------------------------------------------------------------------------
# Clean-up once the ids of its processes are handed on
# --------------------------------------------------------------------------


async def holds(condition):
    return condition()


@pytest.mark.asyncio
async def test_ending_a_sandbox_spares_processes_that_got_the_ids_of_its_own(opensandbox_server):
    """The server's processes are reaped on child watcher threads, and the ids handed on,
    before its loop hears of it. Killing a command and ending the sandbox then signal no
    process (nor group) that now holds such an id; a command whose leader ended still has
    what is left of its group killed."""
    server = opensandbox_server
    strangers = []
    try:
        async with sandbox(server, entrypoint=["sleep", "300"]) as box:
            local = server.sandbox(box.id)
            await box.commands.run("sleep 300", opts=RunCommandOpts(background=True))
            await box.commands.run("sleep 300 & wait", opts=RunCommandOpts(background=True))
            await wait_until(lambda: holds(lambda: local.main is not None))
            plain, outliving = list(local.commands.values())
            leader = ProcessId.of(outliving.process.pid)
            await wait_until(lambda: holds(lambda: "sleep" in [command_name(m.pid) for m in group_of(leader.pid)]))
            members = [member for member in group_of(leader.pid) if member != leader]
            ids = [local.main.pid, plain.process.pid, local.holder and local.holder.pid, local.holder_pid]
            ids = [pid for pid in ids if pid]

            async def behind_the_loops_back():
                # Nothing below gives the loop a turn until the sandbox is ended, so the exits
                # the watcher threads take in stay unknown to it.
                leader.signal(signal.SIGKILL)
                assert wait_blocking(lambda: stat_fields(leader.pid) is None)
                outliving.kill()
                assert wait_blocking(lambda: not any(member.running() for member in members))
                if local.holder_pid:
                    ProcessId.of(local.holder_pid).signal(signal.SIGKILL)  # the namespace, all in it
                else:
                    for process in server.processes():
                        if process.environ().get(MARKER_ENV, "").endswith(":" + local.id):
                            process.kill()
                strangers.extend(hand_on(ids))
                await server._end(local)

            await asyncio.to_thread(server.call, behind_the_loops_back())
            if not strangers:
                pytest.skip(NO_HAND_ON)
            assert await asyncio.to_thread(survives, strangers), [stranger.poll() for stranger in strangers]
            assert server.processes() == []
    finally:
        for stranger in strangers:
            stranger.kill()
            stranger.wait()


@pytest.mark.asyncio
@pytest.mark.parametrize("case", ["its group outlives the kernel", "its id handed on"])
async def test_stopping_a_kernel_that_a_poll_reaped(opensandbox_server, case):
    """A liveness poll reaps a kernel that died, and its id may be handed on before the
    context is stopped: the stop spares the new holder and its group, and still kills what
    is left of the kernel's own group."""
    server = opensandbox_server
    stranger = None
    try:
        async with sandbox(server, entrypoint=CI_ENTRYPOINT, skip_health_check=True) as box:
            await wait_until(lambda: probe_ok(box), timeout=60, interval=0.25)
            local = server.sandbox(box.id)
            context = local.default_contexts["python"]
            if case == "its group outlives the kernel":
                interpreter = await CodeInterpreter.create(sandbox=box)
                try:
                    await interpreter.codes.run("import subprocess\nchild = subprocess.Popen(['sleep', '300'])",
                                                language="python")
                finally:
                    await interpreter.aclose()
            leader = ProcessId.of(context.km.provisioner.process.pid)
            members = [member for member in group_of(leader.pid) if member != leader]

            async def reaped_then_stopped():
                nonlocal stranger
                stranger = await reap_kernel_unnoticed(context.km, leader, case == "its id handed on")
                if case == "its id handed on" and stranger is None:
                    return
                await context.stop()

            await asyncio.to_thread(server.call, reaped_then_stopped())
            if case == "its group outlives the kernel":
                assert members and await asyncio.to_thread(
                    wait_blocking, lambda: not any(member.running() for member in members))
            elif stranger is None:
                pytest.skip(NO_HAND_ON)
            else:
                assert await asyncio.to_thread(survives, [stranger]), stranger.poll()
    finally:
        if stranger is not None:
            stranger.kill()
            stranger.wait()


def test_requests_are_recorded_and_reset(opensandbox_server):
    server = opensandbox_server
    with httpx.Client(base_url=server.base_url) as client:
        denied = client.get("/v1/sandboxes", headers={"OPEN-SANDBOX-API-KEY": "wrong"})
        listed = client.get("/v1/sandboxes", headers={"OPEN-SANDBOX-API-KEY": server.api_key})
    assert denied.status_code == 401 and denied.json()["code"] == "UNAUTHORIZED"
    assert listed.status_code == 200 and listed.json()["items"] == []
    assert [r.route for r in server.calls()] == ["list_sandboxes", "list_sandboxes"]
    with pytest.raises(ValueError):
        server.switches.slow("no_such_route", 1)
    server.reset()
    assert server.calls() == []


def test_mapped_isolation_runs_relay_style_commands(tmp_path):
    """Without namespaces, sandbox paths in command lines are mapped under the root."""

    async def scenario(server):
        async with sandbox(server, entrypoint=CI_ENTRYPOINT, skip_health_check=True) as box:
            await box.files.write_files([WriteEntry(path="/tmp/.prog.py", data="import sys\nprint(open(sys.argv[1]).read())\n")])
            await box.files.write_files([WriteEntry(path="/tmp/data.txt", data="mapped")])
            run = await box.commands.run("python3 -u /tmp/.prog.py /tmp/data.txt", opts=RunCommandOpts(working_directory="/tmp"))
            assert run.text == "mapped", run
            await box.commands.run("echo out > /tmp/written")
            assert await box.files.read_file("/tmp/written") == "out\n"
            await wait_until(lambda: probe_ok(box), timeout=60, interval=0.25)
            interpreter = await CodeInterpreter.create(sandbox=box)
            try:
                assert (await interpreter.codes.run("6*7", language="python")).text == "42"
            finally:
                await interpreter.aclose()

    with LocalOpenSandboxServer(isolation="mapped") as server:
        asyncio.run(scenario(server))
        assert server.processes() == []
