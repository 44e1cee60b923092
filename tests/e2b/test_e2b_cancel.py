"""Cancellation of E2B calls: never lost when the SDK drops it, and a cancelled command is
killed in its sandbox before the cancellation goes on."""
import asyncio
import logging

import pytest
from e2b.exceptions import SandboxException
from vindra_inference.schema import Attachment

from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus

from e2b_support import MODULE, Command, Run, settle, swallowing

pytestmark = pytest.mark.asyncio


async def cancelled_in_flight(call, started):
    """Cancel `call` once `started()` holds; what it gave back, or the CancelledError."""
    task = asyncio.ensure_future(call)
    await settle(started)
    task.cancel()
    try:
        return await task
    except asyncio.CancelledError as e:
        return e


class TestCancellationTheSdkDrops:
    """The SDK object catches the cancellation and returns normally, as the real SDK's
    streams do when it lands as they end: the caller still gets its cancellation."""

    async def test_execute_code(self, live, service, spans):
        sandbox = await live()
        service.runs = [Run(output=[("stdout", "done\n")], gate=asyncio.Event(), swallows_cancel=True)]
        outcome = await cancelled_in_flight(sandbox.execute_code("work()"), service.run_started.is_set)
        assert isinstance(outcome, asyncio.CancelledError)
        assert "zq_sandbox.status" not in spans("zq_sandbox.execute_code")[0].attributes

    async def test_execute_code_failing_instead(self, live, service):
        # Dropped, and the stream reported broken: still the cancellation, not UNKNOWN.
        sandbox = await live()
        service.runs = [Run(gate=asyncio.Event(), swallows_cancel=True, raises=SandboxException("stream closed"))]
        outcome = await cancelled_in_flight(sandbox.execute_code("work()"), service.run_started.is_set)
        assert isinstance(outcome, asyncio.CancelledError)

    @pytest.mark.parametrize("then_fails", [False, True], ids=["returning", "failing"])
    async def test_upload_before_the_run(self, live, service, then_fails):
        # A cancellation the upload swallowed stops the call before the code runs.
        sandbox = await live()
        service.write_gate = asyncio.Event()
        service.write_swallows_cancel = True
        if then_fails:
            service.write_error = SandboxException("stream closed")
        call = sandbox.execute_code("work()", files=[Attachment(data=b"A", filename="a.txt")])
        outcome = await cancelled_in_flight(call, lambda: service.write_calls)
        assert isinstance(outcome, asyncio.CancelledError)
        assert service.run_calls == []

    @pytest.mark.parametrize("path", ["download_file", "_read_via_filesystem"])
    @pytest.mark.parametrize("then_fails", [False, True], ids=["returning", "failing"])
    async def test_file_read(self, live, service, path, then_fails):
        sandbox = await live()
        service.files["/f"] = b"F"
        service.read_gate = asyncio.Event()
        service.read_swallows_cancel = True
        if then_fails:
            service.read_error = SandboxException("stream closed")
        call = sandbox.download_file("/f") if path == "download_file" else sandbox._read_via_filesystem("/f", 5)
        outcome = await cancelled_in_flight(call, service.read_started.is_set)
        assert isinstance(outcome, asyncio.CancelledError)

    @pytest.mark.parametrize("path", ["download_file", "_download_via_url"])
    async def test_signed_url_failing_after_dropping_it(self, live, service, path):
        # The file is not there either: the SDK's read after the URL would fail too, and
        # the download would come back as None.
        sandbox = await live()
        gate, signing = asyncio.Event(), asyncio.Event()

        async def sign(path):
            signing.set()
            await swallowing(gate.wait(), True)
            raise SandboxException("signing failed")

        service.download_url = sign
        call = sandbox.download_file("/gone") if path == "download_file" else sandbox._download_via_url("/gone", 5)
        outcome = await cancelled_in_flight(call, signing.is_set)
        assert isinstance(outcome, asyncio.CancelledError)
        assert service.read_calls == []

    @pytest.mark.parametrize("hook", ["_read_file", "_write_files"])
    async def test_an_overriding_hook_failing_after_dropping_it(self, live, service, records, hook):
        # A subclass's own read or write over the SDK: its failure is no failed download or
        # upload, reported or logged.
        sandbox = await live()
        gate, entered = asyncio.Event(), asyncio.Event()

        async def swallowing_hook(*args):
            entered.set()
            await swallowing(gate.wait(), True)
            raise SandboxException("stream closed")

        setattr(sandbox, hook, swallowing_hook)
        if hook == "_read_file":
            call = sandbox.download_file("/data.bin")
        else:
            call = sandbox.execute_code("work()", files=[Attachment(data=b"A", filename="a.txt")])
        outcome = await cancelled_in_flight(call, entered.is_set)
        assert isinstance(outcome, asyncio.CancelledError)
        assert [r for r in records() if r.levelno >= logging.WARNING] == []

    @pytest.mark.parametrize("then_fails", [False, True], ids=["returning", "failing"])
    async def test_set_timeout(self, live, service, records, then_fails):
        sandbox = await live()
        service.set_timeout_gate = asyncio.Event()
        service.set_timeout_swallows_cancel = True
        if then_fails:
            service.set_timeout_error = SandboxException("stream closed")
        outcome = await cancelled_in_flight(sandbox.set_timeout(600), lambda: service.set_timeout_calls)
        assert isinstance(outcome, asyncio.CancelledError)
        assert [r for r in records() if r.levelno >= logging.WARNING] == []

    async def test_terminate_whose_last_kill_fails_after_dropping_it(self, live, service, pauses):
        # Earlier attempts that fail so are not retried; the last one has no retry to stop.
        sandbox = await live()
        gate, calls = asyncio.Event(), []

        async def kill(**opts):
            calls.append(opts)
            if len(calls) == 3:
                await swallowing(gate.wait(), True)
            raise SandboxException("500: kill failed")

        sandbox.sandbox.kill = kill
        outcome = await cancelled_in_flight(sandbox.terminate(), lambda: len(calls) == 3)
        assert isinstance(outcome, asyncio.CancelledError)
        assert sandbox.sandbox_id == "sbx-1"  # kept: the kill did not land

    async def test_upload_failing_after_dropping_it_is_no_failed_upload(self, live, service, records):
        sandbox = await live()
        service.write_gate = asyncio.Event()
        service.write_swallows_cancel = True
        service.write_error = SandboxException("stream closed")
        call = sandbox.execute_code("work()", files=[Attachment(data=b"A", filename="a.txt")])
        outcome = await cancelled_in_flight(call, lambda: service.write_calls)
        assert isinstance(outcome, asyncio.CancelledError)
        assert [r for r in records() if r.levelno >= logging.WARNING] == []

    async def test_execute_command(self, live, service):
        sandbox = await live()
        service.commands = [Command(gate=asyncio.Event(), swallows_cancel=True)]
        outcome = await cancelled_in_flight(sandbox.execute_command("true"), lambda: service.command_calls)
        assert isinstance(outcome, asyncio.CancelledError)

    async def test_an_earlier_cancellation_someone_collected_does_not_count(self, live, service):
        # The task was cancelled once before and caught it: that request is not this call's.
        sandbox = await live()

        async def host():
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                pass
            return await sandbox.execute_code("print(1)"), await sandbox.download_file("/f")

        service.files["/f"] = b"F"
        task = asyncio.ensure_future(host())
        await asyncio.sleep(0)
        task.cancel()
        result, content = await task
        assert result.status == ExecutionStatus.SUCCESS and content == b"F"


class TestCancelledCommand:
    async def test_is_killed_through_its_handle_before_the_cancellation_goes_on(self, live, service, spans):
        sandbox = await live()
        service.commands = [Command(gate=asyncio.Event())]
        outcome = await cancelled_in_flight(sandbox.execute_command("sleep 100"), lambda: service.running)
        assert isinstance(outcome, asyncio.CancelledError)
        assert service.command_kills == [100] and service.running == {}
        assert "zq_sandbox.status" not in spans("zq_sandbox.execute_command")[0].attributes

    @pytest.mark.parametrize("start", ["runs", "fails"])
    async def test_while_the_command_starts(self, live, service, start):
        # The start goes on: the command it still yields is killed before the cancellation
        # goes on; a start that fails leaves nothing to kill.
        sandbox = await live()
        gate = asyncio.Event()
        service.commands = [Command(start_gate=gate, gate=asyncio.Event(),
                                    start_raises=SandboxException("refused") if start == "fails" else None)]
        task = asyncio.ensure_future(sandbox.execute_command("sleep 100"))
        await settle(lambda: service.command_calls)
        task.cancel()
        for _ in range(20):
            await asyncio.sleep(0)
        assert not task.done() and service.command_kills == []
        gate.set()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert service.command_kills == ([100] if start == "runs" else []) and service.running == {}

    async def test_a_kill_that_fails_is_logged(self, live, service, records):
        sandbox = await live()
        service.commands = [Command(gate=asyncio.Event())]
        service.command_kill_error = SandboxException("envd unreachable")
        outcome = await cancelled_in_flight(sandbox.execute_command("sleep 100"), lambda: service.running)
        assert isinstance(outcome, asyncio.CancelledError)
        assert [r.getMessage() for r in records(MODULE) if r.levelno == logging.WARNING] == [
            "Failed to kill E2B command after a cancellation: envd unreachable"]

    async def test_a_kill_that_hangs_holds_the_caller_only_for_its_grace(self, e2b_module, live, service,
                                                                        monkeypatch):
        monkeypatch.setattr(e2b_module, "_COMMAND_KILL_GRACE_SECONDS", 0.05)
        sandbox = await live()
        service.commands = [Command(gate=asyncio.Event())]
        service.command_kill_gate = asyncio.Event()
        outcome = await cancelled_in_flight(sandbox.execute_command("sleep 100"), lambda: service.running)
        assert isinstance(outcome, asyncio.CancelledError)
        assert list(service.running) == [100]
        # The kill goes on in the background.
        service.command_kill_gate.set()
        await settle(lambda: service.running == {})

    async def test_cancelled_again_while_the_kill_runs(self, live, service):
        sandbox = await live()
        service.commands = [Command(gate=asyncio.Event())]
        service.command_kill_gate = asyncio.Event()
        task = asyncio.ensure_future(sandbox.execute_command("sleep 100"))
        await settle(lambda: service.running)
        task.cancel()
        await settle(lambda: service.command_kills)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        service.command_kill_gate.set()
        await settle(lambda: service.running == {})
