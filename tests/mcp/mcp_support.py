"""Servers and helpers shared by the MCP client tests (imported by name: every test
folder has its own conftest, so `conftest` is not a unique module name)."""

import os
import pathlib
import socket
import subprocess
import sys
import time

SERVERS = pathlib.Path(__file__).parent / "servers"
PYTHON = sys.executable


def stdio_config(script="fixture_server.py", **extra):
    return {"command": PYTHON, "args": [str(SERVERS / script)], **extra}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HttpServer:
    """A fixture server in its own process, serving one HTTP transport on a free port."""

    def __init__(self, transport):
        self.transport = transport
        self.port = free_port()
        path = "/sse" if transport == "sse" else "/mcp"
        self.url = f"http://127.0.0.1:{self.port}{path}"
        self.process = subprocess.Popen(
            [PYTHON, str(SERVERS / "fixture_server.py"), transport, str(self.port)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{transport} server exited with {self.process.returncode}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{transport} server did not start listening")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def stdio_children():
    """Live stdio server processes started by this test process (HTTP servers excluded)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        state, ppid = fields[0], int(fields[1])
        if ppid == os.getpid() and state != "Z" and len(argv) == 2 and str(SERVERS).encode() in argv[1]:
            found.append(int(entry))
    return found


def leaves(exc):
    """The exceptions inside (possibly nested) exception groups: the MCP library's task
    groups wrap errors raised inside a session scope."""
    if isinstance(exc, BaseExceptionGroup):
        return [leaf for inner in exc.exceptions for leaf in leaves(inner)]
    return [exc]
