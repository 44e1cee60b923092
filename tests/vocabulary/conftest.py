import importlib
import sys
import types

import pytest

BASE_SANDBOX = "vindra_tools.code_interpreter.code_sandbox.base_sandbox"


@pytest.fixture
def base_sandbox(monkeypatch):
    """The base sandbox contract whose creation test is the default classifier.

    The real module is used when it is built; otherwise a stand-in with the same test
    is installed for the length of the test only.
    """
    try:
        return importlib.import_module(BASE_SANDBOX).BaseSandbox
    except ModuleNotFoundError as exc:
        if exc.name != BASE_SANDBOX:
            raise
    module = types.ModuleType(BASE_SANDBOX)

    class BaseSandbox:
        @classmethod
        def _is_transient_create_error(cls, exc):
            return isinstance(exc, (TimeoutError, ConnectionError))

    module.BaseSandbox = BaseSandbox
    monkeypatch.setitem(sys.modules, BASE_SANDBOX, module)
    return BaseSandbox
