"""Tool and resource loading against real servers."""

import asyncio
import logging

import pytest
from mcp.types import ToolAnnotations
from pydantic import AnyUrl

from mcp_support import leaves, stdio_config
from vindra_tools.mcp.client.resource import MCPResource, load_mcp_resources
from vindra_tools.mcp.client.tool import MCPTool, load_mcp_tools

FIXTURE_TOOLS = ["echo", "add", "undocumented", "mixed", "picture", "embedded", "fail", "slow", "die", "getenv",
                 "header", "client_name", "pid"]


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable_http"])
async def test_tools_become_records_in_server_order(transport, configs, caplog):
    with caplog.at_level(logging.DEBUG, logger="vindra_tools.mcp.client.tool"):
        async with asyncio.timeout(20):
            tools = await load_mcp_tools(config=configs[transport])
    assert [type(t) for t in tools] == [MCPTool] * len(FIXTURE_TOOLS)
    assert [t.name for t in tools] == FIXTURE_TOOLS
    by_name = {t.name: t for t in tools}
    assert by_name["echo"].description == "Echo the given text."
    assert by_name["echo"].parameters["properties"]["text"]["type"] == "string"
    assert by_name["echo"].annotations is None
    assert isinstance(by_name["add"].annotations, ToolAnnotations) and by_name["add"].annotations.readOnlyHint
    messages = [r.getMessage() for r in caplog.records if r.name == "vindra_tools.mcp.client.tool"]
    assert messages == [
        "Initializing new tool session",
        f"Loaded {len(FIXTURE_TOOLS)} tools",
        f"Tools: {FIXTURE_TOOLS!r}",
        "No tool adapter provided, returning default MCP tools",
    ]


@pytest.mark.asyncio
async def test_adapter_gets_every_record_and_the_same_config():
    config = stdio_config("lowlevel_server.py")
    seen = []

    class Falsy:
        def __bool__(self):
            return False

        def __call__(self, tool, cfg):
            seen.append((tool, cfg))
            return ("adapted", tool.name, tool.description)

    result = await load_mcp_tools(config=config, tool_adapter=Falsy())
    # Duplicate names are kept as they are, in order.
    assert result == [("adapted", "twin", "first twin"), ("adapted", "twin", "second twin"),
                      ("adapted", "echo_args", None), ("adapted", "result", seen[3][0].description)]
    assert all(cfg is config for _, cfg in seen)


@pytest.mark.asyncio
async def test_coroutine_adapter_results_are_not_awaited():
    async def adapter(tool, cfg):
        return tool

    result = await load_mcp_tools(config=stdio_config("lowlevel_server.py"), tool_adapter=adapter)
    assert all(asyncio.iscoroutine(r) for r in result)
    for r in result:
        r.close()


@pytest.mark.asyncio
async def test_server_without_tools_or_resources(caplog):
    config = stdio_config("lowlevel_server.py", env={"LOWLEVEL_EMPTY": "1"})
    called = []
    with caplog.at_level(logging.DEBUG, logger="vindra_tools.mcp.client.tool"):
        assert await load_mcp_tools(config=config, tool_adapter=lambda t, c: called.append(t)) == []
    assert called == []
    messages = [r.getMessage() for r in caplog.records if r.name == "vindra_tools.mcp.client.tool"]
    assert "Loaded 0 tools" in messages and "Tools: []" in messages
    assert await load_mcp_resources(config=config) == []


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable_http"])
async def test_resources_become_records(transport, configs):
    async with asyncio.timeout(20):
        resources = await load_mcp_resources(config=configs[transport])
    assert all(type(r) is MCPResource for r in resources)
    by_name = {r.name: r for r in resources}
    greeting = by_name["greeting"]
    assert (greeting.description, greeting.mime_type) == ("A greeting.", "text/plain")
    assert isinstance(greeting.uri, AnyUrl) and str(greeting.uri) == "text://greeting"
    assert by_name["blob"].mime_type == "application/octet-stream"
    # A URI without a host stays as listed.
    assert str(by_name["notes"].uri) == "file:///notes.txt"


@pytest.mark.asyncio
async def test_paged_resource_listing_gives_the_first_page_only():
    resources = await load_mcp_resources(config=stdio_config("lowlevel_server.py"))
    assert [(r.name, str(r.uri)) for r in resources] == [("first-page", "page://1")]
    # Fields the server does not list stay absent.
    first = resources[0]
    assert (first.description, first.mime_type, first.size, first.annotations) == (None, None, None, None)


@pytest.mark.asyncio
@pytest.mark.parametrize("loader", [load_mcp_tools, load_mcp_resources])
async def test_failing_listing_propagates_and_closes_the_server(loader):
    with pytest.raises(Exception) as caught:
        async with asyncio.timeout(20):
            await loader(config=stdio_config("failing_server.py"))
    assert ["listing is broken" in str(e) for e in leaves(caught.value)] == [True]
