"""The snapshot template builder: settings and lookups, the build image and registry
credentials, the build with its readiness wait and pruning."""
import base64
import logging
from datetime import timedelta
from types import SimpleNamespace

import boto3
import pytest
from botocore.stub import Stubber
from opensandbox.config.connection_sync import ConnectionConfigSync
from opensandbox.models.execd import RunCommandOpts
from opensandbox.models.sandboxes import SandboxImageSpec

from vindra_tools.code_interpreter.code_template import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    TemplateBuildStatus,
    TemplateSpec,
)
from vindra_tools.code_interpreter.code_template import opensandbox_template_builder as builder_module
from vindra_tools.code_interpreter.code_template.opensandbox_template_builder import OpenSandboxTemplateBuilder
from vindra_tools.code_interpreter.errors import Stage

from osb_support import SnapshotStore, execution, snapshot

LOGGER = "vindra_tools.code_interpreter.code_template.opensandbox_template_builder"
DEFAULT_IMAGE = "opensandbox/code-interpreter:v1.1.0"


@pytest.fixture
def store(monkeypatch):
    store = SnapshotStore()
    monkeypatch.setattr(builder_module, "SandboxManagerSync", store.manager_class())
    monkeypatch.setattr(builder_module, "SandboxSync", store.sandbox_class())
    return store


def fast(**kwargs) -> OpenSandboxTemplateBuilder:
    kwargs.setdefault("snapshot_poll_interval", 0.01)
    return OpenSandboxTemplateBuilder(**kwargs)


def warnings_of(caplog):
    return [r.message for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


def test_settings_and_connection():
    builder = OpenSandboxTemplateBuilder()
    assert builder.__dict__ == {"_api_key": None, "_domain": "localhost:8080", "_protocol": "http",
                                "_use_server_proxy": True, "_ready_timeout": 60, "_snapshot_ready_timeout": 180,
                                "_snapshot_poll_interval": 2.0, "_pool_ref": None}
    assert builder.provider == "opensandbox" and builder.supports_build is True
    with pytest.raises(TypeError):
        OpenSandboxTemplateBuilder("key")
    with pytest.raises(TypeError):
        builder._snapshots_named("n", True)
    config = OpenSandboxTemplateBuilder(api_key="k", domain="h:1", protocol="https", use_server_proxy=False,
                                        ready_timeout=9)._connection_config()
    assert isinstance(config, ConnectionConfigSync)
    assert (config.domain, config.protocol, config.api_key, config.request_timeout, config.use_server_proxy) == (
        "h:1", "https", "k", timedelta(seconds=9), False)
    failed = builder._failed("why")
    assert (failed.status, failed.template_ref, failed.detail, failed.logs, failed.stage) == (
        TemplateBuildStatus.FAILED, None, "why", "", None)
    assert builder._failed("why", logs="out").logs == "out"


def test_usable_means_a_ready_snapshot_of_exactly_that_name(store, caplog):
    builder = fast()
    store.snapshots = [snapshot("a", "other"), snapshot("b", "tpl-2"), snapshot("c", "tpl", state="Failed"),
                       snapshot("d", "tpl", state="Creating")]
    assert builder.is_usable("tpl") is False and builder._resolve_ref("tpl") is None
    store.snapshots += [snapshot("e", "tpl", minute=3), snapshot("f", "tpl", minute=4)]
    assert builder.is_usable("tpl") is True and builder._resolve_ref("tpl") == "tpl"
    assert store.managers_made == store.managers_closed == 4  # every lookup's manager is closed
    store.manager_failure = ConnectionError("unreachable")
    assert builder.is_usable("tpl") is False
    assert warnings_of(caplog) == ["OpenSandbox snapshot lookup failed for 'tpl': unreachable"]


def test_ensure_skips_a_usable_template_and_builds_otherwise(store):
    builder = fast()
    store.snapshots = [snapshot("s1", "tpl")]
    result = builder.ensure(TemplateSpec(template_id="tpl"))
    assert result.status is TemplateBuildStatus.SKIPPED and result.template_ref.value == "tpl"
    assert store.create_calls == []
    result = builder.ensure(TemplateSpec(template_id="fresh"))
    assert result.status is TemplateBuildStatus.SUCCESS and result.template_ref.value == "fresh"
    assert result.template_ref.provider == "opensandbox"


def test_build_end_to_end(store, caplog, span_exporter):
    caplog.set_level(logging.INFO)
    builder = fast(pool_ref="warm", ready_timeout=33)
    store.install = execution(["Successfully installed\n"], ["a warning\n"], exit_code=0, code=False)
    spec = TemplateSpec(template_id="tpl", image="reg/img:1", packages=["numpy>=1.26", "pandas"],
                        start_cmd="/usr/local/bin/start.sh --port 8000", dockerfile="FROM x")
    result = builder.build(spec)
    assert result.status is TemplateBuildStatus.SUCCESS and result.template_ref.value == "tpl"
    assert result.logs == "Successfully installed\na warning" and result.detail == ""
    (args, kwargs), = store.create_calls
    assert args == ("reg/img:1",)
    assert list(kwargs) == ["connection_config", "ready_timeout", "skip_health_check", "entrypoint", "extensions"]
    assert kwargs["ready_timeout"] == timedelta(seconds=33) and kwargs["skip_health_check"] is True
    assert kwargs["entrypoint"] == ["/usr/local/bin/start.sh", "--port", "8000"]
    assert kwargs["extensions"] == {"poolRef": "warm"}
    (command, opts), = store.commands
    assert command == "pip install -q 'numpy>=1.26' pandas"
    # A hanging install is stopped by the server at the contract's install limit.
    assert isinstance(opts, RunCommandOpts) and opts.timeout == timedelta(seconds=300)
    sandbox, = store.sandboxes
    assert (sandbox.killed, sandbox.closed) == (1, 1)
    assert store.managers_made == store.managers_closed
    messages = [r.message for r in caplog.records if r.name == LOGGER]
    assert "OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages" in messages
    assert messages[-1] == f"OpenSandbox snapshot built: name=tpl id={store.snapshots[-1].id}"
    span, = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.template.build"]
    assert span.attributes["zq_sandbox.template_id"] == "tpl" and span.attributes["zq_sandbox.backend"] == "opensandbox"


@pytest.mark.parametrize("start_cmd, entrypoint", [
    (None, ["bash", "/opt/opensandbox/code-interpreter.sh"]),
    ("", ["bash", "/opt/opensandbox/code-interpreter.sh"]),
    ("run 'a b'", ["run", "a b"]),
])
def test_start_command_and_no_pool(store, start_cmd, entrypoint):
    result = fast().build(TemplateSpec(template_id="t", start_cmd=start_cmd))
    assert result.status is TemplateBuildStatus.SUCCESS and result.logs == ""
    (_, kwargs), = store.create_calls
    assert kwargs["entrypoint"] == entrypoint and "extensions" not in kwargs
    assert store.commands == []


@pytest.mark.parametrize("record, reason", [
    (SimpleNamespace(logs=None, error=None, exit_code=0, success=False), ""),
    (execution(["out"], ["  err text  "], exit_code=1, code=False), "err text"),
    (execution(["out only"], exit_code=2, code=False), "out only"),
    (execution([], error=("PipError", "no match"), code=False), "PipError: no match"),
], ids=["success-false", "stderr", "stdout", "error"])
def test_failed_install(store, caplog, record, reason):
    store.install = record
    result = fast().build(TemplateSpec(template_id="t", packages=["x"]))
    assert result.status is TemplateBuildStatus.FAILED and result.logs == ""
    assert result.detail.startswith("snapshot build failed: pip install failed: ")
    if reason:
        assert reason.strip() in result.detail
    assert warnings_of(caplog)[0].startswith("OpenSandbox snapshot build failed for 't': pip install failed: ")
    assert store.sandboxes[0].killed == 1 and store.snapshots == []


def test_a_run_that_reports_nothing_is_a_success(store):
    store.install = SimpleNamespace(logs=None)
    assert fast().build(TemplateSpec(template_id="t", packages=["x"])).status is TemplateBuildStatus.SUCCESS


def test_snapshot_that_fails_or_never_gets_ready(store, caplog):
    store.snapshots = [snapshot("old", "t", minute=1)]
    store.new_state = "Creating"
    store.states = {"snap-new-11": ["Creating", "Failed"]}
    result = fast().build(TemplateSpec(template_id="t"))
    assert result.status is TemplateBuildStatus.FAILED
    assert result.detail == "snapshot snap-new-11 did not reach 'Ready' state"
    assert warnings_of(caplog) == ["OpenSandbox snapshot snap-new-11 failed: broken layer"]
    assert store.deleted == [] and store.sandboxes[0].killed == 1

    caplog.clear()
    result = fast(snapshot_ready_timeout=0.1).build(TemplateSpec(template_id="t"))
    assert result.status is TemplateBuildStatus.FAILED
    assert warnings_of(caplog) == ["OpenSandbox snapshot snap-new-12 not Ready within 0.1s"]

    caplog.clear()
    store.get_failures = [RuntimeError("gone")]
    result = fast().build(TemplateSpec(template_id="t"))
    assert result.status is TemplateBuildStatus.FAILED
    assert warnings_of(caplog) == ["OpenSandbox get_snapshot failed for snap-new-13: gone"]
    assert store.managers_made == store.managers_closed


def test_creation_failure_and_disposal_failures(store, caplog):
    store.create_failure = RuntimeError("no capacity")
    result = fast().build(TemplateSpec(template_id="t", packages=["x"]))
    assert result.detail == "snapshot build failed: no capacity" and result.logs == ""
    assert store.sandboxes == []

    caplog.clear()
    store.create_failure = None
    store.snapshot_failure = RuntimeError("snapshot refused")
    original = store.sandbox_class()

    class Breaking(original):
        @classmethod
        def create(cls, *args, **kwargs):
            sandbox = original.create(*args, **kwargs)
            sandbox.kill_failure = RuntimeError("kill refused")
            sandbox.close_failure = RuntimeError("close refused")
            return sandbox

    builder_module.SandboxSync = Breaking
    try:
        store.install = execution(["done"], exit_code=0, code=False)
        result = fast().build(TemplateSpec(template_id="t", packages=["x"]))
    finally:
        builder_module.SandboxSync = original
    assert result.detail == "snapshot build failed: snapshot refused" and result.logs == "done"
    assert warnings_of(caplog)[1:] == ["Error killing build sandbox: kill refused",
                                       "Error closing build sandbox: close refused"]


def test_pruning_keeps_newer_and_unsettled_snapshots(store, caplog):
    store.clock = 10  # the new snapshot is made at minute 11
    store.snapshots = [
        snapshot("A", "t", minute=1), snapshot("B", "t", state="Failed", minute=2),
        snapshot("F", "t", state="Creating", minute=3), snapshot("D", "other", minute=4),
        snapshot("E", "t", minute=30),  # a concurrent build that finished after ours began
    ]
    store.delete_failures = {"A": RuntimeError("locked")}
    result = fast().build(TemplateSpec(template_id="t"))
    assert result.status is TemplateBuildStatus.SUCCESS
    assert store.deleted == ["B"]
    assert sorted(s.id for s in store.snapshots) == ["A", "D", "E", "F", "snap-new-11"]
    assert warnings_of(caplog) == ["Failed to delete old snapshot A: locked"]
    assert store.managers_made == store.managers_closed


def test_pruning_failures_never_fail_the_build(store, caplog):
    builder = fast()
    store.snapshots = [snapshot("A", "t", minute=1)]
    calls = []

    def manager():
        calls.append(1)
        raise RuntimeError("no manager")

    builder._manager = manager
    builder._replace_older_snapshots("t", keep_id="A")
    assert warnings_of(caplog) == ["OpenSandbox snapshot cleanup failed for 't': no manager"]


# ---- image and registry credentials -------------------------------------------------------------


@pytest.mark.parametrize("spec, expected", [
    (dict(image="reg/a:1"), "reg/a:1"),
    (dict(image="", base_template="base:2"), "base:2"),
    (dict(image=None, base_template=""), DEFAULT_IMAGE),
])
def test_image_without_credentials(spec, expected):
    assert fast()._image_arg(TemplateSpec(template_id="t", **spec)) == expected


def test_credentials_go_with_their_own_image_only(caplog):
    builder = fast()
    arg = builder._image_arg(TemplateSpec(template_id="t", image="priv/img:1",
                                          registry_auth=BasicAuth(username="u", password="p@ss")))
    assert isinstance(arg, SandboxImageSpec) and arg.image == "priv/img:1"
    assert (arg.auth.username, arg.auth.password) == ("u", "p@ss")
    # An empty image passes validation; the fallback image is pulled without the login.
    arg = builder._image_arg(TemplateSpec(template_id="t", image="", base_template="pub/base:1",
                                          registry_auth=BasicAuth(username="u", password="p@ss")))
    assert arg == "pub/base:1"
    assert all("p@ss" not in r.getMessage() for r in caplog.records)
    assert warnings_of(caplog) == ["registry_auth is ignored for template 't': no image was given, so pub/base:1 "
                                   "is pulled without credentials"]


def test_gcp_and_unsupported_credentials(tmp_path):
    builder = fast()
    key = tmp_path / "sa.json"
    key.write_text('{"type": "service_account"}', encoding="utf-8")
    assert builder._to_basic_credentials(GcpAuth(service_account_json=str(key))) == (
        "_json_key", '{"type": "service_account"}')
    assert builder._to_basic_credentials(GcpAuth(service_account_json='{"inline": 1}')) == ("_json_key", '{"inline": 1}')

    class Token:
        pass

    with pytest.raises(ValueError, match="^Unsupported registry auth: Token$"):
        builder._to_basic_credentials(Token())


@pytest.fixture
def ecr(monkeypatch):
    """boto3 clients for ECR made for real, with botocore's Stubber answering instead of AWS."""
    made = []
    real_client = boto3.client

    def client(service_name, **kwargs):
        real = real_client(service_name, **kwargs)
        stubber = Stubber(real)
        for response in ecr.responses:
            stubber.add_response("get_authorization_token", response, {})
        stubber.activate()
        closed = []
        original_close = real.close
        real.close = lambda: closed.append(1) or original_close()
        made.append(SimpleNamespace(service=service_name, kwargs=kwargs, stubber=stubber, closed=closed))
        return real

    ecr.responses = []
    monkeypatch.setattr(boto3, "client", client)
    return SimpleNamespace(made=made, set=lambda *r: setattr(ecr, "responses", list(r)))


def token(text: str) -> dict:
    return {"authorizationData": [{"authorizationToken": base64.b64encode(text.encode()).decode(),
                                   "proxyEndpoint": "https://1.dkr.ecr.eu-west-1.amazonaws.com"}]}


def test_ecr_login(ecr):
    ecr.set(token("AWS:pass:with:colons"))
    aws = AwsAuth(access_key_id="AKIAEXAMPLE", secret_access_key="s3cret", region="eu-west-1")
    arg = fast()._image_arg(TemplateSpec(template_id="t", image="1.dkr.ecr.eu-west-1.amazonaws.com/img:1",
                                         registry_auth=aws))
    assert (arg.auth.username, arg.auth.password) == ("AWS", "pass:with:colons")
    made, = ecr.made
    assert made.service == "ecr" and made.kwargs == {
        "aws_access_key_id": "AKIAEXAMPLE", "aws_secret_access_key": "s3cret", "region_name": "eu-west-1"}
    made.stubber.assert_no_pending_responses()
    assert made.closed == [1]


@pytest.mark.parametrize("response, error", [
    ({"authorizationData": []}, IndexError),
    (token("no-colon-here"), ValueError),
])
def test_ecr_bad_answers(ecr, response, error):
    ecr.set(response)
    aws = AwsAuth(access_key_id="AKIAEXAMPLE", secret_access_key="s3cret", region="us-east-1")
    with pytest.raises(error):
        OpenSandboxTemplateBuilder._ecr_credentials(aws)
    assert ecr.made[0].closed == [1]


def test_credential_errors_escape_build_but_not_ensure(store, ecr):
    ecr.set({"authorizationData": []})
    spec = TemplateSpec(template_id="t", image="img", registry_auth=AwsAuth(
        access_key_id="AKIAEXAMPLE", secret_access_key="s3cret", region="us-east-1"))
    with pytest.raises(IndexError):
        fast().build(spec)
    ecr.set({"authorizationData": []})
    result = fast().ensure(spec)
    assert result.status is TemplateBuildStatus.FAILED and result.stage == Stage.TEMPLATE_BUILD
    assert store.create_calls == []


def test_an_interrupt_still_disposes_the_build_sandbox(store):
    store.install = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        fast().build(TemplateSpec(template_id="t", packages=["x"]))
    assert store.sandboxes[0].killed == 1 and store.sandboxes[0].closed == 1


def test_build_reads_the_deprecated_fields_without_warning_on_the_callers_behalf(store):
    import warnings

    spec = TemplateSpec(template_id="t", image="", base_template="legacy:1", dockerfile="FROM x")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fast(use_server_proxy=False).build(spec)
    assert result.status is TemplateBuildStatus.SUCCESS and store.create_calls[0][0] == ("legacy:1",)
    assert [str(w.message) for w in caught if issubclass(w.category, DeprecationWarning)] == []
