"""Snapshot names to identifiers: the paged scan, newest first, and the creation-time
choice made on a worker thread."""
import logging
import threading
from datetime import timedelta

import httpx
import pytest
from opensandbox.config.connection_sync import ConnectionConfigSync

from vindra_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb_module
from vindra_tools.code_interpreter.code_sandbox import opensandbox_snapshots as snapshots_module
from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vindra_tools.code_interpreter.code_sandbox.opensandbox_snapshots import (
    list_snapshots_named,
    newest_ready_snapshot_id,
)
from vindra_tools.code_interpreter.errors import SandboxStartError, Stage

from osb_support import SnapshotStore, http_error, sdk_error, snapshot

aio = pytest.mark.asyncio
LOGGER = "vindra_tools.code_interpreter.code_sandbox.opensandbox_snapshots"


@pytest.fixture
def store(monkeypatch):
    store = SnapshotStore()
    monkeypatch.setattr(snapshots_module, "SandboxManagerSync", store.manager_class())
    return store


def test_newest_match_across_pages(store):
    store.snapshots = [snapshot(f"other-{i}", f"x{i}", minute=i) for i in range(5)] + [
        snapshot("t1", "base", minute=1), snapshot("t3", "base", minute=3), snapshot("b2", "base-2", minute=9),
        snapshot("t2", "base", minute=2), snapshot("failed", "base", state="Failed", minute=8)]
    manager = store.manager_class().create()
    found = list_snapshots_named(manager, "base", ready_only=True, page_size=3)
    assert [s.id for s in found] == ["t3", "t2", "t1"]
    assert store.pages == [(["Ready"], 3, 1), (["Ready"], 3, 2), (["Ready"], 3, 3)]
    everything = list_snapshots_named(manager, "base", ready_only=False, page_size=100)
    assert [s.id for s in everything] == ["failed", "t3", "t2", "t1"] and store.pages[-1] == (None, 100, 1)
    assert list_snapshots_named(manager, "Base", ready_only=True) == []


def test_equal_times_keep_scan_order(store):
    store.snapshots = [snapshot("first", "n", minute=5), snapshot("second", "n", minute=5), snapshot("old", "n")]
    found = list_snapshots_named(store.manager_class().create(), "n", ready_only=True, page_size=1)
    assert [s.id for s in found] == ["first", "second", "old"]


def test_failed_page_discards_earlier_matches(store, caplog):
    store.snapshots = [snapshot("t1", "base"), snapshot("t2", "base")]
    store.list_failures = {2: sdk_error(http_error(httpx.ConnectError, "refused"))}
    found = list_snapshots_named(store.manager_class().create(), "base", ready_only=True, page_size=1)
    assert found == []
    record, = [r for r in caplog.records if r.name == LOGGER]
    assert record.levelno == logging.WARNING
    assert record.message.startswith("OpenSandbox snapshot lookup failed for 'base': ")


def test_pages_without_items_or_pagination():
    class Page:
        def __init__(self, infos, pagination):
            self.snapshot_infos, self.pagination = infos, pagination

    class Manager:
        def __init__(self):
            self.asked = []

        def list_snapshots(self, filter):
            self.asked.append(filter.page)
            return Page(None, None)

    manager = Manager()
    assert list_snapshots_named(manager, "n", ready_only=False) == [] and manager.asked == [1]


def test_newest_ready_id_closes_its_manager(store):
    store.snapshots = [snapshot("old", "base", minute=1), snapshot("new", "base", minute=2)]
    config = ConnectionConfigSync(domain="h:1")
    assert newest_ready_snapshot_id("base", connection_config=config) == "new"
    assert newest_ready_snapshot_id("none", connection_config=config) is None
    store.list_failures = {1: RuntimeError("down")}
    assert newest_ready_snapshot_id("base", connection_config=config) is None
    assert store.managers_made == store.managers_closed == 3


@aio
async def test_snapshot_resolution_runs_on_a_worker_thread(store, monkeypatch):
    seen = {}
    real = newest_ready_snapshot_id

    def spy(name, *, connection_config):
        seen["thread"] = threading.get_ident()
        seen["config"] = connection_config
        return real(name, connection_config=connection_config)

    store.snapshots = [snapshot("snap-5", "tpl", minute=1)]
    monkeypatch.setattr(osb_module, "newest_ready_snapshot_id", spy)
    found = await OpenSandbox._effective_snapshot_id(None, "tpl", domain="h:2", protocol="https", api_key="k",
                                                     use_server_proxy=False, ready_timeout=7)
    assert found == "snap-5" and seen["thread"] != threading.get_ident()
    config = seen["config"]
    assert isinstance(config, ConnectionConfigSync)
    assert (config.domain, config.protocol, config.api_key, config.use_server_proxy, config.request_timeout) == (
        "h:2", "https", "k", False, timedelta(seconds=7))
    assert store.managers_closed == 1


@aio
async def test_snapshot_choice_errors(store, caplog):
    kwargs = dict(domain="h", protocol="http", api_key=None, use_server_proxy=True, ready_timeout=5)
    assert await OpenSandbox._effective_snapshot_id("sid", None, **kwargs) == "sid"
    assert await OpenSandbox._effective_snapshot_id(None, None, **kwargs) is None
    with pytest.raises(ValueError, match="Provide at most one of snapshot_id or snapshot_name"):
        await OpenSandbox._effective_snapshot_id("sid", "", **kwargs)
    assert store.managers_made == 0
    store.list_failures = {1: sdk_error(http_error(httpx.ConnectError, "refused"))}
    with pytest.raises(SandboxStartError) as caught:
        await OpenSandbox._effective_snapshot_id(None, "base-image", **kwargs)
    assert str(caught.value) == "No Ready OpenSandbox snapshot named 'base-image'"
    assert caught.value.stage == Stage.SNAPSHOT_RESOLVE and not caught.value.transient
    assert caught.value.__cause__ is None
    assert len([r for r in caplog.records if r.name == LOGGER]) == 1


@aio
async def test_create_from_a_snapshot_name(store, service, span_exporter):
    store.snapshots = [snapshot("snap-old", "tpl", minute=1), snapshot("snap-new", "tpl", minute=2)]
    sandbox = await OpenSandbox.create(snapshot_name="tpl", create_backoff=0.01)
    (_, kwargs), = service.named("Sandbox.create")
    assert kwargs["snapshot_id"] == "snap-new"
    span, = [s for s in span_exporter.get_finished_spans() if s.name == "zq_sandbox.sandbox.create"]
    assert span.attributes["zq_sandbox.template_id"] == "tpl"
    with pytest.raises(ValueError):
        await OpenSandbox.create(snapshot_name="tpl", snapshot_id="x", sandbox_timeout=-1)
    assert sandbox.sandbox_id in service.live
