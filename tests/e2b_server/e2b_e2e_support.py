"""Helpers for the tests that run against the local E2B server: waits, an offline wheel, and
the E2B backend's sandboxes made through the real SDK."""

from __future__ import annotations

import asyncio
import base64
import hashlib
import time
import zipfile

# Generous bound for waits: several test runs may share the machine.
WAIT = 60

BACKEND_MODULE = "vindra_tools.code_interpreter.code_sandbox.e2b_sandbox"


async def wait_until(predicate, timeout: float = WAIT) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        await asyncio.sleep(0.05)


def make_wheel(directory, name: str = "e2b_local_probe", version: str = "1.0", value: int = 7) -> str:
    """A minimal pure-Python wheel in `directory`, so that pip can install offline."""
    dist = f"{name}-{version}.dist-info"
    files = {
        f"{name}/__init__.py": f"VALUE = {value}\n".encode(),
        f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode(),
        f"{dist}/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = [f"{path},sha256={base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()},{len(data)}"
              for path, data in files.items()] + [f"{dist}/RECORD,,"]
    path = directory / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for member, data in files.items():
            wheel.writestr(member, data)
        wheel.writestr(f"{dist}/RECORD", "\n".join(record) + "\n")
    return str(path)


def offline_pip(server, wheelhouse) -> None:
    """Let pip in the server's next sandboxes install from `wheelhouse` only."""
    server.sandbox_env = {**server.sandbox_env, "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(wheelhouse),
                          "PIP_DISABLE_PIP_VERSION_CHECK": "1"}
    server.expose(str(wheelhouse))
