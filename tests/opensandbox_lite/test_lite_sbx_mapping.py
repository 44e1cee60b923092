"""How relayed lines and the relay's report become the result, for reports and lines the
real relay rarely or never writes. The scripted SDK handle feeds the SDK's own event
dispatcher, so the handlers, logs and exit codes are those the SDK makes."""
import json
import logging

import pytest

from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import _decode_line, _joined
from opensandbox.exceptions import SandboxApiException
from opensandbox.models.execd import OutputMessage

from lite_sbx_support import REPORT_MARK, dispatch, event, nonce_of, relay_events, scripted_lite

aio = pytest.mark.asyncio
LOGGER = "vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox"


@pytest.mark.parametrize("text, line", [
    ('"plain"', "plain"),
    ('"caf\\u00e9 \\r\\t \\"q\\" \\\\"\n', 'caf\u00e9 \r\t "q" \\'),
    ('""\n\n', ""),
    ('"not json', '"not json'),
    ('"two" "strings"\n', '"two" "strings"'),
    ("Traceback (most recent call last):\n", "Traceback (most recent call last):"),
    ("  \n", "  "),
    ("", ""),
])
def test_decode_line(text, line):
    assert _decode_line(text) == line


def test_joined():
    messages = [OutputMessage(text=t, timestamp=0) for t in ("a\n", "b\n\n", "", "c")]
    assert _joined(messages) == "a\nb\n\nc"
    assert _joined(None) == _joined([]) == ""


def run_with(report=None, *, out=(), err=(), exit_code=0, extra_err=()):
    """A scripted relay run: lines encoded as the relay encodes them, then the report."""
    def answer(command, opts):
        nonce = nonce_of(command)
        events = relay_events(nonce, out=[json.dumps(t) for t in out], err=[json.dumps(t) for t in err],
                              report=report, exit_code=exit_code)
        # Lines that are not relayed output, just before the report line.
        tail = [event("stderr", text=t.replace("{nonce}", nonce)) for t in extra_err]
        cut = len(events) - (2 if report is not None else 1)
        return events[:cut] + tail + events[cut:]
    return answer


DIED = ("The Python interpreter exited while running this code. It was restarted, so variables and imports from "
        "earlier calls are gone.")


@pytest.mark.parametrize("answer, status, error, stdout, stderr", [
    (run_with({"result": "2"}, out=["a\rb", "caf\u00e9"], err=["warn"]), "success", "", "a\rb\ncaf\u00e9\n2", "warn"),
    (run_with({}), "success", "", "", ""),
    (run_with({"result": ""}, out=["x"]), "success", "", "x", ""),
    (run_with({"error": {"name": "ValueError", "value": "bad"}}, out=["before"], exit_code=1),
     "error", "ValueError: bad", "before", ""),
    (run_with({"busy": True}, out=["stray"], exit_code=4), "error",
     "RUNTIME_ERROR: error running codes session is busy", "", ""),
    (run_with({"daemon": "died"}, out=["last"], err=["gone"], exit_code=5), "error", DIED, "last", "gone"),
    (run_with({"daemon": "failed", "log": "ModuleNotFoundError: No module named 'IPython'"}, exit_code=3),
     "error", "The Python interpreter failed to start: ModuleNotFoundError: No module named 'IPython'", "", ""),
    (run_with({"daemon": "error", "log": "request failed: FileNotFoundError()"}, exit_code=6), "error",
     "The Python interpreter failed while running this code: request failed: FileNotFoundError()", "", ""),
    # Several report lines of this call: the last decides. Another call's report is plain output.
    (run_with({"result": "last"}, extra_err=[REPORT_MARK + "{nonce}:" + json.dumps({"busy": True}),
                                             REPORT_MARK + "0" * 32 + ':{"result": "other"}']),
     "success", "", "last", REPORT_MARK + "0" * 32 + ':{"result": "other"}'),
    # Lines that are no JSON string literal pass through.
    (run_with({}, extra_err=['"half open', "plain text\n"]), "success", "", "", '"half open\nplain text'),
])
@aio
async def test_report_mapping(answer, status, error, stdout, stderr):
    sandbox, _ = scripted_lite(answer)
    streamed, errors = [], []
    result = await sandbox.execute_code("code", on_stdout=streamed.append, on_stderr=errors.append)
    assert (result.status.value, result.error, result.stdout, result.stderr) == (status, error, stdout, stderr)
    assert result.exit_code == (0 if status == "success" else 1) and result.failure is None
    assert result.code == "code" and result.duration_ms is not None
    # The report line is never output; every other line reaches the callbacks as it came.
    assert not any(REPORT_MARK in e and "other" not in e for e in errors)


@aio
async def test_pieces_of_long_lines_and_of_a_long_report_are_joined():
    def answer(command, opts):
        nonce = nonce_of(command)
        return [event("init", text="exec-1"),
                event("stdout", text='+"caf\\u00e9 "'), event("stdout", text='+"\\ud83d\\ude00\\r"'),
                event("stdout", text='"end"'), event("stdout", text='"next"'),
                # A mark without a literal after it is no piece: plain text.
                event("stdout", text="+not a literal"), event("stdout", text='+"cut'),
                event("stderr", text='+"err "'), event("stderr", text='"line"'),
                event("stderr", text=REPORT_MARK + nonce + '+{"result": "lo'),
                event("stderr", text=REPORT_MARK + nonce + '+ng\\u00e9'),
                event("stderr", text=REPORT_MARK + nonce + ':"}'),
                # A piece without its last piece still stands as a line, for the callback too.
                event("stderr", text='+"dangling"'),
                event("execution_complete", execution_time=1)]

    sandbox, _ = scripted_lite(answer)
    streamed, errors = [], []
    result = await sandbox.execute_code("code", on_stdout=streamed.append, on_stderr=errors.append)
    assert result.status is ExecutionStatus.SUCCESS, result.error
    lines = ["caf\u00e9 \U0001f600\rend", "next", "+not a literal", '+"cut']
    assert streamed == lines and errors == ["err line", "dangling"]
    assert result.stdout == "\n".join(lines + ["long\u00e9"])
    assert result.stderr == "err line\ndangling"


@aio
async def test_restart_is_logged_once_and_the_call_succeeds(caplog):
    sandbox, _ = scripted_lite(run_with({"result": "1", "restarted": True}))
    caplog.set_level(logging.WARNING, logger=LOGGER)
    result = await sandbox.execute_code("1")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "1")
    record, = [r for r in caplog.records if r.name == LOGGER]
    assert record.getMessage() == ("The OpenSandboxLite interpreter in sandbox sbx-scripted had exited and was "
                                   "restarted before this call; state from earlier calls is gone.")


@aio
async def test_relay_that_ended_without_a_report_within_its_time():
    sandbox, _ = scripted_lite(run_with(None, out=["partial"], exit_code=1,
                                        extra_err=["Traceback (most recent call last):", "OSError: boom"]))
    result = await sandbox.execute_code("code", timeout=30)
    assert (result.status, result.stdout, result.stderr) == (ExecutionStatus.ERROR, "partial", "")
    assert result.error == ("OpenSandboxLite could not run the code (exit code 1): "
                            "Traceback (most recent call last):\nOSError: boom")


@aio
async def test_other_failures_of_the_run_are_errors_with_the_streamed_output():
    async def answer(command, opts):
        return SandboxApiException("Failed to run command: 500", status_code=500)

    sandbox, _ = scripted_lite(answer)
    result = await sandbox.execute_code("code")
    assert (result.status, result.error, result.failure) == (
        ExecutionStatus.ERROR, "Failed to run command: 500", None)


@aio
async def test_a_callback_that_raises_does_not_lose_the_line():
    sandbox, _ = scripted_lite(run_with({}, out=["kept"]))

    def explode(line):
        raise RuntimeError("callback failed")

    result = await sandbox.execute_code("code", on_stdout=explode)
    assert result.status is ExecutionStatus.ERROR and result.stdout == "kept"
    assert "callback failed" in result.error


# The result's text is built in one pass over the logs; it must read every line exactly as
# decoding each one with `_decode_line` (and joining a long line's pieces) reads it.
def reference_text(lines, last=None):
    out, pieces = [], []
    for raw in lines:
        literal = raw.rstrip("\n")[1:]
        if raw.startswith('+"'):
            try:
                pieces.append(json.loads(literal))
                continue
            except ValueError:
                pass
        out.append("".join(pieces) + _decode_line(raw))
        pieces = []
    if pieces:
        out.append("".join(pieces))
    if last:
        out.append(last)
    return "\n".join(out)


ODD_LINES = [
    '"plain"', '""', '"', '"\\u00e9\\u4E2D"', '"\\ud83d\\ude00"', '"\\ud83d"', '"\\ude00\\ud83d"',
    '"\\ud83d\\u0041"', '"\\ud83d\\ud83d\\ude00"', '"\\ud83d\\uZZZZ"', '"\\u12"', '"\\u 123"', '"\\x41"',
    '"\\/\\b\\f\\n\\r\\t\\"\\\\"', '"tab\tinside"', '"caf\u00e9 raw \U0001f600"', '"\u4e2d"', '"a" \t\r ',
    '"a" x', '"a""b"', '"a"\n\n', "\n", "", "plain text", "+", '+"', '+""', '+"a', '+"b" ', "+x",
    '+"\\ud83d"', '"\\ude00"', "Traceback (most recent call last):", '"\u0080\u00ff"', '"\\u0000"',
]


@pytest.mark.parametrize("seed", range(20))
def test_the_result_text_reads_every_line_as_decoding_each_does(seed):
    import random
    from types import SimpleNamespace

    rng = random.Random(seed)
    lines = [rng.choice(ODD_LINES) for _ in range(rng.randrange(0, 40))]
    if seed == 0:
        lines = list(ODD_LINES)
    last = rng.choice([None, "", "'value'", "\U0001f600"])
    marker = REPORT_MARK + "n" * 32 + ":"
    report_lines = [marker + "{}", REPORT_MARK + "n" * 32 + "+{", REPORT_MARK + "other:{}"]
    err = [rng.choice(ODD_LINES + report_lines) for _ in range(rng.randrange(0, 20))]
    execution = SimpleNamespace(logs=SimpleNamespace(
        stdout=[OutputMessage(text=t, timestamp=0) for t in lines],
        stderr=[OutputMessage(text=t, timestamp=0) for t in err]))
    sandbox, _ = scripted_lite()
    report = {} if last is None else {"result": last}
    result = sandbox._report_result("code", 0.0, execution, report, marker)
    assert result.stdout == reference_text(lines, last)
    assert result.stderr == reference_text([t for t in err if not t.startswith((marker, marker[:-1] + "+"))])


def test_the_result_text_holds_no_copy_per_line():
    import tracemalloc
    from types import SimpleNamespace

    lines = [json.dumps("line %06d " % i + "x" * 40) for i in range(200_000)]
    execution = SimpleNamespace(logs=SimpleNamespace(
        stdout=[OutputMessage(text=t, timestamp=0) for t in lines], stderr=[]))
    sandbox, _ = scripted_lite()
    tracemalloc.start()
    try:
        result = sandbox._report_result("code", 0.0, execution, {"result": "'done'"}, REPORT_MARK + "n:")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert result.stdout == "\n".join([json.loads(t) for t in lines] + ["'done'"])
    # The text itself, about 10 MB, and little besides: no decoded line of its own per line.
    assert peak < 1.3 * len(result.stdout)


# ---- a relay cut off mid-line: the callbacks get what the result holds ------------------------

def scripted_stream(out, err, ending):
    """A scripted sandbox whose relay run sends the raw `out` and `err` lines, then ends as
    `ending` says: "report" (an empty report, the call succeeds), "no report" (the relay
    exits 1 without one), or "failure" (the SDK's stream fails after the lines)."""
    sandbox, handle = scripted_lite()

    async def run(command, *, opts=None, handlers=None):
        handle.calls.append(("run", command, opts))
        nonce = nonce_of(command)
        events = [event("init", text="exec-1")]
        events += [event("stdout", text=t) for t in out] + [event("stderr", text=t) for t in err]
        if ending == "report":
            events.append(event("stderr", text=REPORT_MARK + nonce + ":{}"))
        if ending == "no report":
            events.append(event("error", error={"ename": "CommandExecError", "evalue": "1", "traceback": [],
                                                "exit_code": 1}))
        else:
            events.append(event("execution_complete", execution_time=1))
        execution = await dispatch(events, handlers)
        if ending == "failure":
            raise SandboxApiException("Failed to read the stream: 502", status_code=502)
        return execution

    handle.commands.run = run
    return sandbox


ENDED = {"report": ExecutionStatus.SUCCESS, "no report": ExecutionStatus.ERROR, "failure": ExecutionStatus.ERROR}


async def streamed_and_held(out, err, ending):
    """The lines each callback got, joined as the result joins them, and the result's texts."""
    sandbox = scripted_stream(out, err, ending)
    streamed, errors = [], []
    result = await sandbox.execute_code("code", on_stdout=streamed.append, on_stderr=errors.append)
    assert result.status is ENDED[ending], result
    stderr = result.stderr
    if ending == "no report":  # the relay's standard error is the error's detail
        stderr = result.error.split("(exit code 1): ", 1)[1]
    elif ending == "failure":
        assert result.error == "Failed to read the stream: 502"
    return ("\n".join(streamed), "\n".join(errors)), (result.stdout, stderr)


@pytest.mark.parametrize("out, err, ending, held", [
    (['"a"', '+"cut "', '+"off"'], [], "report", ("a\ncut off", "")),
    ([], ['"w"', '+"cut "', '+"off"'], "report", ("", "w\ncut off")),
    (['+"only"'], ['+"e1"', '+"e2"'], "report", ("only", "e1e2")),
    (['"a"', '+"cut"'], ['+"err"'], "failure", ("a\ncut", "err")),
    (['+"cut"'], ['"x"', '+"err"'], "no report", ("cut", "x\nerr")),
    (['+"p"', '"end"', '+"\\u00e9"'], ['+"\\ud83d"', '+"\\ude00"'], "report", ("pend\n\u00e9", "\ud83d\ude00")),
])
@aio
async def test_a_line_cut_off_mid_relay_reaches_the_callback(out, err, ending, held):
    assert await streamed_and_held(out, err, ending) == (held, held)


PIECES = ['+"ab"', '+""', '+"\\u00e9 "', '+"\\ud83d"', '+"\\ude00"', '+"x\\ny"', '+"cut', "+raw"]
WHOLE = ['"line"', '""', '"caf\\u00e9"', "plain text", '"\\ud83d\\ude00"', '"half', "\n"]


def test_random_streams_give_the_callbacks_every_line_the_result_holds():
    import asyncio
    import random

    rng = random.Random(1234)
    streams, differing = 1000, []

    def lines():
        return [rng.choice(PIECES if rng.random() < 0.5 else WHOLE) for _ in range(rng.randrange(0, 8))]

    async def trials():
        for i in range(streams):
            case = (lines(), lines(), rng.choice(["report", "no report", "failure"]))
            called, held = await streamed_and_held(*case)
            if called != held:
                differing.append(case)

    asyncio.run(trials())
    assert not differing, f"{len(differing)} of {streams} streams, first {differing[0]}"
