from agentcore_server_fixtures import *  # noqa: F401,F403
