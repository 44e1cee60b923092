"""Real MCP servers for the client tests: stdio children started per operation by the
client itself, and SSE / streamable-HTTP servers started once per run on 127.0.0.1."""

import time

import pytest

from mcp_support import HttpServer, stdio_children, stdio_config


@pytest.fixture(scope="session")
def sse_server():
    server = HttpServer("sse")
    yield server
    server.stop()


@pytest.fixture(scope="session")
def http_server():
    server = HttpServer("streamable-http")
    yield server
    server.stop()


@pytest.fixture
def configs(sse_server, http_server):
    """One configuration of the fixture server per transport."""
    return {
        "stdio": stdio_config(),
        "sse": {"transport": "sse", "url": sse_server.url},
        "streamable_http": {"transport": "streamable_http", "url": http_server.url},
    }


@pytest.fixture(autouse=True)
def no_server_left_running():
    yield
    deadline = time.monotonic() + 5
    while stdio_children() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert stdio_children() == [], "a stdio server outlived its session"
