"""A provider module loaded without its SDK: refused with an ImportError that says which extra
to install, chained from the failed import of the SDK. Each case runs in a fresh interpreter
where the SDK is blocked (`sys.modules[name] = None` makes every import of it fail)."""

import pytest

from vocab_support import run_python

OPENSANDBOX_EXTRA = "pip install 'vindra-tools[opensandbox]'"
OPENSANDBOX_SANDBOX_HINT = ("opensandbox and opensandbox-code-interpreter packages are required. "
                            f"Install them with: {OPENSANDBOX_EXTRA}")


def import_without(sdk, module, then=""):
    """Output lines of a fresh interpreter that blocks `sdk`, imports `module`, reports the
    refusal as "<type> | <message> | <cause type>", then runs `then`."""
    return run_python(
        "import sys\n"
        f"sys.modules[{sdk!r}] = None\n"
        "try:\n"
        f"    import {module}\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, '|', e, '|', type(e.__cause__).__name__)\n"
        + then
    ).stdout.splitlines()


@pytest.mark.parametrize(
    "module, sdk, hint",
    [
        ("vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox", "opensandbox", OPENSANDBOX_SANDBOX_HINT),
        ("vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox", "opensandbox",
         OPENSANDBOX_SANDBOX_HINT),
        ("vindra_tools.code_interpreter.code_sandbox.opensandbox_snapshots", "opensandbox",
         f"opensandbox is required for OpenSandbox snapshot lookup. Install it with: {OPENSANDBOX_EXTRA}"),
        ("vindra_tools.code_interpreter.code_template.opensandbox_template_builder", "opensandbox",
         f"opensandbox is required for OpenSandboxTemplateBuilder. Install it with: {OPENSANDBOX_EXTRA}"),
        ("vindra_tools.code_interpreter.code_template.e2b_template_builder", "e2b",
         "The 'e2b' package is required for E2BTemplateBuilder. Install it with: pip install 'vindra-tools[e2b]'"),
    ],
    ids=["opensandbox", "opensandbox-lite", "opensandbox-snapshots", "opensandbox-builder", "e2b-builder"],
)
def test_a_module_without_its_sdk_is_refused_with_its_install_hint(module, sdk, hint):
    assert import_without(sdk, module) == [f"ImportError | {hint} | ModuleNotFoundError"]


def test_the_sandbox_package_does_not_offer_lite_after_its_refusal():
    lines = import_without(
        "opensandbox", "vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox",
        then="import vindra_tools.code_interpreter.code_sandbox as package\n"
             "print('OpenSandboxLite' in vars(package))\n")
    assert lines == [f"ImportError | {OPENSANDBOX_SANDBOX_HINT} | ModuleNotFoundError", "False"]
