"""Conformance with the installed OpenSandbox SDK: the names the Lite backend uses are the
SDK's own, its calls bind against the SDK's real signatures with the keywords it passes,
and the scripted handle offers nothing the SDK does not and builds executions the way the
SDK's command service does."""
import asyncio
import functools
import inspect
from datetime import timedelta

import opensandbox
import pytest
from opensandbox import exceptions as sdk_exc
from opensandbox.adapters.command_adapter import CommandsAdapter
from opensandbox.adapters.filesystem_adapter import FilesystemAdapter
from opensandbox.models import execd, filesystem

from vindra_tools.code_interpreter.code_sandbox import opensandbox_lite_sandbox as lite_module
from vindra_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb_module
from vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite
from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vindra_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink

import lite_sbx_support


def test_names_are_the_sdks_own():
    expected = {
        "Sandbox": opensandbox.Sandbox,
        "SandboxConnectionException": sdk_exc.SandboxConnectionException,
        "SandboxTimeoutException": sdk_exc.SandboxTimeoutException,
        "Execution": execd.Execution,
        "ExecutionHandlers": execd.ExecutionHandlers,
        "RunCommandOpts": execd.RunCommandOpts,
        "WriteEntry": filesystem.WriteEntry,
        "OpenSandbox": OpenSandbox,
        "_capture_init": osb_module._capture_init,
    }
    for name, real in expected.items():
        assert getattr(lite_module, name) is real, name
    assert (lite_module._PREFIX, lite_module._DAEMON_PATH, lite_module._CLIENT_PATH, lite_module._REPORT_MARK) == (
        "/tmp/.zq_lite", "/tmp/.zq_lite_daemon.py", "/tmp/.zq_lite_client.py", "ZQ_LITE_REPORT:")


def binds(function, *args, **kwargs):
    return inspect.signature(function).bind(*args, **kwargs)


def test_calls_bind_against_the_sdk():
    sink = BoundedOutputSink()
    handlers = execd.ExecutionHandlers(
        on_init=functools.partial(lite_module._capture_init, {}),
        on_stdout=OpenSandboxLite._relayed_line_handler(sink, None),
        on_stderr=functools.partial(lite_module._filter_report, "m", [],
                                    OpenSandboxLite._relayed_line_handler(sink, print)))
    binds(CommandsAdapter.run, object(), OpenSandboxLite._relay("launch"))
    binds(CommandsAdapter.run, object(), "cmd", opts=None, handlers=handlers)
    binds(CommandsAdapter.run, object(), "cmd", opts=execd.RunCommandOpts(timeout=timedelta(seconds=2.5)))
    binds(CommandsAdapter.interrupt, object(), "exec-1")
    binds(FilesystemAdapter.write_files, object(), [filesystem.WriteEntry(path="/tmp/x.py", data="print('\u00e9')")])
    assert execd.RunCommandOpts(timeout=timedelta(seconds=0.5)).timeout == timedelta(milliseconds=500)
    assert isinstance(inspect.getattr_static(opensandbox.Sandbox, "commands"), property)
    assert isinstance(inspect.getattr_static(opensandbox.Sandbox, "files"), property)


def test_scripted_executions_are_built_as_the_sdk_builds_them():
    source = inspect.getsource(CommandsAdapter._execute_streaming_request)
    assert "ExecutionEventDispatcher(execution, handlers)" in source
    assert "execution.exit_code = _infer_foreground_exit_code(execution)" in source


@pytest.mark.parametrize("fake, real", [
    (lite_sbx_support.ScriptedFiles, FilesystemAdapter),
    (lite_sbx_support.ScriptedCommands, CommandsAdapter),
], ids=lambda c: c.__name__)
def test_fakes_offer_only_what_the_sdk_has(fake, real):
    for name, member in vars(fake).items():
        if name.startswith("_") or not callable(member):
            continue
        real_member = getattr(real, name)
        assert asyncio.iscoroutinefunction(member) == asyncio.iscoroutinefunction(real_member), name
        fake_params = list(inspect.signature(member).parameters)
        real_params = list(inspect.signature(real_member).parameters)
        assert fake_params == real_params[:len(fake_params)], name
