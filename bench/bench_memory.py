"""Peak client memory on large output, for OpenSandbox, OpenSandbox Lite and E2B, against the
local servers of the tests (tests/opensandbox_server, tests/e2b_server: real SDKs, real
kernels and processes), in one run.

A cell (or a shell command) prints 100 MB in lines of 100 bytes. Each variant runs in a child
process of its own (the servers stay in this one), which measures its peak resident memory
above what it held when the run started (the peak is reset through /proc/self/clear_refs just
before). Per case three variants:
- sdk: the run through the SDK alone, its execution kept (every output message held in the
  SDK's logs, as the backend finds them);
- sdk+join: the same, plus one copy of the output as a single str;
- ours: the backend's call (`execute_code` / `execute_command`), its result kept.
Cases: OpenSandbox code (Jupyter kernel) and command (execd), Lite code (the relay through
`commands.run`), E2B code (the code interpreter's stream). Target: ours <= 1.05x sdk+join.

    PYTHONPATH=build/<dir> python bench/bench_memory.py [--megabytes N] [--case NAME ...]
"""

import argparse
import asyncio
import json
import os
import pathlib
import statistics
import subprocess
import sys
import uuid
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS / "opensandbox_server"))
sys.path.insert(0, str(TESTS / "e2b_server"))

LINE = 100  # bytes a line, its line feed counted
CASES = ("osb-code", "osb-command", "lite-code", "e2b-code")
VARIANTS = ("sdk", "sdk+join", "ours")


def cell(megabytes: int) -> str:
    lines = megabytes * 1_000_000 // LINE
    return f"line = 'x' * {LINE - 1}\nfor _ in range({lines}):\n    print(line)"


def command(megabytes: int) -> str:
    lines = megabytes * 1_000_000 // LINE
    return f"python3 -c \"import sys; sys.stdout.writelines(['x' * {LINE - 1} + chr(10)] * {lines})\""


def rss_kb(field: str) -> int:
    with open("/proc/self/status") as status:
        for row in status:
            if row.startswith(field + ":"):
                return int(row.split()[1])
    raise RuntimeError(field + " not in /proc/self/status")


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


class Probe:
    """The peak above the start of one measured run."""

    def __enter__(self):
        reset_peak()
        self.start = rss_kb("VmRSS")
        return self

    def __exit__(self, *exc):
        self.peak_mb = (rss_kb("VmHWM") - self.start) / 1024


async def osb_child(case: str, variant: str, kwargs: dict, megabytes: int) -> dict:
    from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox

    sandbox = await OpenSandbox.create(**kwargs, sandbox_timeout=600)
    try:
        await sandbox.execute_code("1")  # the kernel is up, the connections are made
        await sandbox.execute_command("true")
        kept = []
        with Probe() as probe:
            if variant == "ours":
                if case == "osb-code":
                    result = await sandbox.execute_code(cell(megabytes), timeout=600)
                else:
                    result = await sandbox.execute_command(command(megabytes), timeout=600)
                assert result.status.value == "success", result.error[:300]
                size = len(result.stdout)
                kept.append(result)
            else:
                if case == "osb-code":
                    execution = await sandbox._interpreter.codes.run(cell(megabytes), language=sandbox.language)
                    assert execution.error is None, execution.error
                else:
                    execution = await sandbox._sandbox.commands.run(command(megabytes))
                    assert not execution.exit_code, execution.logs.stderr[-3:]
                size = sum(len(m.text) for m in execution.logs.stdout)
                kept.append(execution)
                if variant == "sdk+join":
                    kept.append("".join([m.text for m in execution.logs.stdout]))
        return {"peak_mb": probe.peak_mb, "chars": size}
    finally:
        await sandbox.terminate()


async def lite_child(variant: str, kwargs: dict, megabytes: int) -> dict:
    from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite

    sandbox = await OpenSandboxLite.create(**kwargs, sandbox_timeout=600)
    try:
        await sandbox.execute_code("1")  # the daemon is up, the connections are made
        code = cell(megabytes)
        kept = []
        with Probe() as probe:
            if variant == "ours":
                result = await sandbox.execute_code(code, timeout=600)
                assert result.status.value == "success", result.error[:300]
                size = len(result.stdout)
                kept.append(result)
            else:
                execution = await sandbox._run_cell(code, uuid.uuid4().hex, 600, None)
                assert execution.exit_code == 0, execution.logs.stderr[-3:]
                size = sum(len(m.text) for m in execution.logs.stdout)
                kept.append(execution)
                if variant == "sdk+join":
                    kept.append("\n".join([m.text for m in execution.logs.stdout]))
        return {"peak_mb": probe.peak_mb, "chars": size}
    finally:
        await sandbox.terminate()


async def e2b_child(variant: str, kwargs: dict, megabytes: int) -> dict:
    from vindra_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox

    sandbox = await E2BSandbox.create(kwargs["api_key"], api_url=kwargs["api_url"],
                                      sandbox_url=kwargs["sandbox_url"], debug=False)
    try:
        await sandbox.execute_code("1")  # the kernel is up, the connections are made
        kept = []
        with Probe() as probe:
            if variant == "ours":
                result = await sandbox.execute_code(cell(megabytes), timeout=600)
                assert result.status.value == "success", result.error[:300]
                size = len(result.stdout)
                kept.append(result)
            else:
                execution = await sandbox.sandbox.run_code(cell(megabytes), language="python", timeout=600)
                assert execution.error is None, execution.error
                size = sum(len(text) for text in execution.logs.stdout)
                kept.append(execution)
                if variant == "sdk+join":
                    kept.append("".join(execution.logs.stdout))
        return {"peak_mb": probe.peak_mb, "chars": size}
    finally:
        await sandbox.terminate()


def child(case: str, variant: str, kwargs: dict, megabytes: int) -> dict:
    if case.startswith("osb-"):
        return asyncio.run(osb_child(case, variant, kwargs, megabytes))
    if case == "lite-code":
        return asyncio.run(lite_child(variant, kwargs, megabytes))
    return asyncio.run(e2b_child(variant, kwargs, megabytes))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--case", action="append", choices=CASES)
    parser.add_argument("--repeats", type=int, default=1,
                        help="runs of each variant, alternating; the median peak is the figure")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--kwargs", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        figures = child(*args.child, json.loads(args.kwargs), args.megabytes)
        print(json.dumps(figures), flush=True)
        # The E2B SDK's transport (pyqwest) has a worker thread that can still call into
        # the interpreter while it shuts down, which aborts the process; the figures are out.
        os._exit(0)

    from e2b_local_server import E2BLocalServer
    from osb_local_server import LocalOpenSandboxServer

    cases = args.case or list(CASES)
    osb = LocalOpenSandboxServer().start()
    e2b = E2BLocalServer().start()
    figures: dict = {}
    try:
        osb_kwargs = json.dumps(osb.sdk_kwargs())
        e2b_kwargs = json.dumps({"api_key": e2b.api_key, "api_url": e2b.api_url, "sandbox_url": e2b.sandbox_url})
        runs = [(case, variant) for case in cases for _ in range(args.repeats) for variant in VARIANTS]
        for case, variant in runs:
            proc = subprocess.run(
                [sys.executable, __file__, "--child", case, variant,
                 "--kwargs", e2b_kwargs if case.startswith("e2b") else osb_kwargs,
                 "--megabytes", str(args.megabytes)],
                capture_output=True, text=True, env=dict(os.environ), timeout=1800)
            if proc.returncode != 0:
                sys.exit(f"{case} {variant} failed:\n{proc.stderr[-3000:]}")
            figures.setdefault((case, variant), []).append(json.loads(proc.stdout.strip().splitlines()[-1]))
    finally:
        osb.stop()
        e2b.stop()

    print(f"peak client memory above the run's start, {args.megabytes} MB printed in lines of {LINE} bytes"
          f"{f' (median of {args.repeats} runs)' if args.repeats > 1 else ''}:")
    print(f"  {'case':<12} {'sdk':>8} {'sdk+join':>9} {'ours':>8}   ours/(sdk+join)  (target <= 1.05)")
    for case in cases:
        row = [statistics.median(run["peak_mb"] for run in figures[case, variant]) for variant in VARIANTS]
        ratio = row[2] / row[1]
        print(f"  {case:<12} {row[0]:6.0f}MB {row[1]:7.0f}MB {row[2]:6.0f}MB   {ratio:6.3f}  "
              f"{'OK' if ratio <= 1.05 else 'MISSED'}")


if __name__ == "__main__":
    main()
