"""MCPClient against real servers: one-server and all-server paths, hooks, failures."""

import asyncio
import logging
import time

import pytest
from mcp.types import TextResourceContents

from mcp_support import leaves, stdio_children, stdio_config
from vindra_tools.mcp.client import MCPClient
from vindra_tools.mcp.client.resource import MCPResource
from vindra_tools.mcp.client.tool import MCPTool

LOWLEVEL_TOOLS = ["twin", "twin", "echo_args", "result"]


@pytest.mark.parametrize("servers", [None, {}])
def test_no_servers_is_refused(servers):
    with pytest.raises(ValueError, match=r"^No MCP servers provided\.$"):
        MCPClient(servers)


def test_servers_mapping_is_kept_not_copied():
    servers = {"b": {}, "a": {}}
    client = MCPClient(servers=servers)
    assert client.servers is servers
    names = client.get_servers()
    assert names == ["b", "a"]
    names.append("x")
    servers["c"] = {}
    assert client.get_servers() == ["b", "a", "c"]


# Put on a stdio server's PYTHONPATH as sitecustomize: the server notes in LISTING_LOG when each
# listing request arrived and when it was answered ("<event> <request> <monotonic time>", one clock
# for every process of the machine), and holds its answer until the line LISTING_UNTIL names
# ("<event> <log>") shows up for the same request in the other server's log, for 10 s at most:
# long enough for servers listed together, never met by servers listed one after the other.
LISTING_TIMES = """
import os, time

import anyio
from mcp.server.lowlevel.server import Server

handle = Server._handle_request


def note(event, request):
    with open(os.environ["LISTING_LOG"], "a") as log:
        log.write(f"{event} {request} {time.monotonic()}\\n")


def seen(event, request, path):
    try:
        with open(path) as log:
            return any(line.endswith("\\n") and line.split()[:2] == [event, request] for line in log)
    except FileNotFoundError:
        return False


async def timed(self, message, req, *args, **kwargs):
    request = type(req).__name__
    if request not in ("ListToolsRequest", "ListResourcesRequest"):
        return await handle(self, message, req, *args, **kwargs)
    note("received", request)
    event, path = os.environ["LISTING_UNTIL"].split(" ", 1)
    with anyio.move_on_after(10):
        while not seen(event, request, path):
            await anyio.sleep(0.02)
    await handle(self, message, req, *args, **kwargs)
    note("answered", request)


Server._handle_request = timed
"""


def listing_times(log):
    """{(event, request): time} from a LISTING_LOG."""
    return {(event, request): float(at) for event, request, at in map(str.split, log.read_text().splitlines())}


@pytest.mark.asyncio
async def test_all_servers_keep_mapping_order_even_when_later_ones_answer_first(tmp_path):
    (tmp_path / "sitecustomize.py").write_text(LISTING_TIMES)
    slow_log, fast_log = tmp_path / "slow.log", tmp_path / "fast.log"
    client = MCPClient({
        # Answers once the fast server has answered the same request.
        "slow": stdio_config(env={"PYTHONPATH": str(tmp_path), "LISTING_LOG": str(slow_log),
                                  "LISTING_UNTIL": f"answered {fast_log}"}),
        # Answers once the slow server's request has arrived.
        "fast": stdio_config("lowlevel_server.py", env={"PYTHONPATH": str(tmp_path), "LISTING_LOG": str(fast_log),
                                                        "LISTING_UNTIL": f"received {slow_log}"}),
    })
    async with asyncio.timeout(60):  # against a hang only
        tools = await client.get_tools()
        resources = await client.get_resources()
    assert [t.name for t in tools][-4:] == LOWLEVEL_TOOLS and tools[0].name == "echo"
    assert all(type(t) is MCPTool for t in tools)
    assert [r.name for r in resources][-1] == "first-page" and resources[0].name == "greeting"
    assert all(type(r) is MCPResource for r in resources)
    slow, fast = listing_times(slow_log), listing_times(fast_log)
    for request in ("ListToolsRequest", "ListResourcesRequest"):
        # The servers were asked at the same time: both requests arrived before either answer.
        assert max(slow["received", request], fast["received", request]) < min(
            slow["answered", request], fast["answered", request]), (request, slow, fast)
        # And the later server answered first, which the order of the results does not follow.
        assert fast["answered", request] < slow["answered", request]


@pytest.mark.asyncio
async def test_same_named_tools_of_two_servers_all_appear():
    config = stdio_config("lowlevel_server.py")
    tools = await MCPClient({"one": config, "two": dict(config)}).get_tools()
    assert [t.name for t in tools] == LOWLEVEL_TOOLS * 2


@pytest.mark.asyncio
@pytest.mark.parametrize("method", ["get_tools", "get_resources"])
async def test_empty_name_takes_the_all_server_path(method):
    empty = stdio_config("lowlevel_server.py", env={"LOWLEVEL_EMPTY": "1"})
    client = MCPClient({"": empty, "full": stdio_config("lowlevel_server.py")})
    assert len(await getattr(client, method)("")) == len(await getattr(client, method)()) > 0


@pytest.mark.asyncio
@pytest.mark.parametrize("method, note", [("get_tools", "Getting tools for server: "),
                                          ("get_resources", "Getting resources for server: ")])
async def test_unknown_server_is_logged_then_refused(method, note, caplog):
    client = MCPClient({"known": stdio_config()})
    logger = "vindra_tools.mcp.client.client"
    with caplog.at_level(logging.DEBUG, logger=logger):
        with pytest.raises(ValueError, match=r"^Server nope not found\.$"):
            await getattr(client, method)("nope")
    assert [r.getMessage() for r in caplog.records if r.name == logger] == [note + "nope"]


@pytest.mark.asyncio
async def test_get_resource_looks_up_even_an_empty_name():
    client = MCPClient({"known": stdio_config()})
    with pytest.raises(ValueError) as caught:
        await client.get_resource("", "text://greeting")
    assert str(caught.value) == "Server  not found."


@pytest.mark.asyncio
async def test_emptied_mapping_lists_nothing():
    servers = {"a": stdio_config()}
    client = MCPClient(servers)
    servers.clear()
    assert client.get_servers() == []
    assert await client.get_tools() == [] and await client.get_resources() == []


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable_http"])
async def test_base_get_resource_returns_the_first_contents_item(transport, configs):
    client = MCPClient({"s": configs[transport]})
    async with asyncio.timeout(20):
        item = await client.get_resource("s", "text://greeting")
    assert isinstance(item, TextResourceContents) and item.text == "hello, world"
    first = await MCPClient({"low": stdio_config("lowlevel_server.py")}).get_resource("low", "multi://two")
    assert first.text == "first part"


@pytest.mark.asyncio
async def test_hooks_get_the_stored_config_and_run_inside_the_open_session():
    config = stdio_config()
    seen = {}

    class Recording(MCPClient):
        def _process_tool(self, tool, cfg):
            seen.setdefault("tool", []).append(cfg)
            return tool.name

        async def _process_resource(self, resource, cfg):
            seen["resource"] = (resource, cfg, len(stdio_children()))
            return "hooked"

    client = Recording({"s": config})
    assert (await client.get_tools("s"))[:2] == ["echo", "add"]
    assert all(cfg is config for cfg in seen["tool"])
    assert await client.get_resource("s", "text://greeting") == "hooked"
    resource, cfg, children = seen["resource"]
    assert isinstance(resource, TextResourceContents) and cfg is config
    assert children == 1  # the reading session's server was still running


@pytest.mark.asyncio
async def test_read_reply_without_contents_raises_index_error_without_the_hook():
    called = []

    class Recording(MCPClient):
        async def _process_resource(self, resource, cfg):
            called.append(resource)

    with pytest.raises(Exception) as caught:
        await Recording({"low": stdio_config("lowlevel_server.py")}).get_resource("low", "empty://nothing")
    assert [type(e) for e in leaves(caught.value)] == [IndexError]
    assert called == []


@pytest.mark.asyncio
@pytest.mark.parametrize("method", ["get_tools", "get_resources"])
async def test_one_failing_server_fails_the_all_server_listing(method):
    client = MCPClient({"good": stdio_config(), "bad": stdio_config("failing_server.py")})
    with pytest.raises(Exception) as caught:
        async with asyncio.timeout(20):
            await getattr(client, method)()
    assert ["listing is broken" in str(e) for e in leaves(caught.value)] == [True]


@pytest.mark.asyncio
async def test_cancelling_an_all_server_listing_cancels_its_tasks():
    slow = stdio_config(env={"FIXTURE_STARTUP_DELAY": "30"})
    client = MCPClient({"a": slow, "b": dict(slow, env={"FIXTURE_STARTUP_DELAY": "30"})})
    call = asyncio.create_task(client.get_tools())
    await asyncio.sleep(0.5)
    before = set(asyncio.all_tasks())
    call.cancel()
    async with asyncio.timeout(20):
        with pytest.raises(asyncio.CancelledError):
            await call
        while any(not t.done() for t in before if t is not asyncio.current_task()):
            await asyncio.sleep(0.05)
