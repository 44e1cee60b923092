import importlib
import logging
from unittest import mock

import pytest

from vindra_tools.code_interpreter.code_template import TemplateSpec

from contract_support import FakeSandbox
from test_template_builder import Builder

MODULES = [
    "vindra_tools.code_interpreter.code_sandbox.base_sandbox",
    "vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox",
    "vindra_tools.code_interpreter.code_sandbox.utils",
    "vindra_tools.code_interpreter.code_template.template_builder",
]


@pytest.mark.parametrize("name", MODULES)
def test_one_logger_per_module_under_its_own_name(name):
    assert importlib.import_module(name).logger is logging.getLogger(name)


async def retry_once():
    from vindra_tools.code_interpreter.code_sandbox import utils

    failures = [TimeoutError("t")]

    async def work():
        if failures:
            raise failures.pop()

    await utils.create_with_retry(work, is_transient=lambda e: True, backoff=0)


async def skip_install():
    await FakeSandbox(language="julia")._setup_python_channels()


async def failed_ensure():
    Builder(usable=[RuntimeError("x")]).ensure(TemplateSpec(template_id="ab"))


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "name, action, level",
    [(MODULES[2], retry_once, "info"), (MODULES[1], skip_install, "warning"), (MODULES[3], failed_ensure, "warning")],
)
async def test_the_logger_is_looked_up_when_writing(name, action, level):
    with mock.patch(f"{name}.logger") as logger:
        await action()
    assert getattr(logger, level).call_count == 1
