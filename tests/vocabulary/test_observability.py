import asyncio
import inspect

import pytest
from opentelemetry import trace
from opentelemetry.trace import StatusCode

from vindra_tools.code_interpreter import observability as obs
from vindra_tools.code_interpreter.observability import SpanAttr, SpanName, set_current_span_attributes, traced

from vocab_support import run_python


@pytest.fixture
def spans(span_exporter):
    yield lambda: list(span_exporter.get_finished_spans())


def by_name(finished):
    return {span.name: span for span in finished}


def test_vocabulary():
    assert [v for k, v in vars(SpanName).items() if not k.startswith("_")] == [
        "zq_sandbox.template.build", "zq_sandbox.sandbox.create", "zq_sandbox.execute_code",
        "zq_sandbox.execute_command", "zq_sandbox.file.upload", "zq_sandbox.file.download",
        "zq_sandbox.sandbox.terminate",
    ]
    assert [v for k, v in vars(SpanAttr).items() if not k.startswith("_")] == [
        "zq_sandbox.backend", "zq_sandbox.sandbox_id", "zq_sandbox.template_id", "zq_sandbox.file_path",
        "zq_sandbox.file_count", "zq_sandbox.total_bytes", "zq_sandbox.status",
    ]
    assert obs._TRACING_AVAILABLE is True


class Sandbox:
    """A stand-in backend whose operations are traced where they are defined."""

    @traced(SpanName.EXECUTE_CODE, **{SpanAttr.BACKEND: "e2b", SpanAttr.SANDBOX_ID: None})
    async def execute_code(self, code: str, timeout: float | None = None) -> str:
        """Run code."""
        set_current_span_attributes(**{SpanAttr.FILE_COUNT: 0, SpanAttr.SANDBOX_ID: None})
        await self.upload(["a", "b"])
        set_current_span_attributes(**{SpanAttr.STATUS: "success"})
        return code.upper()

    @traced(SpanName.UPLOAD)
    async def upload(self, files):
        await asyncio.sleep(0)
        set_current_span_attributes(**{SpanAttr.FILE_COUNT: len(files), SpanAttr.TOTAL_BYTES: 0})

    @traced(SpanName.DOWNLOAD, **{SpanAttr.BACKEND: "bedrock"})
    def download_file(self, file_path, *, timeout=30):
        set_current_span_attributes(**{SpanAttr.FILE_PATH: file_path, SpanAttr.STATUS: "", "flag": False})
        return b"bytes"


class TestWrappers:
    def test_identity_signature_and_binding(self):
        assert inspect.iscoroutinefunction(Sandbox.execute_code)
        assert not inspect.iscoroutinefunction(Sandbox.download_file)
        wrapped = Sandbox.execute_code
        assert (wrapped.__name__, wrapped.__qualname__, wrapped.__doc__, wrapped.__module__) == (
            "execute_code", "Sandbox.execute_code", "Run code.", __name__,
        )
        assert str(inspect.signature(wrapped)) == "(self, code: str, timeout: float | None = None) -> str"
        assert wrapped.__annotations__ == wrapped.__wrapped__.__annotations__

        def plain():
            pass

        plain.marker = "kept"
        assert traced(SpanName.CREATE)(plain).marker == "kept"

    async def _run(self):
        return await Sandbox().execute_code("print(1)")

    @pytest.mark.asyncio
    async def test_async_spans_nest_and_carry_attributes_in_order(self, spans):
        assert await Sandbox().execute_code("print(1)") == "PRINT(1)"
        found = by_name(spans())
        outer, inner = found[SpanName.EXECUTE_CODE], found[SpanName.UPLOAD]
        assert inner.parent.span_id == outer.context.span_id
        assert outer.parent is None
        # Static first, then from the body; absent values skipped; set after the inner
        # call returned goes to the outer span.
        assert list(outer.attributes.items()) == [
            (SpanAttr.BACKEND, "e2b"), (SpanAttr.FILE_COUNT, 0), (SpanAttr.STATUS, "success"),
        ]
        assert dict(inner.attributes) == {SpanAttr.FILE_COUNT: 2, SpanAttr.TOTAL_BYTES: 0}

    def test_sync_span_sets_falsy_values(self, spans):
        assert Sandbox().download_file("/files/a.csv", timeout=5) == b"bytes"
        (span,) = spans()
        assert span.name == SpanName.DOWNLOAD
        assert dict(span.attributes) == {
            SpanAttr.BACKEND: "bedrock", SpanAttr.FILE_PATH: "/files/a.csv", SpanAttr.STATUS: "", "flag": False,
        }

    @pytest.mark.asyncio
    async def test_errors_pass_through_and_fail_the_span(self, spans):
        boom = KeyError("missing")

        @traced(SpanName.CREATE)
        async def create():
            await asyncio.sleep(0)
            raise boom

        @traced(SpanName.TERMINATE)
        def terminate():
            raise boom

        for call in (create, terminate):
            with pytest.raises(KeyError) as info:
                result = call()
                if inspect.isawaitable(result):
                    await result
            assert info.value is boom
        finished = spans()
        assert [s.name for s in finished] == [SpanName.CREATE, SpanName.TERMINATE]
        for span in finished:
            assert span.status.status_code is StatusCode.ERROR
            assert [e.name for e in span.events] == ["exception"]
        assert not trace.get_current_span().is_recording()

    @pytest.mark.asyncio
    async def test_cancellation_passes_through_and_ends_the_span(self, spans):
        started = asyncio.Event()

        @traced(SpanName.EXECUTE_CODE)
        async def run():
            started.set()
            await asyncio.sleep(30)

        task = asyncio.create_task(run())
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # Only ended spans are exported: the cancellation closed the operation's span on its way out.
        assert [s.name for s in spans()] == [SpanName.EXECUTE_CODE]

    @pytest.mark.asyncio
    async def test_span_opens_when_the_coroutine_starts(self, spans):
        @traced(SpanName.EXECUTE_CODE)
        async def run():
            return trace.get_current_span()

        never = run()
        pending = run()
        Sandbox().download_file("/x")
        inside = await pending
        never.close()
        finished = spans()
        assert [s.name for s in finished] == [SpanName.DOWNLOAD, SpanName.EXECUTE_CODE]
        assert finished[1].start_time >= finished[0].end_time
        assert inside.get_span_context().span_id == finished[1].context.span_id

    @pytest.mark.asyncio
    async def test_plain_function_returning_an_awaitable_gets_the_sync_wrapper(self, spans):
        async def work():
            await asyncio.sleep(0)
            set_current_span_attributes(late=True)
            return "done"

        @traced(SpanName.EXECUTE_COMMAND)
        def start():
            return work()

        assert not inspect.iscoroutinefunction(start)
        awaitable = start()
        assert [s.name for s in spans()] == [SpanName.EXECUTE_COMMAND]  # already ended
        assert await awaitable == "done"
        assert "late" not in spans()[0].attributes

    @pytest.mark.asyncio
    async def test_concurrent_operations_keep_their_own_spans(self, spans):
        @traced(SpanName.EXECUTE_CODE)
        async def run(label, delay):
            await asyncio.sleep(delay)
            set_current_span_attributes(**{SpanAttr.SANDBOX_ID: label})
            await asyncio.sleep(delay)
            return label

        assert await asyncio.gather(run("a", 0.02), run("b", 0.01)) == ["a", "b"]
        assert sorted(s.attributes[SpanAttr.SANDBOX_ID] for s in spans()) == ["a", "b"]
        assert all(s.parent is None for s in spans())


class TestCurrentSpanAttributes:
    def test_annotates_the_host_span_outside_wrapped_operations(self, spans):
        tracer = trace.get_tracer("host")
        with tracer.start_as_current_span("host-span"):
            set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "sb-1", SpanAttr.STATUS: None})
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "no span"})  # nothing current: no effect
        (span,) = spans()
        assert dict(span.attributes) == {SpanAttr.SANDBOX_ID: "sb-1"}

    def test_absent_value_keeps_the_earlier_value(self, spans):
        with trace.get_tracer("host").start_as_current_span("host-span"):
            set_current_span_attributes(**{SpanAttr.STATUS: "error"})
            set_current_span_attributes(**{SpanAttr.STATUS: None})
        assert spans()[0].attributes[SpanAttr.STATUS] == "error"

    def test_start_span_yields_the_open_span(self, spans):
        with obs._start_span(SpanName.TERMINATE, **{SpanAttr.BACKEND: "e2b"}) as span:
            assert span is trace.get_current_span()
            assert span.is_recording()
        assert spans()[0].attributes[SpanAttr.BACKEND] == "e2b"


class TestReplacedScope:
    # The wrappers take the span scope's steps themselves while `_start_span` is the
    # module's own; a replaced scope class or a replaced method is used instead.
    @staticmethod
    def operations():
        @traced(SpanName.CREATE, k="v")
        def sync_op():
            return "sync"

        @traced(SpanName.TERMINATE)
        async def async_op():
            return "async"

        return sync_op, async_op

    def test_a_replaced_scope_class_is_used(self, spans, monkeypatch):
        calls = []

        class Scope:
            def __init__(self, name, **attrs):
                calls.append(("init", name, attrs))

            def __enter__(self):
                calls.append("enter")

            def __exit__(self, *exc):
                calls.append("exit")
                return False

        monkeypatch.setattr(obs, "_start_span", Scope)
        sync_op, async_op = self.operations()
        assert sync_op() == "sync" and asyncio.run(async_op()) == "async"
        assert calls == [("init", SpanName.CREATE, {"k": "v"}), "enter", "exit",
                         ("init", SpanName.TERMINATE, {}), "enter", "exit"]
        assert spans() == []

    @pytest.mark.parametrize("method", ["__init__", "__enter__", "__exit__"])
    def test_a_replaced_scope_method_is_used(self, spans, monkeypatch, method):
        calls = []
        original = getattr(obs._start_span, method)

        def replaced(self, *args, **kwargs):
            calls.append(method)
            return original(self, *args, **kwargs)

        monkeypatch.setattr(obs._start_span, method, replaced)
        sync_op, async_op = self.operations()
        assert sync_op() == "sync" and asyncio.run(async_op()) == "async"
        assert calls == [method, method]
        assert [span.name for span in spans()] == [SpanName.CREATE, SpanName.TERMINATE]


class TestFacilityErrors:
    def test_failing_span_start_stops_the_call(self, monkeypatch):
        calls = []

        class BrokenTracer:
            def start_as_current_span(self, name):
                raise RuntimeError("tracer broke")

        monkeypatch.setattr(obs, "_tracer", BrokenTracer())
        with pytest.raises(RuntimeError, match="tracer broke"):
            traced(SpanName.CREATE)(lambda: calls.append(1))()
        assert calls == []

    def test_failing_static_attribute_closes_the_span(self, spans, monkeypatch):
        calls = []

        def broken(span, attrs):
            raise ValueError("bad attribute")

        monkeypatch.setattr(obs, "_apply_attrs", broken)
        with pytest.raises(ValueError, match="bad attribute"):
            traced(SpanName.CREATE, k="v")(lambda: calls.append(1))()
        assert calls == []
        (span,) = spans()
        assert span.status.status_code is StatusCode.ERROR
        assert not trace.get_current_span().is_recording()


OPERATIONS = """
import asyncio, inspect
from vindra_tools.code_interpreter import observability as obs

@obs.traced(obs.SpanName.EXECUTE_CODE, **{obs.SpanAttr.BACKEND: "e2b"})
async def run(x):
    obs.set_current_span_attributes(**{obs.SpanAttr.STATUS: "success"})
    return x * 2

@obs.traced(obs.SpanName.TERMINATE)
def fail():
    raise LookupError("gone")

assert inspect.iscoroutinefunction(run)
assert asyncio.run(run(21)) == 42
try:
    fail()
except LookupError as exc:
    assert str(exc) == "gone"
else:
    raise AssertionError("error swallowed")
with obs._start_span("x", k="v") as span:
    pass
"""


class TestWithoutTracing:
    @pytest.mark.parametrize(
        "block",
        [
            "sys.modules['opentelemetry'] = None",
            # A broken installation: importing it raises an ordinary error.
            "class B:\n    def find_spec(self, name, path=None, target=None):\n"
            "        if name.split('.')[0] == 'opentelemetry': raise RuntimeError('broken install')\n"
            "sys.meta_path.insert(0, B())",
        ],
        ids=["absent", "broken"],
    )
    def test_everything_degrades_to_nothing(self, block):
        run_python(
            "import sys\n" + block + "\n" + OPERATIONS + """
assert obs._TRACING_AVAILABLE is False and obs.trace is None and obs._tracer is None
assert span is None
def unreachable(*args):
    raise AssertionError("attributes handled with tracing off")
obs._apply_attrs = unreachable
obs.set_current_span_attributes(k="v")
assert asyncio.run(run(1)) == 2
assert not [m for m, v in sys.modules.items() if m.startswith("opentelemetry") and v is not None]
"""
        )

    def test_no_provider_gives_non_recording_spans(self):
        run_python(
            OPERATIONS + """
from opentelemetry import trace
assert obs._TRACING_AVAILABLE is True
assert span is not None and not span.is_recording()
applied = []
real = obs._apply_attrs
obs._apply_attrs = lambda span, attrs: applied.append(dict(attrs)) or real(span, attrs)

@obs.traced(obs.SpanName.CREATE, static=1)
def create():
    assert not trace.get_current_span().is_recording()
    obs.set_current_span_attributes(k="v")  # stops at the recording test

create()
assert applied == [{"static": 1}], applied
"""
        )

    def test_interrupt_while_loading_fails_the_import(self):
        run_python(
            """
import sys
class Interrupting:
    def find_spec(self, name, path=None, target=None):
        if name.split('.')[0] == 'opentelemetry':
            raise KeyboardInterrupt
sys.meta_path.insert(0, Interrupting())
try:
    import vindra_tools.code_interpreter.observability
except KeyboardInterrupt:
    pass
else:
    raise AssertionError("interrupt swallowed")
"""
        )
