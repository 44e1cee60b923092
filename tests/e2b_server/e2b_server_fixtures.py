"""Pytest fixtures for the local E2B server (`e2b_local_server.py`).

Use from any test folder: put this folder on `sys.path` and `from e2b_server_fixtures import *`
in that folder's conftest. `e2b_server` is the running server with the switches and records
of one test; point the SDK at it with `**e2b_server.sdk_options` (keyword arguments of every
SDK call) or the environment of `e2b_env` (E2B_API_KEY, E2B_API_URL, E2B_SANDBOX_URL,
E2B_DEBUG=false), which code that builds its own SDK calls picks up.
"""

import os

import pytest

from e2b_local_server import E2BLocalServer

__all__ = ["e2b_local_server", "e2b_server", "e2b_env"]


@pytest.fixture(scope="session")
def e2b_local_server():
    """One server for the whole run; every kernel and command it started is gone afterwards."""
    pytest.importorskip("e2b_code_interpreter")
    pytest.importorskip("jupyter_client")
    # VT_E2B_LOCAL_ISOLATION=mapped runs the tests on the fallback without namespaces.
    server = E2BLocalServer(isolation=os.environ.get("VT_E2B_LOCAL_ISOLATION") or None).start()
    try:
        yield server
    finally:
        server.stop()
    leftover = server.leftover_processes()
    assert leftover == [], f"the local E2B server left processes running: {server.describe(leftover)}"


@pytest.fixture
def e2b_server(e2b_local_server):
    """The server with clean switches and records; sandboxes left by the test are killed."""
    e2b_local_server.reset()
    yield e2b_local_server
    e2b_local_server.reset()


@pytest.fixture
def e2b_env(e2b_server, monkeypatch):
    """The server, with the environment variables that point the SDK at it set."""
    for name in [n for n in os.environ if n.startswith("E2B_")]:
        monkeypatch.delenv(name)
    for name, value in e2b_server.env.items():
        monkeypatch.setenv(name, value)
    return e2b_server
