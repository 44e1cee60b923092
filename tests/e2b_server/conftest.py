from e2b_server_fixtures import *  # noqa: F401,F403
