"""LangchainMCPClient: structured tools that call real servers, blobs of real resources."""

import asyncio
import base64
import contextlib
import inspect
import json
import time
from types import SimpleNamespace
from unittest import mock

import pytest
from langchain_core.documents.base import Blob
from langchain_core.tools import StructuredTool, ToolException
from mcp.types import CallToolResult, EmbeddedResource, ImageContent, TextContent, TextResourceContents
from pydantic import AnyUrl

from mcp_support import leaves, stdio_config
from vindra_tools.mcp.client.langchain import LangchainMCPClient
from vindra_tools.mcp.client.langchain import client as langchain_client
from vindra_tools.mcp.client.resource import MCPResource

IMAGE = ImageContent(type="image", data="aGk=", mimeType="image/png")
EMBEDDED = EmbeddedResource(type="resource", resource=TextResourceContents(uri="memo://x", text="memo"))


def text(t):
    return TextContent(type="text", text=t)


def convert(content, is_error=False):
    client = LangchainMCPClient({"s": {}})
    return client._convert_call_tool_result(CallToolResult(content=content, isError=is_error))


@pytest.mark.parametrize(
    "content, expected",
    [
        ([], ("", None)),
        ([text("one")], ("one", None)),
        ([text("a"), IMAGE, text("b")], (["a", "b"], [IMAGE])),
        ([IMAGE, EMBEDDED], ("", [IMAGE, EMBEDDED])),
    ],
    ids=["nothing", "one text", "two texts and an image", "only non-text"],
)
def test_result_conversion(content, expected):
    assert convert(content) == expected


@pytest.mark.parametrize(
    "content, carried",
    [([text("bad")], "bad"), ([IMAGE], ""), ([text("a"), IMAGE, text("b")], ["a", "b"])],
    ids=["one text", "no text", "two texts"],
)
def test_error_result_raises_tool_exception(content, carried):
    with pytest.raises(ToolException) as caught:
        convert(content, is_error=True)
    assert caught.value.args == (carried,)


@pytest.mark.asyncio
async def test_tools_are_structured_tools_built_from_the_listing():
    client = LangchainMCPClient({"s": stdio_config()})
    tools = {t.name: t for t in await client.get_tools("s")}
    assert all(type(t) is StructuredTool for t in tools.values())
    echo, add, quiet = tools["echo"], tools["add"], tools["undocumented"]
    assert echo.description == "Echo the given text." and quiet.description == ""
    assert echo.response_format == "content_and_artifact" and echo.func is None
    assert echo.metadata is None
    assert add.metadata == {"title": "Adder", "readOnlyHint": True, "destructiveHint": None,
                            "idempotentHint": None, "openWorldHint": None}
    assert echo.args_schema["properties"]["text"]["type"] == "string"
    assert inspect.iscoroutinefunction(echo.coroutine)
    assert list(inspect.signature(echo.coroutine).parameters) == ["arguments"]


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable_http"])
async def test_tool_calls_reach_the_server(transport, configs):
    tools = {t.name: t for t in await LangchainMCPClient({"s": configs[transport]}).get_tools()}
    async with asyncio.timeout(30):
        assert await tools["echo"].ainvoke({"text": "hello"}) == "hello"
        message = await tools["mixed"].ainvoke({"type": "tool_call", "id": "c1", "name": "mixed", "args": {}})
        assert message.content == ["first", "second"]
        assert [type(a) for a in message.artifact] == [ImageContent]
        message = await tools["embedded"].ainvoke({"type": "tool_call", "id": "c2", "name": "embedded", "args": {}})
        assert message.content == "" and message.artifact[0].resource.text == "inline memo"
        with pytest.raises(ToolException, match="boom"):
            await tools["fail"].ainvoke({"message": "boom"})


@pytest.mark.asyncio
async def test_each_call_opens_its_own_session():
    tool = next(t for t in await LangchainMCPClient({"s": stdio_config()}).get_tools() if t.name == "pid")
    first, second = await tool.ainvoke({}), await tool.ainvoke({})
    assert first != second  # two server processes, both gone afterwards


@pytest.mark.asyncio
async def test_arguments_are_sent_as_given_and_results_converted():
    tools = {t.name: t for t in await LangchainMCPClient({"s": stdio_config("lowlevel_server.py")}).get_tools()}
    content, artifact = await tools["echo_args"].coroutine()
    assert (json.loads(content), artifact) == ({}, None)  # no arguments: an empty mapping is sent
    content, _ = await tools["echo_args"].coroutine(x=1, y="z")
    assert json.loads(content) == {"x": 1, "y": "z"}
    assert await tools["result"].coroutine(texts=["a", "b"], images=1) == (["a", "b"], [mock.ANY])
    with pytest.raises(ToolException) as caught:
        await tools["result"].coroutine(texts=[], error=True)
    assert caught.value.args == ("",)


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable_http"])
async def test_resources_become_blobs(transport, configs):
    client = LangchainMCPClient({"s": configs[transport]})
    async with asyncio.timeout(30):
        greeting = await client.get_resource("s", "text://greeting")
        blob = await client.get_resource("s", "data://blob")
    assert type(greeting) is Blob and greeting.data == "hello, world" and greeting.mimetype == "text/plain"
    assert str(greeting.path) == "text://greeting"
    assert isinstance(greeting.metadata["uri"], AnyUrl) and list(greeting.metadata) == ["uri"]
    assert blob.data == bytes(range(256)) and blob.mimetype == "application/octet-stream"


@pytest.mark.asyncio
async def test_blob_takes_the_first_contents_item_and_listing_stays_records():
    client = LangchainMCPClient({"low": stdio_config("lowlevel_server.py")})
    assert (await client.get_resource("low", "multi://two")).data == "first part"
    assert all(type(r) is MCPResource for r in await client.get_resources())


@pytest.mark.asyncio
async def test_resource_fetch_time_limit_is_read_from_the_instance():
    # The limit covers the server's start too, and must run out while the resource is
    # being read, not while the server is still starting (a slow start on a loaded machine
    # ends in the MCP library's own error instead): a generous limit against a much slower
    # resource. Twice the class's own: a fetch held to the class's limit would end before
    # the lower bound below, one without any limit only when the resource answers.
    stuck = stdio_config(env={"FIXTURE_SLOW_RESOURCE": "120"})
    slow = MCPResource("slow", uri=AnyUrl("slow://resource"), mime_type="text/plain")
    client = LangchainMCPClient({"s": stuck})
    limit = 2 * LangchainMCPClient.RESOURCE_FETCH_TIMEOUT
    client.RESOURCE_FETCH_TIMEOUT = limit
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        await client._process_resource(slow, stuck)
    waited = time.monotonic() - started
    assert limit <= waited < limit + 30, waited
    late = stdio_config(env={"FIXTURE_SLOW_RESOURCE": "1"})
    client.RESOURCE_FETCH_TIMEOUT = 30
    blob = await client._process_resource(slow, late)
    assert (blob.data, blob.mimetype, blob.metadata) == ("late", "text/plain", {"uri": slow.uri})


@pytest.mark.asyncio
async def test_a_cancellation_as_the_fetch_completes_is_never_lost(http_server, monkeypatch):
    # The caller is cancelled while the fetch takes its last step (decoding the content it
    # read from a real server): the fetch completes in that same step, and the cancellation
    # must still reach the caller instead of a blob.
    config = {"transport": "streamable_http", "url": http_server.url}
    client = LangchainMCPClient({"s": config})
    resource = MCPResource("blob", uri=AnyUrl("data://blob"), mime_type="application/octet-stream")
    caller = None
    requested = []

    def b64decode(data):
        requested.append(caller.cancel())
        return base64.b64decode(data)

    monkeypatch.setattr(langchain_client, "base64", SimpleNamespace(b64decode=b64decode))
    lost = []
    async with asyncio.timeout(60):
        for trial in range(20):
            caller = asyncio.create_task(client._process_resource(resource, config))
            try:
                await caller
                if requested[-1]:
                    lost.append(trial)
            except asyncio.CancelledError:
                pass
    assert (len(requested), lost) == (20, [])


@pytest.mark.asyncio
async def test_unsupported_contents_item_is_refused():
    class Session:
        async def initialize(self):
            pass

        async def read_resource(self, uri):
            return mock.Mock(contents=[object()])

    @contextlib.asynccontextmanager
    async def fake_session(config):
        yield Session()

    client = LangchainMCPClient({"s": {}})
    resource = MCPResource("odd", uri=AnyUrl("odd://thing"))
    with mock.patch("vindra_tools.mcp.client.langchain.client.create_session", fake_session):
        with pytest.raises(ValueError, match=r"^Unsupported content type for URI odd://thing$"):
            await client._process_resource(resource, {})


@pytest.mark.asyncio
async def test_failed_call_closes_its_session():
    tool = next(t for t in await LangchainMCPClient({"s": stdio_config()}).get_tools() if t.name == "die")
    with pytest.raises(Exception) as caught:
        async with asyncio.timeout(20):
            await tool.ainvoke({})
    assert any("Connection closed" in str(e) for e in leaves(caught.value))


@pytest.mark.asyncio
async def test_tool_reprs_mask_configuration_secrets():
    # asyncio's debug output and LangChain's own reprs print tools freely; the secrets
    # of the configuration the tool is bound to must not appear in them.
    stdio = stdio_config(env={"API_TOKEN": "s3cret-env-value"})
    http = {"transport": "streamable_http", "url": "http://127.0.0.1:9/mcp",
            "headers": {"Authorization": "Bearer s3cret-header-value"}}
    client = LangchainMCPClient({"s": stdio, "h": http})
    tools = [t for t in await client.get_tools("s") if t.name == "echo"]
    from vindra_tools.mcp.client.tool import MCPTool
    tools.append(client._process_tool(MCPTool(name="remote", parameters={"type": "object"}), http))
    for tool in tools:
        for shown in (repr(tool), str(tool), repr(tool.coroutine), str(tool.coroutine)):
            assert "s3cret" not in shown
            assert "'***'" in shown and ("API_TOKEN" in shown or "Authorization" in shown)
        assert list(inspect.signature(tool.coroutine).parameters) == ["arguments"]
        assert inspect.iscoroutinefunction(tool.coroutine)
    # The real configuration is still what the call uses.
    assert tools[0].coroutine.args[2]["env"]["API_TOKEN"] == "s3cret-env-value"
    async with asyncio.timeout(30):
        assert await tools[0].ainvoke({"text": "still works"}) == "still works"
