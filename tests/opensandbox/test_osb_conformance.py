"""Conformance with the installed OpenSandbox SDK: every name the backend and the builder
use resolves to the SDK's own object, every call they make binds against the SDK's real
signature with the very keywords they pass, every record field they read exists, and
the fakes of the other tests offer nothing the SDK does not."""
import asyncio
import functools
import inspect
from datetime import timedelta

import code_interpreter
import httpx
import opensandbox
import pytest
from code_interpreter.adapters.code_adapter import CodesAdapter
from opensandbox import exceptions as sdk_exc
from opensandbox.adapters.command_adapter import CommandsAdapter
from opensandbox.adapters.filesystem_adapter import FilesystemAdapter
from opensandbox.adapters.sandboxes_adapter import SandboxesAdapter
from opensandbox.config import ConnectionConfig
from opensandbox.config.connection_sync import ConnectionConfigSync
from opensandbox.models import execd, filesystem, sandboxes
from opensandbox.sync.adapters.command_adapter import CommandsAdapterSync
from opensandbox.sync.manager import SandboxManagerSync
from opensandbox.sync.sandbox import SandboxSync

from vindra_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb_module
from vindra_tools.code_interpreter.code_sandbox import opensandbox_snapshots as snapshots_module
from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vindra_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink
from vindra_tools.code_interpreter.code_template import opensandbox_template_builder as builder_module

import osb_support

NAMES = {
    osb_module: {
        "_OSCiInterpreter": code_interpreter.CodeInterpreter,
        "Sandbox": opensandbox.Sandbox,
        "SandboxManager": opensandbox.SandboxManager,
        "ConnectionConfig": ConnectionConfig,
        "ConnectionConfigSync": ConnectionConfigSync,
        "SandboxReadyTimeoutException": sdk_exc.SandboxReadyTimeoutException,
        "SandboxUnhealthyException": sdk_exc.SandboxUnhealthyException,
        "PoolEmptyException": sdk_exc.PoolEmptyException,
        "PoolAcquireFailedException": sdk_exc.PoolAcquireFailedException,
        "PoolStateStoreUnavailableException": sdk_exc.PoolStateStoreUnavailableException,
        "SandboxConnectionException": sdk_exc.SandboxConnectionException,
        "SandboxTimeoutException": sdk_exc.SandboxTimeoutException,
        "SandboxApiException": sdk_exc.SandboxApiException,
        "ExecutionHandlers": execd.ExecutionHandlers,
        "RunCommandOpts": execd.RunCommandOpts,
        "WriteEntry": filesystem.WriteEntry,
        "httpx": httpx,
    },
    snapshots_module: {
        "ConnectionConfigSync": ConnectionConfigSync,
        "SnapshotFilter": sandboxes.SnapshotFilter,
        "SnapshotInfo": sandboxes.SnapshotInfo,
        "SandboxManagerSync": SandboxManagerSync,
    },
    builder_module: {
        "ConnectionConfigSync": ConnectionConfigSync,
        "RunCommandOpts": execd.RunCommandOpts,
        "SandboxImageAuth": sandboxes.SandboxImageAuth,
        "SandboxImageSpec": sandboxes.SandboxImageSpec,
        "SnapshotInfo": sandboxes.SnapshotInfo,
        "SandboxManagerSync": SandboxManagerSync,
        "SandboxSync": SandboxSync,
    },
}


@pytest.mark.parametrize("module", list(NAMES), ids=lambda m: m.__name__.rsplit(".", 1)[-1])
def test_names_are_the_sdks_own(module):
    for name, real in NAMES[module].items():
        assert getattr(module, name) is real, name


def binds(function, *args, **kwargs):
    """Bind a call against the real signature (raises TypeError on any mismatch)."""
    return inspect.signature(function).bind(*args, **kwargs)


CONFIG = ConnectionConfig(domain="127.0.0.1:9", protocol="http", api_key=None,
                          request_timeout=timedelta(seconds=60), use_server_proxy=False,
                          event_hooks={"response": [osb_module._CreatedSandboxRecorder()]})


def test_asynchronous_side_calls_bind():
    creation = dict(connection_config=CONFIG, ready_timeout=timedelta(seconds=60), timeout=timedelta(seconds=600),
                    skip_health_check=True, resource_requests={"cpu": "200m"}, entrypoint=["bash"], env={"A": "1"},
                    extensions={"poolRef": "p"}, resource={"cpu": "1"}, metadata={})
    binds(opensandbox.Sandbox.create, "image:1", **creation)
    binds(opensandbox.Sandbox.create, snapshot_id="snap", **creation)
    binds(opensandbox.Sandbox.kill, object())
    binds(opensandbox.Sandbox.close, object())
    assert isinstance(inspect.getattr_static(opensandbox.Sandbox, "files"), property)
    assert isinstance(inspect.getattr_static(opensandbox.Sandbox, "commands"), property)
    assert "self.id = sandbox_id" in inspect.getsource(opensandbox.Sandbox.__init__)
    entry = filesystem.WriteEntry(path="/tmp/files")
    binds(FilesystemAdapter.create_directories, object(), [entry])
    binds(FilesystemAdapter.write_files, object(), [filesystem.WriteEntry(path="/a", data=b"x")])
    binds(FilesystemAdapter.read_bytes, object(), "/a")
    binds(CommandsAdapter.run, object(), "ls")
    binds(CommandsAdapter.run, object(), "ls", opts=execd.RunCommandOpts(envs={"K": "v"}))
    binds(code_interpreter.CodeInterpreter.create, sandbox=object())
    assert isinstance(inspect.getattr_static(code_interpreter.CodeInterpreter, "codes"), property)
    binds(code_interpreter.CodeInterpreter.aclose, object())
    sink = BoundedOutputSink()
    handlers = execd.ExecutionHandlers(
        on_init=functools.partial(osb_module._capture_init, {}),
        on_stdout=OpenSandbox._make_output_handler(sink, None),
        on_stderr=OpenSandbox._make_output_handler(sink, print))
    binds(CodesAdapter.run, object(), "print(1)", language="python", handlers=handlers)
    binds(CodesAdapter.interrupt, object(), "exec-1")
    binds(opensandbox.SandboxManager.create, connection_config=CONFIG)
    binds(opensandbox.SandboxManager.kill_sandbox, object(), "sbx-1")
    binds(opensandbox.SandboxManager.close, object())
    assert execd.RunCommandOpts(timeout=timedelta(seconds=300)).timeout == timedelta(seconds=300)


def test_records_the_backend_reads():
    record = osb_support.execution(["a"], ["b"], error=("E", "v"), exit_code=3, execution_id="x")
    assert (record.text, record.logs.stdout[0].text, record.logs.stderr[0].text) == ("a", "a", "b")
    assert (record.error.name, record.error.value, record.exit_code) == ("E", "v", 3)
    assert execd.ExecutionInit(id="exec-1", timestamp=0).id == "exec-1"
    error = sdk_exc.SandboxApiException("nope", status_code=404)
    assert error.status_code == 404
    for kind in (sdk_exc.SandboxConnectionException, sdk_exc.SandboxTimeoutException):
        assert not issubclass(kind, TimeoutError)  # no transport failure takes the local-deadline branch
    # The SDK keeps the httpx error beneath its transport exceptions as the cause.
    cause = osb_support.http_error(httpx.ConnectTimeout)
    converted = osb_support.sdk_error(cause)
    assert isinstance(converted, sdk_exc.SandboxConnectionException) and converted.__cause__ is cause
    assert issubclass(sdk_exc.PoolNotRunningException, sdk_exc.SandboxException)
    assert not OpenSandbox._is_transient_create_error(sdk_exc.PoolNotRunningException("stopped"))


@pytest.mark.asyncio
async def test_creation_response_hooks_reach_the_lifecycle_client():
    """The identifier of a sandbox the SDK creates is seen by the backend's response hook."""
    adapter = SandboxesAdapter(CONFIG.with_transport_if_missing())
    try:
        hooks = adapter._httpx_client.event_hooks["response"]
        recorder = next(h for h in hooks if isinstance(h, osb_module._CreatedSandboxRecorder))
        request = httpx.Request("POST", CONFIG.get_base_url() + "/sandboxes")
        await recorder(httpx.Response(202, json={"id": "sbx-42"}, request=request))
        assert recorder.sandbox_id == "sbx-42"
        other = httpx.Request("GET", CONFIG.get_base_url() + "/sandboxes/sbx-42")
        await recorder(httpx.Response(200, json={"id": "zzz"}, request=other))
        await recorder(httpx.Response(500, text="not json", request=request))
        assert recorder.sandbox_id == "sbx-42"
    finally:
        await adapter._httpx_client.aclose()


def test_synchronous_side_calls_bind():
    config = ConnectionConfigSync(domain="127.0.0.1:9", protocol="http", api_key=None,
                                  request_timeout=timedelta(seconds=60), use_server_proxy=False)
    binds(SandboxManagerSync.create, connection_config=config)
    for method, args in [("list_snapshots", (sandboxes.SnapshotFilter(states=["Ready"], page_size=100, page=1),)),
                         ("get_snapshot", ("snap",)), ("delete_snapshot", ("snap",)), ("close", ())]:
        binds(getattr(SandboxManagerSync, method), object(), *args)
    image = sandboxes.SandboxImageSpec(image="img", auth=sandboxes.SandboxImageAuth(username="u", password="p"))
    binds(SandboxSync.create, image, connection_config=config, ready_timeout=timedelta(seconds=60),
          skip_health_check=True, entrypoint=["bash"], extensions={"poolRef": "p"})
    binds(SandboxSync.create, "img", connection_config=config, ready_timeout=timedelta(seconds=60),
          skip_health_check=True, entrypoint=["bash"])
    binds(SandboxSync.create_snapshot, object(), name="tpl")
    binds(SandboxSync.kill, object())
    binds(SandboxSync.close, object())
    assert isinstance(inspect.getattr_static(SandboxSync, "commands"), property)
    binds(CommandsAdapterSync.run, object(), "pip install -q x",
          opts=execd.RunCommandOpts(timeout=timedelta(seconds=300)))
    page = sandboxes.PagedSnapshotInfos(snapshot_infos=[osb_support.snapshot("s", "n")], pagination=sandboxes.PaginationInfo(
        page=1, page_size=1, total_items=1, total_pages=1, has_next_page=False))
    info = page.snapshot_infos[0]
    assert (info.id, info.name, info.status.state, info.status.message, page.pagination.has_next_page) == (
        "s", "n", "Ready", None, False)
    assert info.created_at is not None


FAKES = [
    (osb_support.FakeFiles, FilesystemAdapter),
    (osb_support.FakeCommands, CommandsAdapter),
    (osb_support.FakeHandle, opensandbox.Sandbox),
    (osb_support.FakeCodes, CodesAdapter),
    (osb_support.FakeInterpreter, code_interpreter.CodeInterpreter),
    (osb_support.FakeBuildCommands, CommandsAdapterSync),
    (osb_support.FakeBuildSandbox, SandboxSync),
]


@pytest.mark.parametrize("fake, real", FAKES, ids=lambda c: c.__name__)
def test_fakes_offer_only_what_the_sdk_has(fake, real):
    for name, member in vars(fake).items():
        if name.startswith("_") or not callable(member):
            continue
        assert hasattr(real, name), name
        real_member = getattr(real, name)
        assert asyncio.iscoroutinefunction(member) == asyncio.iscoroutinefunction(real_member), name
        fake_params = list(inspect.signature(member).parameters)
        real_params = list(inspect.signature(real_member).parameters)
        assert fake_params == real_params[:len(fake_params)], name
