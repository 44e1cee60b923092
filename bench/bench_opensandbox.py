"""OpenSandbox backend overhead, against the local OpenSandbox server of the tests, in one run.

1. One trivial cell through `OpenSandbox.execute_code` (deadline, stream handlers with
   the bounded tails, span, result record) versus the same request made directly with the
   SDK's code-interpreter API (`codes.run` on the same kernel wrapper). Target: <= 1.1x.
2. The cell latency of the Jupyter path itself (the direct SDK call), kept as the
   baseline the Lite backend is compared with.

Both sides run on the same sandbox and kernel; rounds alternate between them so drift
hits both, and medians are compared.

    python bench/bench_opensandbox.py [--rounds N]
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

from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox  # noqa: E402

CELL = "x = 1 + 1"


async def measure(rounds: int) -> dict[str, float]:
    server = LocalOpenSandboxServer().start()
    try:
        started = time.perf_counter()
        sandbox = await OpenSandbox.create(**server.sdk_kwargs(), sandbox_timeout=600)
        create_ms = (time.perf_counter() - started) * 1000
        try:
            codes = sandbox._interpreter.codes
            # Warm both paths (connections, the kernel's first cell).
            for _ in range(5):
                await sandbox.execute_code(CELL)
                await codes.run(CELL, language="python")
            backend, direct = [], []
            for i in range(rounds):
                order = [("backend", backend), ("direct", direct)]
                if i % 2:
                    order.reverse()
                for side, samples in order:
                    t0 = time.perf_counter()
                    if side == "backend":
                        result = await sandbox.execute_code(CELL)
                        assert result.status.value == "success", result
                    else:
                        execution = await codes.run(CELL, language="python")
                        assert execution.error is None, execution
                    samples.append((time.perf_counter() - t0) * 1000)
        finally:
            await sandbox.terminate()
    finally:
        server.stop()
    return {
        "create_ms": create_ms,
        "backend_ms": statistics.median(backend),
        "direct_ms": statistics.median(direct),
        "direct_p90_ms": statistics.quantiles(direct, n=10)[-1],
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()
    figures = asyncio.run(measure(args.rounds))
    ratio = figures["backend_ms"] / figures["direct_ms"]
    print(f"OpenSandbox.execute_code, trivial cell: {figures['backend_ms']:.2f} ms (median of {args.rounds})")
    print(f"SDK codes.run, same cell:              {figures['direct_ms']:.2f} ms (p90 {figures['direct_p90_ms']:.2f} ms)")
    print(f"ratio backend / SDK: {ratio:.3f}  (target <= 1.1) {'OK' if ratio <= 1.1 else 'MISSED'}")
    print(f"Jupyter path cell latency (baseline for Lite): {figures['direct_ms']:.2f} ms")
    print(f"create to ready sandbox: {figures['create_ms']:.0f} ms")


if __name__ == "__main__":
    main()
