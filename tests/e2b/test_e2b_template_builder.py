"""E2B templates: definitions made with the real template SDK, service calls played by a fake."""
import importlib
import json
import re
import subprocess
import sys
import warnings

import pytest
from e2b import Template as SdkTemplate
from e2b.exceptions import BuildException, SandboxException

from vindra_tools.code_interpreter.code_sandbox.constants import DEFAULT_SANDBOX_IMAGE
from vindra_tools.code_interpreter.code_template import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateSpec,
)

from e2b_support import BUILDER_MODULE

NO_SOURCE = "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')"
START = "sudo /root/.jupyter/start-up.sh"
PORT_CHECK = '[ -n "$(ss -Htuln sport = :49999)" ]'


def builder_warnings(caplog):
    """The builder's own warnings: the SDK and other threads' loggers write to the same capture."""
    return [r.getMessage() for r in caplog.records if r.name == BUILDER_MODULE and r.levelname == "WARNING"]


@pytest.fixture
def builder_module():
    return importlib.import_module(BUILDER_MODULE)


@pytest.fixture
def service(builder_module, monkeypatch):
    """The template service: aliases with their tags, builds made, calls seen."""

    class State:
        tags: dict = {}
        builds: list = []
        calls: list = []
        exists_error = None
        tags_error = None
        build_error = None

    state = State()
    state.tags, state.builds, state.calls = {}, [], []

    class Template(SdkTemplate):
        @classmethod
        def exists(cls, name, **opts):
            state.calls.append(("exists", name, opts))
            if state.exists_error:
                raise state.exists_error
            return name in state.tags

        @classmethod
        def get_tags(cls, template_id, **opts):
            state.calls.append(("get_tags", template_id, opts))
            if state.tags_error:
                raise state.tags_error
            return state.tags[template_id]

        @classmethod
        def build(cls, template, name=None, *, alias=None, **kwargs):
            state.calls.append(("build", alias, kwargs))
            if state.build_error:
                raise state.build_error
            state.builds.append((alias, json.loads(SdkTemplate.to_json(template)), kwargs))
            state.tags[alias] = ["default"]

    monkeypatch.setattr(builder_module, "Template", Template)
    loggers = iter(range(1000))
    monkeypatch.setattr(builder_module, "default_build_logger", lambda: f"build-logger-{next(loggers)}")
    return state


@pytest.fixture
def builder(builder_module):
    return builder_module.E2BTemplateBuilder(api_key="e2b_key")


def definition(service):
    [(_, made, _)] = service.builds
    return made


class TestShape:
    def test_identity(self, builder_module, builder):
        assert builder.provider is SandboxProvider.E2B and builder.supports_build is True
        assert (builder._api_key, builder._domain) == ("e2b_key", None)
        assert builder_module._DEFAULT_CI_START_CMD == START and builder_module._DEFAULT_CI_PORT == 49999
        with pytest.raises(TypeError):
            builder_module.E2BTemplateBuilder("positional")
        with pytest.raises(TypeError):
            builder_module.E2BTemplateBuilder(region="eu")

    @pytest.mark.parametrize(
        "kwargs, opts",
        [({}, {}), ({"api_key": "k"}, {"api_key": "k"}), ({"domain": ""}, {"domain": ""}),
         ({"api_key": "k", "domain": "d"}, {"api_key": "k", "domain": "d"})],
    )
    def test_service_options(self, builder_module, service, kwargs, opts):
        made = builder_module.E2BTemplateBuilder(**kwargs)
        assert made._api_opts() == opts
        service.tags["a"] = ["t"]
        made.is_usable("a")
        made.build(TemplateSpec(template_id="b", image="i"))
        assert [call[2] for call in service.calls if call[0] != "build"] == [opts, opts]
        assert {k: v for k, v in service.calls[-1][2].items() if k in ("api_key", "domain")} == opts


class TestUsability:
    @pytest.mark.parametrize("tags, usable", [(None, False), ([], False), (["default"], True)])
    def test_an_alias_is_usable_once_it_has_a_tag(self, builder, service, tags, usable):
        if tags is not None:
            service.tags["alias"] = tags
        assert builder.is_usable("alias") is usable
        assert [c[0] for c in service.calls] == (["exists"] if tags is None else ["exists", "get_tags"])

    @pytest.mark.parametrize("which", ["exists", "tags"])
    def test_a_failing_check_answers_false_with_a_warning(self, builder, service, caplog, which):
        service.tags["alias"] = ["t"]
        if which == "exists":
            service.exists_error = SandboxException("500: boom")
            message = "E2B template exists check failed for 'alias': 500: boom"
        else:
            service.tags_error = SandboxException("500: boom")
            message = "E2B template tag check failed for 'alias': 500: boom"
        assert builder.is_usable("alias") is False
        assert builder_warnings(caplog) == [message]
        if which == "exists":
            assert [c[0] for c in service.calls] == ["exists"]


class TestDefinition:
    @pytest.mark.parametrize(
        "spec, expected",
        [
            (dict(image="reg.io/ci:1"),
             {"fromImage": "reg.io/ci:1", "startCmd": START, "readyCmd": PORT_CHECK}),
            (dict(image="reg.io/ci:1", start_cmd="python app.py"),
             {"fromImage": "reg.io/ci:1", "startCmd": "python app.py", "readyCmd": PORT_CHECK}),
            (dict(image="reg.io/ci:1", start_cmd="", ready_cmd=""),
             {"fromImage": "reg.io/ci:1", "startCmd": START, "readyCmd": PORT_CHECK}),
            (dict(image="i", ready_cmd="curl -sf localhost:8000"),
             {"fromImage": "i", "startCmd": START, "readyCmd": "curl -sf localhost:8000"}),
            (dict(base_template="base-alias", ready_cmd="ignored"), {"fromTemplate": "base-alias"}),
            (dict(base_template="base-alias", start_cmd="run", ready_cmd="check"),
             {"fromTemplate": "base-alias", "startCmd": "run", "readyCmd": "check"}),
            (dict(dockerfile="FROM python:3.11\n"), {"fromImage": "python:3.11"}),
            (dict(dockerfile="FROM python:3.11\n", start_cmd="run"),
             {"fromImage": "python:3.11", "startCmd": "run", "readyCmd": PORT_CHECK}),
        ],
        ids=["image", "image-start", "image-empty-cmds", "image-ready", "base", "base-start", "dockerfile",
             "dockerfile-start"],
    )
    def test_source_and_start_command(self, builder, service, spec, expected):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            result = builder.build(TemplateSpec(template_id="t", **spec))
        assert result.status == TemplateBuildStatus.SUCCESS
        made = definition(service)
        assert {k: made[k] for k in ("fromImage", "fromTemplate", "startCmd", "readyCmd") if k in made} == expected
        assert "fromImageRegistry" not in made

    def test_an_image_wins_and_the_deprecated_sources_are_not_read(self, builder, service):
        spec = TemplateSpec(template_id="t", image="img", dockerfile="FROM other\n", base_template="b")
        with warnings.catch_warnings():
            warnings.simplefilter("error", DeprecationWarning)
            builder.build(spec)
        assert definition(service)["fromImage"] == "img"

    def test_packages_are_baked_in_one_quoted_step(self, builder, service, caplog):
        caplog.set_level("INFO", logger=BUILDER_MODULE)
        builder.build(TemplateSpec(template_id="t", image="i", packages=["pandas", "numpy>=1.26", "my pkg", "",
                                                                          "it's"]))
        command = "pip install -q pandas 'numpy>=1.26' 'my pkg' '' 'it'\"'\"'s'"
        assert definition(service)["steps"] == [{"type": "RUN", "args": [command], "force": False}]
        assert f"Baking packages into template: {command[len('pip install -q '):]}" in caplog.messages

    @pytest.mark.parametrize("packages", [None, []])
    def test_no_packages_no_step(self, builder, service, packages):
        builder.build(TemplateSpec(template_id="t", image="i", packages=packages))
        assert definition(service)["steps"] == []

    @pytest.mark.parametrize(
        "auth, registry",
        [
            (BasicAuth(username="me", password="pw"), {"type": "registry", "username": "me", "password": "pw"}),
            (AwsAuth(access_key_id="AKIA", secret_access_key="s3", region="eu-west-1"),
             {"type": "aws", "awsAccessKeyId": "AKIA", "awsSecretAccessKey": "s3", "awsRegion": "eu-west-1"}),
            (GcpAuth(service_account_json='{"type": "service_account", "project_id": "p"}'),
             {"type": "gcp", "serviceAccountJson": '{"type": "service_account", "project_id": "p"}'}),
        ],
        ids=["basic", "aws", "gcp-inline"],
    )
    def test_registry_credentials(self, builder, service, auth, registry):
        builder.build(TemplateSpec(template_id="t", image="reg/private:1", registry_auth=auth))
        assert definition(service)["fromImageRegistry"] == registry

    def test_a_gcp_key_file_is_read(self, builder, service, tmp_path):
        key = tmp_path / "key.json"
        key.write_text('{"client_email": "ci@p.iam"}', encoding="utf-8")
        builder.build(TemplateSpec(template_id="t", image="gcr.io/p/i", registry_auth=GcpAuth(
            service_account_json=str(key))))
        assert json.loads(definition(service)["fromImageRegistry"]["serviceAccountJson"]) == {
            "client_email": "ci@p.iam"}

    @pytest.mark.filterwarnings("ignore::DeprecationWarning")
    def test_direct_calls_raise_their_invalid_value_errors(self, builder):
        with pytest.raises(ValueError, match="Unsupported registry auth: dict"):
            builder._from_registry("i", {"type": "basic"})
        with pytest.raises(ValueError, match=re.escape(NO_SOURCE)):
            builder._create_template(TemplateSpec(template_id="t"))


class TestBuild:
    def test_success(self, builder, service, caplog, span_exporter):
        caplog.set_level("INFO", logger=BUILDER_MODULE)
        result = builder.build(TemplateSpec(template_id="my-tpl", image="i"))
        assert result.status == TemplateBuildStatus.SUCCESS
        assert (result.template_ref.provider, result.template_ref.value) == (SandboxProvider.E2B, "my-tpl")
        assert (result.detail, result.stage, result.logs) == ("", None, "")
        assert "E2B template built: my-tpl" in caplog.messages
        [span] = span_exporter.get_finished_spans()
        assert span.name == "zq_sandbox.template.build"
        assert dict(span.attributes) == {"zq_sandbox.backend": "e2b", "zq_sandbox.template_id": "my-tpl"}

    @pytest.mark.parametrize("sizes, sent", [({}, (1, 1024)), ({"cpu_count": 4, "memory_mb": 4096}, (4, 4096))])
    def test_the_sandbox_size_is_always_sent(self, builder, service, sizes, sent):
        builder.build(TemplateSpec(template_id="a", image="i", **sizes))
        builder.build(TemplateSpec(template_id="b", image="i", **sizes))
        first, second = (kwargs for _, _, kwargs in service.builds)
        assert (first["cpu_count"], first["memory_mb"]) == sent
        assert first["on_build_logs"] != second["on_build_logs"]  # a fresh handler per build
        assert first["api_key"] == "e2b_key" and "domain" not in first

    @pytest.mark.parametrize(
        "spec, detail",
        [
            (TemplateSpec(template_id="t"), f"template creation failed: {NO_SOURCE}"),
            (TemplateSpec(template_id="t", image="i", registry_auth=BasicAuth(username="me", password="")),
             "template creation failed: Both username and password are required when providing registry "
             "credentials"),
            (TemplateSpec(template_id="t", image="i", registry_auth=GcpAuth(service_account_json="not json")),
             "template creation failed: Expecting value: line 1 column 1 (char 0)"),
        ],
        ids=["no-source", "sdk-refuses", "gcp-not-json"],
    )
    @pytest.mark.filterwarnings("ignore::DeprecationWarning")
    def test_a_definition_that_cannot_be_made_is_not_built(self, builder, service, caplog, spec, detail):
        result = builder.build(spec)
        assert result.status == TemplateBuildStatus.FAILED and result.detail == detail
        assert result.template_ref is None and result.stage is None
        assert [c for c in service.calls if c[0] == "build"] == []
        assert builder_warnings(caplog) == [
            f"E2B template creation failed for 't': {detail[len('template creation failed: '):]}"]

    def test_a_credential_of_another_kind(self, builder, service):
        spec = TemplateSpec(template_id="t", image="i")
        spec.registry_auth = object()
        result = builder.build(spec)
        assert result.detail == "template creation failed: Unsupported registry auth: object"

    def test_a_failed_service_build(self, builder, service, caplog):
        service.build_error = BuildException("step 2 failed: exit code 1")
        result = builder.build(TemplateSpec(template_id="t", image="i"))
        assert result.status == TemplateBuildStatus.FAILED
        assert result.detail == "build failed: step 2 failed: exit code 1"
        assert builder_warnings(caplog) == [
            "E2B template build failed for 't': step 2 failed: exit code 1"]

    def test_secrets_never_reach_the_logs(self, builder, service, caplog):
        caplog.set_level("DEBUG")
        service.build_error = BuildException("registry denied")
        builder.build(TemplateSpec(template_id="t", image="i", registry_auth=BasicAuth(username="u", password="pw1")))
        builder.build(TemplateSpec(template_id="t", image="i", registry_auth=GcpAuth(
            service_account_json='{"private_key": "pk2"}')))
        builder.build(TemplateSpec(template_id="t", image="i", registry_auth=GcpAuth(service_account_json="{pk3")))
        text = "\n".join(caplog.messages)
        assert "pw1" not in text and "pk2" not in text and "pk3" not in text


class TestEnsure:
    def test_ensure_skips_a_usable_template(self, builder, service):
        service.tags["t"] = ["v1"]
        result = builder.ensure(TemplateSpec(template_id="t", image="i"))
        assert result.status == TemplateBuildStatus.SKIPPED and result.detail == "already usable"
        assert service.builds == []

    def test_the_default_template_is_built_once(self, builder, service):
        assert builder.ensure_default() == "zqsandbox-base"
        [(alias, made, kwargs)] = service.builds
        assert alias == "zqsandbox-base" and made["fromImage"] == DEFAULT_SANDBOX_IMAGE
        assert (made["startCmd"], made["readyCmd"]) == (START, PORT_CHECK)
        assert "fromImageRegistry" not in made and (kwargs["cpu_count"], kwargs["memory_mb"]) == (1, 1024)
        assert builder.ensure_default() == "zqsandbox-base"
        assert len(service.builds) == 1

    @pytest.mark.parametrize("failure", ["build", "exists"])
    def test_a_failed_ensure_falls_back_with_a_warning(self, builder, service, caplog, failure):
        if failure == "build":
            service.build_error = BuildException("quota exceeded")
            detail = "build failed: quota exceeded"
        else:
            service.exists_error = SandboxException("503")
            service.build_error = BuildException("503 again")
            detail = "build failed: 503 again"
        assert builder.ensure_default() is None
        assert [r for r in caplog.records if r.name == BUILDER_MODULE][-1].getMessage() == (
            f"Could not ensure default E2B template 'zqsandbox-base' (failed: {detail}); falling back to E2B's "
            "default template")

    def test_ensure_never_raises(self, builder_module, service, monkeypatch):
        def broken(self, spec):
            raise RuntimeError("definition machinery broke")

        monkeypatch.setattr(builder_module.E2BTemplateBuilder, "build", broken)
        assert builder_module.E2BTemplateBuilder().ensure_default() is None


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_packages_load_no_provider_sdk_and_the_sandbox_loads_no_builder():
    done = run_python(
        "import sys\n"
        "import vindra_tools.code_interpreter.code_template, vindra_tools.code_interpreter.code_sandbox\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('e2b', 'e2b_code_interpreter')))\n"
        "import vindra_tools.code_interpreter.code_sandbox.e2b_sandbox\n"
        f"print({BUILDER_MODULE!r} in sys.modules, 'e2b_code_interpreter' in sys.modules)\n")
    assert done.stdout.split("\n")[:2] == ["[]", "False True"], done.stderr
