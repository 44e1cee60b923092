import importlib
import logging
import sys
from pathlib import Path

import pytest

from bedrock_support import MODULE, FakeClient, FakeSession

# The local AgentCore endpoint and its `agentcore_server` fixture.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bedrock_server"))
from agentcore_server_fixtures import *  # noqa: E402,F401,F403


@pytest.fixture
def backend():
    return importlib.import_module(MODULE)


@pytest.fixture
def client():
    """The fake service client. At the end of the test every event stream it handed out
    must have been closed: no path may leave a reply's connection open."""
    fake = FakeClient()
    yield fake
    left_open = [s for s in fake.streams if s.close_kind in ("sync", "async") and not s.closed]
    assert not left_open, f"{len(left_open)} event stream(s) left open"


@pytest.fixture
def make_sandbox(backend, client):
    def make(session_options=None, **kwargs):
        sandbox = backend.BedrockAgentCoreSandbox(**kwargs)
        sandbox.aioboto3_session = FakeSession(client, **(session_options or {}))
        return sandbox

    return make


@pytest.fixture
def sandbox(make_sandbox):
    return make_sandbox()


@pytest.fixture
def records(caplog):
    """The backend module's log records: records() all, records("WARNING") one level."""
    caplog.set_level(logging.DEBUG, logger=MODULE)

    def select(level=None):
        return [r for r in caplog.records if r.name == MODULE and (level is None or r.levelname == level)]

    return select
