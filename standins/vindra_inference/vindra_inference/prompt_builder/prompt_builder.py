"""Builds the opening messages of a conversation."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from vindra_inference.schema import Message

__all__ = ["PromptBuilder"]


class PromptBuilder:
    """Turns a system text and a user text into prompt messages.

    Both texts are taken literally: they usually carry a user's words or file
    names, in which braces are ordinary characters, so nothing in them is
    treated as a placeholder. Filling in values is therefore refused rather
    than silently ignored.
    """

    def __init__(self, system_template: str = "", user_template: str = "") -> None:
        for name, value in (("system_template", system_template), ("user_template", user_template)):
            if not isinstance(value, str):
                raise TypeError(f"{name} must be a str, not {type(value).__name__}")
        self.system_template = system_template
        self.user_template = user_template

    def format(self, values: Mapping[str, Any] | None = None, **kwargs: Any) -> list[Message]:
        """Return a new list: the system message, then the user message.

        A message whose text is empty is left out.
        """
        if values or kwargs:
            raise ValueError("PromptBuilder takes its templates as literal text and fills in no values")
        messages: list[Message] = []
        if self.system_template:
            messages.append(Message.system(self.system_template))
        if self.user_template:
            messages.append(Message.user(self.user_template))
        return messages
