import json

import pydantic
import pytest

from vindra_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus, FailureDetail

S = ExecutionStatus


class TestExecutionStatus:
    def test_plain_enumeration(self):
        assert [(m.name, m.value) for m in S] == [
            ("SUCCESS", "success"), ("ERROR", "error"), ("TIMEOUT", "timeout"), ("UNKNOWN", "unknown"),
        ]
        assert S.SUCCESS != "success"
        assert S.SUCCESS.value == "success"
        assert not isinstance(S.SUCCESS, str)


class TestCreate:
    @pytest.mark.parametrize(
        "status, kwargs, text, exit_code",
        [
            (S.SUCCESS, {}, "", 0),
            (S.SUCCESS, {"stdout": "42\n"}, "42\n", 0),
            (S.SUCCESS, {"stdout": "out", "error": "warned"}, "warned", 0),  # status alone decides
            (S.ERROR, {"stdout": "partial"}, "partial", 1),
            (S.ERROR, {"stdout": "partial", "error": "Traceback"}, "Traceback", 1),
            (S.ERROR, {"stderr": "only stderr"}, "", 1),
            (S.TIMEOUT, {"error": "Execution exceeded timeout of 5 seconds"}, "Execution exceeded timeout of 5 seconds", 1),
            (S.UNKNOWN, {}, "", 1),
        ],
    )
    def test_derives_text_and_exit_code(self, status, kwargs, text, exit_code):
        result = ExecutionResult.create(status, "print(42)", **kwargs)
        assert (result.text, result.exit_code) == (text, exit_code)
        assert result.status is status
        assert result.code == "print(42)"
        for name in ("stdout", "stderr", "error"):
            assert getattr(result, name) == kwargs.get(name, "")

    def test_defaults_and_positional_order(self):
        detail = FailureDetail(exception_type="httpx.ConnectError", retry_safe=True)
        result = ExecutionResult.create(S.ERROR, "c", "out", "err", "boom", 12, detail)
        assert result.model_dump() == {
            "status": S.ERROR, "code": "c", "stdout": "out", "stderr": "err", "text": "boom",
            "error": "boom", "exit_code": 1, "duration_ms": 12,
            "failure": {"exception_type": "httpx.ConnectError", "retry_safe": True},
        }
        bare = ExecutionResult.create(S.SUCCESS, "c")
        assert bare.duration_ms is None and bare.failure is None

    def test_status_text_is_judged_like_the_member(self):
        result = ExecutionResult.create("success", "c")
        assert result.status is S.SUCCESS
        assert result.exit_code == 0

    def test_subclass_gets_an_instance_of_itself(self):
        class Tagged(ExecutionResult):
            pass

        assert type(Tagged.create(S.SUCCESS, "c")) is Tagged

    @pytest.mark.parametrize("name", ["stdout", "stderr", "error"])
    def test_explicit_none_is_not_replaced_by_the_default(self, name):
        with pytest.raises(pydantic.ValidationError):
            ExecutionResult.create(S.ERROR, "c", **{name: None})

    @pytest.mark.parametrize(
        "args, kwargs",
        [((S.SUCCESS, None), {}), ((S.SUCCESS, "c"), {"duration_ms": "slow"}), (("finished", "c"), {})],
    )
    def test_values_that_do_not_fit_are_refused(self, args, kwargs):
        with pytest.raises(pydantic.ValidationError):
            ExecutionResult.create(*args, **kwargs)


class TestRecords:
    def test_direct_construction_computes_nothing(self):
        result = ExecutionResult(status=S.ERROR, error="failed", stdout="x", not_a_field=1)
        assert (result.text, result.exit_code) == ("", 0)
        assert not hasattr(result, "not_a_field")

    def test_json_form(self):
        result = ExecutionResult.create(
            S.UNKNOWN, "c", failure=FailureDetail(exception_type="builtins.OSError", retry_safe=False)
        )
        assert json.loads(result.model_dump_json()) == {
            "status": "unknown", "code": "c", "stdout": "", "stderr": "", "text": "", "error": "",
            "exit_code": 1, "duration_ms": None,
            "failure": {"exception_type": "builtins.OSError", "retry_safe": False},
        }
        assert list(json.loads(result.model_dump_json())) == list(ExecutionResult.model_fields)
        assert ExecutionResult.model_validate_json(result.model_dump_json()) == result

    @pytest.mark.parametrize("fields", [{"exception_type": "x.Y"}, {"retry_safe": True}, {}])
    def test_failure_detail_fields_are_required(self, fields):
        with pytest.raises(pydantic.ValidationError):
            FailureDetail(**fields)
