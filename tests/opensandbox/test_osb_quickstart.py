"""The OpenSandbox quickstart without a server: it says what it needs and exits cleanly."""
import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "opensandbox_quickstart.py"


def test_quickstart_without_a_server_explains_and_exits_0():
    env = {k: v for k, v in os.environ.items() if k not in ("OPEN_SANDBOX_DOMAIN", "OPEN_SANDBOX_API_KEY")}
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines() == [
        "Set OPEN_SANDBOX_DOMAIN (and OPEN_SANDBOX_API_KEY if needed) to an OpenSandbox server to run this example."]
