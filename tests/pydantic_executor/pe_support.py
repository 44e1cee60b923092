"""Shared helpers of the local MCP executor tests: the stand-in server and what it recorded,
and the check that no test leaves a process behind."""
import json
import os
import subprocess
import sys
from pathlib import Path

import psutil

from process_identity import ProcessId

STANDIN = Path(__file__).with_name("pe_standin_server.py")
DENO_ARGS = [
    "run",
    "-N",
    "-R=node_modules",
    "-W=node_modules",
    "--node-modules-dir=auto",
    "jsr:@pydantic/mcp-run-python",
    "stdio",
]
MODULE = "vindra_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox"


class Record:
    """What one stand-in received: the command line it stood in for, then every line."""

    def __init__(self, path: Path):
        self.path = path

    def entries(self) -> list[dict]:
        if not self.path.exists():
            return []
        return [json.loads(line) for line in self.path.read_text(encoding="utf-8").splitlines()]

    @property
    def argv(self) -> list[str]:
        return self.entries()[0]["argv"]

    def lines(self) -> list[str]:
        return [e["line"] for e in self.entries() if "line" in e]

    def messages(self) -> list[dict]:
        return [json.loads(line) for line in self.lines() if line.strip()]

    def methods(self) -> list[str]:
        return [m.get("method") for m in self.messages()]


def standin_spawner(record: Record | None, flags, spawned: list, *, keep_process: bool = True):
    """A replacement for the module's `Popen` that starts the stand-in in the server's place.

    Each start appends (argv, keywords, process) to `spawned`, or only the `ProcessId` when
    `keep_process` is false (so that the test holds no reference to the `Popen`; the
    sandbox reaps its server, after which the id alone may name another process). Without a
    record the stand-in writes none (large requests would fill the disk)."""

    def spawn(argv, **kwargs):
        recording = ["--record", str(record.path)] if record is not None else []
        command = [sys.executable, str(STANDIN), *[str(f) for f in flags], *recording, "--", *argv]
        process = subprocess.Popen(command, **kwargs)
        spawned.append((list(argv), dict(kwargs), process) if keep_process else ProcessId.of(process.pid))
        return process

    return spawn


def children() -> set[psutil.Process]:
    """This process's descendants now. A psutil process is told from a later holder of its
    id by its creation time, so a set of them keeps knowing the ones that have ended."""
    return set(psutil.Process().children(recursive=True))


def strays(known: set[psutil.Process], token: str) -> list[psutil.Process]:
    """Descendants not in `known`, and the processes whose command line carries `token`."""
    found = [p for p in children() if p not in known]
    # Code runs of a stand-in that died are no longer our descendants: find them by the
    # test's own directory, which their command lines carry.
    for p in psutil.process_iter(["cmdline"]):
        cmdline = " ".join(p.info["cmdline"] or [])
        if token in cmdline and p.pid != os.getpid() and all(p.pid != f.pid for f in found):
            found.append(p)
    return found
