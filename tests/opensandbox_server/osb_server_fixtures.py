"""Fixtures of the local OpenSandbox server (``osb_local_server``).

``opensandbox_server`` is the one tests take: the session's server with every
switch off and the request records empty at the start and end of the test.
Point the SDK at it with ``server.connection_config()`` (or
``connection_config_sync()``), or pass ``**server.sdk_kwargs()`` (``domain``,
``api_key``, ``protocol``) to a backend's ``create``.

At the end of a test, sandboxes that the test created and left alive are
killed and reported as a failure (unless the test set
``server.allow_leftover_sandboxes = True``), and no process of an ended
sandbox may still run. At the end of the session every sandbox, kernel and process of the
server is gone (checked with psutil).

Suites in other directories load these fixtures with
``sys.path.insert(0, "<tests>/opensandbox_server")`` then
``from osb_server_fixtures import *`` in their conftest.
"""

import pytest

from osb_local_server import MARKER_ENV, LocalOpenSandboxServer

__all__ = ["opensandbox_server", "opensandbox_server_session"]


def _stray_processes(server, allowed_ids):
    stray = []
    for proc in server.processes():
        try:
            sandbox_id = proc.environ().get(MARKER_ENV, "").split(":", 1)[1]
        except Exception:  # noqa: BLE001 - the process ended meanwhile
            continue
        if sandbox_id not in allowed_ids:
            stray.append(proc)
    return stray


@pytest.fixture(scope="session")
def opensandbox_server_session():
    """The running server, shared by the session; switches are not reset here."""
    server = LocalOpenSandboxServer().start()
    try:
        yield server
    finally:
        left = server.stop()
        assert not left, f"processes of the local OpenSandbox server outlived it: {left}"


@pytest.fixture
def opensandbox_server(opensandbox_server_session):
    """The server with switches off and records cleared around the test."""
    server = opensandbox_server_session
    server.reset()
    before = server.live_ids()
    yield server
    tolerated = server.allow_leftover_sandboxes
    server.reset()
    leaked = sorted(server.live_ids() - before)
    for sid in leaked:
        server.end_sandbox(sid)
    stray = _stray_processes(server, server.live_ids())
    for proc in stray:
        proc.kill()
    problems = []
    if leaked and not tolerated:
        problems.append(f"sandboxes left alive by the test (now killed): {leaked}")
    if stray:
        problems.append(f"processes of ended sandboxes still running (now killed): {stray}")
    if problems:
        pytest.fail("; ".join(problems))
