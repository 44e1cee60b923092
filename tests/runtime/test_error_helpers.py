"""Error helpers: chaining, ordinary-error catch, logging, deprecation warnings."""

import asyncio
import logging
import warnings

import pytest

from vindra_tools import _testing as t


def test_raise_from_sets_cause_context_and_suppression_like_python():
    cause = KeyError("inner")
    with pytest.raises(ValueError) as info:
        t.raise_from_cause(ValueError("outer"), cause)
    err = info.value
    assert err.__cause__ is cause and err.__context__ is cause and err.__suppress_context__

    context = OSError("handled")
    with pytest.raises(ValueError) as info:
        t.raise_from_none(ValueError("outer"), context)
    err = info.value
    assert err.__cause__ is None and err.__context__ is context and err.__suppress_context__


@pytest.mark.parametrize("exc", [ValueError("v"), OSError("o"), TimeoutError()])
def test_ordinary_errors_are_caught(exc):
    def fails():
        raise exc

    assert t.classify(fails) == ("ordinary", exc)
    assert t.classify(lambda: None) == ("none", None)


@pytest.mark.parametrize(
    "exc", [asyncio.CancelledError("c"), KeyboardInterrupt(), SystemExit(3), GeneratorExit()]
)
def test_ordinary_error_catch_lets_the_others_pass_unchanged(exc):
    def fails():
        raise exc

    with pytest.raises(BaseException) as info:
        t.classify(fails)
    assert info.value is exc


def test_logging_with_exception_and_extra_fields(caplog):
    logger = logging.getLogger("vindra_tools.test")
    err = RuntimeError("failed")
    with caplog.at_level(logging.WARNING, logger="vindra_tools.test"):
        t.log_failure(logger, "something failed", err, {"error_code": "create"})
        t.log_failure(logger, "plain")
    first, second = [r for r in caplog.records if r.name == "vindra_tools.test"]
    assert first.getMessage() == "something failed" and first.exc_info[1] is err
    assert first.error_code == "create"
    assert second.exc_info is None and not hasattr(second, "error_code")


def test_deprecation_warning_points_at_the_caller():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t.deprecated("use something else")  # the line the warning must name
    # The record is process-wide: the servers other tests run in threads of this process may
    # warn meanwhile. Only a deprecation that names this file can come from the call above.
    mine = [w for w in caught if w.category is DeprecationWarning and w.filename == __file__]
    assert len(mine) == 1, [(w.category.__name__, str(w.message), w.filename) for w in caught]
    (w,) = mine
    assert str(w.message) == "use something else"
    with open(__file__) as f:
        assert "the line the warning must name" in f.readlines()[w.lineno - 1]
