"""SandboxCodeInterpreter's own overhead per tool call, against the same loop written in Python.

Workload: 1,000 conversations of 5 tool calls each (one execute-code call per model
response, then a final answer), with a scripted invoker and a zero-latency sandbox, so
that what is timed is the loop itself: prompt building, tool creation and binding,
LangChain's ainvoke of the execute-code tool, the conversation messages, the pairing of
outputs and the answer's records. The baseline makes the same sequence of invoker, tool
and sandbox calls, written by hand in Python (one function, where the interpreter calls
its overridable steps through the instance). Both run on one event loop; rounds alternate
between them; the ratio of the best rounds and the median ratio of adjacent rounds are shown.

    PYTHONPATH=build/<dir> python bench/bench_code_interpreter.py
"""

import asyncio
import re
import statistics
import time

from langchain_core.tools import tool
from vindra_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vindra_inference.prompt_builder.prompt_builder import PromptBuilder
from vindra_inference.schema import Attachment, CodeExecResult, LMOutput, Message, ToolCall, ToolResult

from vindra_tools.code_interpreter.code_interpreter import code_interpreter as base_module
from vindra_tools.code_interpreter.code_interpreter import sandbox_code_interpreter as sci_module
from vindra_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from vindra_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, ExecutionResult, ExecutionStatus

CONVERSATIONS = 1_000
CALLS = 5
ROUNDS = 7
TOOL = "execute_code_tool"


class ZeroSandbox(CodeInterpreterSandbox):
    """Answers every run at once with the same successful result."""

    _RESULT = ExecutionResult.create(ExecutionStatus.SUCCESS, "print(1)", stdout="1\n")

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None,
                           **kwargs):
        return self._RESULT

    async def execute_command(self, cmd, *, env=None, timeout=None):
        return self._RESULT

    async def set_timeout(self, seconds):
        return None

    @property
    def sandbox_id(self):
        return "zero"

    async def terminate(self, *, timeout=10):
        return None

    async def download_file(self, file_path, *, timeout=30):
        return None


def script():
    """One conversation: five responses with one execute-code call each, then the answer."""
    responses = []
    for i in range(CALLS):
        output = LMOutput()
        output.add_text(f"step {i}")
        output.add_tool_call([ToolCall(id=f"call-{i}", name=TOOL, args={"code": "print(1)", "timeout": 30})])
        responses.append(output)
    final = LMOutput()
    final.add_text("done")
    responses.append(final)
    return responses


class ScriptedInvoker(BaseLMInvoker):
    """Replays the conversation's responses, over and over."""

    def __init__(self):
        super().__init__()
        self.responses = script()
        self.position = 0

    async def invoke(self, prompt, **kwargs):
        response = self.responses[self.position]
        self.position = (self.position + 1) % len(self.responses)
        return response

    async def _invoke(self, messages, **kwargs):
        raise AssertionError("not used")


# ----------------------------------------------------------------------- the baseline


def make_tool(sandbox, execution_outputs, files=None):
    description = (
        f"Execute {sandbox.language} code in a secure sandbox environment. Each code execution starts completely "
        "fresh with no memory of previous executions. Use print() statements to display results, as only printed "
        "output is visible."
    )

    async def execute_code_tool(code: str, timeout: int = 30) -> str:
        result = await sandbox.execute_code(code, files=files, timeout=timeout)
        execution_outputs.append(result.text)
        if result.status.value == "success":
            return result.text.strip() if result.text else "Code executed successfully (no output)"
        return "Error: " + (result.error or result.stderr)

    return tool(description=description)(execute_code_tool)


class PythonInterpreter:
    """The same conversation, written by hand in Python."""

    def __init__(self, sandbox, lm_invoker):
        self.sandbox = sandbox
        self.lm_invoker = lm_invoker

    def system_message(self, uploaded_files):
        text = base_module._DEFAULT_SYSTEM_MESSAGE
        if uploaded_files:
            lines = []
            for item in uploaded_files:
                meta = [f"{k}: {v}" for k, v in item.items() if k != "filename"]
                name = str(item.get("filename", "unknown"))
                lines.append(f"- {name} [{', '.join(meta)}]" if meta else f"- {name}")
            text += base_module._FILES_SECTION_TEMPLATE.format(file_list="\n".join(lines))
        return text + sci_module._FORMAT_INSTRUCTIONS

    async def execute(self, message, files=None, **kwargs):
        execution_outputs = []
        try:
            uploaded = [{"filename": f.filename, "file_path": f"/files/{f.filename}"} for f in files or []]
            builder = PromptBuilder(system_template=self.system_message(uploaded), user_template=message)
            execute_tool = make_tool(self.sandbox, execution_outputs, files)
            self.lm_invoker.set_tools([execute_tool])
            tool_dict = {execute_tool.name: execute_tool}
            prompt = builder.format({})
            response = await self.lm_invoker.invoke(prompt, **kwargs)
            if not isinstance(response, LMOutput):
                text, response = str(response), LMOutput()
                response.add_text(text)
            all_tool_calls = []
            tool_calls = response.tool_calls
            messages = prompt.copy()
            while tool_calls:
                all_tool_calls.extend(tool_calls)
                contents = ([response.text] if response.text else []) + list(response.tool_calls)
                messages.append(Message.assistant(contents))
                results = []
                for call in tool_calls:
                    if call.name != TOOL:
                        results.append((call.id, f"Error executing tool: unknown tool {call.name!r}; "
                                                 f"available tools: {', '.join(tool_dict)}"))
                        continue
                    before = len(execution_outputs)
                    try:
                        answer = await tool_dict[call.name].ainvoke(
                            {"code": call.args.get("code"), "timeout": call.args.get("timeout", 30)})
                        results.append((call.id, str(answer)))
                    except Exception as error:
                        results.append((call.id, f"Error executing tool: {error}"))
                    if len(execution_outputs) == before:
                        execution_outputs.append("")
                messages.extend(Message.user(ToolResult(id=i, output=o)) for i, o in results)
                response = await self.lm_invoker.invoke(messages, **kwargs)
                if not isinstance(response, LMOutput):
                    text, response = str(response), LMOutput()
                    response.add_text(text)
                tool_calls = response.tool_calls
            paths = re.findall(sci_module._MARKDOWN_LINK_PATTERN, response.text)
            downloaded = []
            for path in paths:
                name = path.rsplit("/", 1)[-1]
                if name and path:
                    content = await self.sandbox.download_file(path)
                    if content:
                        downloaded.append(Attachment.from_bytes(bytes=content, filename=name))
            last = max((i for i, c in enumerate(all_tool_calls) if c.name == TOOL), default=-1)
            code_results, counter = [], 0
            for i, call in enumerate(all_tool_calls):
                if call.name != TOOL:
                    continue
                output = [execution_outputs[counter]] if counter < len(execution_outputs) and \
                    execution_outputs[counter] else []
                if i == last:
                    output.extend(downloaded)
                code_results.append(CodeExecResult(id=call.id, code=call.args.get("code"), output=output))
                counter += 1
            answer = LMOutput()
            answer.add_text(response.text)
            answer.add_code_exec_result(code_results)
            return answer
        except Exception as error:
            failed = LMOutput()
            failed.add_text(f"LM invocation failed: {error}")
            return failed


# ----------------------------------------------------------------------- measurement


async def timed(interpreter):
    start = time.perf_counter()
    for _ in range(CONVERSATIONS):
        await interpreter.execute("Compute something.")
    return time.perf_counter() - start


async def main():
    native = SandboxCodeInterpreter(ZeroSandbox(), ScriptedInvoker())
    python = PythonInterpreter(ZeroSandbox(), ScriptedInvoker())
    # Both give the same answer.
    a, b = await native.execute("check"), await python.execute("check")
    assert a.model_dump() == b.model_dump(), (a, b)
    assert len(a.code_exec_results) == CALLS and a.text == "done"

    await timed(native)
    await timed(python)
    native_times, python_times = [], []
    for _ in range(ROUNDS):
        native_times.append(await timed(native))
        python_times.append(await timed(python))

    per_call = 1e6 / (CONVERSATIONS * CALLS)
    best_native, best_python = min(native_times), min(python_times)
    # Adjacent rounds see the same load on a shared machine: their ratios drift less than the bests.
    paired = statistics.median(n / p for n, p in zip(native_times, python_times))
    print(f"{CONVERSATIONS} conversations x {CALLS} tool calls, {ROUNDS} alternating rounds")
    print(f"  SandboxCodeInterpreter  {best_native * per_call:8.1f} us per tool call (best round)")
    print(f"  hand-written Python     {best_python * per_call:8.1f} us per tool call (best round)")
    print(f"  ratio of best rounds    {best_native / best_python:8.3f}   (target <= 1.1)")
    print(f"  median ratio of pairs   {paired:8.3f}")


if __name__ == "__main__":
    asyncio.run(main())
