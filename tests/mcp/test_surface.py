"""Package and module surfaces: export lists, lazy loading, the configuration records."""

import subprocess
import sys
import typing

from vindra_tools.mcp.client import config


def test_importing_the_client_loads_neither_langchain_nor_the_adapter():
    code = (
        "import sys, vindra_tools.mcp as p\n"
        "assert not [m for m in sys.modules if m.startswith('vindra_tools.mcp.')], 'package loaded submodules'\n"
        "import vindra_tools.mcp.client as c\n"
        "assert c.__all__ == ['MCPClient'] and c.MCPClient.__module__ == 'vindra_tools.mcp.client.client'\n"
        "for m in ('config', 'session', 'tool', 'resource', 'client'):\n"
        "    assert 'vindra_tools.mcp.client.' + m in sys.modules, m\n"
        "assert 'mcp' in sys.modules\n"
        "assert not [m for m in sys.modules if 'langchain' in m], 'adapter or LangChain loaded'\n"
        "from vindra_tools.mcp.client import langchain\n"
        "assert langchain.__all__ == ['LangchainMCPClient']\n"
        "assert langchain.LangchainMCPClient.__module__ == 'vindra_tools.mcp.client.langchain.client'\n"
        "assert p.__doc__ and not hasattr(p, '__all__')\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


def test_configuration_records_are_plain_mappings():
    stdio = config.StdioConfiguration(command="python", args=["server.py"])
    assert type(stdio) is dict and stdio == {"command": "python", "args": ["server.py"]}
    assert typing.get_args(config.EncodingErrorHandler) == ("strict", "ignore", "replace")
    assert (config.STDIO_TRANSPORT, config.SSE_TRANSPORT, config.STREAMABLE_HTTP_TRANSPORT) == (
        "stdio", "sse", "streamable_http")
    assert set(config.StdioConfiguration.__required_keys__) == {
        "transport", "session_kwargs", "command", "args", "env", "cwd", "encoding", "encoding_error_handler"}
    for record in (config.SseConfiguration, config.StreamConfiguration):
        assert set(record.__required_keys__) == {
            "transport", "session_kwargs", "url", "headers", "timeout", "sse_read_timeout"}
    assert config.__all__ == [
        "STDIO_TRANSPORT", "SSE_TRANSPORT", "STREAMABLE_HTTP_TRANSPORT", "EncodingErrorHandler",
        "MCPConfiguration", "StdioConfiguration", "SseConfiguration", "StreamConfiguration"]


def test_session_module_constants():
    from datetime import timedelta

    from vindra_tools.mcp.client import session

    assert session._CONFIG_BLACKLIST == {"transport"}
    assert session.logger.name == "vindra_tools.mcp.client.session"
    assert (session.DEFAULT_ENCODING, session.DEFAULT_ENCODING_ERROR_HANDLER) == ("utf-8", "strict")
    assert (session.DEFAULT_HTTP_TIMEOUT, session.DEFAULT_SSE_READ_TIMEOUT) == (5, 300)
    assert session.DEFAULT_STREAMABLE_HTTP_TIMEOUT == timedelta(seconds=30)
    assert session.DEFAULT_STREAMABLE_HTTP_SSE_READ_TIMEOUT == timedelta(seconds=300)


def test_records_keep_what_they_are_given():
    import inspect

    from vindra_tools.mcp.client.resource import MCPResource
    from vindra_tools.mcp.client.tool import MCPTool

    schema = {"type": "object"}
    tool = MCPTool(name="t", parameters=schema)
    assert (tool.name, tool.description, tool.parameters, tool.annotations) == ("t", None, schema, None)
    assert tool.parameters is schema and tool != MCPTool(name="t", parameters=schema)
    assert MCPTool.model_config == {"extra": "allow"}
    assert all(p.kind is p.KEYWORD_ONLY for n, p in inspect.signature(MCPTool).parameters.items())
    assert list(inspect.signature(MCPTool).parameters) == ["name", "parameters", "description", "annotations"]

    resource = MCPResource("r", "d", "file:///x", "text/plain", 3, None)
    assert vars(resource) == {"name": "r", "description": "d", "uri": "file:///x", "mime_type": "text/plain",
                              "size": 3, "annotations": None}
    assert vars(MCPResource("only")) == {"name": "only", "description": None, "uri": None, "mime_type": None,
                                         "size": None, "annotations": None}
