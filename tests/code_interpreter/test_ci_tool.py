"""The execute-code tool, driven through LangChain's own ainvoke."""

import gc
import inspect
import weakref

import pytest
from langchain_core.tools import StructuredTool
from pydantic import ValidationError

from ci_support import MemorySandbox, failure, success
from vindra_inference.schema import Attachment

from vindra_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool
from vindra_tools.code_interpreter.code_sandbox import ExecutionStatus, SandboxNotInitializedError
from vindra_tools.code_interpreter.code_sandbox.constants import Language

DESCRIPTION = (
    "Execute {} code in a secure sandbox environment. Each code execution starts completely fresh with no "
    "memory of previous executions. Use print() statements to display results, as only printed output is visible."
)


def test_the_tool_is_a_langchain_tool_named_and_described_from_the_sandbox():
    sandbox = MemorySandbox()
    tool = create_execute_code_tool(sandbox, [])

    assert isinstance(tool, StructuredTool)
    assert tool.name == "execute_code_tool"
    assert tool.description == DESCRIPTION.format("python")
    assert tool.func is None and inspect.iscoroutinefunction(tool.coroutine)
    schema = tool.args
    assert list(schema) == ["code", "timeout"]
    assert schema["code"]["type"] == "string"
    assert (schema["timeout"]["type"], schema["timeout"]["default"]) == ("integer", 30)
    assert tool.tool_call_schema.model_json_schema()["required"] == ["code"]
    assert str(inspect.signature(tool.coroutine)) == "(code: str, timeout: int = 30) -> str"


def test_the_description_is_fixed_when_the_tool_is_made():
    sandbox = MemorySandbox(language="javascript")
    tool = create_execute_code_tool(sandbox, [])
    sandbox.language = Language.PYTHON
    assert tool.description == DESCRIPTION.format("javascript")


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "result, appended, answer",
    [
        (success("  42\n"), "  42\n", "42"),
        (success(""), "", "Code executed successfully (no output)"),
        (success("\n"), "\n", ""),
        (failure(error="NameError: x"), "NameError: x", "Error: NameError: x"),
        (failure(stdout="partial", stderr="boom"), "partial", "Error: boom"),
        (failure(stdout="partial"), "partial", "Error: "),
        (failure(ExecutionStatus.TIMEOUT, error="timed out after 30s"), "timed out after 30s",
         "Error: timed out after 30s"),
        (failure(ExecutionStatus.UNKNOWN, stderr="connection reset"), "", "Error: connection reset"),
    ],
)
async def test_one_run_appends_its_text_and_answers(result, appended, answer):
    outputs = ["earlier"]
    tool = create_execute_code_tool(MemorySandbox([result]), outputs)

    assert await tool.ainvoke({"code": "print(42)"}) == answer
    assert outputs == ["earlier", appended]


@pytest.mark.asyncio
async def test_time_limit_and_attachments_reach_every_run_unchanged():
    files = [Attachment.from_bytes(bytes=b"a,b\n1,2\n", filename="data.csv")]
    sandbox = MemorySandbox()
    tool = create_execute_code_tool(sandbox, [], files)

    await tool.ainvoke({"code": "one"})
    await tool.ainvoke({"code": "two", "timeout": 0})
    await tool.ainvoke({"code": "three", "timeout": -5})

    assert [(c["code"], c["timeout"]) for c in sandbox.calls] == [("one", 30), ("two", 0), ("three", -5)]
    for run in sandbox.calls:
        assert run["files"] is files
        assert (run["upload_dir"], run["on_stdout"], run["on_stderr"], run["kwargs"]) == (None, None, None, {})
    assert sandbox.files == {"/files/data.csv": b"a,b\n1,2\n"}


@pytest.mark.asyncio
async def test_without_attachments_nothing_is_uploaded():
    sandbox = MemorySandbox()
    await create_execute_code_tool(sandbox, []).ainvoke({"code": "x"})
    assert sandbox.calls[0]["files"] is None and sandbox.files == {}


@pytest.mark.asyncio
async def test_two_tools_on_one_sandbox_fill_their_own_lists():
    sandbox = MemorySandbox()
    first, second = [], []
    tool_a = create_execute_code_tool(sandbox, first)
    tool_b = create_execute_code_tool(sandbox, second)

    await tool_a.ainvoke({"code": "a"})
    await tool_b.ainvoke({"code": "b"})
    await tool_a.ainvoke({"code": "c"})

    assert first == ["ran: a\n", "ran: c\n"] and second == ["ran: b\n"]


@pytest.mark.asyncio
async def test_a_sandbox_failure_reaches_the_caller_and_appends_nothing():
    outputs = []
    tool = create_execute_code_tool(MemorySandbox([SandboxNotInitializedError()]), outputs)

    with pytest.raises(SandboxNotInitializedError, match="Sandbox is not initialized"):
        await tool.ainvoke({"code": "print(1)"})
    assert outputs == []


@pytest.mark.asyncio
@pytest.mark.parametrize("arguments", [{}, {"code": "x", "timeout": "soon"}])
async def test_arguments_the_schema_refuses_never_reach_the_sandbox(arguments):
    sandbox = MemorySandbox()
    with pytest.raises(ValidationError):
        await create_execute_code_tool(sandbox, []).ainvoke(arguments)
    assert sandbox.calls == []


@pytest.mark.asyncio
async def test_a_tool_call_dictionary_gives_a_tool_message():
    tool = create_execute_code_tool(MemorySandbox([success("7\n")]), [])
    message = await tool.ainvoke({"type": "tool_call", "id": "c1", "name": "execute_code_tool",
                                  "args": {"code": "print(7)"}})
    assert (message.tool_call_id, message.content) == ("c1", "7")


@pytest.mark.asyncio
async def test_a_tool_kept_by_its_own_sandbox_is_collected():
    sandbox = MemorySandbox()
    sandbox.tool = create_execute_code_tool(sandbox, [])
    assert await sandbox.tool.ainvoke({"code": "1"}) == "ran: 1"
    alive = weakref.ref(sandbox)
    del sandbox
    gc.collect()
    assert alive() is None


def test_each_tool_is_its_own_coroutine_function():
    first = create_execute_code_tool(MemorySandbox(), [])
    second = create_execute_code_tool(MemorySandbox(), [])
    assert first.coroutine is not second.coroutine
    assert first.coroutine.__qualname__ == "create_execute_code_tool.<locals>.execute_code_tool"
    running = first.coroutine("print(1)")
    try:
        assert running.__qualname__.endswith("execute_code_tool")
    finally:
        running.close()
