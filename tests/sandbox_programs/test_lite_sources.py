"""The two programs run under the sandbox image's python3, which may be as old as 3.8."""

import ast
import subprocess

import pytest

from lite_support import DAEMON_SOURCE, PYTHON38, RELAY_SOURCE


@pytest.mark.parametrize("source", [DAEMON_SOURCE, RELAY_SOURCE], ids=lambda p: p.name)
def test_parses_as_python_3_8(source):
    ast.parse(source.read_text(encoding="utf-8"), filename=str(source), feature_version=(3, 8))


@pytest.mark.skipif(not PYTHON38, reason="no python3.8 here")
@pytest.mark.parametrize("source", [DAEMON_SOURCE, RELAY_SOURCE], ids=lambda p: p.name)
def test_compiles_under_python_3_8(source):
    proc = subprocess.run([PYTHON38, "-c", "import sys; compile(open(sys.argv[1]).read(), sys.argv[1], 'exec')",
                           str(source)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr


def test_the_extension_carries_both_programs_unchanged():
    from pathlib import Path

    from vindra_tools.code_interpreter.code_sandbox import opensandbox_lite_scripts as scripts

    programs = Path(__file__).resolve().parents[2] / "src" / "sandbox_programs"
    assert scripts.DAEMON_SOURCE == (programs / "lite_daemon.py").read_text(encoding="utf-8")
    assert scripts.CLIENT_SOURCE == (programs / "lite_relay.py").read_text(encoding="utf-8")
