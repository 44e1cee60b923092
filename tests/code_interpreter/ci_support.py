"""A scripted language model and a small in-memory sandbox for the code-interpreter tests."""

from __future__ import annotations

import asyncio
from typing import Any, Callable, Union

from vindra_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vindra_inference.schema import LMOutput, Message, ToolCall

from vindra_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, ExecutionResult, ExecutionStatus

TOOL = "execute_code_tool"

# What the scripted model answers, in order: an output, a plain text, or an exception to raise.
Answer = Union[LMOutput, str, BaseException]


def reply(text: str = "", *calls: ToolCall) -> LMOutput:
    """A model response with a text and tool calls."""
    output = LMOutput()
    if text:
        output.add_text(text)
    if calls:
        output.add_tool_call(list(calls))
    return output


def call(call_id: str, code: str | None = None, *, name: str = TOOL, **args: Any) -> ToolCall:
    """A tool call as a model sends it; `code` is left out of the arguments when None."""
    arguments = dict(args)
    if code is not None:
        arguments = {"code": code, **arguments}
    return ToolCall(id=call_id, name=name, args=arguments)


class ScriptedInvoker(BaseLMInvoker):
    """Answers from a list of prepared outputs and records every prompt, keyword and binding."""

    def __init__(self, answers: list[Answer] | None = None):
        super().__init__()
        self.answers: list[Answer] = list(answers or [])
        self.prompts: list[list[Message]] = []  # the conversation as it stood at each invocation
        self.kwargs: list[dict[str, Any]] = []
        self.bindings: list[list[Any]] = []  # every set_tools call

    def set_tools(self, tools):
        self.bindings.append(tools)
        super().set_tools(tools)

    async def _invoke(self, messages, **kwargs):
        self.prompts.append(messages)
        self.kwargs.append(kwargs)
        if not self.answers:
            raise AssertionError("the scripted model ran out of answers")
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer


def success(stdout: str = "", stderr: str = "", code: str = "") -> ExecutionResult:
    return ExecutionResult.create(status=ExecutionStatus.SUCCESS, code=code, stdout=stdout, stderr=stderr)


def failure(status: ExecutionStatus = ExecutionStatus.ERROR, *, error: str = "", stdout: str = "",
            stderr: str = "") -> ExecutionResult:
    return ExecutionResult.create(status=status, code="", error=error, stdout=stdout, stderr=stderr)


# What the sandbox does for one run, in order: a result, an exception to raise, or a function
# of (sandbox, code) giving the result (it may write files into the sandbox).
Run = Union[ExecutionResult, BaseException, Callable[["MemorySandbox", str], ExecutionResult]]


class MemorySandbox(CodeInterpreterSandbox):
    """A backend on the contract whose files live in a dictionary and whose runs are scripted.

    Attachments go through the contract's own upload step into `files`; a run without a
    scripted outcome succeeds and prints the code it was given.
    """

    _BACKEND = "memory"

    def __init__(self, runs: list[Run] | None = None, **kwargs: Any):
        super().__init__(**kwargs)
        self.runs: list[Run] = list(runs or [])
        self.files: dict[str, bytes] = {}
        self.calls: list[dict[str, Any]] = []  # every execute_code call with its arguments
        self.downloads: list[str] = []
        self.download_errors: dict[str, BaseException] = {}
        self.gate: asyncio.Event | None = None  # when set, runs wait for it
        self.run_started = asyncio.Event()
        self.cancelled_runs = 0

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None,
                           **kwargs):
        self.calls.append({"code": code, "timeout": timeout, "files": files, "upload_dir": upload_dir,
                           "on_stdout": on_stdout, "on_stderr": on_stderr, "kwargs": kwargs})
        if files:
            await self._upload_files(files, upload_dir)
        self.run_started.set()
        if self.gate is not None:
            try:
                await self.gate.wait()
            except asyncio.CancelledError:
                self.cancelled_runs += 1
                raise
        run = self.runs.pop(0) if self.runs else None
        if run is None:
            return success(f"ran: {code}\n", code=code)
        if isinstance(run, BaseException):
            raise run
        if callable(run):
            return run(self, code)
        return run

    async def _write_files(self, entries):
        for path, data in entries:
            self.files[path] = data

    async def execute_command(self, cmd, *, env=None, timeout=None):
        return success()

    async def set_timeout(self, seconds):
        return None

    @property
    def sandbox_id(self):
        return "memory-1"

    async def terminate(self, *, timeout: float = 10):
        return None

    async def download_file(self, file_path, *, timeout: float = 30):
        self.downloads.append(file_path)
        if file_path in self.download_errors:
            raise self.download_errors[file_path]
        return self.files.get(file_path)


def writes(path: str, data: bytes, stdout: str = "") -> Callable[[MemorySandbox, str], ExecutionResult]:
    """A run that creates a file in the sandbox."""

    def run(sandbox: MemorySandbox, code: str) -> ExecutionResult:
        sandbox.files[path] = data
        return success(stdout)

    return run


def contents(message: Message) -> list[Any]:
    return list(message.contents)
