"""Code execution: the attachment prelude, the request record, the reply's content items."""
import base64
import enum
import json
import logging
import math

import pytest

from vindra_inference.schema import Attachment
from vindra_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pe

def bare():
    """An instance that never started, for the operations that need no server."""
    return pe.PydanticExecutorSandbox.__new__(pe.PydanticExecutorSandbox)


def test_prelude_for_one_attachment():
    code = bare()._prepare_code_with_files("print('hi')", [Attachment(filename="data.csv", data=b"a,b")])
    assert code.split("\n") == [
        "import base64",
        "import os",
        "content_0 = base64.b64decode('YSxi')",
        "os.makedirs(os.path.dirname('/files/data.csv') or '.', exist_ok=True)",
        "with open('/files/data.csv', 'wb') as f:",
        "    f.write(content_0)",
        "print('File uploaded: ' + '/files/data.csv' + f' ({len(content_0)} bytes)')",
        "",
        "print('hi')",
    ]


@pytest.mark.parametrize(
    "filename, upload_dir, path_literal",
    [
        ("sub/dir/x.txt", None, "'/files/sub/dir/x.txt'"),
        ("x.txt", "/data//", "'/data/x.txt'"),
        ("x.txt", "", "'x.txt'"),
        ("it's.txt", "/d", '"/d/it\'s.txt"'),
        ("both'\".txt", "/d", "'/d/both\\'\".txt'"),
        ("back\\slash\n.txt", "/d", "'/d/back\\\\slash\\n.txt'"),
    ],
)
def test_prelude_paths(filename, upload_dir, path_literal):
    files = [Attachment(filename="first.bin", data=b""), Attachment(filename=filename, data=b"\xff" * 4)]
    lines = bare()._prepare_code_with_files("x = 1", files, upload_dir).split("\n")
    assert lines[8] == "content_1 = base64.b64decode('/////w==')"
    assert lines[9] == f"os.makedirs(os.path.dirname({path_literal}) or '.', exist_ok=True)"
    assert lines[14] == "x = 1"


def test_prelude_left_out_and_refused():
    sandbox = bare()
    assert sandbox._prepare_code_with_files("code", None) == "code"
    assert sandbox._prepare_code_with_files("code", []) == "code"
    with pytest.raises(RuntimeError, match="^Failed to process file bad.txt: ") as caught:
        sandbox._prepare_code_with_files("code", [Attachment(filename="ok", data=b"1"), _NotBytes("bad.txt")])
    assert isinstance(caught.value.__cause__, TypeError)


class _NotBytes:
    def __init__(self, filename):
        self.filename, self.data = filename, "text, not bytes"


@pytest.mark.asyncio
async def test_attachments_are_written_before_the_code_runs(standin, tmp_path):
    sandbox = standin().sandbox
    files = [Attachment(filename="data.csv", data=b"a,b"), Attachment(filename="deep/er/blob.bin", data=bytes(range(256)))]
    target = tmp_path / "uploads"
    code = "print(open(%r).read())" % str(target / "data.csv")
    result = await sandbox.execute_code(code, files=files, upload_dir=str(target) + "/")
    assert result.status.value == "success" and result.code == code
    assert result.stdout == (
        f"File uploaded: {target}/data.csv (3 bytes)\nFile uploaded: {target}/deep/er/blob.bin (256 bytes)\na,b\n"
    )
    assert (target / "deep/er/blob.bin").read_bytes() == bytes(range(256))
    # Empty code with attachments runs the prelude alone.
    result = await sandbox.execute_code("", files=files[:1], upload_dir=str(target))
    assert result.stdout == f"File uploaded: {target}/data.csv (3 bytes)\n"


@pytest.mark.parametrize("timeout", [None, 0, -1, 300, 1.5])
@pytest.mark.asyncio
async def test_time_limits_that_run(standin, timeout):
    result = await standin().sandbox.execute_code("print('ran')", timeout=timeout)
    assert (result.status.value, result.stdout) == ("success", "ran\n")


@pytest.mark.parametrize(
    "code, kwargs, prefix",
    [
        ("print(1)", {"timeout": 301}, "Validation error: "),
        ("print(1)", {"timeout": 300.5}, "Validation error: "),
        ("", {}, "Validation error: "),
        ("print(1)", {"max_output_length": 0}, "Validation error: "),
        ("print(1)", {"language": "python"}, "Execution failed: "),
        ("print(1)", {"files": [_NotBytes("bad.txt")]}, "Failed to process file bad.txt: "),
    ],
)
@pytest.mark.asyncio
async def test_refused_before_anything_is_sent(standin, code, kwargs, prefix):
    started = standin()
    result = await started.sandbox.execute_code(code, **kwargs)
    assert result.status.value == "error" and result.error.startswith(prefix) and result.text == result.error
    assert (result.stdout, result.stderr, result.exit_code, result.code) == ("", "", 1, code)
    assert result.duration_ms >= 0
    assert "tools/call" not in started.record.methods()
    if "language" in kwargs:
        assert "multiple values for keyword argument 'language'" in result.error


@pytest.mark.asyncio
async def test_extra_keywords_that_are_no_field_are_ignored(standin):
    result = await standin().sandbox.execute_code("print(2)", on_stdout=print, anything=1)
    assert result.stdout == "2\n"


@pytest.mark.asyncio
async def test_an_instance_in_another_case_of_python_is_refused_by_validation(standin):
    result = await standin(language="Python").sandbox.execute_code("print(1)")
    assert result.error.startswith("Validation error: ")


@pytest.mark.asyncio
async def test_timeout_that_cannot_be_compared_raises(standin):
    with pytest.raises(TypeError):
        await standin().sandbox.execute_code("print(1)", timeout="5")


class _Snippet(enum.StrEnum):
    HELLO = "print('hello')"


@pytest.mark.parametrize(
    "code, kwargs, error, message",
    [
        (5, {}, TypeError, "`code` must be a str, not int"),
        (None, {}, TypeError, "`code` must be a str, not NoneType"),
        (["print(1)"], {}, TypeError, "`code` must be a str, not list"),
        (b"print(1)", {}, TypeError, "`code` must be a str, not bytes"),
        ("print('\ud800')", {}, ValueError, "`code` cannot be encoded as UTF-8: "),
        ("print(1)", {"timeout": math.nan}, ValueError, "`timeout` must be a finite number of seconds"),
        ("print(1)", {"timeout": math.inf}, ValueError, "`timeout` must be a finite number of seconds"),
        ("print(1)", {"timeout": -math.inf}, ValueError, "`timeout` must be a finite number of seconds"),
    ],
)
@pytest.mark.asyncio
async def test_bad_arguments_raise_before_anything_is_sent(standin, code, kwargs, error, message):
    started = standin()
    with pytest.raises(error) as caught:
        await started.sandbox.execute_code(code, **kwargs)
    assert str(caught.value).startswith(message)
    assert "tools/call" not in started.record.methods() and started.sandbox.request_id == 1


@pytest.mark.asyncio
async def test_a_str_subclass_runs_as_its_plain_text(standin):
    started = standin()
    result = await started.sandbox.execute_code(_Snippet.HELLO)
    assert (result.status.value, result.stdout) == ("success", "hello\n")
    assert type(result.code) is str and result.code == "print('hello')"
    (call,) = [m for m in started.record.messages() if m.get("method") == "tools/call"]
    assert call["params"]["arguments"]["python_code"] == "print('hello')"


@pytest.mark.parametrize("lifetime", [math.nan, math.inf])
def test_a_lifetime_that_is_not_finite_is_refused_before_the_start(standin, lifetime):
    with pytest.raises(ValueError, match="^`sandbox_timeout` must be a finite number of seconds$"):
        standin(sandbox_timeout=lifetime)
    assert standin.history[-1].spawned == []


@pytest.mark.asyncio
async def test_after_terminate_executions_are_refused(standin):
    started = standin()
    await started.sandbox.terminate()
    with pytest.raises(RuntimeError, match="^Executor is not initialized$"):
        await started.sandbox.execute_code("print(1)")


def _text(text):
    return {"type": "text", "text": text}


@pytest.mark.parametrize(
    "result, status, error, stdout",
    [
        ({"isError": True}, "error", "Unknown error", ""),
        ({"isError": 1, "content": [{"type": "text"}]}, "error", "Unknown error", ""),
        ({"isError": True, "content": [_text("bad tool"), _text("ignored")]}, "error", "bad tool", ""),
        ({"isError": True, "content": []}, "error", "Execution failed: list index out of range", ""),
        ({"content": [{"type": "image", "data": "x"}]}, "error", "Empty XML response from MCP server", ""),
        ({"content": [_text(" \n\t")]}, "error", "Empty XML response from MCP server", ""),
        ({}, "error", "Empty XML response from MCP server", ""),
        ({"content": "not a list of maps"}, "error", "Execution failed: ", ""),
        (
            {"isError": False, "content": [_text("<status>succ"), {"type": "image"}, _text("ess</status><output>ok</output>")]},
            "success",
            "",
            "ok",
        ),
        (
            {"content": [_text("<status>run-error</status><output>so far</output><error>Boom</error>")]},
            "error",
            "Boom",
            "so far",
        ),
    ],
)
@pytest.mark.asyncio
async def test_reply_content(standin, tmp_path, result, status, error, stdout):
    script = tmp_path / "script.json"
    script.write_text(json.dumps([{"result": result}]))
    execution = await standin("--script", script).sandbox.execute_code("x")
    assert execution.status.value == status and execution.stdout == stdout
    assert execution.error.startswith(error) if error else execution.error == ""
    assert execution.failure is None and execution.code == "x"


@pytest.mark.asyncio
async def test_download_is_not_supported(caplog):
    with caplog.at_level(logging.WARNING, logger=pe.__name__):
        for timeout in (30, 0, -1):
            assert await bare().download_file("/files/out.png", timeout=timeout) is None
    assert [r.getMessage() for r in caplog.records if r.name == pe.__name__] == [
        "File download not supported for Pydantic MCP sandbox: /files/out.png"] * 3
