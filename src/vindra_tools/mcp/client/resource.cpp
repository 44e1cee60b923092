// vindra_tools.mcp.client.resource -- the resources of one MCP server as neutral records.
// A record carries metadata only; reading content belongs to the client.
#include "runtime/runtime.h"

namespace vt::mcp::resource {
namespace {

// Lets `load_mcp_resources` reach `create_session` and `MCPResource` as module globals at call
// time.
constexpr module_ref M{"vindra_tools.mcp.client.resource"};

// Stores the six values as given, with no checking or conversion; in the signature declared below,
// every argument but `name` defaults to None.
void resource_init(nb::object self, nb::object name, nb::object description, nb::object uri, nb::object mime_type,
                   nb::object size, nb::object annotations) {
    self.attr("name") = name;
    self.attr("description") = description;
    self.attr("uri") = uri;
    self.attr("mime_type") = mime_type;
    self.attr("size") = size;
    self.attr("annotations") = annotations;
}

// The session is initialised before the listing request, and both awaits run while `async_with`
// holds the session open.
task<nb::object> list_resources_in_session(nb::object session) {
    co_await session.attr("initialize")();
    co_return co_await session.attr("list_resources")();
}

task<nb::object> load_mcp_resources(nb::object config) {
    // The session has closed by the time the listing comes back, so the records built below hold
    // copied metadata only and no link to the server.
    nb::object listing = co_await async_with(M.attr("create_session")(config), list_resources_in_session);
    nb::object record_type = M.attr("MCPResource");
    nb::list records;
    // One record per listed item, in the server's order; the protocol field `mimeType` becomes
    // `mime_type`, the attribute the LangChain client checks first.
    for (nb::handle item : listing.attr("resources")) {
        records.append(record_type(nb::arg("name") = item.attr("name"),
                                   nb::arg("description") = item.attr("description"),
                                   nb::arg("uri") = item.attr("uri"), nb::arg("mime_type") = item.attr("mimeType"),
                                   nb::arg("size") = item.attr("size"),
                                   nb::arg("annotations") = item.attr("annotations")));
    }
    co_return records;
}

void define(module_builder& m) {
    m.doc("Load the resources of one MCP server as framework-agnostic MCPResource records.");
    m.import_from("typing", {"Optional"});
    m.import_from("mcp.types", {"Annotations"});
    m.import_from("pydantic", {"AnyUrl"});
    m.import_from("vindra_tools.mcp.client.config", {"MCPConfiguration"});
    m.import_from("vindra_tools.mcp.client.session", {"create_session"});

    m.klass("class MCPResource: 'Framework-agnostic representation of a resource listed by an MCP server.'",
            [](class_builder& c) {
                c.body(
                    "name: str\n"
                    "description: Optional[str]\n"
                    "uri: Optional[AnyUrl]\n"
                    "mime_type: Optional[str]\n"
                    "size: Optional[int]\n"
                    "annotations: Optional[Annotations]\n");
                c.def("def __init__(self, name: str, description: Optional[str] = None, uri: Optional[AnyUrl] = None, "
                      "mime_type: Optional[str] = None, size: Optional[int] = None, "
                      "annotations: Optional[Annotations] = None) -> None",
                      resource_init);
            });

    // `config` is keyword-only, which matches the MCP client's calls, since they all pass
    // `config=`.
    m.def("async def load_mcp_resources(*, config: MCPConfiguration) -> list[MCPResource]:\n"
          "    'List the resources of one server, in a session of their own, as MCPResource records.'",
          load_mcp_resources);
}

VT_MODULE("vindra_tools.mcp.client.resource", define);

}  // namespace
}  // namespace vt::mcp::resource
