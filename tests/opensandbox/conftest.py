"""Fixtures of the OpenSandbox backend tests."""
import pytest
import pytest_asyncio

from osb_support import FakeService, install_fakes, settle_rollbacks


@pytest_asyncio.fixture
async def service(monkeypatch):
    """The fake service, its SDK names patched into the backend module; no rollback outlives the test."""
    fake = FakeService()
    install_fakes(monkeypatch, fake)
    yield fake
    for gate in fake.gates.held.values():
        gate.set()
    await settle_rollbacks()


# The local OpenSandbox server of the end-to-end tests.
import sys  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "opensandbox_server"))
from osb_server_fixtures import *  # noqa: E402,F401,F403
