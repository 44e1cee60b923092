"""Fixtures of the local MCP executor tests: a stand-in server in place of Deno, and a check
that no test leaves a child process (or a code run of the stand-in) behind."""
import time
import warnings
from types import SimpleNamespace

import pytest

from pe_support import Record, children, standin_spawner, strays
from vindra_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pe


@pytest.fixture(autouse=True)
def no_child_left(tmp_path):
    known = children()
    yield
    deadline = time.monotonic() + 10
    while (left := strays(known, str(tmp_path))) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert left == [], f"child processes left behind: {left}"


@pytest.fixture
def standin(monkeypatch, tmp_path):
    """`standin(*flags, **constructor_kwargs)` builds a sandbox whose server is the stand-in.

    Returns a namespace with `sandbox`, `record` (what the server received) and `spawned`
    (argv, keywords and process of each start). `standin.history` keeps every such namespace,
    also of constructions that failed. Servers still running at the end are killed."""
    made = []

    def start(*flags, **kwargs):
        record = Record(tmp_path / f"standin-{len(made)}.jsonl")
        spawned = []
        monkeypatch.setattr(pe, "Popen", standin_spawner(record, [str(f) for f in flags], spawned))
        started = SimpleNamespace(sandbox=None, record=record, spawned=spawned)
        made.append(started)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            started.sandbox = pe.PydanticExecutorSandbox(**kwargs)
        return started

    start.history = made
    yield start
    for started in made:
        process = getattr(started.sandbox, "mcp_process", None)
        if process is not None:
            process.kill()
            process.wait()
            for stream in (process.stdin, process.stdout):
                stream.close()
