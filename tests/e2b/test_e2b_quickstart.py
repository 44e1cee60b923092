"""The E2B quickstart: without a key it explains itself; with one it walks the whole road
(here against the fake service, since the real one cannot be reached from the tests)."""
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest
from e2b_code_interpreter import ExecutionError

from e2b_support import Command, Run

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "e2b_quickstart.py"


def test_without_a_key_it_says_what_it_needs_and_succeeds():
    env = {k: v for k, v in os.environ.items() if k != "E2B_API_KEY"}
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120, env=env,
                          check=True)
    assert done.stdout.count("\n") == 1 and "E2B_API_KEY" in done.stdout and done.stderr == ""


@pytest.mark.asyncio
async def test_with_a_key_it_runs_every_step(service, capsys):
    spec = importlib.util.spec_from_file_location("e2b_quickstart", EXAMPLE)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    service.runs = [
        Run(output=[("stdout", "hello from the sandbox\n")],
            error=ExecutionError("ZeroDivisionError", "division by zero", "Traceback ...")),
        Run(output=[("stdout", "8\n")]),
    ]
    service.commands = [Command(stdout="Linux 6.1\nPython 3.11\n")]
    service.files["/files/total.txt"] = b"8 fruits\n"
    await example.main("e2b_test_key")
    out = capsys.readouterr().out
    assert "(streamed) hello from the sandbox" in out and "Cell: error, exit code 1" in out
    assert "ZeroDivisionError: division by zero" in out and "Linux 6.1" in out
    assert "the code printed '8' (success)" in out and "Downloaded /files/total.txt: b'8 fruits\\n'" in out
    assert service.write_calls == [[{"path": "/files/fruit.csv", "data": b"apples,3\npears,5\n"}]]
    assert service.live == [] and service.create_calls[0]["timeout"] == 300
