// vindra_tools.mcp.client -- the MCP client package. Importing it loads the client module
// (and through it the configuration, session, tool and resource modules), never the
// LangChain adapter, which a host imports on its own.
#include "runtime/runtime.h"

namespace vt::mcp::client_pkg {
namespace {

void define(module_builder& m) {
    m.doc("MCP client: list and read the tools and resources of configured MCP servers.");
    m.import_from("vindra_tools.mcp.client.client", {"MCPClient"});
    m.all({"MCPClient"});
}

VT_MODULE("vindra_tools.mcp.client", define);

}  // namespace
}  // namespace vt::mcp::client_pkg
