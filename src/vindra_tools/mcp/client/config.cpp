// vindra_tools.mcp.client.config -- how to reach one MCP server. The record types are typed
// mapping declarations only: configurations stay plain dictionaries that nothing
// validates, and the session factory is the one reader of their keys.
#include "runtime/runtime.h"

namespace vt::mcp::config {
namespace {

// Defines the transport constants first, then the TypedDict base, then one subclass per transport,
// each narrowing `transport` to its single literal.
void define(module_builder& m) {
    m.doc("Configuration records of MCP servers, one per transport (stdio, sse, streamable_http).");
    m.import_from("typing", {"Any", "Literal"});
    m.import_from("typing_extensions", {"TypedDict"});

    // The three constants hold the same strings as the `transport` Literal below, so a
    // configuration can name its transport either way.
    m.exec(
        "STDIO_TRANSPORT = 'stdio'\n"
        "SSE_TRANSPORT = 'sse'\n"
        "STREAMABLE_HTTP_TRANSPORT = 'streamable_http'\n"
        "EncodingErrorHandler = Literal['strict', 'ignore', 'replace']\n");

    // The fields are typing information only: at runtime a TypedDict is a plain dict, so a missing
    // or misspelt key shows up only when the session factory reads it. `session_kwargs` may be
    // None.
    m.klass("class MCPConfiguration(TypedDict): 'Base of every MCP server configuration; not used by itself.'",
            [](class_builder& c) {
                c.body(
                    "transport: Literal['stdio', 'sse', 'streamable_http']\n"
                    "session_kwargs: dict[str, Any] | None\n");
            });
    m.klass("class StdioConfiguration(MCPConfiguration): 'A server started as a child process, spoken to over its stdin and stdout.'",
            [](class_builder& c) {
                // `env` here and `headers` in the HTTP records are the keys whose values
                // `masked_config_text` replaces with '***' when a configuration is printed.
                c.body(
                    "transport: Literal['stdio']\n"
                    "command: str\n"
                    "args: list[str]\n"
                    "env: dict[str, str]\n"
                    "cwd: str\n"
                    "encoding: str\n"
                    "encoding_error_handler: EncodingErrorHandler\n");
            });
    m.klass("class SseConfiguration(MCPConfiguration): 'A server reached over HTTP with server-sent events (deprecated transport).'",
            [](class_builder& c) {
                c.body(
                    "transport: Literal['sse']\n"
                    "url: str\n"
                    "headers: dict[str, str] | None\n"
                    "timeout: float | None\n"
                    "sse_read_timeout: float | None\n");
            });
    // It has the same fields as SseConfiguration; only the `transport` literal differs, and that
    // literal is what tells the two HTTP transports apart.
    m.klass("class StreamConfiguration(MCPConfiguration): 'A server reached over streamable HTTP.'",
            [](class_builder& c) {
                c.body(
                    "transport: Literal['streamable_http']\n"
                    "url: str\n"
                    "headers: dict[str, str] | None\n"
                    "timeout: float | None\n"
                    "sse_read_timeout: float | None\n");
            });

    // `__all__` lists every name above, so a star import exposes the constants and all four record
    // types.
    m.all({"STDIO_TRANSPORT", "SSE_TRANSPORT", "STREAMABLE_HTTP_TRANSPORT", "EncodingErrorHandler",
           "MCPConfiguration", "StdioConfiguration", "SseConfiguration", "StreamConfiguration"});
}

VT_MODULE("vindra_tools.mcp.client.config", define);

}  // namespace
}  // namespace vt::mcp::config
