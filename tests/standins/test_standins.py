"""What vindra_tools relies on from the local vindra_core and vindra_inference."""

from __future__ import annotations

import logging

import pytest
from pydantic import ValidationError

from vindra_core.logging import LoggerManager
from vindra_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vindra_inference.prompt_builder.prompt_builder import PromptBuilder
from vindra_inference.schema import (
    Attachment,
    CodeExecResult,
    LMOutput,
    Message,
    MessageRole,
    ToolCall,
    ToolResult,
)

# --------------------------------------------------------------------- logging

MODULE = "vindra_tools.code_interpreter.code_sandbox.utils"


def test_logger_is_the_standard_logger_of_that_name():
    logger = LoggerManager().get_logger(MODULE)

    assert isinstance(logger, logging.Logger)
    assert logger.name == MODULE
    assert logger is logging.getLogger(MODULE)
    # Modules each make their own manager; they must still share the logger.
    assert LoggerManager().get_logger(MODULE) is logger
    assert LoggerManager().get_logger(MODULE + ".other") is not logger


def test_warning_carries_exception_and_extra_fields(caplog):
    logger = LoggerManager().get_logger(MODULE)
    caplog.set_level(logging.INFO, logger=MODULE)

    logger.info("retrying")
    try:
        raise OSError("disk gone")
    except OSError:
        result = logger.warning(
            "upload failed",
            exc_info=True,
            extra={"error_code": "execution", "backend": "e2b", "sandbox_id": None, "file_count": 2},
        )

    assert result is None
    info, warning = [r for r in caplog.records if r.name == MODULE]
    assert (info.name, info.levelno, info.getMessage()) == (MODULE, logging.INFO, "retrying")
    assert (warning.levelno, warning.getMessage()) == (logging.WARNING, "upload failed")
    assert warning.exc_info[0] is OSError
    assert "disk gone" in caplog.text
    assert (warning.error_code, warning.backend, warning.sandbox_id, warning.file_count) == (
        "execution",
        "e2b",
        None,
        2,
    )


@pytest.mark.parametrize("name", ["", None])
def test_logger_needs_a_name(name):
    # An empty name would silently hand out the root logger.
    with pytest.raises(ValueError):
        LoggerManager().get_logger(name)


# -------------------------------------------------------------- prompt builder

LITERAL_TEXTS = [
    "{x}",
    "{",
    "}",
    "{{x}}",
    "}{",
    "print(f'{value!r:>10}')",
    "{0} and {name.attr[1]}",
    "plain text",
]


def _texts(messages):
    return [(m.role, m.contents) for m in messages]


@pytest.mark.parametrize("text", LITERAL_TEXTS)
def test_prompt_builder_keeps_braces_as_text(text):
    messages = PromptBuilder(system_template="sys " + text, user_template=text).format({})

    assert _texts(messages) == [
        (MessageRole.SYSTEM, ["sys " + text]),
        (MessageRole.USER, [text]),
    ]


def test_prompt_can_be_copied_and_extended_without_changing_it():
    builder = PromptBuilder(system_template="system", user_template="hello")
    prompt = builder.format({})

    conversation = prompt.copy()
    conversation.append(Message.user(ToolResult(id="c1", output="42")))

    assert len(prompt) == 2 and len(conversation) == 3
    # Each format call gives a fresh list.
    assert builder.format({}) is not prompt
    assert _texts(builder.format({})) == _texts(prompt)


def test_prompt_builder_leaves_out_empty_texts():
    assert _texts(PromptBuilder(user_template="hi").format({})) == [(MessageRole.USER, ["hi"])]
    assert PromptBuilder().format({}) == []


def test_prompt_builder_refuses_values_it_would_not_fill_in():
    builder = PromptBuilder(system_template="s", user_template="{x}")
    with pytest.raises(ValueError):
        builder.format({"x": 1})
    with pytest.raises(ValueError):
        builder.format(x=1)


# --------------------------------------------------------------------- records


def test_lm_output_starts_empty_and_accumulates_in_order():
    output = LMOutput()
    assert (output.text, output.tool_calls, output.code_exec_results) == ("", [], [])
    assert LMOutput().tool_calls is not output.tool_calls

    first = ToolCall(id="c1", name="execute_code_tool", args={"code": "print(1)"})
    second = ToolCall(id="c2", name="other", args={})
    result = CodeExecResult(id="c1", code="print(1)", output=["1\n"])

    output.add_text("answer")
    output.add_tool_call([first, second])
    output.add_tool_call([])
    output.add_code_exec_result([result])

    assert output.text == "answer"
    assert output.tool_calls == [first, second]
    assert output.tool_calls[0] is first
    assert output.code_exec_results == [result]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda o: o.add_text(None), TypeError),
        (lambda o: o.add_text(b"bytes"), TypeError),
        (lambda o: o.add_tool_call(["not a call"]), ValidationError),
        (lambda o: o.add_code_exec_result([{"code": "x"}]), ValidationError),  # no id
    ],
)
def test_lm_output_refuses_wrong_contents(call, error):
    output = LMOutput()
    with pytest.raises(error):
        call(output)
    assert output == LMOutput()


def test_tool_call_and_tool_result_fields():
    call = ToolCall(id="c1", name="execute_code_tool", args={"code": "x", "timeout": 120})
    assert (call.id, call.name, call.args) == ("c1", "execute_code_tool", {"code": "x", "timeout": 120})

    bare = ToolCall(id="c2", name="t")
    assert bare.args == {}
    assert ToolCall(id="c3", name="t").args is not bare.args

    result = ToolResult(id="c1", output="Error: boom")
    assert (result.id, result.output) == ("c1", "Error: boom")
    with pytest.raises(ValidationError):
        ToolResult(id="c1")


def test_attachment_from_bytes_and_code_exec_result_output():
    attachment = Attachment.from_bytes(bytes=b"a,b\n1,2\n", filename="filename.csv")
    assert (attachment.filename, attachment.data) == ("filename.csv", b"a,b\n1,2\n")
    assert Attachment(data=b"x").filename is None
    assert "filename.csv" in repr(attachment)

    result = CodeExecResult(id="c1", code=None, output=["text", attachment])
    assert result.code is None
    assert result.output == ["text", attachment]
    assert result.output[1] is attachment

    empty = CodeExecResult(id="c2")
    assert (empty.code, empty.output) == (None, [])
    with pytest.raises(ValidationError):
        CodeExecResult(id="c3", output=[object()])


def test_messages_keep_role_and_contents_in_order():
    first = ToolCall(id="c1", name="execute_code_tool", args={"code": "1"})
    second = ToolCall(id="c2", name="execute_code_tool", args={"code": "2"})
    assistant = Message.assistant(["thinking", first, second])
    assert assistant.role == MessageRole.ASSISTANT == "assistant"
    assert assistant.contents == ["thinking", first, second]
    assert assistant.contents[1] is first

    tool_result = ToolResult(id="c1", output="1")
    user = Message.user(tool_result)
    assert user.role == MessageRole.USER
    assert user.contents == [tool_result]

    assert Message.assistant([first]).contents == [first]
    assert Message.system("text").contents == ["text"]


# --------------------------------------------------------------------- invoker


class RecordingInvoker(BaseLMInvoker):
    def __init__(self, responses):
        super().__init__()
        self.responses = list(responses)
        self.calls = []

    async def _invoke(self, messages, **kwargs):
        self.calls.append((messages, kwargs))
        return self.responses.pop(0)


def test_base_invoker_is_abstract():
    with pytest.raises(TypeError):
        BaseLMInvoker()

    class Incomplete(BaseLMInvoker):
        pass

    with pytest.raises(TypeError):
        Incomplete()


def test_set_tools_replaces_the_bound_tools_with_its_own_list():
    invoker = RecordingInvoker([])
    assert invoker.tools == []

    first, second = object(), object()
    given = [first]
    invoker.set_tools(given)
    given.append("later change")
    assert invoker.tools == [first]

    invoker.set_tools([second])
    assert invoker.tools == [second]
    invoker.clear_tools()
    assert invoker.tools == []


@pytest.mark.asyncio
async def test_invoke_passes_conversation_and_kwargs_and_returns_the_hook_result():
    answer = LMOutput()
    answer.add_text("done")
    invoker = RecordingInvoker([answer, "plain text"])
    conversation = PromptBuilder(system_template="sys", user_template="{x}").format({})

    assert await invoker.invoke(conversation, temperature=0, hyperparameters={"a": 1}) is answer
    conversation.append(Message.user(ToolResult(id="c1", output="ok")))
    assert await invoker.invoke(conversation) == "plain text"

    (first_messages, first_kwargs), (second_messages, second_kwargs) = invoker.calls
    assert first_kwargs == {"temperature": 0, "hyperparameters": {"a": 1}}
    assert second_kwargs == {}
    # The hook sees each conversation as it stood when it was invoked.
    assert [m.role for m in first_messages] == ["system", "user"]
    assert len(second_messages) == 3
    assert first_messages[1].contents == ["{x}"]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "prompt, expected",
    [
        ("hello {x}", [(MessageRole.USER, ["hello {x}"])]),
        (Message.system("s"), [(MessageRole.SYSTEM, ["s"])]),
        ((Message.user("u"),), [(MessageRole.USER, ["u"])]),
    ],
)
async def test_invoke_accepts_text_or_single_message(prompt, expected):
    invoker = RecordingInvoker(["ok"])
    await invoker.invoke(prompt)
    assert _texts(invoker.calls[0][0]) == expected


@pytest.mark.asyncio
@pytest.mark.parametrize("prompt", [None, 42, ["text in a list"], {"role": "user"}])
async def test_invoke_refuses_what_is_not_a_prompt(prompt):
    invoker = RecordingInvoker(["unused"])
    with pytest.raises(TypeError):
        await invoker.invoke(prompt)
    assert invoker.calls == []


# --------------------------------------------------------------------- set-up


def test_the_readme_set_up_installs_what_the_code_interpreter_imports():
    # A user who follows the README's run command must be able to import the code
    # interpreter, which needs the maker's packages; here they come from the stand-ins.
    import pathlib
    import re
    import shlex

    root = pathlib.Path(__file__).resolve().parents[2]
    readme = (root / "README.md").read_text()
    block = re.search(r"## Run it.*?```sh\n(.*?)```", readme, re.S).group(1)
    pip = next(step for step in block.split("&&") if "pip install" in step)
    installed = {str((root / arg).resolve()) for arg in shlex.split(pip)[2:]}
    for package in ("vindra_core", "vindra_inference"):
        folder = root / "standins" / package
        assert str(folder.resolve()) in installed, package
        assert (folder / "pyproject.toml").is_file() and (folder / package / "__init__.py").is_file()
