"""BoundedOutputSink against a straightforward Python sink, as ratios measured in one run.

Two workloads: 1M lines of 80 characters, and 10k lines of 100k characters. Each
implementation appends every line and renders once; the best of several repeats is
kept. Peak memory is measured separately with tracemalloc while appending fresh
strings (so dropped lines can actually be freed); it covers Python objects, and the
extension's per-line bookkeeping (a pointer and a length per held line) is added
from the number of lines held.

    PYTHONPATH=build/<dir> python bench/bench_output_sink.py
"""

import resource
import time
import tracemalloc
from collections import deque

from vindra_tools.code_interpreter.code_sandbox import utils
from vindra_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink

MAX = utils._MAX_STREAMED_OUTPUT_CHARS
NOTICE = utils._OUTPUT_TRUNCATED
REPEATS = 5


class PythonSink:
    """The baseline: a deque of strings with a running size."""

    __slots__ = ("_lines", "_size", "_truncated")

    def __init__(self):
        self._lines = deque()
        self._size = 0
        self._truncated = False

    def append(self, line):
        self._lines.append(line)
        self._size += len(line) + 1
        while self._size > MAX and len(self._lines) > 1:
            self._size -= len(self._lines.popleft()) + 1
            self._truncated = True

    def render(self):
        if not self._lines:
            return ""
        body = "\n".join(self._lines)
        return f"{NOTICE}\n{body}" if self._truncated else body


def pool_lines(count, width, distinct):
    pool = [(f"{i:d}:" * width)[:width] for i in range(distinct)]
    return [pool[i % distinct] for i in range(count)]


def fill(make_sink, lines):
    sink = make_sink()
    append = sink.append
    for line in lines:
        append(line)
    return sink.render()


def best(make_sink, lines):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fill(make_sink, lines)
        times.append(time.perf_counter() - start)
    return min(times)


def peak_memory(make_sink, count, width):
    """Peak traced memory while appending `count` fresh lines of `width` characters."""
    stem = "x" * (width - 12)
    tracemalloc.start()
    try:
        sink = make_sink()
        append = sink.append
        for i in range(count):
            append(f"{stem}{i:012d}")
        rendered = sink.render()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The notice heads the rendering once lines were dropped; it is not a held line.
    held = rendered.count("\n") + 1 - rendered.startswith(NOTICE + "\n")
    return peak, held


def main():
    workloads = [
        ("1M lines x 80 chars", 1_000_000, 80, 4096),
        ("10k lines x 100k chars", 10_000, 100_000, 16),
    ]
    for label, count, width, distinct in workloads:
        lines = pool_lines(count, width, distinct)
        assert fill(BoundedOutputSink, lines) == fill(PythonSink, lines)
        cpp = best(BoundedOutputSink, lines)
        py = best(PythonSink, lines)
        mem_count = min(count, 200_000)
        cpp_peak, held = peak_memory(BoundedOutputSink, mem_count, width)
        py_peak, _ = peak_memory(PythonSink, mem_count, width)
        cpp_peak += held * 16  # the extension's pointer and length per held line
        print(f"{label}:")
        print(f"  BoundedOutputSink {cpp * 1e3:9.1f} ms   python deque {py * 1e3:9.1f} ms   ratio {py / cpp:5.1f}x")
        print(f"  peak memory over {mem_count} fresh lines: BoundedOutputSink {cpp_peak / 1e6:.2f} MB, "
              f"python deque {py_peak / 1e6:.2f} MB ({held} lines held; budget {MAX} characters)")
    print(f"process max RSS: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
