"""`execute`: the answer, one code-execution result per execute-code call, output files, failures."""

import asyncio
import logging

import pydantic
import pytest

from ci_support import TOOL, MemorySandbox, ScriptedInvoker, call, reply, success, writes
from vindra_inference.schema import Attachment, CodeExecResult, LMOutput, ToolCall

from vindra_tools.code_interpreter.code_interpreter import sandbox_code_interpreter as sci_module
from vindra_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from vindra_tools.code_interpreter.code_sandbox import SandboxExecutionError, Stage

pytestmark = pytest.mark.asyncio

LOGGER = sci_module.__name__


def make(answers, runs=None):
    sandbox = MemorySandbox(runs)
    invoker = ScriptedInvoker(answers)
    return SandboxCodeInterpreter(sandbox, invoker), invoker, sandbox


def outputs_of(output: LMOutput):
    return [(r.id, r.code, r.output) for r in output.code_exec_results]


def records(caplog):
    return [r for r in caplog.records if r.name == LOGGER]


async def test_a_whole_request_with_attachments_and_an_output_file():
    files = [Attachment.from_bytes(bytes=b"x\n1\n2\n", filename="in.csv")]
    answers = [
        reply("Reading it.", call("c1", "read('/files/in.csv')")),
        reply("", call("c2", "plot()")),
        reply("Here: [Download plot.png](sandbox:/files/out/plot.png)"),
    ]
    runs = [success("2 rows\n"), writes("/files/out/plot.png", b"\x89PNG", "saved\n")]
    interpreter, invoker, sandbox = make(answers, runs)

    output = await interpreter.execute("Plot my data", files, temperature=0.2)

    assert isinstance(output, LMOutput)
    assert output.text == "Here: [Download plot.png](sandbox:/files/out/plot.png)"
    assert output.tool_calls == []
    (first_id, first_code, first_out), (second_id, second_code, second_out) = outputs_of(output)
    assert (first_id, first_code, first_out) == ("c1", "read('/files/in.csv')", ["2 rows\n"])
    assert (second_id, second_code) == ("c2", "plot()")
    text, attachment = second_out
    assert text == "saved\n"
    assert (attachment.filename, attachment.data) == ("plot.png", b"\x89PNG")
    # Attachments were uploaded before every run; the model got every turn's kwargs.
    assert [c["files"] for c in sandbox.calls] == [files, files]
    assert sandbox.files["/files/in.csv"] == b"x\n1\n2\n"
    assert invoker.kwargs == [{"temperature": 0.2}] * 3
    assert sandbox.downloads == ["/files/out/plot.png"]


async def test_an_answer_without_links_downloads_nothing():
    interpreter, _, sandbox = make([reply("", call("c", "1")), reply("No files.")])
    output = await interpreter.execute("go")
    assert sandbox.downloads == []
    assert outputs_of(output) == [("c", "1", ["ran: 1\n"])]


async def test_linked_paths_are_downloaded_in_order_and_failures_skipped(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    answer = ("[a](sandbox:/f/a.txt) [dir](sandbox:/f/dir/) [gone](sandbox:/f/gone.txt) "
              "[empty](sandbox:/f/empty.txt) [bad](sandbox:/f/bad.txt) [a again](sandbox:/f/a.txt)")
    interpreter, _, sandbox = make([reply("", call("c", "make()")), reply(answer)])
    sandbox.files.update({"/f/a.txt": b"A", "/f/empty.txt": b""})
    sandbox.download_errors["/f/bad.txt"] = SandboxExecutionError("sandbox stopped", stage=Stage.DOWNLOAD)

    output = await interpreter.execute("go")

    assert sandbox.downloads == ["/f/a.txt", "/f/gone.txt", "/f/empty.txt", "/f/bad.txt", "/f/a.txt"]
    ((_, _, produced),) = outputs_of(output)
    assert produced[0] == "ran: make()\n"
    assert [(f.filename, f.data) for f in produced[1:]] == [("a.txt", b"A"), ("a.txt", b"A")]
    (warning,) = records(caplog)
    assert (warning.levelno, warning.getMessage()) == (
        logging.WARNING, "Error downloading file /f/bad.txt: sandbox stopped")


async def test_without_tool_calls_linked_files_are_downloaded_but_not_returned():
    interpreter, _, sandbox = make([reply("[a](sandbox:/files/a.txt)")])
    sandbox.files["/files/a.txt"] = b"A"
    output = await interpreter.execute("go")
    assert sandbox.downloads == ["/files/a.txt"]
    assert (output.text, output.code_exec_results) == ("[a](sandbox:/files/a.txt)", [])


async def test_files_go_to_the_last_execute_code_call_even_after_another_tool():
    answers = [
        reply("", call("c1", "one"), call("c2", "two")),
        reply("", call("w", name="web_search", q="x")),
        reply("[r](sandbox:/files/r.txt)"),
    ]
    interpreter, _, sandbox = make(answers, [success("1\n"), writes("/files/r.txt", b"R", "2\n")])

    output = await interpreter.execute("go")

    (_, _, first), (_, _, last) = outputs_of(output)
    assert first == ["1\n"]
    assert last[0] == "2\n" and [(f.filename, f.data) for f in last[1:]] == [("r.txt", b"R")]


async def test_three_runs_take_their_own_texts_and_only_the_last_takes_the_files():
    answers = [reply("", call("a", "1"), call("b", "2")), reply("", call("c", "3")), reply("[f](sandbox:/files/f)")]
    interpreter, _, sandbox = make(answers)
    sandbox.files["/files/f"] = b"F"

    output = await interpreter.execute("go")

    results = outputs_of(output)
    assert [r[:2] for r in results] == [("a", "1"), ("b", "2"), ("c", "3")]
    assert results[0][2] == ["ran: 1\n"] and results[1][2] == ["ran: 2\n"]
    assert results[2][2][0] == "ran: 3\n" and results[2][2][1].filename == "f"


async def test_a_call_that_raised_does_not_shift_later_outputs():
    answers = [reply("", call("a", "first"), call("b", "second"), call("c", "third")), reply("done")]
    interpreter, invoker, _ = make(answers, [RuntimeError("lost"), success(""), success("three\n")])

    output = await interpreter.execute("go")

    assert outputs_of(output) == [("a", "first", []), ("b", "second", []), ("c", "third", ["three\n"])]


async def test_a_call_whose_code_is_not_text_keeps_the_answer_and_every_other_result():
    calls = [
        call("a", "print(1)"),
        ToolCall(id="number", name=TOOL, args={"code": 5}),
        ToolCall(id="list", name=TOOL, args={"code": ["x = 1", "ü"]}),
        call("d", "print(2)"),
    ]
    interpreter, invoker, sandbox = make([reply("", *calls), reply("All done.")])

    output = await interpreter.execute("go")

    assert output.text == "All done."
    told = {m.contents[0].id: m.contents[0].output for m in invoker.prompts[1][3:]}
    assert told["number"].startswith("Error executing tool: ") and told["list"].startswith("Error executing tool: ")
    # The malformed calls record their code as JSON text and the error the model was told.
    assert outputs_of(output) == [
        ("a", "print(1)", ["ran: print(1)\n"]),
        ("number", "5", [told["number"]]),
        ("list", '["x = 1", "ü"]', [told["list"]]),
        ("d", "print(2)", ["ran: print(2)\n"]),
    ]
    assert [c["code"] for c in sandbox.calls] == ["print(1)", "print(2)"]


async def test_a_call_without_code_has_no_code_in_its_result():
    interpreter, _, _ = make([reply("", call("a"), call("b", "ok")), reply("done")])
    output = await interpreter.execute("go")
    assert outputs_of(output) == [("a", None, []), ("b", "ok", ["ran: ok\n"])]


async def test_a_code_interpreter_error_becomes_its_own_message(caplog):
    error = SandboxExecutionError("upload broke", stage=Stage.EXECUTION)
    interpreter, _, _ = make([reply("", call("a", "1")), error])

    output = await interpreter.execute("go")

    assert (output.text, output.code_exec_results, output.tool_calls) == ("upload broke", [], [])
    (record,) = records(caplog)
    assert (record.levelno, record.getMessage(), record.error_code) == (logging.ERROR, "upload broke", "execution")
    assert record.exc_info[1] is error


async def test_any_other_failure_becomes_an_lm_invocation_failure(caplog):
    interpreter, _, _ = make([reply("", call("a", "1")), ConnectionError("model unreachable")])

    output = await interpreter.execute("go")

    assert (output.text, output.code_exec_results) == ("LM invocation failed: model unreachable", [])
    (record,) = records(caplog)
    assert (record.levelno, record.getMessage()) == (logging.ERROR, "Full error details: model unreachable")
    assert isinstance(record.exc_info[1], ConnectionError)
    assert not hasattr(record, "error_code")


async def test_a_result_the_record_refuses_turns_the_answer_into_a_failure(monkeypatch):
    # A code that is not text no longer reaches the record as it is (see above); a record
    # that refuses its values still fails the whole answer.
    class Refusing(CodeExecResult):
        @pydantic.field_validator("id")
        @classmethod
        def refuse(cls, value):
            raise ValueError("refused")

    monkeypatch.setattr(sci_module, "CodeExecResult", Refusing)
    interpreter, _, sandbox = make([reply("", call("a", "1")), reply("done")])
    output = await interpreter.execute("go")
    assert output.text.startswith("LM invocation failed: ") and "refused" in output.text
    assert output.code_exec_results == [] and sandbox.calls[0]["code"] == "1"


async def test_a_failing_step_of_a_subclass_is_reported_the_same_way():
    class Broken(SandboxCodeInterpreter):
        def _convert_tool_calls_to_code_exec_results(self, tool_calls, execution_outputs, downloaded_files):
            raise KeyError("oops")

    interpreter = Broken(MemorySandbox(), ScriptedInvoker([reply("done")]))
    assert (await interpreter.execute("go")).text == "LM invocation failed: 'oops'"


async def test_cancellation_propagates_and_leaves_nothing_running():
    interpreter, invoker, sandbox = make([reply("", call("a", "sleep()")), reply("never")])
    sandbox.gate = asyncio.Event()

    request = asyncio.create_task(interpreter.execute("go"))
    await asyncio.wait_for(sandbox.run_started.wait(), 30)
    request.cancel()

    with pytest.raises(asyncio.CancelledError):
        await request
    assert sandbox.cancelled_runs == 1
    assert len(invoker.prompts) == 1
    for _ in range(3):
        await asyncio.sleep(0)
    assert asyncio.all_tasks() == {asyncio.current_task()}


async def test_cancellation_while_the_model_is_invoked_is_not_turned_into_text():
    started, never = asyncio.Event(), asyncio.Event()

    class Slow(ScriptedInvoker):
        async def _invoke(self, messages, **kwargs):
            started.set()
            await never.wait()

    interpreter = SandboxCodeInterpreter(MemorySandbox(), Slow())
    request = asyncio.create_task(interpreter.execute("go"))
    await asyncio.wait_for(started.wait(), 30)
    request.cancel()
    with pytest.raises(asyncio.CancelledError):
        await request
    assert asyncio.all_tasks() == {asyncio.current_task()}


async def test_one_interpreter_serves_requests_one_after_another():
    interpreter, _, _ = make([reply("", call("a", "x")), reply("first"), reply("", call("b", "y")), reply("second")])
    one = await interpreter.execute("m1")
    two = await interpreter.execute("m2")
    assert outputs_of(one) == [("a", "x", ["ran: x\n"])]
    assert outputs_of(two) == [("b", "y", ["ran: y\n"])]
