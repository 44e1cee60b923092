import importlib

import pytest

from vocab_support import run_python

SANDBOX = "vindra_tools.code_interpreter.code_sandbox"
TEMPLATE = "vindra_tools.code_interpreter.code_template"

SANDBOX_EXPORTS = [
    ("BaseSandbox", f"{SANDBOX}.base_sandbox"),
    ("CodeInterpreterSandbox", f"{SANDBOX}.code_interpreter_sandbox"),
    ("ExecutionResult", f"{SANDBOX}.models"),
    ("ExecutionStatus", f"{SANDBOX}.models"),
    ("FailureDetail", f"{SANDBOX}.models"),
    ("CodeInterpreterError", "vindra_tools.code_interpreter.errors"),
    ("SandboxExecutionError", "vindra_tools.code_interpreter.errors"),
    ("SandboxNotInitializedError", "vindra_tools.code_interpreter.errors"),
    ("SandboxStartError", "vindra_tools.code_interpreter.errors"),
    ("SandboxTerminateError", "vindra_tools.code_interpreter.errors"),
    ("Stage", "vindra_tools.code_interpreter.errors"),
    ("TemplateBuildError", "vindra_tools.code_interpreter.errors"),
]
TEMPLATE_EXPORTS = [
    ("AwsAuth", f"{TEMPLATE}.models"),
    ("BaseTemplateBuilder", f"{TEMPLATE}.template_builder"),
    ("BasicAuth", f"{TEMPLATE}.models"),
    ("GcpAuth", f"{TEMPLATE}.models"),
    ("RegistryAuth", f"{TEMPLATE}.models"),
    ("SandboxProvider", f"{TEMPLATE}.models"),
    ("TemplateBuildResult", f"{TEMPLATE}.models"),
    ("TemplateBuildStatus", f"{TEMPLATE}.models"),
    ("TemplateRef", f"{TEMPLATE}.models"),
    ("TemplateSpec", f"{TEMPLATE}.models"),
]

PROVIDER_MODULES = [
    f"{SANDBOX}.{name}"
    for name in (
        "e2b_sandbox", "opensandbox_sandbox", "opensandbox_snapshots", "opensandbox_lite_sandbox",
        "opensandbox_lite_scripts", "bedrock_agentcore_sandbox", "pydantic_executor_sandbox",
    )
] + [f"{TEMPLATE}.{name}" for name in ("e2b_template_builder", "opensandbox_template_builder", "bedrock_template_builder")]
PROVIDER_SDKS = [
    "e2b", "e2b_code_interpreter", "opensandbox", "code_interpreter", "boto3", "botocore", "aioboto3", "aiobotocore",
]

# Refuses every provider SDK, as in a host that installed none of them.
BLOCK_SDKS = f"""
import sys
class NoProviderSdks:
    def find_spec(self, name, path=None, target=None):
        if name.split('.')[0] in {PROVIDER_SDKS!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, NoProviderSdks())
"""
CHECK_LOADED = f"""
loaded = set(sys.modules)
assert not loaded & set({PROVIDER_MODULES!r}), loaded & set({PROVIDER_MODULES!r})
sdks = {{m for m in loaded if m.split('.')[0] in {PROVIDER_SDKS!r}}}
assert not sdks, sdks
"""


@pytest.mark.parametrize(
    "package, first_line",
    [
        ("vindra_tools", "VINDRA Tools module."),
        ("vindra_tools.code_interpreter", "VINDRA Tools Code Interpreter module components."),
        (SANDBOX, "VINDRA Tools Code Interpreter Sandbox module."),
        (TEMPLATE, "VINDRA Tools sandbox template builder module."),
    ],
)
def test_documentation(package, first_line):
    assert importlib.import_module(package).__doc__.splitlines()[0] == first_line


def test_template_package_documentation_points_at_the_provider_modules():
    doc = importlib.import_module(TEMPLATE).__doc__
    assert "BaseTemplateBuilder" in doc and "provider SDK" in doc


@pytest.mark.parametrize("package, exports", [(SANDBOX, SANDBOX_EXPORTS), (TEMPLATE, TEMPLATE_EXPORTS)])
def test_exports_in_order_and_identical_to_their_definitions(package, exports):
    module = importlib.import_module(package)
    assert module.__all__ == [name for name, _ in exports]
    for name, defining in exports:
        assert getattr(module, name) is getattr(importlib.import_module(defining), name), name


def test_template_package_exports_no_failure_class():
    assert not [n for n in importlib.import_module(TEMPLATE).__all__ if n.endswith("Error")]


def test_top_packages_load_and_export_nothing():
    run_python(
        """
        import sys
        import vindra_tools
        assert getattr(vindra_tools, "__all__", []) == []
        assert [m for m in sys.modules if m.startswith("vindra_tools.")] == []
        import vindra_tools.code_interpreter as ci
        assert getattr(ci, "__all__", []) == []
        assert [m for m in sys.modules if m.startswith("vindra_tools.")] == ["vindra_tools.code_interpreter"]
        """
    )


def test_sandbox_package_loads_no_provider_even_without_their_sdks():
    run_python(
        BLOCK_SDKS
        + f"""
from {SANDBOX} import *
from {SANDBOX} import Stage
from vindra_tools.code_interpreter.errors import Stage as Defined
assert Stage is Defined
"""
        + CHECK_LOADED
    )


def test_template_package_loads_no_provider_and_not_the_sandbox_package():
    run_python(
        BLOCK_SDKS
        + f"""
from {TEMPLATE} import *
assert "{SANDBOX}" not in sys.modules
assert "vindra_tools.code_interpreter.errors" in sys.modules
"""
        + CHECK_LOADED
    )
