"""A small MCP server for the quickstart and the benchmark, built with the MCP library's FastMCP.

    python demo_server.py                        # stdio (how the quickstart starts it)
    python demo_server.py streamable-http 8765   # streamable HTTP on 127.0.0.1:8765/mcp
"""

import sys
import zlib
import struct

from mcp.server.fastmcp import FastMCP, Image

port = int(sys.argv[2]) if len(sys.argv) > 2 else 8000
mcp = FastMCP("demo", host="127.0.0.1", port=port, log_level="WARNING")


def _png(width: int, height: int, rgb: tuple[int, int, int]) -> bytes:
    """A plain one-colour PNG, made without imaging libraries."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


@mcp.tool()
def word_count(text: str) -> str:
    """Count the words and characters of a text."""
    return f"{len(text.split())} words, {len(text)} characters"


@mcp.tool()
def echo(text: str) -> str:
    """Return the text unchanged."""
    return text


@mcp.tool()
def swatch(red: int, green: int, blue: int) -> list:
    """Describe a colour and return a small swatch image of it."""
    return [f"#{red:02x}{green:02x}{blue:02x}", Image(data=_png(8, 8, (red, green, blue)), format="png")]


@mcp.resource("demo://readme", mime_type="text/markdown", description="What this server offers.")
def readme() -> str:
    return "# Demo server\n\nTools: word_count, echo, swatch. Resources: demo://readme, demo://logo.png.\n"


@mcp.resource("demo://logo.png", mime_type="image/png", description="A 16x16 teal square.")
def logo() -> bytes:
    return _png(16, 16, (0, 128, 128))


if __name__ == "__main__":
    mcp.run(transport=sys.argv[1] if len(sys.argv) > 1 else "stdio")
