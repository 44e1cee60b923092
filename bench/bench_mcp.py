"""MCP client overhead, measured against the MCP library used directly, in one run.

1. One tool call through the LangChain structured tool (which opens, initialises and
   closes its own session) versus the same sequence written directly against the MCP
   library (open the transport, initialise, call, close), over stdio and streamable HTTP.
2. Listing the tools of 8 stdio servers with get_tools() versus the slowest single server.

Rounds alternate between the two sides so drift hits both; medians are compared.

    python bench/bench_mcp.py [--rounds N]
"""

import argparse
import asyncio
import pathlib
import socket
import statistics
import subprocess
import sys
import time
import warnings

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamablehttp_client

from vindra_tools.mcp.client.langchain import LangchainMCPClient

warnings.filterwarnings("ignore", category=DeprecationWarning)
SERVER = pathlib.Path(__file__).resolve().parents[1] / "examples" / "servers" / "demo_server.py"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_http_server() -> tuple[subprocess.Popen, str]:
    port = free_port()
    process = subprocess.Popen([sys.executable, str(SERVER), "streamable-http", str(port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return process, f"http://127.0.0.1:{port}/mcp"
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("demo server did not start")


async def direct_stdio_call() -> None:
    params = StdioServerParameters(command=sys.executable, args=[str(SERVER)])
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            await session.call_tool("echo", {"text": "ping"})


async def direct_http_call(url: str) -> None:
    async with streamablehttp_client(url) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            await session.call_tool("echo", {"text": "ping"})


async def timed(make) -> float:
    started = time.perf_counter()
    await make()
    return time.perf_counter() - started


async def compare(label: str, ours, direct, rounds: int) -> None:
    await ours()
    await direct()  # warm both paths (imports, caches) before measuring
    mine, theirs = [], []
    for i in range(rounds):
        pair = [(mine, ours), (theirs, direct)]
        for bucket, fn in pair if i % 2 == 0 else reversed(pair):
            bucket.append(await timed(fn))
    a, b = statistics.median(mine), statistics.median(theirs)
    print(f"{label:<44} vindra_tools {a * 1000:8.1f} ms   direct {b * 1000:8.1f} ms   ratio {a / b:5.3f}")


async def main(rounds: int) -> None:
    print(f"{rounds} rounds each, medians\n")
    stdio_config = {"transport": "stdio", "command": sys.executable, "args": [str(SERVER)]}
    tool = next(t for t in await LangchainMCPClient({"demo": stdio_config}).get_tools() if t.name == "echo")
    await compare("tool call over stdio", lambda: tool.ainvoke({"text": "ping"}), direct_stdio_call, rounds)

    process, url = start_http_server()
    try:
        http_config = {"transport": "streamable_http", "url": url}
        tool = next(t for t in await LangchainMCPClient({"demo": http_config}).get_tools() if t.name == "echo")
        await compare("tool call over streamable HTTP", lambda: tool.ainvoke({"text": "ping"}),
                      lambda: direct_http_call(url), rounds)
    finally:
        process.terminate()
        process.wait()

    servers = {f"demo{i}": dict(stdio_config, args=list(stdio_config["args"])) for i in range(8)}
    client = LangchainMCPClient(servers)
    await client.get_tools()
    all_times, single_times = [], {name: [] for name in servers}
    for _ in range(max(3, rounds // 3)):
        all_times.append(await timed(client.get_tools))
        for name in servers:
            single_times[name].append(await timed(lambda: client.get_tools(name)))
    together = statistics.median(all_times)
    slowest = max(statistics.median(t) for t in single_times.values())
    print(f"{'get_tools() of 8 stdio servers vs slowest one':<44} all {together * 1000:8.1f} ms   "
          f"slowest single {slowest * 1000:8.1f} ms   ratio {together / slowest:5.3f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    asyncio.run(main(parser.parse_args().rounds))
