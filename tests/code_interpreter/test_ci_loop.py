"""The tool-call conversation: what the model is sent, which tools run, what comes back."""

import pytest

from ci_support import TOOL, MemorySandbox, ScriptedInvoker, call, contents, reply, success
from vindra_inference.schema import Attachment, LMOutput, MessageRole, ToolCall, ToolResult

from vindra_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter

pytestmark = pytest.mark.asyncio

SYSTEM_START = "You are a helpful assistant with code execution capabilities."


def make(answers, runs=None, sandbox=None):
    invoker = ScriptedInvoker(answers)
    sandbox = sandbox or MemorySandbox(runs)
    return SandboxCodeInterpreter(sandbox, invoker), invoker, sandbox


def results_of(message):
    """The (id, output) of the one ToolResult a user message carries."""
    (result,) = contents(message)
    assert isinstance(result, ToolResult)
    return result.id, result.output


async def test_the_invoker_must_be_an_invoker_but_the_sandbox_is_not_checked():
    with pytest.raises(TypeError) as raised:
        SandboxCodeInterpreter(MemorySandbox(), object())
    assert str(raised.value) == "lm_invoker must be a BaseLMInvoker instance"

    interpreter = SandboxCodeInterpreter("not a sandbox", ScriptedInvoker())
    assert interpreter.sandbox == "not a sandbox"
    assert vars(interpreter).keys() == {"sandbox", "lm_invoker"}


async def test_an_answer_without_tool_calls_ends_the_conversation_at_once():
    interpreter, invoker, sandbox = make([reply("Hello.")])
    outputs = []

    output, paths = await interpreter._invoke_lm_and_parse_response("Hi", None, outputs, temperature=0)

    assert (output.text, output.tool_calls, paths) == ("Hello.", [], [])
    assert outputs == [] and sandbox.calls == []
    (prompt,) = invoker.prompts
    assert [m.role for m in prompt] == [MessageRole.SYSTEM, MessageRole.USER]
    assert contents(prompt[0])[0].startswith(SYSTEM_START)
    assert contents(prompt[1]) == ["Hi"]
    assert invoker.kwargs == [{"temperature": 0}]
    (bound,) = invoker.bindings
    assert [tool.name for tool in bound] == [TOOL]


async def test_one_turn_records_the_response_and_each_result_in_call_order():
    first = reply("Let me compute.", call("c1", "print(1)"), call("c2", "print(2)"))
    interpreter, invoker, sandbox = make([first, reply("Both done.")], [success("1\n"), success("2\n")])

    output, _ = await interpreter._invoke_lm_and_parse_response("go", None, [], seed=7)

    assert [c["code"] for c in sandbox.calls] == ["print(1)", "print(2)"]
    opening, conversation = invoker.prompts
    assert conversation[:2] == opening
    assistant, result_1, result_2 = conversation[2:]
    assert assistant.role == MessageRole.ASSISTANT
    assert contents(assistant) == ["Let me compute.", *first.tool_calls]
    assert [m.role for m in (result_1, result_2)] == [MessageRole.USER, MessageRole.USER]
    assert [results_of(result_1), results_of(result_2)] == [("c1", "1"), ("c2", "2")]
    assert invoker.kwargs == [{"seed": 7}, {"seed": 7}]
    assert output.text == "Both done."
    assert [c.id for c in output.tool_calls] == ["c1", "c2"]


async def test_a_response_with_calls_only_gives_an_assistant_message_of_calls_only():
    only_call = reply("", call("c1", "x = 1"))
    interpreter, invoker, _ = make([only_call, reply("ok")])
    await interpreter._invoke_lm_and_parse_response("go", None, [])
    assert contents(invoker.prompts[1][2]) == list(only_call.tool_calls)


async def test_three_turns_invoke_the_model_four_times_and_keep_every_call():
    answers = [
        reply("t1", call("a", "1")),
        reply("t2", call("b", "2"), call("c", "3")),
        reply("t3", call("d", "4")),
        reply("final [x](sandbox:/files/x.txt)"),
    ]
    interpreter, invoker, sandbox = make(answers)

    output, paths = await interpreter._invoke_lm_and_parse_response("go", None, [])

    assert len(invoker.prompts) == 4
    assert [len(p) for p in invoker.prompts] == [2, 4, 7, 9]
    assert [c.id for c in output.tool_calls] == ["a", "b", "c", "d"]
    assert output.text == "final [x](sandbox:/files/x.txt)"
    assert paths == ["/files/x.txt"]
    assert len(sandbox.calls) == 4


async def test_every_request_binds_a_new_tool_with_its_own_outputs():
    interpreter, invoker, _ = make([reply("", call("a", "1")), reply("one"), reply("", call("b", "2")), reply("two")])
    first, second = [], []

    await interpreter._invoke_lm_and_parse_response("m1", None, first)
    await interpreter._invoke_lm_and_parse_response("m2", None, second)

    assert first == ["ran: 1\n"] and second == ["ran: 2\n"]
    assert len(invoker.bindings) == 2
    assert invoker.bindings[0][0] is not invoker.bindings[1][0]
    assert invoker.tools == invoker.bindings[1]


@pytest.mark.parametrize(
    "args, code, timeout",
    [
        ({"code": "x"}, "x", 30),
        ({"code": "x", "timeout": 120}, "x", 120),
        ({"code": "x", "timeout": 0}, "x", 0),
    ],
)
async def test_time_limit_of_a_call(args, code, timeout):
    interpreter, _, sandbox = make([reply("", ToolCall(id="c", name=TOOL, args=args)), reply("done")])
    await interpreter._invoke_lm_and_parse_response("go", None, [])
    assert [(c["code"], c["timeout"]) for c in sandbox.calls] == [(code, timeout)]


async def test_failing_calls_answer_an_error_and_the_rest_still_run():
    calls = [
        call("no-code"),  # the tool's schema refuses a missing code
        call("raises", "boom()"),
        call("bad-timeout", "x", timeout="later"),
        call("fine", "print(3)"),
    ]
    interpreter, invoker, sandbox = make([reply("", *calls), reply("done")],
                                         [RuntimeError("sandbox went away"), success("3\n")])

    output, _ = await interpreter._invoke_lm_and_parse_response("go", None, [])

    answers = dict(results_of(m) for m in invoker.prompts[1][3:])
    assert answers["no-code"].startswith("Error executing tool: ")
    assert "code" in answers["no-code"]
    assert answers["raises"] == "Error executing tool: sandbox went away"
    assert answers["bad-timeout"].startswith("Error executing tool: ")
    assert answers["fine"] == "3"
    assert [c["code"] for c in sandbox.calls] == ["boom()", "print(3)"]
    assert output.text == "done"


async def test_an_exception_without_a_message_answers_the_bare_prefix():
    interpreter, invoker, _ = make([reply("", call("c", "x")), reply("done")], [RuntimeError()])
    await interpreter._invoke_lm_and_parse_response("go", None, [])
    assert results_of(invoker.prompts[1][3]) == ("c", "Error executing tool: ")


async def test_a_call_of_another_tool_is_answered_with_an_error_and_not_run():
    # Model services refuse a conversation in which a tool call has no result.
    calls = [call("w", name="web_search", query="weather"), call("c", "print(1)")]
    interpreter, invoker, sandbox = make([reply("", *calls), reply("", calls[0]), reply("done")])

    output, _ = await interpreter._invoke_lm_and_parse_response("go", None, [])

    second, third = invoker.prompts[1], invoker.prompts[2]
    assert contents(second[2]) == calls
    assert results_of(second[3]) == (
        "w", "Error executing tool: unknown tool 'web_search'; available tools: execute_code_tool")
    assert results_of(second[4]) == ("c", "ran: print(1)")
    # A response whose only call names another tool is answered too before the next turn.
    assert [results_of(m)[0] for m in third[6:]] == ["w"]
    assert [c["code"] for c in sandbox.calls] == ["print(1)"]
    assert [c.name for c in output.tool_calls] == ["web_search", TOOL, "web_search"]


async def test_a_plain_text_response_is_the_final_answer():
    interpreter, invoker, _ = make(["just text"])
    output, paths = await interpreter._invoke_lm_and_parse_response("go", None, [])
    assert isinstance(output, LMOutput)
    assert (output.text, output.tool_calls, paths) == ("just text", [], [])


@pytest.mark.parametrize("files", [None, []])
async def test_no_attachments_give_no_descriptions_and_no_files_section(files):
    interpreter, invoker, _ = make([reply("ok")])
    assert interpreter._prepare_uploaded_files(files) == []
    await interpreter._invoke_lm_and_parse_response("go", files, [])
    assert "Available files:" not in contents(invoker.prompts[0][0])[0]


class ElsewhereSandbox(MemorySandbox):
    _DEFAULT_UPLOAD_DIR = "/tmp/files/"


class NoDirectorySandbox(MemorySandbox):
    _DEFAULT_UPLOAD_DIR = None


@pytest.mark.parametrize(
    "sandbox_type, path",
    [(MemorySandbox, "/files/report.csv"), (ElsewhereSandbox, "/tmp/files/report.csv"),
     (NoDirectorySandbox, "report.csv")],
)
async def test_attachments_are_described_where_the_sandbox_uploads_them(sandbox_type, path):
    sandbox = sandbox_type()
    files = [Attachment.from_bytes(bytes=b"1,2\n", filename="report.csv")]
    interpreter, invoker, _ = make([reply("", call("c", "read")), reply("ok")], sandbox=sandbox)

    descriptions = interpreter._prepare_uploaded_files(files)
    await interpreter._invoke_lm_and_parse_response("go", files, [])

    assert descriptions == [{"filename": "report.csv", "file_path": path}]
    assert list(descriptions[0]) == ["filename", "file_path"]
    assert f"- report.csv [file_path: {path}]" in contents(invoker.prompts[0][0])[0]
    # The model is told the path the upload really wrote.
    assert list(sandbox.files) == [path]


async def test_a_sandbox_of_another_type_is_described_under_the_default_directory():
    interpreter = SandboxCodeInterpreter(object(), ScriptedInvoker())
    files = [Attachment.from_bytes(bytes=b"", filename="a.txt")]
    assert interpreter._prepare_uploaded_files(files) == [{"filename": "a.txt", "file_path": "/files/a.txt"}]


async def test_the_prompt_passed_to_the_model_is_never_changed():
    class Keeping(ScriptedInvoker):
        async def invoke(self, prompt, **kwargs):
            self.originals = getattr(self, "originals", []) + [(prompt, list(prompt))]
            return await super().invoke(prompt, **kwargs)

    invoker = Keeping([reply("", call("c", "1")), reply("", call("d", "2")), reply("done")])
    interpreter = SandboxCodeInterpreter(MemorySandbox(), invoker)
    await interpreter._invoke_lm_and_parse_response("go", None, [])

    (prompt, at_first), (conversation, _), (same, _) = invoker.originals
    assert prompt == at_first and len(prompt) == 2
    assert conversation is same and conversation is not prompt
