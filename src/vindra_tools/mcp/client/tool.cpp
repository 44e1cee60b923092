// vindra_tools.mcp.client.tool -- the tools of one MCP server as framework-neutral records.
#include "runtime/runtime.h"

namespace vt::mcp::tool {
namespace {

constexpr module_ref M{"vindra_tools.mcp.client.tool"};

// %U requires `text` to be a str, and both C strings are inserted through %s. A failed format
// returns null, which becomes the thrown Python error.
nb::str concat(const char* prefix, nb::handle text, const char* suffix = "") {
    nb::str out = nb::steal<nb::str>(PyUnicode_FromFormat("%s%U%s", prefix, text.ptr(), suffix));
    if (!out.is_valid()) throw_error_already_set();
    return out;
}

void tool_init(nb::object self, nb::object name, nb::object parameters, nb::object description,
               nb::object annotations) {
    // Sets all four attributes on every construction, so none of the class-level defaults is
    // relied on for instances.
    self.attr("name") = name;
    self.attr("description") = description;
    self.attr("parameters") = parameters;
    self.attr("annotations") = annotations;
}

task<nb::object> list_tools_in_session(nb::object session) {
    M.attr("logger").attr("debug")("Initializing new tool session");
    // initialize() is awaited before list_tools(), since create_session hands out an uninitialised
    // session.
    co_await session.attr("initialize")();
    co_return co_await session.attr("list_tools")();
}

task<nb::object> load_mcp_tools(nb::object config, nb::object tool_adapter) {
    // The session is closed before any record is built: adapters that need the server
    // later open sessions of their own.
    nb::object listing = co_await async_with(M.attr("create_session")(config), list_tools_in_session);

    nb::object record_type = M.attr("MCPTool");
    nb::list records;
    nb::list names;
    // One record is built per listed tool, in the server's order.
    for (nb::handle item : listing.attr("tools")) {
        nb::object name = item.attr("name");
        nb::object description = item.attr("description");
        nb::object parameters = item.attr("inputSchema");
        nb::object annotations = item.attr("annotations");
        // The keywords match the keyword-only __init__ signature that define() gives MCPTool.
        records.append(record_type(nb::arg("name") = name, nb::arg("description") = description,
                                   nb::arg("parameters") = parameters, nb::arg("annotations") = annotations));
        names.append(name);
    }
    nb::object logger = M.attr("logger");
    // The count is records.size(), so three listed tools log "Loaded 3 tools".
    logger.attr("info")(concat("Loaded ", nb::str(nb::int_(records.size())), " tools"));
    logger.attr("debug")(concat("Tools: ", nb::str(names)));

    // With no adapter, the plain MCPTool records are the result.
    if (tool_adapter.is_none()) {
        logger.attr("debug")("No tool adapter provided, returning default MCP tools");
        co_return records;
    }
    logger.attr("debug")("Adapting tools with provided tool adapter");
    nb::list adapted;
    // The adapter receives each record and the caller's original config. Its return value is
    // appended as is and never awaited, so an async adapter yields coroutine objects.
    for (nb::handle record : records) adapted.append(tool_adapter(record, config));
    co_return adapted;
}

void define(module_builder& m) {
    m.doc("Load the tools of one MCP server as framework-agnostic MCPTool records.");
    m.import("logging");
    m.import_from("typing", {"Any", "Callable", "Optional"});
    m.import_from("mcp.types", {"ToolAnnotations"});
    m.import_from("pydantic", {"ConfigDict"});
    m.import_from("vindra_tools.mcp.client.config", {"MCPConfiguration"});
    m.import_from("vindra_tools.mcp.client.session", {"create_session"});
    m.exec("logger = logging.getLogger(__name__)\n");

    m.klass("class MCPTool:\n"
            "    '''Framework-agnostic representation of a tool created by an MCP server.\n\n"
            "    Meant to be used as a base class for the tools of other frameworks, not directly.\n"
            "    '''",
            [](class_builder& c) {
                // These class-level annotations and defaults describe the fields; the values
                // themselves come from tool_init.
                c.body(
                    "model_config = ConfigDict(extra='allow')\n"
                    "name: str\n"
                    "description: Optional[str] = None\n"
                    "parameters: dict[str, Any]\n"
                    "annotations: Optional[ToolAnnotations] = None\n");
                c.def("def __init__(self, *, name: str, parameters: dict[str, Any], description: Optional[str] = None, "
                      "annotations: Optional[ToolAnnotations] = None) -> None",
                      tool_init);
            });

    // Both parameters are keyword-only, so a positional call fails at the signature.
    m.def("async def load_mcp_tools(*, config: MCPConfiguration, "
          "tool_adapter: Optional[Callable[[MCPTool, MCPConfiguration], Any]] = None) -> list[Any]:\n"
          "    '''List the tools of one server in a session of their own.\n\n"
          "    Returns one MCPTool per listed tool, in the server's order, or, when `tool_adapter` is\n"
          "    given, what the adapter returns for each record (called, never awaited).\n"
          "    '''",
          load_mcp_tools);
}

VT_MODULE("vindra_tools.mcp.client.tool", define);

}  // namespace
}  // namespace vt::mcp::tool
