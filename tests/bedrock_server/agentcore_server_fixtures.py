"""pytest fixtures for the local AgentCore endpoint.

``agentcore_server`` starts a fresh endpoint for the test (no switches, no records) and
puts its ``env`` into the process environment, so a client that the code under test
builds itself (``aioboto3.Session(...).client("bedrock-agentcore")``) reaches it with
dummy credentials. At teardown every held request is released, every interpreter process
group killed and the session roots removed; the fixture fails the test when a process
of an interpreter's group is still alive (told from an unrelated process that was given
its id by the start time and environment noted when the interpreter was started).

Other test folders use it with ``from agentcore_server_fixtures import *`` in their
conftest, after putting this folder on ``sys.path``.
"""

import time

import pytest

from agentcore_local_server import AgentCoreLocalServer

__all__ = ["agentcore_server"]


@pytest.fixture
def agentcore_server(monkeypatch):
    server = AgentCoreLocalServer().start()
    try:
        for name, value in server.env.items():
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
        yield server
    finally:
        server.close()
    deadline = time.monotonic() + 10
    left = server.leftover_processes()
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = server.leftover_processes()
    assert left == [], "a process of a session interpreter outlived the endpoint"
