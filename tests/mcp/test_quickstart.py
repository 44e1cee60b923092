"""The offline main job: the quickstart example runs against the shipped demo server."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "mcp_quickstart.py"


def test_quickstart_runs_end_to_end():
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=90, check=True)
    out = done.stdout
    assert "Tools (3), as LangChain structured tools:" in out
    assert "demo://logo.png  [image/png]" in out
    assert "-> 9 words, 43 characters" in out
    assert "content '#ff8c00'; artifact: image (image/png" in out
    assert "mimetype=image/png path=demo://logo.png size=78 bytes" in out
