import importlib

import pytest

BASE_SANDBOX = "vindra_tools.code_interpreter.code_sandbox.base_sandbox"


@pytest.fixture
def base_sandbox():
    """The base sandbox contract, whose creation test is the default classifier."""
    return importlib.import_module(BASE_SANDBOX).BaseSandbox
