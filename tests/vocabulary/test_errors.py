import asyncio
import json

import pytest

from vindra_tools.code_interpreter import errors
from vindra_tools.code_interpreter.errors import (
    CodeInterpreterError,
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
    TemplateBuildError,
    _cause_chain,
)

from vocab_support import run_python

STAGES = [
    "SNAPSHOT_RESOLVE", "CREATE", "GET_INFO", "EXECD_PROBE", "JUPYTER_PROBE", "INTERPRETER_INIT",
    "SESSION_START", "PROCESS_START", "TEMPLATE_BUILD", "PACKAGE_INSTALL", "EXECUTION", "TERMINATE",
    "DOWNLOAD", "NOT_INITIALIZED",
]
SUBCLASSES = [TemplateBuildError, SandboxStartError, SandboxExecutionError, SandboxTerminateError]


def raised_from(exc, cause):
    try:
        raise exc from cause
    except BaseException as caught:
        return caught


def raised_while_handling(exc, context):
    try:
        try:
            raise context
        except BaseException:
            raise exc
    except BaseException as caught:
        return caught


def chain(*links):
    """links[0] raised from links[1] raised from ... (explicit causes)."""
    for outer, inner in zip(links, links[1:]):
        outer.__cause__ = inner
    return links[0]


class TestStage:
    def test_members_in_order_with_lower_case_values(self):
        assert [m.name for m in Stage] == STAGES
        assert [m.value for m in Stage] == [n.lower() for n in STAGES]

    def test_member_is_its_value_text(self):
        assert Stage.CREATE == "create"
        assert str(Stage.CREATE) == "create"
        assert f"{Stage.CREATE}" == "create"
        assert "stage {}".format(Stage.CREATE) == "stage create"
        assert {"create": 1}[Stage.CREATE] == 1
        assert json.dumps({"error_code": Stage.TERMINATE}) == '{"error_code": "terminate"}'
        assert Stage("download") is Stage.DOWNLOAD


class TestConstruction:
    @pytest.mark.parametrize("cls", [CodeInterpreterError, *SUBCLASSES])
    def test_text_is_the_message_and_attributes_are_kept(self, cls):
        classify = lambda exc: False  # noqa: E731
        err = cls("sandbox went away", stage=Stage.CREATE, classifier=classify)
        assert str(err) == "sandbox went away"
        assert err.args == ("sandbox went away",)
        assert err.stage is Stage.CREATE
        assert err._classifier is classify
        assert isinstance(err, RuntimeError)
        with pytest.raises(CodeInterpreterError):
            raise err

    @pytest.mark.parametrize(
        "call",
        [
            lambda: CodeInterpreterError("m"),  # stage is required
            lambda: CodeInterpreterError("m", Stage.CREATE),  # and keyword-only
            lambda: SandboxStartError(stage=Stage.CREATE),  # message is required
            lambda: SandboxStartError("m", stage=Stage.CREATE, retries=3),
        ],
    )
    def test_bad_arguments_are_type_errors(self, call):
        with pytest.raises(TypeError):
            call()

    def test_stage_is_stored_unchanged(self):
        assert CodeInterpreterError("m", stage="whatever").stage == "whatever"
        assert CodeInterpreterError("m", stage=None).stage is None

    def test_subclasses_derive_directly_from_the_base(self):
        for cls in [*SUBCLASSES, SandboxNotInitializedError]:
            assert cls.__bases__ == (CodeInterpreterError,)
        assert CodeInterpreterError.__bases__ == (RuntimeError,)


class TestNotInitialized:
    def test_defaults(self):
        err = SandboxNotInitializedError()
        assert str(err) == "Sandbox is not initialized"
        assert err.stage is Stage.NOT_INITIALIZED
        assert err._classifier is None

    def test_passed_stage_is_dropped(self):
        err = SandboxNotInitializedError("Sandbox is not started", stage=Stage.CREATE)
        assert str(err) == "Sandbox is not started"
        assert err.stage is Stage.NOT_INITIALIZED

    def test_classifier_is_stored_and_applied(self):
        err = SandboxNotInitializedError(classifier=lambda exc: isinstance(exc, SandboxNotInitializedError))
        assert err.transient is True

    def test_other_keywords_are_refused(self):
        with pytest.raises(TypeError):
            SandboxNotInitializedError(retries=1)


class TestDefaultClassifier:
    @pytest.mark.parametrize(
        "build, expected",
        [
            (lambda: SandboxStartError("m", stage=Stage.CREATE), False),
            (lambda: raised_from(SandboxStartError("m", stage=Stage.CREATE), ConnectionError("refused")), True),
            (lambda: raised_from(SandboxStartError("m", stage=Stage.CREATE), ConnectionResetError()), True),
            (lambda: raised_from(SandboxStartError("m", stage=Stage.CREATE), asyncio.TimeoutError()), True),
            (lambda: raised_from(SandboxStartError("m", stage=Stage.CREATE), ValueError("bad")), False),
            # The implicit context is never walked.
            (lambda: raised_while_handling(SandboxStartError("m", stage=Stage.CREATE), ConnectionError()), False),
            (
                lambda: chain(
                    SandboxStartError("m", stage=Stage.CREATE), RuntimeError("sdk wrapper"), TimeoutError("deep")
                ),
                True,
            ),
        ],
        ids=["no-cause", "connection", "reset", "deadline", "value", "context-only", "three-deep"],
    )
    def test_verdict(self, base_sandbox, build, expected):
        err = build()
        assert err.transient is expected

    def test_the_base_contract_is_looked_up_when_applied(self, base_sandbox, monkeypatch):
        err = raised_from(SandboxStartError("m", stage=Stage.CREATE), KeyError("x"))
        assert err.transient is False
        monkeypatch.setattr(
            base_sandbox, "_is_transient_create_error", classmethod(lambda cls, exc: isinstance(exc, KeyError))
        )
        assert err.transient is True

    @pytest.mark.parametrize(
        "exc, expected", [(TimeoutError(), True), (ConnectionAbortedError(), True), (OSError(), False)]
    )
    def test_default_classifier_answers_a_boolean(self, base_sandbox, exc, expected):
        assert errors._default_classifier(exc) is expected

    def test_importing_the_taxonomy_loads_no_other_module(self):
        run_python(
            """
            import sys
            import vindra_tools.code_interpreter.errors
            loaded = sorted(n for n in sys.modules if n.startswith("vindra_tools"))
            assert loaded == ["vindra_tools", "vindra_tools.code_interpreter",
                              "vindra_tools.code_interpreter.errors"], loaded
            """
        )


class TestClassifierWalk:
    def test_classifier_sees_each_link_outermost_first(self):
        seen = []

        def classify(exc):
            seen.append(exc)
            return isinstance(exc, TimeoutError)

        mid, inner = RuntimeError("mid"), TimeoutError("inner")
        err = chain(SandboxStartError("m", stage=Stage.CREATE, classifier=classify), mid, inner)
        assert err.transient is True
        assert seen == [err, mid, inner]
        # Nothing is cached: a second read classifies again.
        assert err.transient is True
        assert len(seen) == 6

    def test_walk_stops_at_the_first_transient_link(self):
        seen = []
        err = chain(
            SandboxStartError("m", stage=Stage.CREATE, classifier=lambda e: seen.append(e) or True),
            TimeoutError(),
        )
        assert err.transient is True
        assert seen == [err]

    @pytest.mark.parametrize("verdict, expected", [("yes", True), (1, True), (0, False), ("", False), (None, False)])
    def test_verdict_counts_by_truth_value(self, verdict, expected):
        err = SandboxStartError("m", stage=Stage.CREATE, classifier=lambda exc: verdict)
        assert err.transient is expected

    def test_raising_classifier_makes_every_read_raise(self):
        boom = LookupError("classifier broke")

        def classify(exc):
            raise boom

        err = SandboxStartError("m", stage=Stage.CREATE, classifier=classify)
        for _ in range(2):
            with pytest.raises(LookupError) as info:
                err.transient
            assert info.value is boom

    def test_cause_attached_after_construction_counts(self):
        err = SandboxStartError("m", stage=Stage.CREATE, classifier=lambda e: isinstance(e, ConnectionError))
        assert err.transient is False
        err.__cause__ = ConnectionError()
        assert err.transient is True

    def test_cyclic_chain_ends(self):
        a, b = ValueError("a"), ValueError("b")
        err = chain(SandboxStartError("m", stage=Stage.CREATE, classifier=lambda e: False), a, b)
        b.__cause__ = a
        assert err.transient is False


class TestCauseChain:
    def test_own_cause_is_yielded_once(self):
        exc = ValueError("self")
        exc.__cause__ = exc
        assert list(_cause_chain(exc)) == [exc]

    def test_mutual_causes_are_each_yielded_once(self):
        a, b = ValueError("a"), ValueError("b")
        a.__cause__, b.__cause__ = b, a
        assert list(_cause_chain(a)) == [a, b]

    def test_nothing_yields_nothing(self):
        assert list(_cause_chain(None)) == []

    def test_walk_is_lazy_and_ignores_context(self):
        outer, inner = ValueError("outer"), KeyError("inner")
        outer.__context__ = RuntimeError("context")
        walk = iter(_cause_chain(outer))
        assert next(walk) is outer
        outer.__cause__ = inner  # read only when the next link is asked for
        assert next(walk) is inner
        with pytest.raises(StopIteration):
            next(walk)
        with pytest.raises(StopIteration):
            next(walk)


# Crossing a process boundary: pickle, copy and deepcopy.

def only_timeouts(exc):
    return isinstance(exc, TimeoutError)


class Unpicklable(Exception):
    def __init__(self, text):
        super().__init__(text)
        self.lock = __import__("threading").Lock()


def pickle_trip(err):
    import pickle
    return pickle.loads(pickle.dumps(err))


def copy_trip(err):
    import copy
    return copy.copy(err)


def deepcopy_trip(err):
    import copy
    return copy.deepcopy(err)


TRIPS = [pickle_trip, copy_trip, deepcopy_trip]


def make_errors():
    start = raised_from(SandboxStartError("no sandbox", stage=Stage.CREATE, classifier=only_timeouts),
                        TimeoutError("service slow"))
    start.sandbox_id = "sbx-1"
    start.add_note("attempt 3")
    not_ready = SandboxNotInitializedError()
    plain = CodeInterpreterError("base", stage=Stage.DOWNLOAD)
    return [start, not_ready, plain] + [cls("sub", stage=Stage.EXECUTION) for cls in SUBCLASSES]


@pytest.mark.parametrize("trip", TRIPS)
def test_every_error_survives_pickle_and_copies(trip):
    for err in make_errors():
        back = trip(err)
        assert back is not err and type(back) is type(err)
        assert (str(back), back.args, back.stage) == (str(err), err.args, err.stage)
        assert back.transient == err.transient
        assert back.__dict__.keys() == err.__dict__.keys()
        if err.__cause__ is not None:
            assert type(back.__cause__) is type(err.__cause__) and str(back.__cause__) == str(err.__cause__)
            assert back.__suppress_context__
    start = trip(make_errors()[0])
    assert start.sandbox_id == "sbx-1" and start.__notes__ == ["attempt 3"]
    assert start._classifier is only_timeouts and start.transient


def test_what_cannot_be_pickled_is_replaced_not_fatal():
    err = raised_from(SandboxStartError("no sandbox", stage=Stage.CREATE, classifier=lambda exc: True),
                      Unpicklable("socket gone"))
    back = pickle_trip(err)
    # The lambda cannot cross; the default classifier judges instead.
    assert back._classifier is None and back.transient is False
    assert type(back.__cause__) is RuntimeError
    assert str(back.__cause__) == "test_errors.Unpicklable: socket gone"
    # A copy made in-process keeps both as they are.
    same = copy_trip(err)
    assert same.transient is True and same.__cause__ is err.__cause__


def fail_in_worker():
    raise raised_from(SandboxStartError("worker failed", stage=Stage.CREATE), ConnectionError("refused"))


def test_an_error_raised_in_a_process_pool_arrives_as_itself():
    import concurrent.futures
    import multiprocessing
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("fork")) as pool:
        with pytest.raises(SandboxStartError, match="worker failed") as caught:
            pool.submit(fail_in_worker).result(timeout=60)
    # The pool replaces the cause with the worker's traceback text.
    assert caught.value.stage is Stage.CREATE and "ConnectionError: refused" in str(caught.value.__cause__)
