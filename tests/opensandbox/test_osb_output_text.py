"""The result's text of a run, built straight from the SDK's messages: exactly the text the
SDK's `Execution.text` (code) and the join of the messages' lines (stderr, commands) give,
over every kind of text, and without a copy per line or a second copy of the whole."""
import tracemalloc

import pytest
from opensandbox.models.execd import Execution, ExecutionResult, OutputMessage

from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus

from osb_support import execution, ready_instance

aio = pytest.mark.asyncio

TEXTS = {
    "none": [],
    "one empty": [""],
    "empties": ["", "", ""],
    "only line feeds": ["\n", "\n\n", "\n"],
    "lines": ["hello\n", "world\n"],
    "one line": ["hello\n\n"],
    "one line kept as it is": ["hello"],
    "without ends": ["a", "b", "", "c"],
    "crlf": ["a\r\n", "b\r\n", "\r\n"],
    "crlf across messages": ["a\r", "\nb\r", "\r\n", "c"],
    "lone cr": ["a\rb", "\r", "c\r\r\n", "\r"],
    "cr then empty then lf": ["a\r", "", "\nb"],
    "inner line feeds": ["a\nb\n\n", "\nc"],
    "nul characters": ["\x00", "a", "\x00\n"],
    "latin-1": ["caf\xe9\n", "ascii\n"],
    "two-byte": ["\u0101\n", "caf\xe9", "x"],
    "non-BMP": ["\U0001f600\n", "\u0101", "a\n"],
    "lone surrogates": ["\ud800\n", "x\udfff", "\n"],
    "wide only in the stripped tail": ["a", "\n\n"],
    "line ends after the last text": ["a\u0101\r", "\r\n", "\n", ""],
}
RESULTS = {
    "no results": [],
    "results": ["42\n", "", None, "\n", "\U0001f600 x\n\n"],
}


def lines_joined(texts):
    return "\n".join(t.rstrip("\n") for t in texts)


def record(texts, results=(), *, code=True, stderr=()):
    ex = execution(texts, stderr, exit_code=0, code=code)
    for text in results:
        ex.add_result(ExecutionResult(text=text, timestamp=0))
    return ex


def same(got, expected):
    # Equal str are of the same kind too (str equality compares kinds first).
    return type(got) is str and got == expected


@aio
@pytest.mark.parametrize("results", RESULTS.values(), ids=RESULTS.keys())
@pytest.mark.parametrize("code", [True, False], ids=["code", "command"])
@pytest.mark.parametrize("texts", TEXTS.values(), ids=TEXTS.keys())
async def test_code_output_is_the_sdk_text(service, texts, code, results):
    sandbox = ready_instance(service)
    ex = record(texts, results, code=code, stderr=texts[::-1])
    expected = ex.text

    async def run(_code, _handlers):
        return ex

    service.codes = run
    result = await sandbox.execute_code("print()")
    assert result.status is ExecutionStatus.SUCCESS
    assert same(result.stdout, expected), (result.stdout, expected)
    assert same(result.stderr, lines_joined(texts[::-1]))


@aio
@pytest.mark.parametrize("texts", TEXTS.values(), ids=TEXTS.keys())
async def test_command_output_is_the_lines_joined(service, texts):
    sandbox = ready_instance(service)

    async def run(_command, _opts):
        return record(texts, code=False, stderr=texts[1:])

    service.commands = run
    result = await sandbox.execute_command("true")
    assert result.status is ExecutionStatus.SUCCESS
    assert same(result.stdout, lines_joined(texts)) and same(result.stderr, lines_joined(texts[1:]))


class Shouting(str):
    def rstrip(self, chars=None):
        return self.upper()


class OwnText(Execution):
    @property
    def text(self):
        return "its own text"


@aio
async def test_texts_that_are_no_plain_str_take_their_own_route(service):
    sandbox = ready_instance(service)
    ex = record(["a\n"], code=False)
    ex.logs.stdout.append(OutputMessage.model_construct(text=Shouting("b\n"), timestamp=0))
    service.commands = lambda _command, _opts: _answer(ex)
    result = await sandbox.execute_command("true")
    assert result.stdout == "a\nB\n"

    ex.logs.stdout.append(OutputMessage.model_construct(text=b"c\n", timestamp=0))
    result = await sandbox.execute_command("true")
    assert result.status is ExecutionStatus.ERROR and "bytes-like object is required" in result.error

    own = OwnText()
    own.logs.add_stdout(OutputMessage(text="ignored\n", timestamp=0))
    service.codes = lambda _code, _handlers: _answer(own)
    assert (await sandbox.execute_code("1")).stdout == "its own text"

    subclass_text = record(["x\r\n"])
    subclass_text.logs.stdout.append(OutputMessage.model_construct(text=Shouting("y\n"), timestamp=0))
    service.codes = lambda _code, _handlers: _answer(subclass_text)
    assert (await sandbox.execute_code("1")).stdout == subclass_text.text == "x\ny"


async def _answer(value):
    return value


LINE = "x" * 99 + "\n"
LINES = 20_000


@aio
@pytest.mark.parametrize("path", ["code", "command"])
async def test_large_output_costs_about_one_copy(service, path):
    """The memory the result's text needs on top of the SDK's record stays near one copy of the
    output: no copy per line, no second whole copy."""
    sandbox = ready_instance(service)
    ex = record([LINE] * LINES, code=path == "code", stderr=[LINE] * LINES)
    size = len(LINE) * LINES  # characters of each stream, one byte each

    async def run(*_):
        return ex

    service.codes = service.commands = run
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        if path == "code":
            result = await sandbox.execute_code("print()")
        else:
            result = await sandbox.execute_command("true")
        peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    assert len(result.stdout) == size - 1 or len(result.stdout) == size - LINES
    # Both streams' texts are kept (stdout and stderr): two copies, and some slack.
    assert peak <= 2.3 * size, peak / size
