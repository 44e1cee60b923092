"""Running code in an E2B sandbox: arguments, outcomes, streaming into the tails, uploads."""
import asyncio
import os
import types

import httpx
import pytest
from e2b.exceptions import AuthenticationException, SandboxException
from e2b_code_interpreter import ExecutionError, Logs, OutputMessage
from vindra_inference.schema import Attachment

from vindra_tools.code_interpreter.code_sandbox import SandboxNotInitializedError, Stage
from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vindra_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink, format_error_chain

from allocated_blocks import allocated_blocks
from e2b_support import Run, caused, connect_error, read_timeout, sdk_timeout, settle

pytestmark = pytest.mark.asyncio


def status_of(spans):
    [span] = spans("zq_sandbox.execute_code")
    return span.attributes.get("zq_sandbox.status")


class TestPreconditions:
    @pytest.mark.parametrize("missing", ["sandbox", "files", "commands"])
    async def test_a_sandbox_without_its_handles_refuses(self, live, service, spans, missing):
        sandbox = await live()
        setattr(sandbox, missing, None)
        with pytest.raises(SandboxNotInitializedError) as info:
            await sandbox.execute_code("print(1)", files=[Attachment(data=b"x", filename="x")])
        assert str(info.value) == "Sandbox is not initialized" and info.value.stage == Stage.NOT_INITIALIZED
        assert service.run_calls == [] and service.write_calls == []
        assert dict(spans("zq_sandbox.execute_code")[0].attributes) == {"zq_sandbox.backend": "e2b"}

    async def test_a_constructed_sandbox_refuses(self, e2b_module):
        with pytest.raises(SandboxNotInitializedError):
            await e2b_module.E2BSandbox().execute_code("1")


class TestRunArguments:
    @pytest.mark.parametrize("timeout, sent", [(None, 30), (0, 0), (-5, 0), (12, 12), (2.5, 2.5)])
    async def test_time_limit(self, live, service, timeout, sent):
        sandbox = await live()
        await sandbox.execute_code("x = 1", timeout=timeout)
        [(code, kwargs)] = service.run_calls
        assert code == "x = 1" and kwargs["timeout"] == sent and type(kwargs["timeout"]) is type(sent)

    # NaN and infinity are refused with an error before this point (see test_e2b_arguments.py).
    @pytest.mark.parametrize(
        "timeout, message",
        [("soon", "'<=' not supported between instances of 'str' and 'int'")],
    )
    async def test_a_limit_that_is_no_number_of_seconds_runs_nothing(self, live, service, spans, timeout, message):
        sandbox = await live()
        result = await sandbox.execute_code("x", timeout=timeout, files=[Attachment(data=b"1", filename="a")])
        assert result.status == ExecutionStatus.ERROR and result.error == message and result.failure is None
        assert service.run_calls == [] and service.write_calls == []
        assert status_of(spans) == "error"

    async def test_environment_and_extra_keywords(self, live, service):
        sandbox = await live()
        await sandbox.execute_code("a", env=None, request_timeout=3, context="ignored")
        await sandbox.execute_code("b", env={})
        await sandbox.execute_code("c", None, None, None, {"K": "v"})
        assert [kwargs.get("envs", "absent") for _, kwargs in service.run_calls] == ["absent", {}, {"K": "v"}]
        assert all(set(kwargs) <= {"language", "timeout", "envs"} for _, kwargs in service.run_calls)
        assert service.run_calls[0][1]["language"] == "python"


class TestFinishedRuns:
    async def test_success_keeps_the_output_as_printed(self, live, service, spans):
        sandbox = await live()
        service.runs = [Run(output=[("stdout", "a\n"), ("stderr", "careful\n"), ("stdout", "  b  \n")])]
        result = await sandbox.execute_code("print('a')")
        assert result.status == ExecutionStatus.SUCCESS and result.exit_code == 0
        assert (result.stdout, result.stderr, result.error) == ("a\n  b  \n", "careful\n", "")
        assert result.text == result.stdout and result.failure is None
        assert isinstance(result.duration_ms, int) and result.duration_ms >= 0
        assert status_of(spans) == "success"
        assert spans("zq_sandbox.execute_code")[0].attributes["zq_sandbox.sandbox_id"] == "sbx-1"

    # Log entries are chunks of the stream: a line may be split over several of them.
    @pytest.mark.parametrize(
        "entries, text",
        [(["a", "b\n"], "ab\n"), (["a\n", "b\n"], "a\nb\n"), (["a\nb", "c\n\nd"], "a\nbc\n\nd"),
         (["a\r\n", "b"], "a\r\nb"), ([], ""), ([""], "")],
    )
    async def test_log_entries_are_put_back_together_as_they_came(self, live, service, entries, text):
        sandbox = await live()
        service.runs = [Run(logs=Logs(stdout=entries, stderr=entries))]
        result = await sandbox.execute_code("x")
        assert (result.stdout, result.stderr) == (text, text)

    # The record is built without a Python call while it is the models' own class and
    # method; a replaced `create` or a replaced class is used instead.
    @pytest.mark.parametrize("replace", ["method", "class"])
    async def test_a_replaced_result_factory_is_used(self, live, service, e2b_module, monkeypatch, replace):
        from vindra_tools.code_interpreter.code_sandbox.models import ExecutionResult
        made = []
        original = ExecutionResult.create.__func__

        def create(cls, *args, **kwargs):
            made.append(kwargs["stdout"])
            return original(cls, *args, **kwargs)

        if replace == "method":
            monkeypatch.setattr(ExecutionResult, "create", classmethod(create))
        else:
            monkeypatch.setattr(e2b_module, "ExecutionResult",
                                type("Result", (ExecutionResult,), {"create": classmethod(create)}))
        sandbox = await live()
        service.runs = [Run(output=[("stdout", "a\n")])]
        result = await sandbox.execute_code("x")
        assert made == ["a\n"] and result.stdout == "a\n" and result.exit_code == 0
        assert type(result).__name__ == ("Result" if replace == "class" else "ExecutionResult")

    async def test_output_on_stderr_alone_is_still_a_success(self, live, service):
        sandbox = await live()
        service.runs = [Run(output=[("stderr", "DeprecationWarning: old\n")])]
        result = await sandbox.execute_code("x")
        assert result.status == ExecutionStatus.SUCCESS and result.stderr == "DeprecationWarning: old\n"

    async def test_an_execution_error_is_traceback_first(self, live, service, spans):
        sandbox = await live()
        error = ExecutionError("ZeroDivisionError", "division by zero", "Traceback (most recent call last):\n  1/0")
        service.runs = [Run(output=[("stdout", "before\n")], error=error)]
        result = await sandbox.execute_code("print('before'); 1/0")
        assert result.status == ExecutionStatus.ERROR and result.exit_code == 1
        assert result.error == result.text == (
            "Traceback (most recent call last):\n  1/0\nZeroDivisionError: division by zero")
        assert result.stdout == "before\n" and result.failure is None
        assert status_of(spans) == "error"


@pytest.mark.parametrize(
    "error, text",
    [
        (None, ""),
        (ExecutionError("N", "V", "  T"), "T\nN: V"),
        (ExecutionError("N", "V", "T\n"), "T\n\nN: V"),
        (ExecutionError("", "", "\n  trace  \n"), "trace"),
        (ExecutionError("NameError", "", ""), "NameError"),
        (ExecutionError("", "only value", ""), "only value"),
        (ExecutionError("KeyError", "'k':", ""), "KeyError: 'k'"),
        (ExecutionError("", "", ""), str(ExecutionError("", "", ""))),
        (types.SimpleNamespace(), "namespace()"),
    ],
)
async def test_format_execution_error(e2b_module, error, text):
    assert e2b_module.E2BSandbox._format_execution_error(error) == text


class TestStreaming:
    # The SDK hands the handlers output chunks as the kernel flushed them: several lines in
    # one message, or a line spread over several.
    async def test_chunks_reach_the_callbacks_as_lines_without_their_line_feeds(self, live, service):
        sandbox = await live()
        service.runs = [Run(output=[("stdout", "one\n\n"), ("stderr", "two\r\n"), ("stdout", "thr"),
                                    ("stdout", ""), ("stdout", "ee\nfour\nfi"), ("stderr", "tail"),
                                    ("stdout", "ve")])]
        out, err = [], []
        result = await sandbox.execute_code("x", on_stdout=out.append, on_stderr=err.append)
        # A last line without its line feed is passed on when the run is over.
        assert out == ["one", "", "three", "four", "five"] and err == ["two\r", "tail"]
        assert result.stdout == "one\n\nthree\nfour\nfive"

    async def test_a_failing_callback_still_leaves_its_lines_in_the_tail(self, e2b_module):
        sink = BoundedOutputSink()
        seen = []

        def refuse(line):
            seen.append(line)
            raise ValueError(f"no {line}")

        handle = e2b_module.E2BSandbox._make_output_handler(sink, refuse)
        assert handle.__name__ == "handle"
        with pytest.raises(ValueError, match="no w"):
            handle(OutputMessage("w\n", 0, False))
        with pytest.raises(ValueError, match="no x"):
            handle(OutputMessage("x\ny\nz", 0, False))
        assert seen == ["w", "x"] and sink.render() == "w\nx\ny"
        with pytest.raises(ValueError, match="no z"):
            handle.flush()
        assert sink.render() == "w\nx\ny\nz"
        handle_quietly = e2b_module.E2BSandbox._make_output_handler(sink, None)
        assert handle_quietly(OutputMessage(None, 0, False)) is None and handle_quietly.flush() is None
        assert handle_quietly(OutputMessage("v\n", 0, False)) is None
        assert sink.render() == "w\nx\ny\nz\nv"

    # The handlers take shortcuts for the library's own sink and for a plain list's append;
    # a subclass that overrides `append` must still see every line.
    async def test_overridden_appends_still_see_every_line(self, live, service, e2b_module, monkeypatch):
        kept = []

        class CountingSink(BoundedOutputSink):
            def append(self, line):
                kept.append(line)
                super().append(line)

        class Seen(list):
            def append(self, line):
                super().append(line.upper())

        monkeypatch.setattr(e2b_module, "BoundedOutputSink", CountingSink)
        sandbox = await live()
        service.runs = [Run(output=[("stdout", "a\nb\n"), ("stderr", "e\n"), ("stdout", "c")])]
        out, err = Seen(), Seen()
        result = await sandbox.execute_code("x", on_stdout=out.append, on_stderr=err.append)
        assert out == ["A", "B", "C"] and err == ["E"]
        assert sorted(kept) == ["a", "b", "c", "e"] and result.stdout == "a\nb\nc"

    # Counted in a fresh interpreter, where nothing but these rounds runs. It records spans
    # as this process does, through the SDK's provider into an exporter that keeps them
    # until cleared.
    async def test_the_handler_holds_no_references_it_should_not(self):
        code = r"""
            import asyncio, gc, importlib, sys, types
            sys.path.insert(0, sys.argv[1])  # e2b_support
            from opentelemetry import trace
            from opentelemetry.sdk.trace import TracerProvider
            from opentelemetry.sdk.trace.export import SimpleSpanProcessor
            from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

            exporter = InMemorySpanExporter()
            provider = TracerProvider()
            provider.add_span_processor(SimpleSpanProcessor(exporter))
            trace.set_tracer_provider(provider)

            from e2b_support import MODULE, FakeService, Run
            from vindra_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink

            module = importlib.import_module(MODULE)
            service = FakeService()
            module.AsyncSandbox = service.bind()

            async def main():
                sandbox = await module.E2BSandbox.create("e2b_test_key", create_backoff=0)

                async def rounds(count):
                    for _ in range(count):
                        service.runs = [Run(output=[("stdout", "a\n"), ("stderr", "b\n")])]
                        out = []
                        await sandbox.execute_code("x", on_stdout=out.append)
                        assert out == ["a"], out
                        handle = sandbox._make_output_handler(BoundedOutputSink(), None)
                        handle(types.SimpleNamespace())  # no `line` at all: an empty line
                        service.run_calls.clear()
                        exporter.clear()
                    gc.collect()
                    return sys.getallocatedblocks()

                await rounds(50)
                print(await rounds(200), await rounds(200), await rounds(200))

            asyncio.run(main())
        """
        first, second, third = await asyncio.to_thread(
            allocated_blocks, code, os.path.dirname(os.path.abspath(__file__)))
        # A leak of a block a round grows both batches by 200; caches that settle late (a
        # container resized once, more often seen under the sanitizer) grow one of them by
        # a hundred or so, and never both.
        growth = (second - first, third - second)
        assert min(growth) < 100, growth

    async def test_a_timeout_returns_what_was_streamed(self, live, service, spans):
        sandbox = await live()
        timeout = sdk_timeout("Execution timed out")
        service.runs = [Run(output=[("stdout", "l1\n"), ("stdout", "l2\n"), ("stderr", "w\n"), ("stdout", "l3\n")],
                            raises=timeout)]
        result = await sandbox.execute_code("loop()")
        assert result.status == ExecutionStatus.TIMEOUT and result.exit_code == 1
        assert (result.stdout, result.stderr, result.error) == ("l1\nl2\nl3", "w", "Execution timed out")
        assert result.failure is None and status_of(spans) == "timeout"

    async def test_a_broken_run_keeps_its_unfinished_last_line(self, live, service):
        sandbox = await live()
        service.runs = [Run(output=[("stdout", "done\nhalf a li"), ("stderr", "oops")], raises=sdk_timeout())]
        out = []
        result = await sandbox.execute_code("x", on_stdout=out.append)
        assert result.status == ExecutionStatus.TIMEOUT
        assert (result.stdout, result.stderr) == ("done\nhalf a li", "oops") and out == ["done", "half a li"]

    async def test_a_long_stream_keeps_its_tail_behind_the_truncation_notice(self, live, service):
        sandbox = await live()
        line = "x" * 1023
        service.runs = [Run(output=[("stdout", f"{i}{line}\n") for i in range(400)], raises=sdk_timeout())]
        result = await sandbox.execute_code("spam()")
        notice, first_kept = result.stdout.split("\n", 2)[:2]
        assert notice == "[... earlier output truncated, keeping the last 256K characters ...]"
        assert len(result.stdout) <= 262144 + len(notice) + 1 and result.stdout.endswith(f"399{line}")
        assert first_kept.endswith(line) and not first_kept.startswith("0")


class TestBrokenRuns:
    @pytest.mark.parametrize("kind", [SandboxException, AuthenticationException])
    async def test_an_sdk_error_before_any_output_is_a_plain_error(self, live, service, spans, kind):
        sandbox = await live()
        service.runs = [Run(output=[("stdout", "\n")], raises=kind("502: sandbox gone"))]
        result = await sandbox.execute_code("x")
        assert result.status == ExecutionStatus.ERROR and result.error == "502: sandbox gone"
        assert (result.stdout, result.stderr, result.failure) == ("", "", None)
        assert status_of(spans) == "error"

    async def test_an_sdk_error_after_output_may_have_run_the_code(self, live, service, spans):
        sandbox = await live()
        error = caused(SandboxException("stream ended"), httpx.ReadError("connection reset"))
        service.runs = [Run(output=[("stdout", "started\n")], raises=error)]
        result = await sandbox.execute_code("x")
        assert result.status == ExecutionStatus.UNKNOWN and result.stdout == "started"
        assert result.error == format_error_chain(error) == (
            "SandboxException: stream ended\ncaused by ReadError: connection reset")
        assert result.failure.retry_safe is False
        assert result.failure.exception_type == "e2b.exceptions.SandboxException"
        assert status_of(spans) == "unknown"

    @pytest.mark.parametrize(
        "error, status",
        [
            (connect_error(), ExecutionStatus.ERROR),
            (type("ProxyConnectError", (httpx.ConnectError,), {})("refused"), ExecutionStatus.ERROR),
            (httpx.ConnectTimeout("connect timed out"), ExecutionStatus.UNKNOWN),
            (httpx.ReadError("reset"), ExecutionStatus.UNKNOWN),
            (read_timeout(), ExecutionStatus.UNKNOWN),
            (TimeoutError("host timeout"), ExecutionStatus.UNKNOWN),
            (RuntimeError("odd"), ExecutionStatus.UNKNOWN),
        ],
        ids=lambda v: type(v).__name__,
    )
    async def test_a_failure_beneath_the_sdk(self, live, service, spans, error, status):
        sandbox = await live()
        service.runs = [Run(output=[("stderr", "partial\n")], raises=error)]
        result = await sandbox.execute_code("x")
        assert result.status == status and result.exit_code == 1
        assert result.failure.retry_safe is (status == ExecutionStatus.ERROR)
        assert result.failure.exception_type == f"{type(error).__module__}.{type(error).__qualname__}"
        assert result.stderr == "partial" and result.error == format_error_chain(error)
        assert status_of(spans) == status.value

    async def test_a_result_that_cannot_be_read_counts_as_a_broken_run(self, live, service):
        sandbox = await live()
        service.runs = [Run(logs=Logs(stdout=[b"bytes, not text"]))]
        result = await sandbox.execute_code("x")
        assert result.status == ExecutionStatus.UNKNOWN and result.failure.exception_type == "builtins.TypeError"

    async def test_a_terminate_between_the_check_and_the_call_is_a_broken_run(self, live, service):
        sandbox = await live()
        gate = asyncio.Event()

        async def slow_upload(files, upload_dir=None):
            await gate.wait()

        sandbox._upload_files = slow_upload
        task = asyncio.ensure_future(sandbox.execute_code("x", files=[Attachment(data=b"1", filename="a")]))
        await asyncio.sleep(0)
        sandbox.sandbox = None
        gate.set()
        result = await task
        assert result.status == ExecutionStatus.UNKNOWN and result.failure.exception_type == "builtins.AttributeError"

    async def test_cancellation_reaches_the_caller(self, live, service, spans):
        sandbox = await live()
        service.runs = [Run(output=[("stdout", "1\n")], gate=asyncio.Event())]
        task = asyncio.ensure_future(sandbox.execute_code("x"))
        await settle(service.run_started.is_set)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert "zq_sandbox.status" not in spans("zq_sandbox.execute_code")[0].attributes


class TestUpload:
    async def test_attachments_are_written_in_one_batch_before_the_run(self, live, service, spans):
        sandbox = await live()
        files = [Attachment(data=b"a,b\n", filename="data.csv"), Attachment(data=b"\x00\xff", filename="blob.bin")]
        result = await sandbox.execute_code("x", files=files)
        assert result.status == ExecutionStatus.SUCCESS
        assert service.write_calls == [[{"path": "/files/data.csv", "data": b"a,b\n"},
                                        {"path": "/files/blob.bin", "data": b"\x00\xff"}]]
        [upload] = spans("zq_sandbox.file.upload")
        assert upload.attributes["zq_sandbox.backend"] == "e2b" and upload.attributes["zq_sandbox.file_count"] == 2
        assert upload.parent.span_id == spans("zq_sandbox.execute_code")[0].context.span_id

    async def test_the_upload_directory_and_an_empty_list(self, live, service, spans):
        sandbox = await live()
        await sandbox.execute_code("x", files=[Attachment(data=b"1", filename="a.txt")], upload_dir="/data/in/")
        await sandbox.execute_code("y", files=[])
        assert [entry["path"] for call in service.write_calls for entry in call] == ["/data/in/a.txt"]
        assert len(spans("zq_sandbox.file.upload")) == 1 and len(service.run_calls) == 2

    @pytest.mark.parametrize(
        "break_it, cause",
        [
            (lambda s: setattr(s, "write_error", connect_error("refused")), "refused"),
            (lambda s: setattr(s, "write_confirms", 1), "Provider confirmed only 1 of 2 file(s) were written"),
        ],
        ids=["call-failed", "partial"],
    )
    async def test_a_failed_upload_runs_nothing(self, live, service, spans, records, break_it, cause):
        sandbox = await live()
        break_it(service)
        files = [Attachment(data=b"1", filename="a"), Attachment(data=b"2", filename="b")]
        result = await sandbox.execute_code("x", files=files)
        message = f"Failed to upload 2 file(s) to sandbox backend 'e2b': {cause}"
        assert result.status == ExecutionStatus.ERROR and result.error == message
        assert (result.stdout, result.stderr, result.failure) == ("", "", None)
        assert service.run_calls == [] and status_of(spans) == "error"
        [warning] = [r for r in records() if r.levelname == "WARNING"]
        assert warning.getMessage() == message and warning.error_code == Stage.EXECUTION
