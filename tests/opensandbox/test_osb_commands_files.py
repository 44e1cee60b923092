"""Shell commands, file transfer and termination."""
import asyncio
import logging

import httpx
import pytest
from opensandbox.models.execd import RunCommandOpts

from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vindra_tools.code_interpreter.errors import SandboxNotInitializedError, SandboxTerminateError, Stage

from osb_support import execution, http_error, ready_instance, sdk_error, spans_named

aio = pytest.mark.asyncio
LOGGER = "vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox"


def answer(result=None, *, raise_=None, hang=False):
    async def run(command, opts):
        if hang:
            await asyncio.Event().wait()
        if raise_ is not None:
            raise raise_
        return result

    return run


@aio
@pytest.mark.parametrize("record, status, error", [
    (execution(["out\n", "more\n"], ["note\n"], exit_code=0, code=False), ExecutionStatus.SUCCESS, ""),
    (execution(["x"], exit_code=None, code=False), ExecutionStatus.SUCCESS, ""),
    (execution([], ["  bad thing  \n"], exit_code=2, code=False), ExecutionStatus.ERROR, "bad thing"),
    (execution([], [], exit_code=3, code=False), ExecutionStatus.ERROR, "command exited with code 3"),
    (execution([], [], error=("CommandError", "exit status 7"), exit_code=0, code=False), ExecutionStatus.ERROR,
     "CommandError: exit status 7"),
], ids=["ok", "no-exit-code", "stderr", "exit-only", "daemon-error"])
async def test_command_outcomes(service, span_exporter, record, status, error):
    sandbox = ready_instance(service)
    service.commands = answer(record)
    result = await sandbox.execute_command("do it")
    assert result.status is status and result.error == error and result.code == "do it"
    assert result.text == (error or result.stdout)
    assert result.exit_code == (0 if status is ExecutionStatus.SUCCESS else 1)
    if status is ExecutionStatus.SUCCESS and record.logs.stdout and record.logs.stdout[0].text == "out\n":
        assert (result.stdout, result.stderr) == ("out\nmore", "note")
    if error == "bad thing":
        assert result.stderr == "  bad thing  "
    span, = spans_named(span_exporter, "zq_sandbox.execute_command")
    assert span.attributes["zq_sandbox.status"] == status.value


@aio
async def test_environment_and_options(service):
    sandbox = ready_instance(service)
    await sandbox.execute_command("a")
    await sandbox.execute_command("b", env={})
    await sandbox.execute_command("c", env={"K": "v"})
    opts = [k["opts"] for _, k in service.named("commands.run")]
    assert opts[0] is None
    assert isinstance(opts[1], RunCommandOpts) and opts[1].envs == {}
    assert opts[2].envs == {"K": "v"}


@aio
async def test_command_timeouts_and_failures(service):
    sandbox = ready_instance(service)
    service.commands = answer(hang=True)
    result = await sandbox.execute_command("sleep 100", timeout=0.1)
    assert result.status is ExecutionStatus.TIMEOUT and result.error == "Execution exceeded timeout of 0.1 seconds"
    assert (result.stdout, result.stderr, result.failure) == ("", "", None)

    service.commands = answer(raise_=sdk_error(http_error(httpx.ConnectError, "refused")))
    result = await sandbox.execute_command("ls")
    assert result.status is ExecutionStatus.ERROR and result.failure.retry_safe
    assert result.failure.exception_type == "httpx.ConnectError"

    service.commands = answer(raise_=sdk_error(http_error(httpx.ReadTimeout, "slow")))
    result = await sandbox.execute_command("ls")
    assert result.status is ExecutionStatus.TIMEOUT and result.failure is None

    service.commands = answer(raise_=KeyError("logs"))
    result = await sandbox.execute_command("ls")
    assert (result.status, result.error, result.failure) == (ExecutionStatus.ERROR, "'logs'", None)

    # A subclass without a kernel wrapper still runs commands.
    sandbox._interpreter = None
    service.commands = answer(execution(["fine"], exit_code=0, code=False))
    assert (await sandbox.execute_command("ls")).stdout == "fine"


@aio
async def test_download(service, span_exporter, caplog):
    sandbox = ready_instance(service)
    service.files["/out/a.csv"] = b"1,2\n"
    assert await sandbox.download_file("/out/a.csv") == b"1,2\n"
    assert await sandbox.download_file("/missing") is None
    service.read_delay = 1.0
    assert await sandbox.download_file("/out/a.csv", timeout=0.05) is None
    service.read_delay = 0.01
    assert await sandbox.download_file("/out/a.csv", timeout=0) == b"1,2\n"
    statuses = [s.attributes["zq_sandbox.status"] for s in spans_named(span_exporter, "zq_sandbox.file.download")]
    assert statuses == ["success", "error", "timeout", "success"]
    assert spans_named(span_exporter, "zq_sandbox.file.download")[0].attributes["zq_sandbox.file_path"] == "/out/a.csv"
    record, = [r for r in caplog.records if r.name == LOGGER]
    assert record.message == "Download of /out/a.csv exceeded timeout of 0.05 seconds"
    assert record.error_code == Stage.DOWNLOAD


@aio
async def test_terminate(service, span_exporter):
    sandbox = ready_instance(service)
    handle, wrapper = sandbox._sandbox, sandbox._interpreter
    sandbox_id = sandbox.sandbox_id
    service.kill_failures = [RuntimeError("blip")]
    with pytest.raises(ValueError, match="`timeout` must be positive"):
        await sandbox.terminate(timeout=0)
    assert sandbox._sandbox is handle and service.named("kill") == []
    await sandbox.terminate()
    assert len(service.named("kill")) == 2 and sandbox_id not in service.live
    assert handle.closed == 1 and wrapper.closed == 1
    assert (sandbox._sandbox, sandbox._interpreter, sandbox.sandbox_id) == (None, None, None)
    await sandbox.terminate(timeout=-1)  # nothing held: returns at once
    for call in (sandbox.execute_code("x"), sandbox.execute_command("ls"), sandbox.download_file("/a")):
        with pytest.raises(SandboxNotInitializedError):
            await call
    span = spans_named(span_exporter, "zq_sandbox.sandbox.terminate")[1]
    assert span.attributes["zq_sandbox.sandbox_id"] == sandbox_id and "zq_sandbox.status" not in span.attributes


@aio
async def test_terminate_that_cannot_kill_keeps_the_handles(service):
    sandbox = ready_instance(service)
    service.kill_failures = [RuntimeError("a"), RuntimeError("b"), RuntimeError("c")]
    with pytest.raises(SandboxTerminateError) as caught:
        await sandbox.terminate()
    assert str(caught.value) == "Failed to terminate OpenSandbox: c" and caught.value.stage == Stage.TERMINATE
    assert sandbox._sandbox.closed == 0 and sandbox._interpreter.closed == 0
    service.files["/f"] = b"x"
    assert await sandbox.download_file("/f") == b"x"
    service.close_failures = [RuntimeError("close broke")]
    await sandbox.terminate()  # a failed close changes nothing
    assert sandbox._sandbox is None and service.live == set()


@aio
async def test_write_files_batches_in_order(service):
    sandbox = ready_instance(service)
    await sandbox._write_files([("/a", b"1"), ("/b", b"2"), ("/c", b"3")])
    assert [(e.path, e.data) for e in service.write_batches[0]] == [("/a", b"1"), ("/b", b"2"), ("/c", b"3")]
    with pytest.raises(ValueError, match="too many values to unpack"):
        await sandbox._write_files([("/a", b"1", "x")])
    assert len(service.write_batches) == 1
