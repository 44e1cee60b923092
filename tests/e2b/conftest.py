"""Fixtures of the E2B backend tests: the module under test with its SDK replaced by fakes."""
import importlib
import logging

import pytest

from e2b_support import MODULE, AsyncioWith, FakeService, RecordingSleep


@pytest.fixture
def e2b_module():
    return importlib.import_module(MODULE)


@pytest.fixture
def service(e2b_module, monkeypatch):
    """A fake E2B service, installed as the module's `AsyncSandbox`."""
    fake = FakeService()
    monkeypatch.setattr(e2b_module, "AsyncSandbox", fake.bind())
    return fake


@pytest.fixture
def live(e2b_module, service):
    """Make a live sandbox on the fake service, as `create` would."""

    async def make(**kwargs):
        kwargs.setdefault("create_backoff", 0)
        return await e2b_module.E2BSandbox.create("e2b_test_key", **kwargs)

    return make


@pytest.fixture
def records(caplog):
    """The log records of the E2B modules and of the shared helpers they log through."""
    caplog.set_level(logging.DEBUG)
    names = (MODULE, "vindra_tools.code_interpreter.code_sandbox.utils",
             "vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox",
             "vindra_tools.code_interpreter.code_template.e2b_template_builder")
    return lambda *only: [r for r in caplog.records if r.name in (only or names)]


@pytest.fixture
def pauses(monkeypatch):
    """The retry helpers' pauses, recorded instead of slept."""
    utils = importlib.import_module("vindra_tools.code_interpreter.code_sandbox.utils")
    sleep = RecordingSleep()
    monkeypatch.setattr(utils, "asyncio", AsyncioWith(sleep=sleep))
    return sleep


@pytest.fixture
def spans(span_exporter):
    """Finished spans by name, in the order they finished."""
    return lambda name=None: [s for s in span_exporter.get_finished_spans() if name is None or s.name == name]
