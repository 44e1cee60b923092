import logging

import pytest

from vindra_tools.code_interpreter.code_sandbox import SandboxStartError, Stage
from vindra_tools.code_interpreter.code_template import (
    BaseTemplateBuilder,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)

MODULE = "vindra_tools.code_interpreter.code_template.template_builder"
S = TemplateBuildStatus


class Builder(BaseTemplateBuilder):
    """Usability answers come from a script (one per check); build returns or raises what it is given."""

    def __init__(self, usable=(), build=None, provider=SandboxProvider.E2B):
        self.usable = list(usable)
        self.outcome = build
        self.checks: list[str] = []
        self.builds: list[TemplateSpec] = []
        self._provider = provider

    @property
    def provider(self):
        return self._provider

    @property
    def supports_build(self):
        raise AssertionError("ensure never reads supports_build")

    def is_usable(self, template_id):
        self.checks.append(template_id)
        answer = self.usable.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def build(self, spec):
        self.builds.append(spec)
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


FAILED = TemplateBuildResult(status=S.FAILED, detail="registry 500", stage=Stage.TEMPLATE_BUILD, logs="step 3")
BUILT = TemplateBuildResult(status=S.SUCCESS, template_ref=TemplateRef(provider="e2b", value="tpl-1"), logs="ok")
UNSUPPORTED = TemplateBuildResult(status=S.UNSUPPORTED, detail="no templates here")


@pytest.fixture
def warnings_(caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    return lambda: [r for r in caplog.records if r.name == MODULE]


@pytest.mark.parametrize(
    "force, usable, build, checks, builds, expected",
    [
        # not forced, already usable: no build
        (False, [True], BUILT, 1, 0, ("skipped", "ab", "already usable")),
        (False, [1], BUILT, 1, 0, ("skipped", "ab", "already usable")),  # a truth test of the answer
        # build succeeded
        (False, [False], BUILT, 1, 1, BUILT),
        (True, [], BUILT, 0, 1, BUILT),
        # failed, usable on re-check: a concurrent builder won
        (False, [False, True], FAILED, 2, 1, ("skipped", "ab", "usable after failed build (concurrent build?)")),
        # failed, not usable on re-check, or forced: the build's own result
        (False, [False, False], FAILED, 2, 1, FAILED),
        (True, [], FAILED, 0, 1, FAILED),
        # provider cannot build: no re-check for anything but FAILED
        (False, [False], UNSUPPORTED, 1, 1, UNSUPPORTED),
    ],
)
def test_decision_table(warnings_, force, usable, build, checks, builds, expected):
    builder = Builder(usable=usable, build=build)
    result = builder.ensure(TemplateSpec(template_id="ab", force_rebuild=force))
    assert (len(builder.checks), len(builder.builds)) == (checks, builds)
    if isinstance(expected, tuple):
        status, value, detail = expected
        assert result == TemplateBuildResult(
            status=S(status), template_ref=TemplateRef(provider=SandboxProvider.E2B, value=value), detail=detail
        )
    else:
        assert result is expected
    assert warnings_() == []


def test_an_empty_reference_is_still_a_reference():
    class EmptyRef(Builder):
        def _resolve_ref(self, template_id):
            return ""

    result = EmptyRef(build=BUILT).ensure(TemplateSpec(template_id="ab"))
    assert result.status is S.SKIPPED and result.template_ref.value == ""


def test_the_resolved_reference_and_provider_are_stamped():
    class ByName(Builder):
        def _resolve_ref(self, template_id):
            return f"snap-{template_id}"

    result = ByName(provider=SandboxProvider.OPENSANDBOX).ensure(TemplateSpec(template_id="py"))
    assert result.template_ref == TemplateRef(provider="opensandbox", value="snap-py")


@pytest.mark.parametrize(
    "usable, build, stage, detail, builds",
    [
        ([False], SandboxStartError("quota", stage=Stage.CREATE), Stage.CREATE, "quota", 1),
        ([False], RuntimeError("boom"), Stage.TEMPLATE_BUILD, "boom", 1),
        ([OSError("api down")], BUILT, Stage.TEMPLATE_BUILD, "api down", 0),  # fast path fails: no build
        ([False, KeyError("recheck")], FAILED, Stage.TEMPLATE_BUILD, "'recheck'", 1),
    ],
)
def test_failures_become_a_failed_result_and_a_warning(warnings_, usable, build, stage, detail, builds):
    builder = Builder(usable=usable, build=build)
    result = builder.ensure(TemplateSpec(template_id="ab"))
    assert result == TemplateBuildResult(status=S.FAILED, detail=detail, stage=stage)
    assert len(builder.builds) == builds
    [record] = warnings_()
    assert record.levelno == logging.WARNING
    assert record.getMessage() == f"ensure failed for template 'ab': {detail}"
    assert record.error_code is stage and record.exc_info[0] is not None


def test_interrupts_pass_through():
    with pytest.raises(KeyboardInterrupt):
        Builder(usable=[False], build=KeyboardInterrupt()).ensure(TemplateSpec(template_id="ab"))


def test_contract_shape():
    assert BaseTemplateBuilder.__abstractmethods__ == {"provider", "supports_build", "is_usable", "build"}
    with pytest.raises(TypeError):
        BaseTemplateBuilder()
    builder = Builder()
    for call in (
        lambda: BaseTemplateBuilder.provider.fget(builder),
        lambda: BaseTemplateBuilder.supports_build.fget(builder),
        lambda: BaseTemplateBuilder.is_usable(builder, "x"),
        lambda: BaseTemplateBuilder.build(builder, TemplateSpec(template_id="x")),
    ):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()
    skipped = builder._skipped("v", "why")
    assert (skipped.stage, skipped.logs) == (None, "")
