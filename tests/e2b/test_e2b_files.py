"""File transfer with an E2B sandbox: budgeted downloads (signed URL served by a real HTTP
server on 127.0.0.1, then the filesystem API) and batched uploads."""
import asyncio
import logging
import os
import time
import types

import httpx
import pytest
from e2b.exceptions import SandboxException

from vindra_tools.code_interpreter.code_sandbox import SandboxExecutionError, SandboxNotInitializedError, Stage

from e2b_support import FileServer, NoSignedUrlSandbox, closed_port_url, connect_error, read_timeout, settle

pytestmark = pytest.mark.asyncio


@pytest.fixture(scope="module")
def server():
    with FileServer() as running:
        yield running


@pytest.fixture
def signed(service, server):
    """Signed URLs of the sandbox point at `server`; `signed.route(path)` chooses where."""
    routes = {}
    service.download_url = lambda path: server.url(routes.get(path, "/files" + path))
    return types.SimpleNamespace(route=lambda path, to: routes.__setitem__(path, to))


@pytest.fixture
def downloads(spans):
    def last():
        return dict(spans("zq_sandbox.file.download")[-1].attributes)

    return last


def warnings_of(records):
    return [r.getMessage() for r in records() if r.levelname == "WARNING"]


class FakeClock:
    """The module's `time`, with a monotonic clock that only moves when told to."""

    def __init__(self):
        self.now = 1000.0
        self.time = time.time

    def monotonic(self):
        return self.now


class TestDownload:
    async def test_a_sandbox_without_its_filesystem_refuses(self, e2b_module, downloads):
        with pytest.raises(SandboxNotInitializedError):
            await e2b_module.E2BSandbox().download_file("/x")
        assert downloads() == {"zq_sandbox.backend": "e2b"}

    async def test_the_signed_url_is_tried_first(self, live, service, server, signed, downloads, records):
        sandbox = await live()
        server.files["report.csv"] = b"a,b\n1,2\n"
        before = len(server.requests)
        assert await sandbox.download_file("/report.csv") == b"a,b\n1,2\n"
        assert service.read_calls == [] and warnings_of(records) == []
        assert downloads() == {"zq_sandbox.backend": "e2b", "zq_sandbox.sandbox_id": "sbx-1",
                               "zq_sandbox.file_path": "/report.csv", "zq_sandbox.status": "success"}
        [(path, headers)] = server.requests[before:]
        assert path == "/files/report.csv" and "authorization" not in {k.lower() for k in headers}

    @pytest.mark.parametrize("content", [b"", os.urandom(8 * 1024 * 1024)], ids=["empty", "8MiB"])
    async def test_whatever_the_url_serves_is_the_content(self, live, service, server, signed, content):
        sandbox = await live()
        server.files["blob"] = content
        assert await sandbox.download_file("/blob") == content
        assert service.read_calls == []

    @pytest.mark.parametrize("status", [404, 302, 204, 500])
    async def test_any_status_but_200_falls_back_to_the_filesystem(self, live, service, server, signed, records,
                                                                    downloads, status):
        sandbox = await live()
        signed.route("/out.png", f"/status/{status}")
        service.files["/out.png"] = b"\x89PNG"
        before = len(server.requests)
        assert await sandbox.download_file("/out.png") == b"\x89PNG"
        assert warnings_of(records) == [f"URL download for /out.png returned status {status}"]
        assert len(server.requests) - before == 1  # a redirect is not followed
        assert downloads()["zq_sandbox.status"] == "success"

    @pytest.mark.parametrize("where", ["dropped", "refused"])
    async def test_a_failed_request_falls_back_to_the_filesystem(self, live, service, server, signed, records,
                                                                  where):
        sandbox = await live()
        if where == "dropped":
            signed.route("/a", "/drop")
        else:
            service.download_url = lambda path: closed_port_url()
        service.files["/a"] = b"A"
        assert await sandbox.download_file("/a") == b"A"
        [warning] = warnings_of(records)
        assert warning.startswith("URL download failed for /a: ")

    async def test_a_slow_url_leaves_the_rest_of_the_budget_to_the_filesystem(self, live, service, server, signed,
                                                                             records):
        sandbox = await live()
        signed.route("/big", "/slow/30")
        service.files["/big"] = b"B"
        # Half of it for the URL, the rest for the filesystem: a budget that setting up the
        # URL's client on a loaded machine does not eat up.
        budget = 4.0
        started = time.monotonic()
        assert await sandbox.download_file("/big", timeout=budget) == b"B"
        [(_, read)] = service.read_calls
        assert 0 < read["request_timeout"] <= 0.55 * budget and read["format"] == "bytes"
        # Well before the 30 s the URL would take.
        assert time.monotonic() - started < 15
        assert warnings_of(records)[0].startswith("URL download failed for /big: ")

    async def test_a_signed_url_that_must_be_awaited(self, live, service, server):
        sandbox = await live()
        server.files["x"] = b"X"

        async def later(path):
            return server.url("/files" + path)

        service.download_url = later
        assert await sandbox.download_file("/x") == b"X"

    async def test_a_handle_without_signed_urls_reads_the_filesystem_quietly(self, e2b_module, live, service,
                                                                            records, monkeypatch):
        monkeypatch.setattr(e2b_module, "AsyncSandbox", type("AsyncSandbox", (NoSignedUrlSandbox,),
                                                             {"service": service}))
        sandbox = await live()
        service.files["/n"] = b"N"
        assert await sandbox.download_file("/n") == b"N"
        assert warnings_of(records) == []

    @pytest.mark.parametrize(
        "timeout, url_timeout, deadline",
        [(None, 15.0, 30), (8, 4.0, 8), (0, None, None), (-5, None, None)],
    )
    async def test_how_the_budget_is_split(self, e2b_module, live, service, monkeypatch, timeout, url_timeout,
                                           deadline):
        sandbox = await live()
        clients, waits = [], []
        real_client, real_timeout = httpx.AsyncClient, asyncio.timeout

        def client(**kwargs):
            clients.append(kwargs)
            return real_client(**kwargs)

        def deadline_of(limit):
            waits.append(limit)
            return real_timeout(limit)

        monkeypatch.setattr(e2b_module, "httpx", types.SimpleNamespace(
            AsyncClient=client, TimeoutException=httpx.TimeoutException, ConnectError=httpx.ConnectError))
        # The download's deadline is an `asyncio.timeout` around the whole read.
        monkeypatch.setattr(asyncio, "timeout", deadline_of)
        service.download_url = lambda path: closed_port_url()
        service.files["/f"] = b"F"
        kwargs = {} if timeout is None else {"timeout": timeout}
        assert await sandbox.download_file("/f", **kwargs) == b"F"
        assert clients == [{"timeout": url_timeout}] and waits == [deadline]
        [(_, read)] = service.read_calls
        if deadline is None:
            assert read["request_timeout"] == 0
        else:
            assert 0 < read["request_timeout"] <= deadline

    async def test_the_time_the_url_really_took_is_deducted(self, e2b_module, live, service, monkeypatch):
        sandbox = await live()
        clock = FakeClock()
        monkeypatch.setattr(e2b_module, "time", clock)

        async def url_attempt(file_path, effective_timeout=None):
            assert effective_timeout == 5.0
            clock.now += 1.0
            return None

        sandbox._download_via_url = url_attempt
        service.files["/f"] = b"F"
        assert await sandbox._read_file("/f", 10) == b"F"
        assert service.read_calls[0][1]["request_timeout"] == pytest.approx(9.0)

    async def test_a_budget_spent_by_the_url_attempt_is_a_timeout_not_a_success(self, e2b_module, live, service,
                                                                               monkeypatch, downloads, records):
        sandbox = await live()
        clock = FakeClock()
        monkeypatch.setattr(e2b_module, "time", clock)

        async def url_attempt(file_path, effective_timeout=None):
            clock.now += 10.5
            return None

        sandbox._download_via_url = url_attempt
        service.files["/f"] = b"F"
        assert await sandbox._read_file("/f", 10) is None
        assert await sandbox.download_file("/f", timeout=10) is None
        assert service.read_calls == []
        assert downloads()["zq_sandbox.status"] == "timeout"
        [warning] = [r for r in records() if r.levelname == "WARNING"]
        assert warning.getMessage() == "Download of /f exceeded timeout of 10 seconds"
        assert warning.error_code == Stage.DOWNLOAD

    @pytest.mark.parametrize("how", ["deadline", "host-timeout", "http-timeout"])
    async def test_timeouts(self, live, service, server, signed, downloads, records, how):
        sandbox = await live()
        if how == "deadline":
            signed.route("/t", "/slow/30")
            service.read_delay = 30
            service.files["/t"] = b"T"
        else:
            service.read_error = TimeoutError("host") if how == "host-timeout" else read_timeout()
        assert await sandbox.download_file("/t", timeout=0.3) is None
        assert downloads()["zq_sandbox.status"] == "timeout"
        [warning] = [r for r in records() if r.getMessage().startswith("Download of")]
        assert warning.getMessage() == "Download of /t exceeded timeout of 0.3 seconds"
        assert warning.error_code == Stage.DOWNLOAD and warning.levelname == "WARNING"

    @pytest.mark.parametrize(
        "error, text",
        [(None, "path '/nope' does not exist"), (SandboxException("500: envd"), "500: envd"),
         (connect_error("refused"), "refused")],
        ids=["missing", "sdk-error", "connect-error"],
    )
    async def test_a_failed_read_gives_nothing(self, live, service, signed, downloads, records, error, text):
        sandbox = await live()
        service.read_error = error
        assert await sandbox.download_file("/nope") is None
        assert downloads()["zq_sandbox.status"] == "error"
        [failure] = [r for r in records() if r.getMessage().startswith("Failed to download")]
        assert failure.getMessage() == f"Failed to download file /nope: {text}"
        assert not hasattr(failure, "error_code")

    @pytest.mark.parametrize("budget", [float("nan"), float("inf")])
    async def test_a_budget_that_is_no_number_of_seconds_is_refused(self, live, service, budget):
        sandbox = await live()
        with pytest.raises(ValueError, match="`timeout` must be a finite number of seconds"):
            await sandbox.download_file("/f", timeout=budget)
        assert service.read_calls == []

    async def test_cancellation_passes(self, live, service, server, signed, downloads):
        sandbox = await live()
        signed.route("/c", "/slow/30")
        before = len(server.requests)
        task = asyncio.ensure_future(sandbox.download_file("/c"))
        await settle(lambda: len(server.requests) > before, rounds=100000)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert "zq_sandbox.status" not in downloads()


class TestWriteFiles:
    async def test_one_batch_confirmed_in_full(self, live, service):
        sandbox = await live()
        entries = [("/files/a", b"1"), ("/files/b", b"2"), ("/files/c", b"3")]
        assert await sandbox._write_files(entries) is None
        assert service.write_calls == [[{"path": p, "data": d} for p, d in entries]]

    async def test_a_short_confirmation_is_a_partial_write(self, live, service):
        sandbox = await live()
        service.write_confirms = 2
        with pytest.raises(SandboxExecutionError) as info:
            await sandbox._write_files([("/a", b"1"), ("/b", b"2"), ("/c", b"3")])
        assert str(info.value) == "Provider confirmed only 2 of 3 file(s) were written"
        assert info.value.stage == Stage.EXECUTION

    @pytest.mark.parametrize(
        "entries, error, message",
        [([("/a",)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
         ([("/a", b"1", "x")], ValueError, r"too many values to unpack \(expected 2\)"),
         ([7], TypeError, "cannot unpack non-iterable int object")],
    )
    async def test_entries_must_be_pairs(self, live, service, entries, error, message):
        sandbox = await live()
        with pytest.raises(error, match=message):
            await sandbox._write_files(entries)
        assert service.write_calls == []

    async def test_sdk_errors_propagate_unchanged(self, live, service):
        sandbox = await live()
        service.write_error = failure = SandboxException("507: no space")
        with pytest.raises(SandboxException) as info:
            await sandbox._write_files([("/a", b"1")])
        assert info.value is failure
