"""Counts of allocated memory blocks, taken in a fresh interpreter.

``sys.getallocatedblocks()`` covers every thread of a process, and the local servers of
the test run live in threads of the test process, so a count taken there moves with
whatever they do. A child interpreter runs only the measured rounds. It gets the default
allocator (pymalloc) even when the test process runs on the system allocator, as under
scripts/sanitize.sh, where the count would always be 0.
"""
import os
import subprocess
import sys
import textwrap

import pytest


def allocated_blocks(code: str, *argv: str, timeout: float = 300) -> list:
    """Run `code` (dedented) with `argv` in a fresh interpreter and return the counts it
    printed on its last line; skips the test where the interpreter counts no blocks."""
    env = {name: value for name, value in os.environ.items() if name != "PYTHONMALLOC"}
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *argv],
                          capture_output=True, text=True, timeout=timeout, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    counts = [int(count) for count in proc.stdout.splitlines()[-1].split()]
    if counts[0] == 0:
        pytest.skip("this interpreter counts no allocated blocks (built without pymalloc)")
    return counts
