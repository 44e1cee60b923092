"""Records exchanged with a language model.

Validating records (pydantic 2): the code interpreter builds some of them
from what a model or a sandbox returned, so a wrong value should fail where
it is made rather than later in a prompt.
"""

from __future__ import annotations

from collections.abc import Iterable
from enum import StrEnum
from typing import Any

from pydantic import BaseModel, Field, TypeAdapter

__all__ = [
    "Attachment",
    "CodeExecResult",
    "LMOutput",
    "Message",
    "MessageContent",
    "MessageRole",
    "ToolCall",
    "ToolResult",
]


class Attachment(BaseModel):
    """A file handed to or returned from a model.

    ``filename`` may hold sub-directories ("tools/x.py"); it is absent only
    for content that was never given a name.
    """

    data: bytes
    filename: str | None = None

    @classmethod
    def from_bytes(cls, bytes: bytes, filename: str | None = None) -> Attachment:  # noqa: A002
        """Make an attachment from raw content (the keyword is ``bytes``)."""
        return cls(data=bytes, filename=filename)

    def __repr__(self) -> str:
        # File contents can be large; the length says enough in a log line.
        return f"Attachment(filename={self.filename!r}, data=<{len(self.data)} bytes>)"


class ToolCall(BaseModel):
    """One call of a bound tool, as the model sent it."""

    id: str
    name: str
    args: dict[str, Any] = Field(default_factory=dict)


class ToolResult(BaseModel):
    """The answer to the tool call whose ``id`` it carries."""

    id: str
    output: str


class CodeExecResult(BaseModel):
    """One code execution: the code run and what it produced, in order."""

    id: str
    code: str | None = None
    output: list[str | Attachment] = Field(default_factory=list)


class MessageRole(StrEnum):
    SYSTEM = "system"
    USER = "user"
    ASSISTANT = "assistant"


MessageContent = str | Attachment | ToolCall | ToolResult | CodeExecResult


def _as_list(contents: Any) -> list[Any]:
    # A single item and a list of items are both accepted; a str is one item.
    if isinstance(contents, (list, tuple)):
        return list(contents)
    return [contents]


class Message(BaseModel):
    """One turn of a conversation: a role and its ordered contents."""

    role: MessageRole
    contents: list[MessageContent] = Field(default_factory=list)

    @classmethod
    def system(cls, contents: MessageContent | Iterable[MessageContent]) -> Message:
        return cls(role=MessageRole.SYSTEM, contents=_as_list(contents))

    @classmethod
    def user(cls, contents: MessageContent | Iterable[MessageContent]) -> Message:
        return cls(role=MessageRole.USER, contents=_as_list(contents))

    @classmethod
    def assistant(cls, contents: MessageContent | Iterable[MessageContent]) -> Message:
        return cls(role=MessageRole.ASSISTANT, contents=_as_list(contents))


_TOOL_CALLS = TypeAdapter(list[ToolCall])
_CODE_EXEC_RESULTS = TypeAdapter(list[CodeExecResult])


class LMOutput(BaseModel):
    """What one model invocation (or a whole code-interpreter run) produced.

    Built empty and filled with the ``add_*`` methods; each appends, so the
    order of calls is the order of the contents.
    """

    text: str = ""
    tool_calls: list[ToolCall] = Field(default_factory=list)
    code_exec_results: list[CodeExecResult] = Field(default_factory=list)

    def add_text(self, text: str) -> None:
        """Append ``text`` to the response text (no separator is inserted)."""
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        self.text += text

    def add_tool_call(self, tool_calls: ToolCall | Iterable[ToolCall]) -> None:
        """Append one tool call or a list of them, keeping their order."""
        self.tool_calls.extend(_TOOL_CALLS.validate_python(_as_list(tool_calls)))

    def add_code_exec_result(self, results: CodeExecResult | Iterable[CodeExecResult]) -> None:
        """Append one code-execution result or a list of them, keeping their order."""
        self.code_exec_results.extend(_CODE_EXEC_RESULTS.validate_python(_as_list(results)))
