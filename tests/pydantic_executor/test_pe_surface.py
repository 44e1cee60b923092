"""The module's surface: records, class, constructor arguments and the exact server command."""
import inspect
import subprocess
import warnings

import pytest
from pydantic import ValidationError

import vindra_tools.code_interpreter.code_sandbox as sandbox_package
from pe_support import DENO_ARGS, MODULE, Record, standin_spawner
from vindra_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pe
from vindra_tools.code_interpreter.code_sandbox.base_sandbox import BaseSandbox
from vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import CodeInterpreterSandbox
from vindra_tools.code_interpreter.code_sandbox.constants import Language


def test_module_stands_apart_from_the_sandbox_package():
    assert "PydanticExecutorSandbox" not in vars(sandbox_package)
    assert "pydantic_executor_sandbox" not in getattr(sandbox_package, "__all__", [])
    assert pe.logger.name == MODULE
    assert pe._MCP_EXIT_TIMEOUT == 5
    cls = pe.PydanticExecutorSandbox
    assert issubclass(cls, BaseSandbox) and not issubclass(cls, CodeInterpreterSandbox)
    assert not hasattr(cls, "_BACKEND")
    assert inspect.iscoroutinefunction(cls.execute_code) and inspect.iscoroutinefunction(cls.terminate)
    assert inspect.iscoroutinefunction(cls.download_file)
    assert not inspect.iscoroutinefunction(cls._send_mcp_request)


def test_signatures():
    cls = pe.PydanticExecutorSandbox
    assert str(inspect.signature(cls.__init__)) == (
        "(self, mcp_server_path: Optional[str] = None, language: str = <Language.PYTHON: 'python'>, "
        "sandbox_timeout: Optional[int] = None, **kwargs: Any) -> None"
    )
    params = inspect.signature(cls.execute_code).parameters
    assert list(params) == ["self", "code", "timeout", "files", "upload_dir", "kwargs"]
    terminate = inspect.signature(cls.terminate).parameters["timeout"]
    assert terminate.kind is inspect.Parameter.KEYWORD_ONLY and terminate.default == 5
    download = inspect.signature(cls.download_file).parameters["timeout"]
    assert download.kind is inspect.Parameter.KEYWORD_ONLY and download.default == 30
    assert list(inspect.signature(cls._send_mcp_request).parameters) == [
        "self", "method", "params", "bypass_init_check", "timeout"]


@pytest.mark.parametrize(
    "fields, problem",
    [
        ({"code": "x"}, None),
        ({"code": "x", "timeout": 0, "max_output_length": 1}, None),
        ({"code": "x", "timeout": 300}, None),
        ({"code": "x", "unknown": 1}, None),
        ({"code": ""}, "code"),
        ({}, "code"),
        ({"code": "x", "language": "Python"}, "language"),
        ({"code": "x", "language": "python "}, "language"),
        ({"code": "x", "timeout": 300.5}, "timeout"),
        ({"code": "x", "timeout": -1}, "timeout"),
        ({"code": "x", "max_output_length": 0}, "max_output_length"),
    ],
)
def test_code_execution_request_validation(fields, problem):
    if problem is None:
        request = pe.CodeExecutionRequest(**fields)
        assert request.language == "python" and request.max_output_length == fields.get("max_output_length", 10000)
        assert request.timeout == fields.get("timeout", 30)
    else:
        with pytest.raises(ValidationError) as caught:
            pe.CodeExecutionRequest(**fields)
        assert caught.value.errors()[0]["loc"] == (problem,)


def test_record_descriptions_and_wire_form():
    described = {name: f.description for name, f in pe.CodeExecutionRequest.model_fields.items()}
    assert described == {
        "code": "Python code to execute",
        "language": "Programming language",
        "timeout": "Execution timeout in seconds (advisory)",
        "max_output_length": "Maximum output length",
    }
    request = pe.MCPRequest(id=7, method="tools/call", params={"b": "é\nx", "a": {"z": 1, "y": [True, None]}})
    assert request.model_dump_json() == (
        '{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"b":"é\\nx","a":{"z":1,"y":[true,null]}}}')
    with pytest.raises(ValidationError):
        pe.MCPRequest(id=1, method="m", params={1: "non-string key"})
    reply = pe.MCPResponse.model_validate({"jsonrpc": "2.0", "id": 3, "extra": 1})
    assert (reply.result, reply.error) == (None, None)
    for bad in ({"jsonrpc": "2.0"}, {"id": 1}, {"jsonrpc": "2.0", "id": None}):
        with pytest.raises(ValidationError):
            pe.MCPResponse.model_validate(bad)


def test_unsupported_language_starts_nothing(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("no process may start")

    monkeypatch.setattr(pe, "Popen", refuse)
    with pytest.warns(DeprecationWarning, match="archived read-only on 2026-01-30") as caught:
        with pytest.raises(ValueError, match="^PydanticCodeExecutor only supports Python language$"):
            pe.PydanticExecutorSandbox(language="javascript")
    # The warning points at the code that constructs the instance.
    assert caught[0].filename == __file__


@pytest.mark.asyncio
async def test_every_construction_warns_at_its_caller(monkeypatch, tmp_path):
    spawned = []
    monkeypatch.setattr(pe, "Popen", standin_spawner(Record(tmp_path / "r.jsonl"), [], spawned))
    with pytest.warns(DeprecationWarning) as caught:
        sandboxes = [pe.PydanticExecutorSandbox() for _ in range(2)]
    try:
        assert len(caught) == 2
        assert all(w.filename == __file__ for w in caught)
        assert str(caught[0].message) == (
            "PydanticExecutorSandbox is deprecated: its upstream engine 'jsr:@pydantic/mcp-run-python' was "
            "archived read-only on 2026-01-30. Use E2BSandbox, OpenSandbox, or BedrockAgentCoreSandbox instead.")
    finally:
        for sandbox in sandboxes:
            await sandbox.terminate()


def test_starts_the_deno_server_exactly(standin):
    started = standin()
    argv, kwargs, process = started.spawned[0]
    assert argv == ["deno", *DENO_ARGS]
    assert kwargs == {
        "stdin": subprocess.PIPE,
        "stdout": subprocess.PIPE,
        "stderr": subprocess.DEVNULL,
        "text": True,
        "encoding": "utf-8",
        "bufsize": 0,
    }
    assert started.record.argv == ["deno", *DENO_ARGS]
    sandbox = started.sandbox
    assert vars(sandbox)["mcp_process"] is process
    assert (sandbox.language, sandbox.initialized, sandbox.request_id) == (Language.PYTHON, True, 1)
    assert (sandbox.mcp_server_path, sandbox.mcp_args) == ("deno", DENO_ARGS)
    assert process.stdin.encoding == process.stdout.encoding == "utf-8"


@pytest.mark.parametrize(
    "path, language, started_as",
    [
        ("", "Python", "deno"),
        (None, "PYTHON", "deno"),
        ("/opt/deno/bin/deno", Language.PYTHON, "/opt/deno/bin/deno"),
    ],
)
def test_server_path_and_language_are_kept(standin, path, language, started_as):
    sandbox = standin(mcp_server_path=path, language=language, sandbox_timeout=5).sandbox
    assert sandbox.mcp_server_path == started_as and sandbox.language is language
    assert standin.history[-1].record.argv == [started_as, *DENO_ARGS]


def test_extra_keywords_reach_the_process_start(standin, tmp_path):
    first = standin(cwd=str(tmp_path), env={"PATH": "/usr/bin:/bin"})
    second = standin()
    assert first.record.entries()[0]["cwd"] == str(tmp_path)
    assert first.spawned[0][1]["env"] == {"PATH": "/usr/bin:/bin"}
    # Each instance owns its own argument list.
    assert first.sandbox.mcp_args == second.sandbox.mcp_args
    assert first.sandbox.mcp_args is not second.sandbox.mcp_args
