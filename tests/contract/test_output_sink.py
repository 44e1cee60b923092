import gc
import sys

import pytest

from vindra_tools.code_interpreter.code_sandbox import utils
from vindra_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink

BUDGET = 262144
NOTICE = "[... earlier output truncated, keeping the last 256K characters ...]"


def sink_of(*lines):
    sink = BoundedOutputSink()
    for line in lines:
        sink.append(line)
    return sink


def test_constants():
    assert utils._MAX_STREAMED_OUTPUT_CHARS == BUDGET
    assert utils._OUTPUT_TRUNCATED == NOTICE


@pytest.mark.parametrize(
    "lines, rendered",
    [
        ([], ""),
        (["a", "b"], "a\nb"),
        (["", "", "x"], "\n\nx"),
        (["x" * (BUDGET - 1)], "x" * (BUDGET - 1)),  # counts exactly the budget: kept whole
        (["x" * (BUDGET - 1), ""], NOTICE + "\n"),  # one over: the long line goes
        (["y" * 300000], "y" * 300000),  # alone over the budget: kept, nothing dropped
        (["y" * 300000, "x"], NOTICE + "\nx"),
    ],
    ids=["empty", "two", "empty-lines", "at-budget", "one-over", "single-long", "long-then-short"],
)
def test_rendering(lines, rendered):
    assert sink_of(*lines).render() == rendered


def test_lines_of_a_hundred_characters():
    lines = [f"{i:0100d}" for i in range(1, 2597)]
    sink = sink_of(*lines[:2595])
    assert sink.render() == "\n".join(lines[:2595])  # 2595 x 101 fits
    sink.append(lines[2595])
    assert sink.render() == NOTICE + "\n" + "\n".join(lines[1:])


def test_characters_are_code_points():
    wide = "\U0001F600" * (BUDGET // 2 - 1)  # 4 bytes each in UTF-8
    sink = sink_of(wide, "é" * (BUDGET // 2 - 1))
    assert sink.render() == wide + "\n" + "é" * (BUDGET // 2 - 1)  # 2 x (BUDGET/2) fits exactly
    sink.append("")
    assert sink.render().startswith(NOTICE)


@pytest.mark.parametrize("text", ["\ud800 lone", "\udfff", "a\x00b", "\U0010FFFF"])
def test_text_survives_as_it_was(text):
    sink = sink_of(text, text)
    assert sink.render() == text + "\n" + text


def test_rendering_does_not_change_the_sink():
    sink = sink_of("a" * BUDGET)
    assert sink.render() == sink.render() == "a" * BUDGET
    sink.append("b")
    first = sink.render()
    assert first == sink.render() == NOTICE + "\nb"
    sink.append("c")
    assert sink.render() == NOTICE + "\nb\nc"  # the notice stays once set


def test_the_same_str_objects_are_kept():
    line = "".join(["shared", " line"])
    sink = sink_of(line)
    before = sys.getrefcount(line)
    del sink
    gc.collect()
    assert sys.getrefcount(line) == before - 1


def test_dropped_lines_are_released():
    class Tracked(str):
        alive = 0

        def __new__(cls, text):
            cls.alive += 1
            return super().__new__(cls, text)

        def __del__(self):
            Tracked.alive -= 1

    sink = BoundedOutputSink()
    for _ in range(10000):
        sink.append(Tracked("z" * 1000))
    assert Tracked.alive == BUDGET // 1001
    del sink
    assert Tracked.alive == 0


def test_only_text_is_accepted():
    sink = BoundedOutputSink()
    with pytest.raises(TypeError):
        sink.append(b"bytes")
    with pytest.raises(TypeError):
        BoundedOutputSink(10)
    assert sink.render() == ""


def test_the_budget_is_read_when_a_sink_is_made(monkeypatch):
    monkeypatch.setattr(utils, "_MAX_STREAMED_OUTPUT_CHARS", 4)
    sink = sink_of("ab", "c", "d")
    assert sink.render() == NOTICE + "\nc\nd"


def test_memory_stays_bounded():
    import tracemalloc

    sink = BoundedOutputSink()
    tracemalloc.start()
    try:
        for i in range(200000):
            sink.append(f"{i:080d}")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The held lines (about 3200 of 80 characters) and their bookkeeping, not 200000 lines.
    assert peak < 2 * (BUDGET + 3300 * 60)
