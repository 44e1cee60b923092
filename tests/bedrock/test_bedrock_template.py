"""BedrockTemplateBuilder: the shared builder interface, always UNSUPPORTED."""

import importlib
import logging

import pytest

from vindra_tools.code_interpreter.code_template import (
    BaseTemplateBuilder,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateSpec,
)

BUILDER = "vindra_tools.code_interpreter.code_template.bedrock_template_builder"
DETAIL = ("Bedrock AgentCore has no template mechanism; install packages per session via "
          "BedrockAgentCoreSandbox.execute_command('pip install ...').")


@pytest.fixture
def builder():
    return importlib.import_module(BUILDER).BedrockTemplateBuilder()


def spec(**fields):
    return TemplateSpec(template_id="tpl", image="python:3.11", **fields)


def test_answers(builder):
    assert isinstance(builder, BaseTemplateBuilder)
    assert builder.provider is SandboxProvider.BEDROCK and builder.provider == "bedrock"
    assert builder.supports_build is False
    assert builder.is_usable("") is False and builder.is_usable("anything") is False
    assert importlib.import_module(BUILDER)._UNSUPPORTED_DETAIL == DETAIL


@pytest.mark.parametrize("operation", ["build", "ensure"])
@pytest.mark.parametrize("force_rebuild", [False, True])
def test_every_request_is_unsupported(builder, caplog, operation, force_rebuild):
    caplog.set_level(logging.DEBUG, logger="vindra_tools")
    first = getattr(builder, operation)(spec(force_rebuild=force_rebuild))
    second = getattr(builder, operation)(spec(force_rebuild=force_rebuild))
    assert first == second and first is not second
    assert first.status is TemplateBuildStatus.UNSUPPORTED
    assert (first.template_ref, first.detail, first.stage, first.logs) == (None, DETAIL, None, "")
    assert [r for r in caplog.records if r.name.partition(".")[0] == "vindra_tools"] == []
