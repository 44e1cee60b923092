import math
from datetime import timedelta
from decimal import Decimal

import pytest

from vindra_tools.code_interpreter.code_sandbox import utils
from vindra_tools.code_interpreter.code_sandbox.utils import (
    build_upload_path,
    calculate_duration_ms,
    format_error_chain,
    qualified_type,
    resolve_sandbox_timeout,
    resolve_timeout,
)


@pytest.mark.parametrize(
    "args, expected",
    [((None,), 30), ((None, 12), 12), ((0,), None), ((-5,), None), ((0.5,), 0.5), ((7,), 7)],
)
def test_resolve_timeout(args, expected):
    got = resolve_timeout(*args)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf, Decimal("NaN")])
def test_resolve_timeout_refuses_a_limit_that_is_no_finite_number(bad):
    # NaN passes the "zero or less" test and would reach a deadline as a limit.
    with pytest.raises(ValueError, match="^`timeout` must be a finite number of seconds$"):
        resolve_timeout(bad)


class TestResolveSandboxTimeout:
    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            ({}, 600),
            ({"sandbox_timeout": 599.9}, 599),
            ({"sandbox_timeout": 600.0}, 600),
            ({"legacy_timeout": timedelta(minutes=10)}, 600),
            ({"sandbox_timeout": None, "legacy_timeout": 90, "default": 5}, 90),
            ({"default": 42}, 42),
        ],
    )
    def test_chosen_value(self, kwargs, expected):
        got = resolve_sandbox_timeout(**kwargs)
        assert got == expected and type(got) is int

    @pytest.mark.parametrize(
        "kwargs, quoted",
        [
            ({"sandbox_timeout": 0}, "0"),
            ({"sandbox_timeout": 0.5}, "0.5"),
            ({"sandbox_timeout": -0.5}, "-0.5"),
            ({"legacy_timeout": timedelta(seconds=0.5)}, "0.5"),
            ({"sandbox_timeout": True}, "True"),
            ({"sandbox_timeout": False}, "False"),
            ({"sandbox_timeout": "600"}, "'600'"),
            ({"sandbox_timeout": Decimal("600")}, "Decimal('600')"),
            ({"sandbox_timeout": math.nan}, "nan"),
            ({"sandbox_timeout": math.inf}, "inf"),
        ],
    )
    def test_refused_values(self, kwargs, quoted):
        with pytest.raises(ValueError) as info:
            resolve_sandbox_timeout(**kwargs)
        assert str(info.value) == f"sandbox timeout must be a positive number of seconds, got {quoted}"

    def test_no_upper_bound(self):
        assert resolve_sandbox_timeout(10**30) == 10**30

    @pytest.mark.parametrize(
        "mapping, sandbox_timeout, expected, left",
        [
            ({"timeout": 120, "region": "eu"}, 300, 300, {"region": "eu"}),
            ({"timeout": 120, "region": "eu"}, None, 120, {"region": "eu"}),
            ({"timeout": None}, None, 600, {}),
            ({"region": "eu"}, None, 600, {"region": "eu"}),
        ],
    )
    def test_the_legacy_key_is_always_taken_out(self, mapping, sandbox_timeout, expected, left):
        assert resolve_sandbox_timeout(sandbox_timeout, kwargs=mapping) == expected
        assert mapping == left

    def test_the_legacy_key_is_taken_out_before_a_refusal(self):
        mapping = {"ttl": 5}
        with pytest.raises(ValueError):
            resolve_sandbox_timeout(0, kwargs=mapping, legacy_key="ttl")
        assert mapping == {}

    def test_only_the_first_parameter_is_positional(self):
        with pytest.raises(TypeError):
            resolve_sandbox_timeout(1, 2)


def test_calculate_duration_ms(monkeypatch):
    class Clock:
        @staticmethod
        def time():
            return 1000.0

    monkeypatch.setattr(utils, "time", Clock)
    assert calculate_duration_ms(1000.0 - 1.2349) == 1234
    assert calculate_duration_ms(1001.0) == -1000  # a clock that stepped back is not clamped


class Outer:
    class Inner(Exception):
        pass


Outer.Inner.__module__ = "pkg.mod"


@pytest.mark.parametrize(
    "error, expected",
    [(TimeoutError(), "builtins.TimeoutError"), (Outer.Inner(), "pkg.mod.Outer.Inner"),
     (utils.SandboxTerminateError("x", stage="terminate"), "vindra_tools.code_interpreter.errors.SandboxTerminateError")],
)
def test_qualified_type(error, expected):
    assert qualified_type(error) == expected


def raised(exc, cause=None, context=None, suppress=False):
    exc.__cause__ = cause
    exc.__context__ = context
    exc.__suppress_context__ = suppress or cause is not None
    return exc


class TestFormatErrorChain:
    def test_links_outermost_first(self):
        error = raised(RuntimeError("outer"), cause=TimeoutError("inner"))
        assert format_error_chain(error) == "RuntimeError: outer\ncaused by TimeoutError: inner"

    @pytest.mark.parametrize(
        "make, expected",
        [
            (lambda: ValueError("alone"), "ValueError: alone"),
            (lambda: ValueError(), "ValueError:"),
            (lambda: ValueError("  padded  "), "ValueError:   padded"),  # only the ends of the link
            (lambda: raised(ValueError("a"), cause=KeyError("c"), context=OSError("ctx")), "ValueError: a\ncaused by KeyError: 'c'"),
            (lambda: raised(ValueError("a"), context=OSError("ctx")), "ValueError: a\ncaused by OSError: ctx"),
            (lambda: raised(ValueError("a"), context=OSError("ctx"), suppress=True), "ValueError: a"),
            (lambda: raised(Outer.Inner("x")), "Outer.Inner: x"),
        ],
    )
    def test_rendering(self, make, expected):
        assert format_error_chain(make()) == expected

    def test_cycles_render_each_exception_once(self):
        a, b = ValueError("a"), KeyError("b")
        raised(a, cause=b)
        raised(b, cause=a)
        assert format_error_chain(a) == "ValueError: a\ncaused by KeyError: 'b'"
        same = ValueError("self")
        raised(same, cause=same)
        assert format_error_chain(same) == "ValueError: self"

    def test_equal_but_distinct_exceptions_are_both_rendered(self):
        class Same(Exception):
            def __eq__(self, other):
                return True

            __hash__ = object.__hash__

        assert format_error_chain(raised(Same("1"), cause=Same("2"))).count("Same") == 2


@pytest.mark.parametrize(
    "upload_dir, default_dir, filename, expected",
    [
        (None, "/files", "data.csv", "/files/data.csv"),
        ("/work/", "/files", "a/b.py", "/work/a/b.py"),
        ("/tmp//", None, "x.txt", "/tmp/x.txt"),
        ("/", "/files", "x.txt", "/x.txt"),
        ("", "/files", "x.txt", "x.txt"),
        (None, None, "x.txt", "x.txt"),
        (None, "/files", "/abs.txt", "/files//abs.txt"),
        (None, "/files", "../up.txt", "/files/../up.txt"),
    ],
)
def test_build_upload_path(upload_dir, default_dir, filename, expected):
    assert build_upload_path(filename, upload_dir, default_dir) == expected
