"""The session factory against real servers: transport choice, configuration handling,
masking of secrets, and failures that must surface quickly without leaving a server behind."""

import asyncio
import contextlib
import logging
import os
from unittest import mock

import pytest
from mcp.shared.exceptions import McpError
from mcp.types import Implementation

from mcp_support import free_port, leaves, stdio_config
from vindra_tools.mcp.client import session as session_module
from vindra_tools.mcp.client.session import _exclude_keys, create_session

LOGGER = "vindra_tools.mcp.client.session"


async def call(config, tool, arguments=None, limit=20):
    async with asyncio.timeout(limit):
        async with create_session(config) as session:
            await session.initialize()
            result = await session.call_tool(tool, arguments or {})
    return result.content[0].text


DISPATCH = [
    ("command and args", lambda sse, http: stdio_config(), "Creating stdio session"),
    ("command beats url and sse", lambda sse, http: {**stdio_config(), "url": sse, "transport": "sse"},
     "Creating stdio session"),
    ("url alone", lambda sse, http: {"url": http}, "Creating streamable http session"),
    ("url with an unknown transport", lambda sse, http: {"url": http, "transport": "websocket"},
     "Creating streamable http session"),
    ("url with streamable_http", lambda sse, http: {"url": http, "transport": "streamable_http"},
     "Creating streamable http session"),
    ("url with sse", lambda sse, http: {"url": sse, "transport": "sse"}, "Creating sse session"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("make, note", [(m, n) for _, m, n in DISPATCH], ids=[i for i, _, _ in DISPATCH])
async def test_transport_is_chosen_from_the_configuration(make, note, sse_server, http_server, caplog):
    config = make(sse_server.url, http_server.url)
    before = dict(config)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert await call(config, "echo", {"text": "hi"}) == "hi"
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[0].startswith("Creating session with config: ")
    assert messages[1] == note
    assert config == before  # the caller's top-level mapping is untouched


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "config, message",
    [
        ({}, "Invalid configuration: {}"),
        ({"transport": "sse"}, "Invalid configuration: {'transport': 'sse'}"),
        ({"transport": "streamable_http", "headers": {"Authorization": "Bearer s3cret", "X-None": None}},
         "Invalid configuration: {'transport': 'streamable_http', 'headers': {'Authorization': '***', 'X-None': '***'}}"),
        ({"transport": "stdio", "url": "http://127.0.0.1:1/mcp"}, "args is required for stdio configuration"),
        ({"command": "server", "args": []}, "args is required for stdio configuration"),
        ({"command": "server", "args": None}, "args is required for stdio configuration"),
    ],
    ids=["empty", "sse without url", "masked headers", "stdio without command", "empty args", "none args"],
)
async def test_bad_configurations_are_refused_before_anything_opens(config, message):
    with mock.patch.object(session_module, "stdio_client") as stdio, \
            mock.patch.object(session_module, "streamablehttp_client") as http:
        with pytest.raises(ValueError) as caught:
            async with create_session(config):
                pass
    assert str(caught.value) == message
    stdio.assert_not_called()
    http.assert_not_called()


@pytest.mark.asyncio
async def test_refused_stdio_configuration_still_completes_path():
    env = {"A": "1"}
    with pytest.raises(ValueError, match="args is required"):
        async with create_session({"command": "server", "args": [], "env": env}):
            pass
    assert env == {"A": "1", "PATH": os.environ.get("PATH", "")}


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "env, client_path, expected",
    [
        ({"X": "1"}, "/client/bin:/usr/bin", "/client/bin:/usr/bin"),
        ({"PATH": ""}, "/client/bin", ""),
        ({"PATH": "/own/bin"}, "/client/bin", "/own/bin"),
        ({}, None, ""),
    ],
    ids=["gains the client's PATH", "keeps an empty PATH", "keeps its own PATH", "client without PATH"],
)
async def test_stdio_env_is_completed_with_path(env, client_path, expected, monkeypatch):
    if client_path is None:
        monkeypatch.delenv("PATH", raising=False)
    else:
        monkeypatch.setenv("PATH", client_path)
    config = stdio_config(env=env)
    assert await call(config, "getenv", {"name": "PATH"}) == expected
    assert config["env"]["PATH"] == expected  # written into the caller's own mapping, and kept


@pytest.mark.asyncio
async def test_stdio_without_env_starts_with_the_library_default_environment(monkeypatch):
    monkeypatch.setenv("HOME", "/home/probe")  # part of the library's default environment
    config = stdio_config()
    assert await call(config, "getenv", {"name": "HOME"}) == "/home/probe"
    assert "env" not in config


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
async def test_headers_without_value_are_dropped_on_the_way_only(transport, configs):
    headers = {"X-Keep": "kept", "X-Drop": None, "X-Empty": ""}
    config = {**configs[transport], "headers": headers}
    assert await call(config, "header", {"name": "x-keep"}) == "kept"
    assert await call(config, "header", {"name": "x-drop"}) == "<unset>"
    assert await call(config, "header", {"name": "x-empty"}) == ""
    assert headers == {"X-Keep": "kept", "X-Drop": None, "X-Empty": ""}
    assert config["headers"] is headers


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable_http"])
async def test_session_kwargs_reach_the_session_on_every_transport(transport, configs):
    config = {**configs[transport], "session_kwargs": {"client_info": Implementation(name="probe-client", version="1")}}
    assert await call(config, "client_name") == "probe-client"


@pytest.mark.asyncio
@pytest.mark.parametrize("session_kwargs", [None, {}])
async def test_empty_session_kwargs_give_a_default_session(session_kwargs, configs):
    config = {**configs["streamable_http"], "session_kwargs": session_kwargs}
    assert await call(config, "client_name") == "mcp"


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["stdio", "streamable_http"])
async def test_secrets_reach_the_server_but_never_the_log(transport, configs, caplog):
    if transport == "stdio":
        config = {**configs["stdio"], "env": {"API_KEY": "sk-very-secret"}}
        probe, expected = ("getenv", {"name": "API_KEY"}), "sk-very-secret"
    else:
        config = {**configs["streamable_http"], "headers": {"Authorization": "Bearer sk-very-secret"}}
        probe, expected = ("header", {"name": "authorization"}), "Bearer sk-very-secret"
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert await call(config, *probe) == expected
    logged = "\n".join(r.getMessage() for r in caplog.records if r.name == LOGGER)
    assert "with config: " in logged
    assert "sk-very-secret" not in logged
    assert "'***'" in logged
    if transport == "stdio":
        assert "'API_KEY': '***'" in logged and "'PATH': '***'" in logged
        assert os.environ["PATH"] not in logged
    else:
        assert "'Authorization': '***'" in logged


@pytest.mark.asyncio
async def test_error_in_scope_closes_the_session_and_reaches_the_caller():
    failure = RuntimeError("caller failed")
    with pytest.raises(Exception) as caught:
        async with asyncio.timeout(20):
            async with create_session(stdio_config()) as session:
                await session.initialize()
                raise failure
    # The library's task groups may wrap it, as they do for a plain `async with`.
    assert leaves(caught.value) == [failure]  # stdio child gone: checked after every test


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable_http"])
async def test_cancelled_call_closes_everything(transport, configs):
    started = asyncio.Event()

    async def slow_call():
        async with create_session(configs[transport]) as session:
            await session.initialize()
            started.set()
            await session.call_tool("slow", {"seconds": 60})

    task = asyncio.create_task(slow_call())
    async with asyncio.timeout(20):
        await started.wait()
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task


@pytest.mark.asyncio
async def test_missing_stdio_command_fails_at_once():
    with pytest.raises(OSError):
        await call({"command": "/nonexistent/mcp-server", "args": ["x"]}, "echo", limit=10)


@pytest.mark.asyncio
@pytest.mark.parametrize("transport, path", [("sse", "/sse"), ("streamable_http", "/mcp")])
async def test_nothing_listening_fails_with_a_connect_error(transport, path):
    import httpx

    with pytest.raises(Exception) as caught:
        await call({"transport": transport, "url": f"http://127.0.0.1:{free_port()}{path}"}, "echo", limit=10)
    assert any(isinstance(e, httpx.ConnectError) for e in leaves(caught.value))


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["stdio", "sse"])
async def test_server_dying_mid_call_fails_the_call(transport):
    from mcp_support import HttpServer

    server = HttpServer("sse") if transport == "sse" else None
    try:
        config = stdio_config() if server is None else {"transport": "sse", "url": server.url}
        with pytest.raises(Exception) as caught:
            await call(config, "die", limit=20)
        assert any(isinstance(e, McpError) and "Connection closed" in str(e) for e in leaves(caught.value))
    finally:
        if server:
            server.stop()


@pytest.mark.asyncio
async def test_streamable_http_server_dying_mid_call_fails_within_the_session_read_timeout():
    # The library's streamable-HTTP transport does not report a response stream cut by a dying
    # server; the session's read timeout, given through session_kwargs, bounds the wait.
    from datetime import timedelta

    from mcp_support import HttpServer

    server = HttpServer("streamable-http")
    try:
        config = {"url": server.url, "session_kwargs": {"read_timeout_seconds": timedelta(seconds=2)}}
        with pytest.raises(Exception) as caught:
            await call(config, "die", limit=20)
        assert any(isinstance(e, McpError) for e in leaves(caught.value))
    finally:
        server.stop()


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "target, values, message",
    [
        ("stdio_client", (1, 2, 3), "too many values to unpack (expected 2)"),
        ("streamablehttp_client", (1, 2), "not enough values to unpack (expected 3, got 2)"),
    ],
)
async def test_transport_giving_the_wrong_number_of_values(target, values, message):
    exited = []

    @contextlib.asynccontextmanager
    async def fake(*args, **kwargs):
        try:
            yield values
        finally:
            exited.append(True)

    config = stdio_config() if target == "stdio_client" else {"url": "http://127.0.0.1:1/mcp"}
    with mock.patch(f"vindra_tools.mcp.client.session.{target}", fake):
        with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
            async with create_session(config):
                pass
    assert exited == [True]  # the transport entered before the failure is left


def test_exclude_keys_copies_the_top_level_only():
    env = {"A": "1"}
    config = {"transport": "stdio", "command": "c", "env": env}
    cleaned = _exclude_keys(config)
    assert cleaned == {"command": "c", "env": env} and list(cleaned) == ["command", "env"]
    assert cleaned["env"] is env and config["transport"] == "stdio"
    assert _exclude_keys(config, {"command", "env"}) == {"transport": "stdio"}
