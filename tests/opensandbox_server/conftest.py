"""Fixtures of the local OpenSandbox server for the tests in this folder."""

from osb_server_fixtures import *  # noqa: F401,F403
