"""MCP server on the library's low-level API, for replies FastMCP does not produce:
duplicate tool names, hand-made tool results, a paged resource list and read replies with
no or several contents items. Stdio only. With LOWLEVEL_EMPTY=1 it offers nothing at all.
"""

import json
import os

import anyio
from mcp import types
from mcp.server.lowlevel import Server
from mcp.server.lowlevel.helper_types import ReadResourceContents
from mcp.server.stdio import stdio_server

EMPTY = os.environ.get("LOWLEVEL_EMPTY") == "1"
PNG_B64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgAAACAAFUok9dAAAAAElFTkSuQmCC"

server = Server("lowlevel")


@server.list_tools()
async def list_tools() -> list[types.Tool]:
    if EMPTY:
        return []
    obj = {"type": "object"}
    return [
        types.Tool(name="twin", description="first twin", inputSchema=obj),
        types.Tool(name="twin", description="second twin", inputSchema=obj),
        types.Tool(name="echo_args", inputSchema=obj),
        types.Tool(
            name="result",
            description="A result built from `texts`, `images` and `error`.",
            inputSchema={
                "type": "object",
                "properties": {
                    "texts": {"type": "array", "items": {"type": "string"}},
                    "images": {"type": "integer"},
                    "error": {"type": "boolean"},
                },
            },
        ),
    ]


@server.call_tool(validate_input=False)
async def call_tool(name: str, arguments: dict):
    if name == "echo_args":
        return [types.TextContent(type="text", text=json.dumps(arguments, sort_keys=True))]
    content = [types.TextContent(type="text", text=t) for t in arguments.get("texts", [])]
    content += [types.ImageContent(type="image", data=PNG_B64, mimeType="image/png")] * arguments.get("images", 0)
    return types.CallToolResult(content=content, isError=bool(arguments.get("error", False)))


@server.list_resources()
async def list_resources(request: types.ListResourcesRequest) -> types.ListResourcesResult:
    if EMPTY:
        return types.ListResourcesResult(resources=[])
    cursor = request.params.cursor if request.params else None
    if cursor == "page-2":
        return types.ListResourcesResult(resources=[types.Resource(name="second-page", uri="page://2")])
    return types.ListResourcesResult(
        resources=[types.Resource(name="first-page", uri="page://1")], nextCursor="page-2"
    )


@server.read_resource()
async def read_resource(uri):
    if str(uri) == "multi://two":
        return [ReadResourceContents("first part", "text/plain"), ReadResourceContents("second part", "text/plain")]
    return []


async def main():
    async with stdio_server() as (read, write):
        await server.run(read, write, server.create_initialization_options())


if __name__ == "__main__":
    anyio.run(main)
