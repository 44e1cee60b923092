"""Jupyter start-up: the start command and environment, the readiness probe and the
opening of the kernel wrapper."""
import asyncio
import time

import httpx
import pytest
from opensandbox import exceptions as sdk_exc

from vindra_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb_module
from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vindra_tools.code_interpreter.errors import SandboxStartError, Stage

from osb_support import FakeHandle, http_error, sdk_error

aio = pytest.mark.asyncio
INJECTED = {
    "JUPYTER_HOST": "http://127.0.0.1:44771",
    "JUPYTER_TOKEN": "qmvzrtkwyhbfxglcudqzmwpkyrvthbnxf",
    "EXECD_API_GRACE_SHUTDOWN": "0s",
}
DEFAULT_START = ["bash", "/opt/opensandbox/code-interpreter.sh"]


@pytest.mark.parametrize("extras, entrypoint, env, left", [
    ({}, None, INJECTED, {}),
    ({"env": None, "x": 1}, [], INJECTED, {"x": 1}),
    ({"env": {}}, None, INJECTED, {}),
    ({"env": {"JUPYTER_TOKEN": "t", "B": "2"}}, ["run"], {**INJECTED, "JUPYTER_TOKEN": "t", "B": "2"}, {}),
])
def test_startup_kwargs(extras, entrypoint, env, left):
    kwargs = dict(extras)
    out = OpenSandbox._startup_kwargs(entrypoint, kwargs)
    assert list(out) == ["entrypoint", "env"]
    assert out["entrypoint"] == (entrypoint or DEFAULT_START)
    if entrypoint:
        assert out["entrypoint"] is entrypoint
    assert out["env"] == env and list(out["env"])[:3] == list(INJECTED)
    assert kwargs == left


def test_startup_kwargs_refuses_an_env_that_is_no_mapping():
    kwargs = {"env": ["A=1"]}
    with pytest.raises(TypeError, match="'list' object is not a mapping"):
        OpenSandbox._startup_kwargs(None, kwargs)
    assert kwargs == {}


@aio
async def test_probe_returns_at_the_first_answer(service):
    handle = FakeHandle(service, "sbx", None)
    await OpenSandbox._probe_jupyter(handle, 15)
    (command,), kwargs = service.named("commands.run")[0]
    assert command == "curl -sf http://127.0.0.1:44771/api && echo OK || echo FAIL"
    assert kwargs == {"opts": None, "handlers": None} and len(service.named("commands.run")) == 1


@aio
async def test_probe_retries_failures_and_gives_up_silently(service, monkeypatch):
    monkeypatch.setattr(osb_module, "_JUPYTER_POLL_INTERVAL", 0.01)
    handle = FakeHandle(service, "sbx", None)
    service.jupyter_answers = ["FAIL", sdk_error(http_error(httpx.ConnectError)), RuntimeError("odd"), "{} OK"]
    await OpenSandbox._probe_jupyter(handle, 15)
    assert len(service.named("commands.run")) == 4

    service.calls.clear()
    service.jupyter_answers = ["FAIL"] * 1000
    started = time.monotonic()
    await OpenSandbox._probe_jupyter(handle, 0.2)
    assert 0.2 <= time.monotonic() - started < 10
    assert len(service.named("commands.run")) >= 2

    service.calls.clear()
    await OpenSandbox._probe_jupyter(handle, 0)
    await OpenSandbox._probe_jupyter(handle, -1)
    assert service.named("commands.run") == []


@aio
async def test_start_interpreter_probes_then_opens_the_wrapper(service, monkeypatch):
    monkeypatch.setattr(osb_module, "_JUPYTER_POLL_INTERVAL", 0.01)
    monkeypatch.setattr(osb_module, "_JUPYTER_PROBE_TIMEOUT", 0.05)
    handle = FakeHandle(service, "sbx", None)
    service.jupyter_answers = ["FAIL"] * 1000  # a server that never answers is not refused here
    wrapper = await OpenSandbox._start_interpreter(handle)
    assert wrapper is service.interpreters[0] and wrapper.sandbox is handle

    failure = sdk_exc.SandboxReadyTimeoutException("health check timed out")
    service.interpreter_failures = [failure]
    with pytest.raises(SandboxStartError) as caught:
        await OpenSandbox._start_interpreter(handle)
    assert caught.value.stage == Stage.INTERPRETER_INIT and caught.value.__cause__ is failure
    assert caught.value.transient  # judged by the class's classifier


@aio
async def test_start_interpreter_uses_the_probe_of_the_class_at_hand(service):
    probed = []

    class Quick(OpenSandbox):
        @classmethod
        async def _probe_jupyter(cls, sandbox, timeout):
            probed.append((cls, timeout))

    await Quick._start_interpreter(FakeHandle(service, "sbx", None))
    assert probed == [(Quick, 15)]


@aio
async def test_cancellation_during_the_probe_passes_through(service):
    handle = FakeHandle(service, "sbx", None)
    service.gates.hold("probe")
    task = asyncio.ensure_future(OpenSandbox._start_interpreter(handle))
    await service.gates.wait_reached("probe")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert service.named("CodeInterpreter.create") == []
