"""The code-interpreter quickstart: what it says without credentials or backend, and its flow."""

import os
import pathlib
import subprocess
import sys
import textwrap

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "code_interpreter_quickstart.py"
BACKEND = "vindra_tools.code_interpreter.code_sandbox.e2b_sandbox"

# Makes the E2B backend module unimportable, as in a host without it.
NO_BACKEND = f"""
import sys
import vindra_tools  # its own finder goes first on sys.meta_path; this one must precede it
class NoBackend:
    def find_spec(self, name, path=None, target=None):
        if name == {BACKEND!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, NoBackend())
"""

# An E2B backend stand-in on the contract: runs are answered as the real sandbox would answer
# the example's code, and the file that code writes appears in the sandbox.
FAKE_BACKEND = f"""
import sys, types
from vindra_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, ExecutionResult, ExecutionStatus

class E2BSandbox(CodeInterpreterSandbox):
    _BACKEND = "e2b"
    _DEFAULT_UPLOAD_DIR = "/files"

    @classmethod
    async def create(cls, api_key, domain=None, **kwargs):
        assert api_key == "test-key"
        sandbox = cls()
        sandbox.stored = {{}}
        return sandbox

    async def _write_files(self, entries):
        self.stored.update(entries)

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, **kwargs):
        await self._upload_files(files, upload_dir)
        assert "open('/files/numbers.csv')" in code, code
        self.stored["/tmp/squares.csv"] = b"n,square\\n3,9\\n"
        return ExecutionResult.create(ExecutionStatus.SUCCESS, code, stdout="count=8 mean=3.875 max=9\\n")

    async def execute_command(self, cmd, *, env=None, timeout=None): ...
    async def set_timeout(self, seconds): ...
    sandbox_id = "fake"

    async def download_file(self, file_path, *, timeout=30):
        return self.stored.get(file_path)

    async def terminate(self, *, timeout=10):
        print("terminated")

module = types.ModuleType({BACKEND!r})
module.E2BSandbox = E2BSandbox
sys.modules[{BACKEND!r}] = module
"""


def run_example(prelude: str = "", **env: str) -> subprocess.CompletedProcess:
    environment = {k: v for k, v in os.environ.items() if not k.startswith("E2B_")}
    environment.update(env)
    program = prelude + f"\nimport runpy\nrunpy.run_path({str(EXAMPLE)!r}, run_name='__main__')\n"
    return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120,
                          env=environment)


def test_without_credentials_it_says_what_it_needs_in_one_line():
    done = run_example()
    assert (done.returncode, done.stderr) == (0, "")
    (line,) = done.stdout.splitlines()
    assert "E2B_API_KEY" in line


def test_without_the_backend_it_names_the_extra_in_one_line():
    done = run_example(NO_BACKEND, E2B_API_KEY="test-key")
    assert (done.returncode, done.stderr) == (0, "")
    (line,) = done.stdout.splitlines()
    assert "pip install 'vindra-tools[e2b]'" in line


def test_with_a_backend_the_scripted_model_drives_the_interpreter_to_an_answer():
    done = run_example(textwrap.dedent(FAKE_BACKEND), E2B_API_KEY="test-key")
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.startswith("Model: a scripted invoker, standing where a real model invoker goes.")
    assert "The run printed: count=8 mean=3.875 max=9" in out
    assert "Execution call-1:" in out
    assert "  output: count=8 mean=3.875 max=9" in out
    assert "  file: squares.csv (13 bytes)" in out
    assert out.rstrip().endswith("terminated")
