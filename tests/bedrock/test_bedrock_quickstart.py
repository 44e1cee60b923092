"""The Bedrock quickstart example: it says what it needs without AWS settings, and runs end
to end when they point at an AgentCore endpoint (here the local one)."""

import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "bedrock_quickstart.py"


def run_example(env):
    return subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120, env=env)


def test_without_aws_settings_it_says_what_it_needs(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(AWS_CONFIG_FILE=str(tmp_path / "none"), AWS_SHARED_CREDENTIALS_FILE=str(tmp_path / "none"),
               AWS_EC2_METADATA_DISABLED="true")
    done = run_example(env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 1 and "needs AWS credentials and a region" in lines[0]


def test_runs_against_an_endpoint(agentcore_server):
    done = run_example(dict(os.environ))
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert ": success\n3 sales, total 300.45, median 99.95\n" in out
    assert "command success: sales.csv Python 3." in out
    assert "downloaded summary.txt: total=300.45" in out
    assert out.endswith("session stopped\n")
    assert agentcore_server.active_sessions() == []
