"""Quickstart: an MCP server's tools and resources, ready for a LangChain agent.

Starts the demo MCP server shipped in examples/servers (over stdio, no network needed),
lists its tools and resources through LangchainMCPClient, calls a tool through its LangChain
structured tool and reads a resource as a LangChain blob.

    python examples/mcp_quickstart.py
"""

import asyncio
import pathlib
import sys

from vindra_tools.mcp.client.langchain import LangchainMCPClient

DEMO_SERVER = pathlib.Path(__file__).resolve().parent / "servers" / "demo_server.py"


async def main() -> None:
    client = LangchainMCPClient(
        {"demo": {"transport": "stdio", "command": sys.executable, "args": [str(DEMO_SERVER)]}}
    )
    print("Servers:", ", ".join(client.get_servers()))

    tools = {tool.name: tool for tool in await client.get_tools()}
    print(f"\nTools ({len(tools)}), as LangChain structured tools:")
    for tool in tools.values():
        print(f"  {tool.name}({', '.join(tool.args)}): {tool.description}")

    resources = await client.get_resources()
    print(f"\nResources ({len(resources)}):")
    for resource in resources:
        print(f"  {resource.uri}  [{resource.mime_type}]  {resource.description or resource.name}")

    # What an agent's tool call gives: the text content for the model, the rest as artifact.
    print("\nCalling word_count:")
    print("  ->", await tools["word_count"].ainvoke({"text": "the quick brown fox jumps over the lazy dog"}))

    call = {"type": "tool_call", "id": "call-1", "name": "swatch", "args": {"red": 255, "green": 140, "blue": 0}}
    message = await tools["swatch"].ainvoke(call)
    artifacts = ", ".join(f"{a.type} ({a.mimeType}, {len(a.data)} base64 chars)" for a in message.artifact or [])
    print("Calling swatch:")
    print(f"  -> content {message.content!r}; artifact: {artifacts}")

    blob = await client.get_resource("demo", "demo://logo.png")
    print("\nResource demo://logo.png as a LangChain Blob:")
    print(f"  mimetype={blob.mimetype} path={blob.path} size={len(blob.as_bytes())} bytes "
          f"starts with {blob.as_bytes()[:8]!r}")
    readme = await client.get_resource("demo", "demo://readme")
    print("Resource demo://readme:")
    print("  " + readme.as_string().strip().replace("\n", "\n  "))


if __name__ == "__main__":
    asyncio.run(main())
