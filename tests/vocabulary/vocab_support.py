"""Helpers shared by the vocabulary tests."""
import os
import subprocess
import sys
import textwrap


def run_python(source: str) -> subprocess.CompletedProcess:
    """Run `source` in a fresh interpreter with this process's environment."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=120,
    )
    assert proc.returncode == 0, f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc
