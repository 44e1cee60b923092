"""OpenSandbox Lite against the Jupyter path of OpenSandbox, on the local OpenSandbox server of
the tests, in one run.

1. Per-cell latency of a trivial cell: `OpenSandboxLite.execute_code` (cell file, relay run,
   daemon) versus `OpenSandbox.execute_code` (Jupyter kernel). Target: Lite <= 1.0x.
2. Time from `create` to the first finished cell, for each backend. Target: Lite <= 0.7x
   (no kernel server to start).
3. Where a Lite cell's time goes, measured on the same sandbox: the server's command path
   (a shell command that does nothing), an interpreter start, the relay's start (its client
   file loaded and the relay program's top level run, without contacting the daemon), the
   cell-file write, and what is left for the daemon round trip and the streamed answer.
   Both probes end with `os._exit`, as a relay run does: an interpreter's normal shutdown
   costs about 2 ms that a real run never pays, and would be counted against the relay.

Rounds alternate between the sides so drift hits both; medians are compared.

    python bench/bench_lite.py [--rounds N] [--creations N]
"""

import argparse
import asyncio
import pathlib
import statistics
import sys
import time
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "opensandbox_server"))

from osb_local_server import LocalOpenSandboxServer  # noqa: E402

from vindra_tools.code_interpreter.code_sandbox import opensandbox_lite_sandbox as lite_module  # noqa: E402
from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite  # noqa: E402
from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox  # noqa: E402

CELL = "x = 1 + 1"
# An interpreter start that ends as a relay run ends.
BARE_PYTHON = 'python3 -u -c "import os; os._exit(0)"'
# The relay's start: the client file as the command line runs it (compiled from its text),
# under a module name that keeps the relay's main from running, then the run's own exit.
RELAY_START = ('python3 -u -c "import os, sys; sys.argv = [\'{client}\', \'{prefix}\', \'probe\']; '
               'exec(compile(open(sys.argv[0]).read(), sys.argv[0], \'exec\'), {{\'__name__\': \'probe\'}}); '
               'os._exit(0)"').format(client=lite_module._CLIENT_PATH, prefix=lite_module._PREFIX)


def ms(seconds: float) -> float:
    return seconds * 1000


async def first_result(server, cls) -> tuple[float, float]:
    """(create, create to first finished cell), in ms."""
    started = time.perf_counter()
    sandbox = await cls.create(**server.sdk_kwargs(), sandbox_timeout=600)
    created = time.perf_counter()
    try:
        result = await sandbox.execute_code(CELL)
        assert result.status.value == "success", result
        return ms(created - started), ms(time.perf_counter() - started)
    finally:
        await sandbox.terminate()


async def timed(action) -> float:
    t0 = time.perf_counter()
    await action()
    return ms(time.perf_counter() - t0)


async def measure(rounds: int, creations: int) -> dict:
    server = LocalOpenSandboxServer().start()
    figures: dict = {}
    try:
        # Creation to first result, alternating, each on a fresh sandbox.
        starts = {"lite": [], "jupyter": []}
        for i in range(creations):
            order = [("lite", OpenSandboxLite), ("jupyter", OpenSandbox)]
            if i % 2:
                order.reverse()
            for side, cls in order:
                starts[side].append(await first_result(server, cls))
        for side, samples in starts.items():
            figures[f"{side}_create_ms"] = statistics.median(s[0] for s in samples)
            figures[f"{side}_first_ms"] = statistics.median(s[1] for s in samples)

        lite = await OpenSandboxLite.create(**server.sdk_kwargs(), sandbox_timeout=600)
        jupyter = await OpenSandbox.create(**server.sdk_kwargs(), sandbox_timeout=600)
        try:
            for _ in range(5):  # connections, the daemon's and the kernel's first cells
                await lite.execute_code(CELL)
                await jupyter.execute_code(CELL)
            cells = {"lite": [], "jupyter": []}
            for i in range(rounds):
                order = [("lite", lite), ("jupyter", jupyter)]
                if i % 2:
                    order.reverse()
                for side, sandbox in order:
                    t0 = time.perf_counter()
                    result = await sandbox.execute_code(CELL)
                    cells[side].append(ms(time.perf_counter() - t0))
                    assert result.status.value == "success", result
            for side, samples in cells.items():
                figures[f"{side}_cell_ms"] = statistics.median(samples)
                figures[f"{side}_cell_p90_ms"] = statistics.quantiles(samples, n=10)[-1]

            # The parts of a Lite cell, on the same sandbox.
            handle = lite._sandbox
            from opensandbox.models.filesystem import WriteEntry

            parts = {"command": [], "python": [], "relay": [], "write": []}
            probe = await handle.commands.run(RELAY_START)
            assert probe.exit_code == 0 and not probe.logs.stderr, probe.logs.stderr
            for _ in range(max(rounds // 2, 10)):
                parts["command"].append(await timed(lambda: handle.commands.run("true")))
                parts["python"].append(await timed(lambda: handle.commands.run(BARE_PYTHON)))
                parts["relay"].append(await timed(lambda: handle.commands.run(RELAY_START)))
                parts["write"].append(await timed(
                    lambda: handle.files.write_files([WriteEntry(path="/tmp/.bench_cell.py", data=CELL)])))
            for name, samples in parts.items():
                figures[f"part_{name}_ms"] = statistics.median(samples)
        finally:
            await lite.terminate()
            await jupyter.terminate()
    finally:
        server.stop()
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--creations", type=int, default=5)
    args = parser.parse_args()
    f = asyncio.run(measure(args.rounds, args.creations))

    cell_ratio = f["lite_cell_ms"] / f["jupyter_cell_ms"]
    first_ratio = f["lite_first_ms"] / f["jupyter_first_ms"]
    print(f"trivial cell, median of {args.rounds}:")
    print(f"  OpenSandboxLite.execute_code: {f['lite_cell_ms']:.1f} ms (p90 {f['lite_cell_p90_ms']:.1f} ms)")
    print(f"  OpenSandbox.execute_code:     {f['jupyter_cell_ms']:.1f} ms (p90 {f['jupyter_cell_p90_ms']:.1f} ms)")
    print(f"  ratio Lite / Jupyter: {cell_ratio:.2f}  (target <= 1.0) {'OK' if cell_ratio <= 1.0 else 'MISSED'}")
    print(f"create to first finished cell, median of {args.creations}:")
    print(f"  OpenSandboxLite: {f['lite_first_ms']:.0f} ms (create {f['lite_create_ms']:.0f} ms)")
    print(f"  OpenSandbox:     {f['jupyter_first_ms']:.0f} ms (create {f['jupyter_create_ms']:.0f} ms)")
    print(f"  ratio Lite / Jupyter: {first_ratio:.2f}  (target <= 0.7) {'OK' if first_ratio <= 0.7 else 'MISSED'}")
    command, python, relay, write = (f[f"part_{k}_ms"] for k in ("command", "python", "relay", "write"))
    print("where a Lite cell's time goes (medians, same sandbox):")
    print(f"  the server's command path (`true`):        {command:.1f} ms")
    print(f"  python3 start on top of it:                {python - command:.1f} ms")
    print(f"  the relay's start on top of it:            {relay - python:.1f} ms")
    print(f"  cell-file write (a request of its own):    {write:.1f} ms")
    print(f"  daemon round trip and the streamed answer: {f['lite_cell_ms'] - relay - write:.1f} ms")


if __name__ == "__main__":
    main()
