"""Peak client memory of OpenSandbox Lite on large output, on the local OpenSandbox server of
the tests, in one run.

A cell prints 100 MB in lines of 100 bytes. Each variant runs in a child process of its own
(the server stays in this one), which measures its peak resident memory above what it held
when the cell started (the peak is reset through /proc/self/clear_refs just before):
- sdk: the relay's run of the cell through the SDK's `commands.run` alone, its execution
  kept (every output line held in the SDK's logs);
- sdk+join: the same, plus one joined copy of its output lines;
- lite: `OpenSandboxLite.execute_code` of the cell, its result kept.
Target: lite <= 1.05x sdk+join.

    python bench/bench_lite_memory.py [--megabytes N]
"""

import argparse
import asyncio
import json
import os
import pathlib
import subprocess
import sys
import uuid
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "opensandbox_server"))

LINE = 100  # bytes a line, its line feed counted


def cell(megabytes: int) -> str:
    lines = megabytes * 1_000_000 // LINE
    return f"line = 'x' * {LINE - 1}\nfor _ in range({lines}):\n    print(line)"


def rss_kb(field: str) -> int:
    with open("/proc/self/status") as status:
        for row in status:
            if row.startswith(field + ":"):
                return int(row.split()[1])
    raise RuntimeError(field + " not in /proc/self/status")


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


async def child(variant: str, kwargs: dict, megabytes: int) -> dict:
    from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite

    sandbox = await OpenSandboxLite.create(**kwargs, sandbox_timeout=600)
    try:
        await sandbox.execute_code("1")  # the daemon is up, the connections are made
        code = cell(megabytes)
        kept = []
        reset_peak()
        start = rss_kb("VmRSS")
        if variant == "lite":
            result = await sandbox.execute_code(code, timeout=600)
            assert result.status.value == "success", result.error[:300]
            size = len(result.stdout)
            kept.append(result)
        else:
            nonce = uuid.uuid4().hex
            execution = await sandbox._run_cell(code, nonce, 600, None)
            assert execution.exit_code == 0, execution.logs.stderr[-3:]
            size = sum(len(m.text) for m in execution.logs.stdout)
            kept.append(execution)
            if variant == "sdk+join":
                joined = "\n".join(m.text for m in execution.logs.stdout)
                kept.append(joined)
        peak = rss_kb("VmHWM")
        return {"variant": variant, "peak_mb": (peak - start) / 1024, "chars": size}
    finally:
        await sandbox.terminate()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--kwargs", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        figures = asyncio.run(child(args.child, json.loads(args.kwargs), args.megabytes))
        print(json.dumps(figures))
        return

    from osb_local_server import LocalOpenSandboxServer

    server = LocalOpenSandboxServer().start()
    figures = {}
    try:
        for variant in ("sdk", "sdk+join", "lite"):
            proc = subprocess.run(
                [sys.executable, __file__, "--child", variant, "--kwargs", json.dumps(server.sdk_kwargs()),
                 "--megabytes", str(args.megabytes)],
                capture_output=True, text=True, env=dict(os.environ), timeout=1800)
            if proc.returncode != 0:
                sys.exit(f"{variant} failed:\n{proc.stderr[-3000:]}")
            figures[variant] = json.loads(proc.stdout.strip().splitlines()[-1])
    finally:
        server.stop()

    print(f"peak client memory above the cell's start, {args.megabytes} MB printed in lines of {LINE} bytes:")
    for variant, row in figures.items():
        print(f"  {variant:<9} {row['peak_mb']:7.0f} MB")
    ratio = figures["lite"]["peak_mb"] / figures["sdk+join"]["peak_mb"]
    print(f"  ratio lite / (sdk+join): {ratio:.2f}  (target <= 1.05) {'OK' if ratio <= 1.05 else 'MISSED'}")


if __name__ == "__main__":
    main()
