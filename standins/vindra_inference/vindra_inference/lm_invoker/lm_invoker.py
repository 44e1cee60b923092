"""The abstract language-model invoker."""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Sequence
from typing import Any

from vindra_inference.schema import LMOutput, Message

__all__ = ["BaseLMInvoker"]


class BaseLMInvoker(ABC):
    """Invokes a language model with a prompt and the tools bound to it.

    A concrete invoker implements :meth:`_invoke`; callers use :meth:`invoke`
    and :meth:`set_tools`. The bound tools are kept in ``tools`` for the
    implementation to offer to the model.
    """

    def __init__(self, tools: Sequence[Any] | None = None) -> None:
        self.tools: list[Any] = list(tools) if tools else []

    def set_tools(self, tools: Sequence[Any]) -> None:
        """Bind ``tools``, replacing whatever was bound before.

        The invoker keeps its own list, so the caller may reuse or change
        the one it passed.
        """
        self.tools = list(tools)

    def clear_tools(self) -> None:
        self.tools = []

    async def invoke(self, prompt: str | Message | Sequence[Message], **kwargs: Any) -> LMOutput | str:
        """Invoke the model and return what :meth:`_invoke` returned, unchanged.

        ``prompt`` is a text (taken as one user message), one message, or a
        conversation. The implementation receives a new list, so one that
        keeps it sees the conversation as it stood at this call even when the
        caller extends its own list afterwards. ``kwargs`` pass through as given.
        """
        return await self._invoke(self._to_messages(prompt), **kwargs)

    @abstractmethod
    async def _invoke(self, messages: list[Message], **kwargs: Any) -> LMOutput | str:
        """Answer the conversation ``messages``: an :class:`LMOutput`, or plain text."""
        raise NotImplementedError

    @staticmethod
    def _to_messages(prompt: str | Message | Sequence[Message]) -> list[Message]:
        if isinstance(prompt, str):
            return [Message.user(prompt)]
        if isinstance(prompt, Message):
            return [prompt]
        if isinstance(prompt, (list, tuple)):
            for item in prompt:
                if not isinstance(item, Message):
                    raise TypeError(f"prompt items must be Message, not {type(item).__name__}")
            return list(prompt)
        raise TypeError(f"prompt must be a str, a Message or a list of Message, not {type(prompt).__name__}")
