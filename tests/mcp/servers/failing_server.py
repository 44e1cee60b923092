"""An MCP server (low-level API) that completes the handshake but fails every listing."""

import anyio
from mcp.server.lowlevel import Server
from mcp.server.stdio import stdio_server

server = Server("failing")


@server.list_tools()
async def list_tools():
    raise RuntimeError("tool listing is broken")


@server.list_resources()
async def list_resources():
    raise RuntimeError("resource listing is broken")


async def main():
    async with stdio_server() as (read, write):
        await server.run(read, write, server.create_initialization_options())


if __name__ == "__main__":
    anyio.run(main)
