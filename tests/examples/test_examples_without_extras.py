"""The examples on a host without their extra: each says in one line what to install and exits 0,
with or without credentials (without the extra they would not help, so the extra is what it asks
for); the MCP example needs no extra and runs through.

The test venv has every extra, so each example runs in a fresh interpreter whose import system
refuses the extra's top-level modules, as if they were not installed."""

import os
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# The top-level modules that each extra brings, its SDKs' own dependencies included.
E2B_MODULES = ("e2b", "e2b_code_interpreter")
OPENSANDBOX_MODULES = ("opensandbox", "code_interpreter", "boto3", "botocore")
BEDROCK_MODULES = ("aioboto3", "aiobotocore", "boto3", "botocore")
TRACING_MODULES = ("opentelemetry",)
EVERY_EXTRA = E2B_MODULES + OPENSANDBOX_MODULES + BEDROCK_MODULES + TRACING_MODULES

BOOTSTRAP = """
import runpy, sys
refused = set(sys.argv[2:])
already = sorted(name for name in sys.modules if name.partition('.')[0] in refused)
assert not already, f"imported before the refusal: {already}"

class NotInstalled:
    def find_spec(self, name, path=None, target=None):
        if name.partition('.')[0] in refused:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)

sys.meta_path.insert(0, NotInstalled())
example = sys.argv[1]
sys.argv = [example]
runpy.run_path(example, run_name="__main__")
"""

CREDENTIALS = {
    "e2b_quickstart": {"E2B_API_KEY": "e2b_test_key"},
    "code_interpreter_quickstart": {"E2B_API_KEY": "e2b_test_key"},
    # Nothing listens there; an example that tried to reach it would fail, not hang.
    "opensandbox_quickstart": {"OPEN_SANDBOX_DOMAIN": "127.0.0.1:9", "OPEN_SANDBOX_API_KEY": "test-key"},
    "bedrock_quickstart": {"AWS_ACCESS_KEY_ID": "AKIATESTKEY", "AWS_SECRET_ACCESS_KEY": "test-secret",
                           "AWS_REGION": "us-east-1"},
}


def run_without(example, refused, credentials=None, tmp_path=None):
    """Run `example` with the `refused` modules unimportable, with no credentials in the
    environment but `credentials`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("E2B_", "OPEN_SANDBOX_", "AWS_"))}
    # No AWS settings from the user's shared files or from the instance metadata either.
    env.update(AWS_CONFIG_FILE=os.devnull, AWS_SHARED_CREDENTIALS_FILE=os.devnull, AWS_EC2_METADATA_DISABLED="true")
    env.update(credentials or {})
    return subprocess.run([sys.executable, "-c", BOOTSTRAP, str(EXAMPLES / f"{example}.py"), *refused],
                          capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path)


@pytest.mark.parametrize("with_credentials", [False, True], ids=["no-credentials", "credentials"])
@pytest.mark.parametrize(
    "example, refused, install, asks_for_credentials",
    [
        ("e2b_quickstart", E2B_MODULES, "pip install 'vindra-tools[e2b]'", "E2B_API_KEY"),
        ("code_interpreter_quickstart", E2B_MODULES, "pip install 'vindra-tools[e2b]'", "E2B_API_KEY"),
        ("opensandbox_quickstart", OPENSANDBOX_MODULES, "pip install 'vindra-tools[opensandbox]'",
         "OPEN_SANDBOX_DOMAIN"),
        ("bedrock_quickstart", BEDROCK_MODULES, "pip install 'vindra-tools[bedrock]'", "AWS_"),
    ],
    ids=["e2b", "code-interpreter", "opensandbox", "bedrock"],
)
def test_without_its_extra_an_example_names_the_install_command_in_one_line(
        example, refused, install, asks_for_credentials, with_credentials, tmp_path):
    done = run_without(example, refused, CREDENTIALS[example] if with_credentials else None, tmp_path)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 1 and install in lines[0], done.stdout
    # The extra comes first: credentials alone would not make the example run.
    assert asks_for_credentials not in lines[0]


def test_the_mcp_example_needs_no_extra(tmp_path):
    done = run_without("mcp_quickstart", EVERY_EXTRA, tmp_path=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "Tools (3), as LangChain structured tools:" in done.stdout
    assert "-> 9 words, 43 characters" in done.stdout
    assert "mimetype=image/png path=demo://logo.png size=78 bytes" in done.stdout
