"""Loggers by module name.

The manager hands out the standard library's loggers, so records carry the
module's name, honour ``exc_info`` and ``extra`` like any other record, and go
wherever the host's logging configuration sends them. Nothing is configured
here: no handlers, levels or formats are installed.
"""

from __future__ import annotations

import logging as _logging

__all__ = ["LoggerManager"]


class LoggerManager:
    """Hands out one logger per name; cheap to create, holds no state."""

    def get_logger(self, name: str) -> _logging.Logger:
        """Return the process-wide logger called ``name``.

        The same name always yields the same object, whichever manager is
        asked, because the registry is the standard library's.
        """
        if not isinstance(name, str) or not name:
            raise ValueError("logger name must be a non-empty string")
        return _logging.getLogger(name)
