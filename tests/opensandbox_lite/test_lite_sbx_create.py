"""Creation of an OpenSandbox Lite sandbox: the language check, the start command, the two
programs written and the daemon launched, and start failures. End to end against the local
server where it can produce the case; the SDK-level scripted handle where it cannot."""
import inspect

import httpx
import pytest
from opensandbox.exceptions import SandboxUnhealthyException

from vindra_tools.code_interpreter.code_sandbox.constants import Language
from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts import CLIENT_SOURCE, CLIENT_STUB, DAEMON_SOURCE
from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite
from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vindra_tools.code_interpreter.errors import SandboxStartError, Stage

from lite_sbx_support import (
    CLIENT_PATH,
    DAEMON_PATH,
    RELAY_PATH,
    ScriptedSandbox,
    daemons,
    end_and_check,
    event,
    http_error,
    sdk_error,
    settle_rollbacks,
    start,
)

aio = pytest.mark.asyncio
JUPYTER_KEYS = {"JUPYTER_HOST", "JUPYTER_TOKEN", "EXECD_API_GRACE_SHUTDOWN"}
LAUNCH = "python3 -u /tmp/.zq_lite_client.py /tmp/.zq_lite launch"


def creation_spans(exporter):
    return [s for s in exporter.get_finished_spans() if s.name == "zq_sandbox.sandbox.create"]


@aio
async def test_creation_writes_both_programs_and_launches_the_daemon(opensandbox_server, span_exporter):
    server = opensandbox_server
    sandbox = await start(server)
    try:
        assert type(sandbox) is OpenSandboxLite and sandbox._interpreter is None
        created, = server.calls("create_sandbox")
        assert created.json["entrypoint"] == ["tail", "-f", "/dev/null"]
        assert set(created.json["env"]) == JUPYTER_KEYS
        assert not server.sandbox(sandbox.sandbox_id).jupyter_ready  # no Jupyter server, no kernel
        assert server.count("create_context") == 0 and server.count("run_code") == 0
        # The programs in one batch, then the launch; nothing else runs at creation.
        assert server.count("upload") == 1
        assert [r.json["command"] for r in server.calls("run_command")] == [LAUNCH]
        assert "timeout" not in server.calls("run_command")[0].json
        assert (await sandbox.download_file(DAEMON_PATH)).decode() == DAEMON_SOURCE
        assert (await sandbox.download_file(RELAY_PATH)).decode() == CLIENT_SOURCE
        assert (await sandbox.download_file(CLIENT_PATH)).decode() == CLIENT_STUB
        # The launch ran the relay through the stub, which left the relay's bytecode for later runs.
        cached = await sandbox.execute_command("ls -a /tmp/__pycache__")
        assert any(name.startswith(".zq_lite_relay.") and name.endswith(".pyc") for name in cached.stdout.split())
        running = daemons(server, sandbox.sandbox_id)
        assert len(running) == 1 and running[0].cmdline()[-2:] == [DAEMON_PATH, "/tmp/.zq_lite"]
        span, = creation_spans(span_exporter)
        assert span.attributes["zq_sandbox.backend"] == "opensandbox-lite"
        assert span.attributes["zq_sandbox.sandbox_id"] == sandbox.sandbox_id
    finally:
        await end_and_check(server, sandbox)
    assert server.live_ids() == set()


@pytest.mark.parametrize("language", ["python", "Python", "PYTHON", Language.PYTHON, "omitted", "positional"])
@aio
async def test_python_in_any_case_is_accepted_and_kept_as_given(opensandbox_server, language):
    if language == "omitted":
        sandbox = await start(opensandbox_server)
        expected = Language.PYTHON
    elif language == "positional":
        kwargs = opensandbox_server.sdk_kwargs()
        sandbox = await OpenSandboxLite.create(kwargs["api_key"], kwargs["domain"], kwargs["protocol"], "img:1",
                                               True, 60, "pyTHon", sandbox_timeout=300)
        expected = "pyTHon"
    else:
        sandbox = await start(opensandbox_server, language=language)
        expected = language
    try:
        assert sandbox.language == expected and type(sandbox.language) is type(expected)
        result = await sandbox.execute_code("6 * 7")
        assert result.stdout == "42"
    finally:
        await end_and_check(opensandbox_server, sandbox)


@pytest.mark.parametrize("language", ["bash", "py", "python3", " python", "", None, 3, b"python", ["python"]])
@aio
async def test_any_other_language_is_refused_before_anything_exists(opensandbox_server, span_exporter, language):
    with pytest.raises(ValueError) as refused:
        await start(opensandbox_server, language=language)
    assert str(refused.value) == f"OpenSandboxLite only supports Python, got: {language}"
    kwargs = opensandbox_server.sdk_kwargs()
    with pytest.raises(ValueError):
        await OpenSandboxLite.create(kwargs["api_key"], kwargs["domain"], kwargs["protocol"], "img:1", True, 60,
                                     language)
    assert opensandbox_server.requests == [] and creation_spans(span_exporter) == []


@aio
async def test_arguments_the_base_cannot_take_fail_before_anything_exists(opensandbox_server):
    with pytest.raises(TypeError):
        await OpenSandboxLite.create(*([None] * 15))
    with pytest.raises(TypeError):
        await OpenSandboxLite.create(None, language="python", api_key="k")
    assert opensandbox_server.requests == []
    signature = inspect.signature(OpenSandboxLite.create)
    assert list(signature.parameters) == list(inspect.signature(OpenSandbox.create).parameters)
    for name, parameter in signature.parameters.items():
        assert parameter.default == inspect.signature(OpenSandbox.create).parameters[name].default, name
    assert inspect.iscoroutinefunction(OpenSandboxLite.create)


@pytest.mark.parametrize("entrypoint, extras, expected_entrypoint, expected_env", [
    (None, {}, ["tail", "-f", "/dev/null"], {}),
    ([], {"env": {}}, ["tail", "-f", "/dev/null"], {}),
    (["sleep", "infinity"], {"env": {"JUPYTER_TOKEN": "mine", "EXTRA": "1"}}, ["sleep", "infinity"],
     {"JUPYTER_TOKEN": "mine", "EXTRA": "1"}),
])
def test_start_command_and_environment(entrypoint, extras, expected_entrypoint, expected_env):
    kwargs = dict(extras, metadata={"k": "v"})
    startup = OpenSandboxLite._startup_kwargs(entrypoint, kwargs)
    assert startup["entrypoint"] == expected_entrypoint
    base = OpenSandbox._startup_kwargs(["x"], {})["env"]
    assert startup["env"] == {**base, **expected_env}
    assert kwargs == {"metadata": {"k": "v"}}  # "env" is taken out, the rest left for the SDK


@aio
async def test_caller_start_command_and_environment_reach_the_server(opensandbox_server):
    sandbox = await start(opensandbox_server, entrypoint=["sleep", "infinity"],
                          env={"JUPYTER_TOKEN": "mine", "GREETING": "hi"})
    try:
        created, = opensandbox_server.calls("create_sandbox")
        assert created.json["entrypoint"] == ["sleep", "infinity"]
        assert created.json["env"]["JUPYTER_TOKEN"] == "mine" and created.json["env"]["GREETING"] == "hi"
        result = await sandbox.execute_code("import os\nprint(os.environ['GREETING'])")
        assert result.stdout == "hi"
    finally:
        await end_and_check(opensandbox_server, sandbox)


@aio
async def test_a_launch_that_fails_tears_the_sandbox_down_without_retrying(opensandbox_server):
    server = opensandbox_server
    # The image's python3 cannot even start.
    with pytest.raises(SandboxStartError) as caught:
        await start(server, env={"PYTHONHOME": "/nonexistent"}, create_retries=3)
    error = caught.value
    assert error.stage == Stage.INTERPRETER_INIT and error.transient is False and error.__cause__ is None
    assert str(error).startswith("Failed to start OpenSandbox: ") and "Fatal Python error" in str(error)
    assert server.count("create_sandbox") == 1
    await settle_rollbacks()
    assert server.live_ids() == set()


def launch_answer(*, exit_code=0, stderr=(), complete=True):
    def answer(command, opts):
        assert command == LAUNCH and opts is None
        events = [event("init", text="launch-1")] + [event("stderr", text=t) for t in stderr]
        if exit_code:
            events.append(event("error", error={"ename": "CommandExecError", "evalue": str(exit_code),
                                                "exit_code": exit_code}))
        elif complete:
            events.append(event("execution_complete", execution_time=1))
        return events
    return answer


@pytest.mark.parametrize("answer, message", [
    (launch_answer(stderr=["a warning\n"]), None),
    (launch_answer(exit_code=1, stderr=["Traceback (most recent call last):\n", "OSError: no room\n"]),
     "Failed to start OpenSandbox: Traceback (most recent call last):\nOSError: no room"),
    (launch_answer(exit_code=127), "Failed to start OpenSandbox: 127"),
    (launch_answer(complete=False), "Failed to start OpenSandbox: None"),  # the SDK leaves the status absent
])
@aio
async def test_launch_exit_status(answer, message):
    handle = ScriptedSandbox(answer)
    if message is None:
        assert await OpenSandboxLite._start_interpreter(handle) is None
    else:
        with pytest.raises(SandboxStartError) as caught:
            await OpenSandboxLite._start_interpreter(handle)
        error = caught.value
        assert (str(error), error.stage, error.__cause__, error.transient) == (
            message, Stage.INTERPRETER_INIT, None, False)
    write, = handle.named("write_files")
    assert write[1] == [(DAEMON_PATH, DAEMON_SOURCE), (RELAY_PATH, CLIENT_SOURCE), (CLIENT_PATH, CLIENT_STUB)]
    assert [c[0] for c in handle.calls] == ["write_files", "run"]


@pytest.mark.parametrize("where", ["write", "launch"])
@pytest.mark.parametrize("failure, transient", [
    (sdk_error(http_error(httpx.ConnectError)), False),
    (SandboxUnhealthyException("sandbox is unhealthy"), True),
])
@aio
async def test_a_failed_write_or_launch_carries_its_cause(where, failure, transient):
    handle = ScriptedSandbox(lambda command, opts: failure)
    if where == "write":
        handle.write_failures.append(failure)

    class Lite(OpenSandboxLite):
        pass

    with pytest.raises(SandboxStartError) as caught:
        await Lite._start_interpreter(handle)
    error = caught.value
    assert str(error) == f"Failed to start OpenSandbox: {failure}"
    assert (error.stage, error.__cause__, error.transient) == (Stage.INTERPRETER_INIT, failure, transient)
    assert len(handle.named("run")) == (0 if where == "write" else 1)
