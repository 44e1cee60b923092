"""End to end through the REAL OpenSandbox SDKs against the local OpenSandbox server:
sandboxes are local namespaces with real processes and files, code runs in a real
Jupyter kernel. Nothing is patched."""
import asyncio
import logging
import os
import pathlib
import subprocess
import sys
import time
import uuid

import pytest
from vindra_inference.schema import Attachment

from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vindra_tools.code_interpreter.code_template import TemplateBuildStatus, TemplateSpec
from vindra_tools.code_interpreter.code_template.opensandbox_template_builder import OpenSandboxTemplateBuilder
from vindra_tools.code_interpreter.errors import SandboxNotInitializedError, SandboxStartError, Stage

from osb_support import settle_rollbacks

aio = pytest.mark.asyncio
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "opensandbox_quickstart.py"


async def start(server, **kwargs) -> OpenSandbox:
    kwargs.setdefault("sandbox_timeout", 300)
    kwargs.setdefault("create_backoff", 0.2)
    return await OpenSandbox.create(**server.sdk_kwargs(), **kwargs)


async def until_idle(sandbox, code, seconds=30):
    """Run `code` once the kernel has finished stopping an interrupted cell."""
    deadline = time.monotonic() + seconds
    while True:
        result = await sandbox.execute_code(code)
        if "session is busy" not in result.error or time.monotonic() > deadline:
            return result
        await asyncio.sleep(0.1)


@aio
async def test_image_sandbox_main_paths(opensandbox_server):
    server = opensandbox_server
    sandbox = await start(server)
    try:
        sandbox_id = sandbox.sandbox_id
        assert server.live_ids() == {sandbox_id}
        created, = server.calls("create_sandbox")
        assert created.json["entrypoint"] == ["bash", "/opt/opensandbox/code-interpreter.sh"]
        assert created.json["env"]["JUPYTER_TOKEN"] == "qmvzrtkwyhbfxglcudqzmwpkyrvthbnxf"
        assert created.json["resourceLimits"] if "resourceLimits" in created.json else True
        probes = [r for r in server.calls("run_command") if "curl -sf http://127.0.0.1:44771/api" in r.json["command"]]
        assert probes  # the readiness probe went through the real command service

        streamed = []
        result = await sandbox.execute_code("import os\nx = 41\nprint('pid', os.getpid() > 0)\nprint('hello')",
                                            on_stdout=streamed.append)
        assert result.status is ExecutionStatus.SUCCESS, result
        assert result.stdout == "pid True\nhello" and streamed == ["pid True", "hello"]
        result = await sandbox.execute_code("x + 1")
        assert (result.status, result.text) == (ExecutionStatus.SUCCESS, "42")  # kernel state persists

        result = await sandbox.execute_code("import sys\nprint('to err', file=sys.stderr)\n1/0")
        assert result.status is ExecutionStatus.ERROR and result.exit_code == 1
        assert result.error == "ZeroDivisionError: division by zero" and "to err" in result.stderr

        result = await sandbox.execute_code("import time\nprint('tick', flush=True)\nwhile True: time.sleep(0.05)",
                                            timeout=2)
        assert result.status is ExecutionStatus.TIMEOUT
        assert result.error == "Execution exceeded timeout of 2 seconds" and result.stdout == "tick"
        assert server.count("interrupt_code") == 1
        result = await until_idle(sandbox, "x * 2")  # the interrupt freed the kernel
        assert (result.status, result.text) == (ExecutionStatus.SUCCESS, "82")

        result = await sandbox.execute_command("echo $GREETING; pwd >/dev/null; echo oops >&2", env={"GREETING": "hi"})
        assert (result.status, result.stdout, result.stderr) == (ExecutionStatus.SUCCESS, "hi", "oops")
        result = await sandbox.execute_command("echo ' bad thing ' >&2; exit 3")
        assert (result.status, result.error, result.exit_code) == (ExecutionStatus.ERROR, "bad thing", 1)
        result = await sandbox.execute_command("exit 4")
        assert result.error == "CommandExecError: 4"  # execd reports a non-zero exit as an error record
        result = await sandbox.execute_command("sleep 30", timeout=0.5)
        assert result.status is ExecutionStatus.TIMEOUT

        files = [Attachment(filename="in.csv", data=b"a,b\n1,2\n"), Attachment(filename="blob.bin", data=bytes(range(256)))]
        result = await sandbox.execute_code(
            "data = open('/tmp/files/in.csv').read()\nraw = open('/tmp/files/blob.bin', 'rb').read()\n"
            "open('/tmp/out.txt', 'w').write(data.upper() + str(len(raw)))\nprint(len(raw))",
            files=files)
        assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "256")
        assert server.count("upload") == 1  # every attachment in one request
        assert await sandbox.download_file("/tmp/out.txt") == b"A,B\n1,2\n256"
        assert await sandbox.download_file("/tmp/files/blob.bin") == bytes(range(256))
        assert await sandbox.download_file("/tmp/nothing-here") is None
        result = await sandbox.execute_command("cat /tmp/files/in.csv")
        assert result.stdout == "a,b\n1,2"
    finally:
        await sandbox.terminate()
    assert server.live_ids() == set() and sandbox.sandbox_id is None
    with pytest.raises(SandboxNotInitializedError):
        await sandbox.execute_code("1")


@aio
async def test_cancelled_call_interrupts_its_cell_and_keeps_the_kernel(opensandbox_server):
    server = opensandbox_server
    sandbox = await start(server)
    try:
        assert (await sandbox.execute_code("x = 41")).status is ExecutionStatus.SUCCESS
        ticking = asyncio.Event()
        task = asyncio.ensure_future(sandbox.execute_code(
            "import time\nprint('tick', flush=True)\nwhile True: time.sleep(0.05)",
            on_stdout=lambda line: ticking.set()))
        await asyncio.wait_for(ticking.wait(), 60)
        task.cancel("caller gave up")
        with pytest.raises(asyncio.CancelledError) as caught:
            await task
        assert caught.value.args == ("caller gave up",)
        assert server.count("interrupt_code") == 1
        await settle_rollbacks()
        # Without the interrupt the cell would run on and every call would find the kernel busy.
        result = await until_idle(sandbox, "x + 1")
        assert (result.status, result.text) == (ExecutionStatus.SUCCESS, "42"), result
    finally:
        await sandbox.terminate()


@aio
async def test_additional_packages_are_installed_through_the_kernel(opensandbox_server):
    # pip is run by the kernel's own interpreter; a package already there installs offline.
    sandbox = await start(opensandbox_server, additional_packages=["pip"])
    try:
        runs = opensandbox_server.calls("run_code")
        assert len(runs) == 1 and "pip" in runs[0].json["code"]
        result = await sandbox.execute_code("import pip\nprint(bool(pip.__version__))")
        assert result.stdout == "True"
    finally:
        await sandbox.terminate()


@aio
async def test_sandboxes_do_not_share_paths(opensandbox_server):
    first, second = await asyncio.gather(start(opensandbox_server), start(opensandbox_server))
    try:
        await first.execute_command("echo one > /tmp/mine.txt")
        assert await first.download_file("/tmp/mine.txt") == b"one\n"
        assert await second.download_file("/tmp/mine.txt") is None
    finally:
        await asyncio.gather(first.terminate(), second.terminate())


@aio
async def test_snapshot_build_and_creation_from_its_name(opensandbox_server):
    server = opensandbox_server
    name = f"tpl-{uuid.uuid4().hex[:8]}"
    builder = OpenSandboxTemplateBuilder(**server.sdk_kwargs(), snapshot_poll_interval=0.1, ready_timeout=60)
    assert builder.is_usable(name) is False
    result = await asyncio.to_thread(builder.ensure, TemplateSpec(template_id=name))
    assert result.status is TemplateBuildStatus.SUCCESS and result.template_ref.value == name
    first_id = [s for s in server.snapshots.values() if s.name == name][0].id
    assert server.live_ids() == set()  # the build sandbox was killed
    skipped = await asyncio.to_thread(builder.ensure, TemplateSpec(template_id=name))
    assert skipped.status is TemplateBuildStatus.SKIPPED
    rebuilt = await asyncio.to_thread(builder.build, TemplateSpec(template_id=name))
    assert rebuilt.status is TemplateBuildStatus.SUCCESS
    ids = [s.id for s in server.snapshots.values() if s.name == name]
    assert len(ids) == 1 and ids != [first_id]  # the older snapshot was replaced

    sandbox = await start(server, snapshot_name=name)
    try:
        created = server.calls("create_sandbox")[-1]
        assert created.json.get("snapshotId") == ids[0]
        result = await sandbox.execute_code("print(6 * 7)")
        assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "42")
    finally:
        await sandbox.terminate()
    with pytest.raises(SandboxStartError) as caught:
        await start(server, snapshot_name=f"missing-{name}")
    assert caught.value.stage == Stage.SNAPSHOT_RESOLVE


@aio
async def test_snapshot_restores_the_sandbox_files(opensandbox_server):
    from opensandbox import SandboxManager

    server = opensandbox_server
    sandbox = await start(server)
    name = f"files-{uuid.uuid4().hex[:8]}"
    try:
        await sandbox.execute_command("mkdir -p /workspace && echo kept > /workspace/state.txt")
        manager = await SandboxManager.create(connection_config=server.connection_config())
        try:
            await manager.create_snapshot(sandbox.sandbox_id, name=name)
        finally:
            await manager.close()
    finally:
        await sandbox.terminate()
    deadline = time.monotonic() + 60
    restored = None
    while restored is None:
        try:
            restored = await start(server, snapshot_name=name, create_retries=1)
        except SandboxStartError as error:
            assert error.stage == Stage.SNAPSHOT_RESOLVE and time.monotonic() < deadline
            await asyncio.sleep(0.2)
    try:
        assert await restored.download_file("/workspace/state.txt") == b"kept\n"
    finally:
        await restored.terminate()


@aio
async def test_ready_timeout_leaves_no_sandbox_even_when_the_sdk_cannot_kill_it(opensandbox_server, caplog):
    server = opensandbox_server
    server.switches.never_ready = True
    # The SDK's own clean-up kill fails (500 is not retried by its transport).
    server.switches.fail("kill_sandbox", 500, times=1)
    with pytest.raises(SandboxStartError) as caught:
        await start(server, ready_timeout=2, create_retries=1)
    assert caught.value.stage == Stage.CREATE and caught.value.transient
    await settle_rollbacks()
    assert server.live_ids() == set()
    assert server.count("kill_sandbox") == 2  # the SDK's failed kill, then the backend's


@aio
async def test_transport_failures_through_the_real_sdk(opensandbox_server):
    server = opensandbox_server
    sandbox = await start(server)
    try:
        server.switches.refuse("execd")
        result = await sandbox.execute_code("print(1)")
        assert result.status is ExecutionStatus.ERROR and result.failure.retry_safe
        assert result.failure.exception_type.startswith("httpx.")
        result = await sandbox.execute_command("echo 1")
        assert result.status is ExecutionStatus.ERROR and result.failure.retry_safe
        server.switches.accept("execd")

        server.switches.drop("run_code", after_events=1, times=1)
        result = await sandbox.execute_code("print('a', flush=True)\nimport time\ntime.sleep(0.5)\nprint('b')")
        # The stream broke after the request was sent: the cell may have run.
        assert result.status is ExecutionStatus.UNKNOWN and result.failure.retry_safe is False
        assert result.failure.exception_type == "httpx.RemoteProtocolError"

        server.switches.fail("kill_sandbox", 500, times=1)
        await sandbox.terminate()  # retried after the failed kill
    finally:
        await sandbox.terminate()
    assert server.live_ids() == set()


def test_quickstart_against_the_local_server(opensandbox_server):
    env = dict(os.environ, OPEN_SANDBOX_DOMAIN=opensandbox_server.domain,
               OPEN_SANDBOX_API_KEY=opensandbox_server.api_key)
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=180, env=env)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "  stream: answer 42" in out
    assert "Cell 2: success | total 48" in out
    assert "Cell 3: error | ZeroDivisionError: division by zero" in out
    # `$(pwd)` expands to the command's working directory, the sandbox's "/": its own root, which
    # a command sees as "/" in a namespace and as the root's local directory when paths are mapped.
    [command] = [line for line in out.splitlines() if line.startswith("Command: ")]
    if opensandbox_server.isolation == "namespace":
        assert command == "Command: success | hello from /"
    else:
        root = command.removeprefix("Command: success | hello from ")
        assert os.path.dirname(root) == opensandbox_server.base_dir and os.path.basename(root).startswith("sbx-")
    assert "Downloaded /tmp/total.txt: b'48'" in out and out.rstrip().endswith("Terminated.")
