import json
import os
import warnings

import pydantic
import pytest

from vindra_tools.code_interpreter.code_template.models import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)
from vindra_tools.code_interpreter.errors import Stage

SPEC_KEYS = [
    "template_id", "image", "registry_auth", "packages", "start_cmd", "ready_cmd", "cpu_count", "memory_mb",
    "base_template", "dockerfile", "force_rebuild",
]
AUTH_MESSAGE = "registry_auth requires 'image' (the registry reference it authenticates)"
BASIC = {"type": "basic", "username": "robot", "password": "hunter2-secret"}


class TestEnumerations:
    def test_provider_is_its_text_and_status_is_not(self):
        assert [m.value for m in SandboxProvider] == ["e2b", "opensandbox", "bedrock"]
        assert SandboxProvider.E2B == "e2b" and f"{SandboxProvider.E2B}" == "e2b"
        assert [m.value for m in TemplateBuildStatus] == ["success", "skipped", "unsupported", "failed"]
        assert TemplateBuildStatus.SUCCESS != "success"
        assert TemplateBuildResult(status="success").status is TemplateBuildStatus.SUCCESS


class TestTemplateSpec:
    def test_minimal_spec(self):
        spec = TemplateSpec(template_id="zq-base", unknown="ignored")
        data = json.loads(spec.model_dump_json())
        assert list(data) == SPEC_KEYS
        assert data == {key: None for key in SPEC_KEYS} | {"template_id": "zq-base", "force_rebuild": False}

    @pytest.mark.parametrize(
        "extra",
        [{}, {"dockerfile": "FROM python:3.11"}, {"base_template": "code-interpreter-v1"}],
    )
    def test_credentials_without_image_are_refused(self, extra):
        with pytest.raises(pydantic.ValidationError) as info:
            TemplateSpec(template_id="t", registry_auth=BASIC, **extra)
        assert AUTH_MESSAGE in str(info.value)
        assert "hunter2-secret" not in str(info.value)

    def test_empty_image_satisfies_the_check(self):
        assert TemplateSpec(template_id="t", image="", registry_auth=BASIC).image == ""

    @pytest.mark.parametrize(
        "fields, ok",
        [
            ({"cpu_count": 0}, False),
            ({"cpu_count": 1}, True),
            ({"memory_mb": 127}, False),
            ({"memory_mb": 128}, True),
            ({"cpu_count": 64, "memory_mb": 1 << 20}, True),
            ({"cpu_count": None, "memory_mb": None}, True),
            ({"packages": "numpy"}, False),
            ({"force_rebuild": "maybe"}, False),
        ],
    )
    def test_bounds_and_types(self, fields, ok):
        if ok:
            TemplateSpec(template_id="t", **fields)
        else:
            with pytest.raises(pydantic.ValidationError):
                TemplateSpec(template_id="t", **fields)

    @pytest.mark.parametrize("field", ["base_template", "dockerfile"])
    def test_deprecated_fields_warn_on_every_read_only(self, field):
        message = f"{field} is deprecated; use 'image' (an image registry reference) instead."
        # The capture is process-wide: a gc inside it can add finalizers' ResourceWarnings and
        # another thread's warnings land in it too, so only the warnings about this field count.
        def ours():
            return [w for w in caught if f"{field} is deprecated" in str(w.message)]

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            spec = TemplateSpec(template_id="t", image="i", **{field: "legacy"})
            spec.model_dump_json()
            spec.model_dump()
            TemplateSpec.model_validate(spec.model_dump())
            assert ours() == []
            assert getattr(spec, field) == "legacy"
            assert getattr(TemplateSpec(template_id="t"), field) is None  # also when absent
        assert [(w.category, str(w.message)) for w in ours()] == [(DeprecationWarning, message)] * 2
        assert {os.path.basename(w.filename) for w in ours()} == {os.path.basename(__file__)}


class TestRegistryAuth:
    def test_mapping_is_validated_by_its_tag(self):
        spec = TemplateSpec(
            template_id="t",
            image="123.dkr.ecr.us-east-1.amazonaws.com/img:1",
            registry_auth={"type": "aws", "access_key_id": "AKIA1", "secret_access_key": "s3cr3t", "region": "us-east-1"},
        )
        auth = spec.registry_auth
        assert isinstance(auth, AwsAuth)
        assert "s3cr3t" not in repr(spec) and "s3cr3t" not in str(auth) and "AKIA1" in repr(auth)
        assert auth.reveal_secret_key() == "s3cr3t"

    def test_record_is_taken_unchanged(self):
        auth = GcpAuth(service_account_json="{}")
        spec = TemplateSpec(template_id="t", image="i", registry_auth=auth)
        assert spec.registry_auth == auth

    @pytest.mark.parametrize(
        "auth",
        [
            {"username": "u", "password": "hunter2-secret"},  # no tag: the kind is never guessed
            {"type": "azure", "username": "u", "password": "hunter2-secret"},
            {"type": "basic", "username": "u"},
        ],
    )
    def test_untagged_or_unknown_kinds_are_refused(self, auth):
        with pytest.raises(pydantic.ValidationError) as info:
            TemplateSpec(template_id="t", image="i", registry_auth=auth)
        assert "hunter2-secret" not in str(info.value)

    def test_wrong_tag_for_the_record_is_refused(self):
        with pytest.raises(pydantic.ValidationError):
            BasicAuth(type="gcp", username="u", password="p")

    def test_secrets_are_masked_everywhere_but_reveal(self):
        auth = BasicAuth(username="robot", password="hunter2-secret")
        spec = TemplateSpec(template_id="t", image="i", registry_auth=auth)
        assert "robot" in repr(auth)
        for shown in (repr(auth), str(auth), str(auth.password), repr(spec), spec.model_dump_json()):
            assert "hunter2-secret" not in shown
        assert auth.reveal_password() == "hunter2-secret"
        restored = TemplateSpec.model_validate_json(spec.model_dump_json())
        assert restored.registry_auth.reveal_password() != "hunter2-secret"


class TestServiceAccountJson:
    CONTENT = '{"type": "service_account", "project_id": "p"}'

    @pytest.fixture
    def resolve(self):
        return lambda value: GcpAuth(service_account_json=value).resolved_service_account_json()

    def test_content_and_non_files_come_back_unchanged(self, resolve, tmp_path):
        for value in [
            self.CONTENT,
            "",
            str(tmp_path / "missing.json"),
            str(tmp_path),  # a directory
            "bad\x00path",
            "x" * 5000,  # too long to be a file name
        ]:
            assert resolve(value) == value

    def test_file_is_read_on_every_call(self, resolve, tmp_path):
        path = tmp_path / "sa.json"
        path.write_text(self.CONTENT, encoding="utf-8")
        auth = GcpAuth(service_account_json=str(path))
        assert auth.resolved_service_account_json() == self.CONTENT
        path.write_text("{}", encoding="utf-8")
        assert auth.resolved_service_account_json() == "{}"
        assert resolve(str(path) + "\n") == str(path) + "\n"  # no trimming

    def test_file_text_is_decoded_strictly_as_utf8(self, resolve, tmp_path):
        path = tmp_path / "sa.json"
        path.write_bytes(b"\xef\xbb\xbf{\r\n\"k\": \"\xc3\xa9\"}\r\n")
        assert resolve(str(path)) == '\ufeff{\n"k": "\u00e9"}\n'  # BOM kept, line feeds
        link = tmp_path / "link.json"
        link.symlink_to(path)
        assert resolve(str(link)) == resolve(str(path))
        path.write_bytes(b"\xff\xfe{}")
        with pytest.raises(UnicodeDecodeError):
            resolve(str(path))

    @pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
    def test_unreadable_file_comes_back_as_its_path(self, resolve, tmp_path):
        path = tmp_path / "sa.json"
        path.write_text(self.CONTENT)
        path.chmod(0)
        assert resolve(str(path)) == str(path)

    def test_operating_system_errors_fall_back_to_the_value(self, resolve, tmp_path, monkeypatch):
        path = tmp_path / "sa.json"
        path.write_text(self.CONTENT)

        def refuse(self, *args, **kwargs):
            raise PermissionError(13, "Permission denied")

        monkeypatch.setattr("pathlib.Path.read_text", refuse)
        assert resolve(str(path)) == str(path)


class TestReferencesAndResults:
    def test_reference_round_trips_through_json(self):
        ref = TemplateRef(provider=SandboxProvider.OPENSANDBOX, value="zq-snap")
        text = ref.model_dump_json()
        assert json.loads(text) == {"provider": "opensandbox", "value": "zq-snap"}
        assert TemplateRef.model_validate_json(text) == ref

    @pytest.mark.parametrize("provider", ["docker", "E2B", ""])
    def test_unknown_provider_is_refused(self, provider):
        with pytest.raises(pydantic.ValidationError):
            TemplateRef(provider=provider, value="v")

    def test_result_defaults_and_stage(self):
        result = TemplateBuildResult(status=TemplateBuildStatus.FAILED)
        assert (result.template_ref, result.detail, result.stage, result.logs) == (None, "", None, "")
        failed = TemplateBuildResult(status="failed", stage="template_build", detail="boom")
        assert failed.stage is Stage.TEMPLATE_BUILD
        assert json.loads(failed.model_dump_json()) == {
            "status": "failed", "template_ref": None, "detail": "boom", "stage": "template_build", "logs": "",
        }
        with pytest.raises(pydantic.ValidationError):
            TemplateBuildResult(status="failed", stage="build")
