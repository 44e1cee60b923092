"""Fixtures of the OpenSandbox Lite tests: the local OpenSandbox server and Lite sandboxes on it."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "opensandbox_server"))
from osb_server_fixtures import *  # noqa: E402,F401,F403

from lite_sbx_support import lite  # noqa: E402,F401
