"""MCP server used by the client tests, built with the MCP library's FastMCP.

Run as `python fixture_server.py stdio` or `python fixture_server.py sse|streamable-http PORT`.
Its tools cover every kind of result item the client converts (text, image, embedded
resource, error) and a few behaviours the tests provoke (slow calls, a process that dies
mid-call, reading the environment and the request headers).
"""

import asyncio
import os
import sys
import time

from mcp.server.fastmcp import Context, FastMCP, Image
from mcp.types import EmbeddedResource, TextContent, TextResourceContents, ToolAnnotations

# A 1x1 PNG.
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082"
)

# Lets tests make one server answer later than another.
time.sleep(float(os.environ.get("FIXTURE_STARTUP_DELAY", "0")))

port = int(sys.argv[2]) if len(sys.argv) > 2 else 8000
server = FastMCP("fixture", host="127.0.0.1", port=port, log_level="WARNING")


@server.tool(description="Echo the given text.")
def echo(text: str) -> str:
    return text


@server.tool(annotations=ToolAnnotations(title="Adder", readOnlyHint=True))
def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


@server.tool(description="")
def undocumented() -> str:
    return "quiet"


@server.tool(description="Two texts and an image.")
def mixed() -> list:
    return [TextContent(type="text", text="first"), Image(data=PNG, format="png"), TextContent(type="text", text="second")]


@server.tool(description="Only an image.")
def picture() -> Image:
    return Image(data=PNG, format="png")


@server.tool(description="An embedded text resource.")
def embedded() -> EmbeddedResource:
    return EmbeddedResource(
        type="resource",
        resource=TextResourceContents(uri="memo://inline", mimeType="text/plain", text="inline memo"),
    )


@server.tool(description="Always fails.")
def fail(message: str) -> str:
    raise ValueError(message)


@server.tool(description="Sleep, then answer.")
async def slow(seconds: float) -> str:
    await asyncio.sleep(seconds)
    return "done"


@server.tool(description="Terminate the server process in the middle of the call.")
def die() -> str:
    os._exit(3)


@server.tool(description="The value of an environment variable of the server process.")
def getenv(name: str) -> str:
    return os.environ.get(name, "<unset>")


@server.tool(description="The value of an HTTP request header.")
def header(name: str, ctx: Context) -> str:
    request = ctx.request_context.request
    return request.headers.get(name, "<unset>") if request is not None else "<no request>"


@server.tool(description="The name the client gave in its initialisation.")
def client_name(ctx: Context) -> str:
    return ctx.session.client_params.clientInfo.name


@server.tool(description="The process id of the server.")
def pid() -> int:
    return os.getpid()


@server.resource("text://greeting", mime_type="text/plain", description="A greeting.")
def greeting() -> str:
    return "hello, world"


@server.resource("data://blob", mime_type="application/octet-stream")
def blob() -> bytes:
    return bytes(range(256))


@server.resource("file:///notes.txt")
def notes() -> str:
    return "notes without a host"


@server.resource("slow://resource", mime_type="text/plain")
async def slow_resource() -> str:
    await asyncio.sleep(float(os.environ.get("FIXTURE_SLOW_RESOURCE", "3")))
    return "late"


if __name__ == "__main__":
    transport = sys.argv[1] if len(sys.argv) > 1 else "stdio"
    server.run(transport=transport)
