"""The installed E2B SDKs still offer every name, operation and keyword the backend uses, with
the behaviour it relies on, and the test fakes still look like them. When the SDKs move,
this is the test that says where."""
import asyncio
import dataclasses
import inspect
import typing

import e2b
import e2b.exceptions as e2b_exceptions
import e2b_code_interpreter
import httpx
import pytest
from e2b.sandbox.filesystem.filesystem import WriteEntry
from e2b.sandbox_async.commands.command import Commands
from e2b.sandbox_async.commands.command_handle import AsyncCommandHandle
from e2b.sandbox_async.filesystem.filesystem import Filesystem
from e2b.template.main import TemplateBase, TemplateBuilder

from e2b_support import BUILDER_MODULE, MODULE, FakeAsyncSandbox, FakeCommandHandle, FakeCommands, FakeFilesystem

AsyncSandbox = e2b_code_interpreter.AsyncSandbox
API_PARAMS = typing.get_type_hints(e2b.ApiParams)


def accepts(func, *args, **kwargs):
    """The call binds to the signature; keywords that fall into `**opts` must be API params."""
    signature = inspect.signature(func)
    bound = signature.bind(*args, **kwargs)
    for name, value in bound.arguments.items():
        if signature.parameters[name].kind is inspect.Parameter.VAR_KEYWORD:
            assert set(value) <= set(API_PARAMS), f"{func.__qualname__} has no keyword {set(value) - set(API_PARAMS)}"
    return bound


def shape(func):
    return [(p.name, p.kind, p.default) for p in inspect.signature(func).parameters.values()]


def shapes_to_compare(fake, real):
    """The two shapes, without the optional keyword-only settings that a newer SDK release
    adds and a fake taking `**opts` accepts through it (the library passes none of them):
    a new e2b release must not fail the fakes for an option nobody here uses."""
    fake_shape, real_shape = shape(fake), shape(real)
    if any(kind is inspect.Parameter.VAR_KEYWORD for _, kind, _ in fake_shape):
        declared = {name for name, _, _ in fake_shape}
        real_shape = [(name, kind, default) for name, kind, default in real_shape
                      if not (kind is inspect.Parameter.KEYWORD_ONLY and default is not inspect.Parameter.empty
                              and name not in declared)]
    return fake_shape, real_shape


class TestNamesTheModulesImport:
    def test_sandbox_module(self, e2b_module):
        assert e2b_module.AsyncSandbox is AsyncSandbox and issubclass(AsyncSandbox, e2b.AsyncSandbox)
        for name in ("AuthenticationException", "RateLimitException", "SandboxException", "TimeoutException"):
            assert getattr(e2b_module, name) is getattr(e2b_exceptions, name)
        assert e2b_module.CommandExitException is e2b.CommandExitException
        assert e2b_module.WriteEntry is WriteEntry and e2b_module.httpx is httpx

    def test_template_module(self):
        import importlib

        builder = importlib.import_module(BUILDER_MODULE)
        assert builder.Template is e2b.Template and builder.TemplateBuilder is TemplateBuilder
        assert builder.wait_for_port is e2b.wait_for_port
        assert builder.default_build_logger is e2b.default_build_logger


class TestExceptions:
    def test_the_hierarchy_the_outcome_tables_rely_on(self):
        x = e2b_exceptions
        # Timeouts are SDK errors too, so the timeout row must be tried first; a command's
        # failing exit is one as well, so its row comes before both.
        assert issubclass(x.TimeoutException, x.SandboxException)
        assert issubclass(e2b.CommandExitException, x.SandboxException)
        assert not issubclass(e2b.CommandExitException, x.TimeoutException)
        assert issubclass(x.RateLimitException, x.SandboxException)
        assert not issubclass(x.AuthenticationException, x.SandboxException)
        # A sandbox that is gone surfaces as the SDK's timeout.
        assert issubclass(x.SandboxNotRunningException, x.TimeoutException)
        assert e2b_code_interpreter.TimeoutException is x.TimeoutException
        for kind in (x.TimeoutException, x.SandboxException, x.AuthenticationException, x.RateLimitException):
            assert not issubclass(kind, (TimeoutError, ConnectionError))

    def test_the_fields_of_a_failing_command(self):
        fields = {f.name for f in dataclasses.fields(e2b.CommandExitException)}
        assert {"stdout", "stderr", "error", "exit_code"} <= fields
        error = e2b.CommandExitException(stderr="e", stdout="o", exit_code=3, error="boom")
        assert (error.stdout, error.stderr, error.error) == ("o", "e", "boom")

    def test_the_transport_kinds(self):
        assert issubclass(httpx.ConnectTimeout, httpx.TimeoutException)
        assert not issubclass(httpx.ConnectTimeout, httpx.ConnectError)
        assert issubclass(httpx.ReadTimeout, httpx.TimeoutException)
        assert not issubclass(httpx.ConnectError, httpx.TimeoutException)

    def test_the_sdk_raises_its_timeout_from_the_transport_s(self):
        from e2b_code_interpreter import exceptions

        assert isinstance(exceptions.format_execution_timeout_error(), e2b_exceptions.TimeoutException)
        assert isinstance(exceptions.format_request_timeout_error(), e2b_exceptions.TimeoutException)


class TestSandboxOperations:
    def test_create(self):
        assert isinstance(inspect.getattr_static(AsyncSandbox, "create"), classmethod)
        assert inspect.iscoroutinefunction(AsyncSandbox.create)
        accepts(AsyncSandbox.create, api_key="k", domain=None, template=None, timeout=600, metadata={"a": "b"},
                envs={"A": "1"})

    def test_handle_attributes(self):
        for name in ("files", "commands", "sandbox_id"):
            assert isinstance(inspect.getattr_static(AsyncSandbox, name), property), name
        assert inspect.signature(AsyncSandbox.files.fget).return_annotation is Filesystem
        assert inspect.signature(AsyncSandbox.commands.fget).return_annotation is Commands

    def test_lifetime_and_signed_urls(self):
        # Instance operations that double as static ones: the instance form takes no id.
        assert inspect.iscoroutinefunction(inspect.unwrap(AsyncSandbox.kill))
        assert inspect.iscoroutinefunction(inspect.unwrap(AsyncSandbox.set_timeout))
        handle = object()
        accepts(AsyncSandbox.kill, handle)
        accepts(AsyncSandbox.set_timeout, handle, 300)
        accepts(AsyncSandbox.download_url, handle, "/files/a.txt")
        assert not inspect.iscoroutinefunction(AsyncSandbox.download_url)  # the URL comes back as text

    def test_run_code_and_what_it_yields(self):
        assert inspect.iscoroutinefunction(AsyncSandbox.run_code)
        accepts(AsyncSandbox.run_code, object(), "print(1)", language="python", timeout=0, envs={},
                on_stdout=print, on_stderr=print)
        execution = e2b_code_interpreter.Execution()
        assert execution.error is None and execution.logs.stdout == [] and execution.logs.stderr == []
        error = e2b_code_interpreter.ExecutionError("N", "V", "T")
        assert (error.name, error.value, error.traceback) == ("N", "V", "T")
        assert e2b_code_interpreter.OutputMessage("line\n", 0, False).line == "line\n"

    def test_streamed_output_reaches_the_handlers_plainly(self):
        from e2b_code_interpreter.models import async_parse_output

        seen = []
        execution = e2b_code_interpreter.Execution()
        line = '{"type": "stdout", "text": "hi\\n", "timestamp": 1}'
        asyncio.run(async_parse_output(execution, line, on_stdout=seen.append))
        assert [m.line for m in seen] == ["hi\n"] and execution.logs.stdout == ["hi\n"]
        # One message is one event of the stream, a chunk as the kernel flushed it.
        chunk = '{"type": "stdout", "text": "a\\nb\\npart", "timestamp": 2}'
        asyncio.run(async_parse_output(execution, chunk, on_stdout=seen.append))
        assert seen[-1].line == "a\nb\npart" and execution.logs.stdout == ["hi\n", "a\nb\npart"]

    def test_commands(self):
        assert inspect.iscoroutinefunction(Commands.run)
        accepts(Commands.run, object(), "ls", timeout=30)
        accepts(Commands.run, object(), "ls", timeout=0, envs={"A": "1"})
        accepts(Commands.run, object(), "ls", timeout=30, envs={}, request_timeout=0)
        accepts(Commands.run, object(), "ls", timeout=30, request_timeout=0, background=True)
        # Started in the background, a command is a handle that is waited for or killed.
        assert inspect.iscoroutinefunction(AsyncCommandHandle.wait)
        assert inspect.iscoroutinefunction(AsyncCommandHandle.kill)
        accepts(AsyncCommandHandle.wait, object())
        accepts(AsyncCommandHandle.kill, object())
        result = e2b.CommandResult(stderr="", stdout="", exit_code=0, error=None)
        assert (result.stdout, result.stderr) == ("", "")

    def test_files(self):
        assert inspect.iscoroutinefunction(Filesystem.read)
        accepts(Filesystem.read, object(), "/f", format="bytes", request_timeout=0)
        accepts(Filesystem.write_files, object(), [WriteEntry(path="/files/a", data=b"1")])
        assert WriteEntry(path="/p", data=b"d") == {"path": "/p", "data": b"d"}
        assert WriteEntry.__required_keys__ == {"path", "data"}

    def test_the_http_client(self):
        accepts(httpx.AsyncClient, timeout=15.0)
        accepts(httpx.AsyncClient, timeout=None)
        assert hasattr(httpx.AsyncClient, "__aenter__") and hasattr(httpx.AsyncClient, "__aexit__")
        accepts(httpx.AsyncClient.get, object(), "http://127.0.0.1/x")
        response = httpx.Response(200, content=b"x")
        assert (response.status_code, response.content) == (200, b"x")


class TestTemplateOperations:
    def test_service_calls(self):
        for name in ("exists", "get_tags", "build"):
            assert isinstance(inspect.getattr_static(e2b.Template, name), classmethod), name
        accepts(e2b.Template.exists, "alias", api_key="k", domain="d")
        accepts(e2b.Template.get_tags, "alias", api_key="k", domain="d")
        accepts(e2b.Template.build, object(), alias="alias", cpu_count=1, memory_mb=1024, on_build_logs=print,
                api_key="k", domain="d")

    def test_definitions(self):
        assert issubclass(e2b.Template, TemplateBase)
        accepts(e2b.Template)
        made = e2b.Template()
        accepts(made.from_image, "img", username="u", password="p")
        accepts(made.from_aws_registry, "img", access_key_id="a", secret_access_key="s", region="r")
        accepts(made.from_dockerfile, "FROM x")
        accepts(made.from_template, "base")
        for name in ("from_image", "from_aws_registry", "from_gcp_registry", "from_dockerfile", "from_template"):
            assert inspect.signature(getattr(TemplateBase, name)).return_annotation is TemplateBuilder, name
        definition = made.from_image("img")
        assert isinstance(definition.run_cmd("pip install -q x"), TemplateBuilder)
        accepts(definition.set_start_cmd, "start", e2b.wait_for_port(49999))
        accepts(definition.set_start_cmd, "start", "curl localhost")
        assert callable(e2b.default_build_logger())

    def test_a_gcp_key_is_taken_as_a_mapping_and_a_text_as_a_file_path(self, tmp_path):
        from e2b.template.utils import read_gcp_service_account_json

        assert read_gcp_service_account_json(str(tmp_path), {"a": 1}) == '{"a": 1}'
        (tmp_path / "key.json").write_text('{"b": 2}')
        assert read_gcp_service_account_json(str(tmp_path), "key.json") == '{"b": 2}'
        with pytest.raises(FileNotFoundError):
            read_gcp_service_account_json(str(tmp_path), '{"c": 3}')


@pytest.mark.parametrize(
    "fake, real",
    [
        (FakeAsyncSandbox.create, AsyncSandbox.create),
        (FakeAsyncSandbox.run_code, AsyncSandbox.run_code),
        (FakeAsyncSandbox.kill, AsyncSandbox.kill),
        (FakeAsyncSandbox.set_timeout, AsyncSandbox.set_timeout),
        (FakeAsyncSandbox.download_url, AsyncSandbox.download_url),
        (FakeCommands.run, Commands.run),
        (FakeCommands.kill, Commands.kill),
        (FakeCommandHandle.wait, AsyncCommandHandle.wait),
        (FakeCommandHandle.kill, AsyncCommandHandle.kill),
        (FakeFilesystem.read, Filesystem.read),
        (FakeFilesystem.write_files, Filesystem.write_files),
    ],
    ids=lambda f: f.__qualname__,
)
def test_the_fakes_have_the_sdk_s_signatures(fake, real):
    fake_shape, real_shape = shapes_to_compare(fake, real)
    assert fake_shape == real_shape
    assert inspect.iscoroutinefunction(fake) == inspect.iscoroutinefunction(inspect.unwrap(real))
