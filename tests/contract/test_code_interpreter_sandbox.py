import asyncio
import ast
import inspect
import logging

import pytest
from vindra_inference.schema import Attachment

from vindra_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, SandboxExecutionError, Stage
from vindra_tools.code_interpreter.code_sandbox.constants import Language
from vindra_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus

from contract_support import FakeSandbox

MODULE = "vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox"


@pytest.fixture
def spans(span_exporter):
    yield lambda: [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.file.upload"]


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    return lambda: [r for r in caplog.records if r.name == MODULE]


def result(status, error="", stderr="", exit_code=None):
    made = ExecutionResult.create(status, "install", stderr=stderr, error=error)
    return made if exit_code is None else made.model_copy(update={"exit_code": exit_code})


class TestShape:
    def test_every_abstract_operation_is_required(self):
        assert CodeInterpreterSandbox.__abstractmethods__ == {
            "terminate", "download_file", "execute_code", "execute_command", "set_timeout", "sandbox_id",
        }

        class NoSetTimeout(CodeInterpreterSandbox):
            execute_code = FakeSandbox.execute_code
            execute_command = FakeSandbox.execute_command
            terminate = FakeSandbox.terminate
            download_file = FakeSandbox.download_file
            sandbox_id = FakeSandbox.sandbox_id

        with pytest.raises(TypeError, match="set_timeout"):
            NoSetTimeout()

    def test_defaults(self):
        sandbox = FakeSandbox(region="ignored")
        assert sandbox.language is Language.PYTHON
        assert sandbox.additional_packages == [] and sandbox.additional_packages is not FakeSandbox().additional_packages
        packages = ["numpy"]
        assert FakeSandbox(additional_packages=packages).additional_packages is packages
        assert CodeInterpreterSandbox._BACKEND == "" and CodeInterpreterSandbox._DEFAULT_UPLOAD_DIR == "/files"
        assert str(inspect.signature(CodeInterpreterSandbox.execute_command)) == (
            "(self, cmd: str, *, env: Optional[collections.abc.Mapping[str, str]] = None, "
            "timeout: Optional[float] = None) -> vindra_tools.code_interpreter.code_sandbox.models.ExecutionResult"
        )

    @pytest.mark.asyncio
    @pytest.mark.parametrize(
        "call",
        [
            lambda s: CodeInterpreterSandbox.execute_code(s, "x"),
            lambda s: CodeInterpreterSandbox.execute_command(s, "x"),
            lambda s: CodeInterpreterSandbox.set_timeout(s, 5),
        ],
    )
    async def test_base_bodies_raise_a_bare_not_implemented_error(self, call):
        with pytest.raises(NotImplementedError) as info:
            await call(FakeSandbox())
        assert info.value.args == ()
        with pytest.raises(NotImplementedError):
            CodeInterpreterSandbox.sandbox_id.fget(FakeSandbox())


class TestPackageInstall:
    @pytest.mark.asyncio
    async def test_python_packages_are_installed_through_execute_code(self, records):
        sandbox = FakeSandbox(additional_packages=["numpy", "pandas>=2.0"])
        await sandbox._setup_python_channels()
        [((code,), kwargs)] = sandbox.executed
        assert kwargs == {"timeout": 300}
        assert "packages = ['numpy', 'pandas>=2.0']" in code.splitlines()
        ast.parse(code)
        assert records() == []

    @pytest.mark.asyncio
    @pytest.mark.parametrize("language", [Language.PYTHON, "python3.11", "py"])
    async def test_nothing_runs_without_packages(self, records, language):
        sandbox = FakeSandbox(language=language)
        await sandbox._setup_python_channels()
        assert sandbox.executed == [] and records() == []

    @pytest.mark.asyncio
    @pytest.mark.parametrize(
        "packages, dropped",
        [(None, ""), (["DataFrames"], "['DataFrames'] was NOT installed. ")],
    )
    async def test_other_languages_are_skipped_with_a_warning(self, records, packages, dropped):
        sandbox = FakeSandbox(language="julia", additional_packages=packages)
        await sandbox._setup_python_channels()
        assert sandbox.executed == []
        [record] = records()
        assert record.levelno == logging.WARNING and record.exc_info is None
        assert record.getMessage() == (
            "Skipping automatic Python setup for language 'julia': `additional_packages` installs cover Python "
            f"(pip) only. {dropped}The sandbox still executes 'julia' normally — install packages yourself via "
            "`execute_command(...)`."
        )

    @pytest.mark.asyncio
    async def test_direct_install_for_another_language_refuses(self):
        sandbox = FakeSandbox(language="R", additional_packages=["dplyr"])
        with pytest.raises(ValueError, match="language 'R'"):
            await sandbox._install_additional_packages()

    @pytest.mark.asyncio
    @pytest.mark.parametrize(
        "outcome, message",
        [
            (result(ExecutionStatus.SUCCESS, stderr="WARNING: pip is old"), None),
            (result(ExecutionStatus.ERROR, error="boom", stderr="noise"), "Failed to install additional packages ['numpy']: boom"),
            (result(ExecutionStatus.ERROR, stderr="only stderr"), "Failed to install additional packages ['numpy']: only stderr"),
            (result(ExecutionStatus.TIMEOUT), "Failed to install additional packages ['numpy']: timeout (exit code 1)"),
            (result(ExecutionStatus.UNKNOWN, exit_code=7), "Failed to install additional packages ['numpy']: unknown (exit code 7)"),
        ],
    )
    async def test_any_status_but_success_fails_the_install(self, outcome, message):
        sandbox = FakeSandbox(additional_packages=["numpy"], results=[outcome])
        if message is None:
            await sandbox._setup_python_channels()
            return
        with pytest.raises(SandboxExecutionError) as info:
            await sandbox._setup_python_channels()
        assert str(info.value) == message
        assert info.value.stage is Stage.PACKAGE_INSTALL
        assert info.value.__cause__ is None and info.value._classifier is None

    @pytest.mark.asyncio
    async def test_an_execute_code_failure_propagates_unwrapped(self):
        class Broken(FakeSandbox):
            async def execute_code(self, code, timeout=None, **kwargs):
                raise ConnectionError("dropped")

        with pytest.raises(ConnectionError):
            await Broken(additional_packages=["numpy"])._setup_python_channels()


def attachments(*pairs):
    return [Attachment(filename=name, data=data) for name, data in pairs]


class TestUpload:
    @pytest.mark.asyncio
    async def test_one_batch_under_one_span(self, spans):
        sandbox = FakeSandbox()
        sandbox._id = "sbx-9"
        await sandbox._upload_files(attachments(("a.txt", b"abc"), ("b.txt", b"12345")))
        assert sandbox.written == [[("/files/a.txt", b"abc"), ("/files/b.txt", b"12345")]]
        [span] = spans()
        assert dict(span.attributes) == {
            "zq_sandbox.backend": "fake", "zq_sandbox.file_count": 2, "zq_sandbox.total_bytes": 8,
            "zq_sandbox.sandbox_id": "sbx-9", "zq_sandbox.status": "success",
        }

    @pytest.mark.asyncio
    @pytest.mark.parametrize(
        "upload_dir, default_dir, path",
        [(None, "/files", "/files/tools/x.py"), ("/work/", "/files", "/work/tools/x.py"), (None, None, "tools/x.py")],
    )
    async def test_paths(self, upload_dir, default_dir, path):
        sandbox = FakeSandbox()
        sandbox._DEFAULT_UPLOAD_DIR = default_dir
        await sandbox._upload_files(attachments(("tools/x.py", b"")), upload_dir)
        assert sandbox.written == [[(path, b"")]]

    @pytest.mark.asyncio
    async def test_an_empty_list_is_handed_on(self, spans):
        sandbox = FakeSandbox()
        await sandbox._upload_files([])
        assert sandbox.written == [[]]
        [span] = spans()
        assert span.attributes["zq_sandbox.file_count"] == 0 and span.attributes["zq_sandbox.total_bytes"] == 0
        assert "zq_sandbox.sandbox_id" not in span.attributes

    @pytest.mark.asyncio
    async def test_a_write_failure_is_logged_and_raised(self, spans, records):
        sandbox = FakeSandbox()
        sandbox._id = "sbx-1"
        sandbox.write_error = OSError("disk full")
        with pytest.raises(SandboxExecutionError) as info:
            await sandbox._upload_files(attachments(("a", b"x"), ("b", b"y")))
        message = "Failed to upload 2 file(s) to sandbox backend 'fake': disk full"
        assert str(info.value) == message
        assert info.value.stage is Stage.EXECUTION and info.value.__cause__ is sandbox.write_error
        [record] = records()
        assert record.levelno == logging.WARNING and record.getMessage() == message
        assert record.exc_info[1] is sandbox.write_error
        assert (record.error_code, record.backend, record.sandbox_id, record.file_count) == (
            Stage.EXECUTION, "fake", "sbx-1", 2,
        )
        [span] = spans()
        assert span.attributes["zq_sandbox.status"] == "error"

    @pytest.mark.asyncio
    async def test_a_backend_without_write_files(self, records):
        class MySandbox(CodeInterpreterSandbox):
            execute_code = FakeSandbox.execute_code
            execute_command = FakeSandbox.execute_command
            set_timeout = FakeSandbox.set_timeout
            terminate = FakeSandbox.terminate
            download_file = FakeSandbox.download_file
            sandbox_id = None

        with pytest.raises(SandboxExecutionError) as info:
            await MySandbox()._upload_files(attachments(("a", b"x")))
        assert str(info.value) == (
            "Failed to upload 1 file(s) to sandbox backend 'MySandbox': MySandbox does not implement _write_files"
        )
        assert isinstance(info.value.__cause__, NotImplementedError)
        [record] = records()
        assert (record.backend, record.file_count, record.sandbox_id) == ("MySandbox", 1, None)

    @pytest.mark.asyncio
    async def test_a_path_failure_propagates_untouched(self, spans, records):
        sandbox = FakeSandbox()
        with pytest.raises(TypeError):
            await sandbox._upload_files([Attachment(data=b"x")])  # no file name
        assert sandbox.written == [] and records() == []
        assert "zq_sandbox.status" not in spans()[0].attributes

    @pytest.mark.asyncio
    async def test_a_cancelled_write_passes_through(self, spans, records):
        sandbox = FakeSandbox()
        sandbox.write_gate = asyncio.Event()
        running = asyncio.ensure_future(sandbox._upload_files(attachments(("a", b"x"))))
        while not sandbox.written:
            await asyncio.sleep(0)
        running.cancel()
        with pytest.raises(asyncio.CancelledError):
            await running
        assert records() == []
        assert "zq_sandbox.status" not in spans()[0].attributes

    @pytest.mark.asyncio
    async def test_execute_code_turns_an_upload_into_a_batch(self):
        sandbox = FakeSandbox()
        await sandbox.execute_code("print(1)", files=attachments(("a", b"1"), ("b", b"2")), upload_dir="/in")
        assert sandbox.written == [[("/in/a", b"1"), ("/in/b", b"2")]]
