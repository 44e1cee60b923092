// vindra_tools.mcp.client.langchain.client -- LangchainMCPClient: the MCP client whose
// tools are LangChain StructuredTools and whose read resources are LangChain Blobs.
//
// A structured tool keeps the server's configuration and opens a session of its own at
// every call; a blob holds content fetched anew, under a time limit, when it is made.
#include "runtime/pyhelpers.h"
#include "runtime/runtime.h"
#include "vindra_tools/mcp/client/masked_config.h"

namespace vt::mcp::langchain_client {
namespace {

constexpr module_ref M{"vindra_tools.mcp.client.langchain.client"};

constexpr module_isinstance is_instance{M};

// ---- tools -----------------------------------------------------------------------------

task<nb::object> call_tool_in_session(nb::object tool, nb::dict arguments, nb::object session) {
    co_await session.attr("initialize")();
    co_return co_await session.attr("call_tool")(tool.attr("name"), arguments);
}

// The coroutine of every structured tool, bound to its client, tool and configuration.
task<nb::object> call_tool(nb::object client, nb::object tool, nb::object config, nb::dict arguments) {
    // A named closure: GCC 12 destroys a temporary closure argument of a coroutine twice.
    auto call = [tool, arguments](nb::object session) { return call_tool_in_session(tool, arguments, session); };
    nb::object result = co_await async_with(M.attr("create_session")(config), call);
    // Converted only after the session has closed.
    co_return client.attr("_convert_call_tool_result")(result);
}

// The bound coroutine prints like the partial it is, except that the configuration's
// secrets are masked: tools are printed freely (LangChain's own reprs, asyncio's debug
// output), and a configuration holds tokens under `env` and `headers`.
nb::object tool_coroutine_repr(nb::object self) {
    nb::object args = self.attr("args");
    nb::list parts;
    parts.append(nb::repr(self.attr("func")));
    Py_ssize_t n = (Py_ssize_t)nb::len(args);
    for (Py_ssize_t i = 0; i < n; ++i)
        parts.append(i == 2 ? nb::object(masked_config_text(args[i])) : nb::object(nb::repr(args[i])));
    nb::object joined = nb::str(", ").attr("join")(parts);
    nb::str out = nb::steal<nb::str>(
        PyUnicode_FromFormat("%s(%U)", Py_TYPE(self.ptr())->tp_name, joined.ptr()));
    if (!out.is_valid()) throw_error_already_set();
    return out;
}

nb::object process_tool(nb::object self, nb::object tool, nb::object config) {
    nb::object coroutine = M.attr("_ToolCoroutine")(M.attr("_call_tool"), self, tool, config);
    nb::object description = tool.attr("description");
    nb::object annotations = tool.attr("annotations");
    nb::object metadata = annotations.is_none() ? nb::none() : annotations.attr("model_dump")();
    return M.attr("StructuredTool")(nb::arg("name") = tool.attr("name"),
                                    nb::arg("description") = truthy(description) ? description : nb::str(""),
                                    nb::arg("args_schema") = tool.attr("parameters"), nb::arg("coroutine") = coroutine,
                                    nb::arg("response_format") = "content_and_artifact",
                                    nb::arg("metadata") = metadata);
}

nb::object convert_call_tool_result(nb::object self, nb::object call_tool_result) {
    nb::list texts;
    nb::list others;
    for (nb::handle item : call_tool_result.attr("content")) {
        if (is_instance(item, "TextContent"))
            texts.append(item.attr("text"));
        else
            others.append(item);
    }
    nb::object content;
    if (texts.size() == 0)
        content = nb::str("");
    else if (texts.size() == 1)
        content = texts[0];
    else
        content = texts;
    if (truthy(call_tool_result.attr("isError"))) raise(M.attr("ToolException")(content));
    return nb::make_tuple(content, others.size() == 0 ? nb::none() : nb::object(others));
}

// ---- resources -------------------------------------------------------------------------

task<nb::object> read_in_session(nb::object uri, nb::object session) {
    co_await session.attr("initialize")();
    co_return co_await session.attr("read_resource")(uri);
}

// Fetches the resource's content anew, in a session of its own.
task<nb::object> read_resource(nb::object config, nb::object resource, nb::object uri) {
    auto read = [uri](nb::object session) { return read_in_session(uri, session); };
    nb::object reply = co_await async_with(M.attr("create_session")(config), read);
    nb::object first = reply.attr("contents")[0];
    if (is_instance(first, "TextResourceContents")) co_return first.attr("text");
    if (is_instance(first, "BlobResourceContents"))
        co_return M.attr("base64").attr("b64decode")(first.attr("blob"));
    nb::str message = nb::steal<nb::str>(
        PyUnicode_FromFormat("Unsupported content type for URI %S", resource.attr("uri").ptr()));
    if (!message.is_valid()) throw_error_already_set();
    raise_type(PyExc_ValueError, message);
}

task<nb::object> process_resource(nb::object self, nb::object resource, nb::object config) {
    nb::object uri = resource.attr("uri");
    // `get_resource` hands over a contents item of the protocol, which names its type `mimeType`.
    nb::object mime_type = nb::hasattr(resource, "mime_type") ? resource.attr("mime_type")
                                                               : nb::getattr(resource, "mimeType", nb::none());
    // The fetch runs in the caller's own task under the limit: a cancellation of the caller
    // that lands as the fetch completes still propagates (`asyncio.wait_for` drops it).
    nb::object fetch = read_resource(config, resource, uri).to_python();
    nb::object limit = self.attr("RESOURCE_FETCH_TIMEOUT");
    nb::object data = co_await with_deadline(fetch, limit);
    nb::dict metadata;
    metadata["uri"] = uri;
    co_return M.attr("Blob").attr("from_data")(data, nb::arg("mime_type") = mime_type, nb::arg("path") = nb::str(uri),
                                                nb::arg("metadata") = metadata);
}

void define(module_builder& m) {
    m.doc("LangchainMCPClient: MCP server tools as LangChain StructuredTools and resources as Blobs.");
    m.import("asyncio");
    m.import("base64");
    m.import_from("functools", {"partial"});
    m.import_from("typing", {"Any", "Union"});
    m.import_from("langchain_core.documents.base", {"Blob"});
    m.import_from("langchain_core.tools", {"StructuredTool", "ToolException"});
    m.import_from("mcp.types", {"BlobResourceContents", "CallToolResult", "EmbeddedResource", "ImageContent",
                                "TextContent", "TextResourceContents"});
    m.import_from("vindra_tools.mcp.client.client", {"MCPClient"});
    m.import_from("vindra_tools.mcp.client.config", {"MCPConfiguration"});
    m.import_from("vindra_tools.mcp.client.resource", {"MCPResource"});
    m.import_from("vindra_tools.mcp.client.session", {"create_session"});
    m.import_from("vindra_tools.mcp.client.tool", {"MCPTool"});

    m.exec("NonTextContent = Union[ImageContent, EmbeddedResource]\n");

    m.def("async def _call_tool(client, tool, config, /, **arguments)", call_tool);
    m.klass("class _ToolCoroutine(partial):\n"
            "    \"\"\"The coroutine of a tool: `_call_tool` bound to its client, tool and configuration.\"\"\"",
            [](class_builder& c) { c.def("def __repr__(self) -> str", tool_coroutine_repr); });

    m.klass("class LangchainMCPClient(MCPClient):\n"
            "    '''MCP client for LangChain agents.\n\n"
            "    `get_tools` returns one StructuredTool per server tool (response format\n"
            "    \"content_and_artifact\"); each call opens its own session. `get_resource` returns a\n"
            "    Blob of the resource's content, fetched within RESOURCE_FETCH_TIMEOUT seconds.\n"
            "    '''",
            [](class_builder& c) {
                c.body("RESOURCE_FETCH_TIMEOUT = 10\n");
                c.def("def _process_tool(self, tool: MCPTool, config: MCPConfiguration) -> StructuredTool", process_tool);
                c.def("async def _process_resource(self, resource: MCPResource, config: MCPConfiguration) -> Blob",
                      process_resource);
                c.def("def _convert_call_tool_result(self, call_tool_result: CallToolResult) -> "
                      "tuple[Union[str, list[str]], Union[list[NonTextContent], None]]",
                      convert_call_tool_result);
            });
}

VT_MODULE("vindra_tools.mcp.client.langchain.client", define);

}  // namespace
}  // namespace vt::mcp::langchain_client
